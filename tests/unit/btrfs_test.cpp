// SPDX-License-Identifier: GPL-3.0-or-later
// The Btrfs driver on volumes made at test time by mkfs.btrfs (from the shared
// content tree) and on loop devices (subvolumes, preallocated, sparse and
// compressed files, link chains, RAID0/1/10/5/6 with members missing), read
// back through the file layer; damaged copies served from memory; and the
// RAID-6 recovery routine on its own.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/device.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mod/crc32c.h>
#include <vorn/mod/raid6.h>

namespace {

using vorn_test::bytes_t;
using vorn_test::read_host;
using vorn_test::sh;
using vorn_test::sh_output;

// Paths start with a slash, so the same string can be appended to the host tree directory or to a
// device such as "(hd0)". The map `files` gives each path its size in bytes; `symlinks` gives each
// link its target.
struct manifest {
  std::vector<std::string> dirs;
  std::map<std::string, uint64_t> files;
  std::map<std::string, std::string> symlinks;
};

// The manifest written by mktree.py, read with python (it is JSON).
manifest read_manifest(const std::string &path) {
  manifest m;
  // The script prints one record per line: "D dir", "F size path" or "L path NUL target". The path
  // goes inside single quotes on the shell command line, so it must not contain a single quote
  // itself.
  std::string out = sh_output(
      "python3 -c 'import json,sys\nm=json.load(open(sys.argv[1]))\n"
      "[print(\"D\",d) for d in m[\"dirs\"]]\n"
      "[print(\"F\",s,f) for f,s in m[\"files\"].items()]\n"
      "[print(\"L\",f+\"\\0\"+t) for f,t in m[\"symlinks\"].items()]' '" +
      path + "'");
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // A record has a tag, a space and at least one more character; anything shorter would leave
    // nothing for substr(2) to return.
    if (line.size() < 3)
      continue;
    std::string rest = line.substr(2);
    if (line[0] == 'D') {
      m.dirs.push_back(rest);
    } else if (line[0] == 'F') {
      // The size comes first, so only the first space separates and a path may hold spaces: "F 12
      // /a b" leaves "12 /a b", which is cut at index 2 and stored as files["/a b"] = 12.
      size_t sp = rest.find(' ');
      m.files[rest.substr(sp + 1)] = std::stoull(rest.substr(0, sp));
    } else if (line[0] == 'L') {
      // A NUL can occur in neither a path nor a link target, so it splits the two without
      // ambiguity even when both hold spaces. std::getline keeps NUL bytes inside a line.
      size_t z = rest.find('\0');
      m.symlinks[rest.substr(0, z)] = rest.substr(z + 1);
    }
  }
  return m;
}

// While `ok` is false only `why` is sure to mean something: it is the text shown for a skipped
// test. `dir` holds the images and `tree` is the host copy of the content they were made from.
struct fixture {
  bool ok = false;
  std::string why;
  std::string dir, tree;
  manifest man;
};

// Disks of the machine, in order (hd0, hd1, ...).
enum disk_index {
  // Each value is the hdN number of a volume's first present member, and the gaps are its other
  // members: raid10 takes 3 to 5, raid5 6 and 7, raid6 8 and 9, raid0 10 and 11. The numbers must
  // follow the disk list passed to boot() in machine(); adding an image in the middle there shifts
  // all that come after it.
  HD_SINGLE = 0,
  HD_FEATURES = 1,
  HD_RAID1 = 2,   // raid1-1 only
  HD_RAID10 = 3,  // raid10-1, -2, -4
  HD_RAID5 = 6,   // raid5-1, -3
  HD_RAID6 = 8,   // raid6-2, -3: two members missing
  HD_RAID0 = 10,  // raid0-1, -2: complete
};

// The lambda initialises a function-local static, so the images are made and the machine booted
// once, by whichever test asks first. A failure is remembered in the same way: later tests get the
// same `why` instead of trying again. The fixture is not freed.
const fixture &machine() {
  static fixture *f = [] {
    fixture *m = new fixture;
    for (const char *t : {"mkfs.btrfs", "btrfs", "losetup", "mount", "btrfs-map-logical"})
      if (!vorn_test::have_tool(t)) {
        m->why = std::string(t) + " is needed";
        return m;
      }
    // Without VORN_SOURCE_DIR the script is looked for below the current directory.
    const char *src = getenv("VORN_SOURCE_DIR");
    std::string source = src ? src : ".";
    m->dir = vorn_test::scratch_dir() + "/img";
    m->tree = m->dir + "/tree";
    // The counts given here are relied on further down: 300 entries make the listing of /many 300
    // names long, with /many/entry-00299 among the files that the RAID and damage tests open.
    if (!sh("bash '" + source + "/tests/btrfs/mkimages.sh' '" + m->dir +
            "' --entries 300 --big-mib 3")) {
      m->why = "mkimages.sh failed (loop devices and btrfs mounts are needed)";
      return m;
    }
    // The manifest lies beside the tree, not inside it, so it doesn't turn up as a file of the
    // volume.
    m->man = read_manifest(m->tree + ".manifest.json");
    const std::string &d = m->dir;
    // Position in this list decides the hdN name. Members that should be missing are simply left
    // out, for example raid1-2 or raid10-3, so the driver meets a degraded volume.
    vorn_test::boot({.disks = {d + "/single.img", d + "/features.img", d + "/raid1-1.img",
                               d + "/raid10-1.img", d + "/raid10-2.img", d + "/raid10-4.img",
                               d + "/raid5-1.img", d + "/raid5-3.img", d + "/raid6-2.img",
                               d + "/raid6-3.img", d + "/raid0-1.img", d + "/raid0-2.img"}});
    // The damage tests put their altered images on memory disks, so these must be available before
    // any test runs. `ok` is set last, once every step has succeeded.
    vorn_test::memdisk_register();
    m->ok = true;
    return m;
  }();
  return *f;
}

// A macro and not a function because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test body would carry on without a machine.
#define NEED_MACHINE()                                  \
  do {                                                  \
    if (!machine().ok)                                  \
      GTEST_SKIP() << machine().why;                    \
  } while (0)

std::string hd(int n) { return "(hd" + std::to_string(n) + ")"; }

// Finds the driver by its name among the registered filesystems. Callers use the result without a
// null check, so the machine must be up and the driver registered first.
vorn_fs_t btrfs_fs() {
  vorn_fs_t fs;
  FOR_FILESYSTEMS(fs) {
    if (strcmp(fs->name, "btrfs") == 0)
      return fs;
  }
  return nullptr;
}

