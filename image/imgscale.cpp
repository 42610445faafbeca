// SPDX-License-Identifier: GPL-3.0-or-later
// Bitmap scaling: nearest neighbour and bilinear, to an exact size or with
// the proportions kept (cropped, padded or fitted to one side).

#include <vorn/mod/bitmap.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/module.h>

namespace {

// A rectangle inside a bitmap.
struct rect {
  unsigned x, y, w, h;
};

bool byte_aligned(const vorn_video_mode_info &m) {
  return m.red_field_pos % 8 == 0 && m.green_field_pos % 8 == 0 && m.blue_field_pos % 8 == 0 &&
         m.reserved_field_pos % 8 == 0;
}

// Checks of the source before a destination is made.
vorn_err_t check_source(const vorn_video_bitmap *src, int w, int h) {
  if (!src)
    return vorn_error(VORN_ERR_BUG, N_("null src bitmap in vorn_video_bitmap_create_scaled"));
  const vorn_video_mode_info &m = src->mode_info;
  if (!byte_aligned(m))
    return vorn_error(VORN_ERR_BUG, N_("src format not supported for scale"));
  if (m.width == 0 || m.height == 0)
    return vorn_error(VORN_ERR_BUG, N_("source bitmap has a zero dimension"));
  if (m.bytes_per_pixel * 8 != m.bpp)
    return vorn_error(VORN_ERR_BUG, N_("bitmap to scale has inconsistent Bpp and bpp"));
  if (w < 1 || h < 1)
    return vorn_error(VORN_ERR_BUG, N_("requested to scale to a size w/ a zero dimension"));
  return VORN_ERR_NONE;
}

// Checks before the pixel loop.
vorn_err_t check_pair(const vorn_video_bitmap *dst, const vorn_video_bitmap *src, int method) {
  if (!src || !dst)
    return vorn_error(VORN_ERR_BUG, N_("null bitmap in scale function"));
  const vorn_video_mode_info &d = dst->mode_info, &s = src->mode_info;
  if (!byte_aligned(d))
    return vorn_error(VORN_ERR_BUG, N_("dst format not supported"));
  if (!byte_aligned(s))
    return vorn_error(VORN_ERR_BUG, N_("src format not supported"));
  if (d.red_field_pos != s.red_field_pos || d.red_mask_size != s.red_mask_size ||
      d.green_field_pos != s.green_field_pos || d.green_mask_size != s.green_mask_size ||
      d.blue_field_pos != s.blue_field_pos || d.blue_mask_size != s.blue_mask_size ||
      d.reserved_field_pos != s.reserved_field_pos ||
      d.reserved_mask_size != s.reserved_mask_size)
    return vorn_error(VORN_ERR_BUG, N_("dst and src not compatible"));
  if (d.bytes_per_pixel != s.bytes_per_pixel)
    return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("dst and src not compatible"));
  if (d.width == 0 || d.height == 0 || s.width == 0 || s.height == 0)
    return vorn_error(VORN_ERR_BUG, N_("bitmap has a zero dimension"));
  if (method < 0 || method > 3)
    return vorn_error(VORN_ERR_BUG, N_("Invalid scale_method value"));
  return VORN_ERR_NONE;
}

// Steps q = floor(i * num / den) for i = 0, 1, 2, ... without a division per step.
class stepper {
 public:
  stepper(uint64_t num, uint64_t den) : inc_(num / den), rinc_(num % den), den_(den) {}
  uint64_t value() const { return q_; }
  void next() {
    q_ += inc_;
    r_ += rinc_;
    if (r_ >= den_) {
      r_ -= den_;
      q_++;
    }
  }

 private:
  uint64_t inc_, rinc_, den_;
  uint64_t q_ = 0, r_ = 0;
};

void scale_nearest(vorn_video_bitmap *dst, const rect &dr, const vorn_video_bitmap *src,
                   const rect &sr) {
  unsigned bpp = src->mode_info.bytes_per_pixel;
  const uint8_t *sbase = (const uint8_t *)src->data;
  uint8_t *dbase = (uint8_t *)dst->data;
  stepper sy(sr.h, dr.h);
  for (unsigned y = 0; y < dr.h; y++, sy.next()) {
    const uint8_t *srow = sbase + (vorn_size_t)(sr.y + sy.value()) * src->mode_info.pitch +
                          (vorn_size_t)sr.x * bpp;
    uint8_t *drow = dbase + (vorn_size_t)(dr.y + y) * dst->mode_info.pitch + (vorn_size_t)dr.x * bpp;
    stepper sx(sr.w, dr.w);
    for (unsigned x = 0; x < dr.w; x++, sx.next()) {
      const uint8_t *sp = srow + sx.value() * bpp;
      for (unsigned c = 0; c < bpp; c++)
        drow[(vorn_size_t)x * bpp + c] = sp[c];
    }
  }
}

