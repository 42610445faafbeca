/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Wide-character classes for the libraries built into modules
   (deps/shim/regex_support.c): the ASCII classes of ctype.h; code points
   above 127 are printable and graphic, and belong to no other class. */
#ifndef VORN_SHIM_WCTYPE_H
#define VORN_SHIM_WCTYPE_H
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 names no class. */
typedef unsigned long wctype_t;

int iswalnum(wint_t c);
int iswalpha(wint_t c);
int iswblank(wint_t c);
int iswcntrl(wint_t c);
int iswdigit(wint_t c);
int iswgraph(wint_t c);
int iswlower(wint_t c);
int iswprint(wint_t c);
int iswpunct(wint_t c);
int iswspace(wint_t c);
int iswupper(wint_t c);
int iswxdigit(wint_t c);
wint_t towlower(wint_t c);
wint_t towupper(wint_t c);
wctype_t wctype(const char *name);
int iswctype(wint_t c, wctype_t type);

#ifdef __cplusplus
}
#endif
#endif
