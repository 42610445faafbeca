// SPDX-License-Identifier: GPL-3.0-or-later
// The frame-buffer renderer against a per-pixel model written here: fills
// and blits clipped at every edge of viewports and regions, every pair of
// pixel layouts with replace and blend, scrolling, colour mapping, render
// targets and the three kinds of buffering.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "unit/harness.h"

#include <vorn/err.h>
#include <vorn/mod/framebuf.h>
#include <vorn/mod/video.h>

namespace {

using mode_info = struct vorn_video_mode_info;
using target = struct vorn_framebuf_render_target;

struct rgba {
  uint8_t r, g, b, a;
  bool operator==(const rgba &o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

// The layouts, with the blit format each must be recognised as.
enum layout {
  L_RGBA8888,    // 1
  L_BGRA8888,    // 2
  L_RGB888,      // 4
  L_BGR888,      // 5
  L_RGB565,      // 6
  L_BGR565,      // 7
  L_ARGB_HIGH,   // 0: 32 bpp, red at 24 ... alpha at 0
  L_RGB555,      // 3: 15 bpp
  L_INDEX,       // 8
  L_INDEX_ALPHA, // 9 (render targets of type 0x22 only)
  L_1BIT,        // 10
};
const char *const layout_names[] = {"rgba8888", "bgra8888", "rgb888", "bgr888", "rgb565",
                                    "bgr565",   "argb",     "rgb555", "index",  "index-alpha",
                                    "1bit"};

void masks(mode_info *mi, uint32_t rs, uint32_t rp, uint32_t gs, uint32_t gp, uint32_t bs,
           uint32_t bp, uint32_t as, uint32_t ap) {
  mi->red_mask_size = rs, mi->red_field_pos = rp;
  mi->green_mask_size = gs, mi->green_field_pos = gp;
  mi->blue_mask_size = bs, mi->blue_field_pos = bp;
  mi->reserved_mask_size = as, mi->reserved_field_pos = ap;
}

mode_info make_mode(layout l, unsigned w, unsigned h) {
  mode_info mi{};
  mi.width = w;
  mi.height = h;
  mi.mode_type = VORN_VIDEO_MODE_TYPE_RGB;
  switch (l) {
    case L_RGBA8888: mi.bpp = 32; masks(&mi, 8, 0, 8, 8, 8, 16, 8, 24);
      mi.mode_type |= VORN_VIDEO_MODE_TYPE_ALPHA; break;
    case L_BGRA8888: mi.bpp = 32; masks(&mi, 8, 16, 8, 8, 8, 0, 8, 24); break;
    case L_RGB888: mi.bpp = 24; masks(&mi, 8, 0, 8, 8, 8, 16, 0, 0); break;
    case L_BGR888: mi.bpp = 24; masks(&mi, 8, 16, 8, 8, 8, 0, 0, 0); break;
    case L_RGB565: mi.bpp = 16; masks(&mi, 5, 0, 6, 5, 5, 11, 0, 0); break;
    case L_BGR565: mi.bpp = 16; masks(&mi, 5, 11, 6, 5, 5, 0, 0, 0); break;
    case L_ARGB_HIGH: mi.bpp = 32; masks(&mi, 8, 24, 8, 16, 8, 8, 8, 0);
      mi.mode_type |= VORN_VIDEO_MODE_TYPE_ALPHA; break;
    case L_RGB555: mi.bpp = 15; masks(&mi, 5, 10, 5, 5, 5, 0, 0, 0); break;
    case L_INDEX: mi.bpp = 8; mi.mode_type = VORN_VIDEO_MODE_TYPE_INDEX_COLOR;
      mi.number_of_colors = 256; break;
    case L_INDEX_ALPHA: mi.bpp = 8;
      mi.mode_type = VORN_VIDEO_MODE_TYPE_INDEX_COLOR | VORN_VIDEO_MODE_TYPE_ALPHA;
      mi.number_of_colors = 16; break;
    case L_1BIT: mi.bpp = 1; mi.mode_type = VORN_VIDEO_MODE_TYPE_1BIT_BITMAP;
      mi.fg_red = 0xff, mi.fg_green = 0x80, mi.fg_blue = 0x10, mi.fg_alpha = 0xc0;
      mi.bg_red = 0x20, mi.bg_green = 0x40, mi.bg_blue = 0x60, mi.bg_alpha = 0x00; break;
  }
  mi.bytes_per_pixel = (mi.bpp + 7) / 8;
  mi.pitch = l == L_1BIT ? 0 : w * mi.bytes_per_pixel + (l == L_RGB888 ? 4 : 0);
  mi.blit_format = l == L_INDEX_ALPHA ? VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR_ALPHA
                                      : vorn_video_get_blit_format(&mi);
  return mi;
}

// ---- The model: layouts decoded and encoded channel by channel. ----

std::vector<vorn_video_palette_data> palette;  // as loaded into the renderer

uint8_t widen(uint32_t v, uint32_t size) {
  if (size == 0)
    return 0xff;
  return (uint8_t)((v << (8 - size)) | ((1u << (8 - size)) - 1));
}

uint32_t field(uint32_t raw, uint32_t size, uint32_t pos) { return (raw >> pos) & ((1u << size) - 1); }

rgba decode(const mode_info &mi, uint32_t raw) {
  if (mi.mode_type & VORN_VIDEO_MODE_TYPE_INDEX_COLOR) {
    if (((mi.mode_type & VORN_VIDEO_MODE_TYPE_ALPHA) && raw == 0xf0) || raw >= palette.size())
      return {0, 0, 0, 0};
    auto &p = palette[raw];
    return {p.r, p.g, p.b, p.a};
  }
  if (mi.mode_type & VORN_VIDEO_MODE_TYPE_1BIT_BITMAP)
    return raw & 1 ? rgba{mi.fg_red, mi.fg_green, mi.fg_blue, mi.fg_alpha}
                   : rgba{mi.bg_red, mi.bg_green, mi.bg_blue, mi.bg_alpha};
  return {widen(field(raw, mi.red_mask_size, mi.red_field_pos), mi.red_mask_size),
          widen(field(raw, mi.green_mask_size, mi.green_field_pos), mi.green_mask_size),
          widen(field(raw, mi.blue_mask_size, mi.blue_field_pos), mi.blue_mask_size),
          mi.reserved_mask_size
              ? widen(field(raw, mi.reserved_mask_size, mi.reserved_field_pos),
                      mi.reserved_mask_size)
              : (uint8_t)255};
}

uint32_t nearest(const mode_info &mi, rgba c) {
  uint32_t best = 0;
  long best_d = -1;
  for (uint32_t i = 0; i < palette.size() && i < mi.number_of_colors; i++) {
    long dr = palette[i].r - c.r, dg = palette[i].g - c.g, db = palette[i].b - c.b;
    long d = dr * dr + dg * dg + db * db;
    if (best_d < 0 || d < best_d)
      best = i, best_d = d;
  }
  return best;
}

uint32_t encode(const mode_info &mi, rgba c) {
  if (mi.mode_type & VORN_VIDEO_MODE_TYPE_INDEX_COLOR)
    return (mi.mode_type & VORN_VIDEO_MODE_TYPE_ALPHA) && c.a == 0 ? 0xf0 : nearest(mi, c);
  auto put = [](uint8_t v, uint32_t size, uint32_t pos) -> uint32_t {
    return size ? (uint32_t)(v >> (8 - size)) << pos : 0;
  };
  return put(c.r, mi.red_mask_size, mi.red_field_pos) |
         put(c.g, mi.green_mask_size, mi.green_field_pos) |
         put(c.b, mi.blue_mask_size, mi.blue_field_pos) |
         put(c.a, mi.reserved_mask_size, mi.reserved_field_pos);
}

uint8_t mix(uint8_t bg, uint8_t fg, uint8_t a) { return (uint8_t)((fg * a + bg * (255 - a)) / 255); }

// A surface of plain memory in one layout.
struct surface {
  mode_info mi;
  std::vector<uint8_t> mem;

  surface(layout l, unsigned w, unsigned h) : mi(make_mode(l, w, h)) {
    size_t n = l == L_1BIT ? (w * h + 7) / 8 : (size_t)mi.pitch * h;
    mem.assign(n + 16, 0xa5);  // the tail must stay untouched
  }
  uint32_t raw(unsigned x, unsigned y) const {
    if (mi.bpp == 1) {
      size_t bit = (size_t)y * mi.width + x;
      return (mem[bit / 8] >> (7 - bit % 8)) & 1;
    }
    uint32_t v = 0;
    const uint8_t *p = &mem[(size_t)y * mi.pitch + (size_t)x * mi.bytes_per_pixel];
    for (unsigned i = 0; i < mi.bytes_per_pixel; i++)
      v |= (uint32_t)p[i] << (8 * i);
    return v;
  }
  void put(unsigned x, unsigned y, uint32_t v) {
    if (mi.bpp == 1) {
      size_t bit = (size_t)y * mi.width + x;
      uint8_t m = (uint8_t)(0x80 >> (bit % 8));
      mem[bit / 8] = (uint8_t)(v & 1 ? mem[bit / 8] | m : mem[bit / 8] & ~m);
      return;
    }
    uint8_t *p = &mem[(size_t)y * mi.pitch + (size_t)x * mi.bytes_per_pixel];
    for (unsigned i = 0; i < mi.bytes_per_pixel; i++)
      p[i] = (uint8_t)(v >> (8 * i));
  }
  bool tail_intact() const {
    for (size_t i = mem.size() - 16; i < mem.size(); i++)
      if (mem[i] != 0xa5)
        return false;
    return true;
  }
};

// A deterministic mixture of raw values valid for a layout, with alpha 0,
// 255 and values between for layouts with alpha.
uint32_t sample(const surface &s, unsigned x, unsigned y) {
  uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ 0x9e3779b9u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  const mode_info &mi = s.mi;
  if (mi.blit_format == VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR_ALPHA)
    return (h % 4 == 0) ? 0xf0 : (h % 3 == 0 ? 0x20 + (h >> 8) % 16 : (h >> 8) % 16);
  if (mi.mode_type & VORN_VIDEO_MODE_TYPE_INDEX_COLOR)
    return (h >> 4) % 256;
  if (mi.bpp == 1)
    return h & 1;
  uint32_t v = mi.bpp == 32 ? h : h & ((1u << mi.bpp) - 1);
  if (mi.reserved_mask_size == 8) {
    static const uint8_t alphas[] = {0, 255, 128, 1, 254, 77};
    v = (v & ~(0xffu << mi.reserved_field_pos)) |
        ((uint32_t)alphas[(h >> 3) % 6] << mi.reserved_field_pos);
  }
  return v;
}

class FramebufTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::machine_options opt;
    opt.init_all_modules = false;
    vorn_test::boot(opt);
    vorn_test::init_module("framebuf");
  }
  void SetUp() override {
    vorn_errno = VORN_ERR_NONE;
    ASSERT_EQ(vorn_framebuf_init(), VORN_ERR_NONE);
    load_palette(std::vector<vorn_video_palette_data>(
        vorn_framebufstd_colors, vorn_framebufstd_colors + VORN_FRAMEBUF_STD_COLORS));
  }
  void TearDown() override {
    for (target *t : targets_)
      EXPECT_EQ(vorn_framebuf_delete_render_target(t), VORN_ERR_NONE);
    targets_.clear();
    EXPECT_EQ(vorn_framebuf_fini(), VORN_ERR_NONE);
    vorn_errno = VORN_ERR_NONE;
  }
  static void load_palette(const std::vector<vorn_video_palette_data> &p) {
    palette = p;
    ASSERT_EQ(vorn_framebuf_set_palette(0, (unsigned)p.size(), p.data()), VORN_ERR_NONE);
  }
  // Makes a target over the surface's memory and draws into it next.
  target *activate(surface &s) {
    target *t = nullptr;
    std::vector<uint8_t> keep = s.mem;  // creation clears the rows
    EXPECT_EQ(vorn_framebuf_create_render_target_from_pointer(&t, &s.mi, s.mem.data()),
              VORN_ERR_NONE);
    s.mem = keep;
    EXPECT_EQ(vorn_framebuf_set_active_render_target(t), VORN_ERR_NONE);
    targets_.push_back(t);
    return t;
  }
  std::vector<target *> targets_;
};

// Every layout is recognised as its blit format.
TEST_F(FramebufTest, BlitFormatOfEachLayout) {
  const uint32_t want[] = {1, 2, 4, 5, 6, 7, 0, 3, 8, 9, 10};
  for (int l = L_RGBA8888; l <= L_1BIT; l++)
    EXPECT_EQ(make_mode((layout)l, 4, 4).blit_format, want[l]) << layout_names[l];
}

TEST_F(FramebufTest, StandardColours) {
  auto rgb = [](int i) {
    auto &c = vorn_framebufstd_colors[i];
    return (uint32_t)c.r << 16 | c.g << 8 | c.b;
  };
  EXPECT_EQ(rgb(6), 0xa85400u);
  EXPECT_EQ(rgb(15), 0xfefefeu);
  EXPECT_EQ(rgb(16), 0x000055u);
  EXPECT_EQ(rgb(17), 0x0000ffu);
  EXPECT_EQ(rgb(255), 0xfcfcaau);
  for (int i = 16; i < 256; i++)
    for (int j = i + 1; j < 256; j++)
      ASSERT_NE(rgb(i), rgb(j)) << i << " " << j;
  for (int i = 0; i < 256; i++)
    EXPECT_EQ(vorn_framebufstd_colors[i].a, 255);
}

// Fills land where "relative to the viewport, clipped to viewport and
// region" says, at every edge, and nowhere else.
TEST_F(FramebufTest, FillClipping) {
  struct fill_case {
    const char *name;
    unsigned vx, vy, vw, vh;   // viewport as set
    unsigned rx, ry, rw, rh;   // region as set
    bool area;
    int x, y;
    unsigned w, h;
  } cases[] = {
      {"inside", 0, 0, 20, 12, 0, 0, 20, 12, false, 3, 2, 5, 4},
      {"left overhang", 0, 0, 20, 12, 0, 0, 20, 12, false, -5, 1, 10, 3},
      {"top overhang", 0, 0, 20, 12, 0, 0, 20, 12, false, 1, -3, 4, 5},
      {"right and bottom", 0, 0, 20, 12, 0, 0, 20, 12, false, 17, 10, 10, 10},
      {"entirely left", 0, 0, 20, 12, 0, 0, 20, 12, false, -10, 0, 10, 5},
      {"entirely below", 0, 0, 20, 12, 0, 0, 20, 12, false, 0, 12, 5, 5},
      {"huge", 0, 0, 20, 12, 0, 0, 20, 12, false, -100000, -100000, 4000000000u, 4000000000u},
      {"viewport", 4, 3, 8, 5, 0, 0, 20, 12, false, -2, -2, 30, 30},
      {"viewport past edge", 15, 9, 100, 100, 0, 0, 20, 12, false, 0, 0, 100, 100},
      {"viewport beyond width", 25, 0, 5, 5, 0, 0, 20, 12, false, 0, 0, 5, 5},
      {"region right of viewport", 2, 2, 10, 6, 6, 0, 20, 12, true, 0, 0, 6, 6},
      {"region inside viewport", 2, 2, 14, 8, 5, 4, 4, 3, true, 1, 1, 20, 20},
      {"region disjoint", 0, 0, 5, 5, 10, 6, 5, 5, true, 0, 0, 20, 12},
      {"region ignored without area", 2, 2, 10, 6, 6, 0, 3, 3, false, 0, 0, 20, 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    surface s(L_BGRA8888, 20, 12);
    std::fill(s.mem.begin(), s.mem.end() - 16, 0);
    target *t = activate(s);
    ASSERT_EQ(vorn_framebuf_set_viewport(c.vx, c.vy, c.vw, c.vh), VORN_ERR_NONE);
    ASSERT_EQ(vorn_framebuf_set_region(c.rx, c.ry, c.rw, c.rh), VORN_ERR_NONE);
    ASSERT_EQ(vorn_framebuf_set_area_status(c.area ? 1 : 0), VORN_ERR_NONE);
    ASSERT_EQ(vorn_framebuf_fill_rect(0x11223344, c.x, c.y, c.w, c.h), VORN_ERR_NONE);
    // The model: clip the rectangles to the surface as set_viewport and
    // set_region do, then test each pixel.
    auto clip = [](unsigned &x, unsigned &w, unsigned lim) {
      if (x > lim) x = 0, w = 0;
      if ((uint64_t)x + w > lim) w = lim - x;
    };
    unsigned vx = c.vx, vw = c.vw, vy = c.vy, vh = c.vh, rx = c.rx, rw = c.rw, ry = c.ry,
             rh = c.rh;
    clip(vx, vw, 20), clip(vy, vh, 12), clip(rx, rw, 20), clip(ry, rh, 12);
    for (unsigned py = 0; py < 12; py++)
      for (unsigned px = 0; px < 20; px++) {
        bool in_vp = px >= vx && px < vx + vw && py >= vy && py < vy + vh;
        bool in_rg = px >= rx && px < rx + rw && py >= ry && py < ry + rh;
        int64_t lx = (int64_t)px - vx, ly = (int64_t)py - vy;
        bool in_rect = lx >= c.x && lx < (int64_t)c.x + c.w && ly >= c.y && ly < (int64_t)c.y + c.h;
        bool want = in_vp && in_rect && (!c.area || in_rg);
        ASSERT_EQ(s.raw(px, py), want ? 0x11223344u : 0u) << px << "," << py;
      }
    EXPECT_TRUE(s.tail_intact());
    (void)t;
  }
}

// Blits copy source (ox + i, oy + j) to viewport (x + i, y + j) wherever both
// exist, for every way of reaching past an edge.
TEST_F(FramebufTest, BlitClipping) {
  struct blit_case {
    const char *name;
    int x, y, ox, oy;
    unsigned w, h;
    bool area;
  } cases[] = {
      {"inside", 2, 3, 1, 1, 4, 3, false},
      {"negative x", -3, 0, 0, 0, 8, 5, false},
      {"negative y", 0, -4, 2, 0, 8, 6, false},
      {"negative offsets", 1, 1, -2, -3, 8, 8, false},
      {"negative everything", -2, -2, -2, -2, 9, 9, false},
      {"past the source", 0, 0, 3, 4, 100, 100, false},
      {"past the frame", 10, 5, 0, 0, 100, 100, false},
      {"offset beyond source", 0, 0, 7, 0, 5, 5, false},
      {"left of frame", -7, 0, 0, 0, 7, 5, false},
      {"source ends left of frame", -7, 0, 0, 0, 20, 5, false},
      {"huge", -3, -2, 0, 0, 4000000000u, 4000000000u, false},
      {"area", 0, 0, 0, 0, 7, 6, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    surface src(L_RGBA8888, 7, 6);
    for (unsigned y = 0; y < 6; y++)
      for (unsigned x = 0; x < 7; x++)
        src.put(x, y, 0xff000000u | (y << 8) | x | 0x808080u);
    struct vorn_video_bitmap bm = {src.mi, src.mem.data()};
    surface dst(L_RGBA8888, 16, 10);
    std::fill(dst.mem.begin(), dst.mem.end() - 16, 0);
    activate(dst);
    const unsigned vx = 2, vy = 1, vw = 12, vh = 8, rx = 5, ry = 3, rw = 4, rh = 3;
    ASSERT_EQ(vorn_framebuf_set_viewport(vx, vy, vw, vh), VORN_ERR_NONE);
    ASSERT_EQ(vorn_framebuf_set_region(rx, ry, rw, rh), VORN_ERR_NONE);
    ASSERT_EQ(vorn_framebuf_set_area_status(c.area ? 1 : 0), VORN_ERR_NONE);
    ASSERT_EQ(vorn_framebuf_blit_bitmap(&bm, VORN_VIDEO_BLIT_REPLACE, c.x, c.y, c.ox, c.oy, c.w,
                                        c.h),
              VORN_ERR_NONE);
    for (unsigned py = 0; py < 10; py++)
      for (unsigned px = 0; px < 16; px++) {
        uint32_t want = 0;
        bool in_vp = px >= vx && px < vx + vw && py >= vy && py < vy + vh;
        bool in_rg = px >= rx && px < rx + rw && py >= ry && py < ry + rh;
        int64_t i = (int64_t)px - vx - c.x, j = (int64_t)py - vy - c.y;
        int64_t sx = c.ox + i, sy = c.oy + j;
        if (in_vp && (!c.area || in_rg) && i >= 0 && i < c.w && j >= 0 && j < c.h && sx >= 0 &&
            sx < 7 && sy >= 0 && sy < 6)
          want = src.raw((unsigned)sx, (unsigned)sy);
        ASSERT_EQ(dst.raw(px, py), want) << px << "," << py;
      }
    EXPECT_TRUE(dst.tail_intact());
  }
}

// The pixel a blit of raw source value sv over raw target value tv leaves,
// by the blit rules.
uint32_t expected_blit(const mode_info &smi, const mode_info &tmi, uint32_t sv, uint32_t tv,
                       bool blend) {
  uint32_t sf = smi.blit_format, tf = tmi.blit_format;
  if (sf == VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR_ALPHA) {
    if (sv == 0xf0)
      return blend ? tv : encode(tmi, {0, 0, 0, 0});
    uint32_t i = sv & 15;
    if (tmi.mode_type & VORN_VIDEO_MODE_TYPE_INDEX_COLOR)
      return i;
    return encode(tmi, {palette[i].r, palette[i].g, palette[i].b, 255});
  }
  // Indexed pixels go into the indexed-alpha layer as they are.
  if (!blend && sf == VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR &&
      tf == VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR_ALPHA)
    return sv;
  rgba s = decode(smi, sv);
  if (!blend)
    return encode(tmi, s);
  if (s.a == 0)
    return tv;
  uint32_t sc = encode(tmi, s);
  if (s.a == 255)
    return encode(tmi, {s.r, s.g, s.b, 255});
  bool direct_fields = tf == 1 || tf == 2 || tf == 4 || tf == 5 || tf == 6 || tf == 7;
  if (sf == VORN_VIDEO_BLIT_FORMAT_1BIT_PACKED && direct_fields) {
    // Glyph colours mix the target's own fields.
    uint32_t out = 0;
    const uint32_t sz[3] = {tmi.red_mask_size, tmi.green_mask_size, tmi.blue_mask_size};
    const uint32_t ps[3] = {tmi.red_field_pos, tmi.green_field_pos, tmi.blue_field_pos};
    for (int k = 0; k < 3; k++)
      out |= (uint32_t)mix((uint8_t)field(tv, sz[k], ps[k]), (uint8_t)field(sc, sz[k], ps[k]),
                           s.a)
             << ps[k];
    if (tmi.bpp == 32)
      out |= (uint32_t)s.a << tmi.reserved_field_pos;
    return out;
  }
  rgba t = decode(tmi, tv);
  return encode(tmi, {mix(t.r, s.r, s.a), mix(t.g, s.g, s.a), mix(t.b, s.b, s.a), s.a});
}

TEST_F(FramebufTest, BlitEveryLayoutPair) {
  const layout sources[] = {L_RGBA8888, L_BGRA8888, L_RGB888, L_BGR888,      L_RGB565, L_BGR565,
                            L_ARGB_HIGH, L_RGB555,  L_INDEX,  L_INDEX_ALPHA, L_1BIT};
  const layout targets[] = {L_RGBA8888, L_BGRA8888, L_RGB888, L_BGR888, L_RGB565,
                            L_BGR565,   L_ARGB_HIGH, L_RGB555, L_INDEX, L_INDEX_ALPHA};
  const unsigned W = 13, H = 5;
  for (layout sl : sources)
    for (layout tl : targets)
      for (int blend = 0; blend < 2; blend++) {
        SCOPED_TRACE(std::string(layout_names[sl]) + " -> " + layout_names[tl] +
                     (blend ? " blend" : " replace"));
        surface src(sl, W, H);
        for (unsigned y = 0; y < H; y++)
          for (unsigned x = 0; x < W; x++)
            src.put(x, y, sample(src, x, y));
        surface dst(tl, W, H);
        for (unsigned y = 0; y < H; y++)
          for (unsigned x = 0; x < W; x++)
            dst.put(x, y, sample(dst, x + 100, y + 7));
        surface before = dst;
        if (tl == L_INDEX_ALPHA) {
          // Indexed-alpha surfaces are only made by render-target creation.
          target *t = nullptr;
          ASSERT_EQ(vorn_framebuf_create_render_target(
                        &t, W, H, VORN_VIDEO_MODE_TYPE_INDEX_COLOR | VORN_VIDEO_MODE_TYPE_ALPHA),
                    VORN_ERR_NONE);
          targets_.push_back(t);
          memcpy(t->data, dst.mem.data(), (size_t)W * H);
          ASSERT_EQ(vorn_framebuf_set_active_render_target(t), VORN_ERR_NONE);
          dst.mi = t->mode_info;
          before.mi = t->mode_info;
          struct vorn_video_bitmap bm = {src.mi, src.mem.data()};
          ASSERT_EQ(vorn_framebuf_blit_bitmap(&bm, blend ? VORN_VIDEO_BLIT_BLEND
                                                         : VORN_VIDEO_BLIT_REPLACE,
                                              0, 0, 0, 0, W, H),
                    VORN_ERR_NONE);
          memcpy(dst.mem.data(), t->data, (size_t)W * H);
        } else {
          activate(dst);
          struct vorn_video_bitmap bm = {src.mi, src.mem.data()};
          ASSERT_EQ(vorn_framebuf_blit_bitmap(&bm, blend ? VORN_VIDEO_BLIT_BLEND
                                                         : VORN_VIDEO_BLIT_REPLACE,
                                              0, 0, 0, 0, W, H),
                    VORN_ERR_NONE);
        }
        for (unsigned y = 0; y < H; y++)
          for (unsigned x = 0; x < W; x++)
            ASSERT_EQ(dst.raw(x, y),
                      expected_blit(src.mi, dst.mi, src.raw(x, y), before.raw(x, y), blend))
                << x << "," << y << " source " << std::hex << src.raw(x, y) << " target "
                << before.raw(x, y);
        EXPECT_TRUE(dst.tail_intact());
      }
}

// Render targets blitted onto the display: the indexed-alpha layer starts
// transparent, the 32-bit one black and opaque-less (alpha 0).
TEST_F(FramebufTest, RenderTargets) {
  surface screen(L_BGRA8888, 8, 4);
  for (unsigned y = 0; y < 4; y++)
    for (unsigned x = 0; x < 8; x++)
      screen.put(x, y, 0xff000000u | (x * 20) << 16 | y * 40);
  target *disp = activate(screen);
  surface before = screen;
  target *layer = nullptr, *rgba_t = nullptr;
  ASSERT_EQ(vorn_framebuf_create_render_target(&layer, 8, 4, 0x22), VORN_ERR_NONE);
  targets_.push_back(layer);
  ASSERT_EQ(vorn_framebuf_create_render_target(&rgba_t, 8, 4, 0), VORN_ERR_NONE);
  targets_.push_back(rgba_t);
  EXPECT_EQ(layer->mode_info.blit_format, (uint32_t)VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR_ALPHA);
  EXPECT_EQ(rgba_t->mode_info.blit_format, (uint32_t)VORN_VIDEO_BLIT_FORMAT_RGBA_8888);
  EXPECT_EQ(rgba_t->mode_info.number_of_colors, 256u);
  ASSERT_EQ(vorn_framebuf_blit_render_target(layer, VORN_VIDEO_BLIT_BLEND, 0, 0, 0, 0, 8, 4),
            VORN_ERR_NONE);
  ASSERT_EQ(vorn_framebuf_blit_render_target(rgba_t, VORN_VIDEO_BLIT_BLEND, 0, 0, 0, 0, 8, 4),
            VORN_ERR_NONE);
  EXPECT_EQ(screen.mem, before.mem);

  // Drawing into the layer, then onto the display: palette colour 4 where
  // drawn, the display elsewhere.
  ASSERT_EQ(vorn_framebuf_set_active_render_target(layer), VORN_ERR_NONE);
  target *active = nullptr;
  ASSERT_EQ(vorn_framebuf_get_active_render_target(&active), VORN_ERR_NONE);
  EXPECT_EQ(active, layer);
  ASSERT_EQ(vorn_framebuf_fill_rect(vorn_framebuf_map_color(4), 2, 1, 3, 2), VORN_ERR_NONE);
  ASSERT_EQ(vorn_framebuf_set_active_render_target(disp), VORN_ERR_NONE);
  ASSERT_EQ(vorn_framebuf_blit_render_target(layer, VORN_VIDEO_BLIT_BLEND, 0, 0, 0, 0, 8, 4),
            VORN_ERR_NONE);
  for (unsigned y = 0; y < 4; y++)
    for (unsigned x = 0; x < 8; x++)
      EXPECT_EQ(screen.raw(x, y), x >= 2 && x < 5 && y >= 1 && y < 3 ? 0xffa80000u
                                                                     : before.raw(x, y));

  target *none = nullptr;
  EXPECT_EQ(vorn_framebuf_create_render_target(&none, 0, 4, 0), VORN_ERR_BUG);
  EXPECT_EQ(vorn_framebuf_create_render_target(nullptr, 4, 4, 0), VORN_ERR_BUG);
  EXPECT_EQ(vorn_framebuf_create_render_target(&none, 0x40000000u, 0x40000000u, 0),
            VORN_ERR_OUT_OF_RANGE);
  target empty{};
  EXPECT_EQ(vorn_framebuf_set_active_render_target(&empty), VORN_ERR_BUG);
  EXPECT_EQ(vorn_framebuf_delete_render_target(nullptr), VORN_ERR_NONE);
  vorn_errno = VORN_ERR_NONE;
}

// Scrolling moves what stays visible by (dx, dy) inside the viewport and
// fills the uncovered strips; outside the viewport nothing changes.
TEST_F(FramebufTest, Scroll) {
  const int cases[][2] = {{0, 3},  {0, -3}, {4, 0},  {-4, 0}, {2, 1},   {-2, -1}, {3, -2},
                          {-3, 2}, {0, -7}, {0, -100}, {11, 0}, {1000, 1000}, {0, 0}};
  const layout layouts[] = {L_BGRA8888, L_RGB888, L_RGB565, L_INDEX};
  for (layout l : layouts)
    for (const auto &c : cases) {
      int dx = c[0], dy = c[1];
      SCOPED_TRACE(std::string(layout_names[l]) + " " + std::to_string(dx) + "," +
                   std::to_string(dy));
      surface s(l, 15, 9);
      for (unsigned y = 0; y < 9; y++)
        for (unsigned x = 0; x < 15; x++)
          s.put(x, y, (sample(s, x, y) & 0x7f7f7f) | 1);
      activate(s);
      surface before = s;
      const unsigned vx = 2, vy = 1, vw = 11, vh = 7;
      ASSERT_EQ(vorn_framebuf_set_viewport(vx, vy, vw, vh), VORN_ERR_NONE);
      ASSERT_EQ(vorn_framebuf_scroll(0, dx, dy), VORN_ERR_NONE);
      for (unsigned y = 0; y < 9; y++)
        for (unsigned x = 0; x < 15; x++) {
          uint32_t want = before.raw(x, y);
          if (x >= vx && x < vx + vw && y >= vy && y < vy + vh && (dx || dy)) {
            int64_t sx = (int64_t)x - dx, sy = (int64_t)y - dy;
            want = sx >= vx && sx < vx + vw && sy >= vy && sy < vy + vh
                       ? before.raw((unsigned)sx, (unsigned)sy)
                       : 0;
          }
          ASSERT_EQ(s.raw(x, y), want) << x << "," << y;
        }
      EXPECT_TRUE(s.tail_intact());
    }
}

TEST_F(FramebufTest, ColourMapping) {
  surface s(L_RGB565, 2, 2);
  activate(s);
  uint8_t r, g, b, a;
  ASSERT_EQ(vorn_framebuf_unmap_color(0xffff, &r, &g, &b, &a), VORN_ERR_NONE);
  EXPECT_TRUE((rgba{r, g, b, a} == rgba{255, 255, 255, 255}));
  ASSERT_EQ(vorn_framebuf_unmap_color(0, &r, &g, &b, &a), VORN_ERR_NONE);
  EXPECT_TRUE((rgba{r, g, b, a} == rgba{7, 3, 7, 255}));  // freed low bits are ones
  EXPECT_EQ(vorn_framebuf_map_rgb(0xff, 0, 0), 0x1fu);
  EXPECT_EQ(vorn_framebuf_map_color(1), (0xa8u >> 3) << 11);
  EXPECT_EQ(vorn_framebuf_map_color(300), 0u);

  // Indexed: nearest by squared distance, the lower index on a tie, an
  // exact match at once; alpha 0 is transparent only with an alpha channel.
  surface ix(L_INDEX, 2, 2);
  target *ixt = activate(ix);
  ASSERT_EQ(vorn_framebuf_init(), VORN_ERR_NONE);  // an empty palette
  ASSERT_EQ(vorn_framebuf_set_active_render_target(ixt), VORN_ERR_NONE);
  load_palette({{0, 0, 0, 255}, {20, 0, 0, 255}, {10, 10, 10, 255}, {10, 0, 0, 255}});
  EXPECT_EQ(vorn_framebuf_map_rgb(10, 0, 0), 3u);
  EXPECT_EQ(vorn_framebuf_map_rgb(9, 0, 0), 3u);
  load_palette({{0, 0, 0, 255}, {20, 0, 0, 255}, {100, 100, 100, 255}, {0, 0, 100, 255}});
  EXPECT_EQ(vorn_framebuf_map_rgb(10, 0, 0), 0u);
  EXPECT_EQ(vorn_framebuf_map_rgba(20, 0, 0, 0), 1u);
  EXPECT_EQ(vorn_framebuf_map_color(1), 1u);
  ASSERT_EQ(vorn_framebuf_unmap_color(200, &r, &g, &b, &a), VORN_ERR_NONE);
  EXPECT_TRUE((rgba{r, g, b, a} == rgba{0, 0, 0, 0}));

  // The blend of the edge cases: alpha 128 of 255 over 0 is 128.
  surface dst(L_BGRA8888, 3, 1);
  activate(dst);
  std::fill(dst.mem.begin(), dst.mem.end() - 16, 0);
  surface src(L_RGBA8888, 3, 1);
  src.put(0, 0, 0x80ffffffu);
  src.put(1, 0, 0xff123456u);
  src.put(2, 0, 0x00ffffffu);
  struct vorn_video_bitmap bm = {src.mi, src.mem.data()};
  ASSERT_EQ(vorn_framebuf_blit_bitmap(&bm, VORN_VIDEO_BLIT_BLEND, 0, 0, 0, 0, 3, 1),
            VORN_ERR_NONE);
  EXPECT_EQ(dst.raw(0, 0), 0x80808080u);
  EXPECT_EQ(dst.raw(1, 0), 0xff563412u);
  EXPECT_EQ(dst.raw(2, 0), 0u);
}

// Copy double buffering: drawing reaches the visible memory on swap, and
// only the dirty rows are copied.
TEST_F(FramebufTest, CopyBuffering) {
  surface page(L_BGRA8888, 6, 5);
  std::fill(page.mem.begin(), page.mem.end() - 16, 0);
  mode_info mi = page.mi;
  ASSERT_EQ(vorn_framebuf_setup(0, 0, &mi, page.mem.data(), nullptr, nullptr), VORN_ERR_NONE);
  EXPECT_TRUE(mi.mode_type & VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED);
  EXPECT_TRUE(mi.mode_type & VORN_VIDEO_MODE_TYPE_UPDATING_SWAP);
  ASSERT_EQ(vorn_framebuf_fill_rect(0xff0000ff, 1, 2, 2, 1), VORN_ERR_NONE);
  EXPECT_EQ(page.raw(1, 2), 0u);
  page.put(0, 0, 0x77);  // outside the dirty rows: swap leaves it
  ASSERT_EQ(vorn_framebuf_swap_buffers(), VORN_ERR_NONE);
  EXPECT_EQ(page.raw(1, 2), 0xff0000ffu);
  EXPECT_EQ(page.raw(0, 0), 0x77u);
  EXPECT_TRUE(page.tail_intact());

  mode_info out;
  void *fbp = nullptr;
  ASSERT_EQ(vorn_framebuf_get_info_and_fini(&out, &fbp), VORN_ERR_NONE);
  EXPECT_EQ(fbp, page.mem.data());
  EXPECT_EQ(out.width, 6u);
}

// Direct drawing when the request refuses double buffering.
TEST_F(FramebufTest, DirectWhenDoubleBufferingRefused) {
  surface page(L_BGRA8888, 6, 5);
  mode_info mi = page.mi;
  mi.mode_type |= VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED;
  ASSERT_EQ(vorn_framebuf_setup(0, VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED, &mi, page.mem.data(),
                                nullptr, nullptr),
            VORN_ERR_NONE);
  EXPECT_FALSE(mi.mode_type & VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED);
  EXPECT_EQ(page.raw(3, 3), 0u);  // cleared on setup
  ASSERT_EQ(vorn_framebuf_fill_rect(0x123456, 3, 3, 1, 1), VORN_ERR_NONE);
  EXPECT_EQ(page.raw(3, 3), 0x123456u);
}

// Page flipping: each swap copies the rows dirty in this or the previous
// frame into the hidden page and shows it.
std::vector<int> pages_shown;
bool refuse_page = false;
vorn_err_t record_page(int page) {
  if (refuse_page)
    return vorn_error(VORN_ERR_IO, "page refused");
  pages_shown.push_back(page);
  return VORN_ERR_NONE;
}

TEST_F(FramebufTest, PageFlipping) {
  surface p0(L_BGRA8888, 4, 6), p1(L_BGRA8888, 4, 6);
  std::fill(p0.mem.begin(), p0.mem.end() - 16, 0);
  std::fill(p1.mem.begin(), p1.mem.end() - 16, 0);
  pages_shown.clear();
  refuse_page = false;
  mode_info mi = p0.mi;
  ASSERT_EQ(vorn_framebuf_setup(0, 0, &mi, p0.mem.data(), record_page, p1.mem.data()),
            VORN_ERR_NONE);
  EXPECT_EQ(pages_shown, std::vector<int>({0}));
  ASSERT_EQ(vorn_framebuf_fill_rect(0xaa, 0, 1, 4, 1), VORN_ERR_NONE);
  ASSERT_EQ(vorn_framebuf_swap_buffers(), VORN_ERR_NONE);
  EXPECT_EQ(pages_shown, std::vector<int>({0, 1}));
  EXPECT_EQ(p1.raw(0, 1), 0xaau);
  EXPECT_EQ(p0.raw(0, 1), 0u);
  ASSERT_EQ(vorn_framebuf_fill_rect(0xbb, 0, 4, 4, 1), VORN_ERR_NONE);
  ASSERT_EQ(vorn_framebuf_swap_buffers(), VORN_ERR_NONE);
  EXPECT_EQ(pages_shown, std::vector<int>({0, 1, 0}));
  EXPECT_EQ(p0.raw(0, 1), 0xaau);  // the previous frame's rows too
  EXPECT_EQ(p0.raw(0, 4), 0xbbu);
  EXPECT_EQ(p1.raw(0, 4), 0u);

  // A refused flip keeps the page shown.
  refuse_page = true;
  EXPECT_EQ(vorn_framebuf_swap_buffers(), VORN_ERR_IO);
  refuse_page = false;
  vorn_errno = VORN_ERR_NONE;
  ASSERT_EQ(vorn_framebuf_swap_buffers(), VORN_ERR_NONE);
  EXPECT_EQ(pages_shown.back(), 1);
  mode_info out;
  void *fbp = nullptr;
  ASSERT_EQ(vorn_framebuf_get_info_and_fini(&out, &fbp), VORN_ERR_NONE);
  EXPECT_EQ(fbp, p0.mem.data());  // page 0 shown again for the system
  EXPECT_EQ(pages_shown.back(), 0);
}

TEST_F(FramebufTest, PaletteGrowsAndReads) {
  ASSERT_EQ(vorn_framebuf_fini(), VORN_ERR_NONE);
  ASSERT_EQ(vorn_framebuf_init(), VORN_ERR_NONE);
  const vorn_video_palette_data two[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  ASSERT_EQ(vorn_framebuf_set_palette(10, 2, two), VORN_ERR_NONE);
  vorn_video_palette_data out[4];
  memset(out, 0xee, sizeof(out));
  ASSERT_EQ(vorn_framebuf_get_palette(10, 4, out), VORN_ERR_NONE);
  EXPECT_EQ(out[1].g, 6);
  EXPECT_EQ(out[2].r, 0xee);  // beyond the palette: untouched
  EXPECT_EQ(vorn_framebuf_set_palette(0xffffffffu, 2, two), VORN_ERR_OUT_OF_RANGE);
  vorn_errno = VORN_ERR_NONE;
}

}  // namespace
