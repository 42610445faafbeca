// SPDX-License-Identifier: GPL-3.0-or-later
// The gzip filter ("gzfilter", filter slot 1): files made by gzip read
// decompressed, one 32 KiB window at a time, with the CRC-32 of every member
// checked when the member ends. The same inflate decodes zlib and raw deflate
// data held in memory for the filesystems that store it.

#include <vorn/cxx/cpp.h>
#include <vorn/mod/crypto.h>
#include <vorn/mod/deflate.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>

namespace {

constexpr unsigned WSIZE = 32768;
constexpr unsigned WMASK = WSIZE - 1;
constexpr vorn_size_t INBUF_SIZE = 8192;

// Two-level Huffman decoding tables: a root table indexed by the next `root`
// bits, whose long codes lead to sub-tables. The capacities are the largest
// tables complete codes of up to 286 literal/length and 30 distance symbols
// need with these root sizes; a code needing more is refused.
constexpr unsigned LIT_ROOT = 9;
constexpr unsigned DIST_ROOT = 6;
constexpr unsigned CL_ROOT = 7;
constexpr unsigned LIT_CAP = 852;
constexpr unsigned DIST_CAP = 592;
constexpr unsigned CL_CAP = 1u << CL_ROOT;
constexpr unsigned MAX_BITS = 15;

enum : uint8_t { H_SYM, H_LINK, H_BAD };
// A symbol (val, its code length in bits) or a link (sub-table at val, indexed
// by bits more bits).
struct hentry {
  uint16_t val;
  uint8_t bits;
  uint8_t kind;
};

struct htable {
  hentry *e;
  unsigned root;
};

const uint16_t len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
const uint8_t len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which the code-length code lengths are stored.
const uint8_t cl_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class st : uint8_t { block_header, stored, codes, member_end, done };

// gzip member header flags.
constexpr uint8_t GZ_CONTINUATION = 0x02;
constexpr uint8_t GZ_EXTRA = 0x04;
constexpr uint8_t GZ_NAME = 0x08;
constexpr uint8_t GZ_COMMENT = 0x10;
constexpr uint8_t GZ_ENCRYPTED = 0x20;
constexpr uint8_t GZ_RESERVED = 0xc0;

// Decompression state of one stream (a gzip file or a buffer in memory).
struct vorn_gzfilter {
  vorn_file_t file;  // inner file; null for memory input
  bool gzip;         // members with headers and CRC trailers follow each other
  bool check_crc;    // off while the size is measured at open
  vorn_off_t data_offset;
  // Input buffer: the whole input in memory, or 8192-byte pieces of the file.
  const uint8_t *in;
  vorn_size_t in_len, in_idx;
  vorn_off_t in_next;  // file offset of the byte after the buffer
  bool io_error;       // the inner file failed a read; its error stands
  uint8_t *inbuf;
  // Output: uncompressed bytes produced so far; the last 32 KiB of them are in
  // the window at their offset modulo 32768.
  vorn_off_t saved_offset;
  uint8_t *window;
  uint64_t member_produced;  // bytes of the current member (matches reach back this far)
  uint64_t bb;               // bit buffer, next bit lowest
  unsigned bk;               // bits in bb (above them may sit a copy of the next input bits)
  bool last;
  st state;
  uint32_t stored_left;
  unsigned copy_len, copy_dist;
  hentry lit[LIT_CAP];
  hentry dist[DIST_CAP];
  htable lit_t, dist_t;
  // CRC-32 of the current member.
  const vorn_crypto_md_spec_t *crc;
  void *crc_ctx;
  unsigned crc_from;  // window index of the first byte not yet hashed
  // Size field of the last member's trailer, read at open.
  uint32_t stored_size;
};

// Damaged deflate data: the error, and -1 for the caller to return.
#define BAD(msg) (vorn_error(VORN_ERR_BAD_COMPRESSED_DATA, msg), -1)

// The input ran out; a failed read of the inner file keeps its own error.
int premature(vorn_gzfilter *gz) {
  if (!gz->io_error)
    vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("premature end of compressed"));
  return -1;
}

