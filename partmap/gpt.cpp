// SPDX-License-Identifier: GPL-3.0-or-later
// The GUID partition table ("gpt"): a protective MBR, a header found at the
// sector that matches the disk's logical sector size, and an array of entries.
// Checksums and the backup header are not consulted: the table is only read.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/misc.h>
#include <vorn/module.h>
#include <vorn/partition.h>

// Reports every used entry of the GPT on disk (relative to its current partition);
// VORN_ERR_BAD_PART_TABLE when there is no protective MBR or no header.
VORN_API vorn_err_t vorn_gpt_partition_map_iterate(vorn_disk_t disk,
                                                   vorn_partition_iterate_hook_t hook,
                                                   void *hook_data);

namespace {

struct mbr_entry {
  uint8_t flag;
  uint8_t chs_start[3];
  uint8_t type;
  uint8_t chs_end[3];
  vorn::le32 start;
  vorn::le32 length;
};
static_assert(sizeof(mbr_entry) == 16, "MBR entry size");

struct protective_mbr {
  uint8_t code[446];
  mbr_entry entries[4];
  vorn::le16 signature;
};
static_assert(sizeof(protective_mbr) == 512, "MBR sector size");
static_assert(offsetof(protective_mbr, entries) == 446 &&
                  offsetof(protective_mbr, signature) == 510,
              "MBR sector layout");

struct gpt_header {
  uint8_t magic[8];  // "EFI PART"
  vorn::le32 version;
  vorn::le32 header_size;
  vorn::le32 header_crc;
  vorn::le32 reserved;
  vorn::le64 my_lba;
  vorn::le64 alternate_lba;
  vorn::le64 first_usable;
  vorn::le64 last_usable;
  uint8_t disk_guid[16];
  vorn::le64 entries_lba;  // first sector of the entry array, device sectors
  vorn::le32 num_entries;
  vorn::le32 entry_size;   // bytes per entry
  vorn::le32 entries_crc;
};
static_assert(sizeof(gpt_header) == 92, "GPT header size");
static_assert(offsetof(gpt_header, entries_lba) == 72 && offsetof(gpt_header, num_entries) == 80 &&
                  offsetof(gpt_header, entry_size) == 84,
              "GPT header layout");

struct gpt_entry {
  uint8_t type_guid[16];  // all zero: unused slot
  uint8_t part_guid[16];
  vorn::le64 first;       // device sectors
  vorn::le64 last;        // inclusive
  vorn::le64 attributes;
  uint8_t name[72];
};
static_assert(sizeof(gpt_entry) == 128, "GPT entry size");
static_assert(offsetof(gpt_entry, first) == 32 && offsetof(gpt_entry, last) == 40,
              "GPT entry layout");

constexpr uint16_t MBR_SIGNATURE = 0xaa55;
constexpr uint8_t TYPE_GPT_PROTECTIVE = 0xee;
// Headers are looked for at 512-unit sectors 1, 2, 4, ..., 64: logical sector
// sizes from 512 to 32768 bytes.
constexpr unsigned MAX_HEADER_SHIFT = 6;
// Far more entries than any partitioning tool writes (128 is usual); a larger
// count is a corrupt header.
constexpr uint32_t MAX_ENTRIES = 65536;

struct vorn_partition_map gpt_map = {
    .next = nullptr,
    .prev = nullptr,
    .name = "gpt",
    .iterate = vorn_gpt_partition_map_iterate,
};

bool is_zero(const uint8_t *p, vorn_size_t n) {
  for (vorn_size_t i = 0; i < n; i++)
    if (p[i])
      return false;
  return true;
}

// Finds the header; *shift is log2 of its sector in 512-byte units.
vorn_err_t find_header(vorn_disk_t disk, gpt_header *hdr, unsigned *shift) {
  for (unsigned k = 0; k <= MAX_HEADER_SHIFT; k++) {
    vorn_err_t err = vorn_disk_read(disk, (vorn_disk_addr_t)1 << k, 0, sizeof(*hdr), hdr);
    if (err == VORN_ERR_OUT_OF_RANGE) {
      // The disk ends before this sector, and before every later candidate.
      vorn_errno = VORN_ERR_NONE;
      break;
    }
    if (err)
      return err;
    if (vorn_memcmp(hdr->magic, "EFI PART", 8) == 0) {
      vorn_dprintf("gpt", "Read a valid GPT header\n");
      *shift = k;
      return VORN_ERR_NONE;
    }
  }
  return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("no valid GPT header"));
}

}  // namespace

