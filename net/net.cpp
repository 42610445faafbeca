// SPDX-License-Identifier: GPL-3.0-or-later
// Network cards, interfaces, addresses and routes.

#include <vorn/module.h>

VORN_MOD_INIT(net) {}

VORN_MOD_FINI(net) {}
