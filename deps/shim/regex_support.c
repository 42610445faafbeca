/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The multibyte and wide-character functions of the regular-expression
   library built into the regexp module. Text is UTF-8 and a wide character
   is a code point; a byte that does not start a valid sequence (a stray
   continuation byte, an overlong or truncated sequence, a surrogate, a value
   beyond U+10FFFF) stands alone for the code point 0xDF00 + byte, which no
   valid sequence gives, so that any byte string can be matched and a pattern
   byte matches the same string byte. Classes are those of the C locale.
   Also the sort the library uses for bracket expressions. */

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#define RAW_BYTE_BASE 0xdf00

int mbtowc(wchar_t *pwc, const char *s, size_t n) {
  if (!s)
    return 0; /* no shift states */
  if (n == 0)
    return -1;
  const unsigned char *p = (const unsigned char *)s;
  unsigned c = p[0];
  wchar_t dummy;
  if (!pwc)
    pwc = &dummy;
  if (c < 0x80) {
    *pwc = (wchar_t)c;
    return c ? 1 : 0;
  }
  unsigned len, min;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    min = 0x80;
    c &= 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    min = 0x800;
    c &= 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    min = 0x10000;
    c &= 0x07;
  } else {
    goto raw;
  }
  if (n < len)
    goto raw;
  /* A terminating NUL is no continuation byte, so this stops at it. */
  for (unsigned i = 1; i < len; i++) {
    if ((p[i] & 0xc0) != 0x80)
      goto raw;
    c = (c << 6) | (p[i] & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
    goto raw;
  *pwc = (wchar_t)c;
  return (int)len;
raw:
  *pwc = (wchar_t)(RAW_BYTE_BASE + p[0]);
  return 1;
}

size_t wcslen(const wchar_t *s) {
  size_t n = 0;
  while (s[n])
    n++;
  return n;
}

/* The ASCII class test for c, or the answer for code points above 127. */
#define ASCII_CLASS(name, test, above)            \
  int name(wint_t c) {                            \
    if (c > 127)                                  \
      return (above) && c != WEOF;                \
    return test((int)c) != 0;                     \
  }

ASCII_CLASS(iswalnum, isalnum, 0)
ASCII_CLASS(iswalpha, isalpha, 0)
ASCII_CLASS(iswblank, isblank, 0)
ASCII_CLASS(iswcntrl, iscntrl, 0)
ASCII_CLASS(iswdigit, isdigit, 0)
ASCII_CLASS(iswgraph, isgraph, 1)
ASCII_CLASS(iswlower, islower, 0)
ASCII_CLASS(iswprint, isprint, 1)
ASCII_CLASS(iswpunct, ispunct, 0)
ASCII_CLASS(iswspace, isspace, 0)
ASCII_CLASS(iswupper, isupper, 0)
ASCII_CLASS(iswxdigit, isxdigit, 0)

wint_t towlower(wint_t c) { return c < 128 ? (wint_t)tolower((int)c) : c; }
wint_t towupper(wint_t c) { return c < 128 ? (wint_t)toupper((int)c) : c; }

static int (*const class_tests[])(wint_t) = {
    iswalnum, iswalpha, iswblank, iswcntrl, iswdigit, iswgraph,
    iswlower, iswprint, iswpunct, iswspace, iswupper, iswxdigit,
};
/* The class names in the order of class_tests; a class is its index + 1. */
static const char class_names[][7] = {
    "alnum", "alpha", "blank", "cntrl", "digit", "graph",
    "lower", "print", "punct", "space", "upper", "xdigit",
};

wctype_t wctype(const char *name) {
  for (size_t i = 0; i < sizeof(class_names) / sizeof(class_names[0]); i++)
    if (strcmp(name, class_names[i]) == 0)
      return (wctype_t)(i + 1);
  return 0;
}

int iswctype(wint_t c, wctype_t type) {
  if (type == 0 || type > sizeof(class_tests) / sizeof(class_tests[0]))
    return 0;
  return class_tests[type - 1](c);
}

static void swap_bytes(unsigned char *a, unsigned char *b, size_t size) {
  while (size--) {
    unsigned char t = *a;
    *a++ = *b;
    *b++ = t;
  }
}

/* Moves element i of the heap base[0, count) down to its place. */
static void sift_down(unsigned char *base, size_t i, size_t count, size_t size,
                      int (*compare)(const void *, const void *)) {
  for (;;) {
    size_t largest = i, left = 2 * i + 1, right = left + 1;
    if (left < count && compare(base + left * size, base + largest * size) > 0)
      largest = left;
    if (right < count && compare(base + right * size, base + largest * size) > 0)
      largest = right;
    if (largest == i)
      return;
    swap_bytes(base + i * size, base + largest * size, size);
    i = largest;
  }
}

void qsort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *)) {
  unsigned char *b = (unsigned char *)base;
  if (count < 2 || size == 0)
    return;
  for (size_t i = count / 2; i-- > 0;)
    sift_down(b, i, count, size, compare);
  for (size_t end = count - 1; end > 0; end--) {
    swap_bytes(b, b + end * size, size);
    sift_down(b, 0, end, size, compare);
  }
}
