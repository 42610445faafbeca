// SPDX-License-Identifier: GPL-3.0-or-later
// PF2 fonts: files made by vorn-mkfont from DejaVu Sans and Unifont read back
// glyph for glyph as FreeType renders them; crafted files for every format
// error; lookup through the direct index and the binary search, with fallback
// to the most similar font; composition with combining marks; loadfont under
// the prefix; drawing through the video layer.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/mod/font.h>
#include <vorn/mod/unicode.h>
#include <vorn/mod/framebuf.h>
#include <vorn/mod/video.h>

namespace {

using vorn_test::bytes_t;

vorn_test::memfs fs("fontdisk", "fonttestfs", 4712);

const char *dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char *unifont = "/usr/share/fonts/opentype/unifont/unifont.otf";

std::string mkfont() {
  const char *b = getenv("VORN_BUILD_DIR");
  return std::string(b ? b : ".") + "/vorn-mkfont";
}

// --- a PF2 writer for crafted files ---

void be16(bytes_t *b, uint16_t v) {
  b->push_back((uint8_t)(v >> 8));
  b->push_back((uint8_t)v);
}
void be32(bytes_t *b, uint32_t v) {
  for (int i = 3; i >= 0; i--)
    b->push_back((uint8_t)(v >> (8 * i)));
}
void section(bytes_t *b, const char *tag, const bytes_t &data, int len = -1) {
  b->insert(b->end(), tag, tag + 4);
  be32(b, len < 0 ? (uint32_t)data.size() : (uint32_t)len);
  b->insert(b->end(), data.begin(), data.end());
}
bytes_t u16(uint16_t v) {
  bytes_t b;
  be16(&b, v);
  return b;
}
bytes_t text(const std::string &s) { return bytes_t(s.begin(), s.end()); }

struct test_glyph {
  uint32_t code;
  uint16_t w, h;
  int16_t ox, oy, dw;
  std::vector<std::string> rows;  // '#' set
};

struct pf2_options {
  std::string name = "Test 16";
  std::string weight = "normal";
  uint16_t ascent = 12, descent = 4, maxw = 16, maxh = 16;
  bool with_name = true;
  std::vector<std::string> skip;  // sections left out
  uint32_t glyph_offset_bias = 0;   // added to every glyph offset
};

bytes_t pf2(const std::vector<test_glyph> &glyphs, const pf2_options &o = pf2_options()) {
  auto want = [&](const char *t) {
    for (auto &s : o.skip)
      if (s == t)
        return false;
    return true;
  };
  bytes_t head;
  section(&head, "FILE", text("PFF2"));
  if (o.with_name)
    section(&head, "NAME", text(o.name));
  section(&head, "WEIG", text(o.weight));
  section(&head, "PTSZ", u16(16));
  if (want("MAXW")) section(&head, "MAXW", u16(o.maxw));
  if (want("MAXH")) section(&head, "MAXH", u16(o.maxh));
  if (want("ASCE")) section(&head, "ASCE", u16(o.ascent));
  if (want("DESC")) section(&head, "DESC", u16(o.descent));
  size_t data_start = head.size() + 8 + glyphs.size() * 9 + 8;
  bytes_t chix, data;
  for (const auto &g : glyphs) {
    be32(&chix, g.code);
    chix.push_back(0);
    be32(&chix, (uint32_t)(data_start + data.size()) + o.glyph_offset_bias);
    be16(&data, g.w);
    be16(&data, g.h);
    be16(&data, (uint16_t)g.ox);
    be16(&data, (uint16_t)g.oy);
    be16(&data, (uint16_t)g.dw);
    std::vector<uint8_t> bits((g.w * g.h + 7) / 8);
    for (unsigned y = 0; y < g.h; y++)
      for (unsigned x = 0; x < g.w; x++)
        if (y < g.rows.size() && x < g.rows[y].size() && g.rows[y][x] == '#') {
          unsigned n = y * g.w + x;
          bits[n / 8] |= (uint8_t)(0x80 >> (n % 8));
        }
    data.insert(data.end(), bits.begin(), bits.end());
  }
  if (want("CHIX"))
    section(&head, "CHIX", chix);
  section(&head, "DATA", data);
  return head;
}

test_glyph box_glyph(uint32_t code, uint16_t w, uint16_t h, int16_t oy = 0, int16_t dw = 0) {
  test_glyph g{code, w, h, 0, oy, (int16_t)(dw ? dw : w + 1), {}};
  for (unsigned y = 0; y < h; y++)
    g.rows.push_back(std::string(w, '#'));
  return g;
}

std::vector<bool> bits_of(const vorn_font_glyph *g) {
  std::vector<bool> v;
  for (unsigned n = 0; n < (unsigned)g->width * g->height; n++)
    v.push_back((g->bitmap[n / 8] >> (7 - n % 8)) & 1);
  return v;
}

class FontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    fs.register_all();
  }
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
  static vorn_font_t load(const std::string &name, const bytes_t &b) {
    fs.put("/" + name, b);
    vorn_errno = VORN_ERR_NONE;
    return vorn_font_load(fs.path("/" + name).c_str());
  }
  static std::string load_error(const bytes_t &b) {
    vorn_font_t f = load("bad.pf2", b);
    std::string m = f ? "" : vorn_errmsg;
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(vorn_errno, VORN_ERR_BAD_FONT);
    vorn_errno = VORN_ERR_NONE;
    return m;
  }
};

