// SPDX-License-Identifier: GPL-3.0-or-later
// The disk layer: the driver registry, opening names such as "hd0,gpt2", and
// bounds-checked reads in 512-byte units through a cache of 32 KiB blocks.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/cxx/storage.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/partition.h>
#include <vorn/time.h>

#include "kern.h"

vorn_disk_dev_t vorn_disk_dev_list;
struct vorn_disk_cache vorn_disk_cache_table[VORN_DISK_CACHE_NUM];
vorn_disk_write_func_t vorn_disk_write_weak;
void (*vorn_disk_firmware_fini)(void);
int (*vorn_disk_firmware_is_tainted)(void);

namespace {

// Clock of the last disk open or close; an open more than CACHE_EXPIRY_MS later
// empties the cache, so that media changed in between are read afresh.
uint64_t cache_stamp;
constexpr uint64_t CACHE_EXPIRY_MS = 2000;

// A driver read of more blocks than this is never issued, whatever the driver
// asks for, so that read-hook lengths stay within 32 bits.
constexpr unsigned MAX_AGGLOMERATE_LIMIT = 1u << 16;

vorn_disk_cache *cache_slot(unsigned long dev_id, unsigned long disk_id, vorn_disk_addr_t sector) {
  return &vorn_disk_cache_table[vorn_disk_cache_get_index(dev_id, disk_id, sector)];
}

bool slot_matches(const vorn_disk_cache *slot, unsigned long dev_id, unsigned long disk_id,
                  vorn_disk_addr_t sector) {
  return slot->dev_id == dev_id && slot->disk_id == disk_id && slot->sector == sector;
}

// The cached block, locked until cache_unlock, or null.
char *cache_fetch(unsigned long dev_id, unsigned long disk_id, vorn_disk_addr_t sector) {
  vorn_disk_cache *slot = cache_slot(dev_id, disk_id, sector);
  if (!slot_matches(slot, dev_id, disk_id, sector) || !slot->data)
    return nullptr;
  slot->lock = 1;
  return slot->data;
}

void cache_unlock(unsigned long dev_id, unsigned long disk_id, vorn_disk_addr_t sector) {
  vorn_disk_cache *slot = cache_slot(dev_id, disk_id, sector);
  if (slot_matches(slot, dev_id, disk_id, sector))
    slot->lock = 0;
}

// Copies one cache block with non-temporal stores: blocks are stored as a
// large read goes by and are seldom read again soon, so they should not push
// the caller's working data out of the processor caches, and the stores need
// not read the destination lines first. Both addresses are 8-byte aligned
// (heap blocks, and the caller's buffer at a multiple of the block size from
// where a driver read landed; an unaligned source only costs speed).
void copy_block_streaming(char *dst, const char *src) {
  uint64_t *d = (uint64_t *)dst;
  const uint64_t *s = (const uint64_t *)src;
  for (vorn_size_t i = 0; i < VORN_DISK_CACHE_BLOCK_SIZE / 8; i += 4) {
    uint64_t a, b, c, e;
    __builtin_memcpy(&a, s + i, 8);
    __builtin_memcpy(&b, s + i + 1, 8);
    __builtin_memcpy(&c, s + i + 2, 8);
    __builtin_memcpy(&e, s + i + 3, 8);
    asm volatile("movnti %1, %0" : "=m"(d[i]) : "r"(a));
    asm volatile("movnti %1, %0" : "=m"(d[i + 1]) : "r"(b));
    asm volatile("movnti %1, %0" : "=m"(d[i + 2]) : "r"(c));
    asm volatile("movnti %1, %0" : "=m"(d[i + 3]) : "r"(e));
  }
  asm volatile("sfence" ::: "memory");
}

// Keeps a copy of one block, in the slot's own buffer when it has one.
// Running out of memory only means the block is not cached, so that error is
// dropped.
void cache_store(unsigned long dev_id, unsigned long disk_id, vorn_disk_addr_t sector,
                 const char *data) {
  vorn_disk_cache *slot = cache_slot(dev_id, disk_id, sector);
  slot->lock = 1;
  char *copy = slot->data;
  slot->data = nullptr;
  if (!copy) {
    // The heap may empty unlocked slots while it looks for room; this one is locked.
    copy = (char *)vorn_malloc(VORN_DISK_CACHE_BLOCK_SIZE);
    if (!copy) {
      vorn_errno = VORN_ERR_NONE;
      slot->lock = 0;
      return;
    }
  }
  copy_block_streaming(copy, data);
  slot->data = copy;
  slot->dev_id = dev_id;
  slot->disk_id = disk_id;
  slot->sector = sector;
  slot->lock = 0;
}

void cache_expire_all() {
  for (vorn_disk_cache &slot : vorn_disk_cache_table)
    if (slot.data && !slot.lock) {
      vorn_free(slot.data);
      slot.data = nullptr;
    }
}

void call_read_hook(vorn_disk_t disk, vorn_disk_addr_t sector, unsigned offset, unsigned length) {
  if (disk->read_hook)
    disk->read_hook(sector, offset, length, disk->read_hook_data);
}

unsigned native_shift(vorn_disk_t disk) { return disk->log_sector_size - VORN_DISK_SECTOR_BITS; }

// True when the whole block at `sector` lies strictly before the disk's end, or
// the size is unknown: then the block is read and cached whole.
bool whole_block_readable(vorn_disk_t disk, vorn_disk_addr_t sector) {
  if (disk->total_sectors == VORN_DISK_SIZE_UNKNOWN)
    return true;
  unsigned shift = native_shift(disk);
  if (disk->total_sectors > (~(uint64_t)0 >> shift))
    return true;  // beyond any addressable sector
  return sector + VORN_DISK_CACHE_BLOCK_SECTORS < (disk->total_sectors << shift);
}

// Reads size bytes at byte `offset` of the block starting at `sector` (absolute,
// a multiple of 64); offset + size never exceeds one block. Used for the
// unaligned head and the short tail of a read.
vorn_err_t read_small(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_off_t offset,
                      vorn_size_t size, char *buf) {
  const vorn_disk_addr_t hook_sector = sector + (offset >> VORN_DISK_SECTOR_BITS);
  const unsigned hook_offset = (unsigned)(offset & (VORN_DISK_SECTOR_SIZE - 1));
  const unsigned long dev_id = disk->dev->id;
  const unsigned shift = native_shift(disk);

  if (char *cached = cache_fetch(dev_id, disk->id, sector)) {
    memcpy(buf, cached + offset, size);
    cache_unlock(dev_id, disk->id, sector);
    call_read_hook(disk, hook_sector, hook_offset, (unsigned)size);
    return VORN_ERR_NONE;
  }

  {
    vorn::heap_ptr<char> block((char *)vorn_malloc(VORN_DISK_CACHE_BLOCK_SIZE));
    if (!block)
      return vorn_errno;
    if (whole_block_readable(disk, sector)) {
      if (disk->dev->read(disk, sector >> shift, (vorn_size_t)1 << (15 - disk->log_sector_size),
                          block.get()) == VORN_ERR_NONE) {
        memcpy(buf, block.get() + offset, size);
        cache_store(dev_id, disk->id, sector, block.get());
        call_read_hook(disk, hook_sector, hook_offset, (unsigned)size);
        return VORN_ERR_NONE;
      }
    }
  }

  // The block reaches the end of the disk (or reading it whole failed): read
  // just the device sectors that hold the bytes asked for, uncached.
  vorn_errno = VORN_ERR_NONE;
  sector += offset >> VORN_DISK_SECTOR_BITS;
  offset &= VORN_DISK_SECTOR_SIZE - 1;
  vorn_disk_addr_t aligned = sector & ~(((vorn_disk_addr_t)1 << shift) - 1);
  offset += (sector - aligned) << VORN_DISK_SECTOR_BITS;
  const vorn_size_t sector_size = (vorn_size_t)1 << disk->log_sector_size;
  const vorn_size_t count = (size + offset + sector_size - 1) >> disk->log_sector_size;
  vorn::heap_ptr<char> tmp((char *)vorn_malloc(count << disk->log_sector_size));
  if (!tmp)
    return vorn_errno;
  vorn_err_t err = disk->dev->read(disk, aligned >> shift, count, tmp.get());
  if (err != VORN_ERR_NONE) {
    vorn_dprintf("disk", "%s read failed\n", disk->name);
    return err;
  }
  memcpy(buf, tmp.get() + offset, size);
  call_read_hook(disk, hook_sector, hook_offset, (unsigned)size);
  return VORN_ERR_NONE;
}

// Where the partition part of a name starts: after the first comma that is not
// escaped by a backslash, or null.
const char *find_partition_separator(const char *name) {
  for (const char *p = name; *p; p++) {
    if (p[0] == '\\' && p[1] == ',') {
      p++;
      continue;
    }
    if (*p == ',')
      return p;
  }
  return nullptr;
}

}  // namespace

