/* SPDX-License-Identifier: GPL-3.0-or-later */
/* String and memory functions for the libraries built into modules: the
   memory primitives are the kernel's, the rest map onto its vorn_ functions. */
#ifndef VORN_SHIM_STRING_H
#define VORN_SHIM_STRING_H
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Gives library code the standard string names. The mem functions are only declared and are
   resolved at link time, while most str functions are inline wrappers that forward to a vorn_
   function. The bounded scans strnlen and memchr are written out here as loops. */
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *s, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);

size_t vorn_strlen(const char *s);
int vorn_strcmp(const char *a, const char *b);
int vorn_strncmp(const char *a, const char *b, size_t n);
char *vorn_strchr(const char *s, int c);
char *vorn_strrchr(const char *s, int c);
char *vorn_strcpy(char *dest, const char *src);
char *vorn_strdup(const char *s);

static inline size_t strlen(const char *s) { return vorn_strlen(s); }
static inline int strcmp(const char *a, const char *b) { return vorn_strcmp(a, b); }
static inline int strncmp(const char *a, const char *b, size_t n) { return vorn_strncmp(a, b, n); }
static inline char *strchr(const char *s, int c) { return vorn_strchr(s, c); }
static inline char *strrchr(const char *s, int c) { return vorn_strrchr(s, c); }
static inline char *strcpy(char *dest, const char *src) { return vorn_strcpy(dest, src); }
static inline char *strdup(const char *s) { return vorn_strdup(s); }

static inline size_t strnlen(const char *s, size_t max) {
  size_t n = 0;
  /* The bound is tested before the byte, so s[max] is never read and s needs no terminator within
     max bytes: "abc" gives 2 for max 2 and 3 for max 8. */
  while (n < max && s[n])
    n++;
  return n;
}

static inline void *memchr(const void *s, int c, size_t n) {
  /* Bytes compare as unsigned char, so a c of -1 finds 0xff. */
  const unsigned char *p = (const unsigned char *)s;
  for (size_t i = 0; i < n; i++)
    if (p[i] == (unsigned char)c)
      return (void *)(p + i);
  return NULL;
}

#ifdef __cplusplus
}
#endif
#endif
