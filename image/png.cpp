// SPDX-License-Identifier: GPL-3.0-or-later
// PNG reader (ISO/IEC 15948): grey, RGB, palette, grey with alpha and RGB
// with alpha at 8 and 16 bits (and 4-bit palette and grey), not interlaced.
// The IDAT data is inflated with the gzip filter's in-memory zlib decoder,
// then the rows are unfiltered and converted into the bitmap.

#include <vorn/mod/bitmap.h>
#include <vorn/mod/deflate.h>
#include <vorn/mod/readahead.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>

namespace {

constexpr uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

constexpr uint32_t tag(const char (&s)[5]) {
  return (uint32_t)(uint8_t)s[0] << 24 | (uint32_t)(uint8_t)s[1] << 16 |
         (uint32_t)(uint8_t)s[2] << 8 | (uint8_t)s[3];
}

enum color_type : uint8_t { GREY = 0, RGB = 2, PALETTE = 3, GREY_ALPHA = 4, RGB_ALPHA = 6 };

struct ihdr {
  vorn::be32 width;
  vorn::be32 height;
  uint8_t depth;
  uint8_t color_type;
  uint8_t compression;
  uint8_t filter;
  uint8_t interlace;
};
static_assert(sizeof(ihdr) == 13, "IHDR");

vorn_err_t bad(const char *msg) { return vorn_error(VORN_ERR_BAD_FILE_TYPE, "%s", msg); }

// A growing byte buffer for the IDAT data.
class byte_buffer {
 public:
  ~byte_buffer() { vorn_free(p_); }
  uint8_t *data() const { return p_; }
  vorn_size_t size() const { return n_; }
  // Room for len more bytes at the end; null when out of memory.
  uint8_t *extend(vorn_size_t len) {
    vorn_size_t need;
    if (!vorn::add_ok(n_, len, &need)) {
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
      return nullptr;
    }
    if (need > cap_) {
      vorn_size_t cap = cap_ ? cap_ : 4096;
      while (cap < need)
        if (!vorn::mul_ok<vorn_size_t>(cap, 2, &cap)) {
          cap = need;
          break;
        }
      uint8_t *q = (uint8_t *)vorn_realloc(p_, cap);
      if (!q)
        return nullptr;
      p_ = q;
      cap_ = cap;
    }
    uint8_t *at = p_ + n_;
    n_ = need;
    return at;
  }

 private:
  uint8_t *p_ = nullptr;
  vorn_size_t n_ = 0, cap_ = 0;
};

class png_reader {
 public:
  explicit png_reader(vorn_file_t file) : file_(file) {}
  ~png_reader() {
    vorn_free(raw_);
    vorn_video_bitmap_destroy(bitmap_);
  }
  vorn_err_t decode();
  vorn_video_bitmap *take_bitmap() {
    vorn_video_bitmap *b = bitmap_;
    bitmap_ = nullptr;
    return b;
  }

 private:
  vorn_err_t read(void *buf, vorn_size_t len) {
    vorn_ssize_t n = vorn_file_read(file_, buf, len);
    if (n < 0 || (vorn_size_t)n != len)
      return bad(N_("png: unexpected end of file"));
    return VORN_ERR_NONE;
  }
  vorn_err_t read_be32(uint32_t *v) {
    vorn::be32 b;
    VORN_TRY(read(&b, sizeof(b)));
    *v = b.get();
    return VORN_ERR_NONE;
  }
  vorn_err_t read_ihdr(uint32_t len);
  vorn_err_t read_plte(uint32_t len);
  vorn_err_t read_idat(uint32_t len);
  vorn_err_t inflate();
  vorn_err_t unfilter();
  void convert();