// Runs first in this file: no font is loaded yet.
TEST_F(FontTest, NullFontWhenNoneIsLoaded) {
  vorn_font_t f = vorn_font_get("anything");
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(vorn_font_get_name(f), "<No Font>");
  EXPECT_EQ(vorn_font_get_max_char_width(f), 8);
  EXPECT_EQ(vorn_font_get_height(f), 16);
  EXPECT_EQ(vorn_font_get_descent(f), 3);
  EXPECT_EQ(vorn_font_get_leading(f), 1);
  EXPECT_EQ(vorn_font_get_glyph(f, 'A'), nullptr);
  EXPECT_EQ(vorn_font_get_glyph(nullptr, 'A'), nullptr);
  vorn_unicode_glyph id = {};
  id.base = 'A';
  vorn_font_glyph *g = vorn_font_construct_glyph(f, &id);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->width, 8);
  EXPECT_EQ(g->height, 16);
  EXPECT_EQ(g->offset_y, -3);
  EXPECT_EQ(g->device_width, 8);
  const uint8_t q[16] = {0x7c, 0x82, 0xba, 0xaa, 0xaa, 0x8a, 0x9a, 0x92,
                         0x92, 0x92, 0x92, 0x82, 0x92, 0x82, 0x7c, 0x00};
  EXPECT_EQ(memcmp(g->bitmap, q, 16), 0);
  EXPECT_EQ(vorn_font_get_constructed_device_width(f, &id), 8);
}

