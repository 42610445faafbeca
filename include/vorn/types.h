// SPDX-License-Identifier: GPL-3.0-or-later
// Basic types and attributes shared by the kernel, the modules and the host builds.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

typedef __SIZE_TYPE__ vorn_size_t;
typedef long vorn_ssize_t;
typedef uint64_t vorn_off_t;
typedef uintptr_t vorn_addr_t;
// Sector numbers exchanged between storage components are 512-byte units.
typedef uint64_t vorn_disk_addr_t;

// A symbol that the kernel or a module exports: C linkage, default visibility.
// Everything else in a module is hidden and localised when the module is linked,
// so only these names reach the kernel's symbol table.
#define VORN_API extern "C" __attribute__((visibility("default")))
#define VORN_NODISCARD __attribute__((warn_unused_result))
#define VORN_NORETURN __attribute__((noreturn))
#define VORN_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define VORN_PACKED __attribute__((packed))
#define VORN_UNUSED __attribute__((unused))

#define VORN_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// Message texts are marked for translation with N_() where they are stored and
// translated with _() where they are shown (the translation hook is vorn_langcat).
#define N_(text) text
