// SPDX-License-Identifier: GPL-3.0-or-later
// The gzip filter ("gzfilter", filter slot 1): files made by gzip read
// decompressed, one 32 KiB window at a time, with the CRC-32 and the size of
// every member checked when the member ends. The same inflate decodes zlib
// (Adler-32 checked) and raw deflate data held in memory for the filesystems
// that store it.
//
// Decoding writes straight into a linear buffer that holds the 32 KiB a match
// may reach back to: the caller's output for memory input, else a window
// buffer that slides when full. A fast loop decodes literals and matches with
// a 64-bit bit buffer refilled eight bytes at a time while there is room for
// a whole match and a whole load of input; near the ends, a careful path
// decodes one symbol at a time with exact checks.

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
// The window buffer: the last 32 KiB and room for three more windows, so the
// history is moved down once per three windows decoded.
constexpr unsigned WBUF = 4 * WSIZE;
constexpr vorn_size_t INBUF_SIZE = 8192;
// Room for a read and the unread tail of the previous one.
constexpr vorn_size_t INBUF_CAP = INBUF_SIZE + 16;

// Table entries, one 32-bit word each:
//   bits 0-7    code length in bits
//   bits 8-11   kind: literal (or code-length symbol), length or distance
//               code (base and extra bits), end of block, link to a sub-table;
//               none of them is an unused code (with its length when it is
//               the code of a symbol deflate leaves unused)
//   bits 12-15  extra bits of a length or distance; index bits of a sub-table
//   bits 16-31  literal, base, or the sub-table's offset
constexpr uint32_t E_LIT = 1u << 8, E_CODE = 1u << 9, E_EOB = 1u << 10, E_LINK = 1u << 11;
constexpr uint32_t E_KINDS = E_LIT | E_CODE | E_EOB | E_LINK;

constexpr uint32_t ent(uint32_t val, unsigned extra, uint32_t kind) {
  return val << 16 | extra << 12 | kind;
}
inline unsigned e_len(uint32_t e) { return e & 0xff; }
inline unsigned e_extra(uint32_t e) { return (e >> 12) & 15; }
inline unsigned e_val(uint32_t e) { return e >> 16; }

// Root table sizes (bits) and table capacities: the root table and one
// sub-table per symbol whose code is longer than the root, each of at most
// 2^(15 - root) entries, so that no code of up to 288 or 32 symbols overflows.
constexpr unsigned MAX_BITS = 15;
constexpr unsigned LIT_ROOT = 11;
constexpr unsigned DIST_ROOT = 8;
constexpr unsigned CL_ROOT = 7;
constexpr unsigned LIT_CAP = (1u << LIT_ROOT) + 288 * (1u << (MAX_BITS - LIT_ROOT));
constexpr unsigned DIST_CAP = (1u << DIST_ROOT) + 32 * (1u << (MAX_BITS - DIST_ROOT));
constexpr unsigned CL_CAP = 1u << CL_ROOT;

struct htable {
  const uint32_t *e;
  unsigned root;
  uint32_t mask;
};

constexpr uint16_t len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which the code-length code lengths are stored.
constexpr uint8_t cl_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// What each symbol of the three alphabets decodes to (without its code
// length); 0 for the symbols deflate leaves unused (literal/length 286 and
// 287, distances 30 and 31).
struct symbol_entries {
  uint32_t lit[288];
  uint32_t dist[32];
  uint32_t cl[19];
  constexpr symbol_entries() : lit(), dist(), cl() {
    for (unsigned s = 0; s < 256; s++)
      lit[s] = ent(s, 0, E_LIT);
    lit[256] = ent(0, 0, E_EOB);
    for (unsigned s = 0; s < 29; s++)
      lit[257 + s] = ent(len_base[s], len_extra[s], E_CODE);
    for (unsigned s = 0; s < 30; s++)
      dist[s] = ent(dist_base[s], dist_extra[s], E_CODE);
    for (unsigned s = 0; s < 19; s++)
      cl[s] = ent(s, 0, E_LIT);
  }
};
constexpr symbol_entries SYMS{};

enum class st : uint8_t { block_header, stored, codes, member_end, zlib_end, done };

// gzip member header flags.
constexpr uint8_t GZ_CONTINUATION = 0x02;
constexpr uint8_t GZ_EXTRA = 0x04;
constexpr uint8_t GZ_NAME = 0x08;
constexpr uint8_t GZ_COMMENT = 0x10;
constexpr uint8_t GZ_ENCRYPTED = 0x20;
constexpr uint8_t GZ_RESERVED = 0xc0;

enum class format : uint8_t { raw, zlib, gzip };

