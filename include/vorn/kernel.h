// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel image: embedded module records, the way out, machine state.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

// The "mods" section: a 24-byte header followed by 8-byte aligned records.
#define VORN_MODULE_MAGIC 0x676d696d  // "mimg"

struct vorn_module_info64 {
  uint32_t magic;
  uint32_t padding;
  uint64_t offset;  // of the first record, from the header
  uint64_t size;    // of the whole area, from the header
};
static_assert(sizeof(vorn_module_info64) == 24, "module info header");

typedef enum vorn_module_record_type {
  VORN_MODULE_ELF = 0,
  VORN_MODULE_CONFIG = 2,
  VORN_MODULE_PREFIX = 3,
  VORN_MODULE_PUBKEY = 4,
} vorn_module_record_type_t;

struct vorn_module_header {
  uint32_t type;
  uint32_t size;  // including this header
};
static_assert(sizeof(vorn_module_header) == 8, "module record header");

#define VORN_DEFAULT_PREFIX "/EFI/korvel"

// Address of the module info header inside the image; 0 once start-up is done.
VORN_API vorn_addr_t vorn_modbase;

// Walks the embedded records; stops at the end of the area. Header-inline so
// that modules reading public keys in their initialiser share the rule.
//
// Records are read in place, so every one must start 8-byte aligned: the
// header itself, the first-record offset (which must also lie past the
// header) and each record's size rounded up to 8. Positions are offsets from
// the header, compared with the area's size, so that no value from the image
// can make an address wrap. A damaged area ends the walk early.
static inline struct vorn_module_info64 *vorn_module_info(void) {
  struct vorn_module_info64 *info = (struct vorn_module_info64 *)vorn_modbase;
  if (!info || (vorn_modbase & 7) || info->magic != VORN_MODULE_MAGIC)
    return nullptr;
  return info;
}
static inline struct vorn_module_header *vorn_module_next(struct vorn_module_info64 *info,
                                                          struct vorn_module_header *cur) {
  uint64_t area = info->size;
  uint64_t next;
  if (!cur) {
    next = info->offset;
    if (next < sizeof(*info) || (next & 7))
      return nullptr;
  } else {
    // cur lies inside the area and its size within what is left of it.
    next = (uint64_t)((vorn_addr_t)cur - (vorn_addr_t)info) + ((cur->size + 7ull) & ~7ull);
  }
  // A record must have a whole header inside the area and a size that covers it.
  if (next >= area || area - next < sizeof(struct vorn_module_header))
    return nullptr;
  struct vorn_module_header *h = (struct vorn_module_header *)((vorn_addr_t)info + next);
  if (h->size < sizeof(struct vorn_module_header) || h->size > area - next)
    return nullptr;
  return h;
}
#define FOR_MODULE_RECORDS(var)                                                          \
  for (struct vorn_module_info64 *vorn_mi_ = vorn_module_info(); vorn_mi_; vorn_mi_ = nullptr) \
    for ((var) = vorn_module_next(vorn_mi_, nullptr); (var); (var) = vorn_module_next(vorn_mi_, (var)))

// Flags for vorn_machine_fini.
#define VORN_LOADER_FLAG_NORETURN 1

// With VORN_LOADER_FLAG_NORETURN: tears down the firmware-facing state.
VORN_API void vorn_machine_fini(int flags);
// Returns to the firmware: EFI_SUCCESS for 0, EFI_LOAD_ERROR otherwise.
VORN_API void vorn_exit(int retval) VORN_NORETURN;
VORN_API void vorn_reboot(void) VORN_NORETURN;
