// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel heap.
#pragma once

#include <vorn/types.h>

// Blocks are 32-byte aligned; null with VORN_ERR_OUT_OF_MEMORY "out of memory".
VORN_API void *vorn_malloc(vorn_size_t size);
VORN_API void *vorn_zalloc(vorn_size_t size);
VORN_API void *vorn_memalign(vorn_size_t align, vorn_size_t size);
VORN_API void *vorn_realloc(void *ptr, vorn_size_t size);
VORN_API void vorn_free(void *ptr);

// Memory below 4 GiB for devices; identity-mapped.
VORN_API void *vorn_memalign_dma32(vorn_size_t align, vorn_size_t size);
VORN_API void vorn_dma_free(void *ptr);
VORN_API void *vorn_dma_get_virt(void *ptr);
VORN_API vorn_addr_t vorn_dma_get_phys(void *ptr);

// Heap layout (cells of 32 bytes).
#define VORN_MM_ALIGN_LOG2 5
#define VORN_MM_ALIGN (1 << VORN_MM_ALIGN_LOG2)
#define VORN_MM_FREE_MAGIC 0x2d3c2808
#define VORN_MM_ALLOC_MAGIC 0x6db08fa4

struct vorn_mm_header {
  struct vorn_mm_header *next;
  uint64_t size;   // in cells, header included
  uint64_t magic;
  uint64_t pad;
};
typedef struct vorn_mm_header *vorn_mm_header_t;

struct vorn_mm_region {
  struct vorn_mm_header *first;
  struct vorn_mm_region *next;
  uint64_t pre_size;
  uint64_t size;
};
typedef struct vorn_mm_region *vorn_mm_region_t;
static_assert(sizeof(vorn_mm_header) == VORN_MM_ALIGN, "one cell");
static_assert(sizeof(vorn_mm_region) == VORN_MM_ALIGN, "one cell");

// Region list, smallest region first.
VORN_API vorn_mm_region_t vorn_mm_base;
