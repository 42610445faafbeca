// SPDX-License-Identifier: GPL-3.0-or-later
// The heap (regions, allocation, release, coalescing, corruption checks) and
// the firmware page layer beneath it (page tracking, the memory map, the heap's
// creation from conventional memory, the exit from boot services), the latter
// against a small fake firmware.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <vorn/efi/api.h>
#include <vorn/efi/efi.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include "kern/kern.h"

#ifdef __SANITIZE_ADDRESS__
// Expands to the attribute only where __SANITIZE_ADDRESS__ is defined and to nothing elsewhere.
// Helpers that read or write block headers directly need it, because an instrumented access to a
// poisoned header would end the test.
#define NO_ASAN __attribute__((no_sanitize_address))
#else
#define NO_ASAN
#endif

namespace {

// The unit of all size arithmetic here. The expected values below fix it at 32 bytes: a 40-byte
// request must give 3 cells, two for the payload and one for the header.
constexpr uint64_t CELL = VORN_MM_ALIGN;
// The exit code that tells a deliberate stop through fatal_to_stderr apart from a crash or a
// normal return; the death tests match it together with the message.
constexpr int FATAL_EXIT = 70;

// Collects what goes through vorn_xputs while capture is installed. The Firmware fixture clears it
// in SetUp, the Heap fixture does not.
std::string output;
void capture(const char *s) { output += s; }

// In death tests the fatal message goes to stderr and the child ends as soon
// as vorn_fatal has said "Aborted.", before it would return to the firmware.
void fatal_to_stderr(const char *s) {
  fputs(s, stderr);
  if (strstr(s, "Aborted.")) {
    // _exit skips the stdio cleanup, so the text has to be flushed by hand for the parent process
    // to be able to match it.
    fflush(stderr);
    _exit(FATAL_EXIT);
  }
}

// Returns page-aligned, zero-filled pages that are not unmapped again, so pointers into a heap
// that a later SetUp has dropped still refer to mapped memory. The check is an EXPECT because
// gtest's ASSERT macros only work in functions returning void.
void *fresh_memory(size_t size) {
  void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  return p;
}

// Heap introspection; headers are poisoned in sanitizer builds.
NO_ASAN vorn_mm_header *header_of(void *p) { return (vorn_mm_header *)p - 1; }
// The count includes the header's own cell, so a block ends at header_of(p) + cells_of(p) * CELL,
// and a request for 0 bytes reads as 1.
NO_ASAN uint64_t cells_of(void *p) { return header_of(p)->size; }
NO_ASAN uint64_t magic_of(void *p) { return header_of(p)->magic; }

// A copy of one free header, taken by free_ring so that the checks can run on plain vectors
// without touching poisoned memory again.
struct free_block {
  uintptr_t addr;
  uint64_t cells;
  uint64_t magic;
};

// The free ring of a region, read from its entry onwards.
NO_ASAN std::vector<free_block> free_ring(vorn_mm_region_t r) {
  std::vector<free_block> ring;
  // When a region is full, its entry is an allocated block, so a missing free magic is read as an
  // empty ring and not as damage.
  if (r->first->magic != VORN_MM_FREE_MAGIC)
    return ring;
  vorn_mm_header *h = r->first;
  do {
    ring.push_back({(uintptr_t)h, h->size, h->magic});
    // The walk ends on returning to the entry. The cap in the loop condition stops it if broken
    // links form a cycle that misses the entry; the 1 MiB test heap has only 32767 cells, so a
    // sound ring there cannot reach 100000.
    h = h->next;
  } while (h != r->first && ring.size() < 100000);
  return ring;
}

// Checks the region's ring: free magic everywhere, inside the arena, in
// descending order with a single wrap, no overlaps and no two free blocks
// touching (they would have been merged). Returns the free cells.
NO_ASAN uint64_t check_region(vorn_mm_region_t r) {
  std::vector<free_block> ring = free_ring(r);
  // The arena starts one region header after r, and r->size counts its bytes without that header.
  uintptr_t arena = (uintptr_t)(r + 1), end = arena + r->size;
  int wraps = 0;
  uint64_t cells = 0;
  for (size_t i = 0; i < ring.size(); i++) {
    // The modulo pairs the last block with the first, which closes the ring. With a single block,
    // n and b are the same element.
    const free_block &b = ring[i], &n = ring[(i + 1) % ring.size()];
    EXPECT_EQ(b.magic, (uint64_t)VORN_MM_FREE_MAGIC);
    EXPECT_GE(b.addr, arena);
    EXPECT_LE(b.addr + b.cells * CELL, end);
    // In a descending ring the address rises only once, from the lowest block back to the highest.
    // A lone block compares equal to itself, which is why >= is used: it too counts as one wrap.
    if (n.addr >= b.addr) {
      wraps++;
    } else {
      // Strictly less: if the lower block ended exactly where b starts, the two would be
      // neighbours that should have been merged.
      EXPECT_LT(n.addr + n.cells * CELL, b.addr) << "free blocks touch or overlap";
    }
    cells += b.cells;
  }
  if (!ring.empty()) {
    EXPECT_EQ(wraps, 1);
  }
  return cells;
}

vorn_mm_region_t only_region() {
  EXPECT_NE(vorn_mm_base, nullptr);
  EXPECT_EQ(vorn_mm_base->next, nullptr);
  return vorn_mm_base;
}

// Every test gets a heap of its own: one region over fresh pages.
class Heap : public ::testing::Test {
 protected:
  static constexpr size_t SIZE = 1 << 20;
  char *mem = nullptr;

  void SetUp() override {
    // Dropping the list head forgets the regions of earlier tests. Several tests call SetUp again
    // inside a loop to start over with an empty heap, which works because nothing else has to be
    // undone.
    vorn_mm_base = nullptr;
    mem = (char *)fresh_memory(SIZE);
    vorn_mm_init_region(mem, SIZE);
    vorn_errno = VORN_ERR_NONE;
    vorn_xputs = capture;
  }
  void TearDown() override { vorn_mm_base = nullptr; }

  // The region header takes the first cell, so 1 MiB gives 1048576 / 32 - 1 = 32767 cells.
  uint64_t arena_cells() const { return (SIZE - CELL) / CELL; }
  uintptr_t arena_end() const { return (uintptr_t)mem + SIZE; }
};

TEST_F(Heap, NewRegionIsOneFreeBlockOverTheArena) {
  vorn_mm_region_t r = only_region();
  EXPECT_EQ((char *)r, mem);
  // The memory comes page-aligned from mmap, so no bytes are skipped in front of the region
  // header.
  EXPECT_EQ(r->pre_size, 0u);
  EXPECT_EQ(r->size, SIZE - CELL);
  std::vector<free_block> ring = free_ring(r);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].addr, (uintptr_t)(r + 1));
  EXPECT_EQ(ring[0].cells, arena_cells());
}

TEST_F(Heap, BlocksAreAlignedAndSizedInCells) {
  const size_t sizes[] = {1, 31, 32, 33, 100, 4096, 40000};
  for (size_t size : sizes) {
    char *p = (char *)vorn_malloc(size);
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ((uintptr_t)p % CELL, 0u) << size;
    // Payload rounded up to cells, plus one for the header: 33 bytes give (33 + 31) / 32 + 1 = 3,
    // and 40000 bytes give 1250 + 1 = 1251.
    EXPECT_EQ(cells_of(p), (size + CELL - 1) / CELL + 1) << size;
    EXPECT_EQ(magic_of(p), (uint64_t)VORN_MM_ALLOC_MAGIC);
    // Filling the full payload would overwrite a neighbouring header if the block were too short,
    // and check_region or a later magic check could then notice.
    memset(p, 0xa5, size);
  }
  check_region(only_region());
}

