// SPDX-License-Identifier: GPL-3.0-or-later
// x86-64 relocations for modules. Modules are built with the large code model,
// so most relocations are 64-bit absolute; the PC-relative and 32-bit forms
// come from code that stays inside the module.

#include <vorn/err.h>
#include <vorn/misc.h>

#include "kern/kern.h"

namespace {

constexpr uint32_t R_X86_64_64 = 1;
constexpr uint32_t R_X86_64_PC32 = 2;
constexpr uint32_t R_X86_64_PLT32 = 4;
constexpr uint32_t R_X86_64_32 = 10;
constexpr uint32_t R_X86_64_32S = 11;
constexpr uint32_t R_X86_64_PC64 = 24;

// Fields are read and written byte-wise: a relocation may land anywhere.
uint64_t read64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
void write64(uint8_t *p, uint64_t v) { memcpy(p, &v, sizeof(v)); }
uint32_t read32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
void write32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof(v)); }

bool fits_s32(uint64_t v) {
  int64_t s = (int64_t)v;
  return s >= INT32_MIN && s <= INT32_MAX;
}

}  // namespace

vorn_err_t vorn_arch_dl_relocate(uint8_t *seg, vorn_size_t seg_size, uint64_t offset, uint32_t type,
                                 uint64_t s, int64_t a) {
  vorn_size_t width;
  switch (type) {
    case R_X86_64_64:
    case R_X86_64_PC64:
      width = 8;
      break;
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
    case R_X86_64_32:
    case R_X86_64_32S:
      width = 4;
      break;
    default:
      return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("relocation 0x%x is not implemented yet"),
                        type);
  }
  if (offset > seg_size || width > seg_size - offset)
    return vorn_error(VORN_ERR_BAD_MODULE, N_("reloc offset is out of the segment"));

  uint8_t *field = seg + offset;
  // Unsigned arithmetic wraps; the range checks look at the wrapped result as
  // the processor will read the field.
  uint64_t p = (uint64_t)(vorn_addr_t)field;
  uint64_t sa = s + (uint64_t)a;
  uint64_t v;
  switch (type) {
    case R_X86_64_64:
      write64(field, read64(field) + sa);
      break;
    case R_X86_64_PC64:
      write64(field, read64(field) + sa - p);
      break;
    case R_X86_64_PC32:
    case R_X86_64_PLT32:
      v = (uint64_t)(int64_t)(int32_t)read32(field) + sa - p;
      if (!fits_s32(v))
        return vorn_error(VORN_ERR_BAD_MODULE, N_("relocation out of range"));
      write32(field, (uint32_t)v);
      break;
    case R_X86_64_32:
      v = (uint64_t)read32(field) + sa;
      if (v > UINT32_MAX)
        return vorn_error(VORN_ERR_BAD_MODULE, N_("relocation out of range"));
      write32(field, (uint32_t)v);
      break;
    case R_X86_64_32S:
      v = (uint64_t)(int64_t)(int32_t)read32(field) + sa;
      if (!fits_s32(v))
        return vorn_error(VORN_ERR_BAD_MODULE, N_("relocation out of range"));
      write32(field, (uint32_t)v);
      break;
  }
  return VORN_ERR_NONE;
}
