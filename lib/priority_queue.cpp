// SPDX-License-Identifier: GPL-3.0-or-later
// A binary-heap priority queue for the network stack.

#include <vorn/module.h>

VORN_MOD_INIT(priority_queue) {}

VORN_MOD_FINI(priority_queue) {}
