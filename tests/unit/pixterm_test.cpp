// SPDX-License-Identifier: GPL-3.0-or-later
// The graphical terminal on the simulated firmware's screen with Unifont
// (8x16 cells, made by vorn-mkfont): the grid a window and border give, text
// reaching the screen at refresh, scrolling, wide characters at the end of a
// row, and the background picture showing through the text layer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"
#include "simfw_internal.h"

#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/term.h>
#include <vorn/mod/bitmap.h>
#include <vorn/mod/font.h>
#include <vorn/mod/pixterm.h>
#include <vorn/mod/video.h>

extern "C" void vorn_mod_init_gopvideo(vorn_dl_t);
extern "C" void vorn_mod_fini_gopvideo(void);

namespace {

vorn_test::memfs fs("pixdisk", "pixtestfs", 4713);
const char *unifont = "/usr/share/fonts/opentype/unifont/unifont.otf";

vorn_term_output_t find_output(const char *name) {
  for (vorn_term_output_t t = vorn_term_outputs_disabled; t; t = t->next)
    if (std::string(t->name) == name)
      return t;
  for (vorn_term_output_t t = vorn_term_outputs; t; t = t->next)
    if (std::string(t->name) == name)
      return t;
  return nullptr;
}

struct rgb {
  uint8_t r, g, b;
  bool operator==(const rgb &o) const { return r == o.r && g == o.g && b == o.b; }
};

class Pixterm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    fs.register_all();
    std::string pf2 = vorn_test::scratch_dir() + "/unifont16.pf2";
    const char *b = getenv("VORN_BUILD_DIR");
    have_font = vorn_test::sh(std::string(b ? b : ".") + "/vorn-mkfont -s 16 -r 0x20-0x7e -r " +
                              "0x4e00 -o " + pf2 + " " + unifont);
    if (have_font) {
      fs.put("/unifont16.pf2", vorn_test::read_host(pf2));
      have_font = vorn_font_load(fs.path("/unifont16.pf2").c_str()) != nullptr;
    }
    simfw_current->options.gop.modes = {{1024, 768}};
    std::string error;
    ASSERT_TRUE(simfw_gop_init(simfw_current, &error)) << error;
    vorn_mod_fini_gopvideo();
    vorn_video_adapter_list = nullptr;
    vorn_video_adapter_active = nullptr;
    vorn_mod_init_gopvideo(nullptr);
    ASSERT_NE(vorn_video_adapter_list, nullptr);
  }
  void SetUp() override {
    if (!have_font)
      GTEST_SKIP() << "no Unifont PF2 (fonts-unifont, vorn-mkfont)";
    term = find_output("pixterm");
    ASSERT_NE(term, nullptr);
    vorn_errno = VORN_ERR_NONE;
    ASSERT_EQ(vorn_test::run("terminal_output pixterm"), VORN_ERR_NONE) << vorn_errmsg;
  }
  void TearDown() override {
    vorn_pixterm_background = nullptr;
    EXPECT_EQ(vorn_test::run("terminal_output console"), VORN_ERR_NONE) << vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
  }
  void put(const std::string &s) {
    for (char c : s) {
      struct vorn_unicode_glyph g = {};
      g.base = (unsigned char)c;
      term->putchar(term, &g);
    }
  }
  void put_code(uint32_t code) {
    struct vorn_unicode_glyph g = {};
    g.base = code;
    term->putchar(term, &g);
  }
  // The screen after a refresh.
  std::vector<uint8_t> shown() {
    term->refresh(term);
    uint32_t w, h;
    std::vector<uint8_t> px;
    EXPECT_TRUE(simfw_gop_snapshot(&w, &h, &px));
    EXPECT_EQ(w, 1024u);
    return px;
  }
  static rgb at(const std::vector<uint8_t> &px, int x, int y) {
    size_t i = ((size_t)y * 1024 + x) * 3;
    return {px[i], px[i + 1], px[i + 2]};
  }
  // Pixels of a colour in a rectangle.
  static int count(const std::vector<uint8_t> &px, int x, int y, int w, int h, rgb c) {
    int n = 0;
    for (int j = y; j < y + h; j++)
      for (int i = x; i < x + w; i++)
        n += at(px, i, j) == c;
    return n;
  }
  static bool have_font;
  vorn_term_output_t term = nullptr;
};
bool Pixterm::have_font;

const rgb grey{0xa8, 0xa8, 0xa8}, black{0, 0, 0};