// Loads the next piece of the inner file; false at its end or on a read error.
bool refill(vorn_gzfilter *gz) {
  if (!gz->file || gz->io_error)
    return false;
  if (gz->in_next >= gz->file->size)
    return false;
  if (vorn_file_seek(gz->file, gz->in_next) == (vorn_off_t)-1) {
    gz->io_error = true;
    return false;
  }
  vorn_ssize_t got = vorn_file_read(gz->file, gz->inbuf, INBUF_SIZE);
  if (got <= 0) {
    gz->io_error = got < 0;
    return false;
  }
  gz->in = gz->inbuf;
  gz->in_len = (vorn_size_t)got;
  gz->in_idx = 0;
  gz->in_next += (vorn_off_t)got;
  return true;
}

// Fills the bit buffer to at least n bits (n <= 57); false when the input ends first.
inline bool need(vorn_gzfilter *gz, unsigned n) {
  while (gz->bk < n) {
    if (gz->in_idx == gz->in_len && !refill(gz))
      return false;
    gz->bb |= (uint64_t)gz->in[gz->in_idx++] << gz->bk;
    gz->bk += 8;
  }
  return true;
}

// Tops the bit buffer up as far as the input allows.
inline void fill(vorn_gzfilter *gz) {
  if (gz->in_len - gz->in_idx >= 8 && gz->bk <= 56) {
    // Fast path: whole bytes straight from the buffer.
    while (gz->bk <= 56) {
      gz->bb |= (uint64_t)gz->in[gz->in_idx++] << gz->bk;
      gz->bk += 8;
    }
    return;
  }
  (void)need(gz, 57);
}

// n bits (n <= 16) as a number, or -1 at the end of the input.
inline int getbits(vorn_gzfilter *gz, unsigned n) {
  if (!need(gz, n))
    return premature(gz);
  int v = (int)(gz->bb & ((1u << n) - 1));
  gz->bb >>= n;
  gz->bk -= n;
  return v;
}

// One byte at a byte boundary, or -1 at the end of the input (no error set).
int try_byte(vorn_gzfilter *gz) {
  if (!need(gz, 8))
    return -1;
  int v = (int)(gz->bb & 0xff);
  gz->bb >>= 8;
  gz->bk -= 8;
  return v;
}

// The next symbol of a Huffman code, or -1 with the error set.
inline int decode(vorn_gzfilter *gz, const htable &t) {
  if (gz->bk < MAX_BITS)
    fill(gz);
  hentry e = t.e[gz->bb & ((1u << t.root) - 1)];
  if (e.kind == H_LINK)
    e = t.e[e.val + ((gz->bb >> t.root) & ((1u << e.bits) - 1))];
  if (e.kind == H_BAD)
    return gz->bk < MAX_BITS ? premature(gz) : BAD(N_("an unused code found"));
  if (e.bits > gz->bk)
    return premature(gz);
  gz->bb >>= e.bits;
  gz->bk -= e.bits;
  return e.val;
}