TEST_F(FontTest, FormatErrors) {
  std::vector<test_glyph> one = {box_glyph('A', 3, 4)};
  bytes_t good = pf2(one);
  const struct {
    const char *name;
    bytes_t file;
    const char *message;
  } cases[] = {
      {"first section", [] { bytes_t b; section(&b, "NAME", text("x")); return b; }(),
       "font file format error: 1st section must be FILE"},
      {"FILE length", [] { bytes_t b; section(&b, "FILE", text("PFF2x")); return b; }(),
       "font file format error (file type ID length is 5 but should be 4)"},
      {"magic", [] { bytes_t b; section(&b, "FILE", text("PFF1")); return b; }(),
       "invalid font magic 50 46 46 31"},
      {"empty file", bytes_t(), "font file format error: 1st section must be FILE"},
      {"PTSZ length", [] { bytes_t b; section(&b, "FILE", text("PFF2")); section(&b, "PTSZ", bytes_t{0, 1, 2}); return b; }(),
       "font file format error: section PTSZ length is 3 but should be 2"},
      {"MAXH length", [] { bytes_t b; section(&b, "FILE", text("PFF2")); section(&b, "MAXH", bytes_t{0}); return b; }(),
       "font file format error: section MAXH length is 1 but should be 2"},
      {"CHIX length 10", [] { bytes_t b; section(&b, "FILE", text("PFF2")); section(&b, "CHIX", bytes_t(10, 0)); return b; }(),
       "font file format error: character index length 10 is not a multiple of the entry size 9"},
      {"CHIX order", [] {
         bytes_t b, c;
         section(&b, "FILE", text("PFF2"));
         for (uint32_t code : {0x42u, 0x41u}) { be32(&c, code); c.push_back(0); be32(&c, 0); }
         section(&b, "CHIX", c);
         return b; }(),
       "font characters not in ascending order: 65 <= 66"},
      {"CHIX duplicate code", [] {
         bytes_t b, c;
         section(&b, "FILE", text("PFF2"));
         for (uint32_t code : {0x41u, 0x41u}) { be32(&c, code); c.push_back(0); be32(&c, 0); }
         section(&b, "CHIX", c);
         return b; }(),
       "font characters not in ascending order: 65 <= 65"},
      {"CHIX past the end", [] { bytes_t b; section(&b, "FILE", text("PFF2")); section(&b, "CHIX", bytes_t(9, 0), 0x7e000000); return b; }(),
       "unexpected end of file"},
      {"NAME past the end", [] { bytes_t b; section(&b, "FILE", text("PFF2")); section(&b, "NAME", text("x"), 0x7fffffff); return b; }(),
       "unexpected end of file"},
      {"no MAXW", pf2(one, [] { pf2_options o; o.skip = {"MAXW"}; return o; }()),
       "invalid font file: missing some required data"},
      {"no DESC", pf2(one, [] { pf2_options o; o.skip = {"DESC"}; return o; }()),
       "invalid font file: missing some required data"},
      {"zero ascent", pf2(one, [] { pf2_options o; o.ascent = 0; return o; }()),
       "invalid font file: missing some required data"},
      {"no index", pf2(one, [] { pf2_options o; o.skip = {"CHIX"}; return o; }()),
       "invalid font file: missing some required data"},
      {"cut header", bytes_t(good.begin(), good.begin() + 30), "font file format error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string m = load_error(c.file);
    EXPECT_NE(m.find(c.message), std::string::npos) << m;
  }
  EXPECT_EQ(vorn_font_list, nullptr);  // failed loads leave the list alone
}

TEST_F(FontTest, NamesWeightsAndLookup) {
  pf2_options o;
  o.with_name = false;
  o.weight = "bold";
  std::vector<test_glyph> glyphs = {box_glyph(0x20, 0, 0), box_glyph('A', 3, 4), box_glyph(0xffff, 2, 2),
                                    box_glyph(0x10000, 5, 1), box_glyph(0x1f600, 4, 4),
                                    box_glyph(0x40000000u | 0x628, 6, 2)};
  vorn_font_t f = load("noname.pf2", pf2(glyphs, o));
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_STREQ(vorn_font_get_name(f), "Unknown");
  EXPECT_EQ(vorn_font_get("Unknown"), f);
  EXPECT_EQ(vorn_font_get("not loaded"), f);  // the newest font
  EXPECT_EQ(vorn_font_get_height(f), 16);
  EXPECT_EQ(vorn_font_get_xheight(f), 6);  // no "x": half the ascent
  vorn_font_glyph *a = vorn_font_get_glyph(f, 'A');
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->width, 3);
  EXPECT_EQ(a->height, 4);
  EXPECT_EQ(a->font, f);
  EXPECT_EQ(vorn_font_get_glyph(f, 'A'), a);  // cached
  EXPECT_EQ(vorn_font_get_glyph(f, 'B'), nullptr);
  ASSERT_NE(vorn_font_get_glyph(f, 0x20), nullptr);
  EXPECT_EQ(vorn_font_get_glyph(f, 0x20)->width, 0);
  // Past the direct index: the binary search.
  ASSERT_NE(vorn_font_get_glyph(f, 0x10000), nullptr);
  EXPECT_EQ(vorn_font_get_glyph(f, 0x10000)->width, 5);
  ASSERT_NE(vorn_font_get_glyph(f, 0x1f600), nullptr);
  EXPECT_EQ(vorn_font_get_glyph(f, 0x1f601), nullptr);
  // A contextual form: with its form bits, else the plain code.
  ASSERT_NE(vorn_font_get_glyph(f, 0x40000000u | 0x628), nullptr);
  EXPECT_EQ(vorn_font_get_glyph(f, 0x40000000u | 0x628)->width, 6);
  ASSERT_NE(vorn_font_get_glyph(f, 0x80000000u | 'A'), nullptr);
  EXPECT_EQ(vorn_font_get_glyph(f, 0x80000000u | 'A')->width, 3);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
}

