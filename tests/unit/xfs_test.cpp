// SPDX-License-Identifier: GPL-3.0-or-later
// The XFS driver on version 4 and 5 volumes made at test time by mkfs.xfs and
// filled from the shared content tree (through a loop mount, or a prototype
// file for version 4), read back through the file layer and compared with the
// tree; and damaged copies of small volumes served from memory.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/cxx/cpp.h>
#include <vorn/mod/crc32c.h>
#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

namespace fs = std::filesystem;
using vorn_test::bytes_t;
using vorn_test::have_tool;
using vorn_test::read_host;
using vorn_test::sh;
using vorn_test::sh_output;

// ---- the volumes ------------------------------------------------------------

struct volume {
  const char *name;
  const char *label;
  const char *uuid;
  const char *mkfs;  // mkfs.xfs options besides label and UUID
  bool proto;        // filled through a prototype file (no loop mount)
  bool crc;
  unsigned blocksize;
  unsigned frag_level;  // least B+tree height of /frag.bin (0: one extent)
  std::string path;
  std::string device;  // "hdN" or "mem:NAME"
};

// Firmware disks hd0..hd3, in this order.
volume disk_volumes[] = {
    // Today's defaults: version 5 with large timestamps, 4 KiB blocks.
    {"v5", "vorn-v5", "3c1e7a52-5f0e-4b8e-9d1a-0b7c2e4f6a81", "", false, true, 4096, 1},
    // Small blocks, directory blocks of four blocks, the old timestamps.
    {"v5-1k", "vorn-1k", "0f1e2d3c-4b5a-4697-8877-665544332211",
     "-b size=1024 -n size=4096 -m bigtime=0", false, true, 1024, 2},
    {"v4", "vorn-v4", "a0b1c2d3-e4f5-4a6b-8c7d-9e0f1a2b3c4d", "-m crc=0", true, false, 4096, 0},
    // 512-byte blocks, directory blocks of eight, no file types in entries.
    {"v4-512", "v4-512", "deadbeef-0000-4111-8222-333344445555",
     "-m crc=0 -b size=512 -n size=4096,ftype=0 -i size=256", true, false, 512, 0},
};
constexpr const char *GPT_UUID = "77777777-8888-4999-aaaa-bbbbccccdddd";
constexpr const char *GPT_LABEL = "gpt-xfs";

// Served from memory, for damaged copies: small volumes of two allocation groups.
volume mem_volumes[] = {
    {"small5", "small5", "12345678-9abc-4def-8123-456789abcdef",
     "-b size=1024 -n size=4096 -m bigtime=1 -d agcount=2", false, true, 1024, 2},
    {"small4", "small4", "87654321-fedc-4ba9-8765-43210fedcba9", "-m crc=0 -d agcount=2", true,
     false, 4096, 0},
};

struct world {
  bool ok = false;
  bool mounted_ok = false;  // loop mounts work: the version 5 volumes exist
  std::string why;
  std::string dir, tree, extra, gpt_only, gpt;
};

bool run_ok(const std::string &cmd, std::string *why) {
  std::string out = sh_output("(" + cmd + ") 2>&1; echo \"status=$?\"");
  if (out.size() >= 9 && out.compare(out.size() - 9, 9, "status=0\n") == 0)
    return true;
  *why = cmd + ": " + out;
  return false;
}

// The file with holes: 1500 chunks of 4 KiB, each followed by 4 KiB of hole,
// so that every chunk is an extent of its own and the block map is a B+tree.
bytes_t frag_chunk(unsigned i) {
  bytes_t b(4096);
  for (unsigned j = 0; j < b.size(); j++)
    b[j] = (uint8_t)(i * 7 + j + (i >> 8));
  return b;
}
constexpr unsigned FRAG_CHUNKS = 1500;

// A link target longer than one 1 KiB block less its header.
std::string long_target() {
  std::string t;
  while (t.size() < 990)
    t += "./";
  return t + "hello.txt";
}

constexpr int32_t OLD_MTIME = -315619200;   // 1960-01-01
constexpr int64_t FUTURE_MTIME = 4102444800;  // 2100-01-01, beyond 32 bits

bool make_extra(const std::string &x, std::string *why) {
  if (!run_ok("mkdir -p '" + x + "/leafdir'", why))
    return false;
  for (int i = 0; i < 200; i++)
    vorn_test::write_host(x + "/leafdir/file-" + std::to_string(i),
                          bytes_t(i % 7 + 1, (uint8_t)('a' + i % 26)));
  FILE *f = fopen((x + "/frag.bin").c_str(), "wb");
  if (!f)
    return false;
  for (unsigned i = 0; i < FRAG_CHUNKS; i++) {
    bytes_t c = frag_chunk(i);
    fseek(f, (long)i * 8192, SEEK_SET);
    fwrite(c.data(), 1, c.size(), f);
  }
  fclose(f);
  vorn_test::write_host(x + "/spare.bin", bytes_t(4096, 's'));
  vorn_test::write_host(x + "/old.txt", bytes_t(5, 'o'));
  vorn_test::write_host(x + "/future.txt", bytes_t(5, 'f'));
  return run_ok("ln -s '" + long_target() + "' '" + x + "/longlink'", why) &&
         run_ok("touch -d @" + std::to_string(OLD_MTIME) + " '" + x + "/old.txt'", why) &&
         run_ok("touch -d @" + std::to_string(FUTURE_MTIME) + " '" + x + "/future.txt'", why);
}

bool make_volume(const world &w, volume &v, const std::string &size, std::string *why) {
  v.path = w.dir + "/" + v.name + ".img";
  std::string opts = std::string(v.mkfs) + " -L " + v.label + " -m uuid=" + v.uuid;
  std::string cmd = "bash '" + std::string(getenv("VORN_SOURCE_DIR")) +
                    "/tests/xfs/mkimage.sh' -s " + size + " -o '" + opts + "'" +
                    (v.proto ? " -p" : " -u /frag.bin") + " '" + v.path + "' '" + w.tree +
                    "' '" + w.extra + "'";
  return run_ok(cmd, why);
}

const world &machine() {
  static world *wp = [] {
    world *w = new world;
    for (const char *t : {"mkfs.xfs", "xfs_db", "python3", "sgdisk"})
      if (!have_tool(t)) {
        w->why = std::string(t) + " is missing";
        return w;
      }
    if (!getenv("VORN_SOURCE_DIR"))
      setenv("VORN_SOURCE_DIR", fs::path(__FILE__).parent_path().parent_path().parent_path().c_str(), 0);
    const std::string src = getenv("VORN_SOURCE_DIR");
    w->dir = vorn_test::scratch_dir();
    w->tree = w->dir + "/tree";
    w->extra = w->dir + "/extra";
    if (!run_ok("python3 '" + src + "/tests/fs/mktree.py' '" + w->tree +
                    "' --entries 600 --big-mib 3",
                &w->why) ||
        !make_extra(w->extra, &w->why))
      return w;

    // Loop mounts need root and a loop device; without them only the
    // version 4 volumes (filled without mounting) can be made.
    w->mounted_ok = getuid() == 0 && sh("losetup -f");
    std::vector<std::string> disks;
    for (volume &v : disk_volumes) {
      if (!v.proto && !w->mounted_ok)
        continue;
      if (!make_volume(*w, v, "320M", &w->why))
        return w;
      v.device = "hd" + std::to_string(disks.size());
      disks.push_back(v.path);
    }
    for (volume &v : mem_volumes) {
      if (!v.proto && !w->mounted_ok)
        continue;
      if (!make_volume(*w, v, "40M", &w->why))
        return w;
      v.device = "mem:" + std::string(v.name);
    }

    // A GPT disk whose one partition holds a small volume with a file of its own.
    w->gpt_only = w->dir + "/gpt-only";
    w->gpt = w->dir + "/gpt.img";
    volume g = {"gptpart", GPT_LABEL, GPT_UUID, "", true, false, 4096, 0};
    std::string part = w->dir + "/gptpart.img";
    if (!run_ok("mkdir -p '" + w->gpt_only + "' && echo gpt > '" + w->gpt_only +
                    "/only-on-gpt.txt'",
                &w->why) ||
        !run_ok("bash '" + src + "/tests/xfs/mkimage.sh' -s 40M -p -o '-L " + GPT_LABEL +
                    " -m uuid=" + GPT_UUID + "' '" + part + "' '" + w->gpt_only + "'",
                &w->why) ||
        !run_ok("truncate -s 48M '" + w->gpt + "' && sgdisk -n 1:2048:+40M -t 1:8300 '" +
                    w->gpt + "' && dd if='" + part + "' of='" + w->gpt +
                    "' bs=1M seek=1 conv=notrunc status=none",
                &w->why))
      return w;
    disks.push_back(w->gpt);

    vorn_test::boot({.disks = disks});
    vorn_test::memdisk_register();
    for (volume &v : mem_volumes)
      if (!v.device.empty())
        vorn_test::memdisk_put(v.name, read_host(v.path));
    (void)vorn_test::take_output();
    w->ok = true;
    return w;
  }();
  return *wp;
}