void vorn_disk_cache_invalidate_all(void) { cache_expire_all(); }

// Drivers registered later are asked first.
void vorn_disk_dev_register(vorn_disk_dev_t dev) {
  dev->next = vorn_disk_dev_list;
  vorn_disk_dev_list = dev;
}

// Unlinks a driver (at module unload).
void vorn_disk_dev_unregister(vorn_disk_dev_t dev) {
  for (vorn_disk_dev_t *p = &vorn_disk_dev_list; *p; p = &(*p)->next)
    if (*p == dev) {
      *p = dev->next;
      dev->next = nullptr;
      return;
    }
}

namespace {

// Finds the driver that accepts the disk part of the name and fills disk from
// it; the disk is released by the caller on failure.
vorn_err_t open_disk(vorn_disk_t disk, const char *name) {
  const char *sep = find_partition_separator(name);
  disk->name = sep ? vorn_strndup(name, (vorn_size_t)(sep - name)) : vorn_strdup(name);
  if (!disk->name)
    return vorn_errno;

  vorn_disk_dev_t dev;
  for (dev = vorn_disk_dev_list; dev; dev = dev->next) {
    vorn_err_t err = dev->open(disk->name, disk);
    if (err == VORN_ERR_NONE)
      break;
    if (err != VORN_ERR_UNKNOWN_DEVICE)
      return err;
    vorn_errno = VORN_ERR_NONE;
  }
  if (!dev)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("disk `%s' not found"), name);

