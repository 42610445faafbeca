// SPDX-License-Identifier: GPL-3.0-or-later
// Bitmap creation and scaling: nearest neighbour and bilinear against
// references written here straight from their formulas (a division per
// pixel), proportional scaling's rectangles for every selection and
// alignment, and the checks that refuse bad requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/err.h>
#include <vorn/mod/bitmap.h>

namespace {

class ImgscaleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vorn_test::boot(); }
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
};

// A bitmap with a deterministic pattern.
vorn_video_bitmap *make(unsigned w, unsigned h, vorn_video_blit_format f, uint32_t seed = 1) {
  vorn_video_bitmap *b = nullptr;
  EXPECT_EQ(vorn_video_bitmap_create(&b, w, h, f), VORN_ERR_NONE) << vorn_errmsg;
  uint8_t *p = (uint8_t *)b->data;
  for (size_t i = 0; i < (size_t)b->mode_info.pitch * h; i++) {
    seed = seed * 1103515245 + 12345;
    p[i] = (uint8_t)(seed >> 16);
  }
  return b;
}

uint8_t px(const vorn_video_bitmap *b, unsigned x, unsigned y, unsigned c) {
  return ((const uint8_t *)b->data)[(size_t)y * b->mode_info.pitch + x * b->mode_info.bytes_per_pixel + c];
}

// Expected byte c of destination pixel (x, y) scaling the source rectangle
// (sx0, sy0, sw, sh) into one of dw x dh.
int reference(const vorn_video_bitmap *s, unsigned sx0, unsigned sy0, unsigned sw, unsigned sh,
              unsigned dw, unsigned dh, unsigned x, unsigned y, unsigned c, bool bilinear) {
  if (!bilinear)
    return px(s, sx0 + (unsigned)((uint64_t)x * sw / dw), sy0 + (unsigned)((uint64_t)y * sh / dh), c);
  uint64_t fxp = (uint64_t)x * sw * 256 / dw, fyp = (uint64_t)y * sh * 256 / dh;
  unsigned sx = (unsigned)(fxp / 256), sy = (unsigned)(fyp / 256);
  unsigned fx = (unsigned)(fxp % 256), fy = (unsigned)(fyp % 256);
  if (sx >= sw - 1 || sy >= sh - 1)
    return px(s, sx0 + sx, sy0 + sy, c);
  unsigned here = px(s, sx0 + sx, sy0 + sy, c), right = px(s, sx0 + sx + 1, sy0 + sy, c);
  unsigned below = px(s, sx0 + sx, sy0 + sy + 1, c), br = px(s, sx0 + sx + 1, sy0 + sy + 1, c);
  return (int)(((below * fy + here * (256 - fy)) * (256 - fx) + (right * (256 - fy) + br * fy) * fx) >> 16);
}

TEST_F(ImgscaleTest, ScaledMatchesTheFormulas) {
  const struct {
    unsigned sw, sh, dw, dh;
  } sizes[] = {{2, 1, 4, 1}, {7, 5, 19, 13}, {19, 13, 7, 5}, {64, 48, 64, 48},
               {1, 1, 9, 3}, {33, 17, 1, 1}, {100, 3, 37, 41}};
  for (auto f : {VORN_VIDEO_BLIT_FORMAT_RGBA_8888, VORN_VIDEO_BLIT_FORMAT_RGB_888})
    for (const auto &s : sizes)
      for (int method = 0; method < 4; method++) {
        SCOPED_TRACE(std::to_string(s.sw) + "x" + std::to_string(s.sh) + " to " +
                     std::to_string(s.dw) + "x" + std::to_string(s.dh) + " method " +
                     std::to_string(method) + " format " + std::to_string(f));
        vorn_video_bitmap *src = make(s.sw, s.sh, f), *dst = nullptr;
        ASSERT_EQ(vorn_video_bitmap_create_scaled(&dst, s.dw, s.dh, src,
                                                  (vorn_video_bitmap_scale_method)method),
                  VORN_ERR_NONE)
            << vorn_errmsg;
        EXPECT_EQ(dst->mode_info.blit_format, (uint32_t)f);
        bool bilinear = method == 1 || method == 3;
        int wrong = 0;
        for (unsigned y = 0; y < s.dh; y++)
          for (unsigned x = 0; x < s.dw; x++)
            for (unsigned c = 0; c < src->mode_info.bytes_per_pixel; c++)
              wrong += px(dst, x, y, c) != reference(src, 0, 0, s.sw, s.sh, s.dw, s.dh, x, y, c, bilinear);
        EXPECT_EQ(wrong, 0);
        vorn_video_bitmap_destroy(src);
        vorn_video_bitmap_destroy(dst);
      }
}

