// SPDX-License-Identifier: GPL-3.0-or-later
// Baseline sequential JPEG reader (ITU-T T.81, Huffman coding): grey or
// YCbCr with the first component sampled 1x1, 2x1, 1x2 or 2x2, restart
// intervals. Every MCU is decoded and converted straight into the bitmap.

#include <vorn/mod/bitmap.h>
#include <vorn/mod/readahead.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>

namespace {

enum marker : uint8_t {
  SOF0 = 0xc0,
  DHT = 0xc4,
  RST0 = 0xd0,
  RST7 = 0xd7,
  SOI = 0xd8,
  EOI = 0xd9,
  SOS = 0xda,
  DQT = 0xdb,
  DRI = 0xdd,
};

// Natural (row-major) position of the k-th coefficient in zigzag order.
constexpr uint8_t zigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

vorn_err_t bad(const char *msg) { return vorn_error(VORN_ERR_BAD_FILE_TYPE, "%s", msg); }

// A canonical Huffman table (T.81 F.2.2.3). Codes of up to LOOKAHEAD bits
// are found with one look at the next LOOKAHEAD bits; longer ones are decoded
// length by length, as the standard's DECODE procedure does.
constexpr unsigned LOOKAHEAD = 9;
struct huffman {
  int32_t maxcode[18];  // largest code of each length, -1 when none
  int32_t mincode[17];
  int32_t valptr[17];
  uint8_t values[256];
  // For each LOOKAHEAD-bit prefix: the code length (0: longer) and symbol.
  uint8_t look_len[1 << LOOKAHEAD];
  uint8_t look_sym[1 << LOOKAHEAD];
  bool defined = false;
};

struct component {
  uint8_t h = 1, v = 1;  // sampling factors
  uint8_t qt = 0;        // quantisation table
  uint8_t dc = 0, ac = 0;  // Huffman tables of the scan
  int dc_pred = 0;
};

class jpeg_reader {
 public:
  explicit jpeg_reader(vorn_file_t file) : file_(file) {}
  ~jpeg_reader() { vorn_video_bitmap_destroy(bitmap_); }
  vorn_err_t decode();
  vorn_video_bitmap *take_bitmap() {
    vorn_video_bitmap *b = bitmap_;
    bitmap_ = nullptr;
    return b;
  }

 private:
  // Buffered bytes of the file.
  vorn_err_t byte(uint8_t *b) {
    if (pos_ == fill_) {
      vorn_ssize_t n = vorn_file_read(file_, buf_, sizeof(buf_));
      if (n <= 0)
        return bad(N_("jpeg: unexpected end of file"));
      pos_ = 0;
      fill_ = (vorn_size_t)n;
    }
    *b = buf_[pos_++];
    return VORN_ERR_NONE;
  }
  vorn_err_t u16(uint16_t *v) {
    uint8_t a = 0, b = 0;
    VORN_TRY(byte(&a));
    VORN_TRY(byte(&b));
    *v = (uint16_t)(a << 8 | b);
    return VORN_ERR_NONE;
  }
  // The length of a segment (its two length bytes included) less those two.
  vorn_err_t segment_length(uint16_t *len) {
    VORN_TRY(u16(len));
    if (*len < 2)
      return bad(N_("jpeg: invalid segment length"));
    *len -= 2;
    return VORN_ERR_NONE;
  }
  vorn_err_t skip(uint32_t n) {
    uint8_t b;
    while (n--)
      VORN_TRY(byte(&b));
    return VORN_ERR_NONE;
  }
  vorn_err_t read_sof();
  vorn_err_t read_dht();
  vorn_err_t read_dqt();
  vorn_err_t read_dri();
  vorn_err_t read_sos();
  vorn_err_t decode_mcus();
  vorn_err_t decode_block(component &c, int16_t *out, bool *has_ac);
  void fill();
  vorn_err_t consume(unsigned n);
  vorn_err_t bits(unsigned n, int *v);
  void reset_bits() {
    bitbuf_ = 0;
    bitcount_ = padbits_ = 0;
  }
  vorn_err_t huff_decode(const huffman &t, uint8_t *sym);
  void put_mcu(unsigned mx, unsigned my);

