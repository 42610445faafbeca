// SPDX-License-Identifier: GPL-3.0-or-later
// File verifiers ("verifiers").
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/file.h>

#define VORN_VERIFY_FLAGS_SKIP_VERIFICATION 1
#define VORN_VERIFY_FLAGS_DEFER_AUTH 4

typedef enum vorn_verify_string_type {
  VORN_VERIFY_KERNEL_CMDLINE = 0,
  VORN_VERIFY_MODULE_CMDLINE = 1,  // not used
  VORN_VERIFY_COMMAND = 2,
} vorn_verify_string_type_t;

struct vorn_file_verifier {
  struct vorn_file_verifier *next;
  struct vorn_file_verifier **prev;
  const char *name;
  // Decides whether this verifier wants the file (flags out).
  vorn_err_t (*init)(vorn_file_t io, vorn_file_type_t type, void **context, uint32_t *flags);
  // Receives the file contents.
  vorn_err_t (*write)(void *context, void *buf, vorn_size_t size);
  // Final verdict; optional.
  vorn_err_t (*fini)(void *context);
  // Releases the context; optional.
  void (*close)(void *context);
  vorn_err_t (*verify_string)(char *str, vorn_verify_string_type_t type);
};
typedef struct vorn_file_verifier *vorn_file_verifier_t;

VORN_API vorn_file_verifier_t vorn_file_verifiers;
VORN_API vorn_err_t vorn_verify_string(char *str, vorn_verify_string_type_t type);

static inline void vorn_verifier_register(vorn_file_verifier_t ver) {
  vorn_list_push_t(&vorn_file_verifiers, ver);
}
static inline void vorn_verifier_unregister(vorn_file_verifier_t ver) { vorn_list_remove_t(ver); }