TEST_F(ImgscaleTest, NearestTwoToFourRepeatsColumns) {
  vorn_video_bitmap *src = make(2, 1, VORN_VIDEO_BLIT_FORMAT_RGB_888), *dst = nullptr;
  ASSERT_EQ(vorn_video_bitmap_create_scaled(&dst, 4, 1, src, VORN_VIDEO_BITMAP_SCALE_METHOD_NEAREST),
            VORN_ERR_NONE);
  for (unsigned x = 0; x < 4; x++)
    for (unsigned c = 0; c < 3; c++)
      EXPECT_EQ(px(dst, x, 0, c), px(src, x / 2, 0, c));
  vorn_video_bitmap_destroy(src);
  vorn_video_bitmap_destroy(dst);
}

// Rectangles of the proportional scaler, computed here from the selection
// table: the destination outside dst_rect must stay zero, inside it holds the
// source rectangle scaled.
struct rect {
  unsigned x, y, w, h;
};
void reduce(unsigned *pos, unsigned *size, unsigned n, int align) {
  if (n >= *size) {
    *pos = 0;
    *size = n;
    return;
  }
  *pos = align == 0 ? 0 : align == 1 ? (*size - n) / 2 : *size - n;
  *size = n;
}

TEST_F(ImgscaleTest, ProportionalEverySelectionAndAlignment) {
  const struct {
    unsigned sw, sh, dw, dh;
  } sizes[] = {{200, 100, 100, 100}, {100, 200, 100, 100}, {40, 30, 64, 48}, {37, 11, 20, 29}};
  for (const auto &s : sizes)
    for (int sel = 1; sel <= 4; sel++)
      for (int va = 0; va < 3; va++)
        for (int ha = 0; ha < 3; ha++) {
          SCOPED_TRACE(std::to_string(s.sw) + "x" + std::to_string(s.sh) + " into " +
                       std::to_string(s.dw) + "x" + std::to_string(s.dh) + " selection " +
                       std::to_string(sel) + " v " + std::to_string(va) + " h " + std::to_string(ha));
          vorn_video_bitmap *src = make(s.sw, s.sh, VORN_VIDEO_BLIT_FORMAT_RGBA_8888), *dst = nullptr;
          ASSERT_EQ(vorn_video_imgscale_proportional(&dst, s.dw, s.dh, src,
                                                     VORN_VIDEO_BITMAP_SCALE_METHOD_BILINEAR,
                                                     (vorn_video_bitmap_selection_method)sel,
                                                     (vorn_video_bitmap_v_align)va,
                                                     (vorn_video_bitmap_h_align)ha),
                    VORN_ERR_NONE)
              << vorn_errmsg;
          ASSERT_EQ(dst->mode_info.width, s.dw);
          ASSERT_EQ(dst->mode_info.height, s.dh);
          uint64_t sw = s.sw, sh = s.sh, dw = s.dw, dh = s.dh;
          rect sr = {0, 0, s.sw, s.sh}, dr = {0, 0, s.dw, s.dh};
          bool wide = dh * sw >= dw * sh;
          if (sel == 1) {
            if (wide) reduce(&sr.x, &sr.w, (unsigned)(dw * sh / dh), ha);
            else reduce(&sr.y, &sr.h, (unsigned)(dh * sw / dw), va);
          } else if (sel == 2) {
            if (wide) reduce(&dr.y, &dr.h, (unsigned)(dw * sh / sw), va);
            else reduce(&dr.x, &dr.w, (unsigned)(dh * sw / sh), ha);
          } else if (sel == 3) {
            if (wide) reduce(&dr.y, &dr.h, (unsigned)(dw * sh / sw), va);
            else reduce(&sr.y, &sr.h, (unsigned)(dh * sw / dw), va);
          } else {
            if (wide) reduce(&sr.x, &sr.w, (unsigned)(dw * sh / dh), ha);
            else reduce(&dr.x, &dr.w, (unsigned)(dh * sw / sh), ha);
          }
          int wrong = 0;
          for (unsigned y = 0; y < s.dh; y++)
            for (unsigned x = 0; x < s.dw; x++)
              for (unsigned c = 0; c < 4; c++) {
                bool inside = x >= dr.x && x < dr.x + dr.w && y >= dr.y && y < dr.y + dr.h;
                int want = inside ? reference(src, sr.x, sr.y, sr.w, sr.h, dr.w, dr.h, x - dr.x,
                                              y - dr.y, c, true)
                                  : 0;
                wrong += px(dst, x, y, c) != want;
              }
          EXPECT_EQ(wrong, 0);
          vorn_video_bitmap_destroy(src);
          vorn_video_bitmap_destroy(dst);
        }
}

