// SPDX-License-Identifier: GPL-3.0-or-later
// The HFS+ driver on volumes that xorriso makes at test time from the shared
// content tree (an ISO image whose Apple partition map holds the HFS+
// partition), on the same volumes reshaped by tests/hfsplus/hfsimage.py
// (fragmented through the extents-overflow tree, HFSX, inside an HFS wrapper),
// and on damaged copies served from memory.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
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
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/mod/hfsplus.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

using vorn_test::bytes_t;

// Quotes a word for the shell. A single quote cannot stand inside single quotes, so each one
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string q(const std::string &s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

// Reports a failing command as a non-fatal failure and leaves the decision to the caller. ASSERT
// macros would not compile here or in machine()'s initializer, since they need a function
// returning void.
bool run_ok(const std::string &cmd) {
  bool ok = vorn_test::sh(cmd);
  if (!ok)
    ADD_FAILURE() << "command failed: " << cmd;
  return ok;
}

std::string source_dir() {
  if (const char *s = getenv("VORN_SOURCE_DIR"))
    return s;
  // Without the variable, the root is what precedes the last "/tests/unit/" in the compile path:
  // /src/vorn/tests/unit/hfsplus_test.cpp gives /src/vorn. The path must therefore have a
  // directory in front of "tests".
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/tests/unit/"));
}

// HFS+ stores its numbers with the high byte first. Neither reader checks bounds, so the caller
// makes sure that o + 1, or o + 3 for be32, lies inside the buffer.
uint16_t be16(const bytes_t &b, size_t o) { return (uint16_t)(b[o] << 8 | b[o + 1]); }
uint32_t be32(const bytes_t &b, size_t o) { return (uint32_t)be16(b, o) << 16 | be16(b, o + 2); }

// The content tree as its manifest lists it, with names in the decomposed
// form (NFD) that HFS+ stores and lists; host_of maps such a path back to the
// name the tree has on the host.
struct manifest {
  std::vector<std::string> dirs;
  // Path to size in bytes. The map's sorted order also makes the choice in sample_files() the same
  // on each run.
  std::map<std::string, uint64_t> files;
  // Path of the link to the target text stored in it.
  std::map<std::string, std::string> links;
  std::map<std::string, std::string> host_of;
};

// The script prints one record a line with tabs between the fields: kind, NFD path, host path,
// then the size of a file or the target of a link. A 30-byte file gives "F", "/hello.txt",
// "/hello.txt", "30"; a directory has only the first three fields.
manifest read_manifest(const std::string &path) {
  manifest m;
  std::string out = vorn_test::sh_output(
      "python3 -c 'import json,sys,unicodedata\n"
      "n=lambda p: unicodedata.normalize(\"NFD\",p)\n"
      "m=json.load(open(sys.argv[1]))\n"
      "for d in m[\"dirs\"]: print(\"D\\t\"+n(d)+\"\\t\"+d)\n"
      "for f,s in m[\"files\"].items(): print(\"F\\t%s\\t%s\\t%d\"%(n(f),f,s))\n"
      "for l,t in m[\"symlinks\"].items(): print(\"L\\t%s\\t%s\\t%s\"%(n(l),l,t))' " +
      q(path));
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t p = 0, t;
    while ((t = line.find('\t', p)) != std::string::npos) {
      f.push_back(line.substr(p, t - p));
      p = t + 1;
    }
    // The last field has no tab behind it, so the loop above leaves it over.
    f.push_back(line.substr(p));
    if (f.size() < 3)
      continue;
    // Filled for all three kinds, so host() can translate directories and links as well as files.
    m.host_of[f[1]] = f[2];
    if (f[0] == "D")
      m.dirs.push_back(f[1]);
    else if (f[0] == "F" && f.size() == 4)
      m.files[f[1]] = std::stoull(f[3]);
    else if (f[0] == "L" && f.size() == 4)
      m.links[f[1]] = f[3];
  }
  return m;
}

// The images of the test machine, in disk order.
struct volumes {
  // Set as the very last step of the set-up; an early return leaves it false and NEED_MACHINE()
  // then skips the test.
  bool ok = false;
  std::string tool;  // python3 hfsimage.py
  std::string tree, tiny;
  manifest man;
  std::string iso_part, small_part, tiny_part;  // "hdN,appleK"
  bytes_t vol;                        // the HFS+ partition of the ISO image, bare
  bytes_t frag;                       // vol with files spread over many extents
  std::string overflow_block;         // first fork block of big.bin's first overflow record
  bool wrapped = false, fat = false;  // optional images present
  // Catalog identifiers by path, read from the bare volume taken out of the first ISO image.
  std::map<std::string, uint32_t> ids;
  // The raw header value in seconds since 1904, not yet turned into Unix time.
  uint32_t modify_date = 0;
};

