/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Reached from the compiler's limits.h, which defines the C limits itself;
   only the POSIX extras some libraries test for are added here. */
#ifndef VORN_SHIM_LIMITS_H
#define VORN_SHIM_LIMITS_H
#ifndef SSIZE_MAX
#define SSIZE_MAX __LONG_MAX__
#endif
#endif
