// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the module-loader test modules: what they export, and the log of
// initialiser and finaliser calls they keep in the variable "dltest_log".
#pragma once

#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/types.h>

// dltest_base: a function, a data word and a function that dltest_shadow redefines.
VORN_API int vorn_dltest_base_value(void);
VORN_API int vorn_dltest_counter;
VORN_API int vorn_dltest_shadowed(void);

// Appends text to "dltest_log", so that tests see the order of the calls.
static inline void dltest_log(const char *text) {
  const char *old = vorn_env_get("dltest_log");
  char *s = vorn_xasprintf("%s%s", old ? old : "", text);
  if (s) {
    (void)vorn_env_set("dltest_log", s);  // a lost entry shows in the test as a wrong log
    vorn_free(s);
  }
}
