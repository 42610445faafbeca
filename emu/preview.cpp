// SPDX-License-Identifier: GPL-3.0-or-later
#include "preview.h"

#include "simfw.h"

bool emu_preview_parse_option(const char *, int, char **, int *, emu_preview_options *) {
  return false;
}
const char *emu_preview_usage(void) { return ""; }
bool emu_preview_apply(const emu_preview_options &, simfw_options *, std::string *,
                       std::string *) {
  return true;
}
