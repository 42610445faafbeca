/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Wide characters for the libraries built into modules: text is UTF-8 and a
   wide character is a Unicode code point (deps/shim/regex_support.c). */
#ifndef VORN_SHIM_WCHAR_H
#define VORN_SHIM_WCHAR_H
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef VORN_SHIM_WINT_T
#define VORN_SHIM_WINT_T
typedef unsigned int wint_t;
#endif
#ifndef WEOF
#define WEOF 0xffffffffU
#endif

typedef struct {
  unsigned state;
} mbstate_t;

size_t wcslen(const wchar_t *s);

#ifdef __cplusplus
}
#endif
#endif
