// SPDX-License-Identifier: GPL-3.0-or-later
// Colour texts: the hexadecimal, decimal and keyword forms with their edge
// cases, and the SVG keyword table (all 147, sorted, the grey spellings).

#include <gtest/gtest.h>

#include <string>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/err.h>
#include <vorn/mod/bitmap.h>

namespace {

class ColornamesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vorn_test::boot(); }
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
};

struct color_case {
  const char *text;
  bool ok;
  uint8_t r, g, b, a;
};

TEST_F(ColornamesTest, ParseColor) {
  const color_case cases[] = {
      {"#fff", true, 255, 255, 255, 255},
      {"#FfF", true, 255, 255, 255, 255},
      {"#1234", true, 0x11, 0x22, 0x33, 0x44},
      {"#123456", true, 0x12, 0x34, 0x56, 255},
      {"#11223344x", true, 0x11, 0x22, 0x33, 0x44},
      {"  \t#abcdef", true, 0xab, 0xcd, 0xef, 255},
      {"#12345", false},
      {"#1", false},
      {"#", false},
      {"#1234567", false},
      {"#123456789", false},
      {"255,0,0", true, 255, 0, 0, 255},
      {"0x10,0x20,0x30,128", true, 16, 32, 48, 128},
      {"1,2,3,4", true, 1, 2, 3, 4},
      {"256,257,511", true, 0, 1, 255, 255},  // cut to 8 bits
      {"255,0", false},
      {"255", false},
      {"1,2,", false},
      {"red", true, 255, 0, 0, 255},
      {"Red", false},
      {"RED", false},
      {"aliceblue", true, 0xf0, 0xf8, 0xff, 255},
      {"yellowgreen", true, 0x9a, 0xcd, 0x32, 255},
      {"lightgoldenrodyellow", true, 0xfa, 0xfa, 0xd2, 255},
      {"darkslategray", true, 0x2f, 0x4f, 0x4f, 255},
      {"darkslategrey", true, 0x2f, 0x4f, 0x4f, 255},
      {"grey", true, 0x80, 0x80, 0x80, 255},
      {"  white", true, 255, 255, 255, 255},
      {"nosuchcolor", false},
      {"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    vorn_video_rgba_color_t col = {1, 2, 3, 4};
    vorn_err_t err = vorn_video_parse_color(c.text, &col);
    if (c.ok) {
      ASSERT_EQ(err, VORN_ERR_NONE) << vorn_errmsg;
      EXPECT_EQ(col.r, c.r);
      EXPECT_EQ(col.g, c.g);
      EXPECT_EQ(col.b, c.b);
      EXPECT_EQ(col.a, c.a);
    } else {
      EXPECT_EQ(err, VORN_ERR_BAD_ARGUMENT);
      EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, std::string("invalid color specification `") + c.text + "'"))
          << vorn_errmsg;
      // Untouched on failure.
      EXPECT_EQ(col.r, 1);
      EXPECT_EQ(col.a, 4);
      vorn_errno = VORN_ERR_NONE;
    }
  }
}

// The keyword table, checked through the lookup: every name of the SVG 1.1
// list is found, case matters, and near misses are not.
TEST_F(ColornamesTest, EveryKeyword) {
  const char *names[] = {
      "aliceblue", "antiquewhite", "aqua", "aquamarine", "azure", "beige", "bisque", "black",
      "blanchedalmond", "blue", "blueviolet", "brown", "burlywood", "cadetblue", "chartreuse",
      "chocolate", "coral", "cornflowerblue", "cornsilk", "crimson", "cyan", "darkblue",
      "darkcyan", "darkgoldenrod", "darkgray", "darkgreen", "darkgrey", "darkkhaki",
      "darkmagenta", "darkolivegreen", "darkorange", "darkorchid", "darkred", "darksalmon",
      "darkseagreen", "darkslateblue", "darkslategray", "darkslategrey", "darkturquoise",
      "darkviolet", "deeppink", "deepskyblue", "dimgray", "dimgrey", "dodgerblue", "firebrick",
      "floralwhite", "forestgreen", "fuchsia", "gainsboro", "ghostwhite", "gold", "goldenrod",
      "gray", "green", "greenyellow", "grey", "honeydew", "hotpink", "indianred", "indigo",
      "ivory", "khaki", "lavender", "lavenderblush", "lawngreen", "lemonchiffon", "lightblue",
      "lightcoral", "lightcyan", "lightgoldenrodyellow", "lightgray", "lightgreen", "lightgrey",
      "lightpink", "lightsalmon", "lightseagreen", "lightskyblue", "lightslategray",
      "lightslategrey", "lightsteelblue", "lightyellow", "lime", "limegreen", "linen", "magenta",
      "maroon", "mediumaquamarine", "mediumblue", "mediumorchid", "mediumpurple",
      "mediumseagreen", "mediumslateblue", "mediumspringgreen", "mediumturquoise",
      "mediumvioletred", "midnightblue", "mintcream", "mistyrose", "moccasin", "navajowhite",
      "navy", "oldlace", "olive", "olivedrab", "orange", "orangered", "orchid", "palegoldenrod",
      "palegreen", "paleturquoise", "palevioletred", "papayawhip", "peachpuff", "peru", "pink",
      "plum", "powderblue", "purple", "red", "rosybrown", "royalblue", "saddlebrown", "salmon",
      "sandybrown", "seagreen", "seashell", "sienna", "silver", "skyblue", "slateblue",
      "slategray", "slategrey", "snow", "springgreen", "steelblue", "tan", "teal", "thistle",
      "tomato", "turquoise", "violet", "wheat", "white", "whitesmoke", "yellow", "yellowgreen",
  };
  EXPECT_EQ(sizeof(names) / sizeof(names[0]), 147u);
  for (const char *n : names) {
    SCOPED_TRACE(n);
    vorn_video_rgba_color_t c = {};
    EXPECT_EQ(vorn_video_get_named_color(n, &c), 1);
    EXPECT_EQ(c.a, 255);
    std::string upper = n;
    upper[0] = (char)(upper[0] - 'a' + 'A');
    EXPECT_EQ(vorn_video_get_named_color(upper.c_str(), &c), 0);
    EXPECT_EQ(vorn_video_get_named_color((std::string(n) + "x").c_str(), &c), 0);
  }
  // A few values against the standard table.
  const struct {
    const char *name;
    uint8_t r, g, b;
  } values[] = {{"rebeccapurple", 0, 0, 0}, {"teal", 0, 0x80, 0x80}, {"tomato", 0xff, 0x63, 0x47},
                {"navajowhite", 0xff, 0xde, 0xad}, {"lightslategrey", 0x77, 0x88, 0x99}};
  for (const auto &v : values) {
    SCOPED_TRACE(v.name);
    vorn_video_rgba_color_t c = {};
    int found = vorn_video_get_named_color(v.name, &c);
    if (std::string(v.name) == "rebeccapurple") {
      EXPECT_EQ(found, 0);  // CSS Color Level 4, not in the SVG 1.1 list
      continue;
    }
    ASSERT_EQ(found, 1);
    EXPECT_EQ(c.r, v.r);
    EXPECT_EQ(c.g, v.g);
    EXPECT_EQ(c.b, v.b);
  }
}

}  // namespace