void scale_bilinear(vorn_video_bitmap *dst, const rect &dr, const vorn_video_bitmap *src,
                    const rect &sr) {
  unsigned bpp = src->mode_info.bytes_per_pixel;
  vorn_size_t spitch = src->mode_info.pitch;
  const uint8_t *sbase = (const uint8_t *)src->data;
  uint8_t *dbase = (uint8_t *)dst->data;
  // Source positions in 1/256 pixel units.
  stepper py((uint64_t)sr.h * 256, dr.h);
  for (unsigned y = 0; y < dr.h; y++, py.next()) {
    unsigned sy = (unsigned)(py.value() >> 8), fy = (unsigned)(py.value() & 0xff);
    uint8_t *drow = dbase + (vorn_size_t)(dr.y + y) * dst->mode_info.pitch + (vorn_size_t)dr.x * bpp;
    stepper px((uint64_t)sr.w * 256, dr.w);
    for (unsigned x = 0; x < dr.w; x++, px.next()) {
      unsigned sx = (unsigned)(px.value() >> 8), fx = (unsigned)(px.value() & 0xff);
      const uint8_t *here = sbase + (vorn_size_t)(sr.y + sy) * spitch + (vorn_size_t)(sr.x + sx) * bpp;
      uint8_t *dp = drow + (vorn_size_t)x * bpp;
      if (sx < sr.w - 1 && sy < sr.h - 1) {
        const uint8_t *right = here + bpp, *below = here + spitch, *belowright = below + bpp;
        for (unsigned c = 0; c < bpp; c++) {
          uint32_t left = below[c] * fy + here[c] * (256 - fy);
          uint32_t rgt = right[c] * (256 - fy) + belowright[c] * fy;
          dp[c] = (uint8_t)((left * (256 - fx) + rgt * fx) >> 16);
        }
      } else {
        for (unsigned c = 0; c < bpp; c++)
          dp[c] = here[c];
      }
    }
  }
}

vorn_err_t scale_into(vorn_video_bitmap *dst, const rect &dr, const vorn_video_bitmap *src,
                      const rect &sr, int method) {
  VORN_TRY(check_pair(dst, src, method));
  if (dr.w == 0 || dr.h == 0 || sr.w == 0 || sr.h == 0)
    return vorn_error(VORN_ERR_BUG, N_("bitmap has a zero dimension"));
  if (method == VORN_VIDEO_BITMAP_SCALE_METHOD_FASTEST ||
      method == VORN_VIDEO_BITMAP_SCALE_METHOD_NEAREST)
    scale_nearest(dst, dr, src, sr);
  else
    scale_bilinear(dst, dr, src, sr);
  return VORN_ERR_NONE;
}

// Reduces one side of a rectangle from its size to n, placed by the alignment
// (0 start, 1 centre, 2 end); a size that does not shrink starts at 0.
void reduce(unsigned *pos, unsigned *size, unsigned n, int align) {
  if (n >= *size) {
    *pos = 0;
    *size = n;
    return;
  }
  unsigned slack = *size - n;
  *pos += align == 0 ? 0 : align == 1 ? slack / 2 : slack;
  *size = n;
}

}  // namespace

VORN_API vorn_err_t vorn_video_bitmap_create_scaled(struct vorn_video_bitmap **dst, int dst_width,
                                                    int dst_height, struct vorn_video_bitmap *src,
                                                    enum vorn_video_bitmap_scale_method scale_method) {
  if (!dst)
    return vorn_error(VORN_ERR_BUG, N_("invalid argument"));
  *dst = nullptr;
  VORN_TRY(check_source(src, dst_width, dst_height));
  VORN_TRY(vorn_video_bitmap_create(dst, (unsigned)dst_width, (unsigned)dst_height,
                                    (enum vorn_video_blit_format)src->mode_info.blit_format));
  rect dr = {0, 0, (unsigned)dst_width, (unsigned)dst_height};
  rect sr = {0, 0, src->mode_info.width, src->mode_info.height};
  vorn_err_t err = scale_into(*dst, dr, src, sr, scale_method);
  if (err != VORN_ERR_NONE) {
    vorn_video_bitmap_destroy(*dst);
    *dst = nullptr;
  }
  return err;
}

