/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Formatted output for the libraries built into modules: there are no
   streams, only the kernel's printf family. */
#ifndef VORN_SHIM_STDIO_H
#define VORN_SHIM_STDIO_H
#include <stddef.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Lets library code call the standard printf names by forwarding them, through inline wrappers, to
   the vorn_ formatters declared here. FILE stays an incomplete type, so code can pass pointers to
   it but cannot create one or look inside. */
typedef struct vorn_shim_file FILE;

int vorn_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vorn_vprintf(const char *fmt, va_list args);
int vorn_snprintf(char *str, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vorn_vsnprintf(char *str, size_t n, const char *fmt, va_list args);

static inline int vprintf(const char *fmt, va_list args) { return vorn_vprintf(fmt, args); }
static inline int vsnprintf(char *str, size_t n, const char *fmt, va_list args) {
  return vorn_vsnprintf(str, n, fmt, args);
}
static inline __attribute__((format(printf, 1, 2))) int printf(const char *fmt, ...) {
  /* The variable arguments cannot be passed on as they are, so they travel as a va_list; r holds
     the result so that va_end runs before returning. */
  va_list args;
  va_start(args, fmt);
  int r = vorn_vprintf(fmt, args);
  va_end(args);
  return r;
}
static inline __attribute__((format(printf, 3, 4))) int snprintf(char *str, size_t n,
                                                                 const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = vorn_vsnprintf(str, n, fmt, args);
  va_end(args);
  return r;
}

#ifdef __cplusplus
}
#endif
#endif