// Disks: hd0 ISO image (2048-byte blocks), hd1 ISO image (512-byte blocks,
// 2048-byte map blocks), hd2 fragmented bare volume, hd3 HFSX, hd4 wrapped
// (or the bare volume again), hd5 a tiny tree with an HFS+ name holding "/",
// hd6 a FAT volume, hd7 a plain HFS volume (or empty files).
const volumes &machine() {
  // The initializer runs once, in the first test that calls machine(), and a failure in it is
  // reported there. The result is never freed or built again, so after a failed set-up the
  // remaining tests skip.
  static volumes *v = [] {
    volumes *m = new volumes;
    // Checked before any command runs, so that a missing tool leads to skipped tests and not to
    // failed ones.
    for (const char *t : {"xorriso", "python3"})
      if (!vorn_test::have_tool(t))
        return m;
    const std::string dir = vorn_test::scratch_dir();
    const std::string src = source_dir();
    m->tool = "python3 " + q(src + "/tests/hfsplus/hfsimage.py");
    m->tree = dir + "/tree";
    m->tiny = dir + "/tiny";
    // Tests depend on these numbers: /many/entry-00299 has to exist, and the buffer of the large
    // read is exactly the 3 MiB of /big.bin.
    if (!run_ok("python3 " + q(src + "/tests/fs/mktree.py") + " " + q(m->tree) +
                " --entries 300 --big-mib 3"))
      return m;
    m->man = read_manifest(m->tree + ".manifest.json");
    if (!run_ok("mkdir -p " + q(m->tiny) + " && printf 'colon\\n' > " + q(m->tiny + "/a:b") +
                " && printf 'plain\\n' > " + q(m->tiny + "/plain")))
      return m;

    const std::string iso = dir + "/hfs.iso", small = dir + "/small.iso",
                      tiny = dir + "/tiny.iso";
    const std::string mk = "xorriso -as mkisofs -R -J -hfsplus ";
    // Only the first image gets a serial number. The other two are expected to show a UUID of
    // sixteen zeros in the volume test.
    if (!run_ok(mk + "-hfsplus-serial-no 0123456789abcdef -V VORNHFS -o " + q(iso) + " " +
                q(m->tree)) ||
        !run_ok(mk + "-hfsplus-block-size 512 -apm-block-size 2048 -V 'Small Blocks' -o " +
                q(small) + " " + q(m->tree)) ||
        !run_ok(mk + "-V TINY -o " + q(tiny) + " " + q(m->tiny)))
      return m;
    // Asks the tool for the number of the HFS+ partition and builds the device name from it: an
    // answer of 3 for the first image gives "hd0,apple3". The disk name passed in must agree with
    // the image's place in the boot() call below.
    auto part = [&](const std::string &img, const char *disk) {
      std::string out = vorn_test::sh_output(m->tool + " partition " + q(img));
      return std::string(disk) + ",apple" + std::to_string(atoi(out.c_str()));
    };
    m->iso_part = part(iso, "hd0");
    m->small_part = part(small, "hd1");
    m->tiny_part = part(tiny, "hd5");

    const std::string vol = dir + "/hfs.vol", frag = dir + "/frag.vol", hfsx = dir + "/hfsx.vol",
                      wrapped = dir + "/wrapped.img", fat = dir + "/fat.img",
                      hfs = dir + "/hfs.img";
    // The other volumes derive from the extracted one, so they share its label, serial number and
    // identifiers. A catalog record has room for eight extents, so 100 pieces of /big.bin and even
    // 9 of /binary.dat need the overflow tree.
    if (!run_ok(m->tool + " extract " + q(iso) + " " + q(vol)) ||
        !run_ok(m->tool + " fragment " + q(vol) + " " + q(frag) +
                " --file /big.bin:100 --file /binary.dat:9 --catalog 10") ||
        !run_ok(m->tool + " hfsx " + q(vol) + " " + q(hfsx)))
      return m;
    m->vol = vorn_test::read_host(vol);
    m->frag = vorn_test::read_host(frag);
    // The volume header starts at byte 1024, and its modification date is the 32-bit field at
    // offset 20.
    m->modify_date = be32(m->vol, 1024 + 20);

    std::istringstream info(vorn_test::sh_output(
        m->tool + " info " + q(vol) + " /boot /boot/loader-files /big.bin /binary.dat /many"));
    std::string key, path;
    // An "id" line carries a path and a number. Any other key is taken to have a single value,
    // which is read and dropped so that the next word is a key again.
    while (info >> key) {
      if (key == "id") {
        uint32_t id;
        info >> path >> id;
        m->ids[path] = id;
      } else {
        info >> path;
      }
    }
    // HFS+ fixes the identifier of the root folder at 2.
    m->ids["/"] = 2;

    // Without hformat the bare volume takes this place. The disk must exist either way, or the
    // numbers of those behind it would shift.
    m->wrapped = vorn_test::have_tool("hformat") &&
                 run_ok(m->tool + " wrap " + q(vol) + " " + q(wrapped));
    if (!m->wrapped)
      run_ok("cp " + q(vol) + " " + q(wrapped));
    m->fat = vorn_test::have_tool("mkfs.vfat") &&
             run_ok("mkfs.vfat -C -n FATVOL " + q(fat) + " 4096");
    if (!m->fat)
      run_ok("truncate -s 1M " + q(fat));
    // hformat writes into an existing file, hence the truncate first. If either step fails, a disk
    // without an HFS+ volume still fills the last place.
    if (!(vorn_test::have_tool("hformat") && run_ok("truncate -s 4M " + q(hfs)) &&
          run_ok("hformat -l PlainHFS " + q(hfs))))
      run_ok("truncate -s 1M " + q(hfs));

    // The order of this list gives the numbers hd0 to hd7 that the tests write out. boot() acts
    // only on its first call in the process, so nothing may call run() or init_module() earlier:
    // they would bring up a machine without these disks.
    vorn_test::boot({.disks = {iso, small, frag, hfsx, wrapped, tiny, fat, hfs}});
    vorn_test::memdisk_register();
    m->ok = true;
    return m;
  }();
  return *v;
}

// A macro and not a function, because GTEST_SKIP() returns from the function it stands in, and
// that has to be the test body. It comes first in a test, since everything else relies on the
// disks being there.
#define NEED_MACHINE()                                       \
  do {                                                       \
    if (!machine().ok)                                       \
      GTEST_SKIP() << "xorriso and python3 are needed";      \
  } while (0)

using vorn_test::fs_named;
vorn_fs_t hfsplus_fs() { return fs_named("hfsplus"); }

// Devices holding the tree, with what differs between them.
struct tree_volume {
  std::string device;
  bool case_sensitive;
};
// The tiny volume is left out because it holds another tree. hd4 joins only when it is really
// wrapped; otherwise it would repeat the bare volume.
std::vector<tree_volume> tree_volumes() {
  std::vector<tree_volume> v = {{machine().iso_part, false},
                                {machine().small_part, false},
                                {"hd2", false},
                                {"hd3", true}};
  if (machine().wrapped)
    v.push_back({"hd4", false});
  return v;
}

// The host file of a path as the volume names it.
std::string host(const std::string &rel) {
  // A name with an accent comes in decomposed and goes out as the host spells it. A path the
  // manifest does not know is used unchanged.
  auto it = machine().man.host_of.find(rel);
  return machine().tree + (it == machine().man.host_of.end() ? rel : it->second);
}

// The paths whose bytes every volume must give back: all files outside
// /many, and a sample of it.
std::vector<std::string> sample_files() {
  std::vector<std::string> out;
  int i = 0;
  for (auto &[path, size] : machine().man.files) {
    // The right side of && runs only for paths below /many, so i counts those alone and numbers 0,
    // 37, 74 and so on are kept. Of 300 such files nine are read.
    if (path.rfind("/many/", 0) == 0 && i++ % 37 != 0)
      continue;
    out.push_back(path);
  }
  return out;
}

