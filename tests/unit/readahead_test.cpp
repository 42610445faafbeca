// SPDX-License-Identifier: GPL-3.0-or-later
// The read-ahead wrapper over a test filesystem that records every read the
// wrapper makes of the inner file: contents, block sizes and alignment, short
// reads and read errors of the inner file, and closing.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/mod/readahead.h>

namespace {

// The filesystem the wrapped files come from; it records every read the
// wrapper makes of the inner file.
vorn_test::memfs fs("radisk", "ratestfs", 97);
auto &files = fs.files;
auto &calls = fs.reads;
using read_call = vorn_test::memfs_read;

std::string pattern(size_t n) {
  std::string s(n, 0);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245 + 12345;
    s[i] = (char)(x >> 16);
  }
  return s;
}

class ReadaheadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    fs.register_all();
  }
  void SetUp() override {
    files.clear();
    calls.clear();
    fs.closes = 0;
    vorn_errno = VORN_ERR_NONE;
  }
  // Opens the file wrapped with the given size; the test owns the result.
  static vorn_file_t open(const std::string &name, vorn_size_t size) {
    vorn_file_t f = vorn_buffile_open(("(radisk)" + name).c_str(), vorn_test::raw_file_type, size);
    EXPECT_NE(f, nullptr) << vorn_errmsg;
    return f;
  }
  static std::string read_at(vorn_file_t f, uint64_t off, size_t len, vorn_ssize_t *got = nullptr) {
    std::string buf(len, '?');
    EXPECT_NE(vorn_file_seek(f, off), (vorn_off_t)-1);
    vorn_ssize_t n = vorn_file_read(f, buf.data(), len);
    if (got)
      *got = n;
    return n < 0 ? std::string() : buf.substr(0, (size_t)n);
  }
};

TEST_F(ReadaheadTest, ContentsMatchForReadsOfEveryShape) {
  files["/f"] = {pattern(100000)};
  const std::string &src = files["/f"].data;
  vorn_file_t f = open("/f", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(vorn_file_size(f), 100000u);
  struct {
    uint64_t off;
    size_t len;
  } reads[] = {
      {0, 1},        {1, 10},        {8190, 4},   {8192, 8192}, {100, 50000},
      {99990, 100},  {99999, 1},     {50000, 1},  {49999, 3},   {0, 100000},
      {16383, 16386}, {100000, 10},  {12, 8180},
  };
  for (auto &r : reads) {
    size_t want = r.off >= src.size() ? 0 : std::min(r.len, src.size() - r.off);
    EXPECT_EQ(read_at(f, r.off, r.len), src.substr(std::min<size_t>(r.off, src.size()), want))
        << r.off << "+" << r.len;
  }
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
  EXPECT_EQ(fs.closes, 1);
}

TEST_F(ReadaheadTest, SmallReadsBecomeBlockReads) {
  files["/f"] = {pattern(20000)};
  vorn_file_t f = open("/f", 0);
  ASSERT_NE(f, nullptr);
  std::string all;
  char buf[10];
  for (int i = 0; i < 2000; i++) {
    vorn_ssize_t n = vorn_file_read(f, buf, sizeof buf);
    ASSERT_EQ(n, 10);
    all.append(buf, 10);
  }
  EXPECT_EQ(all, files["/f"].data);
  // Three 8192-byte blocks, each read once.
  std::vector<read_call> want = {{0, 8192}, {8192, 8192}, {16384, 3616}};
  EXPECT_EQ(calls, want);
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
}

TEST_F(ReadaheadTest, BlockSizeFromRequestAndFileSize) {
  struct tcase {
    size_t file_size;
    vorn_size_t size;
    uint64_t read_off;
    read_call inner;  // the block read that serves one byte at read_off
  } cases[] = {
      // 100 bytes and size 0: a 128-byte block, so byte 99 comes from offset 0.
      {100, 0, 99, {0, 100}},
      // 5000 rounds up to 8192.
      {100000, 5000, 9000, {8192, 8192}},
      // Above 1 MiB: cut to 1 MiB first, then limited by the 3 MiB file.
      {3 << 20, 5 << 20, (3 << 20) / 2, {1 << 20, 1 << 20}},
      // 3000 rounds up to 4096.
      {100000, 3000, 5000, {4096, 4096}},
  };
  for (const tcase &c : cases) {
    files["/f"] = {pattern(c.file_size)};
    calls.clear();
    vorn_file_t f = open("/f", c.size);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_at(f, c.read_off, 1), files["/f"].data.substr(c.read_off, 1));
    ASSERT_EQ(calls.size(), 1u) << c.file_size << "/" << c.size;
    EXPECT_EQ(calls[0].offset, c.inner.offset) << c.file_size << "/" << c.size;
    EXPECT_EQ(calls[0].len, c.inner.len) << c.file_size << "/" << c.size;
    EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
  }
}

// An inner file that returns less than asked: a short direct read ends the
// request, and a short block read never makes the wrapper report the end of
// the file early.
TEST_F(ReadaheadTest, ShortInnerReadsNeverEndTheFileEarly) {
  files["/f"] = {.data = pattern(40000), .max_read = 3000};
  const std::string &src = files["/f"].data;
  vorn_file_t f = open("/f", 4096);
  ASSERT_NE(f, nullptr);
  // 10000 bytes from 100: the middle part is read directly and comes back short.
  vorn_ssize_t got;
  std::string s = read_at(f, 100, 10000, &got);
  EXPECT_EQ(got, 3000);
  EXPECT_EQ(s, src.substr(100, 3000));
  // The kept tail serves the same bytes again without the file.
  calls.clear();
  EXPECT_EQ(read_at(f, 2000, 1000), src.substr(2000, 1000));
  EXPECT_TRUE(calls.empty());
  std::string rest;
  vorn_file_seek(f, 0);
  for (;;) {
    char buf[777];
    vorn_ssize_t n = vorn_file_read(f, buf, sizeof buf);
    ASSERT_GE(n, 0);
    if (n == 0)
      break;
    rest.append(buf, (size_t)n);
  }
  EXPECT_EQ(rest, src);
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
}

TEST_F(ReadaheadTest, InnerReadErrorIsReported) {
  files["/f"] = {.data = pattern(40000), .fail_at = 16384};
  vorn_file_t f = open("/f", 8192);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(read_at(f, 0, 100), files["/f"].data.substr(0, 100));
  vorn_ssize_t got;
  read_at(f, 20000, 10, &got);
  EXPECT_EQ(got, -1);
  EXPECT_EQ(vorn_errno, VORN_ERR_READ_ERROR);
  vorn_errno = VORN_ERR_NONE;
  // The buffer does not serve bytes it does not hold.
  read_at(f, 16380, 10, &got);
  EXPECT_EQ(got, -1);
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(read_at(f, 8000, 100), files["/f"].data.substr(8000, 100));
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
  EXPECT_EQ(fs.closes, 1);
}

TEST_F(ReadaheadTest, OpenFailuresAndEmptyFiles) {
  EXPECT_EQ(vorn_buffile_open("(radisk)/missing", vorn_test::raw_file_type, 0), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_FILE_NOT_FOUND);
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_readahead_open(nullptr, 0), nullptr);
  files["/empty"] = {""};
  vorn_file_t f = open("/empty", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->name, "(radisk)/empty");
  char c;
  EXPECT_EQ(vorn_file_read(f, &c, 1), 0);
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
  EXPECT_EQ(fs.closes, 1);
}

}  // namespace
