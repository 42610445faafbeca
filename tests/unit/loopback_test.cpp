// SPDX-License-Identifier: GPL-3.0-or-later
// Loopback devices: disk images made at test time by mkfs.vfat, sgdisk and
// mtools (and mkfs.ext4 and xorriso), stored as files on a FAT disk, bound
// with the `loopback` command and read through their partitions and
// filesystems.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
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
#include <vorn/partition.h>

extern "C" void vorn_mod_init_loopback(vorn_dl_t);
extern "C" void vorn_mod_fini_loopback(void);

namespace {

using vorn_test::bytes_t;
using vorn_test::read_host;
using vorn_test::read_vorn_file;
using vorn_test::run;
using vorn_test::sh;

std::string source_dir() {
  const char *env = getenv("VORN_SOURCE_DIR");
  if (env && *env)
    return env;
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/tests/unit/"));
}

// The content tree's manifest, as far as this test needs it: directories and
// files, paths with a leading "/".
struct manifest {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

// The manifest's paths, one a line, "d PATH" or "f PATH".
manifest read_manifest(const std::string &json_file) {
  manifest m;
  std::string out = vorn_test::sh_output(
      "python3 -c 'import json,sys; m=json.load(open(sys.argv[1], encoding=\"utf-8\"));"
      "[print(\"d\", d) for d in m[\"dirs\"]]; [print(\"f\", f) for f in m[\"files\"]]' '" +
      json_file + "'");
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 3)
      continue;
    (line[0] == 'd' ? m.dirs : m.files).push_back(line.substr(2));
  }
  return m;
}

struct fixture {
  bool ok = false;
  std::string dir, tree, outer, ext4, ext4_why;
  manifest man;
};