// Decompression state of one stream (a gzip file or a buffer in memory).
struct vorn_gzfilter {
  vorn_file_t file;  // inner file; null for memory input
  format fmt;
  // Counting the decoded size at open: matches and stored bytes are not
  // copied and no checksum is computed.
  bool measuring;
  bool broken;  // a read failed part-way: the next one starts again
  vorn_off_t data_offset;
  vorn_off_t size;  // the wrapper's size (file input)
  // Input buffer: the whole input in memory, or 8192-byte pieces of the file.
  const uint8_t *in;
  vorn_size_t in_len, in_idx;
  vorn_off_t in_next;  // file offset of the byte after the buffer
  bool io_error;       // the inner file failed a read; its error stands
  uint8_t *inbuf;
  // Output: the bytes [saved_offset - fill, saved_offset) of the stream are
  // window[0, fill).
  vorn_off_t saved_offset;
  uint8_t *window;
  unsigned fill;
  uint64_t member_produced;  // bytes of the current member (matches reach back this far)
  uint64_t bb;               // bit buffer, next bit lowest
  unsigned bk;               // bits in bb (above them may sit a copy of the next input bits)
  bool last;
  bool fixed_tables;  // the tables hold the fixed codes
  st state;
  uint32_t stored_left;
  unsigned copy_len, copy_dist;
  htable lit_t, dist_t;
  // CRC-32 of the current gzip member, Adler-32 of a zlib stream.
  const vorn_crypto_md_spec_t *crc;
  void *crc_ctx;
  uint32_t adler;
  // Size field of the last member's trailer, read at open.
  uint32_t stored_size;
  uint32_t lit[LIT_CAP];
  uint32_t dist[DIST_CAP];
};

// Damaged deflate data: the error, and false for the caller to return.
bool bad(const char *msg) {
  vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, msg);
  return false;
}

// The input ran out; a failed read of the inner file keeps its own error.
bool premature(vorn_gzfilter *gz) {
  if (!gz->io_error)
    vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("premature end of compressed"));
  return false;
}

bool mismatch(uint32_t stored, uint32_t computed) {
  vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("checksum mismatch %08x/%08x"), stored, computed);
  return false;
}

uint32_t adler32_update(uint32_t adler, const uint8_t *p, vorn_size_t n) {
  uint32_t a = adler & 0xffff, b = adler >> 16;
  while (n) {
    // 5552 bytes is the most that cannot overflow b before the reduction.
    vorn_size_t k = n < 5552 ? n : 5552;
    n -= k;
    for (; k >= 4; k -= 4, p += 4) {
      a += p[0];
      b += a;
      a += p[1];
      b += a;
      a += p[2];
      b += a;
      a += p[3];
      b += a;
    }
    while (k--) {
      a += *p++;
      b += a;
    }
    a %= 65521;
    b %= 65521;
  }
  return b << 16 | a;
}

// Loads more of the inner file behind the unread bytes of the buffer; false
// at its end or on a read error.
bool top_up(vorn_gzfilter *gz) {
  if (!gz->file || gz->io_error || gz->in_next >= gz->file->size)
    return false;
  vorn_size_t rem = gz->in_len - gz->in_idx;
  if (rem)
    memmove(gz->inbuf, gz->in + gz->in_idx, rem);
  gz->in = gz->inbuf;
  gz->in_len = rem;
  gz->in_idx = 0;
  if (vorn_file_seek(gz->file, gz->in_next) == (vorn_off_t)-1) {
    gz->io_error = true;
    return false;
  }
  vorn_ssize_t got = vorn_file_read(gz->file, gz->inbuf + rem, INBUF_SIZE);
  if (got <= 0) {
    gz->io_error = got < 0;
    return false;
  }
  gz->in_len += (vorn_size_t)got;
  gz->in_next += (vorn_off_t)got;
  return true;
}

// Fills the bit buffer to at least n bits (n <= 57); false when the input ends first.
inline bool need(vorn_gzfilter *gz, unsigned n) {
  while (gz->bk < n) {
    if (gz->in_idx == gz->in_len && !top_up(gz))
      return false;
    gz->bb |= (uint64_t)gz->in[gz->in_idx++] << gz->bk;
    gz->bk += 8;
  }
  return true;
}

inline void drop(vorn_gzfilter *gz, unsigned n) {
  gz->bb >>= n;
  gz->bk -= n;
}

// n bits (n <= 16) as a number, or -1 with the error set at the end of the input.
inline int getbits(vorn_gzfilter *gz, unsigned n) {
  if (!need(gz, n))
    return premature(gz), -1;
  int v = (int)(gz->bb & ((1u << n) - 1));
  drop(gz, n);
  return v;
}

