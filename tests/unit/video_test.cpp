// SPDX-License-Identifier: GPL-3.0-or-later
// The video core with recording adapters (mode lists, keep, text, depths,
// priorities, forwarding, EDID helpers) and the firmware GOP adapter on the
// simulated firmware's screen in each pixel layout, blit-only included.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>

#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"
#include "simfw_internal.h"
#include "video/efi_graphics.h"

#include <vorn/err.h>
#include <vorn/mod/framebuf.h>
#include <vorn/mod/video.h>
#include <vorn/efi/efi.h>

extern "C" void vorn_mod_init_gopvideo(vorn_dl_t);
extern "C" void vorn_mod_fini_gopvideo(void);
extern "C" void vorn_mod_init_ugavideo(vorn_dl_t);
extern "C" void vorn_mod_fini_ugavideo(void);

namespace {

// ---- Recording adapters ----

struct fake {
  vorn_video_adapter rec;
  std::vector<std::pair<unsigned, unsigned>> modes;  // what setup accepts
  unsigned depth = 32;
  bool text_result = false;  // setup leaves a pure-text mode
  unsigned w = 0, h = 0;     // after setup
  bool active = false;
};

std::vector<std::string> calls;
fake *fakes[2];

template <int N> vorn_err_t f_init() {
  calls.push_back(std::string(fakes[N]->rec.name) + " init");
  return VORN_ERR_NONE;
}
template <int N> vorn_err_t f_fini() {
  calls.push_back(std::string(fakes[N]->rec.name) + " fini");
  fakes[N]->active = false;
  return VORN_ERR_NONE;
}
template <int N> vorn_err_t f_setup(unsigned w, unsigned h, uint32_t type, uint32_t mask) {
  fake *f = fakes[N];
  calls.push_back(std::string(f->rec.name) + " setup " + std::to_string(w) + "x" +
                  std::to_string(h) + " " + std::to_string(type) + "/" + std::to_string(mask));
  unsigned want_depth = (mask & VORN_VIDEO_MODE_TYPE_DEPTH_MASK) ? (type >> 8) & 0xff : 0;
  if (want_depth && want_depth != f->depth)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "no matching mode found");
  for (auto [mw, mh] : f->modes)
    if ((w == 0 && h == 0) || (mw == w && mh == h)) {
      f->w = mw, f->h = mh;
      f->active = true;
      return VORN_ERR_NONE;
    }
  return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "no matching mode found");
}
template <int N> vorn_err_t f_get_info(struct vorn_video_mode_info *mi) {
  fake *f = fakes[N];
  *mi = {};
  mi->width = f->w;
  mi->height = f->h;
  mi->bpp = f->depth;
  mi->mode_type = f->text_result ? VORN_VIDEO_MODE_TYPE_PURE_TEXT
                                 : VORN_VIDEO_MODE_TYPE_RGB | (f->depth << 8);
  return VORN_ERR_NONE;
}
template <int N> vorn_err_t f_fill(vorn_video_color_t c, int x, int y, unsigned w, unsigned h) {
  calls.push_back(std::string(fakes[N]->rec.name) + " fill " + std::to_string(c));
  return VORN_ERR_NONE;
}
template <int N> vorn_video_color_t f_map_rgb(uint8_t r, uint8_t g, uint8_t b) { return 7; }

template <int N> void make_fake(fake *f, const char *name, int id, int prio) {
  fakes[N] = f;
  f->rec = {};
  f->rec.name = name;
  f->rec.id = id;
  f->rec.priority = prio;
  f->rec.init = f_init<N>;
  f->rec.fini = f_fini<N>;
  f->rec.setup = f_setup<N>;
  f->rec.get_info = f_get_info<N>;
  f->rec.fill_rect = f_fill<N>;
  f->rec.map_rgb = f_map_rgb<N>;
}

class VideoCoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::machine_options opt;
    opt.init_all_modules = false;
    vorn_test::boot(opt);
    vorn_test::init_module("video");
  }
  void SetUp() override {
    vorn_errno = VORN_ERR_NONE;
    saved_list_ = vorn_video_adapter_list;
    vorn_video_adapter_list = nullptr;
    vorn_video_adapter_active = nullptr;
    make_fake<0>(&a_, "A", 3, 10);
    make_fake<1>(&b_, "B", 4, 5);
    a_.modes = {{1024, 768}};
    b_.modes = {{800, 600}, {640, 480}};
    b_.depth = 16;
    // Registered lower priority first: the list sorts them.
    vorn_video_register(&b_.rec);
    vorn_video_register(&a_.rec);
    calls.clear();
  }
  void TearDown() override {
    EXPECT_EQ(vorn_video_restore(), VORN_ERR_NONE);
    vorn_video_unregister(&a_.rec);
    vorn_video_unregister(&b_.rec);
    vorn_video_adapter_list = saved_list_;
    vorn_errno = VORN_ERR_NONE;
  }
  std::string active() {
    return vorn_video_adapter_active ? vorn_video_adapter_active->name : "text";
  }
  fake a_, b_;
  vorn_video_adapter_t saved_list_;
};

TEST_F(VideoCoreTest, PriorityOrder) {
  ASSERT_EQ(vorn_video_adapter_list, &a_.rec);
  ASSERT_EQ(a_.rec.next, &b_.rec);
  fake c;
  make_fake<1>(&c, "C", 5, 5);  // equal priority goes before B
  vorn_video_register(&c.rec);
  EXPECT_EQ(a_.rec.next, &c.rec);
  EXPECT_EQ(c.rec.next, &b_.rec);
  vorn_video_unregister(&c.rec);
  EXPECT_EQ(a_.rec.next, &b_.rec);
  fakes[1] = &b_;
}

// Mode lists: what each tries, in order, and where it ends.
TEST_F(VideoCoreTest, ModeLists) {
  struct mode_case {
    const char *list;
    uint32_t mask, value;
    vorn_err_t err;
    const char *adapter;  // active afterwards
    unsigned w, h;
  } cases[] = {
      {"1024x768", 0, 0, VORN_ERR_NONE, "A", 1024, 768},
      {"800x600", 0, 0, VORN_ERR_NONE, "B", 800, 600},
      {"1280x1024;auto", 0, 0, VORN_ERR_NONE, "A", 1024, 768},
      {"  640x480,  800x600", 0, 0, VORN_ERR_NONE, "B", 640, 480},
      {"0x280x0x1e0", 0, 0, VORN_ERR_NONE, "B", 640, 480},  // numbers in any base
      {"800x600x16", 0, 0, VORN_ERR_NONE, "B", 800, 600},
      {"800x600x32", 0, 0, VORN_ERR_BAD_ARGUMENT, "text", 0, 0},
      {"1024x768x16;800x600x16", 0x0000ff00, 16 << 8, VORN_ERR_NONE, "B", 800, 600},
      {"1024x768x32;640x480", 0x0000ff00, 16 << 8, VORN_ERR_NONE, "B", 640, 480},
      {"text", 0, 0, VORN_ERR_NONE, "text", 0, 0},
      {"text", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0, VORN_ERR_BAD_ARGUMENT, "text", 0, 0},
      {"text;auto", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0, VORN_ERR_NONE, "A", 1024, 768},
      {"640", 0, 0, VORN_ERR_BAD_ARGUMENT, "text", 0, 0},
      {"640x", 0, 0, VORN_ERR_BAD_ARGUMENT, "text", 0, 0},
      {"640x480x32x1", 0, 0, VORN_ERR_BAD_ARGUMENT, "text", 0, 0},
      {"axb", 0, 0, VORN_ERR_BAD_ARGUMENT, "text", 0, 0},
      {"1x1", 0, 0, VORN_ERR_BAD_ARGUMENT, "text", 0, 0},
      {"", 0, 0, VORN_ERR_BAD_ARGUMENT, "text", 0, 0},
      {"keep", 0, 0, VORN_ERR_NONE, "text", 0, 0},
      {"keep", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0, VORN_ERR_BAD_ARGUMENT, "text", 0, 0},
      {"keep,800x600", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0, VORN_ERR_NONE, "B", 800, 600},
      {"keep;auto", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0, VORN_ERR_NONE, "A", 1024, 768},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.list);
    ASSERT_EQ(vorn_video_restore(), VORN_ERR_NONE);
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_video_set_mode(c.list, c.mask, c.value), c.err) << vorn_errmsg;
    EXPECT_EQ(active(), c.adapter);
    if (vorn_video_adapter_active) {
      fake *f = vorn_video_adapter_active == &a_.rec ? &a_ : &b_;
      EXPECT_EQ(f->w, c.w);
      EXPECT_EQ(f->h, c.h);
    }
    if (c.err == VORN_ERR_BAD_ARGUMENT && strchr(c.list, 'x') == nullptr && *c.list &&
        strcmp(c.list, "text") && strncmp(c.list, "keep", 4)) {
      EXPECT_TRUE(vorn_test::ends_with(
          vorn_errmsg, std::string("invalid video mode specification `") + c.list + "'"))
          << vorn_errmsg;
    }
  }
  vorn_errno = VORN_ERR_NONE;
}