const fixture &machine() {
  static fixture *f = [] {
    fixture *m = new fixture;
    if (!vorn_test::have_tool("mkfs.vfat") || !vorn_test::have_tool("mcopy") ||
        !vorn_test::have_tool("sgdisk") || !vorn_test::have_tool("python3"))
      return m;
    const std::string &s = vorn_test::scratch_dir();
    m->dir = s;
    m->tree = s + "/tree";
    m->outer = s + "/outer.img";
    // Small files written here (sh() sends the output of its command away).
    auto put = [&](const char *name, const std::string &text) {
      vorn_test::write_host(s + "/" + name, bytes_t(text.begin(), text.end()));
    };
    bytes_t noise(1024);
    for (size_t i = 0; i < noise.size(); i++)
      noise[i] = (uint8_t)(i * 131 + 7 + (i >> 3));
    put("deep.txt", "three levels down\n");
    put("a.txt", "this is image A\n");
    put("b.txt", "this is image B\n");
    put("p1.txt", "first partition\n");
    put("p2.txt", "second partition\n");
    // Files whose sizes are not whole sectors, or nothing at all.
    vorn_test::write_host(s + "/odd.bin", bytes_t(noise.begin(), noise.begin() + 1000));
    vorn_test::write_host(s + "/exact.bin", noise);
    put("zero.bin", "");
    bool good =
        sh("python3 '" + source_dir() + "/tests/fs/mktree.py' '" + m->tree +
           "' --entries 40 --big-mib 3 --no-symlinks --no-holes") &&
        // The tree on a FAT image, and a small FAT image inside that.
        sh("mkfs.vfat -C -n NESTED '" + s + "/nested.img' 1024") &&
        sh("mcopy -i '" + s + "/nested.img' '" + s + "/deep.txt' ::/DEEP.TXT") &&
        sh("mkfs.vfat -C -n INNER '" + s + "/inner.img' 16384") &&
        sh("cd '" + m->tree + "' && mcopy -s -i '" + s + "/inner.img' * ::/") &&
        sh("mcopy -i '" + s + "/inner.img' '" + s + "/nested.img' ::/nested.img") &&
        // Two images alike but for one file's contents, at the same place.
        sh("mkfs.vfat -C -n SAME -i 0000000a '" + s + "/A.img' 1024") &&
        sh("mkfs.vfat -C -n SAME -i 0000000b '" + s + "/B.img' 1024") &&
        sh("mcopy -i '" + s + "/A.img' '" + s + "/a.txt' ::/WHO.TXT") &&
        sh("mcopy -i '" + s + "/B.img' '" + s + "/b.txt' ::/WHO.TXT") &&
        sh("gzip -9 -n -k '" + s + "/A.img'") &&
        // A GPT disk image with two FAT partitions.
        sh("truncate -s 8M '" + s + "/gpt.img'") &&
        sh("sgdisk -o -n 1:2048:+2M -n 2:6144:+3M '" + s + "/gpt.img'") &&
        sh("mkfs.vfat --offset=2048 -n PART1 '" + s + "/gpt.img' 2048") &&
        sh("mkfs.vfat --offset=6144 -n PART2 '" + s + "/gpt.img' 3072") &&
        sh("mcopy -i '" + s + "/gpt.img@@1M' '" + s + "/p1.txt' ::/P1.TXT") &&
        sh("mcopy -i '" + s + "/gpt.img@@3M' '" + s + "/p2.txt' ::/P2.TXT") &&
        // The disk that holds them all.
        sh("mkfs.vfat -C -n OUTER '" + m->outer + "' 65536") &&
        sh("mmd -i '" + m->outer + "' ::/images") &&
        sh("cd '" + s + "' && mcopy -i '" + m->outer +
           "' inner.img A.img B.img A.img.gz gpt.img odd.bin exact.bin zero.bin ::/images/");
    if (!good)
      return m;

    // An ISO 9660 image on an ext4 volume, when the tools are there.
    std::vector<std::string> disks = {m->outer};
    if (vorn_test::have_tool("xorriso") && vorn_test::have_tool("mkfs.ext4")) {
      m->ext4 = s + "/ext4.img";
      if (sh("mkdir -p '" + s + "/ext4root' && xorriso -as mkisofs -R -J -V TREEISO -o '" + s +
             "/ext4root/tree.iso' '" + m->tree + "'") &&
          sh("mkfs.ext4 -q -F -L EXTVOL -d '" + s + "/ext4root' '" + m->ext4 + "' 32M"))
        disks.push_back(m->ext4);
      else
        m->ext4.clear();
    }

    m->man = read_manifest(m->tree + ".manifest.json");
    if (m->man.files.empty())
      return m;

    vorn_test::boot({.disks = disks});
    vorn_test::memdisk_register();
    m->ok = true;
    return m;
  }();
  return *f;
}

#define NEED_MACHINE()                                                     \
  do {                                                                     \
    if (!machine().ok)                                                     \
      GTEST_SKIP() << "mkfs.vfat, mtools, sgdisk and python3 are needed"; \
  } while (0)

// Runs a line and returns its error, leaving the error state clean.
vorn_err_t cmd(const std::string &line, std::string *msg = nullptr) {
  vorn_err_t err = run(line.c_str());
  if (msg)
    *msg = vorn_errmsg;
  vorn_errno = VORN_ERR_NONE;
  return err;
}

// Names in one directory, as listed by the filesystem on the device ("." and
// ".." left out).
std::set<std::string> list(const std::string &device, const std::string &path,
                           vorn_err_t *err = nullptr) {
  std::set<std::string> out;
  vorn_errno = VORN_ERR_NONE;
  vorn_device_t dev = vorn_device_open(device.c_str());
  vorn_fs_t fs = dev ? vorn_fs_probe(dev) : nullptr;
  vorn_err_t e = vorn_errno;
  if (fs)
    e = fs->fs_dir(dev, path.c_str(),
                   [](const char *name, const vorn_dirhook_info *, void *data) {
                     if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
                       ((std::set<std::string> *)data)->insert(name);
                     return 0;
                   },
                   &out);
  if (dev)
    (void)vorn_device_close(dev);  // gives the pending error, looked at already
  if (err)
    *err = e;
  vorn_errno = VORN_ERR_NONE;
  return out;
}

