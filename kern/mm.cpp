// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel heap: regions of 32-byte cells, each with a ring of free blocks
// kept in descending address order, searched next-fit.
//
// Every block starts with a one-cell header (vorn_mm_header); the pointer
// handed out is the cell after it, so every allocation is 32-byte aligned.
// The region header sits at the aligned start of the memory it manages, and
// its arena follows it directly.

#include <vorn/mm.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/cxx/cpp.h>
#include "kern/kern.h"

// GCC says that AddressSanitizer is on with __SANITIZE_ADDRESS__, clang
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define MM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MM_ASAN 1
#endif
#endif

#ifdef MM_ASAN
// With AddressSanitizer, free blocks and block headers are poisoned and only
// the bytes a caller asked for are unpoisoned, so overruns and use after free
// are caught. The allocator itself reads headers, so it is not instrumented.
extern "C" void __asan_poison_memory_region(void const volatile *addr, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, size_t size);
#define MM_NO_ASAN __attribute__((no_sanitize_address))
#else
#define MM_NO_ASAN
#endif

// The regions, smallest first, so small heaps fill before large ones.
vorn_mm_region_t vorn_mm_base;

namespace {

using header = struct vorn_mm_header;
using region = struct vorn_mm_region;

constexpr uint64_t CELL = VORN_MM_ALIGN;
// Requests of this many cells or more do not move the ring entry, so large
// free blocks are not cut up by the next-fit walk.
constexpr uint64_t SMALL_CELLS = 0x8000 / CELL;
// Areas closer than this to the top of the address space are not used.
constexpr vorn_addr_t TOP_GUARD = 4096;
constexpr uint64_t DMA32_LIMIT = 0x100000000ULL;

inline vorn_addr_t addr_of(const void *p) { return (vorn_addr_t)p; }

inline void poison(const void *p, uint64_t len) {
#ifdef MM_ASAN
  if (len)
    __asan_poison_memory_region(p, len);
#else
  (void)p, (void)len;
#endif
}

inline void unpoison(const void *p, uint64_t len) {
#ifdef MM_ASAN
  if (len)
    __asan_unpoison_memory_region(p, len);
#else
  (void)p, (void)len;
#endif
}

// Cells needed for size bytes of payload plus the header. The callers have
// bounded size well below the top of the range, so this cannot overflow.
inline uint64_t cells_for(vorn_size_t size) { return size / CELL + (size % CELL != 0) + 1; }

// Finds the header of an allocated block and its region; stops the machine
// on anything that is not a live heap pointer.
MM_NO_ASAN header *block_of(void *ptr, region **rout) {
  if (addr_of(ptr) & (CELL - 1))
    vorn_fatal("unaligned pointer %p", ptr);

  region *r;
  for (r = vorn_mm_base; r; r = r->next) {
    vorn_addr_t arena = addr_of(r + 1);
    if (addr_of(ptr) > arena && addr_of(ptr) - arena <= r->size)
      break;
  }
  if (!r)
    vorn_fatal("out of range pointer %p", ptr);

  header *p = (header *)ptr - 1;
  if (p->magic != VORN_MM_ALLOC_MAGIC) {
    if (p->magic == VORN_MM_FREE_MAGIC)
      vorn_fatal("double free at %p\n", p);
    vorn_fatal("alloc magic is broken at %p: %lx\n", p, (unsigned long)p->magic);
  }
  *rout = r;
  return p;
}

// Takes n cells aligned to a cells from region r, or returns null when no
// free block of the region is large enough.
MM_NO_ASAN header *region_take(region *r, uint64_t n, uint64_t a) {
  if (r->first->magic == VORN_MM_ALLOC_MAGIC)
    return nullptr;  // the region is full

  header *q = r->first;
  header *p = q->next;
  for (;; q = p, p = p->next) {
    if (!p)
      vorn_fatal("null in the ring");
    if (p->magic != VORN_MM_FREE_MAGIC)
      vorn_fatal("free magic is broken at %p: 0x%x", p, (unsigned)p->magic);

    // Cells to skip so that the payload lands on a multiple of the alignment.
    uint64_t payload_cell = addr_of(p + 1) / CELL;
    uint64_t extra = (a - payload_cell % a) % a;

    if (p->size >= n + extra) {
      // Place the block as high in the free block as the alignment allows.
      extra += (p->size - extra - n) / a * a;

      header *taken;
      if (extra == 0 && p->size == n) {
        // Exact fit: the block leaves the ring.
        q->next = p->next;
        taken = p;
      } else if (a == 1 || p->size == n + extra) {
        // The block ends right after the allocation: keep the bottom free.
        p->size -= n;
        taken = p + p->size;
      } else if (extra == 0) {
        // Allocation at the bottom: the rest above it replaces p in the ring.
        header *rest = p + n;
        rest->magic = VORN_MM_FREE_MAGIC;
        rest->size = p->size - n;
        rest->next = p->next;
        q->next = rest;
        if (q == p) {
          q = rest;
          rest->next = rest;
        }
        taken = p;
      } else {
        // Split in three: p keeps the bottom, the rest above the allocation
        // goes into the ring in front of p.
        header *rest = p + extra + n;
        rest->magic = VORN_MM_FREE_MAGIC;
        rest->size = p->size - extra - n;
        rest->next = p;
        p->size = extra;
        q->next = rest;
        taken = p + extra;
      }

      taken->magic = VORN_MM_ALLOC_MAGIC;
      taken->size = n;
      // Next fit: the next search starts where this one ended.
      if (n < SMALL_CELLS || taken == r->first)
        r->first = q;
      return taken;
    }

    if (p == r->first)
      return nullptr;
  }
}

// Records the allocation failure; the null result the allocators return.
void *out_of_memory() {
  vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
  return nullptr;
}

MM_NO_ASAN void *heap_alloc(vorn_size_t align, vorn_size_t size) {
  vorn_size_t total;
  if (!vorn_mm_base)
    return out_of_memory();
  // Nothing near the top of the range is a sane request; refusing it also
  // keeps every later size computation free of overflow.
  if (!vorn::add_ok(size, align, &total) || total > ~(vorn_size_t)0 - 0x100000)
    return out_of_memory();

  uint64_t n = cells_for(size);
  uint64_t a = align / CELL;
  if (a == 0)
    a = 1;

  for (int attempt = 0; attempt < 2; attempt++) {
    for (region *r = vorn_mm_base; r; r = r->next) {
      header *p = region_take(r, n, a);
      if (p) {
        unpoison(p + 1, size);
        return p + 1;
      }
    }
    // Drop the disk cache once and look again.
    if (attempt == 0)
      vorn_disk_cache_invalidate_all();
  }
  return out_of_memory();
}

// Links a released block into its region's ring and merges it with free
// neighbours.
MM_NO_ASAN void heap_release(header *p, region *r) {
  poison(p, p->size * CELL);

  if (r->first->magic == VORN_MM_ALLOC_MAGIC) {
    // The region was full: the block becomes the whole ring.
    p->magic = VORN_MM_FREE_MAGIC;
    p->next = p;
    r->first = p;
    return;
  }

  // Find q, the free block after which p belongs in the descending ring, and
  // the block before q (needed when q is merged into p).
  header *before_q = nullptr;
  header *q = r->first;
  for (;;) {
    if (!q)
      vorn_fatal("null in the ring");
    if (q->magic != VORN_MM_FREE_MAGIC)
      vorn_fatal("free magic is broken at %p: 0x%x", q, (unsigned)q->magic);
    if (q > p && q->next < p)
      break;
    // q is the lowest block and its successor the highest: p lies outside.
    if (q <= q->next && (q > p || q->next < p))
      break;
    before_q = q;
    q = q->next;
    if (q == r->first)
      vorn_fatal("free ring is broken at %p", q);
  }

  p->magic = VORN_MM_FREE_MAGIC;
  p->next = q->next;
  q->next = p;

  header *merged = p;
  // Downwards: the next lower free block ends where p starts.
  header *below = p->next;
  if (below != p && below + below->size == p) {
    below->size += p->size;
    q->next = below;
    p->magic = 0;
    merged = below;
  }

  // Upwards: q starts where the merged block ends.
  if (merged != q && merged + merged->size == q) {
    if (!before_q) {
      before_q = q;
      while (before_q->next != q)
        before_q = before_q->next;
    }
    merged->size += q->size;
    q->magic = 0;
    // merged follows q in the ring, so it simply takes q's place.
    before_q->next = merged;
    r->first = before_q;
  } else {
    r->first = q;
  }
}

// Puts region r into the list before the first larger one.
void insert_region(region *r) {
  region **pp = &vorn_mm_base;
  while (*pp && (*pp)->size <= r->size)
    pp = &(*pp)->next;
  r->next = *pp;
  *pp = r;
}

}  // namespace

