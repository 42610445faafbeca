// SPDX-License-Identifier: GPL-3.0-or-later
// Memory reserved for the operating system ("mmap" module): blocks of firmware
// pages that stay allocated after the boot loader leaves and appear in the
// memory map the operating system receives with the region type asked for.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

// Region types of the memory map handed to the operating system (the E820
// numbering that the Linux boot protocol uses).
enum {
  VORN_MEMORY_AVAILABLE = 1,
  VORN_MEMORY_RESERVED = 2,
  VORN_MEMORY_ACPI = 3,  // ACPI reclaimable: the tables, freed once the OS has read them
  VORN_MEMORY_NVS = 4,
  VORN_MEMORY_BADRAM = 5,
};

// Reserves size bytes aligned to align (a power of two; 0 or less than a page
// means page-aligned) below 4 GiB, so that 32-bit table entries can point into
// it, recorded with region type in the map; the block is not zeroed. Returns its
// address and the handle that frees it in *handle; null with the error set.
VORN_API void *vorn_mmap_malign_and_register(uint64_t align, uint64_t size, int *handle, int type);
// The same with every byte of the block at or below max_address (for blocks
// that must lie in the first megabyte, such as the BIOS's extended data area).
VORN_API void *vorn_mmap_malign_below_and_register(uint64_t max_address, uint64_t align,
                                                   uint64_t size, int *handle, int type);
// Releases a block by the handle its reservation gave; an unknown handle is an error.
VORN_API vorn_err_t vorn_mmap_free_and_unregister(int handle);
