// SPDX-License-Identifier: GPL-3.0-or-later
// The Apple partition map ("apple"): a driver descriptor in block 0 and one
// big-endian map entry per block after it.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/misc.h>
#include <vorn/module.h>
#include <vorn/partition.h>

namespace {

struct apple_header {
  vorn::be16 magic;       // "ER"
  vorn::be16 block_size;  // bytes per block of the map
};
static_assert(sizeof(apple_header) == 4, "Apple driver descriptor head");

struct apple_entry {
  vorn::be16 magic;  // "PM"
  vorn::be16 reserved;
  vorn::be32 map_entries;  // number of entries in the map
  vorn::be32 first_block;  // in units of the descriptor's block size
  vorn::be32 block_count;
  char name[32];
  char type[32];
  uint8_t rest[432];
};
static_assert(sizeof(apple_entry) == 512, "Apple map entry size");
static_assert(offsetof(apple_entry, map_entries) == 4 && offsetof(apple_entry, first_block) == 8 &&
                  offsetof(apple_entry, block_count) == 12 && offsetof(apple_entry, name) == 16 &&
                  offsetof(apple_entry, type) == 48,
              "Apple map entry layout");

constexpr uint16_t APPLE_HEADER_MAGIC = 0x4552;
constexpr uint16_t APPLE_ENTRY_MAGIC = 0x504d;
// A map has one entry per block and real ones have a handful; a first entry
// announcing more than this is corrupt.
constexpr uint32_t MAX_ENTRIES = 65536;

vorn_err_t apple_partition_map_iterate(vorn_disk_t disk, vorn_partition_iterate_hook_t hook,
                                       void *hook_data);

struct vorn_partition_map apple_map = {
    .next = nullptr,
    .prev = nullptr,
    .name = "apple",
    .iterate = apple_partition_map_iterate,
};

// The 32-byte name and type fields need not end in NUL.
void copy_field(char (&out)[33], const char (&in)[32]) {
  vorn_memmove(out, in, 32);
  out[32] = 0;
}

vorn_err_t apple_partition_map_iterate(vorn_disk_t disk, vorn_partition_iterate_hook_t hook,
                                       void *hook_data) {
  apple_header hdr;
  VORN_TRY(vorn_disk_read(disk, 0, 0, sizeof(hdr), &hdr));
  if (hdr.magic != APPLE_HEADER_MAGIC) {
    vorn_dprintf("partition", "bad magic (found 0x%x; wanted 0x%x)\n", hdr.magic.get(),
                 APPLE_HEADER_MAGIC);
    return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("Apple partition map not found"));
  }
  const uint32_t block_size = hdr.block_size;

  vorn_partition p = {};
  p.parent = disk->partition;
  p.partmap = &apple_map;
  // Block size and entry number are at most 16 and 32 bits: positions fit easily.
  uint64_t pos = block_size;
  uint32_t count = 0;
  for (uint32_t n = 0;; n++) {
    apple_entry e;
    VORN_TRY(vorn_disk_read(disk, pos / 512, pos % 512, sizeof(e), &e));
    if (e.magic != APPLE_ENTRY_MAGIC) {
      vorn_dprintf("partition", "partition %d: bad magic (found 0x%x; wanted 0x%x)\n", (int)n,
                   e.magic.get(), APPLE_ENTRY_MAGIC);
      if (n == 0)
        return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("Apple partition map not found"));
      return VORN_ERR_NONE;
    }
    if (count == 0) {
      count = e.map_entries;
      if (count > MAX_ENTRIES)
        return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("invalid Apple map entry count %u"),
                          count);
    }

    p.number = (int)n;
    p.start = (uint64_t)e.first_block.get() * block_size / 512;
    p.len = (uint64_t)e.block_count.get() * block_size / 512;
    p.offset = pos;
    p.index = (int)n;
    char name[33], type[33];
    copy_field(name, e.name);
    copy_field(type, e.type);
    vorn_dprintf("partition", "partition %d: name %s, type %s, start 0x%x, len 0x%x\n", p.number,
                 name, type, e.first_block.get(), e.block_count.get());
    if (hook(disk, &p, hook_data))
      return vorn_errno;

    pos += block_size;
    if (n + 1 >= count)
      return VORN_ERR_NONE;
  }
}

}  // namespace

VORN_MOD_INIT(apmparts) { vorn_partition_map_register(&apple_map); }

VORN_MOD_FINI(apmparts) { vorn_partition_map_unregister(&apple_map); }
