// SPDX-License-Identifier: GPL-3.0-or-later
// Simulated physical memory: one executable mapping at a fixed address below
// 2 GiB (the kernel builds its heap there and runs module code from it), a page
// allocator with typed ranges, the memory map and pool memory.
#include "simfw_internal.h"

#include <string.h>
#include <sys/mman.h>

namespace {

// Serves page and pool allocation from one block of mapped host memory whose simulated addresses
// are the host's own addresses. simfw_memory_init maps the block and describes it as a single free
// range; from then on the sorted list in fw->ranges decides what is free. Allocating or freeing
// first tests that list with range checks and all_of_type, then rewrites it through set_type,
// which also advances map_key. Pool requests are whole-page allocations with a small header in
// front of the caller's pointer. The bs_ entry points reach the instance through simfw_current and
// refuse to work once boot services have ended.
const uint64_t kPage = 4096;
const uint32_t kDescriptorSize = 48;  // larger than the record, as on real firmware
const uint32_t kPoolMagic = 0x6c6f6f70;  // "pool"
const uint64_t kPoolHeader = 16;

// Places the kernel may find memory in: above 1 MiB and below 2 GiB, where the
// kernel's heap must lie, and clear of where Linux puts programs and libraries.
const uint64_t kCandidateBases[] = {0x10000000, 0x20000000, 0x40000000};
const uint64_t kMemoryTop = 0x80000000;

// Conventional memory is refused as an allocation type because that value marks free pages in
// fw->ranges; pages allocated under it would be handed out again.
bool valid_memory_type(uint32_t type) {
  if (type == VORN_EFI_CONVENTIONAL_MEMORY)
    return false;
  return type < VORN_EFI_MAX_MEMORY_TYPE || type >= 0x70000000;
}

// Sets [start, start + pages) to type, splitting and merging ranges.
void set_type(simfw *fw, uint64_t start, uint64_t pages, uint32_t type) {
  uint64_t end = start + pages * kPage;
  // The new list is built apart from the old one, which is still being walked, and swapped in at
  // the end.
  std::vector<simfw_range> out;
  // Drops empty pieces and joins a piece to the previous one when type and address meet, so
  // callers can push leftovers without checking their size and neighbouring free ranges grow back
  // together.
  auto push = [&](uint64_t s, uint64_t e, uint32_t t) {
    if (e <= s)
      return;
    if (!out.empty() && out.back().type == t && out.back().start + out.back().pages * kPage == s)
      out.back().pages += (e - s) / kPage;
    else
      out.push_back({s, (e - s) / kPage, t});
  };
  bool placed = false;
  for (const simfw_range &r : fw->ranges) {
    uint64_t rs = r.start, re = r.start + r.pages * kPage;
    // A range wholly outside the area is copied as it is. If it is the first one past the area,
    // the new piece goes in before it to keep the list sorted.
    if (re <= start || rs >= end) {
      if (rs >= end && !placed) {
        push(start, end, type);
        placed = true;
      }
      push(rs, re, r.type);
      continue;
    }
    // An overlapping range leaves up to two leftovers of its old type. Setting 2 pages at
    // 0x10ffe000 in a free range of 4096 pages from 0x10000000 leaves 4094 free pages, then the 2
    // new ones; the piece after them is empty and dropped.
    push(rs, start > rs ? start : rs, r.type);
    if (!placed) {
      push(start, end, type);
      placed = true;
    }
    push(end < re ? end : re, re, r.type);
  }
  if (!placed)
    push(start, end, type);
  fw->ranges.swap(out);
  // Any change of the list makes a memory map fetched earlier stale, and the new key shows it.
  fw->map_key++;
}

// True when every page of [start, start + pages) has the given type (or, with
// allocated set, any type but conventional memory).
bool all_of_type(simfw *fw, uint64_t start, uint64_t pages, bool allocated) {
  // The position at is the first address not yet confirmed. It moves to the end of each matching
  // range, so an area spanning several ranges passes only if they follow each other without a gap.
  uint64_t end = start + pages * kPage, at = start;
  for (const simfw_range &r : fw->ranges) {
    uint64_t rs = r.start, re = r.start + r.pages * kPage;
    if (re <= at || rs >= end)
      continue;
    if (rs > at)
      return false;
    bool is_free = r.type == VORN_EFI_CONVENTIONAL_MEMORY;
    if (allocated == is_free)
      return false;
    at = re;
    if (at >= end)
      return true;
  }
  return at >= end;
}

// UEFI callers use the Microsoft calling convention and pass no instance, so this wrapper takes
// simfw_current and hands over to the ordinary function.
SIMFW_API vorn_efi_status_t bs_allocate_pages(vorn_efi_allocate_type_t type,
                                              vorn_efi_memory_type_t memory_type,
                                              vorn_efi_uintn_t pages,
                                              vorn_efi_physical_address_t *memory) {
  simfw *fw = simfw_current;
  simfw_check_boot_services(fw, "AllocatePages");
  return simfw_allocate_pages(fw, type, memory_type, pages, memory);
}

SIMFW_API vorn_efi_status_t bs_free_pages(vorn_efi_physical_address_t memory,
                                          vorn_efi_uintn_t pages) {
  simfw *fw = simfw_current;
  simfw_check_boot_services(fw, "FreePages");
  return simfw_free_pages(fw, memory, pages);
}

SIMFW_API vorn_efi_status_t bs_get_memory_map(vorn_efi_uintn_t *size,
                                              struct vorn_efi_memory_descriptor *map,
                                              vorn_efi_uintn_t *key,
                                              vorn_efi_uintn_t *descriptor_size,
                                              uint32_t *descriptor_version) {
  simfw *fw = simfw_current;
  simfw_check_boot_services(fw, "GetMemoryMap");
  if (!size)
    return VORN_EFI_INVALID_PARAMETER;
  // Filled in before the size test, so that a caller probing with a small buffer learns how much
  // room extra descriptors take. Allocating the buffer can itself split a range: one free range
  // needs 48 bytes, but after an allocation from its top the map needs 96.
  if (descriptor_size)
    *descriptor_size = kDescriptorSize;
  if (descriptor_version)
    *descriptor_version = VORN_EFI_MEMORY_DESCRIPTOR_VERSION;
  uint64_t need = fw->ranges.size() * kDescriptorSize;
  if (*size < need) {
    *size = need;
    return VORN_EFI_BUFFER_TOO_SMALL;
  }
  if (!map)
    return VORN_EFI_INVALID_PARAMETER;
  uint8_t *out = (uint8_t *)map;
  memset(out, 0, need);
  for (size_t i = 0; i < fw->ranges.size(); i++) {
    vorn_efi_memory_descriptor d;
    memset(&d, 0, sizeof d);
    d.type = fw->ranges[i].type;
    d.physical_start = fw->ranges[i].start;
    d.num_pages = fw->ranges[i].pages;
    d.attribute = VORN_EFI_MEMORY_WB;
    // Records are placed kDescriptorSize apart, not sizeof d, so callers have to step by the
    // reported size. The bytes between them stay zero from the memset.
    memcpy(out + i * kDescriptorSize, &d, sizeof d);
  }
  *size = need;
  if (key)
    *key = fw->map_key;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t bs_allocate_pool(vorn_efi_memory_type_t type, vorn_efi_uintn_t size,
                                             void **buffer) {
  simfw *fw = simfw_current;
  simfw_check_boot_services(fw, "AllocatePool");
  if (!buffer || !valid_memory_type(type))
    return VORN_EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  // Also keeps the rounding below from wrapping around on a huge size.
  if (size > fw->mem_size)
    return VORN_EFI_OUT_OF_RESOURCES;
  // Rounds up with the header included: 4080 bytes fit one page (4080 + 16 = 4096), 4081 need two.
  // A size of zero still takes one page.
  uint64_t pages = (size + kPoolHeader + kPage - 1) / kPage, addr = 0;
  vorn_efi_status_t status =
      simfw_allocate_pages(fw, VORN_EFI_ALLOCATE_ANY_PAGES, type, pages, &addr);
  if (status != VORN_EFI_SUCCESS)
    return status;
  uint8_t *p = (uint8_t *)(uintptr_t)addr;
  uint32_t magic = kPoolMagic;
  // The header holds the marker at offset 0 and the page count at offset 8; bs_free_pool needs
  // both, as it is given no size.
  memcpy(p, &magic, 4);
  memcpy(p + 8, &pages, 8);
  *buffer = p + kPoolHeader;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t bs_free_pool(void *buffer) {
  simfw *fw = simfw_current;
  simfw_check_boot_services(fw, "FreePool");
  uint64_t addr = (uint64_t)(uintptr_t)buffer;
  // Only a pointer this pool handed out is accepted; anything else is refused
  // without touching memory outside the simulated area.
  if (!buffer || addr < fw->mem_base + kPoolHeader || addr >= fw->mem_base + fw->mem_size ||
      (addr - kPoolHeader) % kPage != 0)
    return VORN_EFI_INVALID_PARAMETER;
  uint8_t *p = (uint8_t *)buffer - kPoolHeader;
  uint32_t magic;
  uint64_t pages;
  // The header can be read even if the page is free, since the whole area stays mapped.
  memcpy(&magic, p, 4);
  memcpy(&pages, p + 8, 8);
  // Only the first page is tested here; simfw_free_pages tests the full length taken from the
  // header.
  if (magic != kPoolMagic || !all_of_type(fw, addr - kPoolHeader, 1, true))
    return VORN_EFI_INVALID_PARAMETER;
  // With the marker gone, a second free of the same pointer is refused.
  magic = 0;
  memcpy(p, &magic, 4);
  return simfw_free_pages(fw, addr - kPoolHeader, pages);
}

}  // namespace

bool simfw_memory_init(simfw *fw, std::string *error) {
  size_t mib = fw->options.memory_mib;
  if (mib < 16 || mib > (kMemoryTop - kCandidateBases[0]) / (1024 * 1024)) {
    *error = "memory size must be between 16 and " +
             std::to_string((kMemoryTop - kCandidateBases[0]) / (1024 * 1024)) + " MiB";
    return false;
  }
  uint64_t size = (uint64_t)mib * 1024 * 1024;
  for (uint64_t base : kCandidateBases) {
    if (base + size > kMemoryTop)
      continue;
    void *p = mmap((void *)(uintptr_t)base, size, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED)
      continue;
    if (p != (void *)(uintptr_t)base) {  // an old kernel took the address as a hint
      munmap(p, size);
      continue;
    }
    // Transparent huge pages where the host allows them: the loader's heap is
    // first touched as it fills (the disk cache's 32 MiB on a long read), and
    // 4 KiB faults cost as much as the reading itself.
    (void)madvise(p, size, MADV_HUGEPAGE);
    fw->mem = (uint8_t *)p;
    fw->mem_base = base;
    fw->mem_size = size;
    fw->ranges = {{base, size / kPage, VORN_EFI_CONVENTIONAL_MEMORY}};
    return true;
  }
  *error = "cannot map " + std::to_string(mib) + " MiB of memory below 2 GiB";
  return false;
}

void simfw_memory_fini(simfw *fw) {
  if (fw->mem)
    munmap(fw->mem, fw->mem_size);
  fw->mem = nullptr;
  fw->ranges.clear();
}

vorn_efi_status_t simfw_allocate_pages(simfw *fw, vorn_efi_allocate_type_t type, uint32_t mtype,
                                       uint64_t pages, uint64_t *address) {
  if (!address || !valid_memory_type(mtype) || type > VORN_EFI_ALLOCATE_ADDRESS || pages == 0)
    return VORN_EFI_INVALID_PARAMETER;
  // Besides refusing the impossible, this bounds pages so that the multiplication below cannot
  // overflow and len never exceeds mem_size.
  if (pages > fw->mem_size / kPage)
    return type == VORN_EFI_ALLOCATE_ADDRESS ? VORN_EFI_NOT_FOUND : VORN_EFI_OUT_OF_RESOURCES;
  uint64_t len = pages * kPage;
  if (type == VORN_EFI_ALLOCATE_ADDRESS) {
    uint64_t a = *address;
    if (a % kPage)
      return VORN_EFI_INVALID_PARAMETER;
    // Compares offsets instead of end addresses, so an address near the top of the 64-bit range
    // cannot wrap past the test.
    if (a < fw->mem_base || a - fw->mem_base > fw->mem_size - len ||
        !all_of_type(fw, a, pages, false))
      return VORN_EFI_NOT_FOUND;
    set_type(fw, a, pages, mtype);
    return VORN_EFI_SUCCESS;
  }
  // Top down, as firmware usually allocates: the highest free pages that fit.
  uint64_t limit = UINT64_MAX;
  if (type == VORN_EFI_ALLOCATE_MAX_ADDRESS) {
    // The caller's address is the last byte the allocation may touch. For 2 pages and 0x10002fff
    // the highest start is 0x10002fff - 0x1fff = 0x10001000; a smaller address than len - 1 would
    // underflow.
    if (*address < len - 1)
      return VORN_EFI_NOT_FOUND;
    limit = (*address - (len - 1)) & ~(kPage - 1);  // highest allowed start
  }
  for (size_t i = fw->ranges.size(); i-- > 0;) {
    const simfw_range &r = fw->ranges[i];
    if (r.type != VORN_EFI_CONVENTIONAL_MEMORY || r.pages < pages)
      continue;
    uint64_t start = r.start + (r.pages - pages) * kPage;
    // The limit can fall inside a range, and then free pages remain on both sides of the
    // allocation. If it falls below the range, a lower one has to serve.
    if (start > limit)
      start = limit;
    if (start < r.start)
      continue;
    // This replaces the list that r refers to, so r must not be used afterwards.
    set_type(fw, start, pages, mtype);
    *address = start;
    return VORN_EFI_SUCCESS;
  }
  return type == VORN_EFI_ALLOCATE_MAX_ADDRESS ? VORN_EFI_NOT_FOUND : VORN_EFI_OUT_OF_RESOURCES;
}

vorn_efi_status_t simfw_free_pages(simfw *fw, uint64_t address, uint64_t pages) {
  if (address % kPage)
    return VORN_EFI_INVALID_PARAMETER;
  // The page count is checked first because the later terms multiply by it. Part of an allocation,
  // or neighbouring allocations of different types, can be freed in one call; a single free page
  // in the area refuses it all.
  if (pages == 0 || pages > fw->mem_size / kPage || address < fw->mem_base ||
      address - fw->mem_base > fw->mem_size - pages * kPage ||
      !all_of_type(fw, address, pages, true))
    return VORN_EFI_NOT_FOUND;
  set_type(fw, address, pages, VORN_EFI_CONVENTIONAL_MEMORY);
  // Give the host its memory back; the pages read as zero when used again.
  madvise((void *)(uintptr_t)address, pages * kPage, MADV_DONTNEED);
  return VORN_EFI_SUCCESS;
}

void simfw_install_memory_services(simfw *fw) {
  fw->bs.allocate_pages = bs_allocate_pages;
  fw->bs.free_pages = bs_free_pages;
  fw->bs.get_memory_map = bs_get_memory_map;
  fw->bs.allocate_pool = bs_allocate_pool;
  fw->bs.free_pool = bs_free_pool;
}