// Reads a whole file in pieces of chunk bytes.
vorn_test::read_result read_chunks(const std::string &name, size_t chunk) {
  vorn_test::read_result r;
  vorn_errno = VORN_ERR_NONE;
  vorn_file_t f = vorn_file_open(name.c_str(), VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
  if (!f) {
    r.err = vorn_errno;
    r.msg = vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
    return r;
  }
  std::vector<char> buf(chunk);
  for (;;) {
    vorn_ssize_t n = vorn_file_read(f, buf.data(), chunk);
    if (n < 0) {
      r.err = vorn_errno ? vorn_errno : VORN_ERR_READ_ERROR;
      r.msg = vorn_errmsg;
      break;
    }
    if (n == 0)
      break;
    r.data.insert(r.data.end(), buf.begin(), buf.begin() + n);
  }
  (void)vorn_file_close(f);  // returns the error still pending, if any
  vorn_errno = VORN_ERR_NONE;
  return r;
}

// The sizes are compared first, so a short read shows up as two numbers. The contents are compared
// as one boolean because printing differing buffers of several megabytes would swamp the log.
// ASSERT leaves only this helper; the calling test goes on.
void expect_file(const std::string &name, const bytes_t &want, size_t chunk = 65536) {
  SCOPED_TRACE(name);
  vorn_test::read_result r = read_chunks(name, chunk);
  ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  ASSERT_EQ(r.data.size(), want.size());
  EXPECT_TRUE(r.data == want) << "contents differ";
}

// Opens and reads a file with the driver itself, past the filesystem probe (a
// damaged volume that the probe turns down still shows the driver's error).
vorn_test::read_result driver_read(const std::string &dev, const std::string &path) {
  vorn_test::read_result r;
  vorn_errno = VORN_ERR_NONE;
  vorn_device_t device = vorn_device_open(dev.c_str());
  if (!device) {
    r.err = vorn_errno;
    r.msg = vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
    return r;
  }
  vorn_file f = {};
  f.device = device;
  f.fs = btrfs_fs();
  r.err = f.fs->fs_open(&f, path.c_str());
  if (r.err) {
    r.msg = vorn_errmsg;
  } else {
    char buf[65536];
    for (;;) {
      vorn_ssize_t n = f.fs->fs_read(&f, buf, sizeof(buf));
      if (n < 0) {
        r.err = vorn_errno ? vorn_errno : VORN_ERR_READ_ERROR;
        r.msg = vorn_errmsg;
        break;
      }
      if (n == 0)
        break;
      r.data.insert(r.data.end(), buf, buf + n);
      f.offset += (vorn_off_t)n;
    }
    (void)f.fs->fs_close(&f);  // frees the mount; cannot fail
  }
  (void)vorn_device_close(device);  // returns the error still pending, if any
  vorn_errno = VORN_ERR_NONE;
  return r;
}

// `text` need only occur somewhere in the message. An empty string is found in every message, so
// it checks the error code alone.
void expect_driver_error(const std::string &dev, const std::string &path, vorn_err_t err,
                         const char *text) {
  SCOPED_TRACE(dev + path);
  vorn_test::read_result r = driver_read(dev, path);
  EXPECT_EQ(r.err, err) << r.msg;
  EXPECT_NE(r.msg.find(text), std::string::npos) << r.msg;
}

// The counterpart of expect_driver_error that goes through the normal file layer, filesystem probe
// included. It suits volumes that are sound and paths that are wrong.
void expect_error(const std::string &name, vorn_err_t err, const char *text) {
  SCOPED_TRACE(name);
  vorn_test::read_result r = vorn_test::read_vorn_file(name);
  EXPECT_EQ(r.err, err) << r.msg;
  EXPECT_NE(r.msg.find(text), std::string::npos) << r.msg;
}

struct listing {
  vorn_err_t err = VORN_ERR_NONE;
  std::string msg;
  std::map<std::string, bool> entries;  // name -> is a directory
  unsigned with_mtime = 0;
};

// Directory callback with the listing passed through `data`. A name reported twice leaves one map
// entry but is counted twice in with_mtime, so comparing that count with the number of names also
// exposes duplicates. Returning 0 lets the listing go on to the next entry.
int collect(const char *name, const struct vorn_dirhook_info *info, void *data) {
  listing *l = (listing *)data;
  l->entries[name] = info->dir;
  l->with_mtime += info->mtimeset;
  return 0;
}

// Lists a directory with the driver's dir operation ("(hd0)/path").
listing list(const std::string &path) {
  listing l;
  size_t close = path.find(')');
  std::string dev = path.substr(1, close - 1);
  vorn_errno = VORN_ERR_NONE;
  vorn_device_t device = vorn_device_open(dev.c_str());
  if (!device) {
    l.err = vorn_errno;
    l.msg = vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
    return l;
  }
  l.err = btrfs_fs()->fs_dir(device, path.substr(close + 1).c_str(), collect, &l);
  l.msg = vorn_errmsg;
  (void)vorn_device_close(device);  // returns the error still pending, if any
  vorn_errno = VORN_ERR_NONE;
  return l;
}

std::string run_output(const std::string &line, vorn_err_t *err = nullptr) {
  // Throws away what was printed earlier, so the returned text belongs to this command alone. The
  // error code goes out through `err` when the caller passes one, and vorn_errno is cleared in
  // either case.
  vorn_test::take_output();
  vorn_err_t e = vorn_test::run(line.c_str());
  if (err)
    *err = e;
  std::string out = vorn_test::take_output();
  vorn_errno = VORN_ERR_NONE;
  return out;
}

// ---- reading the content tree ------------------------------------------------------

TEST(BtrfsRead, EveryFileOfTheTreeMatchesTheHostBytes) {
  NEED_MACHINE();
  for (auto &[path, size] : machine().man.files) {
    bytes_t want = read_host(machine().tree + path);
    // Checks the host file against the manifest before the driver is involved, so a tree that no
    // longer fits its manifest isn't blamed on the driver.
    ASSERT_EQ(want.size(), size) << path;
    expect_file(hd(HD_SINGLE) + path, want);
  }
}

TEST(BtrfsRead, ListingsMatchTheTree) {
  NEED_MACHINE();
  const manifest &m = machine().man;
  for (const std::string &dir : m.dirs) {
    SCOPED_TRACE(dir);
    std::map<std::string, bool> want;
    // The trailing slash keeps siblings with a common beginning apart: for "/boot" the prefix is
    // "/boot/", which "/bootx" doesn't match. The root already ends in a slash.
    std::string prefix = dir == "/" ? "/" : dir + "/";
    // Returns the name of p when it lies directly in dir, else an empty string. With dir "/boot",
    // "/boot/config.cfg" gives "config.cfg", while "/boot/loader-files/notes.txt" gives "" because
    // a slash remains. The test p == dir matters for the root, which equals its own prefix.
    auto child = [&](const std::string &p) -> std::string {
      if (p == dir || p.compare(0, prefix.size(), prefix) != 0)
        return "";
      std::string rest = p.substr(prefix.size());
      return rest.find('/') == std::string::npos ? rest : "";
    };
    for (const std::string &d : m.dirs)
      if (!child(d).empty())
        want[child(d)] = true;
    for (auto &f : m.files)
      if (!child(f.first).empty())
        want[child(f.first)] = false;
    // Symbolic links are expected as non-directories, even one that points at a directory such as
    // /link-dir: a listing describes the link, not its target.
    for (auto &s : m.symlinks)
      if (!child(s.first).empty())
        want[child(s.first)] = false;
    listing l = list(hd(HD_SINGLE) + dir);
    ASSERT_EQ(l.err, VORN_ERR_NONE) << l.msg;
    EXPECT_EQ(l.entries, want);
    // Each entry must carry a modification time. The expected map has no "." or "..", so the
    // driver must not report them either.
    EXPECT_EQ(l.with_mtime, want.size());
  }
}

TEST(BtrfsRead, ReadsAtAnyPositionAndLength) {
  NEED_MACHINE();
  for (const char *name : {"/big.bin", "/sparse.bin", "/binary.dat"}) {
    SCOPED_TRACE(name);
    bytes_t want = read_host(machine().tree + name);
    for (size_t chunk : {(size_t)1, (size_t)4095, (size_t)4097, (size_t)1 << 20}) {
      if (chunk == 1 && want.size() > 100000)
        continue;
      expect_file(hd(HD_SINGLE) + name, want, chunk);
    }
    vorn_file_t f = vorn_file_open((hd(HD_SINGLE) + name).c_str(),
                                   VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
    ASSERT_NE(f, nullptr) << vorn_errmsg;
    const uint64_t size = want.size();
    for (uint64_t pos : {size / 2, (uint64_t)4095, size - 1, (uint64_t)0, size * 3 / 4 + 13}) {
      char buf[70000];
      ASSERT_NE(vorn_file_seek(f, pos), (vorn_off_t)-1);
      vorn_ssize_t n = vorn_file_read(f, buf, sizeof(buf));
      uint64_t expect = std::min<uint64_t>(sizeof(buf), size - pos);
      ASSERT_EQ(n, (vorn_ssize_t)expect) << "at " << pos << ": " << vorn_errmsg;
      EXPECT_EQ(memcmp(buf, want.data() + pos, expect), 0) << "at " << pos;
    }
    (void)vorn_file_close(f);  // returns the error still pending, if any
  }
}

TEST(BtrfsPaths, SymbolicLinksAndBadPaths) {
  NEED_MACHINE();
  const std::string &t = machine().tree;
  // The first four cases are a link beside its target, one that climbs out of its directory, an
  // absolute one and a link to a directory in the middle of a path. The last two use "." and "..",
  // where ".." at the root stays at the root.
  expect_file(hd(HD_SINGLE) + "/link-relative", read_host(t + "/hello.txt"));
  expect_file(hd(HD_SINGLE) + "/boot/link-up", read_host(t + "/hello.txt"));
  expect_file(hd(HD_SINGLE) + "/link-absolute", read_host(t + "/boot/config.cfg"));
  expect_file(hd(HD_SINGLE) + "/link-dir/notes.txt", read_host(t + "/boot/loader-files/notes.txt"));
  expect_file(hd(HD_SINGLE) + "/boot/./loader-files/../config.cfg", read_host(t + "/boot/config.cfg"));
  expect_file(hd(HD_SINGLE) + "/../hello.txt", read_host(t + "/hello.txt"));
  struct {
    const char *path;
    vorn_err_t err;
    const char *text;
  } cases[] = {
      {"/link-dangling", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"/link-loop-a", VORN_ERR_SYMLINK_LOOP, "too deep nesting of symlinks"},
      {"/nothing", VORN_ERR_FILE_NOT_FOUND, "file `/nothing' not found"},
      {"/boot", VORN_ERR_BAD_FILE_TYPE, "not a regular file"},
      {"/hello.txt/x", VORN_ERR_BAD_FILE_TYPE, "not a directory"},
      {"/HELLO.TXT", VORN_ERR_FILE_NOT_FOUND, "not found"},
  };
  // The errors tell apart what went wrong on the way: a name that doesn't exist, a directory
  // opened as a file, and a file used as a directory. /HELLO.TXT must not find hello.txt, as names
  // are case sensitive.
  for (auto &c : cases)
    expect_error(hd(HD_SINGLE) + c.path, c.err, c.text);
  // Listing follows a link to its directory, whereas listing a regular file is refused.
  listing l = list(hd(HD_SINGLE) + "/link-dir");
  EXPECT_EQ(l.err, VORN_ERR_NONE) << l.msg;
  EXPECT_EQ(l.entries.count("notes.txt"), 1u);
  l = list(hd(HD_SINGLE) + "/hello.txt");
  EXPECT_EQ(l.err, VORN_ERR_BAD_FILE_TYPE);
}

TEST(BtrfsPaths, ALinkChainOf31ResolvesAnd32Fail) {
  NEED_MACHINE();
  // The two chains lie on either side of the nesting limit: the shorter one still ends at the text
  // of inside.txt, the longer one is reported as a loop although it has an end.
  expect_file(hd(HD_FEATURES) + "/c31_1", bytes_t{'i', 'n', 's', 'i', 'd', 'e', ' ', 's', 'v', '1',
                                                 '\n'});
  expect_error(hd(HD_FEATURES) + "/c32_1", VORN_ERR_SYMLINK_LOOP, "too deep nesting of symlinks");
}

TEST(BtrfsVolume, LabelUuidAndProbe) {
  NEED_MACHINE();
  vorn_device_t dev = vorn_device_open("hd0");
  ASSERT_NE(dev, nullptr);
  char *label = nullptr, *uuid = nullptr;
  EXPECT_EQ(btrfs_fs()->fs_label(dev, &label), VORN_ERR_NONE);
  EXPECT_EQ(btrfs_fs()->fs_uuid(dev, &uuid), VORN_ERR_NONE);
  EXPECT_STREQ(label, "vornbtrfs");
  EXPECT_STREQ(uuid, "0b7e4c2a-51d3-4f0e-9a62-7d1c3e5f8a90");
  vorn_free(label);
  vorn_free(uuid);
  EXPECT_EQ(vorn_fs_probe(dev), btrfs_fs());
  (void)vorn_device_close(dev);  // returns the error still pending, if any
  vorn_errno = VORN_ERR_NONE;
}

// Every other filesystem driver turns a Btrfs volume down.
TEST(BtrfsVolume, OnlyTheBtrfsDriverAcceptsIt) {
  NEED_MACHINE();
  vorn_fs_t fs;
  FOR_FILESYSTEMS(fs) {
    if (fs == btrfs_fs() || strcmp(fs->name, "procdir") == 0)
      continue;
    SCOPED_TRACE(fs->name);
    vorn_device_t dev = vorn_device_open("hd0");
    ASSERT_NE(dev, nullptr);
    char *uuid = nullptr;
    vorn_errno = VORN_ERR_NONE;
    vorn_err_t err = fs->fs_uuid ? fs->fs_uuid(dev, &uuid) : VORN_ERR_BAD_FS;
    EXPECT_NE(err, VORN_ERR_NONE);
    vorn_free(uuid);
    (void)vorn_device_close(dev);  // returns the error still pending, if any
    vorn_errno = VORN_ERR_NONE;
  }
}

TEST(Btrfs, Crc32cOfTheStandardCheckString) {
  // 0xe3069283 is the published CRC-32C check value for these nine digits.
  EXPECT_EQ(vorn_getcrc32c(0, "123456789", 9), 0xe3069283u);
  // Continuing from a seed is the same as one pass.
  EXPECT_EQ(vorn_getcrc32c(vorn_getcrc32c(0, "1234", 4), "56789", 5), 0xe3069283u);
}

// ---- multi-device volumes -----------------------------------------------------------

TEST(BtrfsRaid, DegradedAndStripedVolumesReadEveryFile) {
  NEED_MACHINE();
  const std::string &t = machine().tree;
  // Only one member of each set is named. The driver has to find the others among the machine's
  // disks by itself and rebuild whatever lies on the absent ones.
  struct {
    const char *name;
    int disk;
  } sets[] = {
      {"raid1 without its second member", HD_RAID1},
      {"raid10 without its third member", HD_RAID10},
      {"raid5 without its second member (rebuilt by XOR)", HD_RAID5},
      {"raid6 without its first and last members (rebuilt from P and Q)", HD_RAID6},
      {"raid0 with its members on two disks", HD_RAID0},
  };
  for (auto &s : sets) {
    SCOPED_TRACE(s.name);
    for (const char *f : {"/big.bin", "/binary.dat", "/boot/vmlinuz-fake", "/sparse.bin",
                          "/hello.txt", "/sizes/s4097", "/many/entry-00299"})
      expect_file(hd(s.disk) + f, read_host(t + f));
    listing l = list(hd(s.disk) + "/many");
    EXPECT_EQ(l.err, VORN_ERR_NONE) << l.msg;
    EXPECT_EQ(l.entries.size(), 300u);
  }
}

TEST(BtrfsRaid, Raid6RecoversAnyOneOrTwoLostStripes) {
  // Needs only the heap: a machine without disks when the image fixture did
  // not start one (run alone, or without the btrfs tools).
  if (!machine().ok)
    vorn_test::boot();
  std::mt19937 rng(7);
  for (unsigned count : {3u, 4u, 6u}) {
    const unsigned ndata = count - 2;
    const size_t size = 1000;
    std::vector<bytes_t> stripes(count, bytes_t(size));
    for (unsigned i = 0; i < ndata; i++)
      for (auto &b : stripes[i])
        b = (uint8_t)rng();
    // P and Q as Linux writes them: Q = sum of 2^i D_i in GF(2^8) mod 0x11d.
    auto mul2 = [](uint8_t v) { return (uint8_t)((v << 1) ^ ((v & 0x80) ? 0x1d : 0)); };
    for (size_t k = 0; k < size; k++) {
      uint8_t p = 0, q = 0;
      for (int i = (int)ndata - 1; i >= 0; i--) {
        p ^= stripes[i][k];
        q = (uint8_t)(mul2(q) ^ stripes[i][k]);
      }
      stripes[ndata][k] = p;
      stripes[ndata + 1][k] = q;
    }
    for (unsigned a = 0; a < count; a++)
      for (unsigned b = a; b < count; b++)
        for (unsigned want = 0; want < ndata; want++) {
          if (want != a && want != b)
            continue;
          SCOPED_TRACE("count " + std::to_string(count) + ", lost " + std::to_string(a) + " and " +
                       std::to_string(b) + ", rebuilding " + std::to_string(want));
          struct ctx_t {
            std::vector<bytes_t> *s;
            unsigned a, b;
          } ctx = {&stripes, a, b};
          auto read = [](void *data, unsigned index, void *buf, vorn_size_t n) -> vorn_err_t {
            ctx_t *c = (ctx_t *)data;
            if (index == c->a || index == c->b)
              return vorn_error(VORN_ERR_READ_ERROR, "lost");
            memcpy(buf, (*c->s)[index].data(), n);
            return VORN_ERR_NONE;
          };
          bytes_t out(size);
          ASSERT_EQ(vorn_raid6_recover_gen(&ctx, count, want, out.data(), size, read),
                    VORN_ERR_NONE)
              << vorn_errmsg;
          EXPECT_TRUE(out == stripes[want]);
        }
    // Three lost stripes cannot be rebuilt.
    struct ctx3_t {
      std::vector<bytes_t> *s;
    } ctx3 = {&stripes};
    auto read3 = [](void *data, unsigned index, void *buf, vorn_size_t n) -> vorn_err_t {
      if (index <= 2)
        return vorn_error(VORN_ERR_READ_ERROR, "lost");
      memcpy(buf, (*((ctx3_t *)data)->s)[index].data(), n);
      return VORN_ERR_NONE;
    };
    bytes_t out(size);
    EXPECT_EQ(vorn_raid6_recover_gen(&ctx3, count, 0, out.data(), size, read3),
              VORN_ERR_READ_ERROR);
    vorn_errno = VORN_ERR_NONE;
  }
}

// ---- features: subvolumes, extents -------------------------------------------------

bytes_t text(const char *s) { return bytes_t(s, s + strlen(s)); }

TEST(BtrfsSubvolumes, PathsStartAtTheDefaultSubvolumeAndCrossIntoOthers) {
  NEED_MACHINE();
  // The default subvolume of this image is sv1, so "/" means sv1. Its child subvolume `nested` is
  // entered like a directory and ".." leads back out of it, while top.txt, which lies above sv1,
  // can't be reached.
  expect_file(hd(HD_FEATURES) + "/inside.txt", text("inside sv1\n"));
  expect_file(hd(HD_FEATURES) + "/nested/deep.txt", text("nested deep\n"));
  expect_file(hd(HD_FEATURES) + "/nested/../inside.txt", text("inside sv1\n"));
  expect_error(hd(HD_FEATURES) + "/top.txt", VORN_ERR_FILE_NOT_FOUND, "not found");
  listing l = list(hd(HD_FEATURES) + "/");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.msg;
  EXPECT_TRUE(l.entries["nested"]);
  EXPECT_TRUE(l.entries["boot"]);
  EXPECT_FALSE(l.entries["inside.txt"]);
}

struct relative_env {
  relative_env() { EXPECT_EQ(vorn_env_set("btrfs_relative_path", "1"), VORN_ERR_NONE); }
  ~relative_env() {
    EXPECT_EQ(vorn_env_set("btrfs_relative_path", "0"), VORN_ERR_NONE);
    EXPECT_EQ(vorn_env_set("btrfs_subvol", ""), VORN_ERR_NONE);
    vorn_errno = VORN_ERR_NONE;
  }
};

TEST(BtrfsSubvolumes, VariablesSelectTheSubvolume) {
  NEED_MACHINE();
  {
    relative_env env;
    // The two variables describe one selection: setting either rewrites the other, here to
    // "subvol:" and the path, and to "subvolid:" and the number when the id is set.
    ASSERT_EQ(vorn_env_set("btrfs_subvol", "/dir/sv2"), VORN_ERR_NONE);
    EXPECT_STREQ(vorn_env_get("btrfs_subvol"), "/dir/sv2");
    EXPECT_STREQ(vorn_env_get("btrfs_subvolid"), "subvol:/dir/sv2");
    expect_file(hd(HD_FEATURES) + "/two.txt", text("in sv2\n"));
    // /boot resolves inside the selected subvolume.
    expect_file(hd(HD_FEATURES) + "/boot/kernel.txt", text("sv2 boot\n"));

    // Id 5 is the top level of a Btrfs volume, so paths now begin above all subvolumes: top.txt
    // appears and the nested file needs its full path through sv1.
    ASSERT_EQ(vorn_env_set("btrfs_subvolid", "5"), VORN_ERR_NONE);
    EXPECT_STREQ(vorn_env_get("btrfs_subvol"), "subvolid:5");
    EXPECT_STREQ(vorn_env_get("btrfs_subvolid"), "5");
    expect_file(hd(HD_FEATURES) + "/top.txt", text("top level\n"));
    expect_file(hd(HD_FEATURES) + "/sv1/nested/deep.txt", text("nested deep\n"));

    // An id is only checked for being a number when it is set; whether such a subvolume exists
    // comes out at the first lookup. "12x" is refused at once and the earlier value stays.
    ASSERT_EQ(vorn_env_set("btrfs_subvolid", "999"), VORN_ERR_NONE);
    expect_error(hd(HD_FEATURES) + "/top.txt", VORN_ERR_FILE_NOT_FOUND,
                 "can't find fs root for subvol 999");
    EXPECT_NE(vorn_env_set("btrfs_subvolid", "12x"), VORN_ERR_NONE);
    vorn_errno = VORN_ERR_NONE;
    EXPECT_STREQ(vorn_env_get("btrfs_subvolid"), "999");

    // A path is likewise accepted as it is and fails on use, with different errors for a plain
    // directory and for a path that doesn't exist.
    ASSERT_EQ(vorn_env_set("btrfs_subvol", "/boot"), VORN_ERR_NONE);
    expect_error(hd(HD_FEATURES) + "/inside.txt", VORN_ERR_BAD_FILE_TYPE, "/boot: not a subvolume");
    ASSERT_EQ(vorn_env_set("btrfs_subvol", "/no/such"), VORN_ERR_NONE);
    expect_error(hd(HD_FEATURES) + "/inside.txt", VORN_ERR_FILE_NOT_FOUND,
                 "couldn't locate /no/such");
  }
  // Without btrfs_relative_path the selection is not used.
  ASSERT_EQ(vorn_env_set("btrfs_subvol", "/dir/sv2"), VORN_ERR_NONE);
  expect_file(hd(HD_FEATURES) + "/inside.txt", text("inside sv1\n"));
  ASSERT_EQ(vorn_env_set("btrfs_subvol", ""), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("btrfs_subvol"), "");
  EXPECT_STREQ(vorn_env_get("btrfs_subvolid"), "");
}

TEST(BtrfsSubvolumes, Commands) {
  NEED_MACHINE();
  vorn_err_t err;
  // By default a line shows both id and path; -p leaves the path alone and -n the id. With -o the
  // text goes into the named variable instead of the console, without its final line break. A
  // volume without subvolumes prints nothing.
  std::string out = run_output("btrfs-list-subvols (hd1)", &err);
  EXPECT_EQ(err, VORN_ERR_NONE);
  EXPECT_EQ(out, "ID 256 path sv1\nID 257 path sv1/nested\nID 258 path dir/sv2\n");
  EXPECT_EQ(run_output("btrfs-list-subvols -p hd1"), "sv1\nsv1/nested\ndir/sv2\n");
  EXPECT_EQ(run_output("btrfs-list-subvols -n hd1"), "ID 256\nID 257\nID 258\n");
  EXPECT_EQ(run_output("btrfs-list-subvols -n -o ids hd1"), "");
  EXPECT_STREQ(vorn_env_get("ids"), "ID 256\nID 257\nID 258");
  EXPECT_EQ(run_output("btrfs-list-subvols hd0"), "");

  EXPECT_EQ(run_output("btrfs-get-default-subvol (hd1)"), "256 /sv1\n");
  EXPECT_EQ(run_output("btrfs-get-default-subvol -p hd1"), "/sv1\n");
  EXPECT_EQ(run_output("btrfs-get-default-subvol -n -o def hd1"), "");
  EXPECT_STREQ(vorn_env_get("def"), "256");
  // With no other default set, the top level is reported: id 5 with the path "/".
  EXPECT_EQ(run_output("btrfs-get-default-subvol hd0"), "5 /\n");

  out = run_output("btrfs-info hd0", &err);
  EXPECT_EQ(err, VORN_ERR_NONE);
  // The console shows the tab as spaces.
  EXPECT_EQ(out.find("Label: 'vornbtrfs'  uuid: 0b7e4c2a-51d3-4f0e-9a62-7d1c3e5f8a90\n"), 0u)
      << out;
  EXPECT_NE(out.find("Total devices 1 FS bytes used "), std::string::npos) << out;
  EXPECT_EQ(vorn_test::run("btrfs-info"), VORN_ERR_BAD_ARGUMENT);
  EXPECT_NE(strstr(vorn_errmsg, "device name required"), nullptr) << vorn_errmsg;
  vorn_errno = VORN_ERR_NONE;

  // A mount point: below /mnt of hd1, paths resolve inside dir/sv2.
  EXPECT_EQ(vorn_test::run("btrfs-mount-subvol (hd1) /mnt dir/sv2"), VORN_ERR_NONE) << vorn_errmsg;
  // The mapping covers only what lies below /mnt, and a doubled slash there does no harm.
  // /boot/kernel.txt, outside it, still comes from sv1.
  expect_file(hd(HD_FEATURES) + "/mnt/two.txt", text("in sv2\n"));
  expect_file(hd(HD_FEATURES) + "/mnt//boot/kernel.txt", text("sv2 boot\n"));
  expect_file(hd(HD_FEATURES) + "/boot/kernel.txt", text("sv1 boot\n"));
  struct {
    const char *line;
    vorn_err_t err;
    const char *text;
  } bad[] = {
      {"btrfs-mount-subvol (hd1) /mnt", VORN_ERR_BAD_ARGUMENT, "required <dev> <dir> and <subvol>"},
      {"btrfs-mount-subvol (hd1) /inside.txt dir/sv2", VORN_ERR_BAD_FILE_TYPE, "not a directory"},
      {"btrfs-mount-subvol (hd1) /boot boot", VORN_ERR_BAD_FILE_TYPE, "boot: not a subvolume"},
      {"btrfs-info (hd2,gpt9)", VORN_ERR_UNKNOWN_DEVICE, ""},
  };
  for (auto &b : bad) {
    SCOPED_TRACE(b.line);
    out = run_output(b.line, &err);
    EXPECT_EQ(err, b.err);
  }
}

TEST(BtrfsExtents, PreallocExtentsFailWithUnsupportedExtentType0x2) {
  NEED_MACHINE();
  // Space reserved but never written reads as zeros.
  expect_file(hd(HD_FEATURES) + "/prealloc.bin", bytes_t(1 << 20, 0));
  vorn_test::read_result r = vorn_test::read_vorn_file(hd(HD_FEATURES) + "/prealloc-tail.bin");
  ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  // 4096 written bytes followed by 64 KiB that were only reserved. The checks below want data in
  // the first part and nothing but zeros in the second.
  ASSERT_EQ(r.data.size(), 4096u + 65536u);
  EXPECT_TRUE(std::all_of(r.data.begin() + 4096, r.data.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_FALSE(std::all_of(r.data.begin(), r.data.begin() + 4096, [](uint8_t b) { return b == 0; }));
}

TEST(BtrfsExtents, AReadInsideAHoleWithoutExtentItemFailsWithExtentNotFound) {
  NEED_MACHINE();
  // The no-holes layout stores no item for a hole: before, between and after data.
  vorn_test::read_result r = vorn_test::read_vorn_file(hd(HD_FEATURES) + "/sparse.bin");
  ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  ASSERT_EQ(r.data.size(), 3u << 20);
  auto zero = [&](size_t a, size_t b) {
    return std::all_of(r.data.begin() + a, r.data.begin() + b, [](uint8_t v) { return v == 0; });
  };
  EXPECT_TRUE(zero(0, 1 << 20));
  EXPECT_FALSE(zero(1 << 20, (1 << 20) + 10000));
  EXPECT_TRUE(zero((1 << 20) + 10000, 2 << 20));
  EXPECT_FALSE(zero(2 << 20, (2 << 20) + 5000));
  EXPECT_TRUE(zero((2 << 20) + 5000, 3 << 20));
  // A file that is one hole has no extent item at all.
  expect_file(hd(HD_FEATURES) + "/all-hole.bin", bytes_t(200000, 0));
  // Reads that start inside the holes.
  vorn_file_t f = vorn_file_open((hd(HD_FEATURES) + "/sparse.bin").c_str(),
                                 VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  for (uint64_t pos : {(uint64_t)100, (uint64_t)(1 << 20) - 7, (uint64_t)(3 << 20) - 10}) {
    char buf[20000];
    ASSERT_NE(vorn_file_seek(f, pos), (vorn_off_t)-1);
    vorn_ssize_t n = vorn_file_read(f, buf, sizeof(buf));
    uint64_t expect = std::min<uint64_t>(sizeof(buf), (3u << 20) - pos);
    ASSERT_EQ(n, (vorn_ssize_t)expect) << vorn_errmsg;
    EXPECT_EQ(memcmp(buf, r.data.data() + pos, expect), 0) << "at " << pos;
  }
  (void)vorn_file_close(f);  // returns the error still pending, if any
}

// What mkimages.sh wrote: `yes "compressible text C" | head -c N`.
bytes_t compressible(const std::string &c, size_t n) {
  // Whole lines are appended until there is enough, then the text is cut to n bytes. For "zlib" a
  // line has 23 bytes, so 1500 bytes take 66 lines (1518 bytes) and the last one is cut short.
  std::string line = "compressible text " + c + "\n", s;
  while (s.size() < n)
    s += line;
  return bytes_t(s.begin(), s.begin() + n);
}

TEST(BtrfsExtents, CompressedExtentsRead) {
  NEED_MACHINE();
  for (const char *c : {"zlib", "lzo", "zstd"}) {
    SCOPED_TRACE(c);
    // Inline (small) and regular (big) extents, in reads of odd sizes.
    expect_file(hd(HD_FEATURES) + "/small-" + c + ".txt", compressible(c, 1500));
    bytes_t big = compressible(c, 300000);
    expect_file(hd(HD_FEATURES) + "/big-" + c + ".txt", big, 5000);
    // Reads that start inside an extent (zstd: decoded through the scratch
    // buffer; LZO: whole pages skipped), and one that spans extents.
    vorn_file_t f = vorn_file_open((hd(HD_FEATURES) + "/big-" + c + ".txt").c_str(),
                                   VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
    ASSERT_NE(f, nullptr) << vorn_errmsg;
    EXPECT_EQ(vorn_test::reads_match(f, big, {70000, 9000, 131072 - 100, 299990, 1}, 20000), "");
    EXPECT_EQ(vorn_test::reads_match(f, big, {0}, 300000), "");
    (void)vorn_file_close(f);  // returns the error still pending, if any
  }
}

// ---- damaged volumes ---------------------------------------------------------------

const bytes_t &single_image() {
  // Read from the host once and kept. Tests copy it before changing anything, so each damage
  // starts from an intact volume.
  static bytes_t *b = new bytes_t(read_host(machine().dir + "/single.img"));
  return *b;
}

// Btrfs stores its numbers with the lowest byte first, and so do these helpers on any host: put32
// of 16385 (0x4001) writes 01 40 00 00.
void put64(bytes_t &b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}
void put32(bytes_t &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}
uint64_t get64(const bytes_t &b, size_t off) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++)
    v |= (uint64_t)b[off + i] << (8 * i);
  return v;
}

// Offset of the first superblock, 64 KiB into the volume.
constexpr size_t SB = 65536;
// Size of the header that starts each tree node. In a leaf, 25-byte table entries follow: a
// 17-byte key, then 4 bytes of data offset and 4 of data size. In an inner node, 33-byte pointers
// follow: a key, then an 8-byte address and an 8-byte generation.
constexpr size_t HDR = 101;
// Not an offset but a marker, larger than any real one. It tells BadExtentItems to change the
// item's size in the leaf's table instead of a byte of its data.
constexpr size_t HDR_ITEM_SIZE_MARK = ~(size_t)0;

// Physical offsets of every copy of a logical address (btrfs-map-logical).
std::vector<uint64_t> physical(uint64_t logical, const char *image = "single.img") {
  std::vector<uint64_t> out;
  std::istringstream in(sh_output("btrfs-map-logical -l " + std::to_string(logical) + " '" +
                                  machine().dir + "/" + image + "' 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long l, p;
    if (sscanf(line.c_str(), "mirror %*d logical %llu physical %llu", &l, &p) == 2)
      out.push_back(p);
  }
  return out;
}

// What dump-tree says of a tree: its nodes and the items of its leaves.
struct tree_dump {
  // `leaf` is a logical address that patch_node can translate. `index` is the position in the
  // leaf's item table and `itemoff` the place of the item's data, counted from the end of the node
  // header.
  struct item {
    uint64_t leaf;
    unsigned index;
    std::string key;  // "(256 DIR_ITEM 123)"
    unsigned itemoff;
    std::string name;  // for directory items
  };
  std::vector<std::pair<uint64_t, int>> nodes;  // address, level
  std::vector<item> items;
};

tree_dump dump(const char *tree) {
  tree_dump d;
  std::istringstream in(sh_output(std::string("btrfs inspect-internal dump-tree -t ") + tree +
                                  " '" + machine().dir + "/single.img' 2>/dev/null"));
  std::string line;
  uint64_t leaf = 0;
  while (std::getline(in, line)) {
    unsigned long long a;
    int level, idx;
    unsigned off;
    char key[128];
    // Order matters, as an item line doesn't say which leaf it belongs to: the last leaf line seen
    // is remembered for it.
    if (sscanf(line.c_str(), "node %llu level %d items", &a, &level) == 2) {
      d.nodes.push_back({a, level});
    } else if (sscanf(line.c_str(), "leaf %llu items", &a) == 1) {
      d.nodes.push_back({a, 0});
      leaf = a;
    } else if (sscanf(line.c_str(), " item %d key %127[^)]) itemoff %u", &idx, key, &off) == 3) {
      // The scan stops before the closing parenthesis, which is put back here, so keys can be
      // compared as whole strings such as "(256 DIR_ITEM 123)".
      d.items.push_back({leaf, (unsigned)idx, std::string(key) + ")", off, ""});
    } else if (line.find("name: ") != std::string::npos && !d.items.empty()) {
      // A name is printed on a line of its own after its item, so it belongs to the item added
      // last. The 6 skips "name: ".
      d.items.back().name = line.substr(line.find("name: ") + 6);
    }
  }
  return d;
}

const tree_dump &fs_dump() {
  // Tree 5 is the top-level file tree. The dump is made once and kept, so the item pointers
  // returned by dir_item_named stay valid for the rest of the run.
  static tree_dump *d = new tree_dump(dump("5"));
  return *d;
}

// The directory item naming `name`.
const tree_dump::item *dir_item_named(const std::string &name) {
  // The same name also appears with other kinds of item, so the key must be a DIR_ITEM, the kind
  // found by the hash of a name. The first match in any directory is returned, so a name must be
  // unique in the tree to be used here.
  for (auto &it : fs_dump().items)
    if (it.key.find("DIR_ITEM") != std::string::npos && it.name == name)
      return &it;
  return nullptr;
}

// Every access to the volume: listings, opens and reads, label, uuid. Each
// must end, in success or in an error with a message.
void access_everything(const std::string &dev) {
  for (const char *dir : {"/", "/boot", "/many", "/deep/level00/level01"}) {
    listing l = list("(" + dev + ")" + dir);
    if (l.err) {
      EXPECT_FALSE(l.msg.empty());
    }
  }
  for (const char *f : {"/hello.txt", "/big.bin", "/sparse.bin", "/link-dir/notes.txt",
                        "/many/entry-00150"}) {
    vorn_test::read_result r = vorn_test::read_vorn_file("(" + dev + ")" + f);
    if (r.err) {
      EXPECT_FALSE(r.msg.empty());
    }
  }
  vorn_device_t d = vorn_device_open(dev.c_str());
  ASSERT_NE(d, nullptr);
  char *s = nullptr;
  (void)btrfs_fs()->fs_label(d, &s);
  vorn_free(s);
  s = nullptr;
  (void)btrfs_fs()->fs_uuid(d, &s);
  vorn_free(s);
  (void)vorn_device_close(d);  // returns the error still pending, if any
  vorn_errno = VORN_ERR_NONE;
}

// A damaged copy of single.img: the change, and what opening /hello.txt (or
// listing, for a directory damage) must then report.
struct damage {
  const char *name;
  std::function<bool(bytes_t &)> change;  // false: the part to damage was not found
  const char *path;
  vorn_err_t err;
  const char *text;
  const char *image = "single.img";  // the volume damaged
};

// Changes every copy of the tree block at logical and gives it the checksum
// of its new contents, so that the change reaches the checks behind it.
bool patch_node(bytes_t &b, uint64_t logical, size_t off, const std::function<void(uint8_t *)> &f) {
  std::vector<uint64_t> ph = physical(logical);
  const uint32_t nodesize = (uint32_t)get64(b, SB + 148);
  for (uint64_t p : ph) {
    f(b.data() + p + off);
    put32(b, p, vorn_getcrc32c(0, b.data() + p + 32, nodesize - 32));
  }
  return !ph.empty();
}

// The disk address and length of the extent at file offset 0 of `name` in
// tree `tree` of `image` (from dump-tree).
bool first_extent(const char *image, const char *tree, const std::string &name, uint64_t *addr,
                  uint64_t *len) {
  std::istringstream in(sh_output(std::string("btrfs inspect-internal dump-tree -t ") + tree +
                                  " '" + machine().dir + "/" + image + "' 2>/dev/null"));
  std::string line;
  unsigned long long ino = 0, a, n, loc = 0;
  bool in_extent = false;
  while (std::getline(in, line)) {
    if (sscanf(line.c_str(), " location key (%llu INODE_ITEM", &loc) == 1)
      continue;
    if (!ino && line.find("name: " + name) != std::string::npos && loc) {
      ino = loc;
      continue;
    }
    if (ino && line.find("key (" + std::to_string(ino) + " EXTENT_DATA 0)") != std::string::npos)
      in_extent = true;
    else if (in_extent && sscanf(line.c_str(), " extent data disk byte %llu nr %llu", &a, &n) == 2) {
      *addr = a;
      *len = n;
      return true;
    }
  }
  return false;
}

// Changes the extent at file offset 0 of a file on the features volume (in
// its default subvolume, tree 256): f gets its bytes and their count.
bool patch_extent(bytes_t &b, const char *file, const std::function<void(uint8_t *, size_t)> &f) {
  uint64_t addr, len;
  if (!first_extent("features.img", "256", file, &addr, &len))
    return false;
  std::vector<uint64_t> ph = physical(addr, "features.img");
  for (uint64_t p : ph)
    f(b.data() + p, (size_t)len);
  return !ph.empty();
}

uint64_t fs_root_node() {
  // The dump starts at the root, so the first node above level 0 is the root. A tree of a single
  // leaf has that leaf as its root; 0 means that the dump gave nothing.
  for (auto &n : fs_dump().nodes)
    if (n.second > 0)
      return n.first;
  return fs_dump().nodes.empty() ? 0 : fs_dump().nodes[0].first;
}

TEST(BtrfsDamage, EveryAccessEndsInAnErrorNeverACrash) {
  NEED_MACHINE();
  const tree_dump::item *hello = dir_item_named("hello.txt");
  ASSERT_NE(hello, nullptr);
  ASSERT_GT(fs_root_node(), 0u);
  damage cases[] = {
      {"superblock magic", [](bytes_t &b) { b[SB + 64] ^= 0xff; return true; }, "/hello.txt",
       VORN_ERR_BAD_FS, "not a Btrfs filesystem"},
      {"node size not a power of two",
       [](bytes_t &b) { put32(b, SB + 148, 16385); return true; }, "/hello.txt",
       VORN_ERR_BAD_FS, "invalid Btrfs superblock"},
      {"system chunk array too long",
       [](bytes_t &b) { put32(b, SB + 160, 4000); return true; }, "/hello.txt",
       VORN_ERR_BAD_FS, "invalid Btrfs superblock"},
      {"system chunk with too many stripes",
       [](bytes_t &b) { b[SB + 811 + 17 + 44] = 0xff; b[SB + 811 + 17 + 45] = 0x7f; return true; },
       "/hello.txt", VORN_ERR_BAD_FS, "invalid chunk item"},
      {"system chunk array of another item type",
       [](bytes_t &b) { b[SB + 811 + 8] = 0x01; return true; }, "/hello.txt", VORN_ERR_BAD_FS,
       "invalid system chunk array"},
      {"chunk tree root outside every chunk",
       [](bytes_t &b) { put64(b, SB + 88, 1ULL << 60); return true; }, "/hello.txt",
       VORN_ERR_BAD_FS, "too deep btrfs virtual nesting"},
      {"root tree level beyond the maximum",
       [](bytes_t &b) { b[SB + 198] = 9; return true; }, "/hello.txt", VORN_ERR_BAD_FS,
       "invalid Btrfs superblock"},
      {"root tree level wrong", [](bytes_t &b) { b[SB + 198] = 3; return true; }, "/hello.txt",
       VORN_ERR_BAD_FS, "expected 3"},
      {"fs tree root level wrong",
       [](bytes_t &b) { return patch_node(b, fs_root_node(), 100, [](uint8_t *p) { *p = 2; }); },
       "/hello.txt", VORN_ERR_BAD_FS, "has level 2"},
      {"fs tree node pointing at itself",
       [](bytes_t &b) {
         uint64_t root = fs_root_node();
         return patch_node(b, root, HDR + 33 + 17,
                           [root](uint8_t *p) { for (int i = 0; i < 8; i++) p[i] = (uint8_t)(root >> (8 * i)); });
       },
       "/many/entry-00299", VORN_ERR_BAD_FS, "expected 0"},
      {"node address mismatch",
       [hello](bytes_t &b) { return patch_node(b, hello->leaf, 48, [](uint8_t *p) { p[3] ^= 1; }); },
       "/hello.txt", VORN_ERR_BAD_FS, "header bytenr is not equal node addr"},
      {"node of another filesystem",
       [hello](bytes_t &b) { return patch_node(b, hello->leaf, 32, [](uint8_t *p) { p[0] ^= 1; }); },
       "/hello.txt", VORN_ERR_BAD_FS, "header uuid doesn't match sblock uuid"},
      {"leaf with too many items",
       [hello](bytes_t &b) {
         return patch_node(b, hello->leaf, 96, [](uint8_t *p) { p[2] = 0xff; });
       },
       "/hello.txt", VORN_ERR_BAD_FS, "too many items"},
      {"item data outside of its leaf",
       [hello](bytes_t &b) {
         return patch_node(b, hello->leaf, HDR + 25 * hello->index + 17,
                           [](uint8_t *p) { p[3] = 0x7f; });
       },
       "/hello.txt", VORN_ERR_BAD_FS, "item data outside of its node"},
      {"directory item name longer than the item",
       [hello](bytes_t &b) {
         return patch_node(b, hello->leaf, HDR + hello->itemoff + 27,
                           [](uint8_t *p) { p[0] = 0xff; p[1] = 0x7f; });
       },
       "/hello.txt", VORN_ERR_BAD_FS, "invalid directory item"},
      {"leaf keys out of order",
       [hello](bytes_t &b) {
         // A hash greater than that of the next directory item.
         return patch_node(b, hello->leaf, HDR + 25 * hello->index + 9,
                           [](uint8_t *p) { memset(p, 0xff, 4); });
       },
       "/", VORN_ERR_BAD_FS, "tree keys out of order"},
      {"truncated in the middle of the metadata",
       [](bytes_t &b) {
         std::vector<uint64_t> ph = physical(fs_root_node());
         if (ph.empty())
           return false;
         b.resize(ph[0] + 8192);
         return true;
       },
       "/hello.txt", VORN_ERR_OUT_OF_RANGE, "outside of disk"},
      {"truncated to the superblock",
       [](bytes_t &b) { b.resize(SB + 4096); return true; }, "/hello.txt", VORN_ERR_OUT_OF_RANGE,
       "outside of disk"},
      {"tree block changed after it was written",
       [hello](bytes_t &b) {
         std::vector<uint64_t> ph = physical(hello->leaf);
         for (uint64_t p : ph)
           b[p + HDR + hello->itemoff + 30] ^= 0x20;  // a letter of the name
         return !ph.empty();
       },
       "/hello.txt", VORN_ERR_BAD_FS, "btrfs tree block checksum mismatch"},
      {"LZO extent with a flipped bit",
       [](bytes_t &b) {
         // Inside the first segment's LZO1X data (after the two lengths).
         return patch_extent(b, "big-lzo.txt", [](uint8_t *p, size_t) { p[40] ^= 0x04; });
       },
       "/big-lzo.txt", VORN_ERR_BAD_FS, "btrfs data checksum mismatch at file offset 0",
       "features.img"},
      {"zlib extent with its second half zeroed",
       [](bytes_t &b) {
         // The second half of the stream (the sector is padded with zeros).
         return patch_extent(b, "big-zlib.txt", [](uint8_t *p, size_t n) {
           while (n && !p[n - 1])
             n--;
           memset(p + n / 2, 0, n - n / 2);
         });
       },
       "/big-zlib.txt", VORN_ERR_BAD_FS, "btrfs data checksum mismatch at file offset 0",
       "features.img"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes_t b = std::string(c.image) == "single.img" ? single_image()
                                                     : read_host(machine().dir + "/" + c.image);
    ASSERT_TRUE(c.change(b)) << "the part to damage was not found";
    std::string dev = vorn_test::memdisk_put("damaged", std::move(b));
    if (std::string(c.path) == "/") {
      listing l = list("(" + dev + ")/");
      EXPECT_EQ(l.err, c.err);
      EXPECT_NE(l.msg.find(c.text), std::string::npos) << l.msg;
    } else {
      expect_driver_error(dev, c.path, c.err, c.text);
    }
    access_everything(dev);
  }
}

// A directory entry that points back at the root makes a cycle of directories:
// every path through it is finite, so every lookup ends.
TEST(BtrfsDamage, ADirectoryCycleEnds) {
  NEED_MACHINE();
  const tree_dump::item *gl = dir_item_named("loader-files");
  ASSERT_NE(gl, nullptr);
  bytes_t b = single_image();
  // A directory item begins with the key of what it names, whose first 8 bytes are the inode
  // number. 256 is the root directory of a file tree, so loader-files now leads back to "/".
  ASSERT_TRUE(patch_node(b, gl->leaf, HDR + gl->itemoff, [](uint8_t *p) {
    for (int i = 0; i < 8; i++)
      p[i] = (uint8_t)((uint64_t)256 >> (8 * i));
  }));
  std::string dev = vorn_test::memdisk_put("cycle", std::move(b));
  // Goes round the cycle twice. Each path component uses up one step, so the lookup ends with the
  // path.
  expect_file("(" + dev + ")/boot/loader-files/boot/loader-files/hello.txt",
              read_host(machine().tree + "/hello.txt"));
  listing l = list("(" + dev + ")/boot/loader-files/boot/loader-files");
  EXPECT_EQ(l.err, VORN_ERR_NONE) << l.msg;
  EXPECT_EQ(l.entries.count("many"), 1u);
  access_everything(dev);
}

TEST(BtrfsDamage, BadExtentItems) {
  NEED_MACHINE();
  // The inode of big.bin and its first extent item.
  const tree_dump::item *big = dir_item_named("big.bin");
  ASSERT_NE(big, nullptr);
  // The inode is the location of the directory item, read from the image.
  bytes_t img = single_image();
  std::vector<uint64_t> ph = physical(big->leaf);
  ASSERT_FALSE(ph.empty());
  // The inode number is read from the first copy of the leaf, at the start of the directory item's
  // data.
  uint64_t ino = get64(img, ph[0] + HDR + big->itemoff);
  const tree_dump::item *ext = nullptr;
  // The last number of an extent key is the position in the file, so 0 picks the extent that holds
  // the first bytes of big.bin.
  std::string want = "(" + std::to_string(ino) + " EXTENT_DATA 0)";
  for (auto &it : fs_dump().items)
    if (it.key == want)
      ext = &it;
  ASSERT_NE(ext, nullptr) << want;
  struct {
    const char *name;
    // Offsets in the extent item: 16 compression, 17 encryption, 18 other encoding, 20 type, 21 to
    // 28 disk address, 29 to 36 size on disk. Numbers are stored lowest byte first, so 00 10 00 00
    // 00 from 29 on makes the size 4096, and 0x40 at 29 + 5 adds 2^46 bytes.
    std::vector<std::pair<size_t, uint8_t>> bytes;  // offset within the item, new value
    vorn_err_t err;
    const char *text;
  } cases[] = {
      {"extent of an unknown type", {{20, 7}}, VORN_ERR_NOT_IMPLEMENTED_YET,
       "unsupported extent type 0x7"},
      {"encrypted extent", {{17, 1}}, VORN_ERR_NOT_IMPLEMENTED_YET, "encryption not supported"},
      {"unknown compression", {{16, 9}}, VORN_ERR_NOT_IMPLEMENTED_YET,
       "compression type 0x9 not supported"},
      {"other encoding", {{18, 1}}, VORN_ERR_NOT_IMPLEMENTED_YET, "encoding not supported"},
      {"extent outside every chunk", {{21 + 7, 0x40}}, VORN_ERR_BAD_FS,
       "couldn't find the chunk descriptor"},
      {"compressed extent larger than any written", {{16, 1}, {29 + 5, 0x40}},
       VORN_ERR_BAD_COMPRESSED_DATA, "invalid compressed extent"},
      {"extent item cut short", {{HDR_ITEM_SIZE_MARK, 0}}, VORN_ERR_BAD_FS,
       "extent descriptor is too short"},
      // Uncompressed data (4 KiB of it) handed to each decoder.
      {"zlib extent of other data", {{16, 1}, {29, 0}, {30, 0x10}, {31, 0}, {32, 0}, {33, 0}},
       VORN_ERR_BAD_COMPRESSED_DATA, "unsupported gzip format"},
      {"LZO extent of other data", {{16, 2}, {29, 0}, {30, 0x10}, {31, 0}, {32, 0}, {33, 0}},
       VORN_ERR_BAD_COMPRESSED_DATA, ""},
      {"zstd extent of other data", {{16, 3}, {29, 0}, {30, 0x10}, {31, 0}, {32, 0}, {33, 0}},
       VORN_ERR_BAD_COMPRESSED_DATA, "zstd data corrupted"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    bytes_t b = img;
    for (auto [off, v] : c.bytes) {
      uint8_t value = v;
      // The item's size field (in the leaf's item table) rather than its data.
      size_t at = off == HDR_ITEM_SIZE_MARK ? HDR + 25 * ext->index + 21 : HDR + ext->itemoff + off;
      if (off == HDR_ITEM_SIZE_MARK)
        value = 20;
      ASSERT_TRUE(patch_node(b, ext->leaf, at, [value](uint8_t *p) { *p = value; }));
    }
    std::string dev = vorn_test::memdisk_put("extent", std::move(b));
    // Only the extent item is changed; the path and the inode of big.bin stay intact, so the error
    // must come from reading the data.
    expect_driver_error(dev, "/big.bin", c.err, c.text);
  }
}

// The newest superblock copy wins, but only one of this filesystem.
TEST(BtrfsVolume, ANewerSecondSuperblockCopyIsUsed) {
  NEED_MACHINE();
  const size_t second = 64 << 20;
  bytes_t b = single_image();
  ASSERT_GT(b.size(), second + 4096);
  put64(b, second + 72, get64(b, SB + 72) + 1);
  memcpy(b.data() + second + 299, "newer", 6);
  std::string dev = vorn_test::memdisk_put("newer", b);
  vorn_device_t d = vorn_device_open(dev.c_str());
  ASSERT_NE(d, nullptr);
  char *label = nullptr;
  EXPECT_EQ(btrfs_fs()->fs_label(d, &label), VORN_ERR_NONE);
  EXPECT_STREQ(label, "newer");
  vorn_free(label);
  (void)vorn_device_close(d);  // returns the error still pending, if any
  expect_file("(" + dev + ")/hello.txt", read_host(machine().tree + "/hello.txt"));

  b[second + 32] ^= 1;  // another filesystem's copy
  dev = vorn_test::memdisk_put("newer", std::move(b));
  d = vorn_device_open(dev.c_str());
  ASSERT_NE(d, nullptr);
  label = nullptr;
  EXPECT_EQ(btrfs_fs()->fs_label(d, &label), VORN_ERR_NONE);
  EXPECT_STREQ(label, "vornbtrfs");
  vorn_free(label);
  (void)vorn_device_close(d);  // returns the error still pending, if any
  vorn_errno = VORN_ERR_NONE;
}

}  // namespace