// Canonical Huffman table from code lengths (0 = unused symbol). Over-full
// codes are refused; incomplete ones are kept and their unused codes marked.
bool build(const uint8_t *lens, unsigned n, unsigned root, hentry *tab, unsigned cap, htable *out) {
  unsigned count[MAX_BITS + 1] = {};
  for (unsigned i = 0; i < n; i++)
    count[lens[i]]++;
  count[0] = 0;
  int left = 1;
  for (unsigned l = 1; l <= MAX_BITS; l++) {
    left = (left << 1) - (int)count[l];
    if (left < 0) {
      vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("failed in building a Huffman code table"));
      return false;
    }
  }
  unsigned next[MAX_BITS + 2];
  unsigned code = 0;
  for (unsigned l = 1; l <= MAX_BITS; l++) {
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  const unsigned rsize = 1u << root;
  for (unsigned i = 0; i < rsize; i++)
    tab[i] = {0, 0, H_BAD};

  // Codes are sent most significant bit first; the tables are indexed by the
  // bit-reversed code as it comes out of the bit buffer.
  uint16_t rev[320];
  uint8_t longest[1u << LIT_ROOT] = {};
  for (unsigned s = 0; s < n; s++) {
    unsigned l = lens[s];
    if (!l)
      continue;
    unsigned c = next[l]++, r = 0;
    for (unsigned b = 0; b < l; b++)
      r |= ((c >> b) & 1) << (l - 1 - b);
    rev[s] = (uint16_t)r;
    if (l > root && longest[r & (rsize - 1)] < l)
      longest[r & (rsize - 1)] = (uint8_t)l;
  }
  unsigned used = rsize;
  for (unsigned p = 0; p < rsize; p++) {
    if (!longest[p])
      continue;
    unsigned sub = longest[p] - root;
    if (used + (1u << sub) > cap) {
      vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("failed in building a Huffman code table"));
      return false;
    }
    tab[p] = {(uint16_t)used, (uint8_t)sub, H_LINK};
    for (unsigned i = 0; i < (1u << sub); i++)
      tab[used + i] = {0, 0, H_BAD};
    used += 1u << sub;
  }
  for (unsigned s = 0; s < n; s++) {
    unsigned l = lens[s];
    if (!l)
      continue;
    unsigned r = rev[s];
    if (l <= root) {
      for (unsigned i = r; i < rsize; i += 1u << l)
        tab[i] = {(uint16_t)s, (uint8_t)l, H_SYM};
    } else {
      const hentry &link = tab[r & (rsize - 1)];
      for (unsigned i = r >> root; i < (1u << link.bits); i += 1u << (l - root))
        tab[link.val + i] = {(uint16_t)s, (uint8_t)l, H_SYM};
    }
  }
  out->e = tab;
  out->root = root;
  return true;
}

bool build_fixed(vorn_gzfilter *gz) {
  uint8_t lens[288];
  for (unsigned i = 0; i < 288; i++)
    lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  uint8_t dl[32];
  for (unsigned i = 0; i < 32; i++)
    dl[i] = 5;
  return build(lens, 288, LIT_ROOT, gz->lit, LIT_CAP, &gz->lit_t) &&
         build(dl, 32, DIST_ROOT, gz->dist, DIST_CAP, &gz->dist_t);
}

bool build_dynamic(vorn_gzfilter *gz) {
  int hlit = getbits(gz, 5), hdist = getbits(gz, 5), hclen = getbits(gz, 4);
  if (hlit < 0 || hdist < 0 || hclen < 0)
    return false;
  unsigned nlit = (unsigned)hlit + 257, ndist = (unsigned)hdist + 1, ncl = (unsigned)hclen + 4;
  if (nlit > 286 || ndist > 30) {
    vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("too many codes found"));
    return false;
  }
  uint8_t cl[19] = {};
  for (unsigned i = 0; i < ncl; i++) {
    int v = getbits(gz, 3);
    if (v < 0)
      return false;
    cl[cl_order[i]] = (uint8_t)v;
  }
  hentry cltab[CL_CAP];
  htable clt;
  if (!build(cl, 19, CL_ROOT, cltab, CL_CAP, &clt))
    return false;

  uint8_t lens[286 + 30];
  unsigned total = nlit + ndist, i = 0;
  while (i < total) {
    int sym = decode(gz, clt);
    if (sym < 0)
      return false;
    if (sym < 16) {
      lens[i++] = (uint8_t)sym;
      continue;
    }
    unsigned rep;
    uint8_t val = 0;
    int extra;
    if (sym == 16) {
      if (i == 0) {
        vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("failed in building a Huffman code table"));
        return false;
      }
      val = lens[i - 1];
      extra = getbits(gz, 2);
      rep = 3;
    } else if (sym == 17) {
      extra = getbits(gz, 3);
      rep = 3;
    } else {
      extra = getbits(gz, 7);
      rep = 11;
    }
    if (extra < 0)
      return false;
    rep += (unsigned)extra;
    if (rep > total - i) {
      vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("too many codes found"));
      return false;
    }
    while (rep--)
      lens[i++] = val;
  }
  // Without an end-of-block code the block could never end.
  if (lens[256] == 0) {
    vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("failed in building a Huffman code table"));
    return false;
  }
  return build(lens, nlit, LIT_ROOT, gz->lit, LIT_CAP, &gz->lit_t) &&
         build(lens + nlit, ndist, DIST_ROOT, gz->dist, DIST_CAP, &gz->dist_t);
}