// A glyph outside the file, or larger than the file, fails its lookup and
// takes its font off the list; the error from before the lookup is restored
// when a glyph loads fine.
TEST_F(FontTest, BrokenGlyphsRemoveTheirFont) {
  pf2_options o;
  o.name = "Broken";
  o.glyph_offset_bias = 100000;
  vorn_font_t broken = load("broken.pf2", pf2({box_glyph('Q', 3, 3)}, o));
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(vorn_font_get("Broken"), broken);
  EXPECT_EQ(vorn_font_get_glyph(broken, 'Q'), nullptr);
  EXPECT_NE(vorn_errno, VORN_ERR_NONE);
  vorn_errno = VORN_ERR_NONE;
  EXPECT_NE(vorn_font_get("Broken"), broken);

  o.name = "Huge";
  o.glyph_offset_bias = 0;
  test_glyph huge = box_glyph('Q', 1, 1);
  bytes_t b = pf2({huge}, o);
  // The glyph header is the last 11 bytes: make it 65535 x 65535.
  size_t at = b.size() - 11;
  b[at] = b[at + 1] = b[at + 2] = b[at + 3] = 0xff;
  vorn_font_t h = load("huge.pf2", b);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vorn_font_get_glyph(h, 'Q'), nullptr);
  vorn_errno = VORN_ERR_NONE;

  o.name = "Fine";
  vorn_font_t fine = load("fine.pf2", pf2({box_glyph('Q', 3, 3)}, o));
  ASSERT_NE(fine, nullptr);
  (void)vorn_error(VORN_ERR_BAD_ARGUMENT, "earlier error");
  EXPECT_NE(vorn_font_get_glyph(fine, 'Q'), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "earlier error")) << vorn_errmsg;
  vorn_errno = VORN_ERR_NONE;
}

TEST_F(FontTest, FallbackPrefersTheMostSimilarFont) {
  pf2_options near_o, far_o, bold_o;
  near_o.name = "Near";
  near_o.ascent = 13;
  far_o.name = "Far";
  far_o.ascent = 30;
  far_o.maxh = 40;
  bold_o.name = "NearBold";
  bold_o.ascent = 13;
  bold_o.weight = "bold";
  // Loaded in this order: NearBold is newest.
  vorn_font_t far_f = load("far.pf2", pf2({box_glyph(0x2603, 9, 9)}, far_o));
  vorn_font_t near_f = load("near.pf2", pf2({box_glyph(0x2603, 4, 4), box_glyph(0x2604, 4, 4)}, near_o));
  vorn_font_t bold_f = load("nearbold.pf2", pf2({box_glyph(0x2603, 5, 5)}, bold_o));
  pf2_options want_o;
  want_o.name = "Wanted";
  vorn_font_t want = load("wanted.pf2", pf2({box_glyph('W', 2, 2)}, want_o));
  ASSERT_TRUE(far_f && near_f && bold_f && want);
  // The wanted font's own glyph first.
  EXPECT_EQ(vorn_font_get_glyph_with_fallback(want, 'W')->font, want);
  // Near (ascent 1 off, same weight: 8) beats NearBold (8 + 5) and Far.
  vorn_font_glyph *g = vorn_font_get_glyph_with_fallback(want, 0x2603);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->font, near_f);
  // Without a requested font, the first font with the glyph (newest first).
  g = vorn_font_get_glyph_with_fallback(nullptr, 0x2603);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->font, bold_f);
  EXPECT_EQ(vorn_font_get_glyph_with_fallback(want, 0x2605), nullptr);
}

test_glyph rows_glyph(uint32_t code, int16_t ox, int16_t oy, int16_t dw,
                      std::vector<std::string> rows) {
  test_glyph g{code, (uint16_t)rows[0].size(), (uint16_t)rows.size(), ox, oy, dw, rows};
  return g;
}

