/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The types the regular-expression library's regex.h asks for: match offsets
   are signed and as wide as a pointer, sizes come from the compiler. */
#ifndef VORN_SHIM_BITS_ALLTYPES_H
#define VORN_SHIM_BITS_ALLTYPES_H
#include <stddef.h>
typedef long regoff_t;
#endif
