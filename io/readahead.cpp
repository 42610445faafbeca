// SPDX-License-Identifier: GPL-3.0-or-later
// Read-ahead wrapper: large aligned reads behind small ones.

#include <vorn/module.h>

VORN_MOD_INIT(readahead) {}

VORN_MOD_FINI(readahead) {}