// Malformed lists from a configuration end in an error, with text mode.
TEST_F(VideoCoreTest, MalformedModeLists) {
  std::string long_list(20000, 'x');
  std::string many_entries;
  for (int i = 0; i < 2000; i++)
    many_entries += "7x7;";
  const std::string lists[] = {"99999999999x1", "1x99999999999", "1x1x300", "0x0", "x", "1x-",
                               "-1x5", ";", ", ,;", "keepx", "1024x768x", "1e3x2",
                               long_list, many_entries};
  for (const auto &l : lists) {
    SCOPED_TRACE(l.substr(0, 40));
    EXPECT_EQ(vorn_video_set_mode(l.c_str(), 0, 0), VORN_ERR_BAD_ARGUMENT);
    EXPECT_EQ(active(), "text");
    vorn_errno = VORN_ERR_NONE;
  }
}

TEST_F(VideoCoreTest, KeepAndSwitch) {
  // 1024x768;auto asks every adapter for 1024x768 before any automatic choice.
  b_.modes = {{1024, 768}};
  a_.modes = {{640, 480}};
  ASSERT_EQ(vorn_video_set_mode("1024x768;auto", 0, 0), VORN_ERR_NONE);
  EXPECT_EQ(calls, std::vector<std::string>({"A init", "A setup 1024x768 0/0", "A fini",
                                             "B init", "B setup 1024x768 0/0"}));
  EXPECT_EQ(active(), "B");
  // keep,800x600 keeps a satisfying mode without touching the adapter...
  calls.clear();
  ASSERT_EQ(vorn_video_set_mode("keep,800x600", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0),
            VORN_ERR_NONE);
  EXPECT_TRUE(calls.empty());
  // ...and otherwise finalises it and goes on with the rest.
  a_.modes = {{800, 600}};
  ASSERT_EQ(vorn_video_set_mode("keep,800x600", 0x0000ff00, 32 << 8), VORN_ERR_NONE);
  EXPECT_EQ(active(), "A");
  EXPECT_EQ(a_.w, 800u);
  ASSERT_EQ(vorn_video_set_mode("keep,800x600", 0x0000ff00, 8 << 8), VORN_ERR_BAD_ARGUMENT);
  EXPECT_EQ(active(), "text");
  vorn_errno = VORN_ERR_NONE;

  // A pure-text result is refused when the request excludes text.
  a_.text_result = true;
  a_.modes = {{80, 25}};
  b_.modes = {};
  EXPECT_EQ(vorn_video_set_mode("auto", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0),
            VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "no suitable video mode found"));
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_video_set_mode("auto", 0, 0), VORN_ERR_NONE);
  EXPECT_EQ(active(), "A");
}

TEST_F(VideoCoreTest, ForwardingAndTextMode) {
  EXPECT_EQ(vorn_video_fill_rect(1, 0, 0, 1, 1), VORN_ERR_BAD_DEVICE);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "no video mode activated"));
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_video_map_rgb(1, 2, 3), 0u);
  EXPECT_EQ(vorn_video_get_driver_id(), 0);
  struct vorn_video_mode_info mi;
  EXPECT_EQ(vorn_video_get_info(&mi), VORN_ERR_BAD_DEVICE);
  vorn_errno = VORN_ERR_NONE;
  ASSERT_EQ(vorn_video_set_mode("auto", 0, 0), VORN_ERR_NONE);
  EXPECT_EQ(vorn_video_get_driver_id(), 3);
  calls.clear();
  EXPECT_EQ(vorn_video_fill_rect(9, 0, 0, 1, 1), VORN_ERR_NONE);
  EXPECT_EQ(vorn_video_map_rgb(1, 2, 3), 7u);
  EXPECT_EQ(calls, std::vector<std::string>({"A fill 9"}));
  ASSERT_EQ(vorn_video_restore(), VORN_ERR_NONE);
  EXPECT_EQ(active(), "text");

  // An adapter with the keep-always id is never replaced.
  a_.rec.id = VORN_VIDEO_DRIVER_KEEP_ALWAYS;
  ASSERT_EQ(vorn_video_set_mode("auto", 0, 0), VORN_ERR_NONE);
  calls.clear();
  EXPECT_EQ(vorn_video_set_mode("800x600", 0, 0), VORN_ERR_NONE);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(active(), "A");
}