#define NEED_MACHINE()                                \
  do {                                                \
    if (!machine().ok) {                              \
      if (getuid() != 0)                              \
        GTEST_SKIP() << machine().why;                \
      FAIL() << "no test volumes: " << machine().why; \
    }                                                 \
  } while (0)

std::vector<volume *> all_volumes() {
  std::vector<volume *> v;
  for (volume &d : disk_volumes)
    if (!d.device.empty())
      v.push_back(&d);
  for (volume &d : mem_volumes)
    if (!d.device.empty())
      v.push_back(&d);
  return v;
}

std::string dev_path(const volume &v, const std::string &path) {
  return "(" + v.device + ")" + path;
}

// ---- xfs_db, the tool's own view of a volume --------------------------------

std::string xfs_db(const std::string &img, const std::vector<std::string> &cmds) {
  std::string c = "xfs_db -r";
  for (const std::string &s : cmds)
    c += " -c '" + s + "'";
  return sh_output(c + " '" + img + "' 2>&1");
}

uint64_t field(const std::string &img, const std::vector<std::string> &cmds,
               const std::string &name) {
  std::vector<std::string> all = cmds;
  all.push_back("p " + name);
  std::string out = xfs_db(img, all);
  size_t at = out.find(name + " = ");
  if (at == std::string::npos)
    return UINT64_MAX;
  return strtoull(out.c_str() + at + name.size() + 3, nullptr, 0);
}

// Byte offset in the image of the object the commands select.
uint64_t offset_of(const std::string &img, const std::vector<std::string> &cmds) {
  std::vector<std::string> all = cmds;
  all.push_back("stack");
  std::string out = xfs_db(img, all);
  size_t at = out.find("byte offset ");
  if (at == std::string::npos)
    return UINT64_MAX;
  return strtoull(out.c_str() + at + 12, nullptr, 10);
}

struct bmap_extent {
  uint64_t offset, ag, agbno, count;
  bool unwritten;
};
std::vector<bmap_extent> bmap(const std::string &img, const std::string &path) {
  std::vector<bmap_extent> v;
  std::string out = xfs_db(img, {"path " + path, "bmap"});
  size_t pos = 0;
  while ((pos = out.find("data offset ", pos)) != std::string::npos) {
    bmap_extent e;
    unsigned long long off, ag, agbno, count;
    int flag;
    if (sscanf(out.c_str() + pos, "data offset %llu startblock %*u (%llu/%llu) count %llu flag %d",
               &off, &ag, &agbno, &count, &flag) == 5) {
      e = {off, ag, agbno, count, flag != 0};
      v.push_back(e);
    }
    pos++;
  }
  return v;
}

// The directory format as the tool sees it: local, block, leaf, node or btree.
std::string dir_form(const volume &v, const std::string &path) {
  uint64_t format = field(v.path, {"path " + path}, "core.format");
  if (format == 1)
    return "local";
  if (format == 3)
    return "btree";
  const uint64_t leaf = (1ULL << 35) / v.blocksize, free = (1ULL << 36) / v.blocksize;
  std::string form = "block";
  for (const bmap_extent &e : bmap(v.path, path)) {
    if (e.offset >= free)
      return "node";
    if (e.offset >= leaf)
      form = "leaf";
  }
  return form;
}

// ---- the boot loader's view -------------------------------------------------

struct entry {
  bool dir;
  bool mtimeset;
  int32_t mtime;
};
struct listing {
  vorn_err_t err = VORN_ERR_NONE;
  std::string msg;
  std::string fs;
  std::map<std::string, entry> entries;
  std::vector<std::string> order;
};

// Lists path on the device through the filesystem the probe picks.
listing ls(const std::string &device, const std::string &path) {
  listing l;
  vorn_errno = VORN_ERR_NONE;
  vorn_device_t dev = vorn_device_open(device.c_str());
  if (dev) {
    vorn_fs_t f = vorn_fs_probe(dev);
    if (f)
      l.fs = f->name;
    (void)vorn_device_close(dev);
  }
  vorn_errno = VORN_ERR_NONE;
  vorn_test::dir_listing d = vorn_test::list_directory(nullptr, device, path, SIZE_MAX);
  l.err = d.err;
  l.msg = d.message;
  for (auto &[name, info] : d.entries) {
    l.entries[name] = {info.dir != 0, info.mtimeset != 0, info.mtime};
    l.order.push_back(name);
  }
  return l;
}

vorn_fs_t xfs_driver() { return vorn_test::fs_named("xfs"); }

// Runs one driver operation on a device, returning its error (and message).
struct outcome {
  vorn_err_t err;
  std::string msg;
};
outcome with_device(const std::string &device, const std::function<vorn_err_t(vorn_device_t)> &fn) {
  vorn_errno = VORN_ERR_NONE;
  vorn_device_t dev = vorn_device_open(device.c_str());
  if (!dev) {
    outcome o = {vorn_errno, vorn_errmsg};
    vorn_errno = VORN_ERR_NONE;
    return o;
  }
  vorn_err_t err = fn(dev);
  outcome o = {err, err ? vorn_errmsg : ""};
  (void)vorn_device_close(dev);
  while (vorn_error_pop())
    ;
  vorn_errno = VORN_ERR_NONE;
  return o;
}

// ---- the tree on the host ---------------------------------------------------

bool host_skipped(const volume &v, const std::string &name) {
  // A prototype file cannot name a file with white space in its name.
  return v.proto && std::any_of(name.begin(), name.end(), [](char c) { return isspace((unsigned char)c); });
}

// The host file or folder behind a path of the volume (tree first, then extra).
std::string host_of(const std::string &path) {
  for (const std::string &root : {machine().tree, machine().extra}) {
    struct stat st;
    if (lstat((root + path).c_str(), &st) == 0)
      return root + path;
  }
  return "";
}

// Names in a folder of the volume as the host tree has them.
std::set<std::string> host_names(const volume &v, const std::string &path) {
  std::set<std::string> names = {".", ".."};
  for (const std::string &root : {machine().tree, machine().extra}) {
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(root + path, ec))
      if (!host_skipped(v, e.path().filename().string()))
        names.insert(e.path().filename().string());
  }
  if (path == "/" && !v.proto)
    names.insert("prealloc.bin");
  return names;
}

