// SPDX-License-Identifier: GPL-3.0-or-later
// The PNG reader against libpng on files made by Pillow and by the fixture
// script's own writer: every colour type and depth the reader takes, every row
// filter, data over several chunks; damaged and crafted files fail with the
// reader's message and leave no bitmap behind.

#include <gtest/gtest.h>

#include "image/pictures.h"

#include <vorn/err.h>
#include <vorn/mod/bitmap.h>

namespace {

class PngTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!pictures::setup(&why))
      GTEST_SKIP() << why;
  }
};

struct good_case {
  const char *file;
  unsigned channels;  // 3: format 4 (RGB), 4: format 1 (RGBA)
};

TEST_F(PngTest, DecodesLikeLibpng) {
  const good_case cases[] = {
      {"grey8.png", 3},          {"grey16.png", 3},       {"grey4.png", 3},
      {"greyalpha8.png", 4},     {"greyalpha16.png", 4},  {"rgb8.png", 3},
      {"rgb16.png", 3},          {"rgba8.png", 4},        {"rgba16.png", 4},
      {"palette8.png", 3},       {"palette4.png", 3},     {"palette4-short.png", 3},
      {"rgb8-filters.png", 3},   {"rgba8-filters.png", 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    pictures::image ref = pictures::libpng_decode(pictures::fixture(c.file));
    ASSERT_EQ(ref.error, "");
    pictures::image got = pictures::load_fixture(c.file);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.channels, c.channels);
    EXPECT_EQ(pictures::max_difference(got, ref), 0);
  }
}

TEST_F(PngTest, BitmapLayoutOfRgbAndRgba) {
  vorn_video_bitmap *b = nullptr;
  std::string path = pictures::serve("rgba8.png", vorn_test::read_host(pictures::fixture("rgba8.png")));
  ASSERT_EQ(vorn_video_bitmap_load(&b, path.c_str()), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(b->mode_info.blit_format, (uint32_t)VORN_VIDEO_BLIT_FORMAT_RGBA_8888);
  EXPECT_EQ(b->mode_info.mode_type, (uint32_t)(VORN_VIDEO_MODE_TYPE_RGB | VORN_VIDEO_MODE_TYPE_ALPHA));
  EXPECT_EQ(b->mode_info.pitch, b->mode_info.width * 4);
  vorn_video_bitmap_destroy(b);
  path = pictures::serve("rgb8.png", vorn_test::read_host(pictures::fixture("rgb8.png")));
  ASSERT_EQ(vorn_video_bitmap_load(&b, path.c_str()), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(b->mode_info.blit_format, (uint32_t)VORN_VIDEO_BLIT_FORMAT_RGB_888);
  EXPECT_EQ(b->mode_info.bpp, 24u);
  vorn_video_bitmap_destroy(b);
}

// Each fixture has one fault; the message is the reader's.
TEST_F(PngTest, DamagedFilesFailWithTheirMessage) {
  const struct {
    const char *file;
    const char *message;
  } cases[] = {
      {"interlaced.png", "png: interlace method not supported"},
      {"bad-zero-width.png", "png: invalid image size"},
      {"bad-huge.png", "too large"},
      {"bad-large.png", "out of memory"},
      {"bad-color-type-5.png", "png: color type not supported"},
      {"bad-palette-depth-16.png", "png: color type not supported"},
      {"bad-depth-2.png", "png: bit depth must be 8 or 16"},
      {"bad-rgb-depth-4.png", "png: bit depth must be 8 or 16"},
      {"bad-compression-1.png", "png: compression method not supported"},
      {"bad-filter-method-1.png", "png: filter method not supported"},
      {"bad-filter-5.png", "invalid filter value"},
      {"bad-extra-data.png", "image size overflown"},
      {"bad-short-data.png", "png: unexpected end of data"},
      {"bad-zlib-method.png", "png: only support deflate compression method"},
      {"bad-zlib-dictionary.png", "png: dictionary not supported"},
      {"bad-plte-length.png", "png: chunk size error"},
      {"bad-no-iend.png", "png: unexpected end of file"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    pictures::image got = pictures::load_fixture(c.file);
    EXPECT_NE(got.error.find(c.message), std::string::npos) << got.error;
  }
  pictures::image got = pictures::load_fixture("bad-zlib-garbage.png");
  EXPECT_NE(got.error.find("png: "), std::string::npos) << got.error;
}

// Cut anywhere, a file fails cleanly; a damaged CRC is not looked at (the
// reader skips CRCs), so the picture still decodes the same.
TEST_F(PngTest, TruncatedFilesFailAndCrcIsNotChecked) {
  vorn_test::bytes_t good = vorn_test::read_host(pictures::fixture("rgb8-filters.png"));
  ASSERT_GT(good.size(), 100u);
  for (size_t cut = 0; cut < good.size(); cut += good.size() / 40 + 1) {
    SCOPED_TRACE(cut);
    vorn_test::bytes_t part(good.begin(), good.begin() + cut);
    pictures::image got = pictures::load(pictures::serve("cut.png", part));
    EXPECT_NE(got.error, "");
  }
  vorn_test::bytes_t crc = good;
  crc[8 + 8 + 13] ^= 0xff;  // the IHDR chunk's CRC
  pictures::image a = pictures::load(pictures::serve("crc.png", crc));
  pictures::image b = pictures::load(pictures::serve("good.png", good));
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(pictures::max_difference(a, b), 0);
}

// A chunk length beyond the file is refused before anything is allocated for it.
TEST_F(PngTest, ChunkLengthPastTheEndOfTheFile) {
  vorn_test::bytes_t good = vorn_test::read_host(pictures::fixture("rgb8.png"));
  // The first chunk after IHDR: its length field at 8 + 25.
  vorn_test::bytes_t b = good;
  b[33] = 0x7f;
  b[34] = b[35] = b[36] = 0xff;
  pictures::image got = pictures::load(pictures::serve("long.png", b));
  EXPECT_NE(got.error, "");
  b = good;
  b[0] = 'x';
  got = pictures::load(pictures::serve("sig.png", b));
  EXPECT_NE(got.error.find("png: not a png file"), std::string::npos) << got.error;
}

}  // namespace

namespace {

// The reader is chosen by the end of the name, ignoring case.
TEST_F(PngTest, ReaderChosenByExtension) {
  vorn_test::bytes_t good = vorn_test::read_host(pictures::fixture("rgb8.png"));
  EXPECT_EQ(pictures::load(pictures::serve("BACKGROUND.PNG", good)).error, "");
  EXPECT_EQ(pictures::load(pictures::serve("x.Png", good)).error, "");
  for (const char *name : {"image.gif", "png", "x.pn"}) {
    SCOPED_TRACE(name);
    std::string path = pictures::serve(name, good);
    pictures::image got = pictures::load(path);
    EXPECT_TRUE(vorn_test::ends_with(got.error, "bitmap file `" + path + "' is of unsupported format"))
        << got.error;
  }
  vorn_video_bitmap *b = (vorn_video_bitmap *)1;
  EXPECT_EQ(vorn_video_bitmap_load(&b, ""), VORN_ERR_BAD_FILE_TYPE);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(vorn_video_bitmap_load(nullptr, "x.png"), VORN_ERR_BUG);
  vorn_errno = VORN_ERR_NONE;
}

}  // namespace