// The entries of dir in the tree's manifest.
std::set<std::string> tree_children(const std::string &dir) {
  std::set<std::string> out;
  std::string prefix = dir == "/" ? "/" : dir + "/";
  auto add = [&](const std::string &p) {
    if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
        p.find('/', prefix.size()) == std::string::npos)
      out.insert(p.substr(prefix.size()));
  };
  for (const std::string &d : machine().man.dirs)
    add(d);
  for (const std::string &f : machine().man.files)
    add(f);
  return out;
}

// Bytes [off, off + len) of a loop disk through the disk layer.
bytes_t disk_bytes(const std::string &name, uint64_t off, size_t len, vorn_err_t *err) {
  bytes_t out(len);
  vorn_errno = VORN_ERR_NONE;
  vorn_disk_t disk = vorn_disk_open(name.c_str());
  if (!disk) {
    *err = vorn_errno;
    vorn_errno = VORN_ERR_NONE;
    return {};
  }
  *err = vorn_disk_read(disk, 0, off, len, out.data());
  vorn_disk_close(disk);
  vorn_errno = VORN_ERR_NONE;
  return out;
}

unsigned long disk_id(const std::string &name) {
  vorn_disk_t disk = vorn_disk_open(name.c_str());
  if (!disk)
    return ~0UL;
  unsigned long id = disk->id;
  vorn_disk_close(disk);
  return id;
}

std::string text(const bytes_t &b) { return std::string(b.begin(), b.end()); }

TEST(LoopbackFat, FatImageInsideFatReadsLikeTheTree) {
  NEED_MACHINE();
  ASSERT_EQ(cmd("loopback tree (hd0)/images/inner.img"), VORN_ERR_NONE);
  for (const std::string &d : machine().man.dirs) {
    SCOPED_TRACE(d);
    vorn_err_t err;
    std::set<std::string> got = list("tree", d, &err);
    ASSERT_EQ(err, VORN_ERR_NONE);
    std::set<std::string> want = tree_children(d);
    if (d == "/")
      want.insert("nested.img");
    EXPECT_EQ(got, want);
  }
  for (const std::string &f : machine().man.files) {
    SCOPED_TRACE(f);
    vorn_test::read_result r = read_vorn_file("(tree)" + f);
    ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_TRUE(r.data == read_host(machine().tree + f)) << "contents differ";
  }
  EXPECT_EQ(cmd("loopback -d tree"), VORN_ERR_NONE);
}

TEST(LoopbackFat, ImagesNestInsideLoopDevices) {
  NEED_MACHINE();
  ASSERT_EQ(cmd("loopback outer1 (hd0)/images/inner.img"), VORN_ERR_NONE);
  ASSERT_EQ(cmd("loopback outer2 (outer1)/nested.img"), VORN_ERR_NONE);
  EXPECT_EQ(text(read_vorn_file("(outer2)/DEEP.TXT").data), "three levels down\n");
  EXPECT_EQ(cmd("loopback -d outer2"), VORN_ERR_NONE);
  EXPECT_EQ(cmd("loopback -d outer1"), VORN_ERR_NONE);

  // A name rebound to an image inside the disk it names.
  ASSERT_EQ(cmd("loopback self (hd0)/images/inner.img"), VORN_ERR_NONE);
  ASSERT_EQ(cmd("loopback self (self)/nested.img"), VORN_ERR_NONE);
  EXPECT_EQ(text(read_vorn_file("(self)/DEEP.TXT").data), "three levels down\n");
  EXPECT_EQ(cmd("loopback -d self"), VORN_ERR_NONE);
}