  vorn_file_t file_;
  vorn_video_bitmap *bitmap_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  uint8_t depth_ = 0, color_ = 0;
  // Bytes of one row without its filter byte, and of one pixel for the filters.
  vorn_size_t row_bytes_ = 0, raw_size_ = 0;
  unsigned filter_bpp_ = 1;
  uint8_t palette_[256][3] = {};
  byte_buffer idat_;
  uint8_t *raw_ = nullptr;
  bool have_header_ = false, inflated_ = false, converted_ = false;
};

vorn_err_t png_reader::read_ihdr(uint32_t len) {
  if (have_header_)
    return bad(N_("png: duplicate IHDR chunk"));
  if (len != sizeof(ihdr))
    return bad(N_("png: chunk size error"));
  ihdr h;
  VORN_TRY(read(&h, sizeof(h)));
  width_ = h.width;
  height_ = h.height;
  depth_ = h.depth;
  color_ = h.color_type;
  if (width_ == 0 || height_ == 0 || width_ > 0x7fffffff || height_ > 0x7fffffff)
    return bad(N_("png: invalid image size"));
  unsigned channels;
  switch (color_) {
    case GREY: channels = 1; break;
    case RGB: channels = 3; break;
    case PALETTE: channels = 1; break;
    case GREY_ALPHA: channels = 2; break;
    case RGB_ALPHA: channels = 4; break;
    default: return bad(N_("png: color type not supported"));
  }
  if (color_ == PALETTE && depth_ == 16)
    return bad(N_("png: color type not supported"));
  if (depth_ != 8 && depth_ != 16 && !(depth_ == 4 && (color_ == PALETTE || color_ == GREY)))
    return bad(N_("png: bit depth must be 8 or 16"));
  if (h.compression != 0)
    return bad(N_("png: compression method not supported"));
  if (h.filter != 0)
    return bad(N_("png: filter method not supported"));
  if (h.interlace != 0)
    return bad(N_("png: interlace method not supported"));

  if (depth_ == 4) {
    row_bytes_ = ((vorn_size_t)width_ * 4 + 7) / 8;
    filter_bpp_ = 1;
  } else {
    filter_bpp_ = channels * (depth_ / 8);
    if (!vorn::mul_ok<vorn_size_t>(width_, filter_bpp_, &row_bytes_))
      return bad(N_("png: invalid image size"));
  }
  if (!vorn::mul_ok<vorn_size_t>(row_bytes_ + 1, height_, &raw_size_))
    return bad(N_("png: invalid image size"));
  bool alpha = color_ == GREY_ALPHA || color_ == RGB_ALPHA;
  vorn_err_t err = vorn_video_bitmap_create(
      &bitmap_, width_, height_,
      alpha ? VORN_VIDEO_BLIT_FORMAT_RGBA_8888 : VORN_VIDEO_BLIT_FORMAT_RGB_888);
  if (err != VORN_ERR_NONE)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, "png: %s", vorn_errmsg);
  have_header_ = true;
  return VORN_ERR_NONE;
}

vorn_err_t png_reader::read_plte(uint32_t len) {
  if (len % 3 != 0)
    return bad(N_("png: chunk size error"));
  for (uint32_t i = 0; i < len / 3; i++) {
    uint8_t rgb[3];
    VORN_TRY(read(rgb, 3));
    if (i < 256)
      memcpy(palette_[i], rgb, 3);
  }
  return VORN_ERR_NONE;
}

vorn_err_t png_reader::read_idat(uint32_t len) {
  if (!have_header_)
    return bad(N_("png: IDAT before IHDR"));
  if (inflated_)
    return bad(N_("png: unexpected IDAT chunk"));
  // The data must be in the file: no buffer for a length the file lacks.
  if (!vorn::range_ok((uint64_t)vorn_file_tell(file_), len, (uint64_t)vorn_file_size(file_)))
    return bad(N_("png: unexpected end of file"));
  uint8_t *at = idat_.extend(len);
  if (!at)
    return vorn_errno;
  return read(at, len);
}

// The IDAT data is one zlib stream holding exactly height rows of a filter
// byte and row_bytes bytes. The rows are inflated into one buffer and
// unfiltered in place, each moved forward over the filter bytes before it;
// for 8-bit RGB and RGBA that buffer becomes the bitmap's pixels, so a large
// picture needs no second buffer of its size.
vorn_err_t png_reader::inflate() {
  inflated_ = true;
  const uint8_t *z = idat_.data();
  if (idat_.size() < 2)
    return bad(N_("png: unexpected end of data"));
  if ((z[0] & 0x0f) != 8)
    return bad(N_("png: only support deflate compression method"));
  if (z[1] & 0x20)
    return bad(N_("png: dictionary not supported"));
  vorn_size_t out_size;
  if (!vorn::add_ok<vorn_size_t>(raw_size_, 1, &out_size))
    return bad(N_("png: invalid image size"));
  bool direct = depth_ == 8 && (color_ == RGB || color_ == RGB_ALPHA);
  if (direct) {
    vorn_free(bitmap_->data);
    bitmap_->data = nullptr;
  }
  raw_ = (uint8_t *)vorn_malloc(out_size);
  if (!raw_)
    return vorn_errno;
  vorn_ssize_t n = vorn_zlib_decompress((const char *)z, idat_.size(), 0, (char *)raw_, out_size);
  if (n < 0)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, "png: %s", vorn_errmsg);
  if ((vorn_size_t)n > raw_size_)
    return bad(N_("image size overflown"));
  if ((vorn_size_t)n < raw_size_)
    return bad(N_("png: unexpected end of data"));
  VORN_TRY(unfilter());
  if (direct) {
    bitmap_->data = raw_;  // rows of width * 3 or 4 bytes from its start
    raw_ = nullptr;
    converted_ = true;
  }
  return VORN_ERR_NONE;
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = a + b - c;
  int pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
  if (pa <= pb && pa <= pc)
    return a;
  return pb <= pc ? b : c;
}