  vorn_file_t file_;
  uint8_t buf_[4096];
  vorn_size_t pos_ = 0, fill_ = 0;

  vorn_video_bitmap *bitmap_ = nullptr;
  uint16_t width_ = 0, height_ = 0;
  unsigned ncomp_ = 0;
  bool have_frame_ = false;
  component comp_[3];
  uint8_t qt_[2][64] = {};  // in zigzag order
  huffman dc_[2], ac_[2];
  unsigned restart_interval_ = 0;

  // Scan state.
  unsigned mcu_w_ = 8, mcu_h_ = 8, mcus_x_ = 0, mcus_y_ = 0;
  uint64_t next_mcu_ = 0, total_mcus_ = 0;
  bool scanning_ = false;
  // Entropy-coded bits, the next one the highest: bitcount_ bits, of which
  // the last padbits_ are zeros put in after a marker or the end of the file
  // (data the decoder must not use).
  uint64_t bitbuf_ = 0;
  unsigned bitcount_ = 0, padbits_ = 0;
  // A marker met in the data (its code; 0 for none) that the marker loop
  // takes next, and whether the file ended inside the data.
  uint8_t pending_marker_ = 0;
  bool data_eof_ = false;
  // Pixels of one MCU after the transform: up to 4 luma blocks, Cb, Cr.
  uint8_t y_[4 * 64], cb_[64], cr_[64];  // luma blocks one after another
};

vorn_err_t jpeg_reader::read_sof() {
  uint16_t len = 0;
  VORN_TRY(segment_length(&len));
  if (have_frame_)
    return bad(N_("jpeg: more than one frame"));
  uint8_t precision = 0, n = 0;
  VORN_TRY(byte(&precision));
  if (precision != 8)
    return bad(N_("jpeg: only 8-bit precision is supported"));
  VORN_TRY(u16(&height_));
  VORN_TRY(u16(&width_));
  if (width_ == 0 || height_ == 0)
    return bad(N_("jpeg: invalid image size"));
  VORN_TRY(byte(&n));
  if (n != 1 && n != 3)
    return bad(N_("jpeg: component count must be 1 or 3"));
  ncomp_ = n;
  for (unsigned i = 0; i < n; i++) {
    uint8_t id = 0, hv = 0, q = 0;
    VORN_TRY(byte(&id));
    VORN_TRY(byte(&hv));
    VORN_TRY(byte(&q));
    if (id < 1 || id > 3)
      return bad(N_("jpeg: invalid index"));
    component &c = comp_[id - 1];
    c.h = hv >> 4;
    c.v = hv & 0x0f;
    if (i == 0 ? (c.h < 1 || c.h > 2 || c.v < 1 || c.v > 2) : (c.h != 1 || c.v != 1))
      return bad(N_("jpeg: sampling method not supported"));
    if (q > 1)
      return bad(N_("jpeg: invalid quantization table number"));
    c.qt = q;
  }
  if (len != 6 + 3 * n)
    return bad(N_("jpeg: extra byte in sof"));
  // The component that sets the MCU size is the first, identifier 1.
  if (comp_[0].h < 1)
    return bad(N_("jpeg: invalid index"));
  have_frame_ = true;
  return VORN_ERR_NONE;
}

vorn_err_t jpeg_reader::read_dht() {
  uint16_t len = 0;
  VORN_TRY(segment_length(&len));
  uint32_t used = 0;
  while (used < len) {
    uint8_t cn = 0;
    VORN_TRY(byte(&cn));
    unsigned cls = cn >> 4, num = cn & 0x0f;
    if (num > 1)
      return bad(N_("jpeg: too many huffman tables"));
    if (cls > 1)
      return bad(N_("jpeg: invalid huffman table class"));
    huffman &t = cls ? ac_[num] : dc_[num];
    uint8_t counts[17] = {};
    unsigned total = 0;
    for (unsigned l = 1; l <= 16; l++) {
      VORN_TRY(byte(&counts[l]));
      total += counts[l];
    }
    if (total > 256)
      return bad(N_("jpeg: invalid huffman table"));
    for (unsigned i = 0; i < total; i++)
      VORN_TRY(byte(&t.values[i]));
    // Canonical codes: each length continues from the last code of the
    // shorter lengths, doubled; a length whose codes overflow its bit count
    // is no prefix code.
    int32_t code = 0, k = 0;
    for (unsigned l = 1; l <= 16; l++) {
      t.valptr[l] = k;
      t.mincode[l] = code;
      code += counts[l];
      k += counts[l];
      if (code > (1 << l))
        return bad(N_("jpeg: invalid huffman table"));
      t.maxcode[l] = counts[l] ? code - 1 : -1;
      code <<= 1;
    }
    t.maxcode[17] = 0x7fffffff;
    memset(t.look_len, 0, sizeof(t.look_len));
    for (unsigned l = 1; l <= LOOKAHEAD; l++)
      for (int32_t c = t.mincode[l]; c <= t.maxcode[l]; c++) {
        unsigned first = (unsigned)c << (LOOKAHEAD - l), n = 1u << (LOOKAHEAD - l);
        for (unsigned i = 0; i < n; i++) {
          t.look_len[first + i] = (uint8_t)l;
          t.look_sym[first + i] = t.values[t.valptr[l] + c - t.mincode[l]];
        }
      }
    t.defined = true;
    used += 17 + total;
  }
  if (used != len)
    return bad(N_("jpeg: extra byte in huffman table"));
  return VORN_ERR_NONE;
}

vorn_err_t jpeg_reader::read_dqt() {
  uint16_t len = 0;
  VORN_TRY(segment_length(&len));
  uint32_t used = 0;
  while (used < len) {
    uint8_t pn = 0;
    VORN_TRY(byte(&pn));
    if (pn >> 4)
      return bad(N_("jpeg: only 8-bit precision is supported"));
    if ((pn & 0x0f) > 1)
      return bad(N_("jpeg: too many quantization tables"));
    for (unsigned i = 0; i < 64; i++)
      VORN_TRY(byte(&qt_[pn & 0x0f][i]));
    used += 65;
  }
  if (used != len)
    return bad(N_("jpeg: extra byte in quantization table"));
  return VORN_ERR_NONE;
}

vorn_err_t jpeg_reader::read_dri() {
  uint16_t len = 0, ri = 0;
  VORN_TRY(u16(&len));
  if (len != 4)
    return bad(N_("jpeg: DRI marker length must be 4"));
  VORN_TRY(u16(&ri));
  restart_interval_ = ri;
  return VORN_ERR_NONE;
}

vorn_err_t jpeg_reader::read_sos() {
  uint16_t len = 0;
  VORN_TRY(segment_length(&len));
  if (!have_frame_)
    return bad(N_("jpeg: scan before the frame header"));
  if (bitmap_)
    return bad(N_("jpeg: more than one scan"));
  uint8_t n = 0;
  VORN_TRY(byte(&n));
  if (n != ncomp_)
    return bad(N_("jpeg: component count must be 1 or 3"));
  for (unsigned i = 0; i < n; i++) {
    uint8_t id = 0, tables = 0;
    VORN_TRY(byte(&id));
    VORN_TRY(byte(&tables));
    if (id < 1 || id > ncomp_)
      return bad(N_("jpeg: invalid index"));
    if ((tables >> 4) > 1 || (tables & 0x0f) > 1)
      return bad(N_("jpeg: invalid huffman table number"));
    comp_[id - 1].dc = tables >> 4;
    comp_[id - 1].ac = tables & 0x0f;
  }
  VORN_TRY(skip(3));  // spectral selection and successive approximation
  if (len != 4 + 2 * n)
    return bad(N_("jpeg: extra byte in sos"));

  vorn_err_t err = vorn_video_bitmap_create(&bitmap_, width_, height_, VORN_VIDEO_BLIT_FORMAT_RGB_888);
  if (err != VORN_ERR_NONE)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, "jpeg: %s", vorn_errmsg);
  // A scan of one component has one block per MCU whatever its sampling
  // factors (T.81 A.2.2); with three, the first component's factors set it.
  if (ncomp_ == 1)
    comp_[0].h = comp_[0].v = 1;
  mcu_w_ = 8u * comp_[0].h;
  mcu_h_ = 8u * comp_[0].v;
  mcus_x_ = (width_ + mcu_w_ - 1) / mcu_w_;
  mcus_y_ = (height_ + mcu_h_ - 1) / mcu_h_;
  total_mcus_ = (uint64_t)mcus_x_ * mcus_y_;
  next_mcu_ = 0;
  for (component &c : comp_)
    c.dc_pred = 0;
  reset_bits();
  scanning_ = true;
  return decode_mcus();
}