TEST(LoopbackGpt, PartitionsOfAnImageAreDevices) {
  NEED_MACHINE();
  ASSERT_EQ(cmd("loopback gptloop (hd0)/images/gpt.img"), VORN_ERR_NONE);
  EXPECT_EQ(text(read_vorn_file("(gptloop,gpt1)/P1.TXT").data), "first partition\n");
  EXPECT_EQ(text(read_vorn_file("(gptloop,gpt2)/P2.TXT").data), "second partition\n");
  EXPECT_EQ(text(read_vorn_file("(gptloop,2)/P2.TXT").data), "second partition\n");

  vorn_disk_t disk = vorn_disk_open("gptloop,gpt2");
  ASSERT_TRUE(disk) << vorn_errmsg;
  EXPECT_STREQ(disk->dev->name, "loopback");
  EXPECT_EQ(disk->dev->id, (uint32_t)VORN_DISK_DEVICE_LOOPBACK_ID);
  EXPECT_EQ(disk->total_sectors, 16384u);
  ASSERT_TRUE(disk->partition);
  EXPECT_STREQ(disk->partition->partmap->name, "gpt");
  EXPECT_EQ(disk->partition->start, 6144u);
  vorn_disk_close(disk);

  // Device iteration shows the loop device and its partitions.
  std::vector<std::string> names;
  vorn_device_iterate(
      [](const char *name, void *data) {
        ((std::vector<std::string> *)data)->push_back(name);
        return 0;
      },
      &names);
  for (const char *want : {"gptloop", "gptloop,gpt1", "gptloop,gpt2"})
    EXPECT_EQ(std::count(names.begin(), names.end(), want), 1) << want;

  EXPECT_EQ(cmd("loopback -d gptloop"), VORN_ERR_NONE);
  names.clear();
  vorn_device_iterate(
      [](const char *name, void *data) {
        ((std::vector<std::string> *)data)->push_back(name);
        return 0;
      },
      &names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "gptloop"), 0);
}