void crc_feed(vorn_gzfilter *gz, unsigned to) {
  if (gz->crc_ctx && gz->check_crc && to > gz->crc_from)
    gz->crc->write(gz->crc_ctx, gz->window + gz->crc_from, to - gz->crc_from);
  gz->crc_from = to;
}

void crc_restart(vorn_gzfilter *gz) {
  if (gz->crc_ctx)
    gz->crc->init(gz->crc_ctx);
}

// Reads a gzip member header at the current (byte-aligned) input position;
// false when the input ends or it is not a header this filter decodes.
bool read_member_header(vorn_gzfilter *gz) {
  int h[10];
  for (int &b : h)
    if ((b = try_byte(gz)) < 0)
      return false;
  if (h[0] != 0x1f || (h[1] != 0x8b && h[1] != 0x9e) || h[2] != 8)
    return false;
  uint8_t flags = (uint8_t)h[3];
  if (flags & (GZ_CONTINUATION | GZ_ENCRYPTED | GZ_RESERVED))
    return false;
  if (flags & GZ_EXTRA) {
    int lo = try_byte(gz), hi = try_byte(gz);
    if (lo < 0 || hi < 0)
      return false;
    for (unsigned n = (unsigned)lo | ((unsigned)hi << 8); n; n--)
      if (try_byte(gz) < 0)
        return false;
  }
  const uint8_t strings[] = {GZ_NAME, GZ_COMMENT};
  for (uint8_t f : strings) {
    if (!(flags & f))
      continue;
    int c;
    do {
      if ((c = try_byte(gz)) < 0)
        return false;
    } while (c);
  }
  return true;
}

// The input offset of the next unread byte (the bit buffer holds whole bytes
// whenever this is asked).
vorn_off_t input_pos(const vorn_gzfilter *gz) {
  vorn_off_t end = gz->file ? gz->in_next : (vorn_off_t)gz->in_len;
  return end - (gz->in_len - gz->in_idx) - gz->bk / 8;
}

// Restarts decoding at the start of the deflate data.
vorn_err_t init_decoding(vorn_gzfilter *gz) {
  gz->saved_offset = 0;
  gz->member_produced = 0;
  gz->bb = 0;
  gz->bk = 0;
  gz->last = false;
  gz->state = st::block_header;
  gz->stored_left = 0;
  gz->copy_len = 0;
  gz->io_error = false;
  gz->lit_t = {};
  gz->dist_t = {};
  if (gz->file) {
    gz->in_len = gz->in_idx = 0;
    gz->in_next = gz->data_offset;
  } else {
    if (gz->data_offset > gz->in_len)
      return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to seek outside of the file"));
    gz->in_idx = (vorn_size_t)gz->data_offset;
  }
  crc_restart(gz);
  return VORN_ERR_NONE;
}

// Ends a member: checks its CRC-32 against the trailer and looks for another
// member behind it. Bytes after the last member that are no gzip header are
// ignored, as gzip itself does.
bool end_member(vorn_gzfilter *gz, unsigned w) {
  crc_feed(gz, w);
  if (!gz->gzip) {
    gz->state = st::done;
    return true;
  }
  // The trailer starts at the next byte boundary.
  gz->bb >>= gz->bk & 7;
  gz->bk &= ~7u;
  uint8_t t[8];
  for (uint8_t &b : t) {
    int v = getbits(gz, 8);
    if (v < 0)
      return false;
    b = (uint8_t)v;
  }
  uint32_t stored = (uint32_t)t[0] | (uint32_t)t[1] << 8 | (uint32_t)t[2] << 16 |
                    (uint32_t)t[3] << 24;
  if (gz->crc_ctx && gz->check_crc) {
    gz->crc->final(gz->crc_ctx);
    const uint8_t *d = gz->crc->read(gz->crc_ctx);
    uint32_t computed =
        (uint32_t)d[0] << 24 | (uint32_t)d[1] << 16 | (uint32_t)d[2] << 8 | (uint32_t)d[3];
    if (computed != stored) {
      vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("checksum mismatch %08x/%08x"), stored,
                 computed);
      return false;
    }
  }
  if (!read_member_header(gz)) {
    if (gz->io_error)
      return false;
    gz->state = st::done;
    return true;
  }
  gz->last = false;
  gz->member_produced = 0;
  gz->state = st::block_header;
  crc_restart(gz);
  return true;
}