// Tops the bit buffer up to more than 56 bits. A stuffed 0xFF 0x00 is one
// 0xFF of data; 0xFF and another code is a marker, which ends the data: it is
// kept for the marker loop and zeros follow, as after the end of the file.
void jpeg_reader::fill() {
  while (bitcount_ <= 56) {
    uint8_t v = 0;
    if (pending_marker_ || data_eof_) {
      padbits_ += 8;
    } else if (byte(&v) != VORN_ERR_NONE) {
      vorn_errno = VORN_ERR_NONE;  // reported when the decoder reaches the end
      data_eof_ = true;
      padbits_ += 8;
    } else if (v == 0xff) {
      uint8_t next = 0;
      if (byte(&next) != VORN_ERR_NONE) {
        vorn_errno = VORN_ERR_NONE;
        data_eof_ = true;
        v = 0;
        padbits_ += 8;
      } else if (next != 0) {
        pending_marker_ = next;
        v = 0;
        padbits_ += 8;
      }
    }
    bitbuf_ |= (uint64_t)v << (56 - bitcount_);
    bitcount_ += 8;
  }
}

// Takes n bits; the zeros after the end of the data are not data.
vorn_err_t jpeg_reader::consume(unsigned n) {
  if (n > bitcount_ - padbits_)
    return bad(data_eof_ && !pending_marker_ ? N_("jpeg: unexpected end of file")
                                            : N_("jpeg: invalid 0xFF in data stream"));
  bitbuf_ <<= n;
  bitcount_ -= n;
  return VORN_ERR_NONE;
}

