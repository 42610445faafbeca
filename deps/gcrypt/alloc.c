/* SPDX-License-Identifier: GPL-3.0-or-later */
/* libgcrypt's allocation functions on the kernel heap, compiled into every
   libgcrypt module (the names stay local to the module). */
#include <config.h>
#include <stdlib.h>
#include "g10lib.h"

void *_gcry_malloc(size_t n) { return malloc(n); }
void *_gcry_calloc(size_t n, size_t m) { return calloc(n, m); }
void _gcry_free(void *a) { free(a); }
