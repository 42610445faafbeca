/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Character classes for the libraries built into modules: the C locale,
   ASCII only (bytes above 127 belong to no class). */
#ifndef VORN_SHIM_CTYPE_H
#define VORN_SHIM_CTYPE_H

/* Classifies characters by range comparisons instead of a table, so negative arguments such as EOF
   need no special care: they match no class. Broader classes are built from narrower ones, and
   case conversion returns non-letters unchanged. */
static inline int isdigit(int c) { return c >= '0' && c <= '9'; }
static inline int isupper(int c) { return c >= 'A' && c <= 'Z'; }
static inline int islower(int c) { return c >= 'a' && c <= 'z'; }
static inline int isalpha(int c) { return isupper(c) || islower(c); }
static inline int isalnum(int c) { return isalpha(c) || isdigit(c); }
static inline int isxdigit(int c) {
  return isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static inline int isblank(int c) { return c == ' ' || c == '\t'; }
/* The range covers codes 9 to 13: tab, newline, vertical tab, form feed and carriage return. */
static inline int isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
static inline int iscntrl(int c) { return (c >= 0 && c < 32) || c == 127; }
static inline int isprint(int c) { return c >= 32 && c < 127; }
static inline int isgraph(int c) { return c > 32 && c < 127; }
/* What remains of the visible characters, such as '_'; space is excluded by isgraph. */
static inline int ispunct(int c) { return isgraph(c) && !isalnum(c); }
/* The distance is 32: 'G' (71) becomes 'g' (103). */
static inline int tolower(int c) { return isupper(c) ? c + ('a' - 'A') : c; }
static inline int toupper(int c) { return islower(c) ? c - ('a' - 'A') : c; }

#endif
