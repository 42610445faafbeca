// SPDX-License-Identifier: GPL-3.0-or-later
// dltest_user: calls into dltest_base and records what it saw in "dltest_seen".

#include <vorn/module.h>

#include "dltest.h"

VORN_MOD_INIT(dltest_user) {
  char buf[64];
  vorn_snprintf(buf, sizeof(buf), "%d %d %d", vorn_dltest_base_value(), vorn_dltest_counter,
                vorn_dltest_shadowed());
  (void)vorn_env_set("dltest_seen", buf);  // the test reads it back
  dltest_log("+user");
}

VORN_MOD_FINI(dltest_user) { dltest_log("-user"); }
