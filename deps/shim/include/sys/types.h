/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The POSIX size and offset types some libraries use. */
#ifndef VORN_SHIM_SYS_TYPES_H
#define VORN_SHIM_SYS_TYPES_H
#include <stddef.h>
#include <stdint.h>
typedef long ssize_t;
typedef int64_t off_t;
typedef int pid_t;
#endif
