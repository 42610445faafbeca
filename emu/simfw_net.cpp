// SPDX-License-Identifier: GPL-3.0-or-later
#include "simfw_net.h"

bool simfw_net_parse_option(const char *, int, char **, int *, simfw_net_options *) {
  return false;
}
const char *simfw_net_usage(void) { return ""; }
bool simfw_net_init(simfw *, std::string *) { return true; }
void simfw_net_fini(simfw *) {}
