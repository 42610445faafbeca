/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The compiler's own freestanding header; the shim adds nothing. */
#include_next <stddef.h>