// Adds the memory [addr, addr + size) to the heap.
MM_NO_ASAN void vorn_mm_init_region(void *addr, vorn_size_t size) {
  const vorn_addr_t top = ~(vorn_addr_t)0 - (TOP_GUARD - 1);
  vorn_addr_t start = addr_of(addr);
  if (start >= top)
    return;
  if (size > top - start)
    size = top - start;

  // An area directly below an existing region extends that region downwards.
  for (region **pp = &vorn_mm_base; *pp; pp = &(*pp)->next) {
    region *old = *pp;
    if (addr_of(old) != start + size + old->pre_size)
      continue;

    uint64_t span = size + old->pre_size;  // bytes from addr to the old header
    uint64_t pre = span % CELL;
    uint64_t grow = span - pre;
    region saved = *old;
    *pp = old->next;

    region *r = (region *)(start + pre);
    unpoison(r, sizeof(*r));
    r->first = saved.first;
    r->pre_size = pre;
    r->size = saved.size + grow;
    insert_region(r);

    if (grow) {
      // The new cells become one block that is freed into the ring.
      header *h = (header *)(r + 1);
      h->magic = VORN_MM_ALLOC_MAGIC;
      h->size = grow / CELL;
      h->next = nullptr;
      heap_release(h, r);
    }
    return;
  }

  vorn_addr_t aligned = (start + CELL - 1) & ~(vorn_addr_t)(CELL - 1);
  uint64_t pre = aligned - start;
  if (size < pre || size - pre < 2 * CELL)
    return;

  region *r = (region *)aligned;
  unpoison(r, sizeof(*r));
  r->pre_size = pre;
  r->size = (size - pre - CELL) & ~(uint64_t)(CELL - 1);

  header *h = (header *)(r + 1);
  h->magic = VORN_MM_FREE_MAGIC;
  h->size = r->size / CELL;
  h->next = h;
  r->first = h;
  poison(h, r->size);

  insert_region(r);
}