vorn_video_edid_info edid_for(unsigned w, unsigned h) {
  vorn_video_edid_info e{};
  e.version = 1;
  e.feature_support = VORN_VIDEO_EDID_FEATURE_PREFERRED_TIMING_MODE;
  uint8_t *t = e.detailed_timings[0];
  t[0] = 0x3a;
  t[2] = (uint8_t)w;
  t[4] = (uint8_t)((w >> 8) << 4 | 0x0f);  // the low nibble is blanking
  t[5] = (uint8_t)h;
  t[7] = (uint8_t)((h >> 8) << 4 | 0x0f);
  uint8_t sum = 0;
  for (unsigned i = 0; i < 127; i++)
    sum = (uint8_t)(sum + ((uint8_t *)&e)[i]);
  e.checksum = (uint8_t)(0x100 - sum);
  return e;
}

TEST_F(VideoCoreTest, EdidHelpers) {
  struct edid_case {
    const char *name;
    std::function<void(vorn_video_edid_info &)> change;
    bool ok;
    unsigned w, h;
  } cases[] = {
      {"preferred", [](vorn_video_edid_info &) {}, true, 1920, 1080},
      {"version 2", [](vorn_video_edid_info &e) { e.version = 2; }, false, 0, 0},
      {"no preferred flag", [](vorn_video_edid_info &e) { e.feature_support = 0; }, false, 0, 0},
      {"zero clock",
       [](vorn_video_edid_info &e) { e.detailed_timings[0][0] = e.detailed_timings[0][1] = 0; },
       false, 0, 0},
      {"zero width",
       [](vorn_video_edid_info &e) {
         e.detailed_timings[0][2] = 0;
         e.detailed_timings[0][4] &= 0x0f;
       },
       false, 0, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_video_edid_info e = edid_for(1920, 1080);
    EXPECT_EQ(vorn_video_edid_checksum(&e), VORN_ERR_NONE);
    c.change(e);
    unsigned w = 0, h = 0;
    EXPECT_EQ(vorn_video_edid_preferred_mode(&e, &w, &h),
              c.ok ? VORN_ERR_NONE : VORN_ERR_BAD_DEVICE);
    if (c.ok) {
      EXPECT_EQ(w, c.w);
      EXPECT_EQ(h, c.h);
    } else {
      EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "no preferred mode available"));
    }
    vorn_errno = VORN_ERR_NONE;
  }
  vorn_video_edid_info e = edid_for(1024, 768);
  e.checksum ^= 1;
  EXPECT_EQ(vorn_video_edid_checksum(&e), VORN_ERR_BAD_DEVICE);
  vorn_errno = VORN_ERR_NONE;
}

// ---- The firmware's GOP on the simulated screen ----

class GopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::machine_options opt;
    opt.init_all_modules = false;
    vorn_test::boot(opt);
    vorn_test::init_module("video");
    vorn_test::init_module("framebuf");
  }
  // A screen with these modes and layout, and the adapter found on it.
  void screen(simfw_gop_format format, std::vector<std::pair<uint32_t, uint32_t>> modes,
              uint32_t edid_w = 0, uint32_t edid_h = 0) {
    simfw_current->options.gop.modes = modes;
    simfw_current->options.gop.format = format;
    simfw_current->options.gop.edid_width = edid_w;
    simfw_current->options.gop.edid_height = edid_h;
    std::string error;
    ASSERT_TRUE(simfw_gop_init(simfw_current, &error)) << error;
    vorn_mod_fini_gopvideo();
    vorn_video_adapter_list = nullptr;
    vorn_video_adapter_active = nullptr;
    vorn_mod_init_gopvideo(nullptr);
    ASSERT_NE(vorn_video_adapter_list, nullptr);
    ASSERT_STREQ(vorn_video_adapter_list->name, "EFI GOP driver");
  }
  void TearDown() override {
    EXPECT_EQ(vorn_video_restore(), VORN_ERR_NONE);
    vorn_mod_fini_gopvideo();
    vorn_errno = VORN_ERR_NONE;
  }
  static std::vector<uint8_t> shown(uint32_t *w, uint32_t *h) {
    std::vector<uint8_t> rgb;
    EXPECT_TRUE(simfw_gop_snapshot(w, h, &rgb));
    return rgb;
  }
};


