// SPDX-License-Identifier: GPL-3.0-or-later
// The crypto registry: hash and cipher algorithms found by name.

#include <vorn/module.h>

VORN_MOD_INIT(crypto) {}

VORN_MOD_FINI(crypto) {}
