// SPDX-License-Identifier: GPL-3.0-or-later
// dltest_shadow: defines vorn_dltest_shadowed again, hiding dltest_base's.

#include <vorn/module.h>

#include "dltest.h"

int vorn_dltest_shadowed(void) { return 200; }

VORN_MOD_INIT(dltest_shadow) { dltest_log("+shadow"); }

VORN_MOD_FINI(dltest_shadow) { dltest_log("-shadow"); }
