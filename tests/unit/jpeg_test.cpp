// SPDX-License-Identifier: GPL-3.0-or-later
// The JPEG reader against libjpeg (accurate integer transform, plain chroma
// upsampling) on files made by Pillow and cjpeg: 4:4:4, 4:2:2, 4:2:0, grey,
// restart intervals, sizes that end inside a block. Damaged and crafted files
// (markers, segment lengths, Huffman and quantisation tables, sampling
// factors, sizes, the entropy-coded data) fail without a bitmap.

#include <gtest/gtest.h>

#include "image/pictures.h"

#include <vorn/err.h>
#include <vorn/mod/bitmap.h>

namespace {

using vorn_test::bytes_t;

// Both decoders round differently in the transform and the colour conversion;
// a wrong table, block order or upsampling shows as far larger differences.
constexpr int tolerance = 5;

class JpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!pictures::setup(&why))
      GTEST_SKIP() << why;
  }
};

TEST_F(JpegTest, DecodesLikeLibjpeg) {
  std::vector<std::string> files = {"yuv444.jpg", "yuv422.jpg",  "yuv420.jpg",
                                    "yuv420-q50.jpeg", "grey.jpg", "yuv420-large.jpg"};
  if (vorn_test::have_tool("cjpeg"))
    for (const char *f : {"restart-rows.jpg", "restart-3mcus.jpg", "restart-grey.jpg"})
      files.push_back(f);
  for (const auto &f : files) {
    SCOPED_TRACE(f);
    pictures::image ref = pictures::libjpeg_decode(pictures::fixture(f));
    ASSERT_EQ(ref.error, "");
    pictures::image got = pictures::load_fixture(f);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.channels, 3u);
    int d = pictures::max_difference(got, ref);
    EXPECT_GE(d, 0);
    EXPECT_LE(d, tolerance);
  }
}

// Offset of the first segment with this marker code (at its 0xFF), or 0.
size_t find_marker(const bytes_t &b, uint8_t code) {
  for (size_t i = 2; i + 3 < b.size();) {
    if (b[i] != 0xff)
      return 0;
    if (b[i + 1] == code)
      return i;
    if (b[i + 1] == 0xda)
      return 0;  // entropy-coded data follows
    i += 2 + (b[i + 2] << 8 | b[i + 3]);
  }
  return 0;
}

struct damage {
  const char *name;
  uint8_t marker;  // segment to change (0: the file start)
  size_t at;       // offset from the segment's 0xFF
  uint8_t value;
  const char *message;
};

TEST_F(JpegTest, DamagedHeadersFailWithTheirMessage) {
  bytes_t good = vorn_test::read_host(pictures::fixture("yuv420.jpg"));
  ASSERT_GT(find_marker(good, 0xc0), 0u);
  ASSERT_GT(find_marker(good, 0xc4), 0u);
  ASSERT_GT(find_marker(good, 0xdb), 0u);
  const damage cases[] = {
      {"no SOI", 0, 1, 0xd9, "jpeg: invalid jpeg file"},
      {"no marker", 0, 0, 0x00, "jpeg: invalid jpeg file"},
      {"12-bit precision", 0xc0, 4, 12, "jpeg: only 8-bit precision is supported"},
      {"zero height", 0xc0, 5, 0, "jpeg: invalid image size"},  // with byte 6 below
      {"two components", 0xc0, 9, 2, "jpeg: component count must be 1 or 3"},
      {"component id 4", 0xc0, 10, 4, "jpeg: invalid index"},
      {"sampling 3x1", 0xc0, 11, 0x31, "jpeg: sampling method not supported"},
      {"chroma 2x2", 0xc0, 14, 0x22, "jpeg: sampling method not supported"},
      {"quantisation table 2", 0xc0, 12, 2, "quantization table"},
      {"SOF length", 0xc0, 3, 18, "jpeg: extra byte in sof"},
      {"Huffman table 2", 0xc4, 4, 0x02, "jpeg: too many huffman tables"},
      {"Huffman counts overfull", 0xc4, 5, 0xff, "huffman"},
      {"DHT length", 0xc4, 3, 0x10, "huffman table"},
      {"16-bit quantisation", 0xdb, 4, 0x10, "jpeg: only 8-bit precision is supported"},
      {"quantisation table 3", 0xdb, 4, 0x03, "jpeg: too many quantization tables"},
      {"DQT length", 0xdb, 3, 0x20, "jpeg: extra byte in quantization table"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes_t b = good;
    size_t base = c.marker ? find_marker(b, c.marker) : 0;
    b[base + c.at] = c.value;
    if (std::string(c.name) == "zero height")
      b[base + 6] = 0;
    if (std::string(c.name) == "DQT length")
      b[base + 2] = 0;  // 30 bytes: shorter than one table
    pictures::image got = pictures::load(pictures::serve("bad.jpg", b));
    EXPECT_NE(got.error.find(c.message), std::string::npos) << got.error;
  }
}

// Cut anywhere, damaged in the coded data, or not baseline: an error, never
// a crash or a bitmap left behind.
TEST_F(JpegTest, TruncatedAndCorruptDataFail) {
  bytes_t good = vorn_test::read_host(pictures::fixture("yuv420-large.jpg"));
  for (size_t cut = 0; cut + 2 < good.size(); cut += good.size() / 50 + 1) {
    SCOPED_TRACE(cut);
    bytes_t part(good.begin(), good.begin() + cut);
    EXPECT_NE(pictures::load(pictures::serve("cut.jpg", part)).error, "");
  }
  size_t sos = 0;
  for (size_t i = 2; i + 1 < good.size(); i++)
    if (good[i] == 0xff && good[i + 1] == 0xda) {
      sos = i;
      break;
    }
  ASSERT_GT(sos, 0u);
  size_t data = sos + 2 + (good[sos + 2] << 8 | good[sos + 3]);
  // Garbage in the coded data decodes to garbage or fails; it must not crash.
  for (size_t at = data; at < good.size() - 2; at += 97) {
    bytes_t b = good;
    b[at] ^= 0x5a;
    (void)pictures::load(pictures::serve("noise.jpg", b));  // any outcome but a crash
  }
  bytes_t b = good;
  b[data + 10] = 0xff;
  b[data + 11] = 0x12;
  EXPECT_NE(pictures::load(pictures::serve("ff.jpg", b)).error.find("jpeg: invalid 0xFF in data stream"),
            std::string::npos);
  pictures::image got = pictures::load_fixture("progressive.jpg");
  EXPECT_NE(got.error, "");
}

TEST_F(JpegTest, HugeSizeIsRefusedBeforeDecoding) {
  bytes_t b = vorn_test::read_host(pictures::fixture("yuv444.jpg"));
  size_t sof = find_marker(b, 0xc0);
  ASSERT_GT(sof, 0u);
  b[sof + 5] = b[sof + 6] = b[sof + 7] = b[sof + 8] = 0xff;  // 65535 x 65535
  pictures::image got = pictures::load(pictures::serve("huge.jpg", b));
  EXPECT_NE(got.error, "");
}

TEST_F(JpegTest, BothExtensionsAndCase) {
  bytes_t good = vorn_test::read_host(pictures::fixture("grey.jpg"));
  for (const char *name : {"a.jpg", "b.JPEG", "c.Jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pictures::load(pictures::serve(name, good)).error, "");
  }
}

}  // namespace