// Every folder and every regular file of the merged tree, as volume paths.
void host_walk(const volume &v, std::vector<std::string> *dirs, std::vector<std::string> *files) {
  std::set<std::string> d = {"/"}, f;
  for (const std::string &root : {machine().tree, machine().extra}) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      std::string rel = it->path().string().substr(root.size());
      bool skip = false;
      for (const auto &part : fs::path(rel))
        skip = skip || host_skipped(v, part.string());
      if (skip)
        continue;
      if (it->is_symlink())
        continue;
      if (it->is_directory())
        d.insert(rel);
      else if (it->is_regular_file())
        f.insert(rel);
    }
  }
  dirs->assign(d.begin(), d.end());
  files->assign(f.begin(), f.end());
}

// ---- tests on the volumes ---------------------------------------------------

TEST(Xfs, TheToolMadeEveryDirectoryAndBlockMapForm) {
  NEED_MACHINE();
  for (volume *v : all_volumes()) {
    SCOPED_TRACE(v->name);
    EXPECT_EQ(dir_form(*v, "/boot"), "local");
    EXPECT_EQ(dir_form(*v, "/"), "block");
    EXPECT_EQ(dir_form(*v, "/leafdir"), "leaf");
    EXPECT_EQ(dir_form(*v, "/many"), "node");
    if (v->frag_level) {
      EXPECT_EQ(field(v->path, {"path /frag.bin"}, "core.format"), 3u);
      // The gaps between the chunks may also be unwritten extents of their own.
      EXPECT_GE(field(v->path, {"path /frag.bin"}, v->crc ? "u3.bmbt.level" : "u.bmbt.level"),
                v->frag_level);
    }
  }
}

TEST(Xfs, ListsEveryDirectoryLikeTheTree) {
  NEED_MACHINE();
  for (volume *v : all_volumes()) {
    SCOPED_TRACE(v->name);
    std::vector<std::string> dirs, files;
    host_walk(*v, &dirs, &files);
    for (const std::string &d : dirs) {
      listing l = ls(v->device, d);
      ASSERT_EQ(l.err, VORN_ERR_NONE) << d << ": " << l.msg;
      EXPECT_EQ(l.fs, "xfs");
      std::set<std::string> got;
      for (const auto &e : l.entries)
        got.insert(e.first);
      EXPECT_EQ(got, host_names(*v, d)) << d;
      EXPECT_EQ(l.order.size(), got.size()) << d << ": names listed twice";
      for (const auto &e : l.entries) {
        if (e.first == "." || e.first == "..") {
          EXPECT_TRUE(e.second.dir) << d << "/" << e.first;
          continue;
        }
        std::string host = host_of((d == "/" ? "/" : d + "/") + e.first);
        if (host.empty())
          continue;  // made in the volume itself
        struct stat st;
        ASSERT_EQ(lstat(host.c_str(), &st), 0);
        EXPECT_EQ(e.second.dir, S_ISDIR(st.st_mode) != 0) << d << "/" << e.first;
        EXPECT_TRUE(e.second.mtimeset) << d << "/" << e.first;
        // Loop-mounted copies keep the host's times; the times a prototype
        // file gives are those of the mkfs.xfs run.
        if (!v->proto && st.st_mtime >= INT32_MIN && st.st_mtime <= INT32_MAX) {
          EXPECT_EQ(e.second.mtime, (int32_t)st.st_mtime) << d << "/" << e.first;
        }
      }
    }
  }
}

TEST(Xfs, EveryFileReadsByteExact) {
  NEED_MACHINE();
  for (volume *v : all_volumes()) {
    SCOPED_TRACE(v->name);
    std::vector<std::string> dirs, files;
    host_walk(*v, &dirs, &files);
    ASSERT_GT(files.size(), 800u);
    for (const std::string &f : files) {
      vorn_test::read_result r = vorn_test::read_vorn_file(dev_path(*v, f));
      ASSERT_EQ(r.err, VORN_ERR_NONE) << f << ": " << r.msg;
      EXPECT_TRUE(r.data == read_host(host_of(f))) << f << " differs";
    }
  }
}

// Reads at scattered offsets and of odd lengths, across extent boundaries and holes.
TEST(Xfs, ReadsAtAnyOffsetOfFragmentedAndSparseFiles) {
  NEED_MACHINE();
  for (volume *v : all_volumes()) {
    SCOPED_TRACE(v->name);
    for (const char *name : {"/frag.bin", "/sparse.bin", "/big.bin"}) {
      bytes_t want = read_host(host_of(name));
      vorn_file_t f = vorn_file_open(dev_path(*v, name).c_str(),
                                     VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
      ASSERT_NE(f, nullptr) << name << ": " << vorn_errmsg;
      ASSERT_EQ(vorn_file_size(f), want.size());
      uint64_t seed = 12345;
      for (int i = 0; i < 200; i++) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        uint64_t pos = (seed >> 20) % want.size();
        size_t len = (size_t)((seed >> 8) % 20000) + 1;
        size_t expect = std::min<uint64_t>(len, want.size() - pos);
        bytes_t got(len);
        vorn_file_seek(f, pos);
        ASSERT_EQ(vorn_file_read(f, got.data(), len), (vorn_ssize_t)expect) << name << " @" << pos;
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + (long)expect, want.begin() + (long)pos))
            << name << " @" << pos << " +" << len;
      }
      (void)vorn_file_close(f);
    }
  }
}

// A file goes to the disk an extent at a time, not a block at a time.
TEST(Xfs, ReadsGoToTheDiskInLargeRequests) {
  NEED_MACHINE();
  for (volume &v : mem_volumes) {
    if (v.device.empty())
      continue;
    SCOPED_TRACE(v.name);
    const uint64_t extents = bmap(v.path, "/big.bin").size();
    ASSERT_GT(extents, 0u);
    vorn_test::memdisk_image &img = vorn_test::memdisk_images().at(v.name);
    static unsigned long fresh = 1UL << 41;
    img.id = fresh++;  // nothing of it in the cache
    img.reads = 0;
    vorn_test::read_result r = vorn_test::read_vorn_file(dev_path(v, "/big.bin"),
                                                         vorn_test::raw_file_type, 4 << 20);
    ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    ASSERT_EQ(r.data.size(), 3u << 20);
    // The disk layer cuts requests at 1 MiB; a few reads more serve the
    // superblock, the inodes and the directory.
    EXPECT_LE(img.reads, 3 + 2 * extents + 8) << extents << " extents";
  }
}

TEST(Xfs, FollowsSymbolicLinks) {
  NEED_MACHINE();
  struct link_case {
    const char *path;
    vorn_err_t err;
    const char *content;  // host file whose bytes it reads, or the message
  };
  const link_case cases[] = {
      {"/link-relative", VORN_ERR_NONE, "/hello.txt"},
      {"/boot/link-up", VORN_ERR_NONE, "/hello.txt"},
      {"/link-absolute", VORN_ERR_NONE, "/boot/config.cfg"},
      {"/link-dir/notes.txt", VORN_ERR_NONE, "/boot/loader-files/notes.txt"},
      // Stored in remote blocks; on 1 KiB blocks of version 5, in two of them.
      {"/longlink", VORN_ERR_NONE, "/hello.txt"},
      {"/link-dangling", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"/link-loop-a", VORN_ERR_SYMLINK_LOOP, "too deep nesting of symlinks"},
  };
  for (volume *v : all_volumes()) {
    SCOPED_TRACE(v->name);
    for (const link_case &c : cases) {
      vorn_test::read_result r = vorn_test::read_vorn_file(dev_path(*v, c.path));
      ASSERT_EQ(r.err, c.err) << c.path << ": " << r.msg;
      if (c.err == VORN_ERR_NONE)
        EXPECT_TRUE(r.data == read_host(machine().tree + c.content)) << c.path;
      else
        EXPECT_NE(r.msg.find(c.content), std::string::npos) << c.path << ": " << r.msg;
    }
    listing l = ls(v->device, "/link-dir");
    EXPECT_EQ(l.err, VORN_ERR_NONE) << l.msg;
    EXPECT_EQ(l.entries.count("notes.txt"), 1u);
  }
}

