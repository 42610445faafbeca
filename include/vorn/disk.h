// SPDX-License-Identifier: GPL-3.0-or-later
// The disk layer: drivers, open disks, bounds-checked cached reads in 512-byte units.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/mm.h>

#define VORN_DISK_SECTOR_BITS 9
#define VORN_DISK_SECTOR_SIZE 512
#define VORN_DISK_CACHE_BITS 6  // 64 sectors per cache block
#define VORN_DISK_CACHE_BLOCK_SECTORS (1 << VORN_DISK_CACHE_BITS)
#define VORN_DISK_CACHE_BLOCK_SIZE (VORN_DISK_SECTOR_SIZE << VORN_DISK_CACHE_BITS)
#define VORN_DISK_CACHE_NUM 1021
#define VORN_DISK_MAX_AGGLOMERATE_DEFAULT 32
#define VORN_DISK_SIZE_UNKNOWN 0xffffffffffffffffULL
// Bounds checks clamp larger or unknown sizes to 2^51 sectors of 512 bytes.
#define VORN_DISK_MAX_SECTORS (1ULL << 51)

// Driver ids, part of every cache key.
typedef enum vorn_disk_dev_id {
  VORN_DISK_DEVICE_LOOPBACK_ID = 2,
  VORN_DISK_DEVICE_EFIDISK_ID = 3,
  VORN_DISK_DEVICE_ARRAYDISK_ID = 4,
  VORN_DISK_DEVICE_MEMDISK_ID = 7,
  VORN_DISK_DEVICE_CRYPTVOL_ID = 10,
  VORN_DISK_DEVICE_PROCFS_ID = 13,
} vorn_disk_dev_id_t;

// Pull modes for iteration, run in this order.
typedef enum vorn_disk_pull {
  VORN_DISK_PULL_NONE = 0,
  VORN_DISK_PULL_REMOVABLE = 1,
  VORN_DISK_PULL_RESCAN = 2,
  VORN_DISK_PULL_MAX,
} vorn_disk_pull_t;

struct vorn_disk;
struct vorn_partition;

typedef int (*vorn_disk_dev_iterate_hook_t)(const char *name, void *data);
// Observer of every completed read: absolute 512-byte sector, byte offset, length.
typedef void (*vorn_disk_read_hook_t)(vorn_disk_addr_t sector, unsigned offset, unsigned length,
                                      void *data);

struct vorn_disk_dev {
  const char *name;
  uint32_t id;
  // Calls hook(name, data) for each disk in that pull mode; non-zero stops and is returned.
  int (*iterate)(vorn_disk_dev_iterate_hook_t hook, void *hook_data, vorn_disk_pull_t pull);
  // Accepts its own names (fills total_sectors, log_sector_size, max_agglomerate,
  // id, data); foreign names get VORN_ERR_UNKNOWN_DEVICE.
  vorn_err_t (*open)(const char *name, struct vorn_disk *disk);
  void (*close)(struct vorn_disk *disk);
  // Device sectors, not 512-byte units.
  vorn_err_t (*read)(struct vorn_disk *disk, vorn_disk_addr_t sector, vorn_size_t count, char *buf);
  vorn_err_t (*write)(struct vorn_disk *disk, vorn_disk_addr_t sector, vorn_size_t count,
                      const char *buf);
  struct vorn_disk_dev *next;
};
typedef struct vorn_disk_dev *vorn_disk_dev_t;

struct vorn_disk {
  char *name;                        // disk part of the opened name
  vorn_disk_dev_t dev;
  uint64_t total_sectors;            // device sectors; all ones when unknown
  unsigned log_sector_size;          // 9 until the driver changes it
  unsigned max_agglomerate;          // cache blocks per driver read
  unsigned long id;                  // unique within the driver
  struct vorn_partition *partition;  // innermost partition, or null
  vorn_disk_read_hook_t read_hook;
  void *read_hook_data;
  void *data;                        // driver-private
};
typedef struct vorn_disk *vorn_disk_t;

struct vorn_disk_cache {
  unsigned long dev_id;
  unsigned long disk_id;
  vorn_disk_addr_t sector;
  char *data;
  int lock;
};

VORN_API struct vorn_disk_cache vorn_disk_cache_table[VORN_DISK_CACHE_NUM];
VORN_API vorn_disk_dev_t vorn_disk_dev_list;

VORN_API void vorn_disk_dev_register(vorn_disk_dev_t dev);
VORN_API void vorn_disk_dev_unregister(vorn_disk_dev_t dev);
VORN_API vorn_disk_t vorn_disk_open(const char *name);
VORN_API void vorn_disk_close(vorn_disk_t disk);
// sector: 512-byte units relative to the disk's partition; offset: bytes added to it.
VORN_API VORN_NODISCARD vorn_err_t vorn_disk_read(vorn_disk_t disk, vorn_disk_addr_t sector,
                                                  vorn_off_t offset, vorn_size_t size, void *buf);
// Size in 512-byte units (partition length when a partition is open).
VORN_API uint64_t vorn_disk_get_size(vorn_disk_t disk);

// Writes go through the "disk" module, which fills this hook while loaded.
typedef vorn_err_t (*vorn_disk_write_func_t)(vorn_disk_t disk, vorn_disk_addr_t sector,
                                             vorn_off_t offset, vorn_size_t size, const void *buf);
VORN_API vorn_disk_write_func_t vorn_disk_write_weak;
// Exported by the "disk" module.
VORN_API vorn_err_t vorn_disk_write(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_off_t offset,
                                    vorn_size_t size, const void *buf);

// Hooks that volume modules fill in (null by default).
VORN_API void (*vorn_disk_firmware_fini)(void);
VORN_API int (*vorn_disk_firmware_is_tainted)(void);

// 512-byte units to the device's own sectors.
static inline vorn_disk_addr_t vorn_disk_to_native(vorn_disk_t disk, vorn_disk_addr_t sector) {
  return sector >> (disk->log_sector_size - VORN_DISK_SECTOR_BITS);
}
static inline vorn_disk_addr_t vorn_disk_from_native(vorn_disk_t disk, vorn_disk_addr_t sector) {
  return sector << (disk->log_sector_size - VORN_DISK_SECTOR_BITS);
}

// Slot of the cache table that holds the block starting at 512-byte sector
// `sector` (a multiple of 64) of disk disk_id of driver dev_id.
static inline unsigned vorn_disk_cache_get_index(unsigned long dev_id, unsigned long disk_id,
                                                 vorn_disk_addr_t sector) {
  return (unsigned)(((uint64_t)dev_id * 524287ULL + (uint64_t)disk_id * 2606459ULL +
                     (uint32_t)(sector >> VORN_DISK_CACHE_BITS)) %
                    VORN_DISK_CACHE_NUM);
}

// Drops the cached block that holds 512-byte sector `sector` of the whole disk,
// so that a write is never shadowed by stale cached bytes.
static inline void vorn_disk_cache_invalidate(unsigned long dev_id, unsigned long disk_id,
                                              vorn_disk_addr_t sector) {
  sector &= ~(vorn_disk_addr_t)(VORN_DISK_CACHE_BLOCK_SECTORS - 1);
  struct vorn_disk_cache *slot =
      &vorn_disk_cache_table[vorn_disk_cache_get_index(dev_id, disk_id, sector)];
  if (slot->dev_id == dev_id && slot->disk_id == disk_id && slot->sector == sector && slot->data) {
    slot->lock = 1;
    vorn_free(slot->data);
    slot->data = nullptr;
    slot->lock = 0;
  }
}