// A failed ASSERT leaves only this helper, so callers go on with their next file. Sizes are
// compared first, which tells a short read from wrong bytes.
void expect_file(const std::string &name, const std::string &host_path) {
  vorn_test::read_result r = vorn_test::read_vorn_file(name);
  ASSERT_EQ(r.err, VORN_ERR_NONE) << name << ": " << r.msg;
  bytes_t want = vorn_test::read_host(host_path);
  ASSERT_EQ(r.data.size(), want.size()) << name;
  EXPECT_TRUE(r.data == want) << name << ": contents differ";
}

// The volumes differ in block size, extent layout, case rule and wrapper, while the expected bytes
// stay the same; the trace names the device on which a translation goes wrong.
TEST(HfsplusRead, EveryVolumeGivesBackTheTreeByteForByte) {
  NEED_MACHINE();
  for (const tree_volume &tv : tree_volumes()) {
    SCOPED_TRACE(tv.device);
    for (const std::string &path : sample_files())
      expect_file("(" + tv.device + ")" + path, host(path));
  }
}

TEST(HfsplusRead, SeeksAcrossExtentBoundaries) {
  NEED_MACHINE();
  // On hd2 /big.bin lies in 100 extents in reverse disk order, 92 of them
  // in the extents-overflow tree (a tree of three leaves under an index node).
  const bytes_t want = vorn_test::read_host(host("/big.bin"));
  for (const std::string &dev : {std::string("hd2"), machine().iso_part}) {
    std::string name = "(" + dev + ")/big.bin";
    SCOPED_TRACE(name);
    vorn_file_t f = vorn_file_open(name.c_str(), VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
    ASSERT_NE(f, nullptr) << vorn_errmsg;
    ASSERT_EQ((uint64_t)vorn_file_size(f), want.size());
    const uint64_t size = want.size();
    // 15 or 16 blocks of 2048 bytes per extent: these cross many boundaries.
    struct {
      uint64_t pos;
      size_t len;
    } reads[] = {{size - 1, 1},         {0, 1},           {30719, 2},
                 {size / 2 - 5, 70001}, {123457, 300000}, {size - 65536, 65536},
                 {32768 * 8, 4096},     {1, size - 1}};
    std::vector<char> buf(size);
    for (auto &rd : reads) {
      ASSERT_NE(vorn_file_seek(f, rd.pos), (vorn_off_t)-1);
      vorn_ssize_t n = vorn_file_read(f, buf.data(), rd.len);
      ASSERT_EQ(n, (vorn_ssize_t)rd.len) << "at " << rd.pos << ": " << vorn_errmsg;
      EXPECT_EQ(memcmp(buf.data(), want.data() + rd.pos, rd.len), 0) << "at " << rd.pos;
    }
    (void)vorn_file_close(f);  // the checks above decide
  }
  vorn_errno = VORN_ERR_NONE;
}

TEST(HfsplusRead, ContiguousFilesGoToTheDiskInLargeRequests) {
  NEED_MACHINE();
  std::string disk = vorn_test::memdisk_put("large", machine().vol);
  std::string name = "(" + disk + ")/big.bin";
  vorn_file_t f = vorn_file_open(name.c_str(), VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  const unsigned before = vorn_test::memdisk_images()["large"].reads;
  std::vector<char> buf(3 << 20);
  EXPECT_EQ(vorn_file_read(f, buf.data(), buf.size()), (vorn_ssize_t)buf.size()) << vorn_errmsg;
  (void)vorn_file_close(f);  // the checks above decide
  // 3 MiB in one extent: a few driver reads of up to 1 MiB each; block by
  // block through the cache it would be a hundred.
  EXPECT_LE(vorn_test::memdisk_images()["large"].reads - before, 5u);
  bytes_t want = vorn_test::read_host(host("/big.bin"));
  EXPECT_TRUE(memcmp(buf.data(), want.data(), want.size()) == 0);
}

TEST(HfsplusRead, EmptyFileHasNoBytes) {
  NEED_MACHINE();
  vorn_test::read_result r = vorn_test::read_vorn_file("(" + machine().iso_part + ")/empty");
  EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  EXPECT_TRUE(r.data.empty());
}

using entry = vorn_test::named_entry;

// entries is sorted and made for comparing with expected_children(); info keeps the driver's
// details for tests that look at single names.
struct listing {
  vorn_err_t err = VORN_ERR_NONE;
  std::string message;
  std::vector<entry> entries;
  std::map<std::string, vorn_dirhook_info> info;
};

listing list_dir(const std::string &device, const std::string &path) {
  vorn_test::dir_listing d = vorn_test::list_directory(hfsplus_fs(), device, path, 100000);
  listing l{d.err, d.message, {}, {}};
  for (auto &[name, info] : d.entries) {
    // Only the name and the directory flag take part in comparisons. If a name is listed twice,
    // entries shows both while info keeps the later one.
    l.entries.push_back({name, info.dir != 0});
    l.info[name] = info;
  }
  // The driver's order follows the volume's catalog, which need not be the order of the manifest,
  // so both sides are sorted.
  std::sort(l.entries.begin(), l.entries.end());
  return l;
}

// What the manifest says a directory holds, with "." and ".." as the driver
// lists them (no ".." in the root).
std::vector<entry> expected_children(const std::string &dir) {
  const manifest &m = machine().man;
  // The root already ends in a slash; adding another would give "//", which no path starts with.
  std::string prefix = dir == "/" ? "/" : dir + "/";
  std::vector<entry> out = {{".", true}};
  if (dir != "/")
    out.push_back({"..", true});
  // A direct child starts with the prefix, is longer than it and has no further slash. For /boot
  // the prefix is "/boot/": /boot/config.cfg counts, /boot/loader-files/notes.txt does not.
  auto child = [&](const std::string &p) {
    return p.size() > prefix.size() && p.rfind(prefix, 0) == 0 &&
           p.find('/', prefix.size()) == std::string::npos;
  };
  for (auto &d : m.dirs)
    if (child(d))
      out.push_back({d.substr(prefix.size()), true});
  for (auto &[f, s] : m.files)
    if (child(f))
      out.push_back({f.substr(prefix.size()), false});
  // A link is listed as a non-directory even when its target is a directory, as with /link-dir.
  for (auto &[l, t] : m.links)
    if (child(l))
      out.push_back({l.substr(prefix.size()), false});
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HfsplusDir, EveryDirectoryListsWhatTheTreeHolds) {
  NEED_MACHINE();
  for (const tree_volume &tv : tree_volumes()) {
    SCOPED_TRACE(tv.device);
    for (const std::string &d : machine().man.dirs) {
      listing l = list_dir(tv.device, d);
      ASSERT_EQ(l.err, VORN_ERR_NONE) << d << ": " << l.message;
      EXPECT_EQ(l.entries, expected_children(d)) << d;
    }
  }
}

TEST(HfsplusDir, EntriesCarryIdentifiersTimesAndCaseFlags) {
  NEED_MACHINE();
  const auto &ids = machine().ids;
  // Only volumes that share the first image's catalog identifiers can be compared with ids. hd3
  // was derived from it; the small-block image was made in a separate run.
  for (const tree_volume &tv : {tree_volume{machine().iso_part, false}, tree_volume{"hd3", true}}) {
    SCOPED_TRACE(tv.device);
    listing root = list_dir(tv.device, "/");
    ASSERT_EQ(root.err, VORN_ERR_NONE) << root.message;
    EXPECT_EQ(root.info["."].inode, 2u);
    EXPECT_EQ(root.info.count(".."), 0u);
    EXPECT_EQ(root.info["boot"].inode, ids.at("/boot"));
    EXPECT_EQ(root.info["big.bin"].inode, ids.at("/big.bin"));
    EXPECT_TRUE(root.info["boot"].inodeset && root.info["boot"].mtimeset);
    // xorriso keeps the host's modification times.
    for (const char *name : {"hello.txt", "boot", "big.bin", "link-dir"}) {
      // lstat() and not stat(), so that link-dir is compared by the link's own time and not by
      // that of the directory behind it.
      struct stat st;
      ASSERT_EQ(lstat(host(std::string("/") + name).c_str(), &st), 0) << name;
      EXPECT_EQ(root.info[name].mtime, (int32_t)st.st_mtime) << name;
    }
    EXPECT_EQ((bool)root.info["hello.txt"].case_insensitive, !tv.case_sensitive);
    EXPECT_EQ((bool)root.info["boot"].case_insensitive, !tv.case_sensitive);

    listing sub = list_dir(tv.device, "/boot/loader-files");
    ASSERT_EQ(sub.err, VORN_ERR_NONE) << sub.message;
    // "." carries the identifier of the directory itself and ".." that of its parent.
    EXPECT_EQ(sub.info["."].inode, ids.at("/boot/loader-files"));
    EXPECT_EQ(sub.info[".."].inode, ids.at("/boot"));
    EXPECT_TRUE(sub.info[".."].dir);
  }
}

TEST(HfsplusDir, StoredSlashIsListedAsColon) {
  NEED_MACHINE();
  // xorriso stores the POSIX name "a:b" as the HFS+ name "a/b".
  listing l = list_dir(machine().tiny_part, "/");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
  std::vector<entry> want = {{".", true}, {"a:b", false}, {"plain", false}};
  EXPECT_EQ(l.entries, want);
  // The name must also work the other way: opening "a:b" has to find the stored "a/b", although a
  // slash in a path separates components.
  expect_file("(" + machine().tiny_part + ")/a:b", machine().tiny + "/a:b");
}

TEST(HfsplusDir, PathsThatAreNoDirectoriesAreErrors) {
  NEED_MACHINE();
  const std::string dev = machine().iso_part;
  // Wrong type, missing name, path without a leading slash and a link loop each have an error of
  // their own. The text is checked too, but only as a part of the message.
  struct {
    const char *path;
    vorn_err_t err;
    const char *message;
  } cases[] = {
      {"/hello.txt", VORN_ERR_BAD_FILE_TYPE, "not a directory"},
      {"/nope", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"relative", VORN_ERR_BAD_FILENAME, "invalid file name"},
      {"/link-loop-a", VORN_ERR_SYMLINK_LOOP, "too deep nesting of symlinks"},
  };
  for (auto &c : cases) {
    listing l = list_dir(dev, c.path);
    EXPECT_EQ(l.err, c.err) << c.path << ": " << l.message;
    EXPECT_NE(l.message.find(c.message), std::string::npos) << c.path << ": " << l.message;
  }
  // A link to a directory lists the directory; /boot/.. is the root.
  listing l = list_dir(dev, "/link-dir");
  EXPECT_EQ(l.entries, expected_children("/boot/loader-files"));
  // The walk goes to /boot, back to the root, down to /deep/level00 and up again, so /deep is
  // listed.
  l = list_dir(dev, "/boot/../deep/level00/..");
  EXPECT_EQ(l.entries, expected_children("/deep"));
}

TEST(HfsplusNames, ComposedOrDecomposedCaseIsFoldedOnHfsPlusButNotOnHfsx) {
  NEED_MACHINE();
  struct {
    const char *path;
    const char *host;
    bool plain;  // found on HFS+
    bool hfsx;   // found on HFSX
  } cases[] = {
      {"/Mixed Case Name.TXT", "/Mixed Case Name.TXT", true, true},
      {"/MIXED CASE NAME.txt", "/Mixed Case Name.TXT", true, false},
      {"/BOOT/Config.CFG", "/boot/config.cfg", true, false},
      {"/Boot/Loader-Files/NOTES.TXT", "/boot/loader-files/notes.txt", true, false},
      {"/boot/loader-files/notes.txt", "/boot/loader-files/notes.txt", true, true},
      {"/Link-Relative", "/hello.txt", true, false},
      // Regression (composed path not found): the name is stored decomposed;
      // the path is in the composed form the host tree has, and with it the
      // base letters of decomposed characters fold as well.
      {"/\u00fcn\u00efc\u00f6d\u00e9-\u540d\u524d.txt", "/\u00fcn\u00efc\u00f6d\u00e9-\u540d\u524d.txt",
       true, true},
      {"/\u00dcN\u00cfC\u00d6D\u00c9-\u540d\u524d.TXT", "/\u00fcn\u00efc\u00f6d\u00e9-\u540d\u524d.txt",
       true, false},
  };
  for (auto &c : cases) {
    for (auto [dev, found] : {std::pair<std::string, bool>{machine().iso_part, c.plain},
                              std::pair<std::string, bool>{"hd3", c.hfsx}}) {
      std::string name = "(" + dev + ")" + c.path;
      if (found) {
        expect_file(name, host(c.host));
      } else {
        vorn_test::read_result r = vorn_test::read_vorn_file(name);
        EXPECT_EQ(r.err, VORN_ERR_FILE_NOT_FOUND) << name << ": " << r.msg;
      }
    }
  }
}

TEST(HfsplusLinks, LinksResolveFromTheirFolderOrTheRoot) {
  NEED_MACHINE();
  const std::string dev = "(" + machine().iso_part + ")";
  expect_file(dev + "/link-relative", host("/hello.txt"));
  expect_file(dev + "/boot/link-up", host("/hello.txt"));
  expect_file(dev + "/link-absolute", host("/boot/config.cfg"));
  expect_file(dev + "/link-dir/notes.txt", host("/boot/loader-files/notes.txt"));
  struct {
    // A directory at the end of the path is refused as a file, whether it is named directly or
    // reached through a link. /hello.txt/x fails earlier, because a component that has more behind
    // it must be a directory.
    const char *path;
    vorn_err_t err;
    const char *message;
  } cases[] = {
      {"/link-dangling", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"/link-loop-a", VORN_ERR_SYMLINK_LOOP, "too deep nesting of symlinks"},
      {"/link-dir", VORN_ERR_BAD_FILE_TYPE, "not a regular file"},
      {"/boot", VORN_ERR_BAD_FILE_TYPE, "not a regular file"},
      {"/hello.txt/x", VORN_ERR_BAD_FILE_TYPE, "not a directory"},
  };
  for (auto &c : cases) {
    vorn_test::read_result r = vorn_test::read_vorn_file(dev + c.path);
    EXPECT_EQ(r.err, c.err) << c.path << ": " << r.msg;
    EXPECT_NE(r.msg.find(c.message), std::string::npos) << c.path << ": " << r.msg;
  }
}

struct volume_facts {
  std::string device;
  const char *label;
  const char *uuid;
};

TEST(HfsplusVolume, LabelUuidAndModificationTime) {
  NEED_MACHINE();
  vorn_fs_t fs = hfsplus_fs();
  ASSERT_NE(fs, nullptr);
  std::vector<volume_facts> cases = {{machine().iso_part, "VORNHFS", "0123456789abcdef"},
                                     {machine().small_part, "Small Blocks", "0000000000000000"},
                                     {"hd2", "VORNHFS", "0123456789abcdef"},
                                     {"hd3", "VORNHFS", "0123456789abcdef"},
                                     {machine().tiny_part, "TINY", "0000000000000000"}};
  if (machine().wrapped)
    cases.push_back({"hd4", "VORNHFS", "0123456789abcdef"});
  for (auto &c : cases) {
    SCOPED_TRACE(c.device);
    vorn_device_t dev = vorn_device_open(c.device.c_str());
    ASSERT_NE(dev, nullptr) << vorn_errmsg;
    EXPECT_EQ(vorn_fs_probe(dev), fs);
    char *label = nullptr, *uuid = nullptr;
    int32_t mtime = 0;
    EXPECT_EQ(fs->fs_label(dev, &label), VORN_ERR_NONE) << vorn_errmsg;
    EXPECT_EQ(fs->fs_uuid(dev, &uuid), VORN_ERR_NONE) << vorn_errmsg;
    EXPECT_EQ(fs->fs_mtime(dev, &mtime), VORN_ERR_NONE) << vorn_errmsg;
    EXPECT_STREQ(label, c.label);
    EXPECT_STREQ(uuid, c.uuid);
    // Made a moment ago: the header's date is this year's, in Unix time.
    EXPECT_GT(mtime, 1700000000);
    vorn_free(label);
    vorn_free(uuid);
    (void)vorn_device_close(dev);  // the checks above decide
  }
  vorn_device_t dev = vorn_device_open(machine().iso_part.c_str());
  int32_t mtime = 0;
  ASSERT_EQ(fs->fs_mtime(dev, &mtime), VORN_ERR_NONE);
  EXPECT_EQ(mtime, (int32_t)(machine().modify_date - 2082844800u));
  (void)vorn_device_close(dev);  // the checks above decide
  vorn_errno = VORN_ERR_NONE;
}

TEST(HfsplusVolume, ProbeAndSearchFindThePartition) {
  NEED_MACHINE();
  const std::string part = machine().iso_part;
  vorn_test::take_output();
  struct {
    std::string line;
    std::string want;
  } cases[] = {
      {"probe --set=v --fs (" + part + ")", "hfsplus"},
      {"probe --set=v --label (" + part + ")", "VORNHFS"},
      {"probe --set=v --fs-uuid (" + part + ")", "0123456789abcdef"},
      {"search --set=v --fs-uuid 0123456789abcdef", part},
  };
  for (auto &c : cases) {
    // Without this, a command that sets nothing would pass on the value of the row before.
    vorn_env_unset("v");
    EXPECT_EQ(vorn_test::run(c.line.c_str()), VORN_ERR_NONE) << c.line << ": " << vorn_errmsg;
    const char *got = vorn_env_get("v");
    EXPECT_EQ(got ? got : "", c.want) << c.line;
  }
  // The ISO 9660 view of an image carries the same label and files; either
  // view of the right disk is a right answer.
  struct {
    const char *line;
    const char *disk;
  } either[] = {{"search --set=v --label TINY", "hd5"},
                {"search --set=v --file /a:b", "hd5"},
                {"search --set=v --label 'Small Blocks'", "hd1"}};
  for (auto &c : either) {
    vorn_env_unset("v");
    EXPECT_EQ(vorn_test::run(c.line), VORN_ERR_NONE) << c.line << ": " << vorn_errmsg;
    const char *got = vorn_env_get("v");
    // The first three characters are the disk, whichever view was found: "hd5" and "hd5,apple2"
    // both give "hd5". This works because the disks have one-digit numbers.
    EXPECT_EQ(std::string(got ? got : "").substr(0, 3), c.disk) << c.line;
  }
  vorn_errno = VORN_ERR_NONE;
  vorn_test::take_output();
}

// Each driver is asked for "/" of every device: an HFS+ volume belongs to
// hfsplus alone, and hfsplus takes nothing else (the ISO 9660 view of the same
// image, FAT, plain HFS).
TEST(HfsplusProbe, OnlyItsOwnVolumesAreAccepted) {
  NEED_MACHINE();
  vorn_fs_t hfs = hfsplus_fs();
  std::vector<std::string> mine = {machine().iso_part, machine().small_part, "hd2", "hd3", "hd4",
                                   machine().tiny_part};
  std::vector<std::string> foreign = {"hd0", "hd1", "hd6", "hd7", "hd0,apple1", "hd0,apple2"};
  auto accepts = [](vorn_fs_t fs, const std::string &device) {
    vorn_device_t dev = vorn_device_open(device.c_str());
    EXPECT_NE(dev, nullptr) << device << ": " << vorn_errmsg;
    if (!dev)
      return false;
    vorn_errno = VORN_ERR_NONE;
    vorn_err_t err = fs->fs_dir(dev, "/", [](const char *, const vorn_dirhook_info *, void *) {
      return 1;
    }, nullptr);
    vorn_errno = VORN_ERR_NONE;
    (void)vorn_device_close(dev);  // the checks above decide
    return err == VORN_ERR_NONE;
  };
  vorn_fs_t fs;
  FOR_FILESYSTEMS(fs) {
    for (const std::string &d : mine)
      EXPECT_EQ(accepts(fs, d), fs == hfs) << fs->name << " on " << d;
  }
  for (const std::string &d : foreign) {
    vorn_device_t dev = vorn_device_open(d.c_str());
    ASSERT_NE(dev, nullptr) << d;
    vorn_err_t err = hfs->fs_dir(dev, "/", [](const char *, const vorn_dirhook_info *, void *) {
      return 1;
    }, nullptr);
    EXPECT_EQ(err, VORN_ERR_BAD_FS) << d << ": " << vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
    EXPECT_NE(vorn_fs_probe(dev), hfs) << d;
    vorn_errno = VORN_ERR_NONE;
    (void)vorn_device_close(dev);  // the checks above decide
  }
}

TEST(HfsplusMount, VolumeWithoutAttributesFileMounts) {
  NEED_MACHINE();
  // xorriso writes no attributes file.
  const bytes_t &vol = machine().vol;
  // Bytes 352 to 431 of the volume header are the 80-byte fork record of the attributes file.
  // Checking that they are zero makes sure the mount below really meets a volume without one.
  for (size_t i = 352; i < 432; i++)
    ASSERT_EQ(vol[1024 + i], 0) << "the volume has an attributes file";
  std::string disk = vorn_test::memdisk_put("noattr", vol);
  listing l = list_dir(disk, "/boot");
  EXPECT_EQ(l.err, VORN_ERR_NONE) << l.message;
  EXPECT_EQ(l.entries, expected_children("/boot"));
}

TEST(HfsplusMount, WrappedVolumeIsReadAtItsEmbeddedOffset) {
  NEED_MACHINE();
  if (!machine().wrapped)
    GTEST_SKIP() << "hformat is needed";
  bytes_t w = vorn_test::read_host(vorn_test::scratch_dir() + "/wrapped.img");
  // "BD" at byte 1024 is the signature of plain HFS, so the HFS+ volume cannot start at the
  // beginning of this disk and the driver has to add the embedded offset.
  ASSERT_EQ(w[1024], 'B');
  ASSERT_EQ(w[1025], 'D');
  expect_file("(hd4)/boot/vmlinuz-fake", host("/boot/vmlinuz-fake"));
  // 26 path components, each looked up in the catalog through that offset.
  expect_file("(hd4)/deep/level00/level01/level02/level03/level04/level05/level06/level07/"
              "level08/level09/level10/level11/level12/level13/level14/level15/level16/level17/"
              "level18/level19/level20/level21/level22/level23/bottom.txt",
              host("/deep/level00/level01/level02/level03/level04/level05/level06/level07/"
                   "level08/level09/level10/level11/level12/level13/level14/level15/level16/"
                   "level17/level18/level19/level20/level21/level22/level23/bottom.txt"));
}

TEST(HfsplusModule, OpenFileHoldsAModuleReference) {
  NEED_MACHINE();
  vorn_dl_t mod = vorn_dl_get("hfsplus");
  if (!mod)
    GTEST_SKIP() << "no module record for hfsplus in this build";
  int before = mod->ref_count;
  std::string name = "(" + machine().iso_part + ")/hello.txt";
  vorn_file_t f = vorn_file_open(name.c_str(), VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_EQ(mod->ref_count, before + 1);
  (void)vorn_file_close(f);  // the checks above decide
  EXPECT_EQ(mod->ref_count, before);
  name = "(" + machine().iso_part + ")/nope";
  EXPECT_EQ(vorn_file_open(name.c_str(), VORN_FILE_TYPE_CAT), nullptr);
  EXPECT_EQ(mod->ref_count, before);
  vorn_errno = VORN_ERR_NONE;
}

// ---- the decompression hooks ----------------------------------------------------

int hook_opens = 0;
// Marks the file as compressed without looking at its contents, which sends its reads to the other
// hook if one is set. The buffer comes from the kernel's allocator because the driver releases it
// there.
vorn_err_t mark_compressed(vorn_hfsplus_file *node) {
  hook_opens++;
  node->compressed = 1;
  node->cbuf = (char *)vorn_malloc(16);  // freed by close
  return VORN_ERR_NONE;
}
vorn_err_t refuse(vorn_hfsplus_file *) {
  return vorn_error(VORN_ERR_BAD_COMPRESSED_DATA, "refused by the test");
}
// A position at or behind the end returns first, which keeps size - pos from going below zero.
// Then the length is cut to what remains: with size 30, position 0 and length 4096 it returns 30.
vorn_ssize_t fill_x(vorn_hfsplus_file *node, vorn_off_t pos, vorn_size_t len, char *buf) {
  if (pos >= node->size)
    return 0;
  if (len > node->size - pos)
    len = node->size - pos;
  memset(buf, 'x', len);
  return (vorn_ssize_t)len;
}

TEST(HfsplusHooks, AnExtensionCanTakeOverCompressedFiles) {
  NEED_MACHINE();
  const std::string name = "(" + machine().iso_part + ")/hello.txt";
  // The hooks are global pointers that every open on an HFS+ volume sees. The test has to leave
  // both null, or later tests would read through them.
  vorn_hfsplus_open_compressed = mark_compressed;
  vorn_hfsplus_read_compressed = fill_x;
  vorn_test::read_result r = vorn_test::read_vorn_file(name);
  EXPECT_EQ(hook_opens, 1);
  EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  // hello.txt has 30 bytes, and the hooks leave the file's size as it is.
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), std::string(30, 'x'));

  // Without a read hook a compressed file maps its blocks through the
  // resource fork, which xorriso leaves empty.
  vorn_hfsplus_read_compressed = nullptr;
  r = vorn_test::read_vorn_file(name);
  EXPECT_EQ(r.err, VORN_ERR_READ_ERROR) << r.msg;
  EXPECT_NE(r.msg.find("no block found for the file id"), std::string::npos) << r.msg;

  vorn_hfsplus_open_compressed = refuse;
  r = vorn_test::read_vorn_file(name);
  EXPECT_EQ(r.err, VORN_ERR_BAD_COMPRESSED_DATA) << r.msg;
  vorn_hfsplus_open_compressed = nullptr;
  // With both hooks cleared, the same file must give its real bytes again.
  expect_file(name, host("/hello.txt"));
}

// ---- damaged volumes ------------------------------------------------------------

// Lists every directory and reads every file it can reach (bounded), the way
// a user poking at a broken disk would; it must end, whatever the damage.
void walk_everything(const std::string &device, const std::string &dir, int depth, int *budget) {
  // Two limits because damage can spoil the tree in two ways: a folder that contains itself makes
  // it endlessly deep, a bad leaf makes it endlessly wide. The root is depth 0, so at most seven
  // levels are listed. The budget is shared by the whole recursion through its pointer.
  if (depth > 6 || *budget <= 0)
    return;
  // The listing's error is not looked at: entries found before the damage are still followed.
  listing l = list_dir(device, dir);
  for (const entry &e : l.entries) {
    if (--*budget <= 0 || e.name == "." || e.name == "..")
      continue;
    std::string path = (dir == "/" ? "/" : dir + "/") + e.name;
    if (e.dir) {
      walk_everything(device, path, depth + 1, budget);
    } else {
      vorn_test::read_result r = vorn_test::read_vorn_file("(" + device + ")" + path);
      if (r.err) {
        // An error without a text would leave the user with no explanation.
        EXPECT_FALSE(r.msg.empty()) << path;
      }
    }
  }
}

// Damage after which success is as good as an error, as long as it ends.
constexpr int ANY_OUTCOME = -1;

struct damage {
  const char *kind;
  // Null when the damage takes no argument. For "overflow-missing" the test puts the identifier of
  // /big.bin in its place.
  const char *arg;
  bool fragmented;  // applied to the fragmented volume
  const char *op;   // "dir PATH" or "read PATH"
  // An int and not a vorn_err_t, so that it can hold ANY_OUTCOME as well.
  int err;          // the error expected, or ANY_OUTCOME
  const char *message;
};

// Runs the same damage with /dev/null as the output, only to learn the block number the tool
// prints. The text must match the driver's wording with both numbers in hex: identifier 23 and
// block 128 give 0x17 and 0x80.
std::string overflow_missing_message() {
  // The first overflow record of /big.bin starts at fork block 8 * ceil-ish
  // piece length; hfsimage.py prints it.
  std::string out = vorn_test::sh_output(machine().tool + " corrupt " +
                                         q(vorn_test::scratch_dir() + "/frag.vol") + " /dev/null " +
                                         "overflow-missing " +
                                         std::to_string(machine().ids.at("/big.bin")));
  char msg[128];
  snprintf(msg, sizeof(msg), "no block found for the file id 0x%x and the block offset 0x%x",
           machine().ids.at("/big.bin"), (unsigned)atoi(out.c_str()));
  return msg;
}

TEST(HfsplusDamage, EveryAccessToADamagedVolumeEndsInAnError) {
  NEED_MACHINE();
  static const std::string missing = overflow_missing_message();
  const damage cases[] = {
      {"signature", nullptr, false, "dir /", VORN_ERR_BAD_FS, "not a HFS+ filesystem"},
      {"blocksize", "1000", false, "dir /", VORN_ERR_BAD_FS, "not a HFS+ filesystem"},
      {"blocksize", "256", false, "dir /", VORN_ERR_BAD_FS, "not a HFS+ filesystem"},
      {"blocksize", "0", false, "dir /", VORN_ERR_BAD_FS, "not a HFS+ filesystem"},
      {"wrapper-no-embedded", nullptr, false, "dir /", VORN_ERR_BAD_FS, "not a HFS+ filesystem"},
      {"truncate", "1500", false, "dir /", VORN_ERR_BAD_FS, "not a HFS+ filesystem"},
      {"truncate", "8192", false, "dir /", VORN_ERR_BAD_FS, "not a HFS+ filesystem"},
      {"truncate", "3000000", false, "read /binary.dat", VORN_ERR_OUT_OF_RANGE, "outside"},
      {"catalog-extent", nullptr, false, "dir /", VORN_ERR_BAD_FS, "not a HFS+ filesystem"},
      {"catalog-nodesize", "0", false, "dir /", VORN_ERR_BAD_FS, "not a HFS+ filesystem"},
      {"catalog-nodesize", "13", false, "dir /", VORN_ERR_BAD_FS, "not a HFS+ filesystem"},
      {"catalog-root", "0x7fffffff", false, "dir /", VORN_ERR_BAD_FS, "couldn't read i-node"},
      {"extents-no-extents", nullptr, false, "dir /", VORN_ERR_READ_ERROR,
       "extra extents found in an extend overflow file"},
      {"index-loop", nullptr, false, "dir /", VORN_ERR_BAD_FS, "HFS+ btree loop"},
      {"leaf-loop", "/many", false, "dir /many", VORN_ERR_BAD_FS, "HFS+ btree loop"},
      {"leaf-loop", "/many", false, "read /many/entry-00299", VORN_ERR_BAD_FS,
       "HFS+ btree loop"},
      {"record-offsets", "/", false, "dir /", VORN_ERR_BAD_FS, "invalid HFS+ btree record"},
      {"record-overrun", "/boot", false, "dir /boot", VORN_ERR_BAD_FS,
       "invalid HFS+ btree record"},
      {"key-name-length", "/boot", false, "dir /boot", VORN_ERR_BAD_FS,
       "invalid HFS+ btree record"},
      // A key that the search compares is malformed: an error, not a match.
      {"key-name-length", "/boot", false, "read /boot/config.cfg", VORN_ERR_BAD_FS,
       "invalid HFS+ btree record"},
      {"num-records", "/boot", false, "dir /boot", ANY_OUTCOME, ""},
      {"node-kind", nullptr, false, "read /hello.txt", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"extent-beyond", "/binary.dat", false, "read /binary.dat", VORN_ERR_OUT_OF_RANGE,
       "outside"},
      {"fork-size", "/binary.dat", false, "read /binary.dat", VORN_ERR_READ_ERROR,
       "no block found for the file id"},
      {"symlink-huge", "/link-relative", false, "read /link-relative", VORN_ERR_BAD_FS,
       "symbolic link too long"},
      {"record-type", "/hello.txt", false, "read /hello.txt", VORN_ERR_FILE_NOT_FOUND,
       "not found"},
      {"overflow-missing", "17", true, "read /big.bin", VORN_ERR_READ_ERROR, missing.c_str()},
      {"overflow-loop", nullptr, true, "read /big.bin", VORN_ERR_READ_ERROR,
       "no block found for the file id"},
  };
  const std::string dir = vorn_test::scratch_dir();
  int n = 0;
  for (const damage &c : cases) {
    std::string what = std::string(c.kind) + (c.arg ? std::string(" ") + c.arg : "");
    SCOPED_TRACE(what);
    std::string in = dir + (c.fragmented ? "/frag.vol" : "/hfs.vol");
    std::string out = dir + "/damaged.vol";
    std::string arg = c.arg ? c.arg : "";
    if (strcmp(c.kind, "overflow-missing") == 0)
      arg = std::to_string(machine().ids.at("/big.bin"));
    ASSERT_TRUE(run_ok(machine().tool + " corrupt " + q(in) + " " + q(out) + " " + c.kind +
                       (arg.empty() ? "" : " " + q(arg))));
    std::string disk = vorn_test::memdisk_put("damaged" + std::to_string(n++),
                                              vorn_test::read_host(out));
    std::string op = c.op;
    std::string path = op.substr(op.find(' ') + 1);
    vorn_err_t err;
    std::string msg;
    if (op.rfind("dir ", 0) == 0) {
      listing l = list_dir(disk, path);
      err = l.err;
      msg = l.message;
    } else {
      vorn_test::read_result r = vorn_test::read_vorn_file("(" + disk + ")" + path);
      err = r.err;
      msg = r.msg;
    }
    if (c.err == ANY_OUTCOME) {
      EXPECT_TRUE(err == VORN_ERR_NONE || !msg.empty()) << msg;
    } else {
      EXPECT_EQ((int)err, c.err) << msg;
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
    }
    // Whatever else is reached on the damaged volume ends, with or without
    // an error.
    int budget = 400;
    walk_everything(disk, "/", 0, &budget);
    vorn_errno = VORN_ERR_NONE;
  }
}

TEST(HfsplusDamage, FileRecordWithModeZeroIsNotListed) {
  NEED_MACHINE();
  const std::string dir = vorn_test::scratch_dir();
  ASSERT_TRUE(run_ok(machine().tool + " corrupt " + q(dir + "/hfs.vol") + " " +
                     q(dir + "/mode0.vol") + " mode-zero /hello.txt"));
  std::string disk = vorn_test::memdisk_put("mode0", vorn_test::read_host(dir + "/mode0.vol"));
  listing l = list_dir(disk, "/");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
  std::vector<entry> want = expected_children("/");
  // erase() needs an iterator to a real element, so this relies on the manifest listing
  // /hello.txt.
  want.erase(std::find(want.begin(), want.end(), entry{"hello.txt", false}));
  EXPECT_EQ(l.entries, want);
  // The record has to be missing for lookups too, not only for listings.
  vorn_test::read_result r = vorn_test::read_vorn_file("(" + disk + ")/hello.txt");
  EXPECT_EQ(r.err, VORN_ERR_FILE_NOT_FOUND) << r.msg;
}

TEST(HfsplusDamage, FolderThatIsItsOwnAncestorEndsEveryWalk) {
  NEED_MACHINE();
  // /boot's record names the root's identifier: /boot lists the root, and so
  // does /boot/boot/boot; the walk goes by path components and ends.
  const std::string dir = vorn_test::scratch_dir();
  ASSERT_TRUE(run_ok(machine().tool + " corrupt " + q(dir + "/hfs.vol") + " " +
                     q(dir + "/cycle.vol") + " dir-cycle /boot"));
  std::string disk = vorn_test::memdisk_put("cycle", vorn_test::read_host(dir + "/cycle.vol"));
  listing l = list_dir(disk, "/boot/boot/boot");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
  EXPECT_EQ(l.entries, expected_children("/"));
  expect_file("(" + disk + ")/boot/boot/boot/hello.txt", host("/hello.txt"));
  int budget = 2000;
  // The root turns up again inside each /boot, so the tree has no bottom; the depth limit or the
  // budget, whichever is reached first, ends the walk.
  walk_everything(disk, "/", 0, &budget);
  vorn_errno = VORN_ERR_NONE;
}

TEST(HfsplusDamage, BrokenAttributesFileIsIgnored) {
  NEED_MACHINE();
  // A copy, because the volume in machine() is shared by all tests.
  bytes_t b = machine().vol;
  // An attributes fork whose only extent lies beyond the volume.
  const size_t fork = 1024 + 352;
  // The record opens with an eight-byte size, high byte first, so byte 6 counts in units of 256:
  // 0x10 * 256 = 4096. The extents begin at offset 16, with four bytes for the start block and
  // four for the count. The other bytes are already zero.
  b[fork + 6] = 0x10;           // 4096 bytes
  b[fork + 16] = 0x7f;          // first extent at block 0x7f000000
  b[fork + 23] = 2;             // two blocks
  std::string disk = vorn_test::memdisk_put("badattr", b);
  listing l = list_dir(disk, "/");
  EXPECT_EQ(l.err, VORN_ERR_NONE) << l.message;
  EXPECT_EQ(l.entries, expected_children("/"));
}

TEST(HfsplusDamage, TruncatedVolumesNeverReadPastTheirEnd) {
  NEED_MACHINE();
  // The memory disk aborts on any read beyond the image; the walk must end
  // in errors instead.
  const bytes_t &vol = machine().vol;
  int n = 0;
  // 512 and 1024 bytes end before the header begins and 2048 just after it. 200000 is no multiple
  // of 512, so that image ends inside a sector. The casts give the list a single type.
  for (size_t size : {(size_t)512, (size_t)1024, (size_t)2048, (size_t)4096, (size_t)65536,
                      (size_t)200000, vol.size() / 3, vol.size() / 2, vol.size() - 4096}) {
    SCOPED_TRACE(size);
    bytes_t b(vol.begin(), vol.begin() + size);
    std::string disk = vorn_test::memdisk_put("cut" + std::to_string(n++), b);
    int budget = 600;
    walk_everything(disk, "/", 0, &budget);
    vorn_errno = VORN_ERR_NONE;
    // Such a short piece holds no usable catalog, so mounting must fail. Longer pieces may mount,
    // and for them it is enough that the walk ends.
    if (size <= 4096) {
      listing l = list_dir(disk, "/");
      EXPECT_EQ(l.err, VORN_ERR_BAD_FS) << l.message;
    }
  }
}

}  // namespace