TEST_F(ImgscaleTest, PaddingCentredLeavesBandsEmpty) {
  vorn_video_bitmap *src = make(200, 100, VORN_VIDEO_BLIT_FORMAT_RGBA_8888), *dst = nullptr;
  uint8_t *p = (uint8_t *)src->data;
  for (size_t i = 0; i < 200 * 100 * 4; i++)
    p[i] = 0x80 | (uint8_t)i;  // no zero bytes
  ASSERT_EQ(vorn_video_imgscale_proportional(&dst, 100, 100, src, VORN_VIDEO_BITMAP_SCALE_METHOD_NEAREST,
                                             VORN_VIDEO_BITMAP_SELECTION_METHOD_PADDING,
                                             VORN_VIDEO_BITMAP_V_ALIGN_CENTER,
                                             VORN_VIDEO_BITMAP_H_ALIGN_CENTER),
            VORN_ERR_NONE);
  for (unsigned y = 0; y < 100; y++) {
    bool band = y < 25 || y >= 75;
    for (unsigned x = 0; x < 100; x++)
      ASSERT_EQ(px(dst, x, y, 3) == 0, band) << x << "," << y;
  }
  vorn_video_bitmap_destroy(src);
  vorn_video_bitmap_destroy(dst);
}

TEST_F(ImgscaleTest, RefusedRequests) {
  vorn_video_bitmap *src = make(8, 8, VORN_VIDEO_BLIT_FORMAT_RGB_888);
  vorn_video_bitmap *odd = make(8, 8, VORN_VIDEO_BLIT_FORMAT_RGB_888);
  odd->mode_info.green_field_pos = 4;
  vorn_video_bitmap *inconsistent = make(8, 8, VORN_VIDEO_BLIT_FORMAT_RGB_888);
  inconsistent->mode_info.bpp = 32;
  vorn_video_bitmap *thin = make(100, 1, VORN_VIDEO_BLIT_FORMAT_RGB_888);
  const struct {
    const char *name;
    vorn_video_bitmap *src;
    int w, h, method, sel, va, ha;
    bool proportional;
    vorn_err_t err;
    const char *message;
  } cases[] = {
      {"null source", nullptr, 4, 4, 0, 0, 0, 0, false, VORN_ERR_BUG,
       "null src bitmap in vorn_video_bitmap_create_scaled"},
      {"field not byte aligned", odd, 4, 4, 0, 0, 0, 0, false, VORN_ERR_BUG,
       "src format not supported for scale"},
      {"bpp and Bpp", inconsistent, 4, 4, 0, 0, 0, 0, false, VORN_ERR_BUG,
       "bitmap to scale has inconsistent Bpp and bpp"},
      {"zero width", src, 0, 4, 0, 0, 0, 0, false, VORN_ERR_BUG,
       "requested to scale to a size w/ a zero dimension"},
      {"negative height", src, 4, -1, 0, 0, 0, 0, false, VORN_ERR_BUG,
       "requested to scale to a size w/ a zero dimension"},
      {"method 4", src, 4, 4, 4, 0, 0, 0, false, VORN_ERR_BUG, "Invalid scale_method value"},
      {"stretch", src, 4, 4, 0, 0, 0, 0, true, VORN_ERR_BUG, "Invalid selection_method value"},
      {"selection 5", src, 4, 4, 0, 5, 0, 0, true, VORN_ERR_BUG, "Invalid selection_method value"},
      {"h_align 3", src, 4, 4, 0, 1, 0, 3, true, VORN_ERR_BUG, "Invalid h_align value"},
      {"v_align 3", src, 4, 4, 0, 1, 3, 0, true, VORN_ERR_BUG, "Invalid v_align value"},
      {"padding to nothing", thin, 10, 10, 0, 2, 0, 0, true, VORN_ERR_BUG, "bitmap has a zero dimension"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_video_bitmap *dst = (vorn_video_bitmap *)1;
    vorn_err_t err =
        c.proportional
            ? vorn_video_imgscale_proportional(&dst, c.w, c.h, c.src, (vorn_video_bitmap_scale_method)c.method,
                                               (vorn_video_bitmap_selection_method)c.sel,
                                               (vorn_video_bitmap_v_align)c.va,
                                               (vorn_video_bitmap_h_align)c.ha)
            : vorn_video_bitmap_create_scaled(&dst, c.w, c.h, c.src,
                                              (vorn_video_bitmap_scale_method)c.method);
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, c.message)) << vorn_errmsg;
    EXPECT_EQ(dst, nullptr);
    vorn_errno = VORN_ERR_NONE;
  }
  vorn_video_bitmap_destroy(src);
  vorn_video_bitmap_destroy(odd);
  vorn_video_bitmap_destroy(inconsistent);
  vorn_video_bitmap_destroy(thin);
}