TEST(Xfs, ProbeReportsTheLabelAndUuidTheToolWrote) {
  NEED_MACHINE();
  for (volume &v : disk_volumes) {
    if (v.device.empty())
      continue;
    SCOPED_TRACE(v.name);
    for (const char *what : {"fs", "label", "fs-uuid"}) {
      vorn_env_unset("answer");
      std::string line = std::string("probe --set=answer --") + what + " (" + v.device + ")";
      ASSERT_EQ(vorn_test::run(line.c_str()), VORN_ERR_NONE) << line << ": " << vorn_errmsg;
      const char *got = vorn_env_get("answer");
      ASSERT_NE(got, nullptr);
      std::string want = strcmp(what, "fs") == 0      ? "xfs"
                         : strcmp(what, "label") == 0 ? v.label
                                                      : v.uuid;
      EXPECT_EQ(got, want) << line;
    }
    // The UUID as the tool itself prints it.
    std::string db = xfs_db(v.path, {"sb 0", "p uuid"});
    EXPECT_NE(db.find(v.uuid), std::string::npos) << db;
  }
  (void)vorn_test::take_output();
}

TEST(Xfs, SearchFindsTheRightVolumeAmongSeveralDisks) {
  NEED_MACHINE();
  struct search_case {
    std::string line;
    std::string want;
  };
  // The GPT disk comes after the volumes.
  int n = 0;
  for (volume &v : disk_volumes)
    n += !v.device.empty();
  const std::string gpt_dev = "hd" + std::to_string(n) + ",gpt1";
  std::vector<search_case> cases = {
      {std::string("search --fs-uuid --set=found ") + GPT_UUID, gpt_dev},
      {std::string("search --label --set=found ") + GPT_LABEL, gpt_dev},
      {"search --file --set=found /only-on-gpt.txt", gpt_dev},
  };
  for (volume &v : disk_volumes) {
    if (v.device.empty())
      continue;
    cases.push_back({std::string("search --fs-uuid --set=found ") + v.uuid, v.device});
    cases.push_back({std::string("search --label --set=found ") + v.label, v.device});
  }
  for (const search_case &c : cases) {
    vorn_env_unset("found");
    ASSERT_EQ(vorn_test::run(c.line.c_str()), VORN_ERR_NONE) << c.line << ": " << vorn_errmsg;
    const char *got = vorn_env_get("found");
    EXPECT_EQ(got ? got : "", c.want) << c.line;
  }
  EXPECT_NE(vorn_test::run("search --label --set=found no-such-label"), VORN_ERR_NONE);
  vorn_errno = VORN_ERR_NONE;
  (void)vorn_test::take_output();
}

// Only the XFS driver takes an XFS volume, and it takes no other kind.
TEST(Xfs, NoOtherDriverTakesTheVolumesAndXfsTakesNoOtherKind) {
  NEED_MACHINE();
  for (volume *v : all_volumes()) {
    for (vorn_fs_t f = vorn_fs_list; f; f = f->next) {
      if (!f->fs_dir)
        continue;
      outcome o = with_device(v->device, [&](vorn_device_t dev) {
        return f->fs_dir(dev, "/", [](const char *, const vorn_dirhook_info *, void *) { return 1; },
                         nullptr);
      });
      if (strcmp(f->name, "xfs") == 0)
        EXPECT_EQ(o.err, VORN_ERR_NONE) << v->name << ": " << o.msg;
      else
        EXPECT_NE(o.err, VORN_ERR_NONE) << f->name << " takes " << v->name;
    }
  }
  // Foreign volumes made by their own tools.
  struct foreign {
    const char *tool;
    const char *cmd;  // %s: the image
  };
  const foreign others[] = {
      {"mkfs.vfat", "mkfs.vfat -C '%s' 8192"},
      {"mkfs.ext4", "truncate -s 16M '%s' && mkfs.ext4 -q -F '%s'"},
      {"mkfs.btrfs", "truncate -s 128M '%s' && mkfs.btrfs -q -f '%s'"},
      {"xorriso", "xorriso -as mkisofs -quiet -R -J -o '%s' '" "%t" "'"},
      {"mkfs.hfsplus", "truncate -s 16M '%s' && mkfs.hfsplus '%s'"},
  };
  vorn_fs_t xfs = xfs_driver();
  ASSERT_NE(xfs, nullptr);
  int tried = 0;
  for (const foreign &o : others) {
    if (!have_tool(o.tool))
      continue;
    std::string img = machine().dir + "/foreign-" + o.tool + ".img";
    std::string cmd = o.cmd;
    for (size_t at; (at = cmd.find("%s")) != std::string::npos;)
      cmd.replace(at, 2, img);
    for (size_t at; (at = cmd.find("%t")) != std::string::npos;)
      cmd.replace(at, 2, machine().tree + "/boot");
    std::string why;
    ASSERT_TRUE(run_ok(cmd, &why)) << why;
    std::string disk = vorn_test::memdisk_put("foreign", read_host(img));
    outcome res = with_device(disk, [&](vorn_device_t dev) {
      return xfs->fs_dir(dev, "/", [](const char *, const vorn_dirhook_info *, void *) { return 1; },
                         nullptr);
    });
    EXPECT_EQ(res.err, VORN_ERR_BAD_FS) << o.tool << ": " << res.msg;
    tried++;
    unlink(img.c_str());
  }
  EXPECT_GT(tried, 0);
}

// ---- regressions ------------------------------------------------------------

// Data blocks of leaf and node directories have no count-and-stale tail; a
// driver that reads one there loses entries or walks garbage.
TEST(Xfs, RegressionDataBlocksOfLargeDirectoriesReadAsIfTheyHadABlockTail) {
  NEED_MACHINE();
  for (volume *v : all_volumes()) {
    SCOPED_TRACE(v->name);
    for (const char *d : {"/many", "/leafdir"}) {
      listing l = ls(v->device, d);
      ASSERT_EQ(l.err, VORN_ERR_NONE) << l.msg;
      EXPECT_EQ(l.entries.size(), host_names(*v, d).size()) << d;
    }
    // The last entry of the last data block is found by name, too.
    vorn_test::read_result r = vorn_test::read_vorn_file(dev_path(*v, "/many/entry-00599"));
    ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "entry 599\n");
  }
}

// mkfs.xfs has set the large-timestamp feature by default since xfsprogs
// 5.15; a driver that refuses it cannot read a /boot made today.
TEST(Xfs, RegressionDefaultVolumeWithBigtimeIsRefused) {
  NEED_MACHINE();
  if (disk_volumes[0].device.empty())
    GTEST_SKIP() << "no loop mounts";
  const volume &v = disk_volumes[0];
  ASSERT_TRUE(field(v.path, {"sb 0"}, "features_incompat") & 0x8) << "mkfs.xfs set no bigtime";
  ASSERT_EQ(field(v.path, {"path /old.txt"}, "v3.bigtime"), 1u);
  listing l = ls(v.device, "/");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.msg;
  // Large timestamps decode to the host's times; one before 1970 too, and
  // one beyond 2038 is held at the largest 32-bit time.
  EXPECT_EQ(l.entries["old.txt"].mtime, OLD_MTIME);
  EXPECT_EQ(l.entries["future.txt"].mtime, INT32_MAX);
  struct stat st;
  ASSERT_EQ(stat((machine().tree + "/hello.txt").c_str(), &st), 0);
  EXPECT_EQ(l.entries["hello.txt"].mtime, (int32_t)st.st_mtime);
  // The old format on the explicit variant gives the same times.
  if (!disk_volumes[1].device.empty()) {
    ASSERT_EQ(field(disk_volumes[1].path, {"path /old.txt"}, "v3.bigtime"), 0u);
    listing o = ls(disk_volumes[1].device, "/");
    ASSERT_EQ(o.err, VORN_ERR_NONE) << o.msg;
    EXPECT_EQ(o.entries["old.txt"].mtime, OLD_MTIME);
    EXPECT_EQ(o.entries["future.txt"].mtime, INT32_MAX);
  }
}