  // Checked before the driver is attached: such a disk is released without
  // the driver's close.
  if (disk->log_sector_size < 9 || disk->log_sector_size > 15)
    return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("sector sizes of %d bytes aren't supported yet"),
                      disk->log_sector_size < 31 ? 1 << disk->log_sector_size : -1);
  disk->dev = dev;
  if (disk->max_agglomerate == 0)
    disk->max_agglomerate = 1;

  if (sep) {
    disk->partition = vorn_partition_probe(disk, sep + 1);
    if (!disk->partition)
      return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("no such partition"));
  }
  return VORN_ERR_NONE;
}

}  // namespace

// Opens "disk" or "disk,partitions"; the first driver that accepts the disk
// part wins. Null with the error set on failure, with nothing left allocated.
vorn_disk_t vorn_disk_open(const char *name) {
  vorn_dprintf("disk", "Opening `%s'...\n", name);

  vorn::unique_disk disk((vorn_disk_t)vorn_zalloc(sizeof(vorn_disk)));
  if (!disk)
    return nullptr;
  disk->log_sector_size = VORN_DISK_SECTOR_BITS;
  disk->max_agglomerate = VORN_DISK_MAX_AGGLOMERATE_DEFAULT;

  if (open_disk(disk.get(), name) != VORN_ERR_NONE) {
    vorn::error_guard keep;
    vorn_dprintf("disk", "Opening `%s' failed.\n", name);
    return nullptr;  // the holder releases the disk after the message
  }

  uint64_t now = vorn_get_time_ms();
  if (now > cache_stamp + CACHE_EXPIRY_MS)
    cache_expire_all();
  cache_stamp = now;
  return disk.release();
}

// Releases a disk and its partition chain. The cache is left alone: its blocks
// serve the next open of the same disk.
void vorn_disk_close(vorn_disk_t disk) {
  if (!disk)
    return;
  vorn_dprintf("disk", "Closing `%s'.\n", disk->name ? disk->name : "");
  if (disk->dev && disk->dev->close)
    disk->dev->close(disk);
  cache_stamp = vorn_get_time_ms();
  while (disk->partition) {
    vorn_partition_t parent = disk->partition->parent;
    vorn_free(disk->partition);
    disk->partition = parent;
  }
  vorn_free(disk->name);
  vorn_free(disk);
}