// The disk has whole sectors; what lies past the end of the file reads as zeros.
TEST(LoopbackSize, PartialLastSectorReadsAsZeros) {
  NEED_MACHINE();
  struct {
    const char *file;
    uint64_t size, sectors;
  } cases[] = {
      {"odd.bin", 1000, 2},
      {"exact.bin", 1024, 2},
      {"zero.bin", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(cmd(std::string("loopback sized (hd0)/images/") + c.file), VORN_ERR_NONE);
    vorn_disk_t disk = vorn_disk_open("sized");
    ASSERT_TRUE(disk) << vorn_errmsg;
    EXPECT_EQ(disk->total_sectors, c.sectors);
    EXPECT_EQ(disk->max_agglomerate, 16384u);
    vorn_disk_close(disk);

    vorn_err_t err;
    bytes_t got = disk_bytes("sized", 0, c.sectors * 512, &err);
    if (c.sectors == 0) {
      // Nothing to read, not even zero bytes at sector 0.
      disk_bytes("sized", 0, 0, &err);
      EXPECT_EQ(err, VORN_ERR_OUT_OF_RANGE);
      continue;
    }
    ASSERT_EQ(err, VORN_ERR_NONE);
    bytes_t want = read_host(machine().dir + "/" + c.file);
    want.resize(c.sectors * 512, 0);
    EXPECT_TRUE(got == want);
    // One byte past the last sector is outside the disk.
    disk_bytes("sized", c.sectors * 512, 1, &err);
    EXPECT_EQ(err, VORN_ERR_OUT_OF_RANGE);
  }
  EXPECT_EQ(cmd("loopback -d sized"), VORN_ERR_NONE);
}

// Binding a name to another file kept the old disk id, so the disk cache
// served the old file's blocks for the new one.
TEST(LoopbackRebind, RebindingServesTheNewFileNotTheOldFilesCachedBlocks) {
  NEED_MACHINE();
  ASSERT_EQ(cmd("loopback loop0 (hd0)/images/A.img"), VORN_ERR_NONE);
  EXPECT_EQ(text(read_vorn_file("(loop0)/WHO.TXT").data), "this is image A\n");
  vorn_err_t err;
  bytes_t boot_a = disk_bytes("loop0", 0, 512, &err);
  ASSERT_EQ(err, VORN_ERR_NONE);
  unsigned long id_a = disk_id("loop0");

  ASSERT_EQ(cmd("loopback loop0 (hd0)/images/B.img"), VORN_ERR_NONE);
  EXPECT_EQ(text(read_vorn_file("(loop0)/WHO.TXT").data), "this is image B\n");
  bytes_t boot_b = disk_bytes("loop0", 0, 512, &err);
  ASSERT_EQ(err, VORN_ERR_NONE);
  bytes_t image_b = read_host(machine().dir + "/B.img");
  ASSERT_GE(image_b.size(), 512u);
  EXPECT_TRUE(boot_b == bytes_t(image_b.begin(), image_b.begin() + 512));
  EXPECT_FALSE(boot_a == boot_b);
  EXPECT_NE(disk_id("loop0"), id_a);

  // And back: a new id again, not A's old one.
  ASSERT_EQ(cmd("loopback loop0 (hd0)/images/A.img"), VORN_ERR_NONE);
  EXPECT_EQ(text(read_vorn_file("(loop0)/WHO.TXT").data), "this is image A\n");
  EXPECT_NE(disk_id("loop0"), id_a);
  EXPECT_EQ(cmd("loopback -d loop0"), VORN_ERR_NONE);
}

// Deleting or rebinding a name closed the file behind disks still open on it.
TEST(LoopbackRebind, DeletingOrRebindingABindingInUseKeepsItsFileForTheOpenDisks) {
  NEED_MACHINE();
  const std::string big = machine().tree + "/big.bin";
  bytes_t want = read_host(big);

  ASSERT_EQ(cmd("loopback busy (hd0)/images/inner.img"), VORN_ERR_NONE);
  vorn_file_t f = vorn_file_open("(busy)/big.bin", VORN_FILE_TYPE_CAT);
  ASSERT_TRUE(f) << vorn_errmsg;
  // A second binding built on the first one.
  ASSERT_EQ(cmd("loopback ontop (busy)/nested.img"), VORN_ERR_NONE);

  // The name now means another file; the open file still reads its own.
  ASSERT_EQ(cmd("loopback busy (hd0)/images/B.img"), VORN_ERR_NONE);
  EXPECT_EQ(text(read_vorn_file("(busy)/WHO.TXT").data), "this is image B\n");
  ASSERT_EQ(cmd("loopback -d busy"), VORN_ERR_NONE);
  EXPECT_FALSE(vorn_disk_open("busy"));
  vorn_errno = VORN_ERR_NONE;

  bytes_t got(want.size());
  size_t done = 0;
  while (done < got.size()) {
    vorn_ssize_t n = vorn_file_read(f, got.data() + done, std::min<size_t>(got.size() - done, 100000));
    ASSERT_GT(n, 0) << vorn_errmsg;
    done += (size_t)n;
  }
  EXPECT_TRUE(got == want);
  (void)vorn_file_close(f);  // gives the pending error, looked at already
  EXPECT_EQ(text(read_vorn_file("(ontop)/DEEP.TXT").data), "three levels down\n");
  EXPECT_EQ(cmd("loopback -d ontop"), VORN_ERR_NONE);
}

TEST(LoopbackCommand, ArgumentAndNameErrors) {
  NEED_MACHINE();
  struct {
    const char *line;
    vorn_err_t err;
    const char *msg;
  } cases[] = {
      {"loopback", VORN_ERR_BAD_ARGUMENT, "device name required"},
      {"loopback -d", VORN_ERR_BAD_ARGUMENT, "device name required"},
      {"loopback lonely", VORN_ERR_BAD_ARGUMENT, "filename expected"},
      {"loopback --delete nosuch", VORN_ERR_BAD_DEVICE, "device not found"},
      {"loopback failed (hd0)/images/missing.img", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"loopback failed (nodisk)/x.img", VORN_ERR_UNKNOWN_DEVICE, "not found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    std::string msg;
    EXPECT_EQ(cmd(c.line, &msg), c.err) << msg;
    EXPECT_NE(msg.find(c.msg), std::string::npos) << msg;
  }
  // A failed bind leaves no device behind, and an existing one untouched.
  EXPECT_FALSE(vorn_disk_open("failed"));
  vorn_errno = VORN_ERR_NONE;
  ASSERT_EQ(cmd("loopback keep (hd0)/images/A.img"), VORN_ERR_NONE);
  EXPECT_EQ(cmd("loopback keep (hd0)/images/missing.img"), VORN_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(text(read_vorn_file("(keep)/WHO.TXT").data), "this is image A\n");
  EXPECT_EQ(cmd("loopback -d keep"), VORN_ERR_NONE);
}

TEST(LoopbackDisk, OpenOfAnUnboundNameAndWritesFail) {
  NEED_MACHINE();
  {
    vorn_disk_dev_t dev;
    for (dev = vorn_disk_dev_list; dev; dev = dev->next)
      if (strcmp(dev->name, "loopback") == 0)
        break;
    ASSERT_TRUE(dev);
    vorn_disk disk = {};
    EXPECT_EQ(dev->open("unbound", &disk), VORN_ERR_UNKNOWN_DEVICE);
    EXPECT_NE(strstr(vorn_errmsg, "can't open device"), nullptr) << vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
  }
  ASSERT_EQ(cmd("loopback ro (hd0)/images/A.img"), VORN_ERR_NONE);
  vorn_disk_t disk = vorn_disk_open("ro");
  ASSERT_TRUE(disk);
  char buf[512] = {};
  EXPECT_EQ(vorn_disk_write(disk, 0, 0, sizeof(buf), buf), VORN_ERR_NOT_IMPLEMENTED_YET);
  EXPECT_NE(strstr(vorn_errmsg, "loopback write is not supported"), nullptr) << vorn_errmsg;
  vorn_disk_close(disk);
  vorn_errno = VORN_ERR_NONE;
  // The image is unchanged.
  EXPECT_EQ(text(read_vorn_file("(ro)/WHO.TXT").data), "this is image A\n");
  EXPECT_EQ(cmd("loopback -d ro"), VORN_ERR_NONE);
}

TEST(LoopbackDisk, CompressedImageIsReadAsStored) {
  NEED_MACHINE();
  ASSERT_EQ(cmd("loopback gz (hd0)/images/A.img.gz"), VORN_ERR_NONE);
  bytes_t want = read_host(machine().dir + "/A.img.gz");
  size_t sectors = (want.size() + 511) / 512;
  vorn_err_t err;
  bytes_t got = disk_bytes("gz", 0, sectors * 512, &err);
  ASSERT_EQ(err, VORN_ERR_NONE);
  want.resize(sectors * 512, 0);
  EXPECT_TRUE(got == want);
  EXPECT_EQ(cmd("loopback -d gz"), VORN_ERR_NONE);
}

TEST(LoopbackDisk, OpenDiskHoldsAModuleReference) {
  NEED_MACHINE();
  vorn_dl_t mod = vorn_dl_get("loopback");
  ASSERT_TRUE(mod);
  ASSERT_EQ(cmd("loopback ref (hd0)/images/A.img"), VORN_ERR_NONE);
  int before = mod->ref_count;
  vorn_disk_t disk = vorn_disk_open("ref");
  ASSERT_TRUE(disk);
  EXPECT_GT(mod->ref_count, before);
  vorn_disk_close(disk);
  EXPECT_EQ(mod->ref_count, before);
  EXPECT_EQ(cmd("loopback -d ref"), VORN_ERR_NONE);
}

// Unloading the module freed a binding before the binding whose file lay on
// it, and closing that file then touched the freed one.
TEST(LoopbackModule, UnloadFreesBindingsBuiltOnEachOtherAndTheirCachedBlocks) {
  NEED_MACHINE();
  ASSERT_EQ(cmd("loopback below (hd0)/images/A.img"), VORN_ERR_NONE);
  ASSERT_EQ(cmd("loopback above (hd0)/images/inner.img"), VORN_ERR_NONE);
  // "below" now lies on "above", which is listed before it.
  ASSERT_EQ(cmd("loopback below (above)/nested.img"), VORN_ERR_NONE);
  EXPECT_EQ(text(read_vorn_file("(below)/DEEP.TXT").data), "three levels down\n");

  vorn_mod_fini_loopback();
  for (const vorn_disk_cache &slot : vorn_disk_cache_table)
    EXPECT_FALSE(slot.dev_id == VORN_DISK_DEVICE_LOOPBACK_ID && slot.data);
  vorn_mod_init_loopback(vorn_dl_get("loopback"));

  for (const char *name : {"below", "above"}) {
    EXPECT_FALSE(vorn_disk_open(name)) << name;
    vorn_errno = VORN_ERR_NONE;
  }
  ASSERT_EQ(cmd("loopback again (hd0)/images/B.img"), VORN_ERR_NONE);
  EXPECT_EQ(text(read_vorn_file("(again)/WHO.TXT").data), "this is image B\n");
  EXPECT_EQ(cmd("loopback -d again"), VORN_ERR_NONE);
}

// Reads of a loop disk go to the disk below in large requests, not a sector
// at a time.
TEST(LoopbackDisk, LargeFileIsReadInLargeRequests) {
  NEED_MACHINE();
  vorn_test::memdisk_put("outer", read_host(machine().outer));
  ASSERT_EQ(cmd("loopback big (mem:outer)/images/inner.img"), VORN_ERR_NONE);
  auto &img = vorn_test::memdisk_images()["outer"];
  img.reads = 0;
  vorn_test::read_result r = read_vorn_file("(big)/big.bin");
  ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  EXPECT_TRUE(r.data == read_host(machine().tree + "/big.bin"));
  EXPECT_LT(img.reads, r.data.size() / 16384) << "reads of the disk below";
  EXPECT_EQ(cmd("loopback -d big"), VORN_ERR_NONE);
}

// An ISO 9660 image stored on an ext4 volume.
TEST(LoopbackIso, IsoImageOnExt4ReadsLikeTheTree) {
  NEED_MACHINE();
  if (machine().ext4.empty())
    GTEST_SKIP() << "xorriso and mkfs.ext4 are needed";
  vorn_device_t dev = vorn_device_open("hd1");
  ASSERT_TRUE(dev);
  vorn_fs_t fs = vorn_fs_probe(dev);
  (void)vorn_device_close(dev);  // gives the pending error, looked at already
  vorn_errno = VORN_ERR_NONE;
  if (!fs || strcmp(fs->name, "ext2") != 0)
    GTEST_SKIP() << "no ext2 driver reads the ext4 volume yet";
  ASSERT_EQ(cmd("loopback iso (hd1)/tree.iso"), VORN_ERR_NONE);
  dev = vorn_device_open("iso");
  ASSERT_TRUE(dev);
  fs = vorn_fs_probe(dev);
  (void)vorn_device_close(dev);  // gives the pending error, looked at already
  vorn_errno = VORN_ERR_NONE;
  if (!fs || strcmp(fs->name, "iso9660") != 0) {
    EXPECT_EQ(cmd("loopback -d iso"), VORN_ERR_NONE);
    GTEST_SKIP() << "no iso9660 driver reads the image yet";
  }
  EXPECT_EQ(list("iso", "/"), tree_children("/"));
  for (const std::string &f : machine().man.files) {
    SCOPED_TRACE(f);
    vorn_test::read_result r = read_vorn_file("(iso)" + f);
    ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_TRUE(r.data == read_host(machine().tree + f)) << "contents differ";
  }
  EXPECT_EQ(cmd("loopback -d iso"), VORN_ERR_NONE);
}

}  // namespace