// Every layout shows the same picture: a fill, a blended square, and the
// mode chosen by size, automatically (largest within the EDID's preferred
// mode) and kept.
TEST_F(GopTest, DrawsInEveryLayout) {
  const simfw_gop_format formats[] = {simfw_gop_format::bgr, simfw_gop_format::rgb,
                                      simfw_gop_format::bitmask, simfw_gop_format::blt_only};
  for (auto fmt : formats) {
    SCOPED_TRACE((int)fmt);
    screen(fmt, {{320, 200}, {640, 480}, {1000, 700}, {1280, 1024}}, 1000, 700);
    ASSERT_EQ(vorn_video_set_mode("640x480", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0), VORN_ERR_NONE)
        << vorn_errmsg;
    EXPECT_EQ(simfw_gop_current_mode(), 1);
    struct vorn_video_mode_info mi;
    ASSERT_EQ(vorn_video_get_info(&mi), VORN_ERR_NONE);
    EXPECT_EQ(mi.width, 640u);
    EXPECT_EQ(mi.blit_format, (uint32_t)VORN_VIDEO_BLIT_FORMAT_BGRA_8888);
    EXPECT_TRUE(mi.mode_type & VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED);
    ASSERT_EQ(vorn_video_fill_rect(vorn_video_map_rgb(0x10, 0x80, 0xf0), 0, 0, 640, 480),
              VORN_ERR_NONE);
    ASSERT_EQ(vorn_video_fill_rect(vorn_video_map_color(4), 600, 470, 100, 100), VORN_ERR_NONE);
    uint32_t w, h;
    std::vector<uint8_t> before = shown(&w, &h);
    EXPECT_EQ(before[0], 0);  // not shown before the swap
    ASSERT_EQ(vorn_video_swap_buffers(), VORN_ERR_NONE);
    std::vector<uint8_t> rgb = shown(&w, &h);
    ASSERT_EQ(w, 640u);
    auto px = [&](unsigned x, unsigned y) {
      const uint8_t *p = &rgb[((size_t)y * w + x) * 3];
      return (uint32_t)p[0] << 16 | p[1] << 8 | p[2];
    };
    EXPECT_EQ(px(0, 0), 0x1080f0u);
    EXPECT_EQ(px(599, 479), 0x1080f0u);
    EXPECT_EQ(px(600, 470), 0xa80000u);
    EXPECT_EQ(px(639, 479), 0xa80000u);

    // A size the screen lacks falls to the automatic choice.
    ASSERT_EQ(vorn_video_set_mode("1024x768;auto", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0),
              VORN_ERR_NONE);
    ASSERT_EQ(vorn_video_set_mode("320x200", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0), VORN_ERR_NONE);
    EXPECT_EQ(simfw_gop_current_mode(), 0);
    unsigned sets = simfw_gop_mode_sets();
    // The depth is the screen's own: 30 for the 10-bit layout.
    const char *depth = fmt == simfw_gop_format::bitmask ? "1000x700x30" : "1000x700x32";
    ASSERT_EQ(vorn_video_set_mode(depth, VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0), VORN_ERR_NONE)
        << vorn_errmsg;
    EXPECT_EQ(simfw_gop_current_mode(), 2);
    EXPECT_EQ(vorn_video_set_mode("1000x700x16", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0),
              VORN_ERR_BAD_ARGUMENT);
    vorn_errno = VORN_ERR_NONE;
    // The current mode is kept when the request is automatic.
    ASSERT_EQ(vorn_video_set_mode("auto", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0), VORN_ERR_NONE);
    EXPECT_EQ(simfw_gop_mode_sets(), sets + 1);
    ASSERT_EQ(vorn_video_restore(), VORN_ERR_NONE);
    // Unloading restores the mode the firmware had.
    vorn_mod_fini_gopvideo();
    EXPECT_EQ(simfw_gop_current_mode(), 0);
  }
}

