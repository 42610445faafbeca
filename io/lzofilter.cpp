// SPDX-License-Identifier: GPL-3.0-or-later
// The lzop filter ("lzofilter", filter slot 3): files made by lzop read
// decompressed, one block at a time, with the checksums the file declares
// checked. The LZO1X decoder is liblzo2's safe decompressor.

#include <vorn/cxx/cpp.h>
#include <vorn/mod/crypto.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/mod/lzo.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>

// liblzo2 (built into this module; the host builds link the -dev library).
extern "C" int lzo1x_decompress_safe(const unsigned char *src, unsigned long src_len,
                                     unsigned char *dst, unsigned long *dst_len, void *wrkmem);

namespace {

const uint8_t lzop_magic[9] = {0x89, 'L', 'Z', 'O', 0x00, 0x0d, 0x0a, 0x1a, 0x0a};
constexpr unsigned HEADER_SIZE = 34;

constexpr uint32_t F_ADLER32_D = 0x0001;
constexpr uint32_t F_ADLER32_C = 0x0002;
constexpr uint32_t F_CRC32_D = 0x0100;
constexpr uint32_t F_CRC32_C = 0x0200;
constexpr uint32_t F_H_CRC32 = 0x1000;

struct header {
  uint8_t magic[9];
  vorn::be16 version;
  vorn::be16 lib_version;
  vorn::be16 version_needed;
  uint8_t method;
  uint8_t level;
  vorn::be32 flags;
  vorn::be32 mode;
  vorn::be32 mtime_low;
  vorn::be32 mtime_high;
  uint8_t name_len;
};
static_assert(sizeof(header) == HEADER_SIZE, "lzop header size");

// A checksum lzop may store: Adler-32 (computed here; no hash module
// provides it) or CRC-32 through the crypto registry.
enum class sum_kind : uint8_t { none, adler32, crc32 };

struct checksum {
  sum_kind kind;
  const vorn_crypto_md_spec_t *md;  // for crc32
};

uint32_t adler32(const uint8_t *p, vorn_size_t n) {
  uint32_t a = 1, b = 0;
  while (n) {
    // 5552 bytes is the most that cannot overflow b before the reduction.
    vorn_size_t k = n < 5552 ? n : 5552;
    n -= k;
    while (k--) {
      a += *p++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return (b << 16) | a;
}

// The checksum of data as lzop stores it (the first 4 digest bytes,
// big-endian); false when the hash is not available, so nothing is checked.
bool compute(const checksum &c, const uint8_t *data, vorn_size_t n, uint32_t *out) {
  if (c.kind == sum_kind::adler32) {
    *out = adler32(data, n);
    return true;
  }
  const vorn_crypto_md_spec_t *md = c.md;
  if (!md || md->mdlen < 4 || md->mdlen > 64)
    return false;
  uint8_t d[64];
  vorn_crypto_hash(md, d, data, n);
  *out = (uint32_t)d[0] << 24 | (uint32_t)d[1] << 16 | (uint32_t)d[2] << 8 | d[3];
  return true;
}

checksum crc32_sum() {
  const vorn_crypto_md_spec_t *md = vorn_crypto_lookup_md_by_name("crc32");
  vorn_errno = VORN_ERR_NONE;
  return {sum_kind::crc32, md};
}

// A checksum from the flags; CRC-32 wins over Adler-32 for the same data.
checksum choose(uint32_t flags, uint32_t crc_flag, uint32_t adler_flag) {
  if (flags & crc_flag)
    return crc32_sum();
  if (flags & adler_flag)
    return {sum_kind::adler32, nullptr};
  return {sum_kind::none, nullptr};
}

// Decoding state of one lzop file (`vorn_lzofilter`).
struct vorn_lzofilter {
  vorn_file_t file;
  checksum usum, csum;
  vorn_off_t first_block;
  // The current block: where its header lies, the uncompressed offset of its
  // first byte, its sizes and checksums, where its data starts.
  vorn_off_t block_off;
  vorn_off_t ustart;
  uint32_t usize, csize;
  uint32_t ucheck, ccheck;
  vorn_off_t data_off;
  // Its decoded bytes, kept while the reader stays in the block.
  uint8_t *ubuf;
  bool decoded;
};

bool read_at(vorn_file_t f, vorn_off_t off, void *buf, vorn_size_t n) {
  if (vorn_file_seek(f, off) == (vorn_off_t)-1)
    return false;
  vorn_ssize_t got = vorn_file_read(f, buf, n);
  return got >= 0 && (vorn_size_t)got == n;
}

uint32_t be32_at(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Reads the block header at off into the state; false when the file is
// inconsistent there.
bool read_block_header(vorn_lzofilter *lz, vorn_off_t off, vorn_off_t ustart) {
  vorn_file_t f = lz->file;
  lz->block_off = off;
  lz->ustart = ustart;
  lz->decoded = false;
  uint8_t b[4];
  if (!read_at(f, off, b, 4))
    return false;
  lz->usize = be32_at(b);
  off += 4;
  lz->csize = lz->ucheck = lz->ccheck = 0;
  if (lz->usize == 0) {
    // The end marker ends the file.
    lz->data_off = off;
    return off == f->size;
  }
  if (!read_at(f, off, b, 4))
    return false;
  lz->csize = be32_at(b);
  off += 4;
  if (lz->csize > lz->usize)
    return false;
  if (lz->usum.kind != sum_kind::none) {
    if (!read_at(f, off, b, 4))
      return false;
    lz->ucheck = be32_at(b);
    off += 4;
  }
  if (lz->csum.kind != sum_kind::none && lz->csize != lz->usize) {
    if (!read_at(f, off, b, 4))
      return false;
    lz->ccheck = be32_at(b);
    off += 4;
  }
  lz->data_off = off;
  return vorn::range_ok(off, lz->csize, f->size);
}

bool next_block(vorn_lzofilter *lz) {
  return read_block_header(lz, lz->data_off + lz->csize, lz->ustart + lz->usize);
}

// Reads, checks and decodes the current block into ubuf.
bool decode_block(vorn_lzofilter *lz) {
  if (lz->decoded)
    return true;
  vorn_free(lz->ubuf);
  lz->ubuf = (uint8_t *)vorn_malloc(lz->usize);
  if (!lz->ubuf)
    return false;
  vorn::heap_ptr<uint8_t> cbuf;
  uint8_t *comp = lz->ubuf;
  if (lz->csize != lz->usize) {
    cbuf.reset((uint8_t *)vorn_malloc(lz->csize ? lz->csize : 1));
    if (!cbuf)
      return false;
    comp = cbuf.get();
  }
  if (!read_at(lz->file, lz->data_off, comp, lz->csize))
    return false;
  uint32_t v;
  if (lz->csize != lz->usize) {
    if (lz->csum.kind != sum_kind::none && compute(lz->csum, comp, lz->csize, &v) &&
        v != lz->ccheck)
      return false;
    vorn_size_t out = lz->usize;
    if (vorn_lzo1x_decompress(comp, lz->csize, lz->ubuf, &out) != 0 || out != lz->usize)
      return false;
  }
  if (lz->usum.kind != sum_kind::none && compute(lz->usum, lz->ubuf, lz->usize, &v) &&
      v != lz->ucheck)
    return false;
  lz->decoded = true;
  return true;
}

vorn_ssize_t lzo_read(vorn_file_t file, char *buf, vorn_size_t len) {
  vorn_lzofilter *lz = (vorn_lzofilter *)file->data;
  vorn_off_t off = file->offset;
  vorn_size_t done = 0;
  // Blocks are visited in file order: every step moves at least eight bytes
  // on in the file, so a damaged chain ends at its end or in an error.
  if (off < lz->ustart && !read_block_header(lz, lz->first_block, 0))
    goto corrupted;
  while (lz->usize && off >= lz->ustart + lz->usize)
    if (!next_block(lz))
      goto corrupted;
  while (done < len && lz->usize) {
    if (!decode_block(lz))
      goto corrupted;
    {
      vorn_size_t in = (vorn_size_t)(off + done - lz->ustart);
      vorn_size_t n = lz->usize - in;
      if (n > len - done)
        n = len - done;
      memcpy(buf + done, lz->ubuf + in, n);
      done += n;
    }
    if (done < len && !next_block(lz))
      goto corrupted;
  }
  return (vorn_ssize_t)done;

corrupted:
  vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("lzop file corrupted"));
  return -1;
}

vorn_err_t lzo_close(vorn_file_t file) {
  vorn_lzofilter *lz = (vorn_lzofilter *)file->data;
  if (lz) {
    (void)vorn_file_close(lz->file);
    vorn_free(lz->ubuf);
    vorn_free(lz);
  }
  // The device belongs to the inner file and was closed with it.
  file->device = nullptr;
  file->data = nullptr;
  return VORN_ERR_NONE;
}

struct vorn_fs lzofilter_fs = {
    .name = "lzofilter",
    .fs_read = lzo_read,
    .fs_close = lzo_close,
};


vorn_file_t lzo_open(vorn_file_t io, vorn_file_type_t type) {
  if (type & VORN_FILE_TYPE_NO_DECOMPRESS) {
    vorn_errno = VORN_ERR_NONE;
    return io;
  }
  vorn::heap_ptr<vorn_lzofilter> lz((vorn_lzofilter *)vorn_zalloc(sizeof(vorn_lzofilter)));
  if (!lz)
    return nullptr;
  lz->file = io;

  // Header: 34 bytes, the name, the header checksum.
  uint8_t hb[HEADER_SIZE + 255 + 4];
  if (!read_at(io, 0, hb, HEADER_SIZE))
    return vorn_file_filter_pass_through(io);
  const header *h = (const header *)(const void *)hb;
  if (memcmp(h->magic, lzop_magic, sizeof(lzop_magic)) != 0 || h->lib_version < 0x0940 ||
      h->version_needed > 0x2080)
    return vorn_file_filter_pass_through(io);
  if (!read_at(io, HEADER_SIZE, hb + HEADER_SIZE, (vorn_size_t)h->name_len + 4))
    return vorn_file_filter_pass_through(io);
  const uint32_t flags = h->flags;
  lz->usum = choose(flags, F_CRC32_D, F_ADLER32_D);
  lz->csum = choose(flags, F_CRC32_C, F_ADLER32_C);
  checksum hsum = (flags & F_H_CRC32) ? crc32_sum() : checksum{sum_kind::adler32, nullptr};
  const vorn_size_t covered = HEADER_SIZE - sizeof(lzop_magic) + h->name_len;
  uint32_t v;
  if (compute(hsum, hb + sizeof(lzop_magic), covered, &v) &&
      v != be32_at(hb + sizeof(lzop_magic) + covered))
    return vorn_file_filter_pass_through(io);
  lz->first_block = HEADER_SIZE + h->name_len + 4;

  // Walk the block headers: the sizes add up to the file's size, and the end
  // marker must be the last thing in the file. Every block takes at least
  // eight bytes of the file, so the walk ends.
  vorn_off_t total = 0;
  if (!read_block_header(lz.get(), lz->first_block, 0))
    return vorn_file_filter_pass_through(io);
  while (lz->usize) {
    if (!vorn::add_ok<vorn_off_t>(total, lz->usize, &total) || !next_block(lz.get()))
      return vorn_file_filter_pass_through(io);
  }
  if (!read_block_header(lz.get(), lz->first_block, 0))
    return vorn_file_filter_pass_through(io);
  vorn_errno = VORN_ERR_NONE;

  vorn_file_t wrap = (vorn_file_t)vorn_zalloc(sizeof(*wrap));
  if (!wrap)
    return nullptr;
  wrap->device = io->device;
  wrap->fs = &lzofilter_fs;
  wrap->size = total;
  wrap->not_easily_seekable = 1;
  wrap->data = lz.release();
  return wrap;
}

}  // namespace

int vorn_lzo1x_decompress(const uint8_t *in, vorn_size_t in_len, uint8_t *out,
                          vorn_size_t *out_len) {
  unsigned long n = *out_len;
  int rc = lzo1x_decompress_safe(in, in_len, out, &n, nullptr);
  *out_len = n;
  return rc == 0 ? 0 : VORN_ERR_BAD_COMPRESSED_DATA;
}

VORN_MOD_INIT(lzofilter) { vorn_file_filter_register(VORN_FILE_FILTER_LZOPIO, lzo_open); }

VORN_MOD_FINI(lzofilter) { vorn_file_filter_unregister(VORN_FILE_FILTER_LZOPIO); }