// Preallocated space holds whatever the disk held before; it reads as zeros.
TEST(Xfs, RegressionUnwrittenExtentsReturnStaleDiskBytes) {
  NEED_MACHINE();
  int checked = 0;
  for (volume *v : all_volumes()) {
    if (v->proto)
      continue;
    SCOPED_TRACE(v->name);
    // The image has 0xAA bytes under the unwritten extents (tests/xfs/mkimage.sh).
    std::vector<bmap_extent> ext = bmap(v->path, "/prealloc.bin");
    ASSERT_GE(ext.size(), 2u);
    bool any_unwritten = false;
    uint64_t agblocks = field(v->path, {"sb 0"}, "agblocks");
    FILE *img = fopen(v->path.c_str(), "rb");
    ASSERT_NE(img, nullptr);
    for (const bmap_extent &e : ext) {
      if (!e.unwritten)
        continue;
      any_unwritten = true;
      uint64_t at = (e.ag * agblocks + e.agbno) * v->blocksize;
      ASSERT_EQ(fseek(img, (long)at, SEEK_SET), 0);
      EXPECT_EQ(fgetc(img), 0xaa) << "no stale bytes under the unwritten extent";
    }
    fclose(img);
    ASSERT_TRUE(any_unwritten);
    vorn_test::read_result r = vorn_test::read_vorn_file(dev_path(*v, "/prealloc.bin"));
    ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    bytes_t want(1 << 20, 0);
    std::fill(want.begin() + (512 << 10), want.begin() + (516 << 10), 'P');
    EXPECT_TRUE(r.data == want);
    checked++;
  }
  if (checked == 0)
    GTEST_SKIP() << "no loop mounts";
}

// ---- damaged copies ---------------------------------------------------------

// A memory volume patched in place; every patch gives the disk a new id so
// the cache serves no bytes of an earlier state, and is undone at scope end.
class patched {
 public:
  explicit patched(const volume &v) : img_(vorn_test::memdisk_images().at(v.name)) {}
  ~patched() { restore(); }
  void put(uint64_t off, const bytes_t &b) {
    for (size_t i = 0; i < b.size(); i++) {
      saved_.push_back({off + i, img_.bytes.at(off + i)});
      img_.bytes[off + i] = b[i];
    }
    bump();
  }
  void put_be(uint64_t off, uint64_t v, unsigned width) {
    bytes_t b(width);
    for (unsigned i = 0; i < width; i++)
      b[i] = (uint8_t)(v >> (8 * (width - 1 - i)));
    put(off, b);
  }
  // Recomputes the CRC-32C of the version 5 structure of len bytes at base
  // (its little-endian field at crc_off taken as zero), so that a patch
  // reaches the checks behind the checksum, as a crafted image would.
  void reseal(uint64_t base, uint64_t len, uint64_t crc_off) {
    if (!len)
      return;
    bytes_t blk(img_.bytes.begin() + (long)base, img_.bytes.begin() + (long)(base + len));
    memset(&blk[crc_off], 0, 4);
    uint32_t c = vorn_getcrc32c(0, blk.data(), blk.size());
    put(base + crc_off, {(uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16), (uint8_t)(c >> 24)});
  }
  uint8_t at(uint64_t off) const { return img_.bytes.at(off); }
  uint64_t be(uint64_t off, unsigned width) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++)
      v = v << 8 | img_.bytes.at(off + i);
    return v;
  }
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      img_.bytes[it->first] = it->second;
    saved_.clear();
    bump();
  }

 private:
  void bump() {
    static unsigned long next = 1UL << 40;
    img_.id = next++;
  }
  vorn_test::memdisk_image &img_;
  std::vector<std::pair<uint64_t, uint8_t>> saved_;
};

// The operations every damaged volume goes through.
struct op {
  const char *what;  // "ls PATH", "cat PATH", "label", "uuid"
  std::string path;
};

outcome run_op(const std::string &device, const op &o) {
  vorn_fs_t xfs = xfs_driver();
  outcome res = with_device(device, [&](vorn_device_t dev) -> vorn_err_t {
    if (strcmp(o.what, "ls") == 0) {
      auto ignore = [](const char *, const vorn_dirhook_info *, void *) { return 0; };
      return xfs->fs_dir(dev, o.path.c_str(), ignore, nullptr);
    }
    if (strcmp(o.what, "label") == 0 || strcmp(o.what, "uuid") == 0) {
      char *s = nullptr;
      vorn_err_t err = strcmp(o.what, "label") == 0 ? xfs->fs_label(dev, &s) : xfs->fs_uuid(dev, &s);
      vorn_free(s);
      return err;
    }
    // A damaged size may claim exabytes of holes: the first 16 MiB do.
    vorn_file_t f = vorn_file_open(("(" + device + ")" + o.path).c_str(), vorn_test::raw_file_type);
    if (!f)
      return vorn_errno;
    static char buf[1 << 16];
    vorn_err_t err = VORN_ERR_NONE;
    for (size_t total = 0; total < (16u << 20);) {
      vorn_ssize_t n = vorn_file_read(f, buf, sizeof(buf));
      if (n < 0)
        err = vorn_errno ? vorn_errno : VORN_ERR_READ_ERROR;
      if (n <= 0)
        break;
      total += (size_t)n;
    }
    if (err) {
      vorn::error_guard keep;
      (void)vorn_file_close(f);
    } else {
      (void)vorn_file_close(f);
    }
    return err;
  });
  (void)vorn_test::take_output();
  return res;
}

// Every operation ends in success or in an error with a message.
void expect_orderly(const volume &v, const std::vector<op> &ops, const std::string &where) {
  for (const op &o : ops) {
    outcome res = run_op(v.device, o);
    if (res.err != VORN_ERR_NONE) {
      EXPECT_FALSE(res.msg.empty()) << where << ": " << o.what << " " << o.path;
    }
  }
}

const std::vector<op> &all_ops() {
  static const std::vector<op> ops = {
      {"ls", "/"},         {"ls", "/boot"},          {"ls", "/many"},
      {"ls", "/leafdir"},  {"ls", "/deep/level00"},  {"cat", "/hello.txt"},
      {"cat", "/frag.bin"}, {"cat", "/link-relative"}, {"cat", "/longlink"},
      {"cat", "/many/entry-00599"}, {"label", ""},    {"uuid", ""},
  };
  return ops;
}

struct damage {
  const char *name;
  const char *volume;  // small5 or small4
  std::vector<std::string> locate;  // xfs_db commands that select the structure
  uint64_t offset;                  // within it
  uint64_t value;                   // written big-endian
  unsigned width;                   // in bytes
  op operation;
  vorn_err_t err;
  const char *message;
  bool keep_checksum = false;  // leave the version 5 checksum as it was
};

volume *mem_volume(const char *name) {
  for (volume &v : mem_volumes)
    if (strcmp(v.name, name) == 0 && !v.device.empty())
      return &v;
  return nullptr;
}

uint64_t dfork(const volume &v) { return v.crc ? 176 : 100; }