constexpr unsigned MAX_MATCH = 258;
// Input the fast loop may look at in one step: a full 64-bit load.
constexpr vorn_size_t FAST_INPUT = 16;

inline uint64_t load_le64(const uint8_t *p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

// Decodes literal/length codes while there is room for a whole match in the
// window and a whole load of input, with the state in locals. Stops without
// consuming anything at a symbol it does not handle (bad codes, a distance
// before the start), which the careful path then decodes and reports. True
// when the end of the block was decoded.
bool fast_codes(vorn_gzfilter *gz, uint8_t *__restrict win, unsigned *wp) {
  uint64_t bb = gz->bb;
  unsigned bk = gz->bk;
  const uint8_t *in = gz->in;
  vorn_size_t idx = gz->in_idx;
  const vorn_size_t end = gz->in_len;
  const hentry *lt = gz->lit_t.e, *dt = gz->dist_t.e;
  const unsigned lroot = gz->lit_t.root, droot = gz->dist_t.root;
  const uint64_t lmask = (1u << lroot) - 1, dmask = (1u << droot) - 1;
  uint64_t produced = gz->member_produced;
  unsigned w = *wp;
  bool block_end = false;
  while (w + MAX_MATCH <= WSIZE && end - idx >= FAST_INPUT) {
    // At least 56 bits: a length code with its extra bits and a distance
    // code with its extra bits take at most 48.
    bb |= load_le64(in + idx) << bk;
    idx += (63 - bk) >> 3;
    bk |= 56;
    hentry e = lt[bb & lmask];
    if (e.kind == H_LINK)
      e = lt[e.val + ((bb >> lroot) & ((1u << e.bits) - 1))];
    if (e.kind != H_SYM)
      break;
    if (e.val < 256) {
      win[w++] = (uint8_t)e.val;
      produced++;
      bb >>= e.bits;
      bk -= e.bits;
      continue;
    }
    if (e.val == 256) {
      bb >>= e.bits;
      bk -= e.bits;
      block_end = true;
      break;
    }
    unsigned ls = e.val - 257u;
    if (ls >= 29)
      break;
    unsigned used = e.bits;
    unsigned len = len_base[ls] + (unsigned)((bb >> used) & ((1u << len_extra[ls]) - 1));
    used += len_extra[ls];
    const uint64_t rest = bb >> used;
    hentry de = dt[rest & dmask];
    if (de.kind == H_LINK)
      de = dt[de.val + ((rest >> droot) & ((1u << de.bits) - 1))];
    if (de.kind != H_SYM || de.val >= 30)
      break;
    used += de.bits;
    unsigned d = dist_base[de.val] + (unsigned)((bb >> used) & ((1u << dist_extra[de.val]) - 1));
    used += dist_extra[de.val];
    if (d > produced)
      break;
    bb >>= used;
    bk -= used;
    produced += len;
    uint8_t *dst = win + w;
    if (d <= w && d >= 8) {
      // Eight bytes at a time: each piece reads only bytes already written.
      const uint8_t *src = dst - d;
      unsigned n = len;
      for (; n >= 8; n -= 8, dst += 8, src += 8)
        __builtin_memcpy(dst, src, 8);
      while (n--)
        *dst++ = *src++;
    } else {
      for (unsigned k = 0; k < len; k++)
        win[w + k] = win[(w + k - d) & WMASK];
    }
    w += len;
  }
  gz->bb = bb;
  gz->bk = bk;
  gz->in_idx = idx;
  gz->member_produced = produced;
  *wp = w;
  return block_end;
}

// Decodes up to the end of the window (the next multiple of 32768 bytes of
// output): the count produced, 0 once the stream has ended, -1 on damage.
vorn_ssize_t inflate_window(vorn_gzfilter *gz) {
  uint8_t *win = gz->window;
  const unsigned start = (unsigned)(gz->saved_offset & WMASK);
  unsigned w = start;
  gz->crc_from = start;
  while (w < WSIZE && gz->state != st::done) {
    switch (gz->state) {
      case st::block_header: {
        if (gz->last) {
          gz->state = st::member_end;
          break;
        }
        int v = getbits(gz, 3);
        if (v < 0)
          return -1;
        gz->last = v & 1;
        switch (v >> 1) {
          case 0: {
            gz->bb >>= gz->bk & 7;
            gz->bk &= ~7u;
            int len = getbits(gz, 16), nlen = getbits(gz, 16);
            if (len < 0 || nlen < 0)
              return -1;
            if ((unsigned)len != (~(unsigned)nlen & 0xffff))
              return BAD(N_("the length of a stored block does not match"));
            gz->stored_left = (uint32_t)len;
            gz->state = st::stored;
            break;
          }
          case 1:
            if (!build_fixed(gz))
              return -1;
            gz->state = st::codes;
            break;
          case 2:
            if (!build_dynamic(gz))
              return -1;
            gz->state = st::codes;
            break;
          default:
            vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("unknown block type %d"), v >> 1);
            return -1;
        }
        break;
      }
      case st::stored: {
        while (gz->stored_left && w < WSIZE) {
          if (gz->bk >= 8) {
            win[w++] = (uint8_t)gz->bb;
            gz->bb >>= 8;
            gz->bk -= 8;
            gz->stored_left--;
            gz->member_produced++;
            continue;
          }
          // The bit buffer is empty, but may still hold bits of the bytes
          // about to be copied past it (the fast loop loads ahead).
          gz->bb = 0;
          if (gz->in_idx == gz->in_len && !refill(gz))
            return premature(gz);
          vorn_size_t n = gz->in_len - gz->in_idx;
          if (n > gz->stored_left)
            n = gz->stored_left;
          if (n > WSIZE - w)
            n = WSIZE - w;
          memcpy(win + w, gz->in + gz->in_idx, n);
          gz->in_idx += n;
          w += (unsigned)n;
          gz->stored_left -= (uint32_t)n;
          gz->member_produced += n;
        }
        if (!gz->stored_left)
          gz->state = st::block_header;
        break;
      }
      case st::codes: {
        while (w < WSIZE) {
          if (gz->copy_len) {
            unsigned n = gz->copy_len;
            if (n > WSIZE - w)
              n = WSIZE - w;
            const unsigned d = gz->copy_dist;
            for (unsigned k = 0; k < n; k++, w++)
              win[w] = win[(w - d) & WMASK];
            gz->copy_len -= n;
            gz->member_produced += n;
            continue;
          }
          if (WSIZE - w >= MAX_MATCH && gz->in_len - gz->in_idx >= FAST_INPUT) {
            if (fast_codes(gz, win, &w)) {
              gz->state = st::block_header;
              break;
            }
            if (w >= WSIZE)
              break;
          }
          // One symbol the careful way: near the ends of the window or the
          // input, and whatever the fast loop left to report.
          int sym = decode(gz, gz->lit_t);
          if (sym < 0)
            return -1;
          if (sym < 256) {
            win[w++] = (uint8_t)sym;
            gz->member_produced++;
            continue;
          }
          if (sym == 256) {
            gz->state = st::block_header;
            break;
          }
          sym -= 257;
          if (sym >= 29)
            return BAD(N_("an unused code found"));
          int e = getbits(gz, len_extra[sym]);
          if (e < 0)
            return -1;
          unsigned len = len_base[sym] + (unsigned)e;
          int ds = decode(gz, gz->dist_t);
          if (ds < 0)
            return -1;
          if (ds >= 30)
            return BAD(N_("an unused code found"));
          e = getbits(gz, dist_extra[ds]);
          if (e < 0)
            return -1;
          unsigned d = dist_base[ds] + (unsigned)e;
          if (d > gz->member_produced)
            return BAD(N_("too much data"));
          gz->copy_len = len;
          gz->copy_dist = d;
        }
        break;
      }
      case st::member_end:
        if (!end_member(gz, w))
          return -1;
        gz->crc_from = w;
        break;
      case st::done:
        break;
    }
  }
  crc_feed(gz, w);
  gz->saved_offset += w - start;
  return (vorn_ssize_t)(w - start);
}

