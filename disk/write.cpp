// SPDX-License-Identifier: GPL-3.0-or-later
// Disk writes ("disk" module): bounds-checked writes in 512-byte units, with
// read-modify-write of partial device sectors and the cache kept coherent.
// The kernel reaches this code through vorn_disk_write_weak while the module
// is loaded.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/partition.h>

namespace {

void invalidate(vorn_disk_t disk, vorn_disk_addr_t sector) {
  vorn_disk_cache_invalidate(disk->dev->id, disk->id, sector);
}

vorn_err_t driver_write(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count,
                        const char *buf) {
  // A driver without write support (a read-only volume) fails like a device
  // that refused the write.
  if (!disk->dev->write)
    return vorn_error(VORN_ERR_WRITE_ERROR, N_("failure writing sector 0x%llx to `%s'"),
                      (unsigned long long)sector, disk->name);
  return disk->dev->write(disk, sector, count, buf);
}

}  // namespace

// Writes size bytes at (sector, offset), sector in 512-byte units relative to
// the open partition.
vorn_err_t vorn_disk_write(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_off_t offset,
                           vorn_size_t size, const void *buffer) {
  const char *buf = (const char *)buffer;
  vorn_dprintf("disk", "Writing `%s'...\n", disk->name);
  VORN_TRY(vorn_disk_adjust_range(disk, &sector, &offset, size));

  const unsigned shift = disk->log_sector_size - VORN_DISK_SECTOR_BITS;
  const vorn_size_t sector_size = (vorn_size_t)1 << disk->log_sector_size;
  const vorn_disk_addr_t units = (vorn_disk_addr_t)1 << shift;  // 512-byte units per sector
  vorn_disk_addr_t aligned = sector & ~(units - 1);
  vorn_off_t real_offset = offset + ((sector - aligned) << VORN_DISK_SECTOR_BITS);
  sector = aligned;

  unsigned agglomerate = disk->max_agglomerate ? disk->max_agglomerate : 1;
  const vorn_size_t max_sectors = (vorn_size_t)agglomerate << (15 - disk->log_sector_size);

  while (size > 0) {
    if (real_offset != 0 || size < sector_size) {
      // Part of one device sector: read it whole (its address is already
      // absolute, so the partition chain is set aside), patch, write back.
      vorn::heap_ptr<char> tmp((char *)vorn_malloc(sector_size));
      if (!tmp)
        return vorn_errno;
      vorn_partition_t part = disk->partition;
      disk->partition = nullptr;
      vorn_err_t err = vorn_disk_read(disk, sector, 0, sector_size, tmp.get());
      disk->partition = part;
      VORN_TRY(err);

      vorn_size_t len = sector_size - real_offset;
      if (len > size)
        len = size;
      memcpy(tmp.get() + real_offset, buf, len);
      invalidate(disk, sector);
      VORN_TRY(driver_write(disk, sector >> shift, 1, tmp.get()));
      sector += units;
      buf += len;
      size -= len;
      real_offset = 0;
    } else {
      vorn_size_t n = size / sector_size;
      if (n > max_sectors)
        n = max_sectors;
      VORN_TRY(driver_write(disk, sector >> shift, n, buf));
      for (vorn_size_t i = 0; i < n; i++)
        invalidate(disk, sector + i * units);
      sector += n * units;
      buf += n * sector_size;
      size -= n * sector_size;
    }
  }
  return VORN_ERR_NONE;
}

VORN_MOD_INIT(disk) { vorn_disk_write_weak = vorn_disk_write; }

VORN_MOD_FINI(disk) { vorn_disk_write_weak = nullptr; }
