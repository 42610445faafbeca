// SPDX-License-Identifier: GPL-3.0-or-later
// Choosing the active input and output terminals.

#include <vorn/module.h>

VORN_MOD_INIT(terminal) {}

VORN_MOD_FINI(terminal) {}