TEST_F(FontTest, CompositeGlyphs) {
  pf2_options o;
  o.name = "Marks";
  std::vector<test_glyph> glyphs = {
      rows_glyph('a', 0, 0, 6, {"####", "#..#", "####"}),
      rows_glyph('i', 0, 0, 3, {"#", ".", "#", "#"}),
      rows_glyph(0x131, 0, 0, 3, {"#", "#"}),           // dotless i
      rows_glyph(0x301, 0, 0, 2, {"##"}),               // acute (above)
      rows_glyph(0x316, 0, 0, 2, {"#."}),               // grave below
      rows_glyph(0x334, 0, 0, 4, {"######"}),           // tilde overlay
  };
  vorn_font_t f = load("marks.pf2", pf2(glyphs, o));
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  int gap = vorn_font_get_height(f) / 16 + 1;

  vorn_unicode_glyph id = {};
  id.base = 'a';
  EXPECT_EQ(vorn_font_construct_glyph(f, &id), vorn_font_get_glyph(f, 'a'));  // nothing to compose

  // a + acute: the mark centred above with the gap.
  id.ncomb = 1;
  id.combining_inline[0] = 0x301;
  vorn_font_glyph *g = vorn_font_construct_glyph(f, &id);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->width, 4);
  EXPECT_EQ(g->height, 3 + gap + 1);
  EXPECT_EQ(g->offset_y, 0);
  EXPECT_EQ(g->device_width, 6);
  std::vector<bool> bits = bits_of(g);
  EXPECT_TRUE(bits[1] && bits[2] && !bits[0] && !bits[3]);  // top row: ".##."
  EXPECT_EQ(vorn_font_get_constructed_device_width(f, &id), 6);

  // a + grave below: under the base.
  id.combining_inline[0] = 0x316;
  g = vorn_font_construct_glyph(f, &id);
  EXPECT_EQ(g->height, 3 + gap + 1);
  EXPECT_EQ(g->offset_y, -gap - 1);

  // a + overlay: centred on the base, wider than it.
  id.combining_inline[0] = 0x334;
  g = vorn_font_construct_glyph(f, &id);
  EXPECT_EQ(g->width, 6);
  EXPECT_EQ(g->offset_x, -1);
  EXPECT_EQ(g->height, 3);

  // i + acute: the dotless i carries the mark.
  id.base = 'i';
  id.combining_inline[0] = 0x301;
  g = vorn_font_construct_glyph(f, &id);
  EXPECT_EQ(g->height, 2 + gap + 1);

  // The combining grapheme joiner is skipped; a mark no font has too.
  id.base = 'a';
  id.ncomb = 2;
  id.combining_inline[0] = 0x34f;
  id.combining_inline[1] = 0x36f;
  g = vorn_font_construct_glyph(f, &id);
  EXPECT_EQ(g->width, 4);
  EXPECT_EQ(g->height, 3);

  // Mirrored: the base flipped left to right.
  id.ncomb = 0;
  id.attributes = VORN_UNICODE_GLYPH_ATTRIBUTE_MIRROR;
  id.base = 'i';
  g = vorn_font_construct_glyph(f, &id);
  EXPECT_EQ(g->width, 1);
  // A base no font has: the replacement glyph.
  id.attributes = 0;
  id.base = 0x2620;
  g = vorn_font_construct_glyph(f, &id);
  EXPECT_EQ(g->width, 8);
  EXPECT_EQ(g->height, 16);
  EXPECT_EQ(vorn_font_get_constructed_device_width(f, &id), 8);
  EXPECT_EQ(vorn_font_get_string_width(f, "aai"), 6 + 6 + 3);
}

TEST_F(FontTest, LoadfontUnderThePrefixAndLsfonts) {
  pf2_options o;
  o.name = "Prefix Font";
  fs.put("/boot/fonts/unicode.pf2", pf2({box_glyph('P', 2, 2)}, o));
  ASSERT_EQ(vorn_env_set("prefix", fs.path("/boot").c_str()), VORN_ERR_NONE);
  (void)vorn_test::take_output();
  EXPECT_EQ(vorn_test::run("loadfont unicode"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_STREQ(vorn_font_get_name(vorn_font_list->value), "Prefix Font");
  EXPECT_EQ(vorn_test::run("lsfonts"), VORN_ERR_NONE);
  std::string out = vorn_test::take_output();
  EXPECT_NE(out.find("Loaded fonts:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Prefix Font\n"), std::string::npos) << out;
  EXPECT_NE(vorn_test::run("loadfont nosuchfont"), VORN_ERR_NONE);
  EXPECT_NE(vorn_test::run("loadfont"), VORN_ERR_NONE);
  EXPECT_NE(std::string(vorn_errmsg).find("filename expected"), std::string::npos);
  vorn_errno = VORN_ERR_NONE;
  vorn_env_unset("prefix");
  EXPECT_EQ(vorn_font_load("unicode"), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_FILE_NOT_FOUND);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "variable `prefix' isn't set")) << vorn_errmsg;
  vorn_errno = VORN_ERR_NONE;
}

// --- drawing through a recording adapter ---

struct blit_record {
  int x, y;
  unsigned w, h;
  vorn_video_mode_info mi;
  std::vector<uint8_t> bits;
  int oper;
};
std::vector<blit_record> blits;