// One byte at a byte boundary, or -1 at the end of the input (no error set).
int try_byte(vorn_gzfilter *gz) {
  if (!need(gz, 8))
    return -1;
  int v = (int)(gz->bb & 0xff);
  drop(gz, 8);
  return v;
}

inline uint32_t lookup(const htable &t, uint64_t bb) {
  uint32_t e = t.e[bb & t.mask];
  if (e & E_LINK)
    e = t.e[e_val(e) + ((bb >> t.root) & ((1u << e_extra(e)) - 1))];
  return e;
}

// The next symbol's entry, consumed; false with the error set.
bool decode(vorn_gzfilter *gz, const htable &t, uint32_t *out) {
  if (gz->bk < MAX_BITS)
    (void)need(gz, MAX_BITS);  // as far as the input goes; checked below
  uint32_t e = lookup(t, gz->bb);
  // A code of an unused symbol has its length; a code of no symbol has none.
  if (!(e & E_KINDS))
    return gz->bk < MAX_BITS && !(e_len(e) && e_len(e) <= gz->bk) ? premature(gz)
                                                                : bad(N_("an unused code found"));
  if (e_len(e) > gz->bk)
    return premature(gz);
  drop(gz, e_len(e));
  *out = e;
  return true;
}

// Canonical Huffman table from code lengths (0 = unused symbol). Over-full
// codes are refused; incomplete ones are kept and their unused codes marked.
bool build(const uint8_t *lens, unsigned n, const uint32_t *syms, unsigned root, uint32_t *tab,
           unsigned cap, htable *out) {
  unsigned count[MAX_BITS + 1] = {};
  for (unsigned i = 0; i < n; i++)
    count[lens[i]]++;
  count[0] = 0;
  int left = 1;
  for (unsigned l = 1; l <= MAX_BITS; l++) {
    left = (left << 1) - (int)count[l];
    if (left < 0)
      return bad(N_("failed in building a Huffman code table"));
  }
  unsigned next[MAX_BITS + 2];
  unsigned code = 0;
  for (unsigned l = 1; l <= MAX_BITS; l++) {
    code = (code + count[l - 1]) << 1;
    next[l] = code;
  }
  const unsigned rsize = 1u << root;
  for (unsigned i = 0; i < rsize; i++)
    tab[i] = 0;

  // Codes are sent most significant bit first; the tables are indexed by the
  // bit-reversed code as it comes out of the bit buffer.
  uint16_t rev[288];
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
    if (used + (1u << sub) > cap)
      return bad(N_("failed in building a Huffman code table"));
    tab[p] = ent(used, sub, E_LINK);
    for (unsigned i = 0; i < (1u << sub); i++)
      tab[used + i] = 0;
    used += 1u << sub;
  }
  for (unsigned s = 0; s < n; s++) {
    unsigned l = lens[s];
    if (!l)
      continue;
    const uint32_t e = syms[s] | l;
    unsigned r = rev[s];
    if (l <= root) {
      for (unsigned i = r; i < rsize; i += 1u << l)
        tab[i] = e;
    } else {
      const uint32_t link = tab[r & (rsize - 1)];
      for (unsigned i = r >> root; i < (1u << e_extra(link)); i += 1u << (l - root))
        tab[e_val(link) + i] = e;
    }
  }
  out->e = tab;
  out->root = root;
  out->mask = rsize - 1;
  return true;
}

bool build_fixed(vorn_gzfilter *gz) {
  if (gz->fixed_tables)
    return true;
  uint8_t lens[288];
  for (unsigned i = 0; i < 288; i++)
    lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  uint8_t dl[32];
  for (unsigned i = 0; i < 32; i++)
    dl[i] = 5;
  gz->fixed_tables = build(lens, 288, SYMS.lit, LIT_ROOT, gz->lit, LIT_CAP, &gz->lit_t) &&
                     build(dl, 32, SYMS.dist, DIST_ROOT, gz->dist, DIST_CAP, &gz->dist_t);
  return gz->fixed_tables;
}

