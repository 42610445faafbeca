// SPDX-License-Identifier: GPL-3.0-or-later
// Btrfs volumes: superblock selection, the table of member devices (found by
// scanning every device for the same filesystem UUID) and the root tree's
// subvolume roots.
#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/cxx/storage.h>

#include "fs/btrfs/btrfs.h"

namespace btrfs {
namespace {

vorn_err_t add_member(vorn_btrfs_data *d, uint64_t devid, vorn_device_t device, bool owned) {
  if (d->ndevs == d->devs_cap) {
    vorn_size_t cap = d->devs_cap ? d->devs_cap * 2 : 16, bytes;
    if (!vorn::mul_ok(cap, (vorn_size_t)sizeof(member), &bytes))
      return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    member *n = (member *)vorn_realloc(d->devs, bytes);
    if (!n)
      return vorn_errno;
    d->devs = n;
    d->devs_cap = cap;
  }
  d->devs[d->ndevs++] = member{devid, device, owned};
  return VORN_ERR_NONE;
}

member *find_member(vorn_btrfs_data *d, uint64_t devid) {
  for (vorn_size_t i = 0; i < d->ndevs; i++)
    if (d->devs[i].devid == devid)
      return &d->devs[i];
  return nullptr;
}

vorn_err_t read_primary_superblock(vorn_disk_t disk, superblock *sb) {
  VORN_TRY(vorn_disk_read(disk, SUPERBLOCK_SECTORS[0], 0, sizeof(*sb), sb));
  if (vorn_memcmp(sb->magic, MAGIC, sizeof(MAGIC)) != 0)
    return not_btrfs();
  return VORN_ERR_NONE;
}

struct scan_ctx {
  vorn_btrfs_data *data;
  uint64_t wanted;
  bool found;
};

// Device walk: keeps every member of this filesystem not yet known; stops at
// the one looked for.
int scan_device(const char *name, void *hook_data) {
  scan_ctx *ctx = (scan_ctx *)hook_data;
  vorn::unique_device dev(vorn_device_open(name));
  if (!dev || !dev->disk) {
    vorn_errno = VORN_ERR_NONE;
    return 0;
  }
  vorn::heap_ptr<superblock> sb((superblock *)vorn_malloc(sizeof(superblock)));
  if (!sb || read_primary_superblock(dev->disk, sb.get()) ||
      vorn_memcmp(sb->fsid, ctx->data->sb.fsid, 16) != 0) {
    vorn_errno = VORN_ERR_NONE;
    return 0;
  }
  uint64_t devid = sb->dev_item.devid;
  if (find_member(ctx->data, devid))
    return 0;
  vorn_dprintf("btrfs", "found member device %lu on %s\n", devid, name);
  if (add_member(ctx->data, devid, dev.get(), true)) {
    vorn_errno = VORN_ERR_NONE;
    return 0;
  }
  dev.release();
  if (devid == ctx->wanted) {
    ctx->found = true;
    return 1;
  }
  return 0;
}

}  // namespace

void free_mount(vorn_btrfs_data *d) {
  if (!d)
    return;
  for (vorn_size_t i = 0; i < d->ndevs; i++)
    if (d->devs[i].owned && d->devs[i].device)
      (void)vorn_device_close(d->devs[i].device);
  vorn_free(d->devs);
  for (unsigned i = 0; i < CHUNK_CACHE_SIZE; i++)
    vorn_free(d->chunks[i].item);
  vorn_free(d->extent.item);
  vorn_free(d->csums.item);
  vorn_free(d->sector_buf);
  for (unsigned i = 0; i < NODE_CACHE_SIZE; i++)
    vorn_free(d->nodes[i].buf);
  vorn_free(d);
}

vorn_disk_t member_disk(vorn_btrfs_data *d, uint64_t devid) {
  member *m = find_member(d, devid);
  if (!m) {
    scan_ctx ctx = {d, devid, false};
    {
      vorn::error_guard guard;
      (void)vorn_device_iterate(scan_device, &ctx);
      vorn_errno = VORN_ERR_NONE;
    }
    if (!ctx.found) {
      vorn_dprintf("btrfs", "couldn't find a necessary member device of multi-device "
                            "filesystem\n");
      if (add_member(d, devid, nullptr, false))
        return nullptr;
    }
    m = find_member(d, devid);
  }
  return m && m->device ? m->device->disk : nullptr;
}

vorn_btrfs_data *mount(vorn_device_t device) {
  if (!device || !device->disk) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("not a Btrfs filesystem"));
    return nullptr;
  }
  vorn_disk_t disk = device->disk;
  vorn_btrfs_data *raw = (vorn_btrfs_data *)vorn_zalloc(sizeof(vorn_btrfs_data));
  if (!raw)
    return nullptr;
  mount_deleter d(raw);
  vorn::heap_ptr<superblock> sb((superblock *)vorn_malloc(sizeof(superblock)));
  if (!sb)
    return nullptr;

  bool have = false;
  uint64_t limit = 0;
  for (unsigned i = 0; i < VORN_ARRAY_SIZE(SUPERBLOCK_SECTORS); i++) {
    uint64_t sector = SUPERBLOCK_SECTORS[i];
    if (i > 0 && (sector >= (limit >> VORN_DISK_SECTOR_BITS)))
      break;
    vorn_err_t err = vorn_disk_read(disk, sector, 0, sizeof(superblock), sb.get());
    if (err || vorn_memcmp(sb->magic, MAGIC, sizeof(MAGIC)) != 0) {
      vorn_errno = VORN_ERR_NONE;
      break;
    }
    // A copy left behind by another filesystem does not count.
    if (have && vorn_memcmp(sb->fsid, d.p->sb.fsid, 16) != 0)
      break;
    if (!have || sb->generation > d.p->sb.generation)
      vorn_memmove(&d.p->sb, sb.get(), sizeof(superblock));
    have = true;
    limit = sb->dev_item.total_bytes;
  }
  if (!have) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("not a Btrfs filesystem"));
    return nullptr;
  }
  superblock &s = d.p->sb;
  uint32_t ns = s.nodesize;
  if (ns < 4096 || ns > 65536 || (ns & (ns - 1)) || s.sys_chunk_array_size > SYS_CHUNK_ARRAY_MAX ||
      s.root_level >= MAX_LEVELS || s.chunk_root_level >= MAX_LEVELS) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("invalid Btrfs superblock"));
    return nullptr;
  }
  uint32_t ss = s.sectorsize;
  if (ss < 4096 || ss > 65536 || (ss & (ss - 1))) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("invalid Btrfs superblock"));
    return nullptr;
  }
  d.p->nodesize = ns;
  d.p->sectorsize = ss;
  // Other checksum types (xxhash64, SHA-256, BLAKE2b) are read unchecked.
  d.p->verify_csums = s.csum_type == CSUM_TYPE_CRC32C;
  if (!d.p->verify_csums)
    vorn_dprintf("btrfs", "checksum type %u is not verified\n", (unsigned)s.csum_type.get());
#ifdef VORN_UNIT_TEST
  if (test_skip_checksums)
    d.p->verify_csums = false;
#endif
  vorn_memmove(d.p->header_fsid,
               (s.incompat_flags & INCOMPAT_METADATA_UUID) ? s.metadata_uuid : s.fsid, 16);
  if (add_member(d.p, s.dev_item.devid, device, false))
    return nullptr;
  return d.release();
}

tree root_tree(const vorn_btrfs_data *d) {
  return tree{d->sb.root, d->sb.root_level, ROOT_TREE_ID};
}

vorn_err_t subvol_tree(vorn_btrfs_data *d, uint64_t id, tree *out, bool *found) {
  vorn::heap_ptr<uint8_t> item;
  vorn_size_t size;
  VORN_TRY(find_item(d, root_tree(d), key{id, KEY_ROOT_ITEM, 0}, true, &item, &size, found));
  if (!*found)
    return VORN_ERR_NONE;
  const root_item *r = vorn::bytes(item.get(), size).at<root_item>(0);
  if (!r || r->level >= MAX_LEVELS)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid root item of subvolume %lu"), id);
  *out = tree{r->bytenr, r->level, id};
  return VORN_ERR_NONE;
}

}  // namespace btrfs
