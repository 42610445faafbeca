// SPDX-License-Identifier: GPL-3.0-or-later
// Firmware pages and the memory map: page allocation with a record of what
// must go back to the firmware when the system leaves, the heap's creation
// from conventional memory at start-up, and the exit from boot services.

#include <vorn/efi/efi.h>
#include <vorn/efi/api.h>
#include <vorn/mm.h>
#include <vorn/misc.h>
#include <vorn/err.h>
#include <vorn/pci.h>
#include <vorn/cxx/cpp.h>
#include "kern/kern.h"
#include "kern/x86_64/io.h"

// Set once boot services have ended: no firmware allocation is possible after.
int vorn_efi_is_finished;

namespace {

using descriptor = struct vorn_efi_memory_descriptor;

constexpr vorn_efi_uintn_t PAGE = VORN_EFI_PAGE_SIZE;
constexpr vorn_efi_physical_address_t ONE_MIB = 0x100000;
constexpr vorn_efi_physical_address_t TWO_GIB = 0x80000000;
// The heap ends at or below this page (4 KiB below 2 GiB).
constexpr uint64_t HEAP_LAST_PAGE = 0x7ffff;
constexpr uint64_t HEAP_MIN_PAGES = 0x100;    // 1 MiB
constexpr uint64_t HEAP_MAX_PAGES = 0x64000;  // 1600 MiB
constexpr vorn_efi_uintn_t MAP_BUFFER_SIZE = 0x3000;
constexpr vorn_efi_uintn_t DEFAULT_DESCRIPTOR_SIZE = sizeof(descriptor);

// One tracked page allocation; kept in firmware pool memory, not in the heap,
// so that the heap's own pages can be tracked too.
struct page_record {
  vorn_efi_physical_address_t address;
  vorn_efi_uintn_t pages;
  page_record *next;
};
// Most recent first.
page_record *page_records;

// The memory map taken when boot services ended; answers every later query.
descriptor *final_map;
vorn_efi_uintn_t final_map_size;
vorn_efi_uintn_t final_map_key;
vorn_efi_uintn_t final_desc_size;
uint32_t final_desc_version;

inline vorn_efi_uintn_t pages_for(vorn_efi_uintn_t bytes) { return (bytes + PAGE - 1) / PAGE; }

// AllocatePages, never answering with page 0: a caller could not tell it from
// failure, so the same request is made again while page 0 is held, and page 0
// is then given back.
vorn_efi_status_t firmware_allocate(vorn_efi_physical_address_t *address, vorn_efi_uintn_t pages,
                                    vorn_efi_allocate_type_t type, vorn_efi_memory_type_t memtype) {
  struct vorn_efi_boot_services *bs = vorn_efi_bs();
  vorn_efi_physical_address_t requested = *address;
  vorn_efi_status_t status = vorn_efi_call(bs->allocate_pages, type, memtype, pages, address);
  if (status != VORN_EFI_SUCCESS || *address != 0)
    return status;

  vorn_efi_physical_address_t again = requested;
  status = vorn_efi_call(bs->allocate_pages, type, memtype, pages, &again);
  vorn_efi_call(bs->free_pages, (vorn_efi_physical_address_t)0, pages);
  *address = again;
  if (status == VORN_EFI_SUCCESS && again == 0)
    status = VORN_EFI_OUT_OF_RESOURCES;
  return status;
}

void remember_pages(vorn_efi_physical_address_t address, vorn_efi_uintn_t pages) {
  void *mem = nullptr;
  vorn_efi_status_t status = vorn_efi_call(vorn_efi_bs()->allocate_pool, VORN_EFI_LOADER_DATA,
                                           (vorn_efi_uintn_t)sizeof(page_record), &mem);
  if (status != VORN_EFI_SUCCESS || !mem) {
    vorn_printf_("Could not malloc memory to remember EFI allocation. "
                 "Exiting VORN won't free all memory.\n");
    return;
  }
  page_record *rec = (page_record *)mem;
  rec->address = address;
  rec->pages = pages;
  rec->next = page_records;
  page_records = rec;
}

// True when the firmware vendor string begins with "Apple".
bool firmware_is_apple(void) {
  static const vorn_efi_char16_t apple[] = {'A', 'p', 'p', 'l', 'e'};
  const vorn_efi_char16_t *vendor = vorn_efi_system_table->firmware_vendor;
  if (!vendor)
    return false;
  for (unsigned i = 0; i < VORN_ARRAY_SIZE(apple); i++)
    if (vendor[i] != apple[i])
      return false;
  return true;
}

// PCI configuration space through mechanism 1.
constexpr uint16_t PCI_ADDR_PORT = 0xcf8;
constexpr uint16_t PCI_DATA_PORT = 0xcfc;

uint32_t pci_read32(vorn_pci_device_t dev, int reg) {
  vorn_outl(vorn_pci_make_address(dev, reg) & ~3u, PCI_ADDR_PORT);
  return vorn_inl(PCI_DATA_PORT);
}

uint16_t pci_read16(vorn_pci_device_t dev, int reg) {
  vorn_pci_address_t a = vorn_pci_make_address(dev, reg);
  vorn_outl(a & ~3u, PCI_ADDR_PORT);
  return vorn_inw((uint16_t)(PCI_DATA_PORT + (a & 3)));
}

void pci_write16(vorn_pci_device_t dev, int reg, uint16_t value) {
  vorn_pci_address_t a = vorn_pci_make_address(dev, reg);
  vorn_outl(a & ~3u, PCI_ADDR_PORT);
  vorn_outw(value, (uint16_t)(PCI_DATA_PORT + (a & 3)));
}

// Broadcom network controllers on Apple machines must be put into D3hot once
// the firmware lets go of them, or they keep the operating system's driver
// from taking over.
int broadcom_to_d3hot(vorn_pci_device_t dev, vorn_pci_id_t pciid, void *data) {
  constexpr uint32_t VENDOR_BROADCOM = 0x14e4;
  constexpr uint32_t CLASS_NETWORK = 2;
  constexpr uint8_t CAP_POWER_MANAGEMENT = 1;
  (void)data;
  if ((pciid & 0xffff) != VENDOR_BROADCOM)
    return 0;
  if ((pci_read32(dev, 8) >> 24) != CLASS_NETWORK)
    return 0;
  uint8_t cap = vorn_pci_find_capability(dev, CAP_POWER_MANAGEMENT);
  if (!cap)
    return 0;
  uint16_t pmcsr = pci_read16(dev, cap + 4);
  pci_write16(dev, cap + 4, (uint16_t)(pmcsr | 3));
  (void)pci_read16(dev, cap + 4);
  return 0;
}

struct heap_area {
  vorn_efi_physical_address_t start;
  uint64_t pages;
};

// Conventional memory the heap may use: between 1 MiB and 2 GiB.
vorn_size_t usable_areas(const char *map, vorn_efi_uintn_t map_size, vorn_efi_uintn_t desc_size,
                         heap_area *areas, vorn_size_t capacity) {
  vorn_size_t count = 0;
  vorn_efi_uintn_t off = 0;
  while (count < capacity && vorn::range_ok(off, sizeof(descriptor), map_size)) {
    const descriptor *d = (const descriptor *)(map + off);
    if (!vorn::add_ok(off, desc_size, &off))
      off = map_size;

    if (d->type != VORN_EFI_CONVENTIONAL_MEMORY || d->num_pages == 0)
      continue;
    vorn_efi_physical_address_t start = d->physical_start;
    uint64_t pages = d->num_pages;
    if (start >= TWO_GIB)
      continue;
    uint64_t len;
    vorn_efi_physical_address_t end;
    if (!vorn::mul_ok(pages, (uint64_t)PAGE, &len) || !vorn::add_ok(start, len, &end))
      end = ~(vorn_efi_physical_address_t)0;
    if (end <= ONE_MIB)
      continue;
    if (start < ONE_MIB) {
      pages -= (ONE_MIB - start) / PAGE;
      start = ONE_MIB;
    }
    uint64_t first_page = start / PAGE;
    if (first_page >= HEAP_LAST_PAGE)
      continue;
    if (pages > HEAP_LAST_PAGE - first_page)
      pages = HEAP_LAST_PAGE - first_page;
    if (pages == 0)
      continue;
    areas[count].start = start;
    areas[count].pages = pages;
    count++;
  }
  return count;
}

}  // namespace

