// SPDX-License-Identifier: GPL-3.0-or-later
// Message catalogues: translations of the system's messages.

#include <vorn/module.h>

VORN_MOD_INIT(langcat) {}

VORN_MOD_FINI(langcat) {}
