// SPDX-License-Identifier: GPL-3.0-or-later
// The FAT driver on FAT12, FAT16 and FAT32 volumes made at test time by
// mkfs.vfat and filled with mtools, read back byte for byte through the file
// layer; and damaged copies of those volumes served from memory.

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

using vorn_test::bytes_t;
using vorn_test::have_tool;
using vorn_test::memdisk_put;
using vorn_test::read_host;
using vorn_test::read_result;
using vorn_test::write_host;

// The FAT on-disk fields are little-endian, so the byte at off is the low one. These four helpers
// do no range check: off + 1, or off + 3 for the 32-bit ones, must lie inside the image.
uint16_t get16(const bytes_t &b, size_t off) { return (uint16_t)(b[off] | b[off + 1] << 8); }
uint32_t get32(const bytes_t &b, size_t off) {
  return (uint32_t)get16(b, off) | (uint32_t)get16(b, off + 2) << 16;
}
void put16(bytes_t &b, size_t off, uint16_t v) {
  b[off] = (uint8_t)v;
  b[off + 1] = (uint8_t)(v >> 8);
}
void put32(bytes_t &b, size_t off, uint32_t v) {
  put16(b, off, (uint16_t)v);
  put16(b, off + 2, (uint16_t)(v >> 16));
}

// ---- the volumes ------------------------------------------------------------

struct volumes {
  // Set as the very last step of machine(), so true means that the images exist, the boot has run
  // and the memory disks are registered.
  bool ok = false;
  // dir holds the images. src holds the host originals that were copied into them, which the tests
  // later compare with what the driver returns.
  std::string dir, src;
  std::string fat12, fat16, fat32, fat16_4k, c4085, c4084, esp;
};

// Runs a command that makes a fixture; its failure is a test failure.
bool run(const std::string &cmd) {
  bool ok = vorn_test::sh(cmd);
  if (!ok)
    ADD_FAILURE() << "command failed: " << cmd;
  return ok;
}

// Random contents make a cluster taken from the wrong place show up in a byte comparison. The size
// is read back because the exit status alone would not prove that the wanted number of bytes was
// written.
bool make_random(const std::string &path, size_t size) {
  return run("head -c " + std::to_string(size) + " /dev/urandom > '" + path + "'") &&
         read_host(path).size() == size;
}

// Shrinks the total sector count of the FAT16 volume at the start of img (and
// the file) to n sectors; everything mtools wrote lies in the clusters kept.
bool shrink_fat16(const std::string &img, uint16_t n) {
  bytes_t b = read_host(img);
  if (b.size() < 512)
    return false;
  // Offset 19 is the 16-bit total sector count. For c4085 the 4152 sectors hold 1 reserved sector,
  // two FATs of 16 and 32 root directory sectors, 65 in total, which leaves 4087 one-sector
  // clusters. With n = 4150 there remain 4150 - 65 = 4085. The FATs keep their size, so the data
  // does not move.
  put16(b, 19, n);
  b.resize((size_t)n * 512);
  write_host(img, b);
  return true;
}