TEST_F(Heap, MallocZeroGivesDistinctHeaderOnlyBlocks) {
  void *a = vorn_malloc(0), *b = vorn_malloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // The header cell alone is the block. It still takes up space in the arena, which is what makes
  // the two returned pointers differ.
  EXPECT_EQ(cells_of(a), 1u);
  EXPECT_EQ(cells_of(b), 1u);
  vorn_free(a);
  vorn_free(b);
  EXPECT_EQ(check_region(only_region()), arena_cells());
}

TEST_F(Heap, ZallocClearsReusedMemory) {
  char *p = (char *)vorn_malloc(500);
  // Fresh mmap pages are already zero, so the block is dirtied first. Blocks are taken from the
  // top of the arena, so the second request lands on the same bytes and must clear them.
  memset(p, 0xff, 500);
  vorn_free(p);
  unsigned char *q = (unsigned char *)vorn_zalloc(500);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(std::all_of(q, q + 500, [](unsigned char c) { return c == 0; }));
}

TEST_F(Heap, ReallocRules) {
  // Null acts as malloc.
  char *p = (char *)vorn_realloc(nullptr, 40);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(cells_of(p), 3u);
  memcpy(p, "0123456789abcdefghijklmnopqrstuvwxyzABCD", 40);

  // Smaller, or the same number of cells: the same block.
  EXPECT_EQ(vorn_realloc(p, 10), p);
  // 64 bytes fill exactly the two payload cells that 40 bytes were rounded up to, so the block can
  // stay in place; 65 would need a fourth cell.
  EXPECT_EQ(vorn_realloc(p, 64), p);
  EXPECT_EQ(cells_of(p), 3u);

  // Larger: a new block with the whole old payload.
  char *q = (char *)vorn_realloc(p, 1000);
  ASSERT_NE(q, nullptr);
  EXPECT_NE(q, p);
  EXPECT_EQ(memcmp(q, "0123456789abcdefghijklmnopqrstuvwxyzABCD", 40), 0);
  // Reading the old header after the release is possible because the arena stays mapped and
  // magic_of is exempt from the sanitizer.
  EXPECT_NE(magic_of(p), (uint64_t)VORN_MM_ALLOC_MAGIC) << "old block not freed";

  // Size 0 frees.
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_realloc(q, 0), nullptr);
  // The null result of a release by size 0 must not look like a failed allocation, so the error
  // state has to stay untouched.
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  EXPECT_EQ(check_region(only_region()), arena_cells());
}