// Undoes the row filters; the row before the first counts as zeros. Row y
// is read from y * (row_bytes + 1) + 1 and written to y * row_bytes: each
// output byte lands on input already used, and the previous output row,
// which the filters read, ends before the row being read starts.
vorn_err_t png_reader::unfilter() {
  vorn_size_t stride = row_bytes_ + 1;
  for (uint32_t y = 0; y < height_; y++) {
    const uint8_t *in = raw_ + (vorn_size_t)y * stride + 1;
    uint8_t filter = in[-1];
    uint8_t *cur = raw_ + (vorn_size_t)y * row_bytes_;
    const uint8_t *up = y ? cur - row_bytes_ : nullptr;
    if (filter > 4)
      return bad(N_("invalid filter value"));
    for (vorn_size_t i = 0; i < row_bytes_; i++) {
      uint8_t a = i >= filter_bpp_ ? cur[i - filter_bpp_] : 0;
      uint8_t b = up ? up[i] : 0;
      uint8_t c = up && i >= filter_bpp_ ? up[i - filter_bpp_] : 0;
      uint8_t v = in[i];
      switch (filter) {
        case 1: v = (uint8_t)(v + a); break;
        case 2: v = (uint8_t)(v + b); break;
        case 3: v = (uint8_t)(v + ((a + b) >> 1)); break;
        case 4: v = (uint8_t)(v + paeth(a, b, c)); break;
        default: break;
      }
      cur[i] = v;
    }
  }
  return VORN_ERR_NONE;
}

// Converts the unfiltered rows into the bitmap's RGB or RGBA pixels.
void png_reader::convert() {
  if (converted_)
    return;
  unsigned step = depth_ == 16 ? 2 : 1;  // the most significant byte of 16-bit samples
  uint8_t *out = (uint8_t *)bitmap_->data;
  for (uint32_t y = 0; y < height_; y++) {
    const uint8_t *in = raw_ + (vorn_size_t)y * row_bytes_;
    for (uint32_t x = 0; x < width_; x++) {
      uint8_t r, g, b, a = 255;
      if (depth_ == 4) {
        uint8_t v = in[x / 2];
        v = (x & 1) ? (v & 0x0f) : (v >> 4);
        if (color_ == PALETTE) {
          r = palette_[v][0], g = palette_[v][1], b = palette_[v][2];
        } else {
          r = g = b = (uint8_t)(v * 17);
        }
      } else {
        const uint8_t *p = in + (vorn_size_t)x * filter_bpp_;
        switch (color_) {
          case GREY: r = g = b = p[0]; break;
          case GREY_ALPHA: r = g = b = p[0], a = p[step]; break;
          case PALETTE: r = palette_[p[0]][0], g = palette_[p[0]][1], b = palette_[p[0]][2]; break;
          case RGB: r = p[0], g = p[step], b = p[2 * step]; break;
          default: r = p[0], g = p[step], b = p[2 * step], a = p[3 * step]; break;
        }
      }
      *out++ = r;
      *out++ = g;
      *out++ = b;
      if (bitmap_->mode_info.bytes_per_pixel == 4)
        *out++ = a;
    }
  }
}

vorn_err_t png_reader::decode() {
  uint8_t sig[8];
  if (read(sig, 8) != VORN_ERR_NONE || vorn_memcmp(sig, signature, 8) != 0)
    return bad(N_("png: not a png file"));
  for (;;) {
    uint32_t len, type;
    VORN_TRY(read_be32(&len));
    VORN_TRY(read_be32(&type));
    if (len > 0x7fffffff)
      return bad(N_("png: chunk size error"));
    // The IDAT run is over at the first other chunk.
    if (type != tag("IDAT") && idat_.size() && !inflated_)
      VORN_TRY(inflate());
    vorn_off_t start = vorn_file_tell(file_);
    switch (type) {
      case tag("IHDR"): VORN_TRY(read_ihdr(len)); break;
      case tag("PLTE"): VORN_TRY(read_plte(len)); break;
      case tag("IDAT"): VORN_TRY(read_idat(len)); break;
      case tag("IEND"):
        if (!have_header_ || !inflated_)
          return bad(N_("png: unexpected end of data"));
        convert();
        return VORN_ERR_NONE;
      default:
        if (vorn_file_seek(file_, start + len) == (vorn_off_t)-1)
          return bad(N_("png: unexpected end of file"));
        break;
    }
    // The CRC is not checked.
    uint32_t crc;
    VORN_TRY(read_be32(&crc));
    if (vorn_file_tell(file_) != start + (vorn_off_t)len + 4)
      return bad(N_("png: chunk size error"));
  }
}

vorn_err_t png_load(vorn_video_bitmap **bitmap, const char *filename) {
  *bitmap = nullptr;
  vorn::unique_file file(vorn_buffile_open(filename, VORN_FILE_TYPE_PIXMAP, 0));
  if (!file)
    return vorn_errno;
  png_reader r(file.get());
  VORN_TRY(r.decode());
  *bitmap = r.take_bitmap();
  return VORN_ERR_NONE;
}

vorn_video_bitmap_reader png_reader_record = {
    .extension = ".png",
    .reader = png_load,
    .next = nullptr,
};

}  // namespace

VORN_MOD_INIT(png) { vorn_video_bitmap_reader_register(&png_reader_record); }
VORN_MOD_FINI(png) { vorn_video_bitmap_reader_unregister(&png_reader_record); }
