/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The heap functions for the libraries built into modules, on the kernel heap. */
#ifndef VORN_SHIM_STDLIB_H
#define VORN_SHIM_STDLIB_H
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *vorn_malloc(size_t size);
void *vorn_zalloc(size_t size);
void *vorn_realloc(void *ptr, size_t size);
void vorn_free(void *ptr);

/* A zero-byte request still gets a block: the libraries read null as failure. */
static inline void *malloc(size_t size) { return vorn_malloc(size ? size : 1); }

static inline void *calloc(size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total))
    return NULL;
  return vorn_zalloc(total ? total : 1);
}

static inline void *realloc(void *ptr, size_t size) { return vorn_realloc(ptr, size ? size : 1); }
static inline void free(void *ptr) { vorn_free(ptr); }

/* Multibyte text is UTF-8 (deps/shim/regex_support.c). */
#define MB_CUR_MAX ((size_t)4)
int mbtowc(wchar_t *pwc, const char *s, size_t n);
/* A heap sort: no recursion and no worst case beyond n log n. */
void qsort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *));

#ifdef __cplusplus
}
#endif
#endif
