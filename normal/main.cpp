// SPDX-License-Identifier: GPL-3.0-or-later
// Normal mode: the module's start-up and the normal command.

#include <vorn/module.h>

VORN_MOD_INIT(normal) {}

VORN_MOD_FINI(normal) {}
