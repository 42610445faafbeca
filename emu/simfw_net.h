// SPDX-License-Identifier: GPL-3.0-or-later
// Network cards of the simulated firmware (Simple Network Protocol handles).
#pragma once

#include <string>

struct simfw;

// The cards asked for on the command line; none by default.
struct simfw_net_options {};

// Takes a network option of vorn-emu at argv[*i]; true when it was one.
bool simfw_net_parse_option(const char *program, int argc, char **argv, int *i,
                            simfw_net_options *opt);
// The help text of the network options ("" when there are none).
const char *simfw_net_usage(void);
// Offers the cards as firmware handles; false with *error on failure.
bool simfw_net_init(simfw *fw, std::string *error);
void simfw_net_fini(simfw *fw);
