/* SPDX-License-Identifier: GPL-3.0-or-later */
/* What libgcrypt's multi-precision integers need from the rest of libgcrypt,
   compiled into the mpi module only: allocation on the kernel heap (the
   x-variants stop the machine when the heap is exhausted, as libgcrypt's
   do), no separate secure memory, wiping, and the internal error paths. The
   glue never divides by zero and never asks for random numbers; reaching
   either is a bug. */
#include <config.h>
#include <stdlib.h>
#include <string.h>
#include "g10lib.h"

void vorn_fatal(const char *fmt, ...) __attribute__((noreturn, format(printf, 1, 2)));

static void *need(void *p) {
  if (!p)
    vorn_fatal("out of memory");
  return p;
}

void *_gcry_xmalloc(size_t n) { return need(malloc(n)); }
void *_gcry_xcalloc(size_t n, size_t m) { return need(calloc(n, m)); }
void *_gcry_xrealloc(void *a, size_t n) { return need(realloc(a, n)); }
void *_gcry_xmalloc_secure(size_t n) { return _gcry_xmalloc(n); }
void *_gcry_xcalloc_secure(size_t n, size_t m) { return _gcry_xcalloc(n, m); }
void *_gcry_malloc_secure(size_t n) { return malloc(n); }
int _gcry_is_secure(const void *a) { return 0; }
void _gcry_check_heap(const void *a) {}

void _gcry_fast_wipememory(void *ptr, size_t len) {
  volatile unsigned char *p = ptr;
  while (len--)
    *p++ = 0;
}

void _gcry_log_info(const char *fmt, ...) {}

void _gcry_log_bug(const char *fmt, ...) { _gcry_assert_failed(fmt, "mpi", 0, "log_bug"); }

void _gcry_divide_by_zero(void) {
  _gcry_assert_failed("divisor != 0", "mpi", 0, "divide_by_zero");
}

void *_gcry_random_bytes(size_t nbytes, enum gcry_random_level level) {
  _gcry_assert_failed("no random numbers", "mpi", 0, "random_bytes");
}
void *_gcry_random_bytes_secure(size_t nbytes, enum gcry_random_level level) {
  _gcry_assert_failed("no random numbers", "mpi", 0, "random_bytes_secure");
}
void _gcry_create_nonce(void *buffer, size_t length) {
  _gcry_assert_failed("no random numbers", "mpi", 0, "create_nonce");
}
