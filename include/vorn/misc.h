// SPDX-License-Identifier: GPL-3.0-or-later
// Strings, memory primitives, formatted output and debug output.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

#ifdef VORN_UNIT_TEST
// Host unit-test builds use the C library's memory primitives.
#include <string.h>
#else
extern "C" {
void *memcpy(void *dest, const void *src, vorn_size_t n);
void *memmove(void *dest, const void *src, vorn_size_t n);
void *memset(void *s, int c, vorn_size_t n);
int memcmp(const void *a, const void *b, vorn_size_t n);
}
#endif

VORN_API void *vorn_memmove(void *dest, const void *src, vorn_size_t n);
VORN_API void *vorn_memset(void *s, int c, vorn_size_t n);
VORN_API int vorn_memcmp(const void *a, const void *b, vorn_size_t n);
VORN_API char *vorn_strcpy(char *dest, const char *src);
VORN_API vorn_size_t vorn_strlen(const char *s);
VORN_API int vorn_strcmp(const char *a, const char *b);
VORN_API int vorn_strncmp(const char *a, const char *b, vorn_size_t n);
VORN_API char *vorn_strchr(const char *s, int c);
VORN_API char *vorn_strrchr(const char *s, int c);
VORN_API char *vorn_strchrnul(const char *s, int c);
// Heap copies; null with VORN_ERR_OUT_OF_MEMORY.
VORN_API char *vorn_strdup(const char *s);
VORN_API char *vorn_strndup(const char *s, vorn_size_t n);
// True exactly for space, tab, newline and carriage return.
VORN_API int vorn_isspace(int c);
// True when word is one of the words of list (separators as for "debug").
VORN_API int vorn_strword(const char *list, const char *word);
VORN_API uint64_t vorn_divmod64(uint64_t n, uint64_t d, uint64_t *r);
// Unsigned conversion with automatic base for base 0; sets VORN_ERR_BAD_NUMBER
// (no message) when no digit was taken, VORN_ERR_OUT_OF_RANGE on overflow.
VORN_API unsigned long long vorn_strtoull(const char *s, const char **end, int base);
VORN_API unsigned long vorn_strtoul(const char *s, const char **end, int base);

// Formatted output, through the output hook vorn_xputs.
VORN_API int vorn_printf(const char *fmt, ...) VORN_PRINTF(1, 2);
VORN_API int vorn_printf_(const char *fmt, ...) VORN_PRINTF(1, 2);
VORN_API int vorn_puts_(const char *s);
VORN_API int vorn_vprintf(const char *fmt, va_list args);
// Stores at most size - 1 characters and a NUL; returns the count stored.
VORN_API int vorn_snprintf(char *str, vorn_size_t n, const char *fmt, ...) VORN_PRINTF(3, 4);
VORN_API int vorn_vsnprintf(char *str, vorn_size_t n, const char *fmt, va_list args);
// Newly allocated formatted text, or null with VORN_ERR_OUT_OF_MEMORY.
VORN_API char *vorn_xasprintf(const char *fmt, ...) VORN_PRINTF(1, 2);
VORN_API char *vorn_xvasprintf(const char *fmt, va_list args);

// The single sink of formatted text; default: every active output terminal.
VORN_API void (*vorn_xputs)(const char *str);
// The translation hook; default: returns its argument.
VORN_API const char *(*vorn_langcat)(const char *s);
#define _(text) vorn_langcat(text)

// Debug output switched by the variable "debug".
VORN_API int vorn_debug_enabled(const char *condition);
VORN_API void vorn_real_dprintf(const char *file, int line, const char *condition,
                                const char *fmt, ...) VORN_PRINTF(4, 5);
VORN_API void vorn_qdprintf(const char *condition, const char *fmt, ...) VORN_PRINTF(2, 3);
#define vorn_dprintf(condition, ...) vorn_real_dprintf(__FILE__, __LINE__, condition, __VA_ARGS__)
VORN_API void vorn_backtrace(int skip);
VORN_API void vorn_debug_backtrace(const char *condition);

// Small helpers every module may use.
static inline int vorn_isdigit(int c) { return c >= '0' && c <= '9'; }
static inline int vorn_isalpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static inline int vorn_isxdigit(int c) {
  return vorn_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static inline int vorn_isprint(int c) { return c >= 0x20 && c <= 0x7e; }
static inline int vorn_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }
static inline int vorn_toupper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
static inline int vorn_strcasecmp(const char *a, const char *b) {
  while (*a && vorn_tolower((unsigned char)*a) == vorn_tolower((unsigned char)*b)) {
    a++;
    b++;
  }
  return vorn_tolower((unsigned char)*a) - vorn_tolower((unsigned char)*b);
}
static inline int vorn_strncasecmp(const char *a, const char *b, vorn_size_t n) {
  if (n == 0)
    return 0;
  while (--n && *a && vorn_tolower((unsigned char)*a) == vorn_tolower((unsigned char)*b)) {
    a++;
    b++;
  }
  return vorn_tolower((unsigned char)*a) - vorn_tolower((unsigned char)*b);
}
static inline char *vorn_stpcpy(char *d, const char *s) {
  while ((*d = *s++))
    d++;
  return d;
}
static inline char *vorn_strstr(const char *haystack, const char *needle) {
  vorn_size_t n = vorn_strlen(needle);
  for (; *haystack; haystack++)
    if (vorn_strncmp(haystack, needle, n) == 0)
      return (char *)haystack;
  return n == 0 ? (char *)haystack : nullptr;
}
