// SPDX-License-Identifier: GPL-3.0-or-later
#include "simfw_gop.h"

bool simfw_gop_parse_option(const char *, int, char **, int *, simfw_gop_options *) {
  return false;
}
const char *simfw_gop_usage(void) { return ""; }
bool simfw_gop_init(simfw *, std::string *) { return true; }
void simfw_gop_fini(simfw *) {}