// A block of at least size bytes, 32-byte aligned.
void *vorn_malloc(vorn_size_t size) { return heap_alloc(0, size); }

// A zero-filled block of at least size bytes.
void *vorn_zalloc(vorn_size_t size) {
  void *p = heap_alloc(0, size);
  if (p)
    memset(p, 0, size);
  return p;
}

// A block whose address is a multiple of align (a power of two; at least 32).
void *vorn_memalign(vorn_size_t align, vorn_size_t size) { return heap_alloc(align, size); }

// Returns a block to its region; null is ignored.
MM_NO_ASAN void vorn_free(void *ptr) {
  if (!ptr)
    return;
  region *r;
  header *p = block_of(ptr, &r);
  heap_release(p, r);
}

// Grows a block (blocks never shrink); the old block stays valid on failure.
MM_NO_ASAN void *vorn_realloc(void *ptr, vorn_size_t size) {
  if (!ptr)
    return vorn_malloc(size);
  if (size == 0) {
    vorn_free(ptr);
    return nullptr;
  }

  region *r;
  header *p = block_of(ptr, &r);
  uint64_t payload = (p->size - 1) * CELL;
  if (size <= payload) {
    // Fits in the cells the block already has.
    unpoison(ptr, size);
    poison((char *)ptr + size, payload - size);
    return ptr;
  }

  void *q = vorn_malloc(size);
  if (!q)
    return nullptr;
  // The whole old payload is copied, also bytes beyond what was asked for.
  unpoison(ptr, payload);
  memcpy(q, ptr, payload);
  vorn_free(ptr);
  return q;
}

// A block a device can reach with 32-bit addresses; the heap is identity-mapped.
void *vorn_memalign_dma32(vorn_size_t align, vorn_size_t size) {
  if (align < 64)
    align = 64;
  vorn_size_t rounded;
  if (!vorn::add_ok(size, align - 1, &rounded)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  size = rounded & ~(align - 1);

  void *p = vorn_memalign(align, size);
  if (!p)
    return nullptr;
  if (addr_of(p) >= DMA32_LIMIT || size > DMA32_LIMIT - addr_of(p)) {
    vorn_free(p);
    vorn_set_error(VORN_ERR_BUG, N_("allocation outside 32-bit range"));
    return nullptr;
  }
  return p;
}

// Releases a block from vorn_memalign_dma32.
void vorn_dma_free(void *ptr) { vorn_free(ptr); }

// Physical and virtual addresses are the same.
void *vorn_dma_get_virt(void *ptr) { return ptr; }
vorn_addr_t vorn_dma_get_phys(void *ptr) { return addr_of(ptr); }
