// SPDX-License-Identifier: GPL-3.0-or-later
// Files on a simulated machine whose disk is partitioned by sgdisk and holds a
// FAT volume made by mkfs.vfat and mtools: block lists and their bounds, read
// and seek at the edges, the filter slots, and filesystem detection.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

#include "unit/harness.h"
#include "unit/testutil.h"

namespace {

std::string tmpdir;
std::vector<uint8_t> image;  // the disk as the host sees it
std::vector<uint8_t> hello;  // a file on the FAT volume

constexpr uint64_t GPT1 = 2048, GPT2 = 4096;

using vorn_test::ends_with;
using vorn_test::read_host;
using vorn_test::sh;

// hd0: 16 MiB of patterned bytes, a GPT with gpt1 (2048 sectors, left as
// pattern) and gpt2 (FAT16 holding /hello.txt).
void make_images() {
  tmpdir = vorn_test::scratch_dir();
  const std::string img = tmpdir + "/disk.img";
  {
    vorn_test::bytes_t pattern(16 << 20);
    for (size_t i = 0; i < pattern.size(); i++)
      pattern[i] = (uint8_t)(i * 131 + (i >> 9) * 7);
    vorn_test::write_host(img, pattern);
  }
  ASSERT_TRUE(sh("sgdisk -n 1:2048:4095 -n 2:4096:28671 " + img));
  {
    std::ofstream f(tmpdir + "/hello.txt", std::ios::binary);
    for (int i = 0; i < 5000; i++)
      f << "line " << i << "\n";
  }
  ASSERT_TRUE(sh("mkfs.vfat -F 16 --offset=4096 " + img + " 12288"));
  ASSERT_TRUE(sh("mcopy -i " + img + "@@" + std::to_string(GPT2 * 512) + " " + tmpdir +
                 "/hello.txt ::/hello.txt"));
  image = read_host(img);
  hello = read_host(tmpdir + "/hello.txt");
}

class FileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    make_images();
    vorn_test::boot({.disks = {tmpdir + "/disk.img"}});
  }
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
  void TearDown() override { vorn_errno = VORN_ERR_NONE; }
};

std::vector<uint8_t> host_bytes(uint64_t sector, uint64_t count) {
  return std::vector<uint8_t>(image.begin() + sector * 512,
                              image.begin() + (sector + count) * 512);
}

std::vector<uint8_t> read_all(vorn_file_t f) {
  std::vector<uint8_t> out(f->size + 100);
  vorn_ssize_t n = vorn_file_read(f, out.data(), out.size());
  out.resize(n < 0 ? 0 : (size_t)n);
  return out;
}

TEST_F(FileTest, BlockListsReadTheSectorsOfTheirDevice) {
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct {
    const char *name;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"(hd0)+1", host_bytes(0, 1)},
      {"(hd0,gpt1)+1", host_bytes(GPT1, 1)},
      {"(hd0,gpt1)2+1,10+2", cat(host_bytes(GPT1 + 2, 1), host_bytes(GPT1 + 10, 2))},
      {"(hd0,gpt1)0x10+010", host_bytes(GPT1 + 16, 8)},
      {"(hd0,gpt1)2047+1", host_bytes(GPT1 + 2047, 1)},
      {"(hd0)32767+1", host_bytes(32767, 1)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_file_t f = vorn_file_open(c.name, VORN_FILE_TYPE_CAT);
    ASSERT_NE(f, nullptr) << vorn_errmsg;
    EXPECT_STREQ(f->name, c.name);
    EXPECT_STREQ(f->fs->name, "blocklist");
    EXPECT_EQ(f->size, c.expected.size());
    EXPECT_EQ(read_all(f), c.expected);
    EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
  }
}