TEST_F(Heap, FailedReallocKeepsTheOldBlock) {
  char *p = (char *)vorn_malloc(100);
  memset(p, 'x', 100);
  // Twice the size of the region cannot fit. The old block must stay allocated with its contents,
  // since the caller still owns it after a null result.
  EXPECT_EQ(vorn_realloc(p, SIZE * 2), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(magic_of(p), (uint64_t)VORN_MM_ALLOC_MAGIC);
  EXPECT_EQ(p[99], 'x');
  vorn_free(p);
  EXPECT_EQ(check_region(only_region()), arena_cells());
}

TEST_F(Heap, FreeingTheOnlyBlockOfAFullRegionMakesItTheRingEntry) {
  // A region of nine cells taken whole by one block.
  vorn_mm_base = nullptr;
  char *small = (char *)fresh_memory(4096);
  // Ten cells: one goes to the region header, nine form the arena. A payload of eight cells plus
  // its header then uses up all nine.
  vorn_mm_init_region(small, 10 * CELL);
  vorn_mm_region_t r = only_region();
  ASSERT_EQ(r->size, 9 * CELL);

  void *p = vorn_malloc(8 * CELL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(r->first, header_of(p)) << "a full region's entry is the allocated block";
  // Even an empty request needs one cell for its header, so nothing at all can be given out from a
  // full region.
  EXPECT_EQ(vorn_malloc(0), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_OUT_OF_MEMORY);

  vorn_free(p);
  // With no free block left there is no ring to link into. The released block has to become a ring
  // of one and the region's entry, or the memory would stay lost to later requests.
  EXPECT_EQ(r->first, header_of(p));
  std::vector<free_block> ring = free_ring(r);
  ASSERT_EQ(ring.size(), 1u);
  EXPECT_EQ(ring[0].cells, 9u);
  EXPECT_NE(vorn_malloc(8 * CELL), nullptr);
}

TEST_F(Heap, FreeingThreeAdjacentBlocksInAnyOrderLeavesOneBlock) {
  // next_permutation starts from the sorted order and returns false after the last one, so the
  // loop covers all 3! = 6 orders. Together they cover merging upwards, downwards and on both
  // sides at once.
  int order[] = {0, 1, 2};
  do {
    SetUp();
    // Taken from the top down: a, b, c adjacent, then a guard below them so
    // that the rest of the arena stays apart.
    void *blocks[3];
    for (void *&b : blocks)
      b = vorn_malloc(200);
    void *guard = vorn_malloc(10);
    // The rest of the test depends on this layout: the end of blocks[1] is the header of
    // blocks[0], and likewise for blocks[2] and blocks[1]. Each block has 7 payload cells and a
    // header, 8 in all.
    ASSERT_EQ((char *)header_of(blocks[1]) + cells_of(blocks[1]) * CELL, (char *)header_of(blocks[0]));
    ASSERT_EQ((char *)header_of(blocks[2]) + cells_of(blocks[2]) * CELL, (char *)header_of(blocks[1]));

    for (int i : order)
      vorn_free(blocks[i]);

    vorn_mm_region_t r = only_region();
    std::vector<free_block> ring = free_ring(r);
    // One entry is the merged block above the guard, the other is the untouched rest of the arena
    // below it.
    ASSERT_EQ(ring.size(), 2u) << order[0] << order[1] << order[2];
    bool spanning = std::any_of(ring.begin(), ring.end(), [&](const free_block &b) {
      return b.addr == (uintptr_t)header_of(blocks[2]) && b.addr + b.cells * CELL == arena_end();
    });
    EXPECT_TRUE(spanning) << order[0] << order[1] << order[2];
    check_region(r);
    vorn_free(guard);
    EXPECT_EQ(check_region(r), arena_cells());
  } while (std::next_permutation(order, order + 3));
}

TEST_F(Heap, MemalignTakesTheHighestAlignedPlace) {
  const size_t aligns[] = {64, 128, 4096, 65536};
  for (size_t align : aligns) {
    SetUp();
    char *p = (char *)vorn_memalign(align, 100);
    ASSERT_NE(p, nullptr) << align;
    EXPECT_EQ((uintptr_t)p % align, 0u) << align;
    uintptr_t block_end = (uintptr_t)header_of(p) + cells_of(p) * CELL;
    // If a whole alignment step were left above the block, it could have been placed one step
    // higher. For 4096, the payload takes 4 cells or 128 bytes, so it starts 4096 below the
    // page-aligned end and leaves a gap of 3968.
    EXPECT_LT(arena_end() - block_end, align) << "not placed at the top for " << align;
    memset(p, 1, 100);
    // The space skipped for alignment must stay in the ring as free blocks and not be charged to
    // the allocated one, so the free and allocated cells still add up to the arena.
    EXPECT_EQ(check_region(only_region()) + cells_of(p), arena_cells());
    vorn_free(p);
    EXPECT_EQ(check_region(only_region()), arena_cells()) << align;
  }
}

TEST_F(Heap, SmallAlignmentsBehaveAsCells) {
  // Alignments of up to one cell, 0 included, add nothing: 10 bytes take one payload cell and one
  // header cell.
  for (size_t align : {0, 1, 8, 16, 32}) {
    void *p = vorn_memalign(align, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((uintptr_t)p % CELL, 0u);
    EXPECT_EQ(cells_of(p), 2u);
  }
}

// A long mixed run: contents must survive, the ring must stay consistent, and
// when everything is freed the arena is one block again.
TEST_F(Heap, MixedWorkloadKeepsTheHeapConsistent) {
  struct live {
    unsigned char *p;
    size_t size;
    unsigned char fill;
  };
  std::vector<live> blocks;
  // A fixed seed makes the run repeatable, so a failure shows up again at the same step.
  uint32_t seed = 12345;
  auto rnd = [&seed](uint32_t n) {
    seed = seed * 1103515245 + 12345;
    // The low bits of such a generator repeat after short periods, so they are shifted out. n must
    // not be 0, which is why the loop below allocates whenever no block is live.
    return (seed >> 8) % n;
  };
  auto verify = [](const live &b) {
    for (size_t i = 0; i < b.size; i++)
      if (b.p[i] != b.fill)
        return false;
    return true;
  };

  for (int step = 0; step < 4000; step++) {
    uint32_t op = rnd(10);
    // Out of ten values, four allocate, two reallocate and four release, so the heap keeps filling
    // and emptying without growing steadily.
    if (op < 4 || blocks.empty()) {
      size_t size = rnd(3) == 0 ? rnd(40000) : rnd(300);
      // One request in about four asks for an alignment from 32 << 0 = 32 to 32 << 7 = 4096; 0
      // selects plain vorn_malloc.
      size_t align = rnd(4) == 0 ? (size_t)32 << rnd(8) : 0;
      unsigned char *p = (unsigned char *)(align ? vorn_memalign(align, size) : vorn_malloc(size));
      if (!p)
        continue;
      if (align) {
        ASSERT_EQ((uintptr_t)p % align, 0u);
      }
      unsigned char fill = (unsigned char)rnd(256);
      memset(p, fill, size);
      blocks.push_back({p, size, fill});
    } else if (op < 6) {
      live &b = blocks[rnd((uint32_t)blocks.size())];
      size_t size = rnd(2000);
      unsigned char *q = (unsigned char *)vorn_realloc(b.p, size);
      if (size == 0) {
        // Size 0 has released the block, so its record must go. The last record takes its place,
        // which keeps the vector dense without moving the others.
        b = blocks.back();
        blocks.pop_back();
        continue;
      }
      // A failed reallocation leaves the old block live, so the record keeps its old pointer and
      // size and is verified again later.
      if (!q)
        continue;
      // Only the bytes common to both sizes are guaranteed to survive; anything past the old size
      // is unset until the memset below fills it.
      size_t kept = std::min(size, b.size);
      for (size_t i = 0; i < kept; i++)
        ASSERT_EQ(q[i], b.fill) << "realloc lost data";
      memset(q, b.fill, size);
      b.p = q;
      b.size = size;
    } else {
      size_t i = rnd((uint32_t)blocks.size());
      // Checked just before the release, so that a write by another block's owner or by the
      // allocator itself is caught while the bytes still belong to this block.
      ASSERT_TRUE(verify(blocks[i])) << "block overwritten";
      vorn_free(blocks[i].p);
      blocks[i] = blocks.back();
      blocks.pop_back();
    }
    if (step % 250 == 0)
      check_region(only_region());
  }
  for (const live &b : blocks) {
    ASSERT_TRUE(verify(b));
    vorn_free(b.p);
  }
  EXPECT_EQ(check_region(only_region()), arena_cells());
  EXPECT_EQ(free_ring(only_region()).size(), 1u);
}

TEST(HeapRegions, ListIsSortedSmallestFirst) {
  vorn_mm_base = nullptr;
  // Areas with gaps between them, so that none extends another.
  char *m = (char *)fresh_memory(1 << 20);
  // Deliberately out of order, so that neither appending nor prepending gives a sorted list. The
  // expected sequence is 16, 32, 64 and 256 KiB, each less its header cell.
  const size_t sizes[] = {64 << 10, 16 << 10, 256 << 10, 32 << 10};
  size_t off = 0;
  for (size_t s : sizes) {
    vorn_mm_init_region(m + off, s);
    off += s + 4096;
  }
  std::vector<uint64_t> seen;
  for (vorn_mm_region_t r = vorn_mm_base; r; r = r->next)
    seen.push_back(r->size);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  vorn_mm_base = nullptr;
}

TEST(HeapRegions, AreasTooSmallForTwoCellsAreIgnored) {
  // A region needs its header and at least one arena cell, 64 bytes after alignment. At offset 8,
  // 24 bytes are skipped: 64 bytes leave only 40 and are ignored, while 88 leave exactly 64 and
  // are used.
  struct {
    size_t offset, size;
    bool used;
  } cases[] = {
      {0, 63, false}, {0, 64, true}, {8, 64, false}, {8, 88, true}, {0, 0, false},
  };
  for (const auto &c : cases) {
    vorn_mm_base = nullptr;
    char *m = (char *)fresh_memory(4096);
    vorn_mm_init_region(m + c.offset, c.size);
    EXPECT_EQ(vorn_mm_base != nullptr, c.used) << c.offset << "+" << c.size;
    if (vorn_mm_base) {
      EXPECT_EQ((uintptr_t)vorn_mm_base % CELL, 0u);
      // pre_size remembers the skipped bytes, 24 for offset 8. The outer modulo turns the full
      // cell that offset 0 would give into 0.
      EXPECT_EQ(vorn_mm_base->pre_size, (CELL - c.offset % CELL) % CELL);
      // The smallest region has a single arena cell, just enough for a block without payload.
      EXPECT_NE(vorn_malloc(0), nullptr);
    }
  }
  vorn_mm_base = nullptr;
}

// Memory added directly below a region grows that region downwards, also
// when the region was full and when the new area is not cell-aligned.
TEST(HeapRegions, AreaDirectlyBelowARegionExtendsIt) {
  constexpr size_t HALF = 256 << 10;
  // The second round starts the lower area 8 bytes in, so the joined region must skip 24 bytes and
  // record them in pre_size.
  for (size_t misalign : {0, 8}) {
    vorn_mm_base = nullptr;
    char *m = (char *)fresh_memory(2 * HALF);
    vorn_mm_init_region(m + HALF, HALF);
    vorn_mm_region_t upper = only_region();
    // Fill the upper region completely.
    void *whole = vorn_malloc(upper->size - CELL);
    ASSERT_NE(whole, nullptr);
    memset(whole, 7, upper->size - CELL);

    vorn_mm_init_region(m + misalign, HALF - misalign);
    // From here on only r is used: the header that upper pointed to has become part of the
    // enlarged arena.
    vorn_mm_region_t r = only_region();
    EXPECT_EQ((uintptr_t)r % CELL, 0u);
    EXPECT_EQ((uintptr_t)r - r->pre_size, (uintptr_t)m + misalign);
    // The upper end must not move. Only the start goes down, so the arena grows by the new area
    // and by the cell of the old region header.
    EXPECT_EQ((uintptr_t)(r + 1) + r->size, (uintptr_t)m + 2 * HALF);
    EXPECT_EQ(magic_of(whole), (uint64_t)VORN_MM_ALLOC_MAGIC);
    EXPECT_EQ(((unsigned char *)whole)[100], 7);

    // The new space is usable, and all of it once the old block is gone.
    void *low = vorn_malloc(HALF / 2);
    ASSERT_NE(low, nullptr);
    vorn_free(low);
    vorn_free(whole);
    // Every cell has to come back, including the one that held the old region header. If that cell
    // were lost, the count would fall short and the ring would hold two blocks.
    EXPECT_EQ(check_region(r), r->size / CELL);
    // 384 KiB is more than either 256 KiB half could hold, so the request succeeds only in one
    // joined free block.
    EXPECT_NE(vorn_malloc(HALF + HALF / 2), nullptr) << "regions not merged";
  }
  vorn_mm_base = nullptr;
}

TEST(HeapLimits, ImpossibleRequestsFailWithOutOfMemory) {
  vorn_xputs = capture;
  // The huge sizes aim at arithmetic that wraps: ~0 - 10 plus an alignment of 64 overflows, and ~0
  // - 2^20 + 1 equals 2^64 - 2^20, which wraps to 0 once 1 MiB is added. Without a check, such a
  // request could look small.
  struct {
    const char *what;
    bool with_region;
    size_t align, size;
  } cases[] = {
      {"no region", false, 0, 1},
      {"size plus alignment overflows", true, 64, ~(size_t)0 - 10},
      {"size near the top of the range", true, 0, ~(size_t)0 - (1 << 20) + 1},
      {"larger than the heap", true, 0, 2 << 20},
      {"no aligned place in the heap", true, (size_t)1 << 40, 1},
  };
  for (const auto &c : cases) {
    vorn_mm_base = nullptr;
    if (c.with_region)
      vorn_mm_init_region(fresh_memory(1 << 20), 1 << 20);
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_memalign(c.align, c.size), nullptr) << c.what;
    EXPECT_EQ(vorn_errno, VORN_ERR_OUT_OF_MEMORY) << c.what;
    EXPECT_NE(strstr(vorn_errmsg, "out of memory"), nullptr) << c.what;
  }
  vorn_mm_base = nullptr;
}

// Declared early because the DMA test needs the low reservation, while its definition belongs with
// the fake firmware further down.
bool physical_memory_reserved();
// 1.5 GiB, inside the reserved range and away from the addresses at which the firmware tests
// expect their heap pages, so the two do not write over each other.
constexpr uintptr_t LOW_SCRATCH = 0x60000000;

TEST(HeapDma32, BlocksMustLieBelow4GiB) {
  vorn_mm_base = nullptr;
  if (!physical_memory_reserved())
    GTEST_SKIP() << "no memory below 4 GiB";
  void *low = (void *)LOW_SCRATCH;
  vorn_mm_init_region(low, 1 << 20);
  void *p = vorn_memalign_dma32(16, 100);
  ASSERT_NE(p, nullptr);
  // The caller asked for 16, but DMA blocks start on at least a 64-byte boundary. The 100 bytes
  // then round up to 128, which is 4 payload cells and a header.
  EXPECT_EQ((uintptr_t)p % 64, 0u);
  EXPECT_EQ(cells_of(p), 128 / CELL + 1) << "size not rounded to the alignment";
  // Addresses are mapped one to one, so both conversions return the value they were given.
  EXPECT_EQ(vorn_dma_get_phys(p), (vorn_addr_t)p);
  EXPECT_EQ(vorn_dma_get_virt(p), p);
  vorn_dma_free(p);

  vorn_mm_base = nullptr;
  // A fixed address far above 4 GiB. MAP_FIXED_NOREPLACE makes the call fail if something is
  // already mapped there instead of replacing it.
  void *high = mmap((void *)0x500000000000ULL, 1 << 20, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (high == MAP_FAILED)
    GTEST_SKIP() << "no memory above 4 GiB";
  vorn_mm_init_region(high, 1 << 20);
  EXPECT_EQ(vorn_memalign_dma32(64, 100), nullptr);
  // Memory was found but lies out of reach for 32-bit DMA, so the error differs from running out
  // of memory. The block has to be released again before null is returned, which the ring check
  // below confirms.
  EXPECT_EQ(vorn_errno, VORN_ERR_BUG);
  EXPECT_NE(strstr(vorn_errmsg, "allocation outside 32-bit range"), nullptr);
  EXPECT_EQ(check_region(only_region()), only_region()->size / CELL) << "block not given back";
  vorn_mm_base = nullptr;
}

// Corruption and misuse stop the machine with a message naming the fault.
using HeapCorruptionDeathTest = Heap;

// These helpers write into a header through its payload pointer. They are functions of their own
// so that the sanitizer exemption covers just the one store.
NO_ASAN void break_free_magic(void *free_payload) { header_of(free_payload)->magic = 0x1234; }
NO_ASAN void break_ring_link(void *free_payload) { header_of(free_payload)->next = nullptr; }
NO_ASAN void break_alloc_magic(void *p) { header_of(p)->magic = 0x5678; }

TEST_F(HeapCorruptionDeathTest, StopsTheMachine) {
  // The array is aligned to 32, so outside + 32 passes the alignment check and the release gets as
  // far as the range check. Being static, it can be used by a lambda without captures.
  static char outside[64] __attribute__((aligned(32)));
  struct {
    const char *what;
    void (*act)(void);
    const char *message;
  } cases[] = {
      {"double free",
       [] {
         void *p = vorn_malloc(10);
         // Blocks are taken from the top down, so this one sits between p and the rest of the
         // arena. Without it, releasing p would merge it into the large free block and its own
         // header would no longer be a separate entry.
         vorn_malloc(10);
         vorn_free(p);
         vorn_free(p);
       },
       "double free at 0x"},
      {"unaligned pointer", [] { vorn_free((char *)vorn_malloc(10) + 8); }, "unaligned pointer 0x"},
      {"pointer outside every region", [] { vorn_free(outside + 32); }, "out of range pointer 0x"},
      {"broken allocated header",
       [] {
         void *p = vorn_malloc(10);
         break_alloc_magic(p);
         vorn_free(p);
       },
       "alloc magic is broken at 0x"},
      {"broken free header",
       [] {
         void *p = vorn_malloc(10);
         vorn_malloc(10);
         vorn_free(p);
         break_free_magic(p);
         // Half the arena cannot fit into the small released block, so the search has to go
         // through the ring, where it meets the damaged header.
         vorn_malloc(1 << 19);
       },
       "free magic is broken at 0x"},
      {"null ring link",
       [] {
         void *p = vorn_malloc(10);
         vorn_malloc(10);
         vorn_free(p);
         break_ring_link(p);
         vorn_malloc(1 << 19);
       },
       "null in the ring"},
      {"realloc of a freed block",
       [] {
         void *p = vorn_malloc(10);
         vorn_malloc(10);
         vorn_free(p);
         vorn_realloc(p, 100);
       },
       "double free at 0x"},
  };
  for (const auto &c : cases) {
    auto act = c.act;
    // The statement runs in a child process, so the damage and the changed vorn_xputs stay there,
    // and the parent's heap is intact for the next case without another SetUp.
    EXPECT_EXIT(
        {
          vorn_xputs = fatal_to_stderr;
          act();
        },
        ::testing::ExitedWithCode(FATAL_EXIT), c.message)
        << c.what;
  }
}

#ifdef __SANITIZE_ADDRESS__
TEST_F(HeapCorruptionDeathTest, SanitizerCatchesOverrunsAndUseAfterFree) {
  EXPECT_DEATH(
      {
        volatile char *p = (char *)vorn_malloc(40);
        p[40] = 1;
      },
      "use-after-poison");
  EXPECT_DEATH(
      {
        volatile char *p = (char *)vorn_malloc(40);
        vorn_free((void *)p);
        (void)p[0];
      },
      "use-after-poison");
}
#endif

// ---- Firmware pages, over a fake firmware ----

// "Physical memory" of the fake machine: [1 MiB, 2 GiB - 1 MiB), reserved once;
// pages are only backed when touched. (The sanitizer's shadow starts just
// below 2 GiB.)
constexpr uint64_t PHYS_START = 0x100000;
// 0x80000000 less 0x100000. fake_allocate_pages refuses fixed requests that reach past this end.
constexpr uint64_t PHYS_END = 0x7ff00000;
constexpr uint64_t MIB_PAGES = 256;

bool physical_memory_reserved() {
  // The static runs the mapping once per process and keeps its result. A second attempt would
  // fail, because the first one already occupies the range.
  static bool ok = [] {
    void *p = mmap((void *)PHYS_START, PHYS_END - PHYS_START, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // The comparison covers both a failed mapping and one placed elsewhere, as can happen on
    // kernels that treat the address as a mere hint.
    return p == (void *)PHYS_START;
  }();
  return ok;
}

// One successful page allocation. requested is the address passed in, which is a limit or a wish
// depending on type; address is the one handed out.
struct page_call {
  int type;
  int memtype;
  uint64_t pages;
  uint64_t requested;
  uint64_t address;
  // requested is left out on purpose: expected heap entries are written with 0 there and are
  // compared by type, memory type, pages and address.
  bool operator==(const page_call &o) const {
    return type == o.type && memtype == o.memtype && pages == o.pages && address == o.address;
  }
};

// The state behind the fake services: knobs that a test sets before the call, and records that it
// reads afterwards. Assigning a new fake_firmware resets both.
struct fake_firmware {
  std::vector<vorn_efi_memory_descriptor> map;
  // Larger than the 40-byte descriptor, as the UEFI specification allows, so code that steps
  // through the map by the structure's size would read wrong entries.
  vorn_efi_uintn_t desc_size = 48;
  // Kept apart from desc_size, so a test can have the fake report 0 while the descriptors are
  // still laid out 48 bytes apart.
  vorn_efi_uintn_t reported_desc_size = 48;
  vorn_efi_uintn_t map_key = 77;
  bool fail_map = false;
  int fail_allocations = 0;         // this many AllocatePages calls fail
  bool fail_address_allocations = false;
  int zero_page_answers = 0;        // this many AllocatePages calls answer page 0
  bool fail_pool = false;
  int pool_blocks = 0;
  std::vector<vorn_efi_status_t> exit_answers;  // ExitBootServices answers, in turn
  int exit_calls = 0;
  std::vector<page_call> allocated;                  // successful AllocatePages
  std::vector<std::pair<uint64_t, uint64_t>> freed;  // FreePages (address, pages)
  std::vector<const void *> map_buffers;             // buffers handed to GetMemoryMap
};
// Boot service functions get no context argument, so the fakes reach the current test's state
// through this pointer. SetUp sets it.
fake_firmware *fw;

VORN_EFIAPI vorn_efi_status_t fake_allocate_pages(vorn_efi_allocate_type_t type,
                                                  vorn_efi_memory_type_t memtype,
                                                  vorn_efi_uintn_t pages,
                                                  vorn_efi_physical_address_t *memory) {
  // Read before anything else, because the answer overwrites the same variable.
  uint64_t requested = *memory;
  if (fw->fail_allocations > 0) {
    fw->fail_allocations--;
    return VORN_EFI_OUT_OF_RESOURCES;
  }
  if (fw->zero_page_answers > 0) {
    // Page 0 is reported as a success and recorded below like any other, so the caller has to
    // notice it and give it back.
    fw->zero_page_answers--;
    *memory = 0;
  } else if (type == VORN_EFI_ALLOCATE_ADDRESS) {
    // A fixed request is granted by address alone, with no mapping made here. Code that goes on to
    // touch such pages needs physical_memory_reserved to have succeeded.
    if (fw->fail_address_allocations || *memory < PHYS_START || *memory + pages * 4096 > PHYS_END)
      return VORN_EFI_NOT_FOUND;
  } else {
    void *p = mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      return VORN_EFI_OUT_OF_RESOURCES;
    *memory = (uint64_t)p;
  }
  fw->allocated.push_back({(int)type, (int)memtype, pages, requested, *memory});
  return VORN_EFI_SUCCESS;
}

VORN_EFIAPI vorn_efi_status_t fake_free_pages(vorn_efi_physical_address_t memory,
                                              vorn_efi_uintn_t pages) {
  // Only recorded. The pages stay mapped and are not handed out again by the fake itself.
  fw->freed.push_back({memory, pages});
  return VORN_EFI_SUCCESS;
}

VORN_EFIAPI vorn_efi_status_t fake_get_memory_map(vorn_efi_uintn_t *size,
                                                  struct vorn_efi_memory_descriptor *map,
                                                  vorn_efi_uintn_t *key,
                                                  vorn_efi_uintn_t *desc_size,
                                                  uint32_t *version) {
  // Noted before any outcome is decided, so size queries with a null buffer and failed calls
  // appear in the list as well.
  fw->map_buffers.push_back(map);
  if (fw->fail_map)
    return VORN_EFI_DEVICE_ERROR;
  vorn_efi_uintn_t needed = fw->map.size() * fw->desc_size;
  *desc_size = fw->reported_desc_size;
  *version = 1;
  // As with the real service, a short buffer is answered with the size needed. The descriptor size
  // is already set by then, while the key is not.
  if (*size < needed) {
    *size = needed;
    return VORN_EFI_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < fw->map.size(); i++) {
    // Clearing the full 48 bytes first gives the 8 bytes behind each copied descriptor a defined
    // value, so whole maps can be compared with memcmp.
    memset((char *)map + i * fw->desc_size, 0, fw->desc_size);
    memcpy((char *)map + i * fw->desc_size, &fw->map[i], sizeof(fw->map[i]));
  }
  *size = needed;
  *key = fw->map_key;
  return VORN_EFI_SUCCESS;
}

VORN_EFIAPI vorn_efi_status_t fake_allocate_pool(vorn_efi_memory_type_t type, vorn_efi_uintn_t size,
                                                 void **buffer) {
  if (fw->fail_pool)
    return VORN_EFI_OUT_OF_RESOURCES;
  // Counts blocks not yet released; the tests use it to see how many allocation records exist.
  fw->pool_blocks++;
  *buffer = malloc(size);
  return VORN_EFI_SUCCESS;
}

VORN_EFIAPI vorn_efi_status_t fake_free_pool(void *buffer) {
  fw->pool_blocks--;
  free(buffer);
  return VORN_EFI_SUCCESS;
}

VORN_EFIAPI vorn_efi_status_t fake_exit_boot_services(vorn_efi_handle_t image,
                                                      vorn_efi_uintn_t key) {
  // A call with the wrong key is refused before it is counted, so exit_calls counts only calls
  // made with the current key. Once exit_answers runs out, further calls succeed.
  if (key != fw->map_key)
    return VORN_EFI_INVALID_PARAMETER;
  vorn_efi_status_t s = VORN_EFI_SUCCESS;
  if (fw->exit_calls < (int)fw->exit_answers.size())
    s = fw->exit_answers[fw->exit_calls];
  fw->exit_calls++;
  return s;
}

VORN_EFIAPI vorn_efi_status_t fake_locate_protocol(vorn_efi_guid_t *, void *, void **interface) {
  *interface = nullptr;
  return VORN_EFI_NOT_FOUND;
}

vorn_efi_memory_descriptor area(uint64_t start, uint64_t pages,
                                uint32_t type = VORN_EFI_CONVENTIONAL_MEMORY) {
  vorn_efi_memory_descriptor d = {};
  d.type = type;
  d.physical_start = start;
  d.num_pages = pages;
  return d;
}

// Routes the global system table to the fakes and gives each test a small heap of its own. Tests
// with several cases call reset between them, which goes through TearDown and SetUp with a new
// fake_firmware.
class Firmware : public ::testing::Test {
 protected:
  fake_firmware f;
  struct vorn_efi_boot_services bs = {};
  vorn_efi_system_table_t st = {};
  vorn_efi_char16_t vendor[8] = {'E', 'D', 'K', 0};

  void SetUp() override {
    fw = &f;
    bs.allocate_pages = fake_allocate_pages;
    bs.free_pages = fake_free_pages;
    bs.get_memory_map = fake_get_memory_map;
    bs.allocate_pool = fake_allocate_pool;
    bs.free_pool = fake_free_pool;
    bs.exit_boot_services = fake_exit_boot_services;
    bs.locate_protocol = fake_locate_protocol;
    st.boot_services = &bs;
    st.firmware_vendor = vendor;
    vorn_efi_system_table = &st;
    vorn_efi_image_handle = (vorn_efi_handle_t)0x1234;
    vorn_efi_is_finished = 0;
    // A heap of its own, apart from the one the firmware tests create.
    vorn_mm_base = nullptr;
    vorn_mm_init_region(fresh_memory(1 << 20), 1 << 20);
    output.clear();
    vorn_xputs = capture;
    vorn_errno = VORN_ERR_NONE;
  }
  void TearDown() override {
    // Cleared before vorn_efi_memory_fini, so that the cleanup after a test that finished boot
    // services runs in the same state as after any other.
    vorn_efi_is_finished = 0;
    vorn_efi_memory_fini();
    vorn_mm_base = nullptr;
  }
  void reset() {
    // The old records are released first, while f is still the fake they came from. Otherwise
    // their releases would show up in the new one's freed list.
    TearDown();
    f = fake_firmware();
    SetUp();
  }
  // In the tests that use this, only the heap asks for fixed addresses; the map buffers use
  // another allocation type and are filtered out.
  std::vector<page_call> heap_allocations() const {
    std::vector<page_call> v;
    for (const page_call &c : f.allocated)
      if (c.type == VORN_EFI_ALLOCATE_ADDRESS)
        v.push_back(c);
    return v;
  }
};

// The heap takes a quarter of the conventional memory between 1 MiB and
// 2 GiB (at least 1 MiB), from the largest areas first.
TEST_F(Firmware, HeapTakesAQuarterOfUsableMemoryLargestFirst) {
  if (!physical_memory_reserved())
    GTEST_SKIP() << "cannot reserve the low 2 GiB";
  auto heap = [](uint64_t address, uint64_t pages) {
    return page_call{VORN_EFI_ALLOCATE_ADDRESS, VORN_EFI_LOADER_CODE, pages, 0, address};
  };
  // 401 descriptors of 48 bytes make a map of 19248 bytes, which forces another round with a
  // bigger buffer. Only the last area, 4 MiB of conventional memory, counts towards the heap.
  std::vector<vorn_efi_memory_descriptor> many_foreign(400, area(0x90000000, 16, 4));
  many_foreign.push_back(area(0x10000000, 4 * MIB_PAGES));
  // Worked totals: 64 + 256 + 128 = 448 MiB gives 112, which fits in the 256 MiB area; five areas
  // of 100 give 125, split into 100 + 25. A quarter of 3 MiB is raised to 1 MiB. The area at
  // 0x7f000000 is cut to 0xfff pages, one short of 2 GiB, and a quarter of that is 1023.
  struct {
    const char *what;
    std::vector<vorn_efi_memory_descriptor> map;
    std::vector<page_call> expected;
  } cases[] = {
      {"1200 MiB", {area(0x10000000, 1200 * MIB_PAGES)}, {heap(0x10000000, 300 * MIB_PAGES)}},
      {"3 MiB", {area(0x10000000, 3 * MIB_PAGES)}, {heap(0x10000000, MIB_PAGES)}},
      {"largest first",
       {area(0x1000000, 64 * MIB_PAGES), area(0x10000000, 256 * MIB_PAGES),
        area(0x30000000, 128 * MIB_PAGES)},
       {heap(0x10000000, 112 * MIB_PAGES)}},
      {"spread over equal areas, earlier first",
       {area(0x08000000, 100 * MIB_PAGES), area(0x10000000, 100 * MIB_PAGES),
        area(0x18000000, 100 * MIB_PAGES), area(0x20000000, 100 * MIB_PAGES),
        area(0x28000000, 100 * MIB_PAGES)},
       {heap(0x08000000, 100 * MIB_PAGES), heap(0x10000000, 25 * MIB_PAGES)}},
      {"start below 1 MiB moved up", {area(0x80000, 3 * MIB_PAGES)}, {heap(0x100000, MIB_PAGES)}},
      {"end above 2 GiB cut", {area(0x7f000000, 0x2000)}, {heap(0x7f000000, 0xfff / 4)}},
      {"other memory types ignored",
       {area(0x10000000, 16 * MIB_PAGES, VORN_EFI_BOOT_SERVICES_DATA), area(0x20000000, 8 * MIB_PAGES)},
       {heap(0x20000000, 2 * MIB_PAGES)}},
      {"map larger than the first buffer", many_foreign, {heap(0x10000000, MIB_PAGES)}},
  };
  for (const auto &c : cases) {
    reset();
    f.map = c.map;
    vorn_efi_mm_init();
    EXPECT_EQ(heap_allocations(), c.expected) << c.what;

    // The heap pages were added as regions.
    for (const page_call &h : c.expected) {
      bool found = false;
      for (vorn_mm_region_t r = vorn_mm_base; r; r = r->next)
        found |= (uint64_t)r - r->pre_size == h.address && r->size == h.pages * 4096 - CELL;
      EXPECT_TRUE(found) << c.what;
    }
    // The map buffers went back to the firmware with the sizes they were taken with.
    for (const page_call &a : f.allocated)
      if (a.type != VORN_EFI_ALLOCATE_ADDRESS) {
        EXPECT_EQ(a.requested, ~0ULL) << c.what;
        EXPECT_EQ(a.memtype, VORN_EFI_LOADER_DATA) << c.what;
        // FreePages needs the page count as well as the address, so the pair is looked up, not
        // just the address.
        EXPECT_NE(std::find(f.freed.begin(), f.freed.end(), std::make_pair(a.address, a.pages)),
                  f.freed.end())
            << c.what;
      }
  }
}

TEST_F(Firmware, HeapCreationFailuresStopTheMachine) {
  if (!physical_memory_reserved())
    GTEST_SKIP() << "cannot reserve the low 2 GiB";
  // Rows without a setup fail through the map alone: 100 pages from 0x1000 end below 1 MiB, and
  // 200 pages are fewer than the 256 that make 1 MiB. In the last row, a quarter of 4096 pages
  // gives the 1024 in the message.
  struct {
    const char *what;
    std::vector<vorn_efi_memory_descriptor> map;
    void (*setup)(fake_firmware &);
    const char *message;
  } cases[] = {
      {"only below 1 MiB", {area(0x1000, 100)}, nullptr, "too little memory"},
      {"only above 2 GiB", {area(0x100000000, 100000)}, nullptr, "too little memory"},
      {"less than 1 MiB usable", {area(0x10000000, 200)}, nullptr, "too little memory"},
      {"no map buffers", {area(0x10000000, 4096)},
       [](fake_firmware &f) { f.fail_allocations = 1; }, "cannot allocate memory"},
      {"map unreadable", {area(0x10000000, 4096)}, [](fake_firmware &f) { f.fail_map = true; },
       "cannot get memory map"},
      {"heap pages refused", {area(0x10000000, 4096)},
       [](fake_firmware &f) { f.fail_address_allocations = true; },
       "cannot allocate conventional memory 0x10000000 with 1024 pages"},
  };
  for (const auto &c : cases) {
    reset();
    f.map = c.map;
    if (c.setup)
      c.setup(f);
    EXPECT_EXIT(
        {
          vorn_xputs = fatal_to_stderr;
          vorn_efi_mm_init();
        },
        ::testing::ExitedWithCode(FATAL_EXIT), c.message)
        << c.what;
  }
}

TEST_F(Firmware, TrackedPagesGoBackAtExitMostRecentFirst) {
  void *a = vorn_efi_allocate_fixed(0x20000000, 4);
  void *b = vorn_efi_allocate_any_pages(2);
  void *c = vorn_efi_allocate_pages_max(0x40000000, 3);
  void *d = vorn_efi_allocate_pages_real(0x30000000, 5, VORN_EFI_ALLOCATE_ADDRESS,
                                         VORN_EFI_RUNTIME_SERVICES_DATA);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a, (void *)0x20000000);
  ASSERT_EQ(f.allocated.size(), 4u);
  EXPECT_EQ(f.allocated[0].type, VORN_EFI_ALLOCATE_ADDRESS);
  EXPECT_EQ(f.allocated[0].memtype, VORN_EFI_LOADER_DATA);
  EXPECT_EQ(f.allocated[1].type, VORN_EFI_ALLOCATE_MAX_ADDRESS);
  EXPECT_EQ(f.allocated[1].requested, ~0ULL);
  EXPECT_EQ(f.allocated[2].type, VORN_EFI_ALLOCATE_MAX_ADDRESS);
  EXPECT_EQ(f.allocated[2].requested, 0x40000000u);
  EXPECT_EQ(f.allocated[3].memtype, VORN_EFI_RUNTIME_SERVICES_DATA);
  // One pool block holds each record, here for a, b and d. c has none, so giving it back is up to
  // its caller.
  EXPECT_EQ(f.pool_blocks, 3) << "pages_max must not be recorded";

  vorn_efi_free_pages((uint64_t)b, 2);
  // A release with another page count is passed on but leaves the record.
  vorn_efi_free_pages((uint64_t)a, 3);
  EXPECT_EQ(f.pool_blocks, 2);

  // Forgets the two explicit releases, so that the list then holds only what vorn_efi_memory_fini
  // returns.
  f.freed.clear();
  vorn_efi_memory_fini();
  // d before a, the reverse of the order of allocation. b lost its record through its matching
  // release, while a kept its record and goes back with its full 4 pages.
  std::vector<std::pair<uint64_t, uint64_t>> expected = {{0x30000000, 5}, {0x20000000, 4}};
  EXPECT_EQ(f.freed, expected);
  EXPECT_EQ(f.pool_blocks, 0);
}

TEST_F(Firmware, PageZeroIsNeverHandedOut) {
  for (int tracked = 0; tracked < 2; tracked++) {
    reset();
    // The first answer is page 0, so the allocator must ask a second time and return the first
    // answer with its page count. Two successful allocations and one release of {0, 2} show this
    // for both kinds of allocator.
    f.zero_page_answers = 1;
    void *p = tracked ? vorn_efi_allocate_any_pages(2) : vorn_efi_allocate_pages_max(~0ULL, 2);
    EXPECT_NE(p, nullptr);
    std::vector<std::pair<uint64_t, uint64_t>> expected = {{0, 2}};
    EXPECT_EQ(f.freed, expected);
    EXPECT_EQ(f.allocated.size(), 2u);
  }
}

TEST_F(Firmware, FailedAllocationsReportOutOfMemory) {
  // Switches on the trace line checked below, which gives type, memory type, page count, address
  // and status. The status is the UEFI error bit combined with 9, out of resources.
  ASSERT_EQ(vorn_env_set("debug", "efi"), VORN_ERR_NONE);
  f.fail_allocations = 1;
  EXPECT_EQ(vorn_efi_allocate_fixed(0x20000000, 4), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_OUT_OF_MEMORY);
  EXPECT_NE(output.find("allocate_pages(2, 2, 0x4, 0x0000000020000000) = 0x8000000000000009\n"),
            std::string::npos)
      << output;

  // The untracked allocator fails silently.
  output.clear();
  vorn_errno = VORN_ERR_NONE;
  f.fail_allocations = 1;
  EXPECT_EQ(vorn_efi_allocate_pages_max(0x1000000, 1), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  // Tracing is still enabled here, so the empty output shows that this path prints nothing even
  // then.
  EXPECT_EQ(output, "");
  // The variable is global and would otherwise leave tracing on for later tests.
  vorn_env_unset("debug");
}

TEST_F(Firmware, AllocationSucceedsWhenItCannotBeRecorded) {
  f.fail_pool = true;
  // The pages themselves were granted, so they are still returned. Without a record,
  // vorn_efi_memory_fini has nothing to release, hence the notice.
  EXPECT_EQ(vorn_efi_allocate_fixed(0x20000000, 1), (void *)0x20000000);
  EXPECT_EQ(output,
            "Could not malloc memory to remember EFI allocation. Exiting VORN won't free all "
            "memory.\n");
  vorn_efi_memory_fini();
  EXPECT_TRUE(f.freed.empty());
}

TEST_F(Firmware, MemoryMapQueries) {
  f.map = {area(0x100000, 10), area(0x200000, 20), area(0x300000, 30)};
  alignas(8) char buf[4096];

  vorn_efi_uintn_t size = 100, key = 0, desc = 0;
  uint32_t version = 0;
  // Three descriptors of 48 bytes need 144, so 100 is too small: the result is 0 and size is
  // updated. A complete map gives 1, any other firmware error -1.
  EXPECT_EQ(vorn_efi_get_memory_map(&size, (vorn_efi_memory_descriptor *)buf, &key, &desc, &version), 0);
  EXPECT_EQ(size, 144u);
  size = sizeof(buf);
  EXPECT_EQ(vorn_efi_get_memory_map(&size, (vorn_efi_memory_descriptor *)buf, &key, &desc, &version), 1);
  EXPECT_EQ(size, 144u);
  EXPECT_EQ(key, 77u);
  EXPECT_EQ(desc, 48u);
  EXPECT_EQ(((vorn_efi_memory_descriptor *)(buf + 48))->num_pages, 20u);
  // Null key and descriptor size are allowed.
  EXPECT_EQ(vorn_efi_get_memory_map(&size, (vorn_efi_memory_descriptor *)buf, nullptr, nullptr, nullptr), 1);

  f.reported_desc_size = 0;
  EXPECT_EQ(vorn_efi_get_memory_map(&size, (vorn_efi_memory_descriptor *)buf, &key, &desc, &version), 1);
  EXPECT_EQ(desc, 40u) << "a descriptor size of 0 means 40";

  f.fail_map = true;
  EXPECT_EQ(vorn_efi_get_memory_map(&size, (vorn_efi_memory_descriptor *)buf, &key, &desc, &version), -1);
}

TEST_F(Firmware, MapSizeHasAPageToSpareRoundedToPages) {
  // The result is the map size plus 4096, rounded up to 4096. One descriptor: 48 + 4096 = 4144, so
  // 8192. 85 descriptors: 4080 + 4096 = 8176 still fits 8192; 86 give 8224 and need 12288.
  struct {
    size_t descriptors;
    vorn_efi_uintn_t expected;
  } cases[] = {{0, 4096}, {1, 8192}, {85, 8192}, {86, 12288}};
  for (const auto &c : cases) {
    f.map.assign(c.descriptors, area(0x100000, 1));
    EXPECT_EQ(vorn_efi_find_mmap_size(), c.expected) << c.descriptors;
  }
  f.fail_map = true;
  EXPECT_EQ(vorn_efi_find_mmap_size(), 0u);
  EXPECT_EQ(vorn_errno, VORN_ERR_IO);
  EXPECT_NE(strstr(vorn_errmsg, "cannot get EFI memory map size"), nullptr);
}

TEST_F(Firmware, FinishingBootServicesKeepsTheFinalMap) {
  // Both vendor strings must lead to the same result. reset leaves vendor as it is, so the round
  // with the default string has to come first.
  for (bool apple : {false, true}) {
    reset();
    if (apple)
      memcpy(vendor, u"Apple", 12);
    f.map = {area(0x100000, 10), area(0x200000, 20), area(0x300000, 30)};
    alignas(8) char out[4096] = {};
    vorn_efi_uintn_t size = sizeof(out), key = 0, desc = 0;
    uint32_t version = 0;
    ASSERT_EQ(vorn_efi_finish_boot_services(&size, out, &key, &desc, &version), VORN_ERR_NONE);
    EXPECT_EQ(vorn_efi_is_finished, 1);
    EXPECT_EQ(f.exit_calls, 1);
    EXPECT_EQ(size, 144u);
    EXPECT_EQ(key, 77u);
    EXPECT_EQ(desc, 48u);
    EXPECT_EQ(version, 1u);
    EXPECT_EQ(((vorn_efi_memory_descriptor *)(out + 96))->physical_start, 0x300000u);

    // Afterwards the saved map answers, and the firmware is not called.
    size_t calls = f.map_buffers.size();
    alignas(8) char again[4096] = {};
    // Unlike the fake firmware, the saved map fills a short buffer as far as it goes: 100 bytes
    // are copied, the result is 0 and size becomes 144.
    vorn_efi_uintn_t small = 100;
    EXPECT_EQ(vorn_efi_get_memory_map(&small, (vorn_efi_memory_descriptor *)again, &key, &desc, &version), 0);
    EXPECT_EQ(small, 144u);
    EXPECT_EQ(memcmp(again, out, 100), 0);
    EXPECT_EQ(again[100], 0);
    vorn_efi_uintn_t big = sizeof(again);
    EXPECT_EQ(vorn_efi_get_memory_map(&big, (vorn_efi_memory_descriptor *)again, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(memcmp(again, out, 144), 0);
    EXPECT_EQ(f.map_buffers.size(), calls);
    size_t allocations = f.allocated.size();
    // With boot services gone there is nobody to ask, so both allocators must return null without
    // calling the firmware.
    EXPECT_EQ(vorn_efi_allocate_any_pages(1), nullptr);
    EXPECT_EQ(vorn_efi_allocate_pages_max(~0ULL, 1), nullptr);
    EXPECT_EQ(f.allocated.size(), allocations);
  }
}

// When ExitBootServices refuses a stale map key, the next round must start
// from an empty buffer, not hand the firmware the buffer just freed.
TEST_F(Firmware, RetryAfterAChangedMapDoesNotReuseTheFreedBuffer) {
  f.map = {area(0x100000, 10), area(0x200000, 20)};
  // The fake refuses the first call although its key is current, which looks to the caller like a
  // map that changed in between. The second call succeeds.
  f.exit_answers = {VORN_EFI_INVALID_PARAMETER, VORN_EFI_SUCCESS};
  // The caller passes no buffer and asks for nothing but the size, which must still come back as 2
  // * 48 = 96.
  vorn_efi_uintn_t size = 0;
  ASSERT_EQ(vorn_efi_finish_boot_services(&size, nullptr, nullptr, nullptr, nullptr), VORN_ERR_NONE);
  EXPECT_EQ(f.exit_calls, 2);
  EXPECT_EQ(size, 96u);
  EXPECT_NE(output.find("Trying to terminate EFI services again\n"), std::string::npos);
  // Rounds: size query, map, (refused), size query, map.
  ASSERT_GE(f.map_buffers.size(), 4u);
  // Counted from the end: the last entry is the second round's map, the one before it that round's
  // size query, and the third the buffer of the refused round.
  const void *freed = f.map_buffers[f.map_buffers.size() - 3];
  EXPECT_EQ(f.map_buffers[f.map_buffers.size() - 2], nullptr);
  EXPECT_NE(f.map_buffers[f.map_buffers.size() - 2], freed);
}

TEST_F(Firmware, FinishingBootServicesErrors) {
  // The first row needs no setup, because three descriptors take 144 bytes and the caller offers
  // 100.
  struct {
    const char *what;
    void (*setup)(fake_firmware &);
    vorn_efi_uintn_t out_size;
    const char *message;
  } cases[] = {
      {"caller's buffer too small", nullptr, 100, "memory map buffer is too small"},
      {"map unreadable", [](fake_firmware &f) { f.fail_map = true; }, 4096,
       "couldn't retrieve memory map"},
      {"firmware refuses",
       [](fake_firmware &f) { f.exit_answers = {VORN_EFI_DEVICE_ERROR}; }, 4096,
       "couldn't terminate EFI services"},
  };
  for (const auto &c : cases) {
    reset();
    f.map = {area(0x100000, 10), area(0x200000, 20), area(0x300000, 30)};
    if (c.setup)
      c.setup(f);
    alignas(8) char out[4096];
    vorn_efi_uintn_t size = c.out_size;
    EXPECT_EQ(vorn_efi_finish_boot_services(&size, out, nullptr, nullptr, nullptr), VORN_ERR_IO)
        << c.what;
    EXPECT_NE(strstr(vorn_errmsg, c.message), nullptr) << c.what << ": " << vorn_errmsg;
    // After a failure boot services must still count as running, so that the caller can go on
    // using the firmware.
    EXPECT_EQ(vorn_efi_is_finished, 0) << c.what;
  }
}

}  // namespace