vorn_err_t rec_blit(vorn_video_bitmap *b, vorn_video_blit_operator oper, int x, int y, int, int,
                    unsigned w, unsigned h) {
  blit_record r{x, y, w, h, b->mode_info, {}, oper};
  const uint8_t *p = (const uint8_t *)b->data;
  r.bits.assign(p, p + (b->mode_info.width * b->mode_info.height + 7) / 8);
  blits.push_back(r);
  return VORN_ERR_NONE;
}
vorn_err_t rec_unmap(vorn_video_color_t c, uint8_t *r, uint8_t *g, uint8_t *b, uint8_t *a) {
  *r = (uint8_t)(c >> 16);
  *g = (uint8_t)(c >> 8);
  *b = (uint8_t)c;
  *a = (uint8_t)(c >> 24);
  return VORN_ERR_NONE;
}

TEST_F(FontTest, DrawGlyphBlitsAOneBitBitmap) {
  vorn_video_adapter rec = {};
  rec.name = "recording";
  rec.blit_bitmap = rec_blit;
  rec.unmap_color = rec_unmap;
  vorn_video_adapter_t saved = vorn_video_adapter_active;
  vorn_video_adapter_active = &rec;
  pf2_options o;
  o.name = "Draw";
  vorn_font_t f = load("draw.pf2", pf2({rows_glyph('d', 1, -2, 4, {"#.#", ".#.", "#.#", "..."})}, o));
  ASSERT_NE(f, nullptr);
  vorn_font_glyph *g = vorn_font_get_glyph(f, 'd');
  blits.clear();
  EXPECT_EQ(vorn_font_draw_glyph(g, 0xff102030, 10, 20), VORN_ERR_NONE);
  ASSERT_EQ(blits.size(), 1u);
  const blit_record &r = blits[0];
  EXPECT_EQ(r.x, 10 + 1);
  EXPECT_EQ(r.y, 20 - (-2) - 4);
  EXPECT_EQ(r.w, 3u);
  EXPECT_EQ(r.h, 4u);
  EXPECT_EQ(r.oper, VORN_VIDEO_BLIT_BLEND);
  EXPECT_EQ(r.mi.blit_format, (uint32_t)VORN_VIDEO_BLIT_FORMAT_1BIT_PACKED);
  EXPECT_EQ(r.mi.bpp, 1u);
  EXPECT_EQ(r.mi.fg_red, 0x10);
  EXPECT_EQ(r.mi.fg_green, 0x20);
  EXPECT_EQ(r.mi.fg_blue, 0x30);
  EXPECT_EQ(r.mi.fg_alpha, 0xff);
  EXPECT_EQ(r.mi.bg_alpha, 0);
  ASSERT_EQ(r.bits.size(), 2u);
  EXPECT_EQ(r.bits[0], 0xaa);  // rows "#.#" ".#." "#.#" "..." packed without row fill
  EXPECT_EQ(r.bits[1], 0x80);
  // A glyph of no pixels draws nothing.
  vorn_font_t f2 = load("space.pf2", pf2({box_glyph(' ', 0, 0)}, o));
  blits.clear();
  EXPECT_EQ(vorn_font_draw_glyph(vorn_font_get_glyph(f2, ' '), 0, 0, 0), VORN_ERR_NONE);
  EXPECT_TRUE(blits.empty());
  vorn_video_adapter_active = saved;
}