// Copies the decoded bytes [offset, offset + len) to buf, decoding on as far
// as needed (from the start again when they have left the window). The count
// copied, short only when the stream ends; -1 on damage.
vorn_ssize_t produce(vorn_gzfilter *gz, vorn_off_t offset, uint8_t *buf, vorn_size_t len) {
  if (gz->saved_offset > WSIZE && offset < gz->saved_offset - WSIZE &&
      init_decoding(gz) != VORN_ERR_NONE)
    return -1;
  vorn_size_t done = 0;
  while (done < len) {
    vorn_off_t pos = offset + done;
    if (pos >= gz->saved_offset) {
      vorn_ssize_t n = inflate_window(gz);
      if (n < 0)
        return -1;
      if (n == 0)
        break;
      continue;
    }
    unsigned idx = (unsigned)(pos & WMASK);
    vorn_size_t n = len - done;
    if (n > gz->saved_offset - pos)
      n = (vorn_size_t)(gz->saved_offset - pos);
    if (n > WSIZE - idx)
      n = WSIZE - idx;
    if (buf)
      memcpy(buf + done, gz->window + idx, n);
    done += n;
  }
  return (vorn_ssize_t)done;
}

void free_state(vorn_gzfilter *gz) {
  if (!gz)
    return;
  vorn_free(gz->crc_ctx);
  vorn_free(gz->window);
  vorn_free(gz->inbuf);
  vorn_free(gz);
}