TEST_F(ImgscaleTest, BitmapCreate) {
  const struct {
    unsigned w, h;
    int format;
    vorn_err_t err;
    unsigned bpp, pitch;
  } cases[] = {
      {3, 2, VORN_VIDEO_BLIT_FORMAT_RGBA_8888, VORN_ERR_NONE, 32, 12},
      {3, 2, VORN_VIDEO_BLIT_FORMAT_RGB_888, VORN_ERR_NONE, 24, 9},
      {3, 2, VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR, VORN_ERR_NONE, 8, 3},
      {3, 2, VORN_VIDEO_BLIT_FORMAT_BGRA_8888, VORN_ERR_NOT_IMPLEMENTED_YET, 0, 0},
      {0, 2, VORN_VIDEO_BLIT_FORMAT_RGB_888, VORN_ERR_BUG, 0, 0},
      {3, 0, VORN_VIDEO_BLIT_FORMAT_RGB_888, VORN_ERR_BUG, 0, 0},
      {0x7fffffff, 0x7fffffff, VORN_VIDEO_BLIT_FORMAT_RGBA_8888, VORN_ERR_OUT_OF_MEMORY, 0, 0},
      {0xffffffff, 1, VORN_VIDEO_BLIT_FORMAT_RGB_888, VORN_ERR_OUT_OF_MEMORY, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " format " + std::to_string(c.format));
    vorn_video_bitmap *b = (vorn_video_bitmap *)1;
    EXPECT_EQ(vorn_video_bitmap_create(&b, c.w, c.h, (vorn_video_blit_format)c.format), c.err);
    if (c.err != VORN_ERR_NONE) {
      EXPECT_EQ(b, nullptr);
      vorn_errno = VORN_ERR_NONE;
      continue;
    }
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->mode_info.bpp, c.bpp);
    EXPECT_EQ(b->mode_info.pitch, c.pitch);
    EXPECT_EQ(b->mode_info.number_of_colors, 256u);
    for (unsigned i = 0; i < c.pitch * c.h; i++)
      EXPECT_EQ(((uint8_t *)b->data)[i], 0);
    vorn_video_bitmap_destroy(b);
  }
  EXPECT_EQ(vorn_video_bitmap_create(nullptr, 1, 1, VORN_VIDEO_BLIT_FORMAT_RGB_888), VORN_ERR_BUG);
  vorn_errno = VORN_ERR_NONE;
  vorn_video_bitmap_destroy(nullptr);
}

}  // namespace