TEST_F(GopTest, AutomaticModeKeepsTheCurrentOne) {
  screen(simfw_gop_format::bgr, {{1024, 768}, {640, 480}, {1280, 1024}});
  unsigned sets = simfw_gop_mode_sets();
  ASSERT_EQ(vorn_video_set_mode("auto", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0), VORN_ERR_NONE);
  EXPECT_EQ(simfw_gop_current_mode(), 0);
  EXPECT_EQ(simfw_gop_mode_sets(), sets);
  // A size asked for is not limited by the automatic choice's bound.
  ASSERT_EQ(vorn_video_set_mode("1280x1024", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0), VORN_ERR_NONE);
  EXPECT_EQ(simfw_gop_current_mode(), 2);
  ASSERT_EQ(vorn_video_set_mode("keep", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0), VORN_ERR_NONE);
  EXPECT_EQ(simfw_gop_mode_sets(), sets + 1);
}

// A swap copies the rows drawn since the last one and leaves the others as
// the screen has them; drawing into an off-screen target copies nothing.
TEST_F(GopTest, SwapCopiesOnlyDrawnRows) {
  screen(simfw_gop_format::rgb, {{64, 40}});
  ASSERT_EQ(vorn_video_set_mode("auto", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0), VORN_ERR_NONE);
  vorn_efi_guid_t guid = VORN_EFI_GOP_GUID;
  auto *gop = (vorn_efi_gop *)vorn_efi_locate_protocol(&guid, nullptr);
  ASSERT_NE(gop, nullptr);
  vorn_efi_gop_blt_pixel white = {255, 255, 255, 0};
  ASSERT_EQ(gop->blt(gop, &white, VORN_EFI_BLT_VIDEO_FILL, 0, 0, 0, 0, 64, 40, 0),
            VORN_EFI_SUCCESS);
  ASSERT_EQ(vorn_video_set_viewport(0, 10, 64, 30), VORN_ERR_NONE);
  ASSERT_EQ(vorn_video_fill_rect(vorn_video_map_rgb(0, 0, 255), 0, 5, 64, 2), VORN_ERR_NONE);
  struct vorn_framebuf_render_target *t = nullptr;
  ASSERT_EQ(vorn_video_create_render_target(&t, 8, 8, 0), VORN_ERR_NONE);
  ASSERT_EQ(vorn_video_set_active_render_target(t), VORN_ERR_NONE);
  ASSERT_EQ(vorn_video_fill_rect(vorn_video_map_rgb(255, 0, 0), 0, 0, 8, 8), VORN_ERR_NONE);
  ASSERT_EQ(vorn_video_set_active_render_target(VORN_VIDEO_RENDER_TARGET_DISPLAY), VORN_ERR_NONE);
  ASSERT_EQ(vorn_video_delete_render_target(t), VORN_ERR_NONE);
  ASSERT_EQ(vorn_video_swap_buffers(), VORN_ERR_NONE);
  uint32_t w, h;
  std::vector<uint8_t> rgb = shown(&w, &h);
  for (unsigned y = 0; y < 40; y++) {
    const uint8_t *p = &rgb[(size_t)y * w * 3];
    uint32_t want = y == 15 || y == 16 ? 0x0000ffu : 0xffffffu;
    ASSERT_EQ((uint32_t)p[0] << 16 | p[1] << 8 | p[2], want) << "row " << y;
  }
}

// Regression: a firmware mode whose rows are shorter than its width (or
// whose frame buffer is smaller than its rows) would be written past its
// end; such a screen is drawn through Blt instead.
TEST_F(GopTest, ShortRowsAreNotWrittenPastTheFrameBuffer) {
  screen(simfw_gop_format::bgr, {{64, 32}});
  vorn_efi_guid_t guid = VORN_EFI_GOP_GUID;
  auto *gop = (vorn_efi_gop *)vorn_efi_locate_protocol(&guid, nullptr);
  ASSERT_NE(gop, nullptr);
  gop->mode->info->pixels_per_scanline = 16;
  ASSERT_EQ(vorn_video_set_mode("auto", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0), VORN_ERR_NONE);
  ASSERT_EQ(vorn_video_fill_rect(vorn_video_map_rgb(0, 0xff, 0), 0, 31, 64, 1), VORN_ERR_NONE);
  ASSERT_EQ(vorn_video_swap_buffers(), VORN_ERR_NONE);
  struct vorn_video_mode_info mi;
  void *fb = nullptr;
  EXPECT_EQ(vorn_video_get_info_and_fini(&mi, &fb), VORN_ERR_BAD_DEVICE);
  vorn_errno = VORN_ERR_NONE;
}

