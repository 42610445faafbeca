/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Forced in front of cJSON.c in the freestanding build. Modules use no
   floating-point registers, so cJSON's numbers are 64-bit integers here:
   `double` and `float` name integer types (same size and alignment as the
   host library's fields), strtod reads the integer part of a number and
   skips its fraction and exponent. The LUKS2 metadata holds only whole
   numbers, and the reader takes them from valueint. */
#ifndef VORN_CJSON_SHIM_H
#define VORN_CJSON_SHIM_H
#include <stddef.h>
#include <stdarg.h>

#define double long long
#define float long

int vorn_vsnprintf(char *str, size_t n, const char *fmt, va_list args);

static inline long long vorn_cjson_strtod(const char *s, char **end) {
  const char *p = s;
  int neg = 0;
  unsigned long long v = 0;
  if (*p == '-' || *p == '+')
    neg = *p++ == '-';
  while (*p >= '0' && *p <= '9') {
    unsigned long long n = v * 10 + (unsigned long long)(*p - '0');
    v = n < v ? ~0ULL >> 1 : n; /* saturates */
    p++;
  }
  if (*p == '.')
    for (p++; *p >= '0' && *p <= '9'; p++) {
    }
  if (*p == 'e' || *p == 'E') {
    const char *q = p + 1;
    if (*q == '-' || *q == '+')
      q++;
    if (*q >= '0' && *q <= '9') {
      while (*q >= '0' && *q <= '9')
        q++;
      p = q;
    }
  }
  if (v > (~0ULL >> 1))
    v = ~0ULL >> 1;
  if (end)
    *end = (char *)p;
  return neg ? -(long long)v : (long long)v;
}
#define strtod vorn_cjson_strtod

/* Printing: cJSON's buffers for these are at least 15 bytes. */
static inline int vorn_cjson_sprintf(char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vorn_vsnprintf(buf, 15, fmt, args);
  va_end(args);
  return r;
}
#define sprintf vorn_cjson_sprintf
/* The print check reads the number back; "no match" makes it print again. */
#define sscanf(...) 0
#endif
