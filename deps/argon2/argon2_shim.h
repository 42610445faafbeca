/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Forced in front of libargon2's sources in the freestanding build: one
   thread, and sprintf for the encoded-hash text (whose callers size their
   buffers; the LUKS2 reader never makes that text). */
#ifndef VORN_ARGON2_SHIM_H
#define VORN_ARGON2_SHIM_H
#include <stddef.h>
#include <stdarg.h>
#define ARGON2_NO_THREADS 1
int vorn_vsnprintf(char *str, size_t n, const char *fmt, va_list args);
static inline int vorn_argon2_sprintf(char *buf, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vorn_vsnprintf(buf, 32, fmt, args);
  va_end(args);
  return r;
}
#define sprintf vorn_argon2_sprintf
#endif