// Size and checksum offset of the version 5 structure that locate selects
// (a length of 0: version 4, nothing to seal).
struct seal {
  uint64_t len, crc_off;
};
seal seal_of(const volume &v, const std::vector<std::string> &locate) {
  if (!v.crc)
    return {0, 0};
  const std::string &last = locate.back();
  if (last.rfind("sb", 0) == 0)
    return {field(v.path, {"sb 0"}, "sectsize"), 224};
  if (last.rfind("addr", 0) == 0)
    return {v.blocksize, 64};  // a block-map B+tree block
  if (last.rfind("dblock", 0) == 0 && locate[0].find("link") != std::string::npos) {
    // A remote link's checksum covers its whole extent.
    std::vector<bmap_extent> e = bmap(v.path, locate[0].substr(5));
    return {e.empty() ? 0 : e[0].count * v.blocksize, 12};
  }
  if (last.rfind("dblock", 0) == 0)
    return {(uint64_t)v.blocksize << field(v.path, {"sb 0"}, "dirblklog"), 4};
  return {field(v.path, {"sb 0"}, "inodesize"), 100};
}

TEST(XfsDamaged, EachFaultEndsInItsError) {
  NEED_MACHINE();
  const std::vector<std::string> sb = {"sb 0"};
  const std::vector<std::string> root = {"path /"};
  const std::vector<std::string> hello = {"path /hello.txt"};
  const std::vector<std::string> boot = {"path /boot"};
  const std::vector<std::string> frag = {"path /frag.bin"};
  const std::vector<std::string> many0 = {"path /many", "dblock 0"};
  const std::vector<std::string> rootblk = {"path /", "dblock 0"};
  const std::vector<std::string> dangling = {"path /link-dangling"};
  const std::vector<std::string> longlink = {"path /longlink", "dblock 0"};
  const std::vector<std::string> bmbt_child = {"path /frag.bin", "addr u3.bmbt.ptrs[1]"};
  const op ls_root = {"ls", "/"};
  const op cat_hello = {"cat", "/hello.txt"};
  const damage cases[] = {
      {"bad magic", "small5", sb, 0, 0x58465343, 4, ls_root, VORN_ERR_BAD_FS, "not a XFS filesystem"},
      {"block log 8", "small5", sb, 120, 8, 1, ls_root, VORN_ERR_BAD_FS, "not a XFS filesystem"},
      {"directory blocks of 2^27", "small5", sb, 192, 17, 1, ls_root, VORN_ERR_BAD_FS,
       "not a XFS filesystem"},
      {"block size field", "small5", sb, 4, 4096, 4, ls_root, VORN_ERR_BAD_FS, "not a XFS filesystem"},
      {"inode log 12", "small5", sb, 122, 12, 1, ls_root, VORN_ERR_BAD_FS, "not a XFS filesystem"},
      {"no blocks per group", "small5", sb, 84, 0, 4, ls_root, VORN_ERR_BAD_FS, "not a XFS filesystem"},
      {"no groups", "small5", sb, 88, 0, 4, ls_root, VORN_ERR_BAD_FS, "not a XFS filesystem"},
      {"version 3", "small5", sb, 100, 0xb4b3, 2, ls_root, VORN_ERR_BAD_FS, "not a XFS filesystem"},
      {"needs repair", "small5", sb, 216, 0x1b, 4, ls_root, VORN_ERR_BAD_FS,
       "XFS filesystem has unsupported incompatible features"},
      {"large extent counters", "small5", sb, 216, 0x2b, 4, ls_root, VORN_ERR_BAD_FS,
       "XFS filesystem has unsupported incompatible features"},
      // mkfs.xfs -m crc=0 writes version bits 0xb4a4.
      {"version 4 without v2 directories", "small4", sb, 100, 0x94a4, 2, ls_root, VORN_ERR_BAD_FS,
       "XFS filesystem without V2 directories is unsupported"},
      {"version 4 shared", "small4", sb, 100, 0xb6a4, 2, ls_root, VORN_ERR_BAD_FS,
       "XFS filesystem has unsupported version bits"},
      {"version 4 with checksums", "small4", sb, 200, 0x18a, 4, ls_root, VORN_ERR_BAD_FS,
       "XFS filesystem has unsupported version bits"},
      {"root directory not an inode", "small5", root, 0, 0x494f, 2, ls_root, VORN_ERR_BAD_FS,
       "not a correct XFS inode"},
      {"root inode version 2 on version 5", "small5", root, 4, 2, 1, ls_root, VORN_ERR_BAD_FS,
       "not a correct XFS inode"},
      {"root inode fork offset past its end", "small5", root, 82, 255, 1, ls_root, VORN_ERR_BAD_FS,
       "not a correct XFS inode"},
      {"root inode number past the groups", "small5", sb, 56, 1ULL << 40, 8, ls_root,
       VORN_ERR_BAD_FS, "invalid XFS inode number"},
      {"unknown directory format", "small5", root, 5, 4, 1, ls_root, VORN_ERR_NOT_IMPLEMENTED_YET,
       "XFS does not support inode format 4 yet"},
      {"unknown file format", "small5", hello, 5, 5, 1, cat_hello, VORN_ERR_NOT_IMPLEMENTED_YET,
       "XFS does not support inode format 5 yet"},
      {"more extents than the fork holds", "small5", hello, 76, 1000, 4, cat_hello, VORN_ERR_BAD_FS,
       "invalid XFS extent count"},
      {"extent past its group", "small5", hello, 176 + 8, 0xffffffffffe00001ULL, 8, cat_hello,
       VORN_ERR_BAD_FS, "out of range"},
      {"negative file size", "small5", hello, 56, 1ULL << 63, 8, cat_hello, VORN_ERR_BAD_FS,
       "invalid XFS file size"},
      {"B+tree root of level 0", "small5", frag, 176, 0, 2, {"cat", "/frag.bin"}, VORN_ERR_BAD_FS,
       "not a correct XFS BMAP node"},
      {"B+tree root with too many keys", "small5", frag, 178, 500, 2, {"cat", "/frag.bin"},
       VORN_ERR_BAD_FS, "not a correct XFS BMAP node"},
      {"B+tree root of level 17", "small5", frag, 176, 17, 2, {"cat", "/frag.bin"}, VORN_ERR_BAD_FS,
       "not a correct XFS BMAP node"},
      {"directory data block magic", "small5", many0, 0, 0x58444434, 4, {"ls", "/many"},
       VORN_ERR_BAD_FS, "not a correct XFS directory block"},
      {"free space of length 0", "small5", many0, 64, 0xffff0000, 4, {"ls", "/many"},
       VORN_ERR_BAD_FS, "corrupt XFS directory"},
      {"entry name of length 0", "small5", many0, 64 + 8, 0, 1, {"ls", "/many"}, VORN_ERR_BAD_FS,
       "corrupt XFS directory"},
      {"block tail counts more entries than fit", "small5", rootblk, 4096 - 8, 0x7fffffff, 4,
       ls_root, VORN_ERR_BAD_FS, "corrupt XFS directory"},
      {"block tail with more stale than entries", "small5", rootblk, 4096 - 4, 0x7fffffff, 4,
       ls_root, VORN_ERR_BAD_FS, "corrupt XFS directory"},
      {"short-form count past the fork", "small5", boot, 176, 200, 1, {"ls", "/boot"},
       VORN_ERR_BAD_FS, "corrupt XFS directory"},
      {"short-form name past the fork", "small5", boot, 176 + 6, 250, 1, {"ls", "/boot"},
       VORN_ERR_BAD_FS, "corrupt XFS directory"},
      {"negative symlink size", "small5", dangling, 56, 1ULL << 63, 8, {"cat", "/link-dangling"},
       VORN_ERR_BAD_FS, "invalid symlink"},
      {"symlink longer than its fork", "small5", dangling, 56, 1000, 8, {"cat", "/link-dangling"},
       VORN_ERR_BAD_FS, "invalid symlink"},
      {"remote symlink block magic", "small5", longlink, 0, 0x58534c4e, 4, {"cat", "/longlink"},
       VORN_ERR_BAD_FS, "invalid symlink"},
      // One flipped bit under a version 5 checksum is damage, never data.
      {"flipped bit under the superblock checksum", "small5", sb, 108, 's' ^ 1, 1, ls_root,
       VORN_ERR_BAD_FS, "XFS superblock checksum mismatch", true},
      {"flipped bit under an inode checksum", "small5", root, 40, 0x10, 1, ls_root,
       VORN_ERR_BAD_FS, "XFS inode checksum mismatch", true},
      {"flipped bit under a directory block checksum", "small5", many0, 64 + 9, 'e' ^ 4, 1,
       {"ls", "/many"}, VORN_ERR_BAD_FS, "XFS directory block checksum mismatch", true},
      {"flipped bit under a block-map node checksum", "small5", bmbt_child, 8, 0x7f, 1,
       {"cat", "/frag.bin"}, VORN_ERR_BAD_FS, "XFS BMAP node checksum mismatch", true},
      {"flipped bit under a symbolic link block checksum", "small5", longlink, 56, '/', 1,
       {"cat", "/longlink"}, VORN_ERR_BAD_FS, "XFS symbolic link block checksum mismatch", true},
  };
  for (const damage &c : cases) {
    SCOPED_TRACE(c.name);
    volume *v = mem_volume(c.volume);
    if (!v)
      continue;
    uint64_t base = offset_of(v->path, c.locate);
    ASSERT_NE(base, UINT64_MAX) << xfs_db(v->path, c.locate);
    patched p(*v);
    p.put_be(base + c.offset, c.value, c.width);
    if (!c.keep_checksum) {
      seal sl = seal_of(*v, c.locate);
      p.reseal(base, sl.len, sl.crc_off);
    }
    outcome res = run_op(v->device, c.operation);
    EXPECT_EQ(res.err, c.err) << res.msg;
    EXPECT_NE(res.msg.find(c.message), std::string::npos) << res.msg;
    expect_orderly(*v, all_ops(), c.name);
  }
}