// n bits (at most 16) as a signed value with the standard sign extension (T.81 F.2.2.1).
vorn_err_t jpeg_reader::bits(unsigned n, int *v) {
  if (n == 0) {
    *v = 0;
    return VORN_ERR_NONE;
  }
  fill();
  int x = (int)(bitbuf_ >> (64 - n));
  VORN_TRY(consume(n));
  if (x < (1 << (n - 1)))
    x -= (1 << n) - 1;
  *v = x;
  return VORN_ERR_NONE;
}

vorn_err_t jpeg_reader::huff_decode(const huffman &t, uint8_t *sym) {
  if (!t.defined)
    return bad(N_("jpeg: huffman decode fails"));
  fill();
  unsigned look = (unsigned)(bitbuf_ >> (64 - LOOKAHEAD));
  if (t.look_len[look]) {
    VORN_TRY(consume(t.look_len[look]));
    *sym = t.look_sym[look];
    return VORN_ERR_NONE;
  }
  uint32_t next16 = (uint32_t)(bitbuf_ >> 48);
  for (unsigned l = LOOKAHEAD + 1; l <= 16; l++) {
    int32_t code = (int32_t)(next16 >> (16 - l));
    if (t.maxcode[l] >= 0 && code <= t.maxcode[l] && code >= t.mincode[l]) {
      VORN_TRY(consume(l));
      *sym = t.values[t.valptr[l] + code - t.mincode[l]];
      return VORN_ERR_NONE;
    }
  }
  // No code of any length: only an error once the bits are really data.
  VORN_TRY(consume(16));
  return bad(N_("jpeg: huffman decode fails"));
}