// Drawn by the frame-buffer renderer into a 32-bit render target: set bits
// take the colour, clear bits leave the target as it was.
TEST_F(FontTest, DrawGlyphIntoARenderTarget) {
  vorn_video_adapter fb = {};
  fb.name = "framebuf test";
  fb.blit_bitmap = vorn_framebuf_blit_bitmap;
  fb.unmap_color = vorn_framebuf_unmap_color;
  fb.map_rgba = vorn_framebuf_map_rgba;
  vorn_video_adapter_t saved = vorn_video_adapter_active;
  vorn_video_adapter_active = &fb;
  vorn_framebuf_render_target *t = nullptr;
  ASSERT_EQ(vorn_framebuf_create_render_target(&t, 16, 12, VORN_VIDEO_MODE_TYPE_RGB | VORN_VIDEO_MODE_TYPE_ALPHA),
            VORN_ERR_NONE)
      << vorn_errmsg;
  ASSERT_EQ(vorn_framebuf_set_active_render_target(t), VORN_ERR_NONE);
  pf2_options o;
  o.name = "Render";
  std::vector<std::string> rows = {"#..#", ".##.", "#..#"};
  vorn_font_t f = load("render.pf2", pf2({rows_glyph('r', 2, 1, 6, rows)}, o));
  ASSERT_NE(f, nullptr);
  vorn_video_color_t red = vorn_framebuf_map_rgba(255, 0, 0, 255);
  ASSERT_EQ(vorn_font_draw_glyph(vorn_font_get_glyph(f, 'r'), red, 3, 9), VORN_ERR_NONE) << vorn_errmsg;
  // Left edge 3 + 2, top row 9 - 1 - 3.
  const uint8_t *px = (const uint8_t *)t->data;
  for (unsigned y = 0; y < 12; y++)
    for (unsigned x = 0; x < 16; x++) {
      bool set = x >= 5 && x < 9 && y >= 5 && y < 8 && rows[y - 5][x - 5] == '#';
      const uint8_t *p = px + y * t->mode_info.pitch + x * 4;
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      EXPECT_EQ(p[0], set ? 255 : 0);
      EXPECT_EQ(p[1], 0);
      EXPECT_EQ(p[3], set ? 255 : 0);
    }
  ASSERT_EQ(vorn_framebuf_set_active_render_target(nullptr), VORN_ERR_NONE);
  ASSERT_EQ(vorn_framebuf_delete_render_target(t), VORN_ERR_NONE);
  vorn_video_adapter_active = saved;
  vorn_errno = VORN_ERR_NONE;
}

// --- vorn-mkfont against FreeType ---

std::string ftref() {
  const char *b = getenv("VORN_BUILD_DIR");
  return std::string(b ? b : ".") + "/vorn-mkfont-ftref";
}

struct mkfont_case {
  const char *font;
  int size;
  const char *mode;  // "mono" or "aa"
  const char *ranges;
  std::vector<uint32_t> probe;
};

// Every probed glyph read back from the PF2 file is FreeType's rendering at
// the same size: size, placement, advance and every pixel.
TEST_F(FontTest, MkfontMatchesFreeTypeRendering) {
  const mkfont_case cases[] = {
      {dejavu, 16, "mono", "0x20-0x7e,0xe9,0x416,0x3a9", {'A', 'g', 'j', '@', ' ', 0xe9, 0x416, 0x3a9}},
      {dejavu, 24, "mono", "0x41-0x5a", {'A', 'M', 'Q', 'W'}},
      {dejavu, 20, "aa", "0x61-0x7a", {'a', 'e', 'g', 'w'}},
      {unifont, 16, "mono", "0x20-0x7e,0x400-0x4ff,0x4e00-0x4e0f", {'A', 'q', 0x416, 0x4e00, 0x4e0a}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.font) + " " + std::to_string(c.size) + " " + c.mode);
    if (access(c.font, R_OK) != 0)
      GTEST_SKIP() << c.font << " not installed";
    std::string out = vorn_test::scratch_dir() + "/made.pf2";
    std::string opt = std::string(c.mode) == "aa" ? " --antialias" : "";
    std::string name = "Made " + std::to_string(c.size);
    ASSERT_TRUE(vorn_test::sh(mkfont() + opt + " -s " + std::to_string(c.size) + " -r " + c.ranges +
                              " -n '" + name + "' -o " + out + " " + c.font));
    vorn_font_t f = load("made.pf2", vorn_test::read_host(out));
    ASSERT_NE(f, nullptr) << vorn_errmsg;
    EXPECT_EQ(std::string(vorn_font_get_name(f)), name);
    std::string cmd = ftref() + " " + c.font + " " + std::to_string(c.size) + " " + c.mode;
    for (uint32_t code : c.probe)
      cmd += " " + std::to_string(code);
    std::string ref = vorn_test::sh_output(cmd);
    size_t lines = 0;
    for (size_t pos = 0; pos < ref.size(); lines++) {
      size_t nl = ref.find('\n', pos);
      std::string line = ref.substr(pos, nl - pos);
      pos = nl + 1;
      unsigned code, w, h;
      int left, top, adv;
      char bits[70000] = "";
      ASSERT_EQ(sscanf(line.c_str(), "%u %u %u %d %d %d %69999s", &code, &w, &h, &left, &top, &adv,
                       bits) >= 6, true) << line;
      SCOPED_TRACE(code);
      vorn_font_glyph *g = vorn_font_get_glyph(f, code);
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->width, w);
      EXPECT_EQ(g->height, h);
      EXPECT_EQ(g->offset_x, left);
      EXPECT_EQ(g->offset_y, top - (int)h);
      EXPECT_EQ(g->device_width, adv);
      std::string got;
      for (bool b : bits_of(g))
        got += b ? '1' : '0';
      EXPECT_EQ(got, std::string(bits));
    }
    EXPECT_EQ(lines, c.probe.size());
    // Characters outside the ranges are not in the font.
    EXPECT_EQ(vorn_font_get_glyph(f, 0x2603), nullptr);
  }
}