// An image that ends before its superblock does is no XFS volume; one cut
// short later fails where it is read past its end.
TEST(XfsDamaged, TruncatedImagesEndInErrors) {
  NEED_MACHINE();
  for (volume *v : all_volumes()) {
    if (v->device.compare(0, 4, "mem:") != 0)
      continue;
    SCOPED_TRACE(v->name);
    bytes_t whole = read_host(v->path);
    for (size_t len : {(size_t)0, (size_t)200, (size_t)512, (size_t)4096, (size_t)65536,
                       (size_t)1 << 20, whole.size() / 3, whole.size() / 2,
                       whole.size() - 4096}) {
      std::string disk = vorn_test::memdisk_put("cut", bytes_t(whole.begin(), whole.begin() + (long)len));
      volume cut = *v;
      cut.device = disk;
      outcome res = run_op(disk, {"ls", "/"});
      if (len < 512) {
        EXPECT_EQ(res.err, VORN_ERR_BAD_FS) << len;
        EXPECT_NE(res.msg.find("not an XFS filesystem"), std::string::npos) << res.msg;
      }
      expect_orderly(cut, all_ops(), "cut at " + std::to_string(len));
    }
  }
}

// A directory entry naming an ancestor makes a cycle; paths through it
// resolve step by step and end.
TEST(XfsDamaged, DirectoryCycleResolvesPathsThroughIt) {
  NEED_MACHINE();
  volume *v = mem_volume("small5");
  if (!v)
    GTEST_SKIP() << "no loop mounts";
  // /deep/level00 is short-form: count, i8count, parent (4), then entry
  // "level01": length, tag (2), name (7), file type, inode number (4).
  uint64_t at = offset_of(v->path, {"path /deep/level00"}) + dfork(*v);
  patched p(*v);
  ASSERT_EQ(p.at(at + 1), 0);  // 4-byte inode numbers
  const uint64_t deep = p.be(at + 2, 4);  // the parent
  ASSERT_EQ(p.at(at + 6), 7);
  p.put_be(at + 6 + 3 + 7 + 1, deep, 4);
  p.reseal(at - dfork(*v), field(v->path, {"sb 0"}, "inodesize"), 100);
  std::string path = "/deep";
  for (int i = 0; i < 20; i++)
    path += "/level00/level01";
  listing l = ls(v->device, path);
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.msg;
  EXPECT_EQ(l.entries.count("level00"), 1u);
  EXPECT_EQ(l.entries.size(), 3u);
}

// An entry whose inode cannot be read is left out, the error printed, and
// the listing goes on.
TEST(XfsDamaged, UnreadableEntryIsLeftOutOfTheListing) {
  NEED_MACHINE();
  volume *v = mem_volume("small5");
  if (!v)
    GTEST_SKIP() << "no loop mounts";
  listing before = ls(v->device, "/boot");
  ASSERT_EQ(before.err, VORN_ERR_NONE);
  ASSERT_GE(before.order.size(), 4u);
  uint64_t at = offset_of(v->path, {"path /boot"}) + dfork(*v);
  patched p(*v);
  // The first stored entry's inode number: after the header and its name.
  unsigned len = p.at(at + 6);
  p.put_be(at + 6 + 3 + len + 1, 0xfffffff0, 4);
  p.reseal(at - dfork(*v), field(v->path, {"sb 0"}, "inodesize"), 100);
  (void)vorn_test::take_output();
  listing l = ls(v->device, "/boot");
  EXPECT_EQ(l.err, VORN_ERR_NONE) << l.msg;
  EXPECT_EQ(l.order.size(), before.order.size() - 1);
  EXPECT_NE(vorn_test::take_output().find("error: "), std::string::npos);
}

// A block of a single-block directory whose entries are all stale is skipped.
TEST(XfsDamaged, BlockDirectoryWithOnlyStaleEntriesListsNothing) {
  NEED_MACHINE();
  volume *v = mem_volume("small5");
  if (!v)
    GTEST_SKIP() << "no loop mounts";
  uint64_t at = offset_of(v->path, {"path /", "dblock 0"});
  patched p(*v);
  uint64_t count = p.be(at + 4096 - 8, 4);
  p.put_be(at + 4096 - 4, count, 4);
  p.reseal(at, 4096, 4);
  listing l = ls(v->device, "/");
  EXPECT_EQ(l.err, VORN_ERR_NONE) << l.msg;
  EXPECT_TRUE(l.entries.empty());
}

// B+tree blocks that point back up or sideways: the level that must fall by
// one at every step ends the walk.
TEST(XfsDamaged, BlockMapTreeLoopsEndInAnError) {
  NEED_MACHINE();
  volume *v = mem_volume("small5");
  if (!v)
    GTEST_SKIP() << "no loop mounts";
  ASSERT_EQ(field(v->path, {"path /frag.bin"}, "u3.bmbt.level"), 2u);
  // The root's first pointer: after level, count and room for the keys.
  uint64_t ino = offset_of(v->path, {"path /frag.bin"});
  uint64_t fork = ino + dfork(*v);
  uint64_t isize = field(v->path, {"sb 0"}, "inodesize");
  patched p(*v);
  // The data fork ends where the attribute fork starts, if there is one.
  uint64_t forksize = p.at(ino + 82) ? p.at(ino + 82) * 8u : isize - dfork(*v);
  uint64_t maxrecs = (forksize - 4) / 16;
  uint64_t child = p.be(fork + 4 + maxrecs * 8, 8);
  uint64_t agblocks = field(v->path, {"sb 0"}, "agblocks");
  uint64_t agblklog = field(v->path, {"sb 0"}, "agblklog");
  uint64_t child_at = ((child >> agblklog) * agblocks + (child & ((1ULL << agblklog) - 1))) *
                      v->blocksize;
  // The child is an interior block of level 1 (magic, level, count, siblings).
  ASSERT_EQ(p.be(child_at + 4, 2), 1u);
  uint64_t child_max = (v->blocksize - 72) / 16;
  // Its first pointer names the child itself.
  p.put_be(child_at + 72 + child_max * 8, child, 8);
  p.reseal(child_at, v->blocksize, 64);
  outcome res = run_op(v->device, {"cat", "/frag.bin"});
  EXPECT_EQ(res.err, VORN_ERR_BAD_FS);
  EXPECT_NE(res.msg.find("not a correct XFS BMAP node"), std::string::npos) << res.msg;
  // The root names a leaf where an interior block belongs.
  p.restore();
  uint64_t grandchild = p.be(child_at + 72 + child_max * 8, 8);
  p.put_be(fork + 4 + maxrecs * 8, grandchild, 8);
  p.reseal(ino, isize, 100);
  res = run_op(v->device, {"cat", "/frag.bin"});
  EXPECT_EQ(res.err, VORN_ERR_BAD_FS);
  EXPECT_NE(res.msg.find("not a correct XFS BMAP node"), std::string::npos) << res.msg;
}

