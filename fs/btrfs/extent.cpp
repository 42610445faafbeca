// SPDX-License-Identifier: GPL-3.0-or-later
// Btrfs file data: the extent items of a file (inline, regular, preallocated,
// holes with and without hole items) and the decoders of compressed extents
// (zlib, LZO, zstd).
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/deflate.h>
#include <vorn/mod/lzo.h>
#include <vorn/mod/zstd.h>

#include "fs/btrfs/btrfs.h"

namespace btrfs {
namespace {

// Decoders of compressed extents: each produces out_len bytes of the decoded
// extent after skipping `skip` decoded bytes, and returns how many it produced
// (fewer at the end of the data) or -1 with the error set.
typedef vorn_ssize_t (*decode_fn)(const uint8_t *in, vorn_size_t in_len, uint64_t skip,
                                  uint8_t *out, vorn_size_t out_len);

// zlib streams, through the gzip filter's inflate.
vorn_ssize_t decode_zlib(const uint8_t *in, vorn_size_t in_len, uint64_t skip, uint8_t *out,
                         vorn_size_t out_len) {
  return vorn_zlib_decompress((const char *)in, in_len, skip, (char *)out, out_len);
}

// LZO: a total length, then segments of a length and LZO1X data decoding to
// one 4 KiB page each (the last may be shorter). A segment header never
// crosses a 4 KiB boundary of the compressed data: it moves to the next one.
constexpr vorn_size_t LZO_PAGE = 4096;
// The most LZO1X can grow one page.
constexpr uint32_t LZO_MAX_SEGMENT = LZO_PAGE + LZO_PAGE / 16 + 64 + 3;

vorn_ssize_t decode_lzo(const uint8_t *in, vorn_size_t in_len, uint64_t skip, uint8_t *out,
                        vorn_size_t out_len) {
  vorn::bytes data(in, in_len);
  const le32 *total_p = data.at<le32>(0);
  if (!total_p || *total_p < 4 || *total_p > in_len)
    return -1;
  const vorn_size_t total = *total_p;
  vorn::heap_ptr<uint8_t> page((uint8_t *)vorn_malloc(LZO_PAGE));
  if (!page)
    return -1;
  vorn_size_t pos = 4, done = 0;
  while (done < out_len) {
    if (LZO_PAGE - pos % LZO_PAGE < 4)
      pos += LZO_PAGE - pos % LZO_PAGE;
    if (pos + 4 > total)
      break;
    uint32_t seg = *data.at<le32>(pos);
    pos += 4;
    if (seg > LZO_MAX_SEGMENT || seg > total - pos)
      return -1;
    // Every segment but the last is a whole page: pages before the wanted
    // bytes need no decoding.
    if (skip >= LZO_PAGE) {
      skip -= LZO_PAGE;
      pos += seg;
      continue;
    }
    vorn_size_t n = LZO_PAGE;
    if (vorn_lzo1x_decompress(in + pos, seg, page.get(), &n) != 0)
      return -1;
    pos += seg;
    if (skip >= n) {
      skip -= n;
      continue;
    }
    vorn_size_t take = n - (vorn_size_t)skip;
    if (take > out_len - done)
      take = out_len - done;
    vorn_memmove(out + done, page.get() + skip, take);
    done += take;
    skip = 0;
  }
  return (vorn_ssize_t)done;
}

// One zstd frame. The decoder needs room for the whole frame: it goes
// straight into the caller's buffer when that is the start of the extent and
// at least the largest extent, else through a scratch buffer of that size.
constexpr vorn_size_t ZSTD_SCRATCH = 128 * 1024;

vorn_ssize_t decode_zstd(const uint8_t *in, vorn_size_t in_len, uint64_t skip, uint8_t *out,
                         vorn_size_t out_len) {
  struct dctx_owner {
    vorn_zstd_dctx_t p;
    ~dctx_owner() { vorn_zstd_free_dctx(p); }
  } dctx{vorn_zstd_create_dctx()};
  if (!dctx.p) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("failed to create a zstd context"));
    return -1;
  }
  if (skip == 0 && out_len >= ZSTD_SCRATCH) {
    vorn_ssize_t n = vorn_zstd_decompress(dctx.p, out, out_len, in, in_len);
    if (n < 0)
      vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("zstd data corrupted"));
    return n;
  }
  vorn::heap_ptr<uint8_t> scratch((uint8_t *)vorn_malloc(ZSTD_SCRATCH));
  if (!scratch) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("failed allocate a zstd buffer"));
    return -1;
  }
  vorn_ssize_t n = vorn_zstd_decompress(dctx.p, scratch.get(), ZSTD_SCRATCH, in, in_len);
  if (n < 0) {
    vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("zstd data corrupted"));
    return -1;
  }
  if (skip >= (uint64_t)n)
    return 0;
  vorn_size_t take = (vorn_size_t)n - (vorn_size_t)skip;
  if (take > out_len)
    take = out_len;
  vorn_memmove(out, scratch.get() + skip, take);
  return (vorn_ssize_t)take;
}