TEST_F(FontTest, MkfontBoldAndAntialiasedDiffer) {
  if (access(dejavu, R_OK) != 0)
    GTEST_SKIP() << dejavu << " not installed";
  std::string dir = vorn_test::scratch_dir();
  std::map<std::string, int> set_pixels;
  for (const char *opt : {"", "--bold", "--antialias", "--no-hinting", "-p 12 --dpi 96"}) {
    std::string out = dir + "/opt.pf2";
    ASSERT_TRUE(vorn_test::sh(mkfont() + " -s 16 -r 0x48 " + opt + " -o " + out + " " + dejavu)) << opt;
    vorn_font_t f = load("opt.pf2", vorn_test::read_host(out));
    ASSERT_NE(f, nullptr);
    vorn_font_glyph *g = vorn_font_get_glyph(f, 'H');
    ASSERT_NE(g, nullptr);
    int n = 0;
    for (bool b : bits_of(g))
      n += b;
    set_pixels[opt] = n;
  }
  EXPECT_GT(set_pixels["--bold"], set_pixels[""]);
  EXPECT_EQ(set_pixels["-p 12 --dpi 96"], set_pixels[""]);  // 12 points at 96 dpi are 16 pixels
  EXPECT_GT(set_pixels["--antialias"], 0);
}

// A bitmap font (BDF): its strike is copied as it stands.
TEST_F(FontTest, MkfontReadsBitmapFonts) {
  std::string bdf = vorn_test::scratch_dir() + "/tiny.bdf";
  FILE *f = fopen(bdf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("STARTFONT 2.1\nFONT -test-tiny-medium-r-normal--6-60-75-75-c-50-iso10646-1\n"
        "SIZE 6 75 75\nFONTBOUNDINGBOX 4 6 0 -1\nSTARTPROPERTIES 2\nFONT_ASCENT 5\n"
        "FONT_DESCENT 1\nENDPROPERTIES\nCHARS 1\nSTARTCHAR A\nENCODING 65\nSWIDTH 500 0\n"
        "DWIDTH 5 0\nBBX 4 6 0 -1\nBITMAP\n60\n90\nF0\n90\n90\n00\nENDCHAR\nENDFONT\n",
        f);
  fclose(f);
  std::string out = vorn_test::scratch_dir() + "/tiny.pf2";
  ASSERT_TRUE(vorn_test::sh(mkfont() + " -s 6 -o " + out + " " + bdf));
  vorn_font_t font = load("tiny.pf2", vorn_test::read_host(out));
  ASSERT_NE(font, nullptr) << vorn_errmsg;
  vorn_font_glyph *g = vorn_font_get_glyph(font, 'A');
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->width, 4);
  EXPECT_EQ(g->height, 6);
  EXPECT_EQ(g->offset_x, 0);
  EXPECT_EQ(g->offset_y, -1);
  EXPECT_EQ(g->device_width, 5);
  std::string got;
  for (bool b : bits_of(g))
    got += b ? '#' : '.';
  EXPECT_EQ(got, ".##." "#..#" "####" "#..#" "#..#" "....");
  vorn_font_unload(font);
}

TEST_F(FontTest, MkfontUsageAndErrors) {
  const struct {
    const char *args;
    int status;
  } cases[] = {
      {"--help", 0},
      {"--version", 0},
      {"", 2},
      {"-o x.pf2", 2},
      {"-s 0 -o x.pf2 f", 2},
      {"-r 0x20-0x10 -o x.pf2 f", 2},
      {"-r nothex -o x.pf2 f", 2},
      {"--frobnicate -o x.pf2 f", 2},
      {"-o x.pf2 /nonexistent.ttf", 1},
      {"-o x.pf2 /etc/hostname", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    int st = system((mkfont() + " " + c.args + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status);
  }
}

}  // namespace