VORN_API vorn_err_t vorn_video_imgscale_proportional(
    struct vorn_video_bitmap **dst, int dst_width, int dst_height, struct vorn_video_bitmap *src,
    enum vorn_video_bitmap_scale_method scale_method,
    enum vorn_video_bitmap_selection_method selection_method,
    enum vorn_video_bitmap_v_align v_align, enum vorn_video_bitmap_h_align h_align) {
  if (!dst)
    return vorn_error(VORN_ERR_BUG, N_("invalid argument"));
  *dst = nullptr;
  VORN_TRY(check_source(src, dst_width, dst_height));
  if (selection_method < VORN_VIDEO_BITMAP_SELECTION_METHOD_CROP ||
      selection_method > VORN_VIDEO_BITMAP_SELECTION_METHOD_FITHEIGHT)
    return vorn_error(VORN_ERR_BUG, N_("Invalid selection_method value"));
  if ((int)h_align < 0 || h_align > VORN_VIDEO_BITMAP_H_ALIGN_RIGHT)
    return vorn_error(VORN_ERR_BUG, N_("Invalid h_align value"));
  if ((int)v_align < 0 || v_align > VORN_VIDEO_BITMAP_V_ALIGN_BOTTOM)
    return vorn_error(VORN_ERR_BUG, N_("Invalid v_align value"));
  VORN_TRY(vorn_video_bitmap_create(dst, (unsigned)dst_width, (unsigned)dst_height,
                                    (enum vorn_video_blit_format)src->mode_info.blit_format));
  uint64_t sw = src->mode_info.width, sh = src->mode_info.height;
  uint64_t dw = (unsigned)dst_width, dh = (unsigned)dst_height;
  rect sr = {0, 0, (unsigned)sw, (unsigned)sh};
  rect dr = {0, 0, (unsigned)dw, (unsigned)dh};
  bool wide = dh * sw >= dw * sh;
  // Each quotient is at most the larger side of source or destination, so
  // it fits the 32-bit rectangle fields.
  switch (selection_method) {
    case VORN_VIDEO_BITMAP_SELECTION_METHOD_CROP:
      if (wide)
        reduce(&sr.x, &sr.w, (unsigned)(dw * sh / dh), h_align);
      else
        reduce(&sr.y, &sr.h, (unsigned)(dh * sw / dw), v_align);
      break;
    case VORN_VIDEO_BITMAP_SELECTION_METHOD_PADDING:
      if (wide)
        reduce(&dr.y, &dr.h, (unsigned)(dw * sh / sw), v_align);
      else
        reduce(&dr.x, &dr.w, (unsigned)(dh * sw / sh), h_align);
      break;
    case VORN_VIDEO_BITMAP_SELECTION_METHOD_FITWIDTH:
      if (wide)
        reduce(&dr.y, &dr.h, (unsigned)(dw * sh / sw), v_align);
      else
        reduce(&sr.y, &sr.h, (unsigned)(dh * sw / dw), v_align);
      break;
    default:  // fit height
      if (wide)
        reduce(&sr.x, &sr.w, (unsigned)(dw * sh / dh), h_align);
      else
        reduce(&dr.x, &dr.w, (unsigned)(dh * sw / sh), h_align);
      break;
  }
  vorn_err_t err = VORN_ERR_NONE;
  // A reduced rectangle that grew past its bitmap (a size that did not
  // shrink) would read or write outside it: refuse that instead.
  if ((uint64_t)sr.x + sr.w > sw || (uint64_t)sr.y + sr.h > sh || (uint64_t)dr.x + dr.w > dw ||
      (uint64_t)dr.y + dr.h > dh)
    err = vorn_error(VORN_ERR_BUG, N_("bitmap has a zero dimension"));
  else
    err = scale_into(*dst, dr, src, sr, scale_method);
  if (err != VORN_ERR_NONE) {
    vorn_video_bitmap_destroy(*dst);
    *dst = nullptr;
  }
  return err;
}

VORN_MOD_INIT(imgscale) {}
VORN_MOD_FINI(imgscale) {}
