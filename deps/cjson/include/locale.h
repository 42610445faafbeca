/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The C locale for cJSON.c: the decimal point is '.'. (Included after
   float.h, so it also gives the integer build an epsilon of 0.) */
#ifndef VORN_CJSON_LOCALE_H
#define VORN_CJSON_LOCALE_H
struct lconv {
  char *decimal_point;
};
static inline struct lconv *localeconv(void) {
  static char point[] = ".";
  static struct lconv c = {point};
  return &c;
}
#undef DBL_EPSILON
#define DBL_EPSILON 0
#endif