// The 8x8 inverse transform of Loeffler, Ligtenberg and Moschytz with its
// constants scaled by 256: columns first, kept at that scale, then rows, with
// the scale and the 1/8 of the transform shifted out at the end (19 bits).
// Intermediate values are 64-bit: crafted coefficients must not overflow.
void idct_1d(const int64_t *in, int stride, int64_t *out, int ostride) {
  int64_t z2 = in[2 * stride], z3 = in[6 * stride];
  int64_t z1 = (z2 + z3) * 139;
  int64_t tmp2 = z1 + z3 * -473;
  int64_t tmp3 = z1 + z2 * 196;
  z2 = in[0];
  z3 = in[4 * stride];
  int64_t tmp0 = (z2 + z3) * 256;
  int64_t tmp1 = (z2 - z3) * 256;
  int64_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
  int64_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

  tmp0 = in[7 * stride];
  tmp1 = in[5 * stride];
  tmp2 = in[3 * stride];
  tmp3 = in[1 * stride];
  z1 = tmp0 + tmp3;
  z2 = tmp1 + tmp2;
  z3 = tmp0 + tmp2;
  int64_t z4 = tmp1 + tmp3;
  int64_t z5 = (z3 + z4) * 301;
  tmp0 *= 76;
  tmp1 *= 526;
  tmp2 *= 787;
  tmp3 *= 384;
  z1 *= -230;
  z2 *= -656;
  z3 = z3 * -502 + z5;
  z4 = z4 * -100 + z5;
  tmp0 += z1 + z3;
  tmp1 += z2 + z4;
  tmp2 += z2 + z3;
  tmp3 += z1 + z4;

  out[0] = tmp10 + tmp3;
  out[7 * ostride] = tmp10 - tmp3;
  out[1 * ostride] = tmp11 + tmp2;
  out[6 * ostride] = tmp11 - tmp2;
  out[2 * ostride] = tmp12 + tmp1;
  out[5 * ostride] = tmp12 - tmp1;
  out[3 * ostride] = tmp13 + tmp0;
  out[4 * ostride] = tmp13 - tmp0;
}

// The transform of a block with only its DC term: every column becomes DC x
// 256, every row DC x 256 >> 11, one value for all 64 pixels.
void idct_dc(const int16_t *coef, uint8_t *pixels) {
  int64_t v = (((int64_t)coef[0] * 256) >> 11) + 128;
  memset(pixels, v < 0 ? 0 : v > 255 ? 255 : (int)v, 64);
}