// A version 4 block map in a B+tree ("BMAP" blocks with the short header):
// the contiguous /frag.bin of the prototype-filled volume re-mapped through
// one leaf of single-block extents, with its zero runs left as holes.
TEST(XfsDamaged, VersionFourBlockMapTreeReads) {
  NEED_MACHINE();
  volume *v = mem_volume("small4");
  ASSERT_NE(v, nullptr);
  std::vector<bmap_extent> ext = bmap(v->path, "/frag.bin");
  std::vector<bmap_extent> spare = bmap(v->path, "/spare.bin");
  ASSERT_EQ(ext.size(), 1u);
  ASSERT_EQ(spare.size(), 1u);
  const uint64_t agblklog = field(v->path, {"sb 0"}, "agblklog");
  const uint64_t agblocks = field(v->path, {"sb 0"}, "agblocks");
  const uint64_t isize = field(v->path, {"sb 0"}, "inodesize");
  auto fsb = [&](const bmap_extent &e) { return e.ag << agblklog | e.agbno; };
  auto encode = [](uint64_t off, uint64_t block, uint64_t count) {
    bytes_t b(16);
    uint64_t l0 = off << 9 | block >> 43, l1 = block << 21 | count;
    for (int i = 0; i < 8; i++) {
      b[i] = (uint8_t)(l0 >> (56 - 8 * i));
      b[8 + i] = (uint8_t)(l1 >> (56 - 8 * i));
    }
    return b;
  };
  // Leaf: magic, level 0, count, no siblings; then the records. Every data
  // chunk of the first 200 is an extent of one block (chunks are 2 blocks
  // apart), then one extent for the rest of the file.
  const uint64_t chunks = 200;
  bytes_t leaf(v->blocksize, 0);
  const uint8_t hdr[] = {'B', 'M', 'A', 'P', 0, 0, 0, (uint8_t)(chunks + 1)};
  std::copy(hdr, hdr + 8, leaf.begin());
  std::fill(leaf.begin() + 8, leaf.begin() + 24, 0xff);
  for (uint64_t i = 0; i < chunks; i++) {
    bytes_t r = encode(2 * i, fsb(ext[0]) + 2 * i, 1);
    std::copy(r.begin(), r.end(), leaf.begin() + 24 + (long)(16 * i));
  }
  bytes_t rest = encode(2 * chunks, fsb(ext[0]) + 2 * chunks, ext[0].count - 2 * chunks);
  std::copy(rest.begin(), rest.end(), leaf.begin() + 24 + (long)(16 * chunks));

  patched p(*v);
  uint64_t leaf_at = (spare[0].ag * agblocks + spare[0].agbno) * v->blocksize;
  p.put(leaf_at, leaf);
  uint64_t ino = offset_of(v->path, {"path /frag.bin"});
  const uint64_t maxrecs = (isize - 100 - 4) / 16;
  p.put_be(ino + 5, 3, 1);  // B+tree format
  p.put_be(ino + 76, chunks + 1, 4);
  p.put_be(ino + 100, 1, 2);  // level 1
  p.put_be(ino + 102, 1, 2);  // one key
  p.put_be(ino + 104, 0, 8);
  p.put_be(ino + 104 + maxrecs * 8, fsb(spare[0]), 8);

  vorn_test::read_result r = vorn_test::read_vorn_file(dev_path(*v, "/frag.bin"));
  ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  EXPECT_TRUE(r.data == read_host(machine().extra + "/frag.bin"));
  // With "BMA3" (the version 5 magic) the block is refused.
  p.put(leaf_at, {'B', 'M', 'A', '3'});
  outcome res = run_op(v->device, {"cat", "/frag.bin"});
  EXPECT_EQ(res.err, VORN_ERR_BAD_FS);
}

// Every byte of the structures the driver reads, changed in turn: each access
// ends in success or in an error with a message (under the sanitizers, with
// no read outside a buffer).
TEST(XfsDamaged, ChangedBytesNeverCrash) {
  NEED_MACHINE();
  struct sweep {
    const char *volume;
    std::vector<std::string> locate;
    uint64_t len;
    uint64_t dense;  // every byte up to here, then every 7th
    std::vector<op> ops;
  };
  const std::vector<op> basic = {{"ls", "/"}, {"cat", "/hello.txt"}, {"label", ""}, {"uuid", ""}};
  const sweep sweeps[] = {
      {"small5", {"sb 0"}, 224, 224, basic},
      {"small4", {"sb 0"}, 224, 224, basic},
      {"small5", {"path /"}, 512, 256, {{"ls", "/"}, {"cat", "/hello.txt"}}},
      {"small4", {"path /"}, 256, 256, {{"ls", "/"}, {"cat", "/hello.txt"}}},
      {"small5", {"path /boot"}, 512, 512, {{"ls", "/boot"}, {"cat", "/boot/link-up"}}},
      {"small5", {"path /frag.bin"}, 512, 512, {{"cat", "/frag.bin"}}},
      {"small4", {"path /frag.bin"}, 256, 256, {{"cat", "/frag.bin"}}},
      {"small5", {"path /", "dblock 0"}, 4096, 256, {{"ls", "/"}, {"cat", "/hello.txt"}}},
      {"small4", {"path /", "dblock 0"}, 4096, 256, {{"ls", "/"}, {"cat", "/hello.txt"}}},
      {"small5", {"path /many", "dblock 0"}, 4096, 256, {{"ls", "/many"}, {"cat", "/many/entry-00005"}}},
      {"small4", {"path /leafdir", "dblock 1"}, 4096, 256, {{"ls", "/leafdir"}}},
      {"small5", {"path /longlink", "dblock 0"}, 128, 128, {{"cat", "/longlink"}}},
      {"small5", {"path /link-relative"}, 512, 512, {{"cat", "/link-relative"}}},
  };
  for (const sweep &s : sweeps) {
    volume *v = mem_volume(s.volume);
    if (!v)
      continue;
    uint64_t base = offset_of(v->path, s.locate);
    ASSERT_NE(base, UINT64_MAX) << xfs_db(v->path, s.locate);
    std::string where = std::string(s.volume) + " " + s.locate.back();
    const seal sl = seal_of(*v, s.locate);
    for (uint64_t i = 0; i < s.len; i += i < s.dense ? 1 : 7) {
      for (uint8_t x : {(uint8_t)0xff, (uint8_t)0x01}) {
        patched p(*v);
        p.put(base + i, {(uint8_t)(p.at(base + i) ^ x)});
        // The parsers behind the checksum see every change too.
        p.reseal(base, sl.len, sl.crc_off);
        expect_orderly(*v, s.ops, where + " byte " + std::to_string(i));
      }
    }
  }
}

}  // namespace
