// SPDX-License-Identifier: GPL-3.0-or-later
// The screen of the simulated firmware (Graphics Output Protocol).
#pragma once

#include <string>

struct simfw;

// The screen asked for on the command line; none by default.
struct simfw_gop_options {};

// Takes a screen option of vorn-emu at argv[*i]; true when it was one.
bool simfw_gop_parse_option(const char *program, int argc, char **argv, int *i,
                            simfw_gop_options *opt);
// The help text of the screen options ("" when there are none).
const char *simfw_gop_usage(void);
// Offers the screen as a firmware handle; false with *error on failure.
bool simfw_gop_init(simfw *fw, std::string *error);
// Called when the run ends (screenshots asked for at the end are written here).
void simfw_gop_fini(simfw *fw);
