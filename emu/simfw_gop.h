// SPDX-License-Identifier: GPL-3.0-or-later
// The screen of the simulated firmware (Graphics Output Protocol).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct simfw;

// How the frame buffer lays out a pixel.
enum class simfw_gop_format {
  bgr,       // blue, green, red, reserved bytes (what most firmware offers)
  rgb,       // red, green, blue, reserved
  bitmask,   // 10 bits per channel: red at 20, green at 10, blue at 0
  blt_only,  // no frame buffer: only the protocol's Blt draws
};

// The screen asked for on the command line; none by default.
struct simfw_gop_options {
  // The modes, in mode-number order; the first is set at start. Empty: no screen.
  std::vector<std::pair<uint32_t, uint32_t>> modes;
  simfw_gop_format format = simfw_gop_format::bgr;
  // Offer the older UGA Draw protocol instead of GOP (pixels as bgr).
  bool uga = false;
  // The preferred mode an EDID Discovered protocol announces (0 x 0: none).
  uint32_t edid_width = 0, edid_height = 0;
  // PNG written at the end of the run.
  std::string screenshot;
  // PNG written whenever the boot loader waits for a key with no input left
  // to deliver and the screen differs from the last one written; "%d" is
  // replaced by 1, 2, ... (appended before ".png" when missing).
  std::string screenshot_on_idle;
};

// Takes a screen option of vorn-emu at argv[*i]; true when it was one.
bool simfw_gop_parse_option(const char *program, int argc, char **argv, int *i,
                            simfw_gop_options *opt);
// The help text of the screen options ("" when there are none).
const char *simfw_gop_usage(void);
// Offers the screen as a firmware handle; false with *error on failure.
// Calling it again (after changing fw's options) replaces the screen.
bool simfw_gop_init(simfw *fw, std::string *error);
// Called when the run ends (screenshots asked for at the end are written here).
void simfw_gop_fini(simfw *fw);
// Called by the console when the boot loader polls for a key and no input
// is ready to be delivered.
void simfw_gop_idle(simfw *fw);

// What the screen shows now, as RGB bytes row by row; false without a screen.
bool simfw_gop_snapshot(uint32_t *width, uint32_t *height, std::vector<uint8_t> *rgb);
// Writes what the screen shows as a PNG file.
bool simfw_gop_write_png(const std::string &path, std::string *error);
// The number of the mode set now (-1 without a screen) and how many times
// the boot loader set a mode.
int simfw_gop_current_mode(void);
unsigned simfw_gop_mode_sets(void);
