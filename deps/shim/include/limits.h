/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Reached from the compiler's limits.h, which defines the C limits itself;
   only the POSIX extras some libraries test for are added here. */
#ifndef VORN_SHIM_LIMITS_H
#define VORN_SHIM_LIMITS_H
#ifndef SSIZE_MAX
#define SSIZE_MAX __LONG_MAX__
#endif
/* Multibyte text is UTF-8; the compiler's header would say 1 otherwise. */
#ifndef MB_LEN_MAX
#define MB_LEN_MAX 4
#endif
/* Regular expressions: the largest {m,n} count and class name length. */
#ifndef RE_DUP_MAX
#define RE_DUP_MAX 255
#endif
#ifndef CHARCLASS_NAME_MAX
#define CHARCLASS_NAME_MAX 14
#endif
#endif
