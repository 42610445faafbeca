// SPDX-License-Identifier: GPL-3.0-or-later
// dltest_base: exports a function, a data word and a function to be shadowed.

#include <vorn/module.h>

#include "dltest.h"

namespace {
// Bss and initialised data, reached through the module's own relocations.
int calls;
const char *const names[] = {"zero", "one", "two"};
}  // namespace

int vorn_dltest_counter = 41;

int vorn_dltest_base_value(void) {
  calls++;
  return vorn_strlen(names[2]) + calls - 1;  // 3 on the first call
}

int vorn_dltest_shadowed(void) { return 100; }

VORN_MOD_INIT(dltest_base) {
  vorn_dltest_counter++;
  dltest_log("+base");
}

VORN_MOD_FINI(dltest_base) { dltest_log("-base"); }
