// SPDX-License-Identifier: GPL-3.0-or-later
// (being written)
#include <vorn/module.h>

VORN_MOD_INIT(iso9660) {}
VORN_MOD_FINI(iso9660) {}