TEST_F(FileTest, PendingErrorDoesNotSpoilBlockListNumbers) {
  vorn_set_error(VORN_ERR_BAD_FS, "left over");
  vorn_file_t f = vorn_file_open("(hd0)2+1", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_EQ(read_all(f), host_bytes(2, 1));
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
}

TEST_F(FileTest, BlockListReadSpanningTwoEntries) {
  vorn_file_t f = vorn_file_open("(hd0,gpt1)2+1,10+2", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  ASSERT_EQ(vorn_file_seek(f, 300), 0u);
  std::vector<uint8_t> buf(800);
  ASSERT_EQ(vorn_file_read(f, buf.data(), buf.size()), 800);
  std::vector<uint8_t> expected(image.begin() + (GPT1 + 2) * 512 + 300,
                                image.begin() + (GPT1 + 3) * 512);
  expected.insert(expected.end(), image.begin() + (GPT1 + 10) * 512,
                  image.begin() + (GPT1 + 10) * 512 + 588);
  EXPECT_EQ(buf, expected);
  EXPECT_EQ(vorn_file_tell(f), 1100u);
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
}

// The bound is the device the list is relative to: a partition's own size,
// not the whole disk's; and offset + length must not wrap.
TEST_F(FileTest, BlockListPastThePartitionEndIsRefused) {
  struct {
    const char *name;
    vorn_err_t err;
    std::string message;
  } cases[] = {
      {"(hd0,gpt1)2047+2", VORN_ERR_BAD_FILENAME, "beyond the total sectors"},
      {"(hd0,gpt1)2048+1", VORN_ERR_BAD_FILENAME, "beyond the total sectors"},
      {"(hd0,gpt1)+1,2040+9", VORN_ERR_BAD_FILENAME, "beyond the total sectors"},
      {"(hd0)32767+2", VORN_ERR_BAD_FILENAME, "beyond the total sectors"},
      {"(hd0)0xffffffffffffffff+2", VORN_ERR_BAD_FILENAME, "beyond the total sectors"},
      {"(hd0)1+0xffffffffffffffff", VORN_ERR_BAD_FILENAME, "beyond the total sectors"},
      {"(hd0)1+0", VORN_ERR_BAD_FILENAME, "invalid file name `1+0'"},
      {"(hd0)1x+1", VORN_ERR_BAD_FILENAME, "invalid file name `1x+1'"},
      {"(hd0)+", VORN_ERR_BAD_FILENAME, "invalid file name `+'"},
      {"(hd0)1+2junk", VORN_ERR_BAD_FILENAME, "invalid file name `1+2junk'"},
      {"(hd0)1+1,", VORN_ERR_BAD_FILENAME, "invalid file name `1+1,'"},
      {"(hd0)1+99999999999999999999", VORN_ERR_BAD_FILENAME,
       "invalid file name `1+99999999999999999999'"},
      {"(hd0+1", VORN_ERR_BAD_FILENAME, "missing `)' symbol"},
      {"(nodisk)+1", VORN_ERR_UNKNOWN_DEVICE, "disk `nodisk' not found"},
      {"(hd0,gpt9)+1", VORN_ERR_UNKNOWN_DEVICE, "no such partition"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_file_open(c.name, VORN_FILE_TYPE_CAT), nullptr);
    EXPECT_EQ(vorn_errno, c.err);
    EXPECT_TRUE(ends_with(vorn_errmsg, c.message)) << vorn_errmsg;
  }
}

TEST_F(FileTest, ReadAndSeekAtTheEdges) {
  vorn_file_t f = vorn_file_open("(hd0)+2", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  std::vector<uint8_t> buf(4096);

  // More than remains gives what remains; at the end, 0.
  ASSERT_EQ(vorn_file_seek(f, 1000), 0u);
  EXPECT_EQ(vorn_file_read(f, buf.data(), buf.size()), 24);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 24, image.begin() + 1000));
  EXPECT_EQ(vorn_file_read(f, buf.data(), buf.size()), 0);
  EXPECT_EQ(vorn_file_read(f, buf.data(), 0), 0);

  // Seeking to exactly the size is allowed; beyond it is not, and the
  // position stays.
  EXPECT_EQ(vorn_file_seek(f, 1024), 1024u);
  EXPECT_EQ(vorn_file_read(f, buf.data(), 10), 0);
  EXPECT_EQ(vorn_file_seek(f, 1025), (vorn_off_t)-1);
  EXPECT_TRUE(ends_with(vorn_errmsg, "attempt to seek outside of the file")) << vorn_errmsg;
  EXPECT_EQ(vorn_file_tell(f), 1024u);

  // A position past the end (set by a filesystem that shrank the file) reads
  // as an error, not as bytes beyond it.
  f->offset = 2000;
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_file_read(f, buf.data(), 10), -1);
  EXPECT_EQ(vorn_errno, VORN_ERR_OUT_OF_RANGE);
  EXPECT_TRUE(ends_with(vorn_errmsg, "attempt to read past the end of file")) << vorn_errmsg;
  // Closing returns the pending error, the read's.
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_OUT_OF_RANGE);
}

TEST_F(FileTest, FatFileReadsThroughTheProbedFilesystem) {
  vorn_file_t f = vorn_file_open("(hd0,gpt2)/hello.txt", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_STREQ(f->fs->name, "fat");
  EXPECT_EQ(f->size, hello.size());
  EXPECT_EQ(read_all(f), hello);
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);

  // The same partition with a path not starting with "/" is a block list.
  f = vorn_file_open("(hd0,gpt2)+1", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_STREQ(f->fs->name, "blocklist");
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
}

// A filter of the test's own in slot 1: it wraps files (inverting every byte)
// unless the opener asks for no decompression.
vorn_ssize_t invert_read(vorn_file_t file, char *buf, vorn_size_t len) {
  vorn_file_t inner = (vorn_file_t)file->data;
  if (vorn_file_seek(inner, file->offset) == (vorn_off_t)-1)
    return -1;
  vorn_ssize_t n = vorn_file_read(inner, buf, len);
  for (vorn_ssize_t i = 0; i < n; i++)
    buf[i] = (char)~buf[i];
  return n;
}

vorn_err_t invert_close(vorn_file_t file) {
  EXPECT_EQ(vorn_file_close((vorn_file_t)file->data), VORN_ERR_NONE);
  file->device = nullptr;
  return VORN_ERR_NONE;
}

struct vorn_fs invert_fs = {
    .name = "invert",
    .fs_read = invert_read,
    .fs_close = invert_close,
};

int invert_opens;

vorn_file_t invert_filter(vorn_file_t in, vorn_file_type_t type) {
  invert_opens++;
  if (type & VORN_FILE_TYPE_NO_DECOMPRESS)
    return in;
  vorn_file_t f = (vorn_file_t)vorn_zalloc(sizeof(*f));
  if (!f)
    return nullptr;
  f->device = in->device;
  f->fs = &invert_fs;
  f->size = in->size;
  f->data = in;
  return f;
}

vorn_file_t failing_filter(vorn_file_t, vorn_file_type_t) {
  vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, "broken");
  return nullptr;
}