vorn_err_t vorn_gpt_partition_map_iterate(vorn_disk_t disk, vorn_partition_iterate_hook_t hook,
                                          void *hook_data) {
  protective_mbr mbr;
  VORN_TRY(vorn_disk_read(disk, 0, 0, sizeof(mbr), &mbr));
  if (mbr.signature != MBR_SIGNATURE)
    return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("no signature"));
  bool protective = false;
  for (const mbr_entry &e : mbr.entries)
    if (e.type == TYPE_GPT_PROTECTIVE)
      protective = true;
  if (!protective)
    return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("no GPT partition map found"));

  gpt_header hdr;
  unsigned k = 0;
  VORN_TRY(find_header(disk, &hdr, &k));

  const uint32_t num_entries = hdr.num_entries;
  const uint32_t entry_size = hdr.entry_size;
  // Entries are 128 bytes times a power of two; anything else would make the
  // walk read overlapping or misplaced records.
  if (entry_size < sizeof(gpt_entry) || (entry_size & (entry_size - 1)) != 0)
    return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("invalid GPT entry size %u"), entry_size);
  if (num_entries > MAX_ENTRIES)
    return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("invalid GPT entry count %u"), num_entries);

  // The whole array must be addressable and, when the size is known, on the disk.
  const uint64_t entries_lba = hdr.entries_lba;
  uint64_t sector, array_end;
  if (entries_lba > (VORN_DISK_MAX_SECTORS >> k) ||
      !vorn::add_ok<uint64_t>(entries_lba << k,
                              ((uint64_t)num_entries * entry_size + 511) / 512, &array_end))
    return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("GPT entries beyond the end of the disk"));
  sector = entries_lba << k;
  uint64_t disk_size = vorn_disk_get_size(disk);
  if (disk_size != VORN_DISK_SIZE_UNKNOWN && array_end > disk_size)
    return vorn_error(VORN_ERR_BAD_PART_TABLE, N_("GPT entries beyond the end of the disk"));

  vorn_partition p = {};
  p.parent = disk->partition;
  p.partmap = &gpt_map;
  uint64_t byte = 0;
  for (uint32_t i = 0; i < num_entries; i++) {
    gpt_entry e;
    VORN_TRY(vorn_disk_read(disk, sector, byte, sizeof(e), &e));
    if (!is_zero(e.type_guid, sizeof(e.type_guid))) {
      const uint64_t first = e.first, last = e.last;
      // An entry that ends before it starts, or lies beyond any disk, cannot be
      // a partition; it keeps its number so that the others keep theirs.
      if (last < first || last >= (VORN_DISK_MAX_SECTORS >> k)) {
        vorn_dprintf("gpt", "GPT entry %d: invalid range %llu..%llu\n", (int)i,
                     (unsigned long long)first, (unsigned long long)last);
      } else {
        p.number = (int)i;
        p.start = first << k;
        p.len = (last - first + 1) << k;
        p.offset = sector;
        p.index = (int)byte;
        vorn_dprintf("gpt", "GPT entry %d: start=%lld, length=%lld\n", p.number,
                     (long long)p.start, (long long)p.len);
        if (hook(disk, &p, hook_data))
          return vorn_errno;
      }
    }
    // Entries of 512 bytes or more start a new sector each time.
    byte += entry_size;
    sector += byte / 512;
    byte %= 512;
  }
  return VORN_ERR_NONE;
}

VORN_MOD_INIT(gptparts) { vorn_partition_map_register(&gpt_map); }

VORN_MOD_FINI(gptparts) { vorn_partition_map_unregister(&gpt_map); }