vorn_gzfilter *new_state(bool file_input) {
  vorn_gzfilter *gz = (vorn_gzfilter *)vorn_zalloc(sizeof(vorn_gzfilter));
  if (!gz)
    return nullptr;
  gz->window = (uint8_t *)vorn_malloc(WSIZE);
  if (file_input)
    gz->inbuf = (uint8_t *)vorn_malloc(INBUF_SIZE);
  if (!gz->window || (file_input && !gz->inbuf)) {
    free_state(gz);
    return nullptr;
  }
  gz->check_crc = true;
  return gz;
}

vorn_ssize_t gz_read(vorn_file_t file, char *buf, vorn_size_t len) {
  vorn_gzfilter *gz = (vorn_gzfilter *)file->data;
  vorn_ssize_t n = produce(gz, file->offset, (uint8_t *)buf, len);
  if (n >= 0 && (vorn_size_t)n < len) {
    if (vorn_errno == VORN_ERR_NONE)
      vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("premature end of compressed"));
    return -1;
  }
  return n;
}

vorn_err_t gz_close(vorn_file_t file) {
  vorn_gzfilter *gz = (vorn_gzfilter *)file->data;
  if (gz) {
    (void)vorn_file_close(gz->file);
    free_state(gz);
  }
  // The device belongs to the inner file and was closed with it.
  file->device = nullptr;
  file->data = nullptr;
  return VORN_ERR_NONE;
}

struct vorn_fs gzfilter_fs = {
    .name = "gzfilter",
    .fs_read = gz_read,
    .fs_close = gz_close,
};


