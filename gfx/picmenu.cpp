// SPDX-License-Identifier: GPL-3.0-or-later
// picmenu: the boot menu drawn as a themed graphical screen.

#include <vorn/module.h>

VORN_MOD_INIT(picmenu) {}

VORN_MOD_FINI(picmenu) {}
