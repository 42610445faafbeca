// SPDX-License-Identifier: GPL-3.0-or-later
// Btrfs logical addresses: the chunk map (the superblock's system chunks, a
// small cache, then the chunk tree), the RAID profiles single, DUP, RAID0,
// RAID1, RAID10, RAID5 and RAID6, and the rebuilding of missing RAID5/6
// stripes from parity.
#include <vorn/disk.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/raid6.h>

#include "fs/btrfs/btrfs.h"

namespace btrfs {
namespace {

vorn_err_t parse_chunk(uint64_t start, vorn::bytes item, chunk_view *out, uint32_t *total) {
  const chunk_item *c = item.at<chunk_item>(0);
  if (!c)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
  unsigned ns = c->num_stripes ? c->num_stripes.get() : 1;
  vorn_size_t need = sizeof(chunk_item) + (vorn_size_t)ns * sizeof(chunk_stripe);
  if (!item.has(0, need) || c->length == 0)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
  out->start = start;
  out->c = c;
  out->stripes = (const chunk_stripe *)(const void *)(item.data() + sizeof(chunk_item));
  out->nstripes = ns;
  *total = (uint32_t)need;
  return VORN_ERR_NONE;
}

bool chunk_covers(uint64_t start, uint64_t length, uint64_t addr) {
  return addr >= start && addr - start < length;
}


// Reads `size` bytes of the chunk's logical range from one stripe at byte
// offset `off` within that stripe. Missing devices and failed reads are errors.
vorn_err_t read_stripe(vorn_btrfs_data *d, const chunk_view &ch, unsigned stripe, uint64_t off,
                       void *buf, vorn_size_t size, vorn_disk_read_hook_t hook, void *hook_data) {
  if (stripe >= ch.nstripes)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid stripe %u"), stripe);
  const chunk_stripe &s = ch.stripes[stripe];
  uint64_t phys;
  if (!vorn::add_ok(s.offset.get(), off, &phys))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid stripe offset"));
  vorn_disk_t disk = member_disk(d, s.devid);
  if (!disk)
    return vorn_error(VORN_ERR_READ_ERROR,
                      N_("couldn't find a necessary member device of multi-device filesystem"));
  disk->read_hook = hook;
  disk->read_hook_data = hook_data;
  vorn_err_t err = vorn_disk_read(disk, 0, phys, size, buf);
  disk->read_hook = nullptr;
  disk->read_hook_data = nullptr;
  return err;
}

struct raid56_row {
  vorn_btrfs_data *data;
  const chunk_view *chunk;
  uint64_t row;
  uint64_t off;  // within each stripe
  unsigned nstripes;
};

unsigned row_stripe(const raid56_row &r, unsigned index) {
  return (unsigned)((index + r.row) % r.nstripes);
}

// Reads stripe `index` of the row in data order (data, then P, then Q).
vorn_err_t read_row_stripe(void *ctx, unsigned index, void *buf, vorn_size_t size) {
  raid56_row *r = (raid56_row *)ctx;
  unsigned phys = row_stripe(*r, index);
  uint64_t devid = phys < r->chunk->nstripes ? r->chunk->stripes[phys].devid.get() : 0;
  if (!member_disk(r->data, devid)) {
    vorn_dprintf("btrfs", "stripe %lu FAILED (dev ID %lx)\n", (unsigned long)phys,
                 (unsigned long)devid);
    return vorn_error(VORN_ERR_READ_ERROR, N_("missing stripe"));
  }
  vorn_err_t err = read_stripe(r->data, *r->chunk, phys, r->off, buf, size, nullptr, nullptr);
  if (err)
    vorn_dprintf("btrfs", "stripe %lu READ FAILED (dev ID %lx)\n", (unsigned long)phys,
                 (unsigned long)devid);
  else
    vorn_dprintf("btrfs", "stripe %lu OK (dev ID %lx)\n", (unsigned long)phys,
                 (unsigned long)devid);
  return err;
}

// Rebuilds data stripe `want` of a RAID5 row: the XOR of every other stripe.
vorn_err_t recover_raid5(raid56_row &r, unsigned want, uint8_t *buf, vorn_size_t size) {
  vorn::heap_ptr<uint8_t> tmp((uint8_t *)vorn_malloc(size ? size : 1));
  if (!tmp)
    return vorn_errno;
  vorn_memset(buf, 0, size);
  for (unsigned i = 0; i < r.nstripes; i++) {
    if (i == want)
      continue;
    if (read_row_stripe(&r, i, tmp.get(), size)) {
      vorn_errno = VORN_ERR_NONE;
      return vorn_error(VORN_ERR_READ_ERROR, N_("too many missing RAID5 stripes"));
    }
    for (vorn_size_t k = 0; k < size; k++)
      buf[k] ^= tmp[k];
  }
  return VORN_ERR_NONE;
}

// Chunk covering addr: the superblock's system chunks, the cache, then the chunk tree.
vorn_err_t find_chunk(vorn_btrfs_data *d, uint64_t addr, unsigned depth, chunk_view *out) {
  vorn::bytes arr(d->sb.sys_chunk_array, d->sb.sys_chunk_array_size);
  for (vorn_size_t pos = 0; pos < arr.size();) {
    const disk_key *k = arr.at<disk_key>(pos);
    if (!k || k->type != KEY_CHUNK_ITEM)
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid system chunk array"));
    uint32_t total;
    VORN_TRY(parse_chunk(k->offset, arr.from(pos + sizeof(disk_key)), out, &total));
    if (chunk_covers(out->start, out->c->length, addr))
      return VORN_ERR_NONE;
    pos += sizeof(disk_key) + total;
  }
  for (unsigned i = 0; i < CHUNK_CACHE_SIZE; i++) {
    const chunk_cache_entry &e = d->chunks[i];
    if (e.item && chunk_covers(e.start, e.length, addr)) {
      uint32_t total;
      return parse_chunk(e.start, vorn::bytes(e.item, e.size), out, &total);
    }
  }
  if (depth >= MAX_NESTING)
    return vorn_error(VORN_ERR_BAD_FS, N_("too deep btrfs virtual nesting"));
  tree chunk_tree = {d->sb.chunk_root, d->sb.chunk_root_level, CHUNK_TREE_ID};
  vorn::heap_ptr<uint8_t> item;
  vorn_size_t size = 0;
  bool found;
  key k;
  {
    cursor c(d, depth + 1);
    bool pos;
    VORN_TRY(lower_bound(&c, chunk_tree, key{FIRST_CHUNK_TREE_OBJECTID, KEY_CHUNK_ITEM, addr},
                         &pos));
    found = false;
    if (pos) {
      vorn::bytes data;
      VORN_TRY(cursor_item(&c, &k, &data));
      if (k.objectid == FIRST_CHUNK_TREE_OBJECTID && k.type == KEY_CHUNK_ITEM) {
        item.reset((uint8_t *)vorn_malloc(data.size() ? data.size() : 1));
        if (!item)
          return vorn_errno;
        vorn_memmove(item.get(), data.data(), data.size());
        size = data.size();
        found = true;
      }
    }
  }
  uint32_t total;
  if (!found)
    return vorn_error(VORN_ERR_BAD_FS, N_("couldn't find the chunk descriptor"));
  VORN_TRY(parse_chunk(k.offset, vorn::bytes(item.get(), size), out, &total));
  if (!chunk_covers(out->start, out->c->length, addr))
    return vorn_error(VORN_ERR_BAD_FS, N_("couldn't find the chunk descriptor"));
  chunk_cache_entry &e = d->chunks[d->next_chunk_slot];
  d->next_chunk_slot = (d->next_chunk_slot + 1) % CHUNK_CACHE_SIZE;
  vorn_free(e.item);
  e.start = out->start;
  e.length = out->c->length;
  e.size = total;
  e.item = item.release();
  return parse_chunk(e.start, vorn::bytes(e.item, e.size), out, &total);
}

vorn_err_t read_logical_at(vorn_btrfs_data *d, uint64_t addr, uint8_t *buf, vorn_size_t size,
                           unsigned depth, vorn_disk_read_hook_t hook, void *hook_data,
                           int mirror) {
  while (size > 0) {
    chunk_view ch;
    VORN_TRY(find_chunk(d, addr, depth, &ch));
    const uint64_t off = addr - ch.start;
    const uint64_t length = ch.c->length;
    const uint64_t type = ch.c->type;
    const uint64_t L = ch.c->stripe_len ? ch.c->stripe_len.get() : 512;
    const unsigned S = ch.nstripes;
    const unsigned T = ch.c->sub_stripes ? ch.c->sub_stripes.get() : 1;
    uint64_t piece = length - off;  // to the end of the chunk at most
    unsigned first = 0, copies = 1;
    uint64_t in_stripe = 0;
    int nparity = 0;
    uint64_t row = 0, data_index = 0;

    switch (type & CHUNK_PROFILES) {
      case 0: {
        uint64_t per = length / S;
        if (per == 0)
          per = 512;
        uint64_t s = off / per;
        if (s >= S)
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
        first = (unsigned)s;
        in_stripe = off % per;
        if (per - in_stripe < piece)
          piece = per - in_stripe;
        break;
      }
      case CHUNK_DUP:
      case CHUNK_RAID1:
        in_stripe = off;
        copies = S < 2 ? S : 2;
        break;
      case CHUNK_RAID0: {
        uint64_t nr = off / L;
        first = (unsigned)(nr % S);
        uint64_t row0 = nr / S;
        if (!vorn::mul_ok(row0, L, &in_stripe) || !vorn::add_ok(in_stripe, off % L, &in_stripe))
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
        if (L - off % L < piece)
          piece = L - off % L;
        break;
      }
      case CHUNK_RAID10: {
        if (T > S)
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
        unsigned groups = S / T;
        uint64_t nr = off / L;
        first = (unsigned)(nr % groups) * T;
        uint64_t row0 = nr / groups;
        if (!vorn::mul_ok(row0, L, &in_stripe) || !vorn::add_ok(in_stripe, off % L, &in_stripe))
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
        copies = T;
        if (L - off % L < piece)
          piece = L - off % L;
        break;
      }
      case CHUNK_RAID5:
      case CHUNK_RAID6: {
        nparity = (type & CHUNK_RAID5) ? 1 : 2;
        if (S <= (unsigned)nparity)
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
        uint64_t nr = off / L;
        data_index = nr % (S - nparity);
        row = nr / (S - nparity);
        first = (unsigned)((data_index + row) % S);
        if (!vorn::mul_ok(row, L, &in_stripe) || !vorn::add_ok(in_stripe, off % L, &in_stripe))
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
        if (L - off % L < piece)
          piece = L - off % L;
        break;
      }
      default:
        return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("unsupported RAID flags %lx"),
                          (unsigned long)(type & CHUNK_PROFILES));
    }
    if (piece > size)
      piece = size;

    vorn_err_t err = VORN_ERR_NONE;
    // One copy asked for: parity profiles and single chunks have only copy 0.
    if (mirror >= 0 && (unsigned)mirror >= (nparity == 0 ? copies : 1))
      return vorn_error(VORN_ERR_READ_ERROR, N_("no copy %d of logical address %lx"), mirror,
                        (unsigned long)addr);
    if (nparity == 0) {
      // Mirrored profiles try each copy in turn.
      if (copies == 0)
        return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
      for (unsigned i = mirror >= 0 ? (unsigned)mirror : 0; i < copies; i++) {
        vorn_errno = VORN_ERR_NONE;
        err = read_stripe(d, ch, first + i, in_stripe, buf, (vorn_size_t)piece, hook, hook_data);
        if (!err || mirror >= 0)
          break;
        vorn_dprintf("btrfs", "copy %u of chunk %lx failed\n", i, ch.start);
      }
    } else {
      err = read_stripe(d, ch, first, in_stripe, buf, (vorn_size_t)piece, hook, hook_data);
      if (err) {
        vorn_errno = VORN_ERR_NONE;
        raid56_row r = {d, &ch, row, in_stripe, S};
        for (uint64_t done = 0; done < piece;) {
          vorn_size_t n = (vorn_size_t)(piece - done < RECOVER_PIECE ? piece - done : RECOVER_PIECE);
          r.off = in_stripe + done;
          if (nparity == 1)
            err = recover_raid5(r, (unsigned)data_index, buf + done, n);
          else
            err = vorn_raid6_recover_gen(&r, S, (unsigned)data_index, buf + done, n,
                                         read_row_stripe);
          if (err)
            break;
          done += n;
        }
      }
    }
    if (err)
      return err;
    buf += piece;
    addr += piece;
    size -= (vorn_size_t)piece;
  }
  return VORN_ERR_NONE;
}

}  // namespace

vorn_err_t read_logical(vorn_btrfs_data *d, uint64_t addr, void *buf, vorn_size_t size,
                        unsigned depth, vorn_disk_read_hook_t hook, void *hook_data, int mirror) {
  return read_logical_at(d, addr, (uint8_t *)buf, size, depth, hook, hook_data, mirror);
}

}  // namespace btrfs