TEST_F(Pixterm, WindowBorderAndCellGiveTheGrid) {
  // The whole screen with border 10: (1024 - 20) / 8 by (768 - 20) / 16.
  EXPECT_EQ(term->getwh(term).x, 125);
  EXPECT_EQ(term->getwh(term).y, 46);
  ASSERT_EQ(vorn_pixterm_set_window(VORN_VIDEO_RENDER_TARGET_DISPLAY, 100, 50, 400, 300, 0,
                                    vorn_font_get(""), 4),
            VORN_ERR_NONE);
  EXPECT_EQ(term->getwh(term).x, (400 - 8) / 8);
  EXPECT_EQ(term->getwh(term).y, (300 - 8) / 16);
  unsigned w, h;
  vorn_pixterm_get_dimensions(&w, &h);
  EXPECT_EQ(w, 400u);
  EXPECT_EQ(h, 300u);
  // Text lands inside the window's text area, at its border.
  put("MM");
  auto px = shown();
  EXPECT_GT(count(px, 104, 54, 16, 16, grey), 10);
  EXPECT_EQ(count(px, 0, 0, 1024, 54, grey), 0);
  EXPECT_EQ(count(px, 0, 0, 104, 768, grey), 0);
}

TEST_F(Pixterm, AWindowSmallerThanACellHoldsNothing) {
  for (int size : {0, 5, 15}) {  // the text area: none, or less than 8x16
    ASSERT_EQ(vorn_pixterm_set_window(VORN_VIDEO_RENDER_TARGET_DISPLAY, 10, 10, size, size, 0,
                                      vorn_font_get(""), 4),
              VORN_ERR_NONE);
    EXPECT_EQ(term->getwh(term).x, 0) << size;
    EXPECT_EQ(term->getwh(term).y, 0) << size;
    put("text\n");
    term->cls(term);
    auto px = shown();
    EXPECT_EQ(count(px, 0, 0, 1024, 768, grey), 0) << size;
  }
}

TEST_F(Pixterm, TextReachesTheScreenAtRefresh) {
  put("Hello");
  auto px = shown();
  EXPECT_GT(count(px, 10, 10, 40, 16, grey), 20);  // five glyphs in the first row
  EXPECT_EQ(count(px, 10, 26, 1004, 700, grey), 0);
  // The cursor is a bar of two pixel rows under the next cell.
  EXPECT_EQ(term->getxy(term).x, 5);
  EXPECT_GT(count(px, 50, 10, 8, 16, grey), 0);
  // Backspace and carriage return move without drawing.
  put("\b\b\r");
  EXPECT_EQ(term->getxy(term).x, 0);
  EXPECT_EQ(term->getxy(term).y, 0);
}

TEST_F(Pixterm, TheLastColumnOfTheLastRowScrollsAtTheNextRefresh) {
  int cols = term->getwh(term).x, rows = term->getwh(term).y;
  put("T");  // marks the first row
  auto px = shown();
  EXPECT_GT(count(px, 10, 10, 8, 16, grey), 0);
  term->gotoxy(term, {(uint16_t)(cols - 1), (uint16_t)(rows - 1)});
  put("E");
  // The cursor wrapped past the end: the grid moved up one row.
  EXPECT_EQ(term->getxy(term).x, 0);
  EXPECT_EQ(term->getxy(term).y, rows - 1);
  px = shown();
  EXPECT_EQ(count(px, 10, 10, 8, 16, grey), 0) << "the first row did not scroll away";
  // The E is one row up, in the last column.
  int ex = 10 + (cols - 1) * 8, ey = 10 + (rows - 2) * 16;
  EXPECT_GT(count(px, ex, ey, 8, 16, grey), 0);
}

TEST_F(Pixterm, AWideCharacterAtTheLastColumnMovesToTheNextRow) {
  int cols = term->getwh(term).x;
  term->gotoxy(term, {(uint16_t)(cols - 1), 0});
  put_code(0x4e00);  // 16 pixels wide in Unifont: two cells
  EXPECT_EQ(term->getxy(term).x, 2);
  EXPECT_EQ(term->getxy(term).y, 1);
  auto px = shown();
  EXPECT_GT(count(px, 10, 26, 16, 16, grey), 10);
  EXPECT_EQ(count(px, 10 + (cols - 1) * 8, 10, 8, 16, grey), 0);
}

TEST_F(Pixterm, TheBackgroundPictureShowsThroughTheText) {
  struct vorn_video_bitmap *bg = nullptr;
  ASSERT_EQ(vorn_video_bitmap_create(&bg, 1024, 768, VORN_VIDEO_BLIT_FORMAT_RGB_888),
            VORN_ERR_NONE);
  auto *p = (uint8_t *)bg->data;
  for (size_t i = 0; i < (size_t)1024 * 768; i++) {
    p[3 * i] = 0x20;
    p[3 * i + 1] = 0x40;
    p[3 * i + 2] = 0x60;
  }
  vorn_pixterm_background = bg;
  term->cls(term);
  put("Over the picture");
  auto px = shown();
  const rgb blue{0x20, 0x40, 0x60};
  EXPECT_EQ(at(px, 500, 400), blue);
  EXPECT_EQ(at(px, 2, 2), blue);  // the border too
  EXPECT_GT(count(px, 10, 10, 128, 16, grey), 20);
  EXPECT_GT(count(px, 10, 10, 128, 16, blue), 20);  // between the strokes
  EXPECT_EQ(count(px, 10, 10, 128, 16, black), 0);  // the layer's transparent cells
  vorn_pixterm_background = nullptr;
  vorn_video_bitmap_destroy(bg);
}

}  // namespace