// Allocates pages as asked and records them for release at exit; 0 on failure.
void *vorn_efi_allocate_pages_real(vorn_efi_physical_address_t address, vorn_efi_uintn_t pages,
                                   vorn_efi_allocate_type_t alloctype,
                                   vorn_efi_memory_type_t memtype) {
  if (vorn_efi_is_finished) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  vorn_efi_status_t status = firmware_allocate(&address, pages, alloctype, memtype);
  if (status != VORN_EFI_SUCCESS) {
    vorn_dprintf("efi", "allocate_pages(%d, %d, 0x%0lx, 0x%016lx) = 0x%016lx\n", (int)alloctype,
                 (int)memtype, (unsigned long)pages, (unsigned long)address,
                 (unsigned long)status);
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  remember_pages(address, pages);
  return (void *)(vorn_addr_t)address;
}

// Loader data pages at exactly address.
void *vorn_efi_allocate_fixed(vorn_efi_physical_address_t address, vorn_efi_uintn_t pages) {
  return vorn_efi_allocate_pages_real(address, pages, VORN_EFI_ALLOCATE_ADDRESS,
                                      VORN_EFI_LOADER_DATA);
}

// Loader data pages anywhere.
void *vorn_efi_allocate_any_pages(vorn_efi_uintn_t pages) {
  return vorn_efi_allocate_pages_real(~(vorn_efi_physical_address_t)0, pages,
                                      VORN_EFI_ALLOCATE_MAX_ADDRESS, VORN_EFI_LOADER_DATA);
}

// Loader data pages at or below max; not recorded, and silent on failure.
void *vorn_efi_allocate_pages_max(vorn_efi_physical_address_t max, vorn_efi_uintn_t pages) {
  if (vorn_efi_is_finished)
    return nullptr;
  vorn_efi_physical_address_t address = max;
  if (firmware_allocate(&address, pages, VORN_EFI_ALLOCATE_MAX_ADDRESS, VORN_EFI_LOADER_DATA) !=
      VORN_EFI_SUCCESS)
    return nullptr;
  return (void *)(vorn_addr_t)address;
}

// Gives pages back and forgets the record of exactly that allocation.
void vorn_efi_free_pages(vorn_efi_physical_address_t address, vorn_efi_uintn_t pages) {
  if (!vorn_efi_is_finished)
    vorn_efi_call(vorn_efi_bs()->free_pages, address, pages);
  for (page_record **pp = &page_records; *pp; pp = &(*pp)->next) {
    page_record *rec = *pp;
    if (rec->address == address && rec->pages == pages) {
      *pp = rec->next;
      if (!vorn_efi_is_finished)
        vorn_efi_call(vorn_efi_bs()->free_pool, rec);
      break;
    }
  }
}

// Returns every tracked allocation to the firmware, most recent first.
void vorn_efi_memory_fini(void) {
  while (page_records) {
    page_record *head = page_records;
    vorn_efi_free_pages(head->address, head->pages);
    if (page_records == head)
      page_records = head->next;
  }
}

// 1 when the map fitted, 0 when the buffer is too small (the size needed is
// stored), -1 on any other failure.
int vorn_efi_get_memory_map(vorn_efi_uintn_t *memory_map_size,
                            struct vorn_efi_memory_descriptor *memory_map,
                            vorn_efi_uintn_t *map_key, vorn_efi_uintn_t *descriptor_size,
                            uint32_t *descriptor_version) {
  vorn_efi_uintn_t key_local, size_local;
  uint32_t version_local;
  if (!map_key)
    map_key = &key_local;
  if (!descriptor_size)
    descriptor_size = &size_local;
  if (!descriptor_version)
    descriptor_version = &version_local;

  if (vorn_efi_is_finished) {
    // Boot services are gone: answer from the map taken when they ended.
    int ret = 1;
    vorn_efi_uintn_t n = final_map_size;
    if (*memory_map_size < n) {
      n = *memory_map_size;
      ret = 0;
    }
    if (memory_map && final_map && n)
      memcpy(memory_map, final_map, n);
    *memory_map_size = final_map_size;
    *map_key = final_map_key;
    *descriptor_size = final_desc_size;
    *descriptor_version = final_desc_version;
    return ret;
  }

  *descriptor_size = 0;
  vorn_efi_status_t status =
      vorn_efi_call(vorn_efi_bs()->get_memory_map, memory_map_size, memory_map, map_key,
                    descriptor_size, descriptor_version);
  if (*descriptor_size == 0)
    *descriptor_size = DEFAULT_DESCRIPTOR_SIZE;
  if (status == VORN_EFI_SUCCESS)
    return 1;
  if (status == VORN_EFI_BUFFER_TOO_SMALL)
    return 0;
  return -1;
}

// A buffer size that holds the memory map, with a page to spare for growth.
vorn_efi_uintn_t vorn_efi_find_mmap_size(void) {
  vorn_efi_uintn_t size = 0;
  vorn_efi_uintn_t padded;
  if (vorn_efi_get_memory_map(&size, nullptr, nullptr, nullptr, nullptr) < 0 ||
      !vorn::add_ok(size, 2 * PAGE - 1, &padded)) {
    vorn_set_error(VORN_ERR_IO, N_("cannot get EFI memory map size"));
    return 0;
  }
  return padded & ~(PAGE - 1);
}

// Creates the heap from conventional memory: a quarter of what lies between
// 1 MiB and 2 GiB (at least 1 MiB, at most 1600 MiB), largest areas first.
void vorn_efi_mm_init(void) {
  vorn_efi_uintn_t buffer_pages = 2 * pages_for(MAP_BUFFER_SIZE);
  vorn_efi_uintn_t half = MAP_BUFFER_SIZE;
  char *buffers = (char *)vorn_efi_allocate_any_pages(buffer_pages);
  if (!buffers)
    vorn_fatal("cannot allocate memory");

  vorn_efi_uintn_t map_size = half;
  vorn_efi_uintn_t desc_size;
  int got = vorn_efi_get_memory_map(&map_size, (descriptor *)buffers, nullptr, &desc_size, nullptr);
  if (got == 0) {
    vorn_efi_free_pages((vorn_addr_t)buffers, buffer_pages);
    // Room for the map as it may have grown meanwhile.
    map_size += desc_size * 32;
    half = pages_for(map_size) * PAGE;
    buffer_pages = 2 * pages_for(map_size);
    buffers = (char *)vorn_efi_allocate_any_pages(buffer_pages);
    if (!buffers)
      vorn_fatal("cannot allocate memory");
    got = vorn_efi_get_memory_map(&map_size, (descriptor *)buffers, nullptr, &desc_size, nullptr);
  }
  if (got <= 0)
    vorn_fatal("cannot get memory map");

  heap_area *areas = (heap_area *)(buffers + half);
  vorn_size_t count =
      usable_areas(buffers, map_size, desc_size, areas, half / sizeof(heap_area));

  uint64_t total = 0;
  for (vorn_size_t i = 0; i < count; i++)
    total += areas[i].pages;
  uint64_t required = total / 4;
  if (required < HEAP_MIN_PAGES)
    required = HEAP_MIN_PAGES;
  if (required > HEAP_MAX_PAGES)
    required = HEAP_MAX_PAGES;

  // Largest first; among equals the earlier one.
  for (vorn_size_t i = 0; i < count; i++) {
    vorn_size_t best = i;
    for (vorn_size_t j = i + 1; j < count; j++)
      if (areas[j].pages > areas[best].pages)
        best = j;
    heap_area t = areas[i];
    areas[i] = areas[best];
    areas[best] = t;
  }

  for (vorn_size_t i = 0; i < count && required; i++) {
    uint64_t take = areas[i].pages < required ? areas[i].pages : required;
    // Loader code, so that module code placed in the heap may run.
    void *mem = vorn_efi_allocate_pages_real(areas[i].start, take, VORN_EFI_ALLOCATE_ADDRESS,
                                             VORN_EFI_LOADER_CODE);
    if (!mem)
      vorn_fatal("cannot allocate conventional memory %p with %u pages",
                 (void *)(vorn_addr_t)areas[i].start, (unsigned)take);
    vorn_mm_init_region(mem, take * PAGE);
    required -= take;
  }
  if (required)
    vorn_fatal("too little memory");

  vorn_efi_free_pages((vorn_addr_t)buffers, buffer_pages);
}

// Ends the firmware's boot services; on success the final memory map is
// copied to the caller's non-null outputs.
vorn_err_t vorn_efi_finish_boot_services(vorn_efi_uintn_t *outbuf_size, void *outbuf,
                                         vorn_efi_uintn_t *map_key,
                                         vorn_efi_uintn_t *efi_desc_size,
                                         uint32_t *efi_desc_version) {
  bool apple = firmware_is_apple();

  // Each round asks for the size with an empty buffer and reads the map into
  // a buffer of exactly that size; the map is kept only once the firmware
  // accepted it, so no round hands the firmware a stale or freed buffer.
  while (!vorn_efi_is_finished) {
    vorn_efi_uintn_t size = 0, key = 0, desc_size = 0;
    uint32_t desc_version = 0;
    if (vorn_efi_get_memory_map(&size, nullptr, &key, &desc_size, &desc_version) < 0)
      return vorn_error(VORN_ERR_IO, N_("couldn't retrieve memory map"));
    if (outbuf && outbuf_size && *outbuf_size < size)
      return vorn_error(VORN_ERR_IO, N_("memory map buffer is too small"));

    descriptor *map = (descriptor *)vorn_malloc(size);
    if (!map)
      return vorn_errno;
    if (vorn_efi_get_memory_map(&size, map, &key, &desc_size, &desc_version) <= 0) {
      vorn_free(map);
      return vorn_error(VORN_ERR_IO, N_("couldn't retrieve memory map"));
    }

    vorn_efi_status_t status =
        vorn_efi_call(vorn_efi_bs()->exit_boot_services, vorn_efi_image_handle, key);
    if (status == VORN_EFI_SUCCESS) {
      final_map = map;
      final_map_size = size;
      final_map_key = key;
      final_desc_size = desc_size;
      final_desc_version = desc_version;
      vorn_efi_is_finished = 1;
      break;
    }

    vorn_free(map);
    if (status != VORN_EFI_INVALID_PARAMETER)
      return vorn_error(VORN_ERR_IO, N_("couldn't terminate EFI services"));
    vorn_printf_("Trying to terminate EFI services again\n");
  }

  if (outbuf && outbuf_size && *outbuf_size < final_map_size)
    return vorn_error(VORN_ERR_IO, N_("memory map buffer is too small"));
  if (outbuf && outbuf_size)
    memcpy(outbuf, final_map, final_map_size);
  if (outbuf_size)
    *outbuf_size = final_map_size;
  if (map_key)
    *map_key = final_map_key;
  if (efi_desc_size)
    *efi_desc_size = final_desc_size;
  if (efi_desc_version)
    *efi_desc_version = final_desc_version;

  if (apple)
    vorn_pci_iterate(broadcom_to_d3hot, nullptr);
  return VORN_ERR_NONE;
}