bool build_dynamic(vorn_gzfilter *gz) {
  gz->fixed_tables = false;
  int hlit = getbits(gz, 5), hdist = getbits(gz, 5), hclen = getbits(gz, 4);
  if (hlit < 0 || hdist < 0 || hclen < 0)
    return false;
  unsigned nlit = (unsigned)hlit + 257, ndist = (unsigned)hdist + 1, ncl = (unsigned)hclen + 4;
  if (nlit > 286 || ndist > 30)
    return bad(N_("too many codes found"));
  uint8_t cl[19] = {};
  for (unsigned i = 0; i < ncl; i++) {
    int v = getbits(gz, 3);
    if (v < 0)
      return false;
    cl[cl_order[i]] = (uint8_t)v;
  }
  uint32_t cltab[CL_CAP];
  htable clt;
  if (!build(cl, 19, SYMS.cl, CL_ROOT, cltab, CL_CAP, &clt))
    return false;

  uint8_t lens[286 + 30];
  unsigned total = nlit + ndist, i = 0;
  while (i < total) {
    uint32_t e;
    if (!decode(gz, clt, &e))
      return false;
    unsigned sym = e_val(e);
    if (sym < 16) {
      lens[i++] = (uint8_t)sym;
      continue;
    }
    unsigned rep;
    uint8_t val = 0;
    int extra;
    if (sym == 16) {
      if (i == 0)
        return bad(N_("failed in building a Huffman code table"));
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
    if (rep > total - i)
      return bad(N_("too many codes found"));
    while (rep--)
      lens[i++] = val;
  }
  // Without an end-of-block code the block could never end.
  if (lens[256] == 0)
    return bad(N_("failed in building a Huffman code table"));
  return build(lens, nlit, SYMS.lit, LIT_ROOT, gz->lit, LIT_CAP, &gz->lit_t) &&
         build(lens + nlit, ndist, SYMS.dist, DIST_ROOT, gz->dist, DIST_CAP, &gz->dist_t);
}

void crc_restart(vorn_gzfilter *gz) {
  if (gz->crc_ctx)
    gz->crc->init(gz->crc_ctx);
}

// Counts and checksums the bytes [from, to) of the current member.
void sum_feed(vorn_gzfilter *gz, const uint8_t *from, const uint8_t *to) {
  vorn_size_t n = (vorn_size_t)(to - from);
  gz->member_produced += n;
  if (gz->measuring || !n)
    return;
  if (gz->fmt == format::zlib)
    gz->adler = adler32_update(gz->adler, from, n);
  else if (gz->fmt == format::gzip && gz->crc_ctx)
    gz->crc->write(gz->crc_ctx, from, n);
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
  gz->fill = 0;
  gz->member_produced = 0;
  gz->bb = 0;
  gz->bk = 0;
  gz->last = false;
  gz->state = st::block_header;
  gz->stored_left = 0;
  gz->copy_len = 0;
  gz->io_error = false;
  gz->broken = false;
  gz->fixed_tables = false;
  gz->lit_t = {};
  gz->dist_t = {};
  gz->adler = 1;
  if (gz->file) {
    gz->in = gz->inbuf;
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

// Reads a 4-byte trailer word (little- or big-endian).
bool trailer_word(vorn_gzfilter *gz, bool big_endian, uint32_t *out) {
  uint32_t v = 0;
  for (unsigned i = 0; i < 4; i++) {
    int b = getbits(gz, 8);
    if (b < 0)
      return false;
    v = big_endian ? v << 8 | (uint32_t)b : v | (uint32_t)b << (8 * i);
  }
  *out = v;
  return true;
}

// Ends a gzip member: checks its CRC-32 and size against the trailer and
// looks for another member behind it. Bytes after the last member that are no
// gzip header are ignored, as gzip itself does.
bool end_member(vorn_gzfilter *gz) {
  // The trailer starts at the next byte boundary.
  drop(gz, gz->bk & 7);
  uint32_t stored_crc, stored_size;
  if (!trailer_word(gz, false, &stored_crc) || !trailer_word(gz, false, &stored_size))
    return false;
  if (gz->crc_ctx && !gz->measuring) {
    gz->crc->final(gz->crc_ctx);
    const uint8_t *d = gz->crc->read(gz->crc_ctx);
    uint32_t computed =
        (uint32_t)d[0] << 24 | (uint32_t)d[1] << 16 | (uint32_t)d[2] << 8 | (uint32_t)d[3];
    if (computed != stored_crc)
      return mismatch(stored_crc, computed);
  }
  // The size field holds the member's size modulo 2^32.
  if ((uint32_t)gz->member_produced != stored_size)
    return mismatch(stored_size, (uint32_t)gz->member_produced);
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

// Where decoding writes: history from base, the next byte at pos, room up to end.
struct outbuf {
  uint8_t *base, *pos, *end;
};

constexpr unsigned MAX_MATCH = 258;
// Room the fast loop needs: a whole match, the seven bytes its eight-byte
// copies may write beyond, and a second literal.
constexpr vorn_size_t FAST_OUTPUT = MAX_MATCH + 8;
// Input the fast loop may look at in one step: two 64-bit loads.
constexpr vorn_size_t FAST_INPUT = 16;

inline uint64_t load_le64(const uint8_t *p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

// A match of len bytes from d bytes back; may write up to 7 bytes beyond.
inline void copy_match(uint8_t *out, unsigned d, unsigned len) {
  const uint8_t *src = out - d;
  uint8_t *const end = out + len;
  if (d >= 8) {
    // Each piece reads only bytes already written.
    do {
      __builtin_memcpy(out, src, 8);
      out += 8;
      src += 8;
    } while (out < end);
  } else if (d == 1) {
    const uint64_t v = 0x0101010101010101ull * *src;
    do {
      __builtin_memcpy(out, &v, 8);
      out += 8;
    } while (out < end);
  } else {
    for (unsigned k = 0; k < len; k++)
      out[k] = src[k];
  }
}

enum class fast_result { more, block_end, damaged };

// Decodes literal/length codes while there is room for a whole match in the
// output and a whole load of input, with the state in locals. Every symbol
// has all its bits at hand here, so a bad one is reported at once. Copy is
// false while measuring: matches only move the output position.
template <bool Copy>
fast_result fast_codes(vorn_gzfilter *gz, outbuf &o, const uint8_t *lo) {
  uint64_t bb = gz->bb;
  unsigned bk = gz->bk;
  const uint8_t *in = gz->in + gz->in_idx;
  const uint8_t *const in_last = gz->in + gz->in_len - FAST_INPUT;
  uint8_t *out = o.pos;
  uint8_t *const out_last = o.end - FAST_OUTPUT;
  const uint32_t *const lt = gz->lit_t.e, *const dt = gz->dist_t.e;
  const unsigned lroot = gz->lit_t.root, droot = gz->dist_t.root;
  const uint64_t lmask = gz->lit_t.mask, dmask = gz->dist_t.mask;
  fast_result r = fast_result::more;
  while (out <= out_last && in <= in_last) {
    // At least 56 bits: a length code with its extra bits and a distance
    // code with its extra bits take at most 48, two literals 30.
    bb |= load_le64(in) << bk;
    in += (63 - bk) >> 3;
    bk |= 56;
    uint32_t e = lt[bb & lmask];
    if (e & E_LINK)
      e = lt[e_val(e) + ((bb >> lroot) & ((1u << e_extra(e)) - 1))];
    if (e & E_LIT) {
      bb >>= e_len(e);
      bk -= e_len(e);
      *out++ = (uint8_t)e_val(e);
      e = lt[bb & lmask];
      if (e & E_LINK)
        e = lt[e_val(e) + ((bb >> lroot) & ((1u << e_extra(e)) - 1))];
      if (!(e & E_LIT))
        continue;
      bb >>= e_len(e);
      bk -= e_len(e);
      *out++ = (uint8_t)e_val(e);
      continue;
    }
    if (!(e & E_CODE)) {
      if (e & E_EOB) {
        bb >>= e_len(e);
        bk -= e_len(e);
        r = fast_result::block_end;
      } else {
        r = (bad(N_("an unused code found")), fast_result::damaged);
      }
      break;
    }
    unsigned n = e_len(e), x = e_extra(e);
    const unsigned len = e_val(e) + (unsigned)((bb >> n) & ((1u << x) - 1));
    bb >>= n + x;
    bk -= n + x;
    uint32_t de = dt[bb & dmask];
    if (de & E_LINK)
      de = dt[e_val(de) + ((bb >> droot) & ((1u << e_extra(de)) - 1))];
    if (!(de & E_CODE)) {
      r = (bad(N_("an unused code found")), fast_result::damaged);
      break;
    }
    n = e_len(de);
    x = e_extra(de);
    const unsigned d = e_val(de) + (unsigned)((bb >> n) & ((1u << x) - 1));
    bb >>= n + x;
    bk -= n + x;
    if (d > (vorn_size_t)(out - lo)) {
      r = (bad(N_("too much data")), fast_result::damaged);
      break;
    }
    if (Copy)
      copy_match(out, d, len);
    out += len;
  }
  gz->bb = bb;
  gz->bk = bk;
  gz->in_idx = (vorn_size_t)(in - gz->in);
  o.pos = out;
  return r;
}

// At the end of the output: consumes the end-of-block code when it comes
// next, so that a stream whose output fills the buffer exactly is seen to end.
bool at_block_end(vorn_gzfilter *gz) {
  if (gz->bk < MAX_BITS)
    (void)need(gz, MAX_BITS);  // as far as the input goes
  uint32_t e = lookup(gz->lit_t, gz->bb);
  if (!(e & E_EOB) || e_len(e) > gz->bk)
    return false;
  drop(gz, e_len(e));
  return true;
}

// Decodes the codes of a Huffman block into o until the block or the output
// ends; matches may reach back to lo. False on damage.
bool codes(vorn_gzfilter *gz, outbuf &o, const uint8_t *lo) {
  for (;;) {
    if (gz->copy_len) {
      // The rest of a match the end of the output cut.
      unsigned n = gz->copy_len;
      if (n > (vorn_size_t)(o.end - o.pos))
        n = (unsigned)(o.end - o.pos);
      if (!gz->measuring) {
        const uint8_t *src = o.pos - gz->copy_dist;
        for (unsigned k = 0; k < n; k++)
          o.pos[k] = src[k];
      }
      o.pos += n;
      gz->copy_len -= n;
      if (gz->copy_len)
        return true;
    }
    if (o.pos == o.end) {
      if (at_block_end(gz))
        gz->state = st::block_header;
      return true;
    }
    if (gz->file && gz->in_len - gz->in_idx < FAST_INPUT)
      (void)top_up(gz);  // the careful path below sees any end or error
    if ((vorn_size_t)(o.end - o.pos) >= FAST_OUTPUT && gz->in_len - gz->in_idx >= FAST_INPUT) {
      fast_result r = gz->measuring ? fast_codes<false>(gz, o, lo) : fast_codes<true>(gz, o, lo);
      if (r == fast_result::damaged)
        return false;
      if (r == fast_result::block_end) {
        gz->state = st::block_header;
        return true;
      }
      continue;
    }
    // One symbol the careful way, near the ends of the output or the input.
    uint32_t e;
    if (!decode(gz, gz->lit_t, &e))
      return false;
    if (e & E_LIT) {
      *o.pos++ = (uint8_t)e_val(e);
      continue;
    }
    if (e & E_EOB) {
      gz->state = st::block_header;
      return true;
    }
    int x = getbits(gz, e_extra(e));
    if (x < 0)
      return false;
    const unsigned len = e_val(e) + (unsigned)x;
    if (!decode(gz, gz->dist_t, &e))
      return false;
    x = getbits(gz, e_extra(e));
    if (x < 0)
      return false;
    const unsigned d = e_val(e) + (unsigned)x;
    if (d > (vorn_size_t)(o.pos - lo))
      return bad(N_("too much data"));
    gz->copy_len = len;
    gz->copy_dist = d;
  }
}

// Copies stored bytes into o until the block or the output ends.
bool stored(vorn_gzfilter *gz, outbuf &o) {
  while (gz->stored_left && o.pos < o.end) {
    if (gz->bk >= 8) {
      *o.pos++ = (uint8_t)gz->bb;
      drop(gz, 8);
      gz->stored_left--;
      continue;
    }
    // The bit buffer is empty, but may still hold bits of the bytes about to
    // be copied past it (the fast loop loads ahead).
    gz->bb = 0;
    if (gz->in_idx == gz->in_len && !top_up(gz))
      return premature(gz);
    vorn_size_t n = gz->in_len - gz->in_idx;
    if (n > gz->stored_left)
      n = gz->stored_left;
    if (n > (vorn_size_t)(o.end - o.pos))
      n = (vorn_size_t)(o.end - o.pos);
    if (!gz->measuring)
      memcpy(o.pos, gz->in + gz->in_idx, n);
    gz->in_idx += n;
    o.pos += n;
    gz->stored_left -= (uint32_t)n;
  }
  if (!gz->stored_left)
    gz->state = st::block_header;
  return true;
}

bool block_header(vorn_gzfilter *gz) {
  if (gz->last) {
    gz->state = gz->fmt == format::gzip   ? st::member_end
                : gz->fmt == format::zlib ? st::zlib_end
                                          : st::done;
    return true;
  }
  int v = getbits(gz, 3);
  if (v < 0)
    return false;
  gz->last = v & 1;
  switch (v >> 1) {
    case 0: {
      drop(gz, gz->bk & 7);
      int len = getbits(gz, 16), nlen = getbits(gz, 16);
      if (len < 0 || nlen < 0)
        return false;
      if ((unsigned)len != (~(unsigned)nlen & 0xffff))
        return bad(N_("the length of a stored block does not match"));
      gz->stored_left = (uint32_t)len;
      gz->state = st::stored;
      return true;
    }
    case 1:
      if (!build_fixed(gz))
        return false;
      gz->state = st::codes;
      return true;
    case 2:
      if (!build_dynamic(gz))
        return false;
      gz->state = st::codes;
      return true;
    default:
      vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("unknown block type %d"), v >> 1);
      return false;
  }
}

// Decodes into o until it is full or the stream has ended (state done),
// checking each member's trailer on the way. False on damage.
bool run(vorn_gzfilter *gz, outbuf &o) {
  uint8_t *from = o.pos;
  // Matches reach back to the start of the member or of the history here.
  vorn_size_t have = (vorn_size_t)(o.pos - o.base);
  const uint8_t *lo = gz->member_produced < have ? o.pos - gz->member_produced : o.base;
  bool ok = true;
  while (ok && gz->state != st::done) {
    switch (gz->state) {
      case st::block_header:
        ok = block_header(gz);
        break;
      case st::stored:
        ok = stored(gz, o);
        if (ok && gz->state == st::stored)
          goto full;
        break;
      case st::codes:
        ok = codes(gz, o, lo);
        if (ok && gz->state == st::codes)
          goto full;
        break;
      case st::member_end:
        sum_feed(gz, from, o.pos);
        from = o.pos;
        ok = end_member(gz);
        lo = o.pos;
        break;
      case st::zlib_end: {
        sum_feed(gz, from, o.pos);
        from = o.pos;
        drop(gz, gz->bk & 7);
        uint32_t stored_sum;
        ok = trailer_word(gz, true, &stored_sum);
        if (ok && stored_sum != gz->adler)
          ok = mismatch(stored_sum, gz->adler);
        gz->state = st::done;
        break;
      }
      case st::done:
        break;
    }
  }
full:
  sum_feed(gz, from, o.pos);
  return ok;
}

// Decodes up to one window more into the window buffer, moving the last
// 32 KiB down first when it is full: the count produced, 0 once the stream
// has ended, -1 on damage (and the next read starts again).
vorn_ssize_t inflate_window(vorn_gzfilter *gz) {
  if (gz->fill + WSIZE > WBUF) {
    // While measuring, the bytes are never read: only the room is needed.
    if (!gz->measuring)
      memmove(gz->window, gz->window + gz->fill - WSIZE, WSIZE);
    gz->fill = WSIZE;
  }
  uint8_t *start = gz->window + gz->fill;
  outbuf o{gz->window, start, start + WSIZE};
  bool ok = run(gz, o);
  unsigned n = (unsigned)(o.pos - start);
  gz->fill += n;
  gz->saved_offset += n;
  if (!ok) {
    gz->broken = true;
    return -1;
  }
  return (vorn_ssize_t)n;
}

// Copies the decoded bytes [offset, offset + len) to buf (when given),
// decoding on as far as needed (from the start again when they have left the
// buffer). The count copied, short only when the stream ends; -1 on damage.
vorn_ssize_t produce(vorn_gzfilter *gz, vorn_off_t offset, uint8_t *buf, vorn_size_t len) {
  if ((gz->broken || offset < gz->saved_offset - gz->fill) && init_decoding(gz) != VORN_ERR_NONE)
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
    vorn_size_t idx = (vorn_size_t)(pos - (gz->saved_offset - gz->fill));
    vorn_size_t n = len - done;
    if (n > gz->saved_offset - pos)
      n = (vorn_size_t)(gz->saved_offset - pos);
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

vorn_gzfilter *new_state(bool file_input, bool window) {
  vorn_gzfilter *gz = (vorn_gzfilter *)vorn_malloc(sizeof(vorn_gzfilter));
  if (!gz)
    return nullptr;
  // The tables are written before they are read; the rest starts zeroed.
  memset(gz, 0, __builtin_offsetof(vorn_gzfilter, lit));
  if (window)
    gz->window = (uint8_t *)vorn_malloc(WBUF);
  if (file_input)
    gz->inbuf = (uint8_t *)vorn_malloc(INBUF_CAP);
  if ((window && !gz->window) || (file_input && !gz->inbuf)) {
    free_state(gz);
    return nullptr;
  }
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
  // The read that reaches the end sees the stream end there, with the last
  // member's checksum and size checked.
  if (n >= 0 && file->offset + (vorn_off_t)n >= gz->size && gz->state != st::done) {
    vorn_ssize_t more = inflate_window(gz);
    if (more < 0)
      return -1;
    if (more > 0 || gz->state != st::done)
      return mismatch(gz->stored_size, (uint32_t)gz->saved_offset), -1;
  }
  return n;
}

vorn_err_t gz_close(vorn_file_t file) {
  vorn_gzfilter *gz = (vorn_gzfilter *)file->data;
  if (gz) {
    (void)vorn_file_close(gz->file);  // the wrapper closes; the inner file's outcome changes nothing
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

// The decoded size of the whole file, members one after another, counted
// without copying matches or computing checksums: the cost follows the
// compressed bytes, not what they expand to. False when the stream is damaged.
bool measure(vorn_gzfilter *gz, vorn_off_t *size) {
  gz->measuring = true;
  vorn_ssize_t n = -1;
  if (init_decoding(gz) == VORN_ERR_NONE)
    while ((n = inflate_window(gz)) > 0)
      ;
  gz->measuring = false;
  *size = gz->saved_offset;
  return n == 0;
}

vorn_file_t gz_open(vorn_file_t io, vorn_file_type_t type) {
  if (type & VORN_FILE_TYPE_NO_DECOMPRESS) {
    vorn_errno = VORN_ERR_NONE;
    return io;
  }
  vorn_gzfilter *gz = new_state(true, true);
  if (!gz)
    return nullptr;
  struct owner {
    vorn_gzfilter *p;
    ~owner() { free_state(p); }
  } own{gz};
  gz->file = io;
  gz->fmt = format::gzip;

  // The header, read through the decoder's own input.
  gz->in = gz->inbuf;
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

  // The trailer's size field cannot be taken on trust: it is the last
  // member's size only, modulo 2^32, and bytes after the last member are
  // allowed. So the size is counted once, cheaply (see measure). A stream
  // that cannot be decoded keeps the trailer's size, and its reads report
  // the damage.
  vorn_off_t size;
  if (!measure(gz, &size))
    size = gz->stored_size;
  vorn_errno = VORN_ERR_NONE;
  if (init_decoding(gz) != VORN_ERR_NONE)
    return vorn_file_filter_pass_through(io);
  gz->size = size;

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

// Decodes memory input from data_offset into output, dropping the first off
// bytes. A zlib stream is decoded to its end, so that its Adler-32 is checked
// even when the output holds only part of it.
vorn_ssize_t decompress_memory(const char *input, vorn_size_t insize, vorn_off_t data_offset,
                               vorn_off_t off, char *output, vorn_size_t outsize, format fmt) {
  vorn_gzfilter *gz = new_state(false, false);
  if (!gz)
    return -1;
  struct owner {
    vorn_gzfilter *p;
    ~owner() { free_state(p); }
  } own{gz};
  gz->fmt = fmt;
  gz->in = (const uint8_t *)input;
  gz->in_len = insize;
  gz->data_offset = data_offset;
  if (init_decoding(gz) != VORN_ERR_NONE)
    return -1;
  vorn_size_t got = 0;
  if (off == 0) {
    // Straight into the output, which holds all the history matches need.
    outbuf o{(uint8_t *)output, (uint8_t *)output, (uint8_t *)output + outsize};
    if (!run(gz, o))
      return -1;
    got = (vorn_size_t)(o.pos - o.base);
    if (gz->state == st::done || fmt != format::zlib)
      return (vorn_ssize_t)got;
    // The rest, for the checksum, in a window that starts with the last 32 KiB.
    gz->window = (uint8_t *)vorn_malloc(WBUF);
    if (!gz->window)
      return -1;
    gz->fill = got < WSIZE ? (unsigned)got : WSIZE;
    memcpy(gz->window, o.pos - gz->fill, gz->fill);
    gz->saved_offset = got;
  } else {
    gz->window = (uint8_t *)vorn_malloc(WBUF);
    if (!gz->window)
      return -1;
    vorn_ssize_t n = produce(gz, off, (uint8_t *)output, outsize);
    if (n < 0)
      return -1;
    got = (vorn_size_t)n;
  }
  if (fmt == format::zlib) {
    vorn_ssize_t n;
    while ((n = inflate_window(gz)) > 0)
      ;
    if (n < 0)
      return -1;
  }
  return (vorn_ssize_t)got;
}

}  // namespace

// zlib data: header checked (method 8, check bits, no preset dictionary),
// Adler-32 trailer checked.
vorn_ssize_t vorn_zlib_decompress(const char *input, vorn_size_t insize, vorn_off_t off,
                                  char *output, vorn_size_t outsize) {
  if (insize < 2 || ((uint8_t)input[0] & 0x0f) != 8 ||
      (((unsigned)(uint8_t)input[0] << 8) | (uint8_t)input[1]) % 31 != 0 ||
      ((uint8_t)input[1] & 0x20)) {
    vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("unsupported gzip format"));
    return -1;
  }
  return decompress_memory(input, insize, 2, off, output, outsize, format::zlib);
}

// Raw deflate data from its first byte.
vorn_ssize_t vorn_deflate_decompress(const char *input, vorn_size_t insize, vorn_off_t off,
                                     char *output, vorn_size_t outsize) {
  return decompress_memory(input, insize, 0, off, output, outsize, format::raw);
}

VORN_MOD_INIT(gzfilter) { vorn_file_filter_register(VORN_FILE_FILTER_GZIO, gz_open); }

VORN_MOD_FINI(gzfilter) { vorn_file_filter_unregister(VORN_FILE_FILTER_GZIO); }