// Regression: a blit-only screen has no frame buffer; drawing reaches it
// through Blt and never through address 0, and it cannot be handed to an
// operating system.
TEST_F(GopTest, BlitOnlyModeHasNoFrameBuffer) {
  screen(simfw_gop_format::blt_only, {{64, 48}});
  ASSERT_EQ(vorn_video_set_mode("auto", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0), VORN_ERR_NONE);
  ASSERT_EQ(vorn_video_fill_rect(vorn_video_map_rgb(1, 2, 3), 0, 0, 64, 48), VORN_ERR_NONE);
  ASSERT_EQ(vorn_video_swap_buffers(), VORN_ERR_NONE);
  uint32_t w, h;
  std::vector<uint8_t> rgb = shown(&w, &h);
  EXPECT_EQ(rgb[0], 1);
  EXPECT_EQ(rgb[rgb.size() - 1], 3);
  struct vorn_video_mode_info mi;
  void *fb = nullptr;
  EXPECT_EQ(vorn_video_get_info_and_fini(&mi, &fb), VORN_ERR_BAD_DEVICE);
  EXPECT_EQ(vorn_video_adapter_active, nullptr);
  vorn_errno = VORN_ERR_NONE;
}

TEST_F(GopTest, HandsTheFrameBufferToTheSystem) {
  screen(simfw_gop_format::rgb, {{100, 50}});
  ASSERT_EQ(vorn_video_set_mode("auto", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0), VORN_ERR_NONE);
  ASSERT_EQ(vorn_video_fill_rect(vorn_video_map_rgb(0xff, 0, 0), 0, 0, 10, 10), VORN_ERR_NONE);
  struct vorn_video_mode_info mi;
  void *fb = nullptr;
  ASSERT_EQ(vorn_video_get_info_and_fini(&mi, &fb), VORN_ERR_NONE);
  EXPECT_EQ(vorn_video_adapter_active, nullptr);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(mi.width, 100u);
  EXPECT_EQ(mi.pitch, 128u * 4);  // the firmware's own rows
  EXPECT_EQ(mi.red_field_pos, 0u);
  EXPECT_EQ(mi.blit_format, (uint32_t)VORN_VIDEO_BLIT_FORMAT_RGBA_8888);
  // What was drawn is on the screen the system takes over.
  EXPECT_EQ(((uint8_t *)fb)[0], 0xff);
  EXPECT_EQ(((uint8_t *)fb)[2], 0x00);
}

// UGA Draw: no frame buffer, no mode list; drawing reaches the screen
// through Blt, and a size is set with SetMode.
TEST_F(GopTest, UgaDraw) {
  vorn_mod_fini_gopvideo();
  simfw_current->options.gop.modes = {{320, 240}, {640, 480}};
  simfw_current->options.gop.uga = true;
  std::string error;
  ASSERT_TRUE(simfw_gop_init(simfw_current, &error)) << error;
  simfw_current->options.gop.uga = false;
  vorn_video_adapter_list = nullptr;
  vorn_video_adapter_active = nullptr;
  vorn_mod_init_ugavideo(nullptr);
  ASSERT_NE(vorn_video_adapter_list, nullptr);
  ASSERT_STREQ(vorn_video_adapter_list->name, "EFI UGA driver");
  EXPECT_EQ(vorn_video_set_mode("800x600", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0),
            VORN_ERR_BAD_ARGUMENT);
  vorn_errno = VORN_ERR_NONE;
  ASSERT_EQ(vorn_video_set_mode("640x480", VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0), VORN_ERR_NONE);
  EXPECT_EQ(simfw_gop_current_mode(), 1);
  ASSERT_EQ(vorn_video_fill_rect(vorn_video_map_rgb(9, 8, 7), 10, 20, 5, 5), VORN_ERR_NONE);
  ASSERT_EQ(vorn_video_swap_buffers(), VORN_ERR_NONE);
  uint32_t w, h;
  std::vector<uint8_t> rgb = shown(&w, &h);
  ASSERT_EQ(w, 640u);
  const uint8_t *p = &rgb[((size_t)20 * w + 10) * 3];
  EXPECT_EQ(p[0], 9);
  EXPECT_EQ(p[2], 7);
  EXPECT_EQ(rgb[0], 0);
  struct vorn_video_mode_info mi;
  void *fb = nullptr;
  EXPECT_EQ(vorn_video_get_info_and_fini(&mi, &fb), VORN_ERR_BAD_DEVICE);
  vorn_errno = VORN_ERR_NONE;
  vorn_mod_fini_ugavideo();
}

}  // namespace