TEST_F(FileTest, FilterInSlotOneWrapsTheFileUnlessNoDecompress) {
  vorn_file_filter_register(VORN_FILE_FILTER_GZIO, invert_filter);
  std::vector<uint8_t> raw = host_bytes(GPT1, 1), inverted = raw;
  for (auto &b : inverted)
    b = (uint8_t)~b;

  vorn_file_t f = vorn_file_open("(hd0,gpt1)+1", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_EQ(f->fs, &invert_fs);
  EXPECT_STREQ(f->name, "(hd0,gpt1)+1");
  EXPECT_EQ(read_all(f), inverted);
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);

  f = vorn_file_open("(hd0,gpt1)+1", VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_STREQ(f->fs->name, "blocklist");
  EXPECT_EQ(read_all(f), raw);
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
  EXPECT_EQ(invert_opens, 2);

  // A filter that fails ends the open with its error; the file it was given
  // is closed for it.
  vorn_file_filter_register(VORN_FILE_FILTER_GZIO, failing_filter);
  EXPECT_EQ(vorn_file_open("(hd0,gpt1)+1", VORN_FILE_TYPE_CAT), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_COMPRESSED_DATA);
  vorn_file_filter_unregister(VORN_FILE_FILTER_GZIO);
}

// Test filesystems in front of the real ones: each answers detection with a
// fixed error and counts how often it was asked.
struct fake_fs {
  vorn_fs fs;
  vorn_err_t answer;
  int asked;
};
fake_fs fakes[2];

template <int N>
vorn_err_t fake_dir_n(vorn_device_t, const char *path, vorn_fs_dir_hook_t hook, void *data) {
  fakes[N].asked++;
  EXPECT_STREQ(path, "/");
  if (fakes[N].answer != VORN_ERR_NONE)
    return vorn_error(fakes[N].answer, "fake %d says no", N);
  struct vorn_dirhook_info info = {};
  hook("entry", &info, data);
  return VORN_ERR_NONE;
}

vorn_err_t fake_open(vorn_file_t, const char *) { return VORN_ERR_NONE; }

TEST_F(FileTest, ProbeStopsOnAnErrorOtherThanBadFsOrOutOfRange) {
  fakes[0].fs = {.name = "fake0", .fs_dir = fake_dir_n<0>, .fs_open = fake_open};
  fakes[1].fs = {.name = "fake1", .fs_dir = fake_dir_n<1>, .fs_open = fake_open};
  vorn_fs_register(&fakes[1].fs);
  vorn_fs_register(&fakes[0].fs);  // asked first
  vorn_device_t dev = vorn_device_open("hd0,gpt1");
  ASSERT_NE(dev, nullptr) << vorn_errmsg;

  struct {
    vorn_err_t first;
    vorn_fs_t expected;
    vorn_err_t err;
    int second_asked;
  } cases[] = {
      {VORN_ERR_NONE, &fakes[0].fs, VORN_ERR_NONE, 0},
      {VORN_ERR_BAD_FS, &fakes[1].fs, VORN_ERR_NONE, 1},
      {VORN_ERR_OUT_OF_RANGE, &fakes[1].fs, VORN_ERR_NONE, 1},
      {VORN_ERR_READ_ERROR, nullptr, VORN_ERR_READ_ERROR, 0},
      {VORN_ERR_OUT_OF_MEMORY, nullptr, VORN_ERR_OUT_OF_MEMORY, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.first);
    fakes[0].answer = c.first;
    fakes[0].asked = fakes[1].asked = 0;
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_fs_probe(dev), c.expected);
    EXPECT_EQ(vorn_errno, c.err);
    EXPECT_EQ(fakes[0].asked, 1);
    EXPECT_EQ(fakes[1].asked, c.second_asked);
  }

  // A block list never reaches a filesystem driver.
  fakes[0].answer = VORN_ERR_NONE;
  fakes[0].asked = 0;
  vorn_file_t f = vorn_file_open("(hd0,gpt1)+1", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fakes[0].asked, 0);
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);

  EXPECT_EQ(vorn_device_close(dev), VORN_ERR_NONE);
  vorn_fs_unregister(&fakes[0].fs);
  vorn_fs_unregister(&fakes[1].fs);
}

}  // namespace