const volumes &machine() {
  // The lambda runs once, on the first call, and later calls reuse its result, even when it gave
  // up early. Any early return leaves ok false, so the tests skip instead of using half-made
  // volumes. The object is never deleted, so the reference stays valid until the process ends.
  static volumes *v = [] {
    volumes *m = new volumes;
    for (const char *t : {"mkfs.vfat", "mcopy", "mmd", "sgdisk"})
      if (!have_tool(t))
        return m;
    // The mtools child processes inherit this setting, which makes them skip most of their sanity
    // checks on an image's geometry. It must be set before the first mcopy or mmd.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    m->dir = vorn_test::scratch_dir();
    m->src = m->dir + "/src";
    const std::string &s = m->src;
    m->fat12 = m->dir + "/fat12.img";
    m->fat16 = m->dir + "/fat16.img";
    m->fat32 = m->dir + "/fat32.img";
    m->fat16_4k = m->dir + "/fat16-4k.img";
    m->c4085 = m->dir + "/c4085.img";
    m->c4084 = m->dir + "/c4084.img";
    m->esp = m->dir + "/esp.img";
    // The target is quoted, so names with spaces work. The image argument may carry an mtools
    // offset such as @@1M, which is how files get into the partition of the GPT disk.
    auto mc = [](const std::string &img, const std::string &from, const std::string &to) {
      return run("mcopy -i '" + img + "' '" + from + "' '::" + to + "'");
    };
    // Here dirs goes to the shell unquoted, because one call creates several directories. The
    // names must hold no spaces, and a parent has to come before its children.
    auto md = [](const std::string &img, const std::string &dirs) {
      return run("mmd -i '" + img + "' " + dirs);
    };
    bool good = run("mkdir -p '" + s + "'") && make_random(s + "/small", 3000) &&
                make_random(s + "/readme", 700) && make_random(s + "/long", 5000) &&
                make_random(s + "/deep", 2500) && make_random(s + "/empty", 0) &&
                make_random(s + "/mixed", 10) && make_random(s + "/chain", 200 * 1024 + 77) &&
                make_random(s + "/boot", 300 * 1024) && make_random(s + "/big16", 6u << 20) &&
                make_random(s + "/big32", (5u << 20) + 123) && make_random(s + "/tiny", 5) &&
                make_random(s + "/data", 300000);
    if (!good)
      return m;

    // FAT12 floppy: names of every kind, a deep tree, a chain over odd and even entries.
    const std::string &f12 = m->fat12;
    // The && chain stops at the first failed command, so nothing is copied into an image that was
    // not formatted, and the deep file comes after its directories. The label and serial number
    // given here are the ones FatVolume expects. CHAIN.BIN is 200 * 1024 + 77 = 204877 bytes, so
    // it ends inside a sector.
    good = run("mkfs.vfat -C -F 12 -n VORNLABEL -i 1a2b3c4d '" + f12 + "' 1440") &&
           mc(f12, s + "/small", "/FILE.TXT") && mc(f12, s + "/readme", "/README") &&
           mc(f12, s + "/long", "/A long file name with spaces.txt") &&
           mc(f12, s + "/empty", "/EMPTY.DAT") && mc(f12, s + "/mixed", "/MixedCase.Txt") &&
           mc(f12, s + "/chain", "/CHAIN.BIN") &&
           md(f12, "::/d1 ::/d1/d2 ::/d1/d2/d3 ::/d1/d2/d3/d4 ::/d1/d2/d3/d4/d5 "
                   "::/d1/d2/d3/d4/d5/d6 ::/d1/d2/d3/d4/d5/d6/d7 ::/d1/d2/d3/d4/d5/d6/d7/d8") &&
           mc(f12, s + "/deep", "/d1/d2/d3/d4/d5/d6/d7/d8/deep file.bin");

    // FAT16: a multi-MiB file, the boot path, a directory of several clusters.
    const std::string &f16 = m->fat16;
    good = good && run("mkfs.vfat -C -F 16 -n FAT16VOL '" + f16 + "' 32768") &&
           md(f16, "::/EFI ::/EFI/BOOT ::/MANY") && mc(f16, s + "/boot", "/EFI/BOOT/BOOTX64.EFI") &&
           mc(f16, s + "/big16", "/BIG.BIN");
    if (good) {
      // With "." and ".." the directory holds 302 entries of 32 bytes, 9664 bytes in all, which is
      // what makes it span several clusters. The plain upper-case 8.3 names need no long-name
      // entries. The first failure ends the loop, so one broken copy is not reported hundreds of
      // times.
      for (int i = 0; i < 300; i++) {
        char name[32];
        snprintf(name, sizeof(name), "F%03d.TXT", i);
        if (!mc(f16, s + "/tiny", std::string("/MANY/") + name)) {
          good = false;
          break;
        }
      }
    }

    // FAT32 with 512-byte clusters: a chain of ten thousand clusters.
    const std::string &f32 = m->fat32;
    // -s 1 keeps clusters at one sector, so BIG.BIN with 5243003 bytes takes 10241 of them. The
    // volume has to be this large because FAT32 needs at least 65525 clusters: 40960 KiB are 81920
    // sectors.
    good = good && run("mkfs.vfat -C -F 32 -s 1 -n FAT32VOL -i 0badcafe '" + f32 + "' 40960") &&
           md(f32, "::/EFI ::/EFI/BOOT") && mc(f32, s + "/boot", "/EFI/BOOT/BOOTX64.EFI") &&
           mc(f32, s + "/big32", "/BIG.BIN");

    // FAT16 with 4096-byte logical sectors on a 512-byte disk; no label.
    const std::string &f4k = m->fat16_4k;
    // One logical sector covers 4096 / 512 = 8 disk sectors, so a driver that mixes up the two
    // units reads from the wrong place. Leaving out -n gives FatVolume its volume without a label.
    good = good && run("mkfs.vfat -C -F 16 -S 4096 '" + f4k + "' 65536") &&
           md(f4k, "::/sub ::/sub/dir") && mc(f4k, s + "/data", "/sub/dir/Data.Bin") &&
           mc(f4k, s + "/boot", "/BOOT.EFI");

    // Exactly 4085 data clusters: the smallest FAT16. mkfs.vfat stays two
    // clusters clear of the boundary, so the volume is made with 4087 and cut.
    good = good && run("truncate -s " + std::to_string(4152 * 512) + " '" + m->c4085 + "'") &&
           run("mkfs.vfat -a -F 16 -s 1 -R 1 -r 512 -f 2 '" + m->c4085 + "'") &&
           mc(m->c4085, s + "/data", "/DATA.BIN") && shrink_fat16(m->c4085, 4150);
    // 4084 data clusters: the largest FAT12.
    good = good && run("truncate -s " + std::to_string(4141 * 512) + " '" + m->c4084 + "'") &&
           run("mkfs.vfat -I -a -F 12 -s 1 -R 1 -r 512 -f 2 '" + m->c4084 + "'") &&
           mc(m->c4084, s + "/data", "/DATA.BIN");

    // An EFI system partition on a GPT disk.
    good = good && run("truncate -s 64M '" + m->esp + "'") &&
           run("sgdisk -o -n 1:2048:+40M -t 1:ef00 '" + m->esp + "'") &&
           run("mkfs.vfat -F 32 --offset=2048 '" + m->esp + "' 40960") &&
           run("mmd -i '" + m->esp + "@@1M' ::/EFI ::/EFI/BOOT") &&
           mc(m->esp + "@@1M", s + "/boot", "/EFI/BOOT/BOOTX64.EFI");
    if (!good)
      return m;

    // The order of this list fixes the drive names used throughout the tests: hd0 is fat12, hd1
    // fat16, hd2 fat32, hd3 fat16_4k, hd4 c4085, hd5 c4084 and hd6 the GPT disk. Put new images at
    // the end, or the paths in the tests will name other volumes.
    vorn_test::boot({.disks = {m->fat12, m->fat16, m->fat32, m->fat16_4k, m->c4085, m->c4084,
                               m->esp}});
    vorn_test::memdisk_register();
    m->ok = true;
    return m;
  }();
  return *v;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// before anything that touches a volume. In a helper it would leave only the helper. The first use
// in a run also builds the volumes and boots.
#define NEED_MACHINE()                                                    \
  do {                                                                    \
    if (!machine().ok)                                                    \
      GTEST_SKIP() << "mkfs.vfat, mtools and sgdisk are needed";          \
  } while (0)

vorn_fs_t fat_fs() { return vorn_test::fs_named("fat"); }

// Opens and reads a whole file in pieces of chunk bytes.
read_result read_file(const std::string &name, size_t chunk = 4093) {
  // The default chunk of 4093 is 8 * 512 - 3, so each further read starts three bytes earlier
  // within a sector than the one before. Reads therefore begin and end in the middle of sectors
  // instead of lining up with them.
  return vorn_test::read_vorn_file(name, vorn_test::raw_file_type, chunk);
}

void expect_same_as_host(const std::string &name, const std::string &host, size_t chunk = 4093) {
  SCOPED_TRACE(name);
  // The ASSERT lines below leave only this helper, so a caller that loops over files goes on with
  // its next one. The trace names the file that failed.
  read_result r = read_file(name, chunk);
  ASSERT_TRUE(r.opened) << r.msg;
  EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  bytes_t want = read_host(host);
  // The size the file reports and the number of bytes delivered are checked separately: a correct
  // size can still go with a short read. The contents are compared inside EXPECT_TRUE so that a
  // mismatch does not print megabytes of bytes.
  EXPECT_EQ(r.size, want.size());
  ASSERT_EQ(r.data.size(), want.size());
  EXPECT_TRUE(r.data == want) << "contents differ";
}

TEST(FatRead, FilesMatchTheHostBytes) {
  NEED_MACHINE();
  const std::string &s = machine().src;
  // Several paths differ in case from the names given to mcopy, so lookup has to ignore case for
  // short and long names alike. The chunks run from single bytes to 1 MiB, which spans 2048
  // clusters on hd2. The last row reaches its volume through a partition, so offsets must be
  // relative to the partition start.
  struct {
    const char *name;
    std::string host;
    size_t chunk;
  } cases[] = {
      {"(hd0)/FILE.TXT", s + "/small", 4093},
      {"(hd0)/readme", s + "/readme", 512},
      {"(hd0)/a long FILE name with spaces.TXT", s + "/long", 100},
      {"(hd0)/mixedcase.txt", s + "/mixed", 1},
      {"(hd0)/CHAIN.BIN", s + "/chain", 1000},
      {"(hd0)/D1/d2/D3/d4/D5/d6/D7/d8/DEEP FILE.BIN", s + "/deep", 4093},
      {"(hd1)/BIG.BIN", s + "/big16", 65536 * 3 + 1},
      {"(hd1)/efi/boot/bootx64.efi", s + "/boot", 4093},
      {"(hd1)/MANY/F299.TXT", s + "/tiny", 4093},
      {"(hd2)/big.bin", s + "/big32", 1u << 20},
      {"(hd2)/EFI/BOOT/BOOTX64.EFI", s + "/boot", 777},
      {"(hd3)/SUB/DIR/DATA.BIN", s + "/data", 4093},
      {"(hd3)/boot.efi", s + "/boot", 40000},
      {"(hd6,gpt1)/EFI/BOOT/BOOTX64.EFI", s + "/boot", 4093},
  };
  for (auto &c : cases)
    expect_same_as_host(c.name, c.host, c.chunk);
}

// The smallest FAT16 has 4085 data clusters; taken for FAT12 its 16-bit FAT
// entries would be read as 12-bit ones and the file would come back wrong.
TEST(FatRead, Fat16WithExactly4085ClustersIsNotReadAsFat12) {
  NEED_MACHINE();
  // DATA.BIN fills 586 clusters, so a wrong entry width cannot go unnoticed. The entry of cluster
  // 2 starts at byte 4 of a 16-bit FAT but at byte 3 of a 12-bit one. Together the two volumes pin
  // the limit from both sides.
  expect_same_as_host("(hd4)/DATA.BIN", machine().src + "/data");
  // 4084 data clusters is the largest FAT12.
  expect_same_as_host("(hd5)/DATA.BIN", machine().src + "/data");
}

TEST(FatRead, SeeksBackwardsAndForwards) {
  NEED_MACHINE();
  for (auto [name, host] : std::vector<std::pair<std::string, std::string>>{
           {"(hd2)/BIG.BIN", machine().src + "/big32"},
           {"(hd0)/CHAIN.BIN", machine().src + "/chain"}}) {
    SCOPED_TRACE(name);
    bytes_t want = read_host(host);
    vorn_file_t f = vorn_file_open(name.c_str(), VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
    ASSERT_NE(f, nullptr) << vorn_errmsg;
    const uint64_t size = want.size();
    EXPECT_EQ(vorn_test::reads_match(
                  f, want, {size / 2, 100, size * 3 / 4 + 7, 0, size - 10, 511, 512, size / 2 - 1},
                  5000),
              "");
    (void)vorn_file_close(f);  // gives the pending error, looked at already
  }
  vorn_errno = VORN_ERR_NONE;
}

// Clusters that lie one after another on the disk are read in one request:
// a 5 MiB file written in one piece must not cost a driver read per cluster.
TEST(FatRead, AdjacentClustersAreReadInLargeRequests) {
  NEED_MACHINE();
  // The volume is served from memory because the memory disk counts the driver reads. The name is
  // used by this test alone, so the count is not mixed with that of another test.
  std::string dev = memdisk_put("adjacent", read_host(machine().fat32));
  bytes_t want = read_host(machine().src + "/big32");
  read_result r = read_file("(" + dev + ")/BIG.BIN", 1 << 20);
  ASSERT_TRUE(r.opened) << r.msg;
  EXPECT_TRUE(r.data == want);
  unsigned reads = vorn_test::memdisk_images()["adjacent"].reads;
  // The limit is one driver read for every two cache blocks of file data. Reading block by block
  // would need about twice that and fail, while the rest leaves room for the reads of the FAT and
  // the directory.
  EXPECT_LT(reads, want.size() / VORN_DISK_CACHE_BLOCK_SIZE / 2) << reads << " driver reads";
}

TEST(FatRead, EmptyFileHasNoBytes) {
  NEED_MACHINE();
  // An empty file owns no cluster and its directory entry holds cluster 0. Reading it must end at
  // once without an error, and not treat that 0 as a broken chain.
  read_result r = read_file("(hd0)/empty.dat");
  ASSERT_TRUE(r.opened) << r.msg;
  EXPECT_EQ(r.size, 0u);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(r.err, VORN_ERR_NONE);
}

TEST(FatOpen, MissingAndMistypedPathsAreErrors) {
  NEED_MACHINE();
  // The rows separate a name that is missing at the end or in the middle of a path from one that
  // exists but has the wrong type: a directory opened as a file, or a file used as a directory.
  // message need only occur somewhere in the error text.
  struct {
    const char *name;
    vorn_err_t err;
    const char *message;
  } cases[] = {
      {"(hd0)/nope", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"(hd0)/d1/nope/x", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"(hd0)/d1", VORN_ERR_BAD_FILE_TYPE, "not a regular file"},
      {"(hd0)/", VORN_ERR_BAD_FILE_TYPE, "not a regular file"},
      {"(hd0)/FILE.TXT/x", VORN_ERR_BAD_FILE_TYPE, "not a directory"},
      {"(hd0)/VORNLABEL", VORN_ERR_FILE_NOT_FOUND, "not found"},  // the label is no file
  };
  for (auto &c : cases) {
    read_result r = read_file(c.name);
    EXPECT_FALSE(r.opened) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name << ": " << r.msg;
    EXPECT_NE(r.msg.find(c.message), std::string::npos) << c.name << ": " << r.msg;
  }
}

using entry = vorn_test::named_entry;

struct listing {
  vorn_err_t err;
  std::string message;
  std::vector<entry> entries;
  // Starts true and is cleared by the first entry without the flag, so it is also true for an
  // empty listing. Check the entries as well before relying on it.
  bool all_case_insensitive = true;
};

listing list_dir(const std::string &device, const char *path) {
  vorn_fs_t fs = fat_fs();
  EXPECT_NE(fs, nullptr);
  // The 100000 is a cap on the entries collected, so that a directory without an end cannot keep
  // the test running. The loop test relies on it to tell an error from the driver apart from a
  // listing that hit the cap.
  vorn_test::dir_listing d = vorn_test::list_directory(fs, device, path, 100000);
  listing l{d.err, d.message, {}};
  for (auto &[name, info] : d.entries) {
    l.entries.push_back({name, info.dir != 0});
    l.all_case_insensitive &= info.case_insensitive != 0;
  }
  // Sorting makes the comparison independent of the order on disk, and the binary_search in FatDir
  // needs it.
  std::sort(l.entries.begin(), l.entries.end());
  return l;
}

TEST(FatDir, ListsLongShortAndLabellessNames) {
  NEED_MACHINE();
  listing l = list_dir("hd0", "/");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
  // Listed in byte order, where capitals come before small letters. Long names keep their case,
  // while names stored only as upper-case short names, such as CHAIN.BIN, are listed in lower
  // case. The root has no "." or ".." entry, unlike the subdirectories below.
  std::vector<entry> want = {{"A long file name with spaces.txt", false},
                             {"MixedCase.Txt", false},
                             {"chain.bin", false},
                             {"d1", true},
                             {"empty.dat", false},
                             {"file.txt", false},
                             {"readme", false}};
  EXPECT_EQ(l.entries, want);  // the volume label is not among them
  EXPECT_TRUE(l.all_case_insensitive);

  l = list_dir("hd0", "/D1/D2/D3/D4/D5/D6/D7/D8/");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
  want = {{".", true}, {"..", true}, {"deep file.bin", false}};
  EXPECT_EQ(l.entries, want);

  // A directory of several clusters.
  l = list_dir("hd1", "/many");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
  // The 300 files plus "." and "..".
  ASSERT_EQ(l.entries.size(), 302u);
  for (int i = 0; i < 300; i++) {
    char name[32];
    snprintf(name, sizeof(name), "f%03d.txt", i);
    EXPECT_TRUE(std::binary_search(l.entries.begin(), l.entries.end(), entry{name, false}))
        << name;
  }

  l = list_dir("hd2", "/efi");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
  want = {{".", true}, {"..", true}, {"boot", true}};
  EXPECT_EQ(l.entries, want);

  l = list_dir("hd0", "/file.txt");
  EXPECT_EQ(l.err, VORN_ERR_BAD_FILE_TYPE);
}

TEST(FatVolume, LabelAndSerialNumber) {
  NEED_MACHINE();
  vorn_fs_t fs = fat_fs();
  ASSERT_NE(fs, nullptr);
  struct {
    const char *device;
    const char *label;  // null: none
    const char *uuid;   // null: not checked (random)
  } cases[] = {
      {"hd0", "VORNLABEL", "1A2B-3C4D"},
      {"hd1", "FAT16VOL", nullptr},
      {"hd2", "FAT32VOL", "0BAD-CAFE"},
      {"hd3", nullptr, nullptr},
  };
  for (auto &c : cases) {
    vorn_device_t dev = vorn_device_open(c.device);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(vorn_fs_probe(dev), fs) << c.device;
    char *label = nullptr, *uuid = nullptr;
    EXPECT_EQ(fs->fs_label(dev, &label), VORN_ERR_NONE) << vorn_errmsg;
    EXPECT_EQ(fs->fs_uuid(dev, &uuid), VORN_ERR_NONE) << vorn_errmsg;
    if (c.label) {
      ASSERT_NE(label, nullptr) << c.device;
      EXPECT_STREQ(label, c.label);
    } else {
      EXPECT_EQ(label, nullptr) << c.device;
    }
    ASSERT_NE(uuid, nullptr);
    if (c.uuid) {
      EXPECT_STREQ(uuid, c.uuid);
    }
    EXPECT_EQ(strlen(uuid), 9u);
    vorn_free(label);
    vorn_free(uuid);
    (void)vorn_device_close(dev);  // gives the pending error, looked at already
  }
  EXPECT_EQ(fs->fs_mtime, nullptr);
  vorn_errno = VORN_ERR_NONE;
}

TEST(FatModule, OpenFileHoldsAModuleReference) {
  NEED_MACHINE();
  vorn_dl_t mod = vorn_dl_get("fat");
  if (!mod)
    GTEST_SKIP() << "no module record for fat in this build";
  int before = mod->ref_count;
  vorn_file_t f = vorn_file_open("(hd0)/FILE.TXT", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_EQ(mod->ref_count, before + 1);
  (void)vorn_file_close(f);  // gives the pending error, looked at already
  EXPECT_EQ(mod->ref_count, before);
  // A failed open gives its reference back.
  EXPECT_EQ(vorn_file_open("(hd0)/nope", VORN_FILE_TYPE_CAT), nullptr);
  EXPECT_EQ(mod->ref_count, before);
  vorn_errno = VORN_ERR_NONE;
}

// ---- damaged volumes ----------------------------------------------------------

// Layout of a volume, read on the host from its boot sector.
struct geometry {
  uint32_t bps, spc, reserved, nfats, root_entries, spf, total, bits, root_cluster;
  uint64_t fat_off, root_off, data_off, cluster_bytes, clusters;

  // b must hold an intact boot sector, because bps and cluster_bytes are divisors below and a zero
  // in them would end the test program.
  explicit geometry(const bytes_t &b) {
    bps = get16(b, 11);
    spc = b[13];
    reserved = get16(b, 14);
    nfats = b[16];
    root_entries = get16(b, 17);
    // A zero in the 16-bit field means that the value did not fit there and stands in the 32-bit
    // one. The same goes for the FAT size on the next line.
    total = get16(b, 19) ? get16(b, 19) : get32(b, 32);
    spf = get16(b, 22) ? get16(b, 22) : get32(b, 36);
    fat_off = (uint64_t)reserved * bps;
    root_off = fat_off + (uint64_t)nfats * spf * bps;
    // The root directory is rounded up to whole sectors: 512 entries of 32 bytes are 16384 bytes,
    // 32 sectors of 512 or 4 of 4096. FAT32 has no fixed root area, so its count is 0 and data_off
    // equals root_off.
    data_off = root_off + ((uint64_t)root_entries * 32 + bps - 1) / bps * bps;
    cluster_bytes = (uint64_t)spc * bps;
    clusters = ((uint64_t)total * bps - data_off) / cluster_bytes;
    // A zero 16-bit FAT size marks FAT32. Otherwise the cluster count alone decides: 4084 gives 12
    // bits and 4085 gives 16.
    bits = get16(b, 22) == 0 ? 32 : clusters < 4085 ? 12 : 16;
    root_cluster = bits == 32 ? get32(b, 44) : 0;
  }
  // Data clusters are numbered from 2, so cluster 2 lies at data_off. For c below 2 the unsigned
  // subtraction would wrap round.
  uint64_t cluster_off(uint32_t c) const { return data_off + (uint64_t)(c - 2) * cluster_bytes; }
  uint32_t fat_get(const bytes_t &b, uint32_t c) const {
    if (bits == 16)
      return get16(b, fat_off + c * 2);
    if (bits == 32)
      return get32(b, fat_off + c * 4) & 0x0fffffff;
    // A 12-bit entry takes one and a half bytes, so two neighbours share a byte. Cluster 2 starts
    // at byte 3 and is the low 12 bits of the word there. Cluster 3 starts at byte 4 and is the
    // high 12 bits of its word.
    uint16_t v = get16(b, fat_off + c + c / 2);
    return (c & 1) ? v >> 4 : v & 0xfff;
  }
  void fat_set(bytes_t &b, uint32_t c, uint32_t v) const {
    // The value goes into every copy of the FAT, so the damage is seen whichever copy the driver
    // reads.
    for (uint32_t i = 0; i < nfats; i++) {
      uint64_t base = fat_off + (uint64_t)i * spf * bps;
      if (bits == 16)
        put16(b, base + c * 2, (uint16_t)v);
      else if (bits == 32)
        put32(b, base + c * 4, v);
      else {
        // Four bits of this word belong to the neighbouring entry and must survive. For cluster 3
        // the low four bits are the top of cluster 2's value, and for cluster 2 the high four bits
        // are the bottom of cluster 3's.
        uint16_t old = get16(b, base + c + c / 2);
        put16(b, base + c + c / 2,
              (uint16_t)((c & 1) ? (old & 0x000f) | v << 4 : (old & 0xf000) | (v & 0xfff)));
      }
    }
  }
  // Byte offset of the short entry named (11 bytes) in the directory whose
  // data starts at dir_off and spans len bytes.
  uint64_t find_entry(const bytes_t &b, uint64_t dir_off, uint64_t len, const char *name) const {
    // Entries with attribute 0x0f are pieces of long names and are passed over. The name must be
    // padded with blanks to 11 bytes, as in "BIG     BIN". A miss is reported as a failure but
    // still returns offset 0, so the caller runs on.
    for (uint64_t o = dir_off; o < dir_off + len; o += 32)
      if (b[o + 11] != 0x0f && memcmp(&b[o], name, 11) == 0)
        return o;
    ADD_FAILURE() << "no entry " << name;
    return 0;
  }
  uint64_t root_find(const bytes_t &b, const char *name) const {
    // The FAT32 root is an ordinary cluster chain, and only its first cluster is searched here.
    if (bits == 32)
      return find_entry(b, cluster_off(root_cluster), cluster_bytes, name);
    return find_entry(b, root_off, (uint64_t)root_entries * 32, name);
  }
  static uint32_t entry_cluster(const bytes_t &b, uint64_t e) {
    return (uint32_t)get16(b, e + 20) << 16 | get16(b, e + 26);
  }
};

struct boot_damage {
  const char *what;
  bool fat32;  // damage the FAT32 volume, else the FAT12 one
  // A plain function pointer, so the lambdas in the table cannot capture anything. What they need
  // to know about the volume comes in through g.
  void (*patch)(bytes_t &b, const geometry &g);
  bool accepted;
};

const boot_damage boot_damages[] = {
    {"bytes per sector 0", false, [](bytes_t &b, const geometry &) { put16(b, 11, 0); }, false},
    {"bytes per sector 256", false, [](bytes_t &b, const geometry &) { put16(b, 11, 256); },
     false},
    {"bytes per sector 1000", false, [](bytes_t &b, const geometry &) { put16(b, 11, 1000); },
     false},
    {"sectors per cluster 0", false, [](bytes_t &b, const geometry &) { b[13] = 0; }, false},
    {"sectors per cluster 3", false, [](bytes_t &b, const geometry &) { b[13] = 3; }, false},
    {"no reserved sectors", false, [](bytes_t &b, const geometry &) { put16(b, 14, 0); }, false},
    {"no FATs", false, [](bytes_t &b, const geometry &) { b[16] = 0; }, false},
    {"FAT size 0", false, [](bytes_t &b, const geometry &) { put16(b, 22, 0); put32(b, 36, 0); },
     false},
    {"total sectors 0", false,
     [](bytes_t &b, const geometry &) {
       // Both counts are cleared, because a zero in the 16-bit field alone only sends the reader
       // to the 32-bit one.
       put16(b, 19, 0);
       put32(b, 32, 0);
     },
     false},
    {"FAT beyond the volume", false, [](bytes_t &b, const geometry &) { put16(b, 14, 0xfff0); },
     false},
    {"root directory beyond the volume", false,
     [](bytes_t &b, const geometry &) { put16(b, 17, 0xfff0); }, false},
    {"media byte differs from the first FAT entry", false,
     [](bytes_t &b, const geometry &) { b[21] = 0xf9; }, false},
    {"media byte differs only in bit 3", false,
     [](bytes_t &b, const geometry &) { b[21] ^= 0x08; }, true},
    {"FAT32 version 1", true, [](bytes_t &b, const geometry &) { put16(b, 42, 1); }, false},
    {"FAT32 with root entries", true, [](bytes_t &b, const geometry &) { put16(b, 17, 16); },
     false},
    {"FAT32 active FAT beyond the FAT count", true,
     [](bytes_t &b, const geometry &) { put16(b, 40, 0x80 | 2); }, false},
    {"FAT32 media 0xF0 with FAT entry 0xFFFFFF8", true,
     [](bytes_t &b, const geometry &) { b[21] = 0xf0; }, true},
    {"FAT32 reading only the second FAT", true,
     [](bytes_t &b, const geometry &g) {
       // In the flags at offset 40, bit 7 says that just one FAT is in use and the low four bits
       // give its number, counted from 0. With two FATs 1 is the last valid number, which is why
       // the row with 2 is refused.
       put16(b, 40, 0x80 | 1);
       // With the first FAT wiped, the mount check and the file read can succeed only if both go
       // to the second one.
       memset(&b[g.fat_off], 0, (size_t)g.spf * g.bps);  // the first FAT is garbage now
     },
     true},
};

TEST(FatMount, BootSectorChecks) {
  NEED_MACHINE();
  const bytes_t fat12 = read_host(machine().fat12), fat32 = read_host(machine().fat32);
  int n = 0;
  for (const boot_damage &c : boot_damages) {
    SCOPED_TRACE(c.what);
    bytes_t b = c.fat32 ? fat32 : fat12;
    // The geometry is taken before patch changes the image. Afterwards some rows leave a zero in a
    // field that geometry divides by.
    c.patch(b, geometry(b));
    std::string dev = memdisk_put("boot-" + std::to_string(n++), std::move(b));
    listing l = list_dir(dev, "/");
    if (c.accepted) {
      EXPECT_EQ(l.err, VORN_ERR_NONE) << l.message;
      EXPECT_FALSE(l.entries.empty());
      // A listing of the root exercises little of the FAT, so an accepted volume must also deliver
      // a file with a long chain intact.
      if (c.fat32)
        expect_same_as_host("(" + dev + ")/BIG.BIN", machine().src + "/big32");
      else
        expect_same_as_host("(" + dev + ")/CHAIN.BIN", machine().src + "/chain");
    } else {
      EXPECT_EQ(l.err, VORN_ERR_BAD_FS);
      EXPECT_NE(l.message.find("not a FAT filesystem"), std::string::npos) << l.message;
    }
  }
}

TEST(FatMount, GarbageIsNotFat) {
  NEED_MACHINE();
  bytes_t junk(1 << 20);
  // The junk is computed and not random, so a failure can be repeated with the same bytes.
  for (size_t i = 0; i < junk.size(); i++)
    junk[i] = (uint8_t)(i * 2654435761u >> 13);
  listing l = list_dir(memdisk_put("junk", junk), "/");
  EXPECT_EQ(l.err, VORN_ERR_BAD_FS);
  // A disk shorter than a boot sector.
  l = list_dir(memdisk_put("tiny", bytes_t(512)), "/");
  EXPECT_EQ(l.err, VORN_ERR_BAD_FS);
}

// Damage to BIG.BIN's chain on the FAT16 volume.
struct chain_damage {
  const char *what;
  // entry is the byte offset of BIG.BIN's short entry and first is its first cluster. A row can
  // thus damage either the directory entry or the chain in the FAT.
  void (*patch)(bytes_t &b, const geometry &g, uint64_t entry, uint32_t first);
  const char *message;  // null: a short read without error
};

const chain_damage chain_damages[] = {
    {"third cluster points past the last cluster",
     [](bytes_t &b, const geometry &g, uint64_t, uint32_t c) {
       // fat_get yields the second cluster, whose own entry is overwritten, so two clusters are
       // good and the third number is not. 0xfff0 is 65520, which lies below the end marks from
       // 0xfff8 on and so must be taken as a cluster number.
       g.fat_set(b, g.fat_get(b, c), 0xfff0);
     },
     "invalid cluster 65520"},
    {"chain continues at cluster 1",
     [](bytes_t &b, const geometry &g, uint64_t, uint32_t c) { g.fat_set(b, c, 1); },
     "invalid cluster 1"},
    {"chain runs into a free cluster",
     [](bytes_t &b, const geometry &g, uint64_t, uint32_t c) { g.fat_set(b, c, 0); },
     "invalid cluster 0"},
    {"first cluster outside the volume",
     [](bytes_t &b, const geometry &, uint64_t e, uint32_t) { put16(b, e + 26, 0xffff); },
     "invalid cluster 65535"},
    {"cluster chain points to itself",
     [](bytes_t &b, const geometry &g, uint64_t, uint32_t c) { g.fat_set(b, c, c); },
     "cluster chain loops"},
    {"chain ends early", [](bytes_t &b, const geometry &g, uint64_t, uint32_t c) {
       // 0xffff in the FAT is a valid end mark, so the file stops after one cluster although its
       // directory entry still gives 6 MiB. The same value as a first cluster, in the row above,
       // is an error.
       g.fat_set(b, c, 0xffff);
     },
     nullptr},
};

TEST(FatRead, DamagedChainsEndInAnError) {
  NEED_MACHINE();
  const bytes_t orig = read_host(machine().fat16);
  const geometry g(orig);
  // The values in the table are 16-bit ones and mean something else with another entry width.
  ASSERT_EQ(g.bits, 16u);
  const uint64_t e = g.root_find(orig, "BIG     BIN");
  const uint32_t first = geometry::entry_cluster(orig, e);
  int n = 0;
  for (const chain_damage &c : chain_damages) {
    SCOPED_TRACE(c.what);
    bytes_t b = orig;
    c.patch(b, g, e, first);
    std::string dev = memdisk_put("chain-" + std::to_string(n++), std::move(b));
    read_result r = read_file("(" + dev + ")/BIG.BIN", 1 << 20);
    // Opening must succeed even when the first cluster is bad, since the chain is followed only
    // when data is read.
    ASSERT_TRUE(r.opened) << r.msg;
    if (c.message) {
      EXPECT_EQ(r.err, VORN_ERR_BAD_FS);
      EXPECT_NE(r.msg.find(c.message), std::string::npos) << r.msg;
    } else {
      EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
      EXPECT_EQ(r.data.size(), g.cluster_bytes);
    }
  }
}

// /MANY's last cluster leads back to its first, and the end mark in it is
// gone: the directory has no end.
TEST(FatDir, DirectoryWhoseChainLoopsEndsInAnError) {
  NEED_MACHINE();
  bytes_t b = read_host(machine().fat16);
  const geometry g(b);
  const uint32_t first = geometry::entry_cluster(b, g.root_find(b, "MANY       "));
  uint32_t last = first;
  // Follows the chain to the cluster that holds an end mark. The limit of 100 steps keeps the test
  // from hanging if the chain has no end.
  for (int i = 0; i < 100 && g.fat_get(b, last) < 0xfff8; i++)
    last = g.fat_get(b, last);
  ASSERT_NE(last, first) << "the directory should span several clusters";
  // A first byte of 0 marks the end of a directory and would stop the driver before it followed
  // the loop. 0xe5 marks a deleted entry, which is passed over.
  for (uint64_t o = g.cluster_off(last); o < g.cluster_off(last) + g.cluster_bytes; o += 32)
    if (b[o] == 0)
      b[o] = 0xe5;
  g.fat_set(b, last, first);
  std::string dev = memdisk_put("dirloop", std::move(b));

  listing l = list_dir(dev, "/MANY");
  EXPECT_EQ(l.err, VORN_ERR_BAD_FS) << l.message;
  // Fewer entries than the cap of list_dir shows that the driver noticed the loop by itself.
  EXPECT_LT(l.entries.size(), 100000u);
  // The name does not exist, so no match can end the search early: the path walk has to go round
  // the loop, and so does the open below.
  l = list_dir(dev, "/MANY/NOTHERE/X");
  EXPECT_EQ(l.err, VORN_ERR_BAD_FS) << l.message;
  read_result r = read_file("(" + dev + ")/MANY/NOTHERE");
  EXPECT_EQ(r.err, VORN_ERR_BAD_FS) << r.msg;
  // The rest of the volume is still readable.
  expect_same_as_host("(" + dev + ")/BIG.BIN", machine().src + "/big16");
}

// Long names that do not belong to their short entry, or carry broken UTF-16.
TEST(FatDir, BrokenLongNames) {
  NEED_MACHINE();
  bytes_t b = read_host(machine().fat12);
  const geometry g(b);
  const uint64_t root_len = (uint64_t)g.root_entries * 32;

  // The long-name pieces right before a short entry.
  auto pieces_before = [&](uint64_t short_entry) {
    std::vector<uint64_t> v;
    // Walks back from the short entry while the entry before it has the long-name attribute, and
    // stops at the start of the root directory. The nearest piece comes first in the result.
    for (uint64_t o = short_entry; o > g.root_off && b[o - 32 + 11] == 0x0f; o -= 32)
      v.push_back(o - 32);
    return v;
  };
  uint64_t long_entry = 0, mixed_entry = 0;
  for (uint64_t o = g.root_off; o < g.root_off + root_len; o += 32) {
    if (b[o] == 0)
      break;
    // Pieces of long names and deleted entries hold no live short name, and their bytes could
    // match by chance.
    if (b[o + 11] == 0x0f || b[o] == 0xe5)
      continue;
    // Only the first six characters are compared, because the short name made for a long one ends
    // in a number after a tilde.
    if (memcmp(&b[o], "ALONGF", 6) == 0)
      long_entry = o;
    if (memcmp(&b[o], "MIXEDC", 6) == 0)
      mixed_entry = o;
  }
  ASSERT_NE(long_entry, 0u);
  ASSERT_NE(mixed_entry, 0u);
  std::vector<uint64_t> lp = pieces_before(long_entry), mp = pieces_before(mixed_entry);
  ASSERT_FALSE(lp.empty());
  ASSERT_FALSE(mp.empty());

  // Checksum mismatch: the short name is listed instead.
  for (uint64_t o : lp)
    b[o + 13] ^= 0x5a;
  // Builds the name the driver should now list from the 8 + 3 bytes on disk: blanks dropped, a dot
  // put in and letters in lower case, as in alongf~1.txt.
  std::string short_name;
  for (int i = 0; i < 8 && b[long_entry + i] != ' '; i++)
    short_name += (char)tolower(b[long_entry + i]);
  short_name += '.';
  for (int i = 8; i < 11 && b[long_entry + i] != ' '; i++)
    short_name += (char)tolower(b[long_entry + i]);
  // An unpaired high surrogate in place of the first character.
  uint64_t first_piece = mp.front();  // pieces run backwards: number 1 is nearest
  // The low six bits are the number of the piece; a higher bit marks the last one. MixedCase.Txt
  // has 13 characters, exactly one piece, so its only piece is number 1 and carries that mark too.
  ASSERT_EQ(b[first_piece] & 0x3f, 1);
  // The first character follows the number byte. The checksum covers just the short name, so this
  // long name stays valid and is listed with a question mark in place of the broken unit.
  put16(b, first_piece + 1, 0xd800);

  std::string dev = memdisk_put("names", std::move(b));
  listing l = list_dir(dev, "/");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
  std::set<std::string> names;
  for (auto &e : l.entries)
    names.insert(e.name);
  EXPECT_TRUE(names.count(short_name)) << short_name;
  EXPECT_FALSE(names.count("A long file name with spaces.txt"));
  EXPECT_TRUE(names.count("?ixedCase.Txt"));

  // The file must still open by its short name with its contents intact, while the long name that
  // lost its match must not find it.
  expect_same_as_host("(" + dev + ")/" + short_name, machine().src + "/long");
  read_result r = read_file("(" + dev + ")/A long file name with spaces.txt");
  EXPECT_EQ(r.err, VORN_ERR_FILE_NOT_FOUND);
}

}  // namespace