const decode_fn decoders[] = {nullptr, decode_zlib, decode_lzo, decode_zstd};

vorn_err_t decode(uint8_t type, const uint8_t *in, vorn_size_t in_len, uint64_t skip, uint8_t *out,
                  vorn_size_t out_len) {
  vorn_ssize_t n = decoders[type](in, in_len, skip, out, out_len);
  if (n < 0)
    return vorn_errno ? vorn_errno : vorn_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("bad compressed data"));
  if ((vorn_size_t)n < out_len)
    return vorn_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("premature end of compressed"));
  return VORN_ERR_NONE;
}

// Validates an extent data item and works out the file range it covers.
vorn_err_t parse_extent(const key &k, vorn::bytes item, uint64_t *end) {
  if (!item.has(0, EXTENT_INLINE_HEADER))
    return vorn_error(VORN_ERR_BAD_FS, N_("extent descriptor is too short"));
  // Only the fields of the inline header are read before the size is checked.
  const file_extent *fe = (const file_extent *)(const void *)item.data();
  if (fe->encryption)
    return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("encryption not supported"));
  if (fe->compression > COMPRESS_ZSTD)
    return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("compression type 0x%x not supported"),
                      (unsigned)fe->compression);
  if (fe->other_encoding)
    return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("encoding not supported"));
  uint64_t len;
  switch (fe->type) {
    case EXTENT_INLINE:
      len = fe->ram_bytes;
      break;
    case EXTENT_REGULAR:
    case EXTENT_PREALLOC:
      if (!item.has(0, sizeof(file_extent)))
        return vorn_error(VORN_ERR_BAD_FS, N_("extent descriptor is too short"));
      len = fe->num_bytes;
      break;
    default:
      return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("unsupported extent type 0x%x"),
                        (unsigned)fe->type);
  }
  if (!vorn::add_ok(k.offset, len, end))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid extent"));
  return VORN_ERR_NONE;
}

// Caches the extent of file (t, ino) covering pos. *hole_end is set instead
// when no extent covers it: the hole (files without hole items) runs to the
// next extent, or to the end of the file when there is none.
vorn_err_t find_extent(vorn_btrfs_data *d, const tree &t, uint64_t ino, uint64_t pos,
                       bool *in_hole, uint64_t *hole_end) {
  extent_cache &ec = d->extent;
  *in_hole = false;
  if (ec.valid && ec.tree_addr == t.addr && ec.inode == ino && pos >= ec.start && pos < ec.end)
    return VORN_ERR_NONE;
  ec.valid = false;
  cursor c(d, 0);
  const key want = {ino, KEY_EXTENT_DATA, pos};
  bool at;
  VORN_TRY(lower_bound(&c, t, want, &at));
  if (at) {
    key k;
    vorn::bytes item;
    VORN_TRY(cursor_item(&c, &k, &item));
    if (k.objectid == ino && k.type == KEY_EXTENT_DATA) {
      uint64_t end = 0;
      VORN_TRY(parse_extent(k, item, &end));
      if (pos < end) {
        uint8_t *copy = (uint8_t *)vorn_realloc(ec.item, item.size() ? item.size() : 1);
        if (!copy)
          return vorn_errno;
        vorn_memmove(copy, item.data(), item.size());
        ec.item = copy;
        ec.size = (uint32_t)item.size();
        ec.tree_addr = t.addr;
        ec.inode = ino;
        ec.start = k.offset;
        ec.end = end;
        ec.valid = true;
        return VORN_ERR_NONE;
      }
    }
  }
  // A hole: find where the next extent of this file starts.
  *in_hole = true;
  *hole_end = ~(uint64_t)0;
  for (;;) {
    bool more;
    VORN_TRY(cursor_next(&c, &more));
    if (!more)
      return VORN_ERR_NONE;
    key k;
    vorn::bytes item;
    VORN_TRY(cursor_item(&c, &k, &item));
    if (key_cmp(k, want) <= 0)
      continue;
    if (k.objectid == ino && k.type == KEY_EXTENT_DATA)
      *hole_end = k.offset;
    return VORN_ERR_NONE;
  }
}

}  // namespace