void idct(const int16_t *coef, uint8_t *pixels) {
  int64_t in[64], work[64];
  for (int i = 0; i < 64; i++)
    in[i] = coef[i];
  for (int x = 0; x < 8; x++) {
    bool ac = false;
    for (int y = 1; y < 8; y++)
      ac |= in[y * 8 + x] != 0;
    if (!ac) {
      for (int y = 0; y < 8; y++)
        work[y * 8 + x] = in[x] * 256;
    } else {
      idct_1d(in + x, 8, work + x, 8);
    }
  }
  for (int y = 0; y < 8; y++) {
    int64_t *row = work + y * 8, out[8];
    bool ac = false;
    for (int x = 1; x < 8; x++)
      ac |= row[x] != 0;
    if (!ac) {
      for (int x = 0; x < 8; x++)
        out[x] = row[0] >> 11;
    } else {
      idct_1d(row, 1, out, 1);
      for (int x = 0; x < 8; x++)
        out[x] >>= 19;
    }
    for (int x = 0; x < 8; x++) {
      int64_t v = out[x] + 128;
      pixels[y * 8 + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

vorn_err_t jpeg_reader::decode_block(component &c, int16_t *out, bool *has_ac) {
  *has_ac = false;
  for (int i = 0; i < 64; i++)
    out[i] = 0;
  const uint8_t *q = qt_[c.qt];
  uint8_t s = 0;
  VORN_TRY(huff_decode(dc_[c.dc], &s));
  if (s > 15)
    return bad(N_("jpeg: invalid DC difference size"));
  int diff = 0;
  VORN_TRY(bits(s, &diff));
  c.dc_pred += diff;
  // Predictions of damaged data may run away; keep them in range.
  if (c.dc_pred > 0xffff || c.dc_pred < -0xffff)
    return bad(N_("jpeg: DC value out of range"));
  out[0] = (int16_t)(c.dc_pred * q[0] > 32767 ? 32767
                     : c.dc_pred * q[0] < -32768 ? -32768 : c.dc_pred * q[0]);
  for (unsigned k = 1; k < 64;) {
    uint8_t rs = 0;
    VORN_TRY(huff_decode(ac_[c.ac], &rs));
    unsigned run = rs >> 4, size = rs & 0x0f;
    if (size == 0) {
      if (run == 0)
        break;  // end of block
      if (run != 15)
        return bad(N_("jpeg: invalid AC code"));
      k += 16;
      if (k > 64)
        return bad(N_("jpeg: AC run past the end of the block"));
      continue;
    }
    k += run;
    if (k > 63)
      return bad(N_("jpeg: AC run past the end of the block"));
    int v = 0;
    VORN_TRY(bits(size, &v));
    int32_t d = v * q[k];
    out[zigzag[k]] = (int16_t)(d > 32767 ? 32767 : d < -32768 ? -32768 : d);
    *has_ac |= d != 0;
    k++;
  }
  return VORN_ERR_NONE;
}

uint8_t clamp(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// Converts the decoded MCU at MCU column mx, row my into the bitmap; MCUs
// along the right and bottom edges write only the pixels inside the image.
void jpeg_reader::put_mcu(unsigned mx, unsigned my) {
  uint8_t *data = (uint8_t *)bitmap_->data;
  vorn_size_t pitch = bitmap_->mode_info.pitch;
  unsigned hs = comp_[0].h == 2, vs = comp_[0].v == 2;
  unsigned x0 = mx * mcu_w_, y0 = my * mcu_h_;
  unsigned w = width_ - x0 < mcu_w_ ? width_ - x0 : mcu_w_;
  unsigned h = height_ - y0 < mcu_h_ ? height_ - y0 : mcu_h_;
  for (unsigned y = 0; y < h; y++) {
    uint8_t *p = data + (vorn_size_t)(y0 + y) * pitch + (vorn_size_t)x0 * 3;
    const uint8_t *yrow = y_ + (y / 8) * comp_[0].h * 64 + (y % 8) * 8;
    if (ncomp_ == 1) {
      for (unsigned x = 0; x < w; x++, p += 3)
        p[0] = p[1] = p[2] = yrow[x];
      continue;
    }
    const uint8_t *cbrow = cb_ + (y >> vs) * 8, *crrow = cr_ + (y >> vs) * 8;
    for (unsigned x = 0; x < w; x++, p += 3) {
      // The second luma block of a row starts 64 bytes on, at x = 8.
      int Y = yrow[(x / 8) * 64 + x % 8];
      int cb = cbrow[x >> hs] - 128, cr = crrow[x >> hs] - 128;
      p[0] = clamp(Y + ((359 * cr) >> 8));
      p[1] = clamp(Y - ((183 * cr + 88 * cb) >> 8));
      p[2] = clamp(Y + ((454 * cb) >> 8));
    }
  }
}

// Decodes MCUs up to the next restart point or the end of the image.
vorn_err_t jpeg_reader::decode_mcus() {
  unsigned done = 0;
  int16_t coef[64];
  bool ac;
  while (next_mcu_ < total_mcus_) {
    if (restart_interval_ && done == restart_interval_)
      return VORN_ERR_NONE;  // the marker loop expects RSTn now
    for (unsigned b = 0; b < (unsigned)comp_[0].h * comp_[0].v; b++) {
      VORN_TRY(decode_block(comp_[0], coef, &ac));
      (ac ? idct : idct_dc)(coef, y_ + b * 64);
    }
    if (ncomp_ == 3) {
      VORN_TRY(decode_block(comp_[1], coef, &ac));
      (ac ? idct : idct_dc)(coef, cb_);
      VORN_TRY(decode_block(comp_[2], coef, &ac));
      (ac ? idct : idct_dc)(coef, cr_);
    }
    put_mcu((unsigned)(next_mcu_ % mcus_x_), (unsigned)(next_mcu_ / mcus_x_));
    next_mcu_++;
    done++;
  }
  scanning_ = false;
  return VORN_ERR_NONE;
}

vorn_err_t jpeg_reader::decode() {
  bool first = true;
  for (;;) {
    uint8_t b = 0, code = 0;
    if (pending_marker_) {
      // The marker that ended the entropy-coded data.
      code = pending_marker_;
      pending_marker_ = 0;
      while (code == 0xff)
        VORN_TRY(byte(&code));
    } else {
      VORN_TRY(byte(&b));
      if (b != 0xff)
        return bad(first ? N_("jpeg: invalid jpeg file") : N_("jpeg: invalid maker"));
      // Fill bytes (0xFF) may come before a marker code.
      do
        VORN_TRY(byte(&code));
      while (code == 0xff);
    }
    vorn_dprintf("jpeg", "jpeg marker: %x\n", code);
    if (first && code != SOI)
      return bad(N_("jpeg: invalid jpeg file"));
    first = false;
    switch (code) {
      case SOI:
        break;
      case SOF0: VORN_TRY(read_sof()); break;
      case DHT: VORN_TRY(read_dht()); break;
      case DQT: VORN_TRY(read_dqt()); break;
      case DRI: VORN_TRY(read_dri()); break;
      case SOS: VORN_TRY(read_sos()); break;
      case EOI:
        if (!bitmap_)
          return bad(N_("jpeg: no image data"));
        return VORN_ERR_NONE;
      default:
        if (code >= RST0 && code <= RST7) {
          if (!scanning_)
            return bad(N_("jpeg: unexpected restart marker"));
          for (component &c : comp_)
            c.dc_pred = 0;
          reset_bits();
          VORN_TRY(decode_mcus());
          break;
        }
        {
          // APPn, COM and the frame and table markers this reader does not
          // handle: skipped by their length.
          uint16_t len = 0;
          VORN_TRY(segment_length(&len));
          VORN_TRY(skip(len));
        }
        break;
    }
  }
}

vorn_err_t jpeg_load(vorn_video_bitmap **bitmap, const char *filename) {
  *bitmap = nullptr;
  vorn::unique_file file(vorn_buffile_open(filename, VORN_FILE_TYPE_PIXMAP, 0));
  if (!file)
    return vorn_errno;
  // The reader holds a 4 KiB buffer and a few tables: on the heap, not the stack.
  vorn::heap_ptr<jpeg_reader> r((jpeg_reader *)vorn_malloc(sizeof(jpeg_reader)));
  if (!r)
    return vorn_errno;
  new (r.get(), vorn::placement_tag{}) jpeg_reader(file.get());
  vorn_err_t err = r->decode();
  if (err == VORN_ERR_NONE)
    *bitmap = r->take_bitmap();
  r->~jpeg_reader();
  return err;
}

vorn_video_bitmap_reader jpg_reader = {
    .extension = ".jpg",
    .reader = jpeg_load,
    .next = nullptr,
};
vorn_video_bitmap_reader jpeg_reader_record = {
    .extension = ".jpeg",
    .reader = jpeg_load,
    .next = nullptr,
};

}  // namespace

VORN_MOD_INIT(jpeg) {
  vorn_video_bitmap_reader_register(&jpeg_reader_record);
  vorn_video_bitmap_reader_register(&jpg_reader);
}
VORN_MOD_FINI(jpeg) {
  vorn_video_bitmap_reader_unregister(&jpg_reader);
  vorn_video_bitmap_reader_unregister(&jpeg_reader_record);
}
