// SPDX-License-Identifier: GPL-3.0-or-later
// Btrfs checksums (CRC-32C volumes): every tree block carries the checksum of
// the rest of the block in its header; data sectors have theirs in the
// checksum tree, as items keyed by the logical address of their first sector.
// Compressed extents are checked as stored, before they are decoded. Files
// flagged NODATASUM and sectors without a checksum item are not checked.
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/crc32c.h>

#include "fs/btrfs/btrfs.h"

namespace btrfs {

#ifdef VORN_UNIT_TEST
bool test_skip_checksums;
#endif

namespace {

uint32_t load_le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Finds the checksum tree once per mount; a volume without one has no data
// checksums to check.
vorn_err_t find_csum_tree(vorn_btrfs_data *d) {
  if (d->csum_tree_known)
    return VORN_ERR_NONE;
  bool found;
  VORN_TRY(subvol_tree(d, CSUM_TREE_ID, &d->csum_tree, &found));
  d->have_csum_tree = found;
  d->csum_tree_known = true;
  return VORN_ERR_NONE;
}

// Caches the checksum item covering data sector `sector`, or the gap up to the
// next item when none covers it.
vorn_err_t load_csums(vorn_btrfs_data *d, uint64_t sector) {
  csum_cache &cc = d->csums;
  cc.valid = false;
  VORN_TRY(find_csum_tree(d));
  if (!d->have_csum_tree) {
    cc.start = 0;
    cc.end = ~(uint64_t)0;
    vorn_free(cc.item);
    cc.item = nullptr;
    cc.valid = true;
    return VORN_ERR_NONE;
  }
  cursor c(d, 0);
  const key want = {EXTENT_CSUM_OBJECTID, KEY_EXTENT_CSUM, sector};
  bool at;
  VORN_TRY(lower_bound(&c, d->csum_tree, want, &at));
  uint64_t gap_start = 0;
  if (at) {
    key k;
    vorn::bytes item;
    VORN_TRY(cursor_item(&c, &k, &item));
    if (k.objectid == EXTENT_CSUM_OBJECTID && k.type == KEY_EXTENT_CSUM) {
      uint64_t span, end;
      if (!vorn::mul_ok((uint64_t)(item.size() / CSUM_SIZE_CRC32C), (uint64_t)d->sectorsize,
                        &span) ||
          !vorn::add_ok(k.offset, span, &end))
        return vorn_error(VORN_ERR_BAD_FS, N_("invalid checksum item"));
      if (sector < end) {
        uint8_t *copy = (uint8_t *)vorn_realloc(cc.item, item.size() ? item.size() : 1);
        if (!copy)
          return vorn_errno;
        vorn_memmove(copy, item.data(), item.size());
        cc.item = copy;
        cc.size = (uint32_t)item.size();
        cc.start = k.offset;
        cc.end = end;
        cc.valid = true;
        return VORN_ERR_NONE;
      }
      gap_start = end;
    }
  }
  // No item covers the sector: the gap runs to the next item.
  uint64_t gap_end = ~(uint64_t)0;
  for (;;) {
    bool more;
    VORN_TRY(cursor_next(&c, &more));
    if (!more)
      break;
    key k;
    vorn::bytes item;
    VORN_TRY(cursor_item(&c, &k, &item));
    if (key_cmp(k, want) <= 0)
      continue;
    if (k.objectid == EXTENT_CSUM_OBJECTID && k.type == KEY_EXTENT_CSUM)
      gap_end = k.offset;
    break;
  }
  vorn_free(cc.item);
  cc.item = nullptr;
  cc.size = 0;
  cc.start = gap_start < sector ? gap_start : sector;
  cc.end = gap_end > sector ? gap_end : sector + 1;
  cc.valid = true;
  return VORN_ERR_NONE;
}

// The stored checksum of the data sector at `sector`; *have false when none.
vorn_err_t sector_csum(vorn_btrfs_data *d, uint64_t sector, uint32_t *want, bool *have) {
  csum_cache &cc = d->csums;
  if (!cc.valid || sector < cc.start || sector >= cc.end)
    VORN_TRY(load_csums(d, sector));
  *have = false;
  if (!cc.item)
    return VORN_ERR_NONE;
  uint64_t at = (sector - cc.start) / d->sectorsize * CSUM_SIZE_CRC32C;
  if (at + CSUM_SIZE_CRC32C > cc.size)
    return VORN_ERR_NONE;
  *want = load_le32(cc.item + at);
  *have = true;
  return VORN_ERR_NONE;
}

// Checks the data sectors overlapping [addr, addr + size), whose bytes are in
// buf; sectors only partly inside are read whole (from copy `mirror`). *bad
// is the first sector that fails, *ok false then.
vorn_err_t check_data(vorn_btrfs_data *d, uint64_t addr, const uint8_t *buf, vorn_size_t size,
                      int mirror, bool *ok, uint64_t *bad) {
  *ok = true;
  const uint64_t ss = d->sectorsize;
  const uint64_t end = addr + size;
  for (uint64_t s = addr - addr % ss; s < end; s += ss) {
    uint32_t want;
    bool have;
    VORN_TRY(sector_csum(d, s, &want, &have));
    if (!have)
      continue;
    uint32_t got;
    if (s >= addr && end - s >= ss) {
      got = vorn_getcrc32c(0, buf + (s - addr), (vorn_size_t)ss);
    } else {
      if (!d->sector_buf) {
        d->sector_buf = (uint8_t *)vorn_malloc((vorn_size_t)ss);
        if (!d->sector_buf)
          return vorn_errno;
      }
      VORN_TRY(read_logical(d, s, d->sector_buf, (vorn_size_t)ss, 0, nullptr, nullptr, mirror));
      got = vorn_getcrc32c(0, d->sector_buf, (vorn_size_t)ss);
    }
    if (got != want) {
      vorn_dprintf("btrfs", "data checksum mismatch at %lx: %08x, expected %08x\n",
                   (unsigned long)s, got, want);
      *ok = false;
      *bad = s;
      return VORN_ERR_NONE;
    }
  }
  return VORN_ERR_NONE;
}

}  // namespace

bool node_csum_ok(const vorn_btrfs_data *d, const uint8_t *n) {
  if (!d->verify_csums)
    return true;
  uint32_t got = vorn_getcrc32c(0, n + NODE_CSUM_SIZE, d->nodesize - NODE_CSUM_SIZE);
  return got == load_le32(n);
}

vorn_err_t read_data(vorn_btrfs_data *d, uint64_t addr, uint8_t *buf, vorn_size_t size,
                     vorn_disk_read_hook_t hook, void *hook_data, bool check,
                     uint64_t file_off, bool compressed) {
  VORN_TRY(read_logical(d, addr, buf, size, 0, hook, hook_data));
  if (!check || !d->verify_csums)
    return VORN_ERR_NONE;
  bool ok;
  uint64_t bad = addr;
  VORN_TRY(check_data(d, addr, buf, size, -1, &ok, &bad));
  // Another copy may be good where the one read is not.
  for (int m = 0; !ok && m < MAX_COPIES; m++) {
    if (read_logical(d, addr, buf, size, 0, nullptr, nullptr, m)) {
      vorn_errno = VORN_ERR_NONE;
      continue;
    }
    VORN_TRY(check_data(d, addr, buf, size, m, &ok, &bad));
  }
  if (ok)
    return VORN_ERR_NONE;
  if (!compressed && bad > addr)
    file_off += bad - addr;
  return vorn_error(VORN_ERR_BAD_FS, N_("btrfs data checksum mismatch at file offset %llu"),
                    (unsigned long long)file_off);
}

}  // namespace btrfs