vorn_ssize_t read_file(vorn_btrfs_data *d, const tree &t, uint64_t ino, uint64_t fsize,
                       uint64_t pos, char *buf, vorn_size_t len, vorn_disk_read_hook_t hook,
                       void *hook_data, bool datasum) {
  if (pos >= fsize)
    return 0;
  if (len > fsize - pos)
    len = (vorn_size_t)(fsize - pos);
  if (len > MAX_READ)
    len = MAX_READ;
  uint8_t *out = (uint8_t *)buf;
  vorn_size_t done = 0;
  while (done < len) {
    const uint64_t cur = pos + done;
    const vorn_size_t want = len - done;
    bool hole;
    uint64_t hole_end;
    if (find_extent(d, t, ino, cur, &hole, &hole_end))
      return -1;
    if (hole) {
      uint64_t n = hole_end - cur;
      if (n > want)
        n = want;
      vorn_memset(out + done, 0, (vorn_size_t)n);
      done += (vorn_size_t)n;
      continue;
    }
    const extent_cache &ec = d->extent;
    vorn::bytes item(ec.item, ec.size);
    const file_extent *fe = (const file_extent *)(const void *)ec.item;
    const uint64_t in_ext = cur - ec.start;
    uint64_t n = ec.end - cur;
    if (n > want)
      n = want;
    uint8_t *dst = out + done;
    if (fe->type == EXTENT_INLINE) {
      vorn::bytes inl = item.from(EXTENT_INLINE_HEADER);
      if (fe->compression == COMPRESS_NONE) {
        if (!inl.has(in_ext, n)) {
          vorn_set_error(VORN_ERR_BAD_FS, N_("extent descriptor is too short"));
          return -1;
        }
        vorn_memmove(dst, inl.data() + in_ext, (vorn_size_t)n);
      } else if (decode(fe->compression, inl.data(), inl.size(), in_ext, dst, (vorn_size_t)n)) {
        return -1;
      }
    } else if (fe->type == EXTENT_PREALLOC || fe->disk_bytenr == 0) {
      // Holes and space reserved but never written read as zeros.
      vorn_memset(dst, 0, (vorn_size_t)n);
    } else if (fe->compression == COMPRESS_NONE) {
      uint64_t addr;
      if (!vorn::add_ok(fe->disk_bytenr.get(), fe->offset.get(), &addr) ||
          !vorn::add_ok(addr, in_ext, &addr)) {
        vorn_set_error(VORN_ERR_BAD_FS, N_("invalid extent"));
        return -1;
      }
      if (read_data(d, addr, dst, (vorn_size_t)n, hook, hook_data, datasum, cur, false))
        return -1;
    } else {
      uint64_t clen = fe->disk_num_bytes;
      uint64_t skip;
      if (clen == 0 || clen > MAX_COMPRESSED_EXTENT ||
          !vorn::add_ok(fe->offset.get(), in_ext, &skip)) {
        vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("invalid compressed extent"));
        return -1;
      }
      // A compressed extent is read whole: the decoders need it from its start.
      vorn::heap_ptr<uint8_t> raw((uint8_t *)vorn_malloc((vorn_size_t)clen));
      if (!raw ||
          read_data(d, fe->disk_bytenr, raw.get(), (vorn_size_t)clen, hook, hook_data, datasum,
                    ec.start, true) ||
          decode(fe->compression, raw.get(), (vorn_size_t)clen, skip, dst, (vorn_size_t)n))
        return -1;
    }
    done += (vorn_size_t)n;
  }
  return (vorn_ssize_t)done;
}

}  // namespace btrfs
