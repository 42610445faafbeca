// SPDX-License-Identifier: GPL-3.0-or-later
// mmap: blocks of memory reserved for the operating system. On UEFI the
// firmware's own memory map is the one the operating system receives (the
// Linux loader builds its E820 table from it), so a block is a page allocation
// of the firmware memory type that matches the requested region type. The
// pages are allocated straight from the boot services rather than through the
// kernel's tracked allocations: they must survive the boot loader's own
// release of its memory, since the firmware's configuration table may point
// into them.

#include "acpi/mmap.h"

#include <vorn/cxx/cpp.h>
#include <vorn/efi/efi.h>
#include <vorn/misc.h>
#include <vorn/module.h>

namespace {

constexpr uint64_t page_size = 4096;

struct block {
  block *next;
  int handle;
  vorn_efi_physical_address_t address;  // of the whole allocation
  uint64_t pages;
};

block *blocks;
int last_handle;

// The firmware memory type for a region type, or -1.
int firmware_type(int type) {
  switch (type) {
    case VORN_MEMORY_AVAILABLE:
      return VORN_EFI_LOADER_DATA;
    case VORN_MEMORY_RESERVED:
      return VORN_EFI_RESERVED_MEMORY_TYPE;
    case VORN_MEMORY_ACPI:
      return VORN_EFI_ACPI_RECLAIM_MEMORY;
    case VORN_MEMORY_NVS:
      return VORN_EFI_ACPI_MEMORY_NVS;
    case VORN_MEMORY_BADRAM:
      return VORN_EFI_UNUSABLE_MEMORY;
    default:
      return -1;
  }
}

}  // namespace

void *vorn_mmap_malign_below_and_register(uint64_t max_address, uint64_t align, uint64_t size,
                                          int *handle, int type) {
  int mtype = firmware_type(type);
  if (mtype < 0) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("unknown memory region type %d"), type);
    return nullptr;
  }
  if (align < page_size)
    align = page_size;
  if (align & (align - 1)) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("alignment %llu is not a power of two"),
                   (unsigned long long)align);
    return nullptr;
  }
  // Pages for the block and for moving its start up to the alignment.
  uint64_t bytes;
  if (size == 0 || !vorn::add_ok(size, align - page_size, &bytes) ||
      !vorn::add_ok(bytes, page_size - 1, &bytes) || bytes > max_address) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  uint64_t pages = bytes / page_size;
  if (vorn_efi_is_finished) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  auto *rec = (block *)vorn_zalloc(sizeof(block));
  if (!rec)
    return nullptr;
  // The firmware's MaxAddress is the highest address of the last byte.
  vorn_efi_physical_address_t address = max_address;
  vorn_efi_status_t status = vorn_efi_call(vorn_efi_bs()->allocate_pages,
                                           VORN_EFI_ALLOCATE_MAX_ADDRESS, mtype, pages, &address);
  if (status != VORN_EFI_SUCCESS) {
    vorn_free(rec);
    vorn_dprintf("mmap", "allocate_pages(%llu pages below 0x%llx) = 0x%llx\n",
                 (unsigned long long)pages, (unsigned long long)max_address,
                 (unsigned long long)status);
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  uint64_t start = (address + align - 1) & ~(align - 1);
  if (start + size - 1 > max_address) {
    // Aligning moved the block's end past the limit.
    (void)vorn_efi_call(vorn_efi_bs()->free_pages, address, pages);  // nothing else to undo
    vorn_free(rec);
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  rec->address = address;
  rec->pages = pages;
  rec->handle = ++last_handle;
  rec->next = blocks;
  blocks = rec;
  *handle = rec->handle;
  vorn_dprintf("mmap", "block %d: 0x%llx, %llu pages, type %d\n", rec->handle,
               (unsigned long long)address, (unsigned long long)pages, type);
  return (void *)(vorn_addr_t)start;
}

void *vorn_mmap_malign_and_register(uint64_t align, uint64_t size, int *handle, int type) {
  return vorn_mmap_malign_below_and_register(0xffffffffULL, align, size, handle, type);
}

vorn_err_t vorn_mmap_free_and_unregister(int handle) {
  for (block **pp = &blocks; *pp; pp = &(*pp)->next) {
    block *rec = *pp;
    if (rec->handle != handle)
      continue;
    *pp = rec->next;
    if (!vorn_efi_is_finished)
      (void)vorn_efi_call(vorn_efi_bs()->free_pages, rec->address, rec->pages);  // pages are ours
    vorn_free(rec);
    return VORN_ERR_NONE;
  }
  return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("no memory block with handle %d"), handle);
}

VORN_MOD_INIT(mmap) {}

// The blocks stay reserved: the operating system may still be given them.
VORN_MOD_FINI(mmap) {}