vorn_file_t gz_open(vorn_file_t io, vorn_file_type_t type) {
  if (type & VORN_FILE_TYPE_NO_DECOMPRESS) {
    vorn_errno = VORN_ERR_NONE;
    return io;
  }
  vorn_gzfilter *gz = new_state(true);
  if (!gz)
    return nullptr;
  struct owner {
    vorn_gzfilter *p;
    ~owner() { free_state(p); }
  } own{gz};
  gz->file = io;
  gz->gzip = true;

  // The header, read through the decoder's own input.
  gz->in_next = 0;
  if (!read_member_header(gz))
    return vorn_file_filter_pass_through(io);
  gz->data_offset = input_pos(gz);

  uint8_t t[8];
  vorn_off_t trailer;
  if (io->size < 8 || (trailer = io->size - 8) < gz->data_offset ||
      vorn_file_seek(io, trailer) == (vorn_off_t)-1 || vorn_file_read(io, t, 8) != 8)
    return vorn_file_filter_pass_through(io);
  gz->stored_size = (uint32_t)t[4] | (uint32_t)t[5] << 8 | (uint32_t)t[6] << 16 |
                    (uint32_t)t[7] << 24;

  gz->crc = vorn_crypto_lookup_md_by_name("crc32");
  vorn_errno = VORN_ERR_NONE;
  if (gz->crc) {
    gz->crc_ctx = vorn_malloc(gz->crc->contextsize);
    if (!gz->crc_ctx)
      return nullptr;
  } else {
    vorn_dprintf("gzfilter", "no crc32 hash: member checksums are not checked\n");
  }

  // The trailer holds the size of the last member only (modulo 2^32): a file
  // of several members is measured by decoding it once. A stream that cannot
  // be decoded keeps the trailer's size, and its reads report the damage.
  vorn_off_t size = gz->stored_size;
  gz->check_crc = false;
  if (init_decoding(gz) == VORN_ERR_NONE) {
    vorn_ssize_t n;
    while ((n = inflate_window(gz)) > 0)
      ;
    if (n == 0)
      size = gz->saved_offset;
  }
  gz->check_crc = true;
  vorn_errno = VORN_ERR_NONE;
  if (init_decoding(gz) != VORN_ERR_NONE)
    return vorn_file_filter_pass_through(io);

  vorn_file_t wrap = (vorn_file_t)vorn_zalloc(sizeof(*wrap));
  if (!wrap)
    return nullptr;
  wrap->device = io->device;
  wrap->fs = &gzfilter_fs;
  wrap->size = size;
  wrap->not_easily_seekable = 1;
  wrap->data = gz;
  own.p = nullptr;
  return wrap;
}

// Decodes memory input from data_offset into output, dropping the first off bytes.
vorn_ssize_t decompress_memory(const char *input, vorn_size_t insize, vorn_off_t data_offset,
                               vorn_off_t off, char *output, vorn_size_t outsize) {
  vorn_gzfilter *gz = new_state(false);
  if (!gz)
    return -1;
  gz->in = (const uint8_t *)input;
  gz->in_len = insize;
  gz->data_offset = data_offset;
  vorn_ssize_t n = -1;
  if (init_decoding(gz) == VORN_ERR_NONE)
    n = produce(gz, off, (uint8_t *)output, outsize);
  free_state(gz);
  return n;
}

}  // namespace

// zlib data: header checked (method 8, check bits, no preset dictionary),
// Adler-32 trailer ignored.
vorn_ssize_t vorn_zlib_decompress(const char *input, vorn_size_t insize, vorn_off_t off,
                                  char *output, vorn_size_t outsize) {
  if (insize < 2 || ((uint8_t)input[0] & 0x0f) != 8 ||
      (((unsigned)(uint8_t)input[0] << 8) | (uint8_t)input[1]) % 31 != 0 ||
      ((uint8_t)input[1] & 0x20)) {
    vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("unsupported gzip format"));
    return -1;
  }
  return decompress_memory(input, insize, 2, off, output, outsize);
}

// Raw deflate data from its first byte.
vorn_ssize_t vorn_deflate_decompress(const char *input, vorn_size_t insize, vorn_off_t off,
                                     char *output, vorn_size_t outsize) {
  return decompress_memory(input, insize, 0, off, output, outsize);
}

VORN_MOD_INIT(gzfilter) { vorn_file_filter_register(VORN_FILE_FILTER_GZIO, gz_open); }

VORN_MOD_FINI(gzfilter) { vorn_file_filter_unregister(VORN_FILE_FILTER_GZIO); }