// Reads size bytes at (sector, offset) of the opened partition or disk: an
// unaligned head and a short tail through the cache, whole blocks in between
// straight into buf, several per driver call.
vorn_err_t vorn_disk_read(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_off_t offset,
                          vorn_size_t size, void *buffer) {
  char *buf = (char *)buffer;
  vorn_err_t err = vorn_disk_adjust_range(disk, &sector, &offset, size);
  if (err != VORN_ERR_NONE) {
    vorn_dprintf("disk", "Read out of range: sector 0x%llx (%s).\n", (unsigned long long)sector,
                 vorn_errmsg);
    return err;
  }
  if (size == 0)
    return VORN_ERR_NONE;

  const unsigned long dev_id = disk->dev->id;
  const unsigned shift = native_shift(disk);

  if (offset != 0 || (sector & (VORN_DISK_CACHE_BLOCK_SECTORS - 1)) != 0) {
    vorn_disk_addr_t start = sector & ~(vorn_disk_addr_t)(VORN_DISK_CACHE_BLOCK_SECTORS - 1);
    vorn_off_t pos = (sector - start) << VORN_DISK_SECTOR_BITS;
    vorn_size_t len = VORN_DISK_CACHE_BLOCK_SIZE - pos - offset;
    if (len > size)
      len = size;
    VORN_TRY(read_small(disk, start, pos + offset, len, buf));
    buf += len;
    size -= len;
    sector = start + VORN_DISK_CACHE_BLOCK_SECTORS;
  }

  unsigned agglomerate = disk->max_agglomerate;
  if (agglomerate == 0)
    agglomerate = 1;
  if (agglomerate > MAX_AGGLOMERATE_LIMIT)
    agglomerate = MAX_AGGLOMERATE_LIMIT;

  // A read longer than the cache replaces its own first blocks in their slots
  // with later blocks of the same read: those blocks are not copied into the
  // cache at all, since the slots end up the same either way.
  const vorn_disk_addr_t body_end =
      sector + (size / VORN_DISK_CACHE_BLOCK_SIZE) * VORN_DISK_CACHE_BLOCK_SECTORS;
  auto replaced_later = [&](vorn_disk_addr_t block) {
    constexpr vorn_disk_addr_t span =
        (vorn_disk_addr_t)VORN_DISK_CACHE_NUM * VORN_DISK_CACHE_BLOCK_SECTORS;
    return body_end - block > span &&
           vorn_disk_cache_get_index(dev_id, disk->id, block) ==
               vorn_disk_cache_get_index(dev_id, disk->id, block + span);
  };

  while (size >= VORN_DISK_CACHE_BLOCK_SIZE) {
    vorn_size_t want = size / VORN_DISK_CACHE_BLOCK_SIZE;
    if (want > agglomerate)
      want = agglomerate;

    // Blocks before the first cached one are read in one driver call; the
    // cached one is copied in after them.
    vorn_size_t k;
    char *cached = nullptr;
    for (k = 0; k < want; k++) {
      cached = cache_fetch(dev_id, disk->id, sector + k * VORN_DISK_CACHE_BLOCK_SECTORS);
      if (cached)
        break;
    }
    if (cached) {
      memcpy(buf + k * VORN_DISK_CACHE_BLOCK_SIZE, cached, VORN_DISK_CACHE_BLOCK_SIZE);
      cache_unlock(dev_id, disk->id, sector + k * VORN_DISK_CACHE_BLOCK_SECTORS);
    }
    if (k > 0) {
      VORN_TRY(disk->dev->read(disk, sector >> shift,
                               k << (15 - disk->log_sector_size), buf));
      for (vorn_size_t i = 0; i < k; i++)
        if (!replaced_later(sector + i * VORN_DISK_CACHE_BLOCK_SECTORS))
          cache_store(dev_id, disk->id, sector + i * VORN_DISK_CACHE_BLOCK_SECTORS,
                      buf + i * VORN_DISK_CACHE_BLOCK_SIZE);
      call_read_hook(disk, sector, 0, (unsigned)(k * VORN_DISK_CACHE_BLOCK_SIZE));
      sector += k * VORN_DISK_CACHE_BLOCK_SECTORS;
      buf += k * VORN_DISK_CACHE_BLOCK_SIZE;
      size -= k * VORN_DISK_CACHE_BLOCK_SIZE;
    }
    if (cached) {
      call_read_hook(disk, sector, 0, VORN_DISK_CACHE_BLOCK_SIZE);
      sector += VORN_DISK_CACHE_BLOCK_SECTORS;
      buf += VORN_DISK_CACHE_BLOCK_SIZE;
      size -= VORN_DISK_CACHE_BLOCK_SIZE;
    }
  }

  if (size > 0)
    VORN_TRY(read_small(disk, sector, 0, size, buf));
  return VORN_ERR_NONE;
}

// Size in 512-byte units: the innermost partition's length, else the disk's
// (unknown stays unknown, and so does a size too large to express).
uint64_t vorn_disk_get_size(vorn_disk_t disk) {
  if (disk->partition)
    return disk->partition->len;
  if (disk->total_sectors == VORN_DISK_SIZE_UNKNOWN)
    return VORN_DISK_SIZE_UNKNOWN;
  unsigned shift = native_shift(disk);
  if (disk->total_sectors > (VORN_DISK_SIZE_UNKNOWN >> shift))
    return VORN_DISK_SIZE_UNKNOWN;
  return disk->total_sectors << shift;
}
