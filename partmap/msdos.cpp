// SPDX-License-Identifier: GPL-3.0-or-later
// The MBR partition map ("msdos"): four primary slots in sector 0 and chains of
// extended boot records holding one logical partition each.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/misc.h>
#include <vorn/module.h>
#include <vorn/partition.h>

// Reports every partition of the MBR table on disk (relative to its current
// partition); VORN_ERR_BAD_PART_TABLE when the disk holds no usable MBR.
VORN_API vorn_err_t vorn_partition_msdos_iterate(vorn_disk_t disk,
                                                 vorn_partition_iterate_hook_t hook,
                                                 void *hook_data);

namespace {

struct mbr_entry {
  uint8_t flag;  // 0x00 or 0x80 (active)
  uint8_t chs_start[3];
  uint8_t type;
  uint8_t chs_end[3];
  vorn::le32 start;  // device sectors, relative to the table's base
  vorn::le32 length;
};
static_assert(sizeof(mbr_entry) == 16, "MBR entry size");
static_assert(offsetof(mbr_entry, type) == 4 && offsetof(mbr_entry, start) == 8 &&
                  offsetof(mbr_entry, length) == 12,
              "MBR entry layout");

struct mbr_sector {
  uint8_t code[446];
  mbr_entry entries[4];
  vorn::le16 signature;
};
static_assert(sizeof(mbr_sector) == 512, "MBR sector size");
static_assert(offsetof(mbr_sector, entries) == 446 && offsetof(mbr_sector, signature) == 510,
              "MBR sector layout");

constexpr uint16_t MBR_SIGNATURE = 0xaa55;
constexpr uint8_t TYPE_EMPTY = 0x00;
constexpr uint8_t TYPE_GPT_PROTECTIVE = 0xee;
constexpr uint8_t TYPE_MINIX = 0x81;

// A chain longer than this is not a real disk layout; it ends in an error even
// when it never revisits a table.
constexpr unsigned MAX_TABLES = 65536;

bool is_extended(uint8_t type) { return (type & 0x7f) == 0x05 || type == 0x0f; }

// True for 1, 2, 4, 8, ...: the points at which the loop detector moves its mark.
bool is_power_of_two(unsigned long long n) { return n && !(n & (n - 1)); }

struct vorn_partition_map msdos_map = {
    .next = nullptr,
    .prev = nullptr,
    .name = "msdos",
    .iterate = vorn_partition_msdos_iterate,
};

}  // namespace

vorn_err_t vorn_partition_msdos_iterate(vorn_disk_t disk, vorn_partition_iterate_hook_t hook,
                                        void *hook_data) {
  const unsigned shift = disk->log_sector_size - VORN_DISK_SECTOR_BITS;

  // Inside an MBR partition only a Minix subpartition table may be read; its
  // entries are absolute and are made relative to the partition.
  vorn_disk_addr_t delta = 0;
  if (disk->partition && disk->partition->partmap &&
      vorn_strcmp(disk->partition->partmap->name, msdos_map.name) == 0) {
    if (disk->partition->msdostype != TYPE_MINIX)
      return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("no embedding supported"));
    delta = disk->partition->start;
  }

  vorn_partition p = {};
  p.number = -1;
  p.parent = disk->partition;
  p.partmap = &msdos_map;

  vorn_disk_addr_t table = 0;  // sector of the table being read
  vorn_disk_addr_t base = 0;   // start of the first extended partition
  vorn_disk_addr_t last = 1;   // loop detector's mark: differs from the first table
  unsigned long long count = 0;
  mbr_sector mbr;

  for (;;) {
    VORN_TRY(vorn_disk_read(disk, table, 0, sizeof(mbr), &mbr));

    if (table == 0)
      for (const mbr_entry &e : mbr.entries)
        if (e.type == TYPE_GPT_PROTECTIVE)
          return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("dummy mbr"));

    // Brent's cycle detection: the mark moves to the current table whenever the
    // count reaches a power of two, so any cycle in the chain meets it again.
    if (count > 0 && table == last)
      return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("loop detected"));
    if (count >= MAX_TABLES)
      return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("extended partition chain too long"));
    count++;
    if (is_power_of_two(count))
      last = table;

    if (mbr.signature != MBR_SIGNATURE)
      return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("no signature"));
    for (const mbr_entry &e : mbr.entries)
      if (e.flag & 0x7f)
        return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("bad boot flag"));

    for (int slot = 0; slot < 4; slot++) {
      const mbr_entry &e = mbr.entries[slot];
      // 32-bit values shifted by at most 6 and added to a table sector of at
      // most 2^39: these sums cannot overflow.
      vorn_disk_addr_t abs_start = table + ((vorn_disk_addr_t)e.start.get() << shift);
      p.len = (uint64_t)e.length.get() << shift;
      p.offset = table;
      p.index = slot;
      p.msdostype = e.type;
      vorn_dprintf("partition", "partition %d: flag 0x%x, type 0x%x, start 0x%llx, len 0x%llx\n",
                   slot, e.flag, e.type, (unsigned long long)abs_start,
                   (unsigned long long)p.len);

      if (e.type != TYPE_EMPTY && !is_extended(e.type)) {
        p.number++;
        // An entry of a Minix subpartition table that starts before the
        // partition cannot lie inside it; it keeps its number but is not reported.
        if (abs_start < delta) {
          vorn_dprintf("partition", "partition %d starts before its container\n", p.number + 1);
          continue;
        }
        p.start = abs_start - delta;
        if (hook(disk, &p, hook_data))
          return vorn_errno;
      } else if (p.number < 3) {
        // Primary slots keep their numbers; in later tables empty and extended
        // slots use none.
        p.number++;
      }
    }

    const mbr_entry *ext = nullptr;
    for (const mbr_entry &e : mbr.entries)
      if (is_extended(e.type)) {
        ext = &e;
        break;
      }
    if (!ext)
      return VORN_ERR_NONE;
    table = base + ((vorn_disk_addr_t)ext->start.get() << shift);
    if (base == 0)
      base = table;
  }
}

VORN_MOD_INIT(mbrparts) { vorn_partition_map_register(&msdos_map); }

VORN_MOD_FINI(mbrparts) { vorn_partition_map_unregister(&msdos_map); }
