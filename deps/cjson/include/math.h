/* SPDX-License-Identifier: GPL-3.0-or-later */
/* What cJSON.c takes from math.h, over the integers of cjson_shim.h. */
#ifndef VORN_CJSON_MATH_H
#define VORN_CJSON_MATH_H
#define fabs(x) ((x) < 0 ? -(x) : (x))
#define NAN 0
#endif
