// SPDX-License-Identifier: GPL-3.0-or-later
// Partitions and the partition-map registry.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/list.h>
#include <vorn/disk.h>

struct vorn_partition_map;

struct vorn_partition {
  int number;                       // within its map, from 0 (names show number + 1)
  vorn_disk_addr_t start;           // 512-byte units, relative to the parent
  uint64_t len;                     // 512-byte units
  vorn_disk_addr_t offset;          // sector of the table sector describing it
  int index;                        // entry slot within that table sector
  struct vorn_partition *parent;
  struct vorn_partition_map *partmap;
  uint8_t msdostype;                // MBR type byte, 0 for other maps
};
typedef struct vorn_partition *vorn_partition_t;

typedef int (*vorn_partition_iterate_hook_t)(vorn_disk_t disk, const vorn_partition_t partition,
                                             void *data);

struct vorn_partition_map {
  struct vorn_partition_map *next;
  struct vorn_partition_map **prev;
  const char *name;
  // Reports each partition of the table on disk (relative to disk->partition);
  // VORN_ERR_BAD_PART_TABLE when the table is not of its kind.
  vorn_err_t (*iterate)(vorn_disk_t disk, vorn_partition_iterate_hook_t hook, void *hook_data);
};
typedef struct vorn_partition_map *vorn_partition_map_t;

VORN_API vorn_partition_map_t vorn_partition_map_list;

// Innermost record of an owned chain for the partition part of a device name
// (what follows the disk name and its comma), or null.
VORN_API vorn_partition_t vorn_partition_probe(vorn_disk_t disk, const char *str);
// 1 when the hook stopped the walk.
VORN_API int vorn_partition_iterate(vorn_disk_t disk, vorn_partition_iterate_hook_t hook,
                                    void *data);
// "gpt2", "msdos1,bsd3"; owned string.
VORN_API char *vorn_partition_get_name(const vorn_partition_t partition);

static inline void vorn_partition_map_register(vorn_partition_map_t partmap) {
  vorn_list_push_t(&vorn_partition_map_list, partmap);
}
static inline void vorn_partition_map_unregister(vorn_partition_map_t partmap) {
  vorn_list_remove_t(partmap);
}
#define FOR_PARTITION_MAPS(var) FOR_LIST_ELEMENTS((var), vorn_partition_map_list)

// Absolute start of a partition: the sum of the starts along its parents.
static inline vorn_disk_addr_t vorn_partition_get_start(const struct vorn_partition *p) {
  vorn_disk_addr_t part_start = 0;
  for (; p; p = p->parent)
    part_start += p->start;
  return part_start;
}
static inline uint64_t vorn_partition_get_len(const struct vorn_partition *p) { return p->len; }

// The bounds check of every disk read and write. On entry *sector is relative
// to the disk's innermost partition and *offset any byte offset; on success
// *sector is absolute (512-byte units from the start of the whole disk) and
// *offset is below 512. The whole range of size bytes must lie inside every
// partition of the chain and inside the disk. Nothing here can overflow: a sum
// that would wrap saturates and then fails the check.
static inline vorn_err_t vorn_disk_adjust_range(vorn_disk_t disk, vorn_disk_addr_t *sector,
                                                vorn_off_t *offset, vorn_size_t size) {
  vorn_disk_addr_t s;
  if (__builtin_add_overflow(*sector, *offset >> VORN_DISK_SECTOR_BITS, &s))
    s = ~(vorn_disk_addr_t)0;
  *offset &= VORN_DISK_SECTOR_SIZE - 1;
  // Sectors touched: (offset + size + 511) / 512, split so that it cannot wrap.
  uint64_t n = (uint64_t)(size >> VORN_DISK_SECTOR_BITS) +
               (((uint64_t)(size & (VORN_DISK_SECTOR_SIZE - 1)) + *offset +
                 VORN_DISK_SECTOR_SIZE - 1) >>
                VORN_DISK_SECTOR_BITS);
  for (const struct vorn_partition *p = disk->partition; p; p = p->parent) {
    if (s >= p->len || p->len - s < n) {
      *sector = s;
      return vorn_error(VORN_ERR_OUT_OF_RANGE,
                        N_("attempt to read or write outside of partition"));
    }
    if (__builtin_add_overflow(s, p->start, &s))
      s = ~(vorn_disk_addr_t)0;
  }
  *sector = s;
  // The disk's size in 512-byte units, clamped (as is an unknown size) to the
  // largest disk the checks honour.
  unsigned shift = disk->log_sector_size - VORN_DISK_SECTOR_BITS;
  uint64_t total = VORN_DISK_MAX_SECTORS;
  if (disk->total_sectors != VORN_DISK_SIZE_UNKNOWN &&
      disk->total_sectors <= (VORN_DISK_MAX_SECTORS >> shift))
    total = disk->total_sectors << shift;
  if (total <= s || n > total - s)
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read or write outside of disk `%s'"),
                      disk->name);
  return VORN_ERR_NONE;
}
