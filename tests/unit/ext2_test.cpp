// SPDX-License-Identifier: GPL-3.0-or-later
// The ext2 driver on ext2, ext3 and ext4 volumes made at test time by mke2fs
// from the shared content tree (plus links, holes and extent trees of our own),
// compared with the host tree file by file; and damaged copies of those volumes
// served from memory.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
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
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/crc32c.h>

namespace {

namespace fs = std::filesystem;
using vorn_test::bytes_t;
using vorn_test::read_host;

// The disk format is little-endian, and building the value from single bytes gives the same result
// on any host and at any alignment: 0x53 followed by 0xef reads as 0xef53. There is no bounds
// check, so the caller must keep off + 1 inside the vector.
uint16_t get16(const bytes_t &b, size_t off) { return (uint16_t)(b[off] | b[off + 1] << 8); }
uint32_t get32(const bytes_t &b, size_t off) {
  return (uint32_t)get16(b, off) | (uint32_t)get16(b, off + 2) << 16;
}
void put16(bytes_t &b, size_t off, uint16_t v) {
  b[off] = (uint8_t)v;
  b[off + 1] = (uint8_t)(v >> 8);
}
// The low half goes first, mirroring get32, so a value written here reads back unchanged. None of
// these helpers updates a checksum that covers the patched bytes.
void put32(bytes_t &b, size_t off, uint32_t v) {
  put16(b, off, (uint16_t)v);
  put16(b, off + 2, (uint16_t)(v >> 16));
}

// Superblock fields are written as SB plus their offset: 0 inode count, 24 block size as a shift
// of 1024, 40 inodes per group, 48 last write time, 56 magic, 76 revision, 88 inode size, 96
// incompatible features, 104 UUID, 254 descriptor size.
constexpr size_t SB = 1024;  // superblock offset

// A command that cannot be started or ends with a nonzero status is recorded as a test failure as
// well as returned, so callers can just give up. The output is thrown away; the failure message
// quotes the command.
bool run(const std::string &cmd) {
  int rc = system((cmd + " >/dev/null 2>&1").c_str());
  if (rc != 0)
    ADD_FAILURE() << "command failed: " << cmd;
  return rc == 0;
}

// Quotes inside s are not escaped, so a path or request containing a single quote would break the
// command line.
std::string q(const std::string &s) { return "'" + s + "'"; }

// ---- the content tree ---------------------------------------------------------

void write_file(const std::string &path, const bytes_t &data) {
  vorn_test::write_host(path, data);
}

bytes_t pattern(size_t n, unsigned seed) {
  bytes_t b(n);
  // A fixed seed makes the same bytes on every run. The value is 1 to 255, as the remainder of 255
  // is at most 254.
  std::mt19937 rng(seed);
  for (auto &c : b)
    c = (uint8_t)(rng() % 255 + 1);  // never zero: zero blocks become holes
  return b;
}

// Writes data at offset into a sparse file of the given size.
void write_sparse(const std::string &path, uint64_t size,
                  const std::vector<std::pair<uint64_t, bytes_t>> &pieces) {
  std::fstream f(path, std::ios::binary | std::ios::out | std::ios::trunc);
  for (auto &[off, data] : pieces) {
    f.seekp((std::streamoff)off);
    f.write((const char *)data.data(), (std::streamsize)data.size());
  }
  // Closing flushes the data before truncate sets the final size. The size may lie past the last
  // piece: many.bin has data up to 380928 and is extended to 393216, which leaves a hole of 12288
  // bytes at its end.
  f.close();
  if (truncate(path.c_str(), (off_t)size) != 0)
    ADD_FAILURE() << "truncate " << path;
}

// Link targets of these lengths point at files named so; 59 is the longest
// that fits in the inode, 60 the shortest kept in a block.
const unsigned link_lengths[] = {1, 59, 60, 61, 200};

// n must be at least 1, because n - 1 is unsigned. The result is exactly n characters long: 1
// gives "t", 60 gives "t" and 59 "x".
std::string link_target(unsigned n) { return "t" + std::string(n - 1, 'x'); }

// Additions to the shared tree: links of every interesting length, files that
// start with holes or need many extents, one that needs triple indirection
// with 1 KiB blocks.
bool add_extras(const std::string &tree) {
  fs::create_directories(tree + "/links");
  for (unsigned n : link_lengths) {
    std::string t = link_target(n);
    // Each target file names its own length, so a link that was followed with a cut or wrong
    // target cannot pass by reaching a neighbour.
    std::string text = "target " + std::to_string(n) + "\n";
    write_file(tree + "/links/" + t, bytes_t(text.begin(), text.end()));
    if (symlink(t.c_str(), (tree + "/links/l" + std::to_string(n)).c_str()) != 0)
      return false;
  }
  fs::create_directories(tree + "/holes");
  // 8192 zeros are two whole blocks of 4 KiB or eight of 1 KiB, so the first data lies behind a
  // hole with either size.
  bytes_t lead(8192, 0);
  bytes_t tail = pattern(5000, 1);
  lead.insert(lead.end(), tail.begin(), tail.end());
  write_file(tree + "/holes/lead.bin", lead);
  std::vector<std::pair<uint64_t, bytes_t>> chunks, late_chunks;
  // Each piece is 4 KiB of data in a stride of 16 KiB, so no two are adjacent and the file needs
  // 24 extents. An inode has room for 4, which forces a second level. The late chunks are the same
  // pattern shifted by 256 KiB, so that even the first index entry starts after block 0.
  for (unsigned i = 0; i < 24; i++) {
    chunks.push_back({(uint64_t)i * 16384, pattern(4096, 100 + i)});
    late_chunks.push_back({262144 + (uint64_t)i * 16384, pattern(4096, 200 + i)});
  }
  write_sparse(tree + "/holes/many.bin", 24 * 16384, chunks);
  write_sparse(tree + "/holes/lead-many.bin", 262144 + 24 * 16384 + 1000, late_chunks);
  // With 1 KiB blocks, 12 direct, 256 single and 65536 double indirect blocks reach 65804 blocks.
  // 66 MiB is block 67584, so the data at the end needs the triple indirect block.
  write_sparse(tree + "/holes/far.bin", (66ull << 20) + 3000, {{66ull << 20, pattern(3000, 7)}});
  return true;
}

// ---- the volumes --------------------------------------------------------------

struct image {
  const char *name;
  const char *label;  // as given to mke2fs; null: none
  const char *uuid;   // as given to mke2fs; null: random
  bool htree;         // /many is a hashed directory
  std::string path;
  std::string dev;  // firmware disk name
};

struct volumes {
  // Becomes true as the last step of building, so any tool or command that fails on the way leaves
  // it false.
  bool ok = false;
  std::string tree;
  std::vector<image> images;
  std::string inline_data, journal_dev, fat;
  // Small volumes of a small tree, for damage at random.
  std::vector<std::string> small;
  // An unknown name is a mistake in a test and aborts the run, since there is no image to return a
  // reference to.
  const image &get(const char *name) const {
    for (auto &i : images)
      if (strcmp(i.name, name) == 0)
        return i;
    abort();
  }
};

const char *const UUID_COUNTING = "01020304-0506-0708-090a-0b0c0d0e0f10";

// debugfs's answer to one request.
std::string debugfs(const std::string &img, const std::string &request) {
  // Error output is dropped, so a refused request usually shows up as text in which the caller
  // finds nothing.
  return vorn_test::sh_output("debugfs -R " + q(request) + " " + q(img) + " 2>/dev/null");
}

// The source tree: from ctest's environment, else from where this file lies.
std::string source_dir() {
  if (const char *s = getenv("VORN_SOURCE_DIR"))
    return s;
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/tests/unit/"));
}

const volumes &machine() {
  static volumes *v = [] {
    volumes *m = new volumes;
    for (const char *t : {"mkfs.ext2", "mkfs.ext4", "e2fsck", "debugfs", "python3", "mkfs.vfat"})
      if (!vorn_test::have_tool(t))
        return m;
    const std::string dir = vorn_test::scratch_dir();
    const std::string src = source_dir();
    m->tree = dir + "/tree";
    if (!run("python3 " + q(src + "/tests/fs/mktree.py") + " " + q(m->tree) +
             " --entries 300 --big-mib 3") ||
        !add_extras(m->tree))
      return m;

    const std::string t = q(m->tree);
    struct recipe {
      image img;
      std::string mkfs;
    } recipes[] = {
        {{"ext2", "ext2-vol", "6b1d0a3c-2f4e-4d8a-9c0b-1e2f3a4b5c6d", false},
         "mkfs.ext2 -q -F -b 1024 -L ext2-vol -U 6b1d0a3c-2f4e-4d8a-9c0b-1e2f3a4b5c6d -d " + t},
        {{"ext3", "ext3-vol", nullptr, false}, "mkfs.ext3 -q -F -b 4096 -L ext3-vol -d " + t},
        {{"ext4", "ext4-vol", UUID_COUNTING, true},
         "mkfs.ext4 -q -F -b 4096 -L ext4-vol -U " + std::string(UUID_COUNTING) + " -d " + t},
        {{"ext4-1k", "small blocks", nullptr, true},
         "mkfs.ext4 -q -F -b 1024 -L 'small blocks' -d " + t},
        {{"ext4-64k", nullptr, nullptr, false}, "mkfs.ext4 -q -F -b 65536 -d " + t},
        {{"rev0", nullptr, nullptr, false}, "mkfs.ext2 -q -F -r 0 -b 1024 -d " + t},
        // Groups of 1 MiB, 32 descriptors a block: inodes beyond group 32 have
        // their descriptors in the second meta group.
        {{"metabg", "metabg", nullptr, false},
         "mkfs.ext2 -q -F -b 1024 -g 1024 -O meta_bg,^resize_inode -N 448 -I 128 -L metabg -d " +
             t},
        {{"metabg-nosparse", nullptr, nullptr, false},
         "mkfs.ext2 -q -F -b 1024 -g 1024 -O meta_bg,^resize_inode,^sparse_super -N 448 -I 128 "
         "-d " +
             t},
    };
    int n = 0;
    for (auto &r : recipes) {
      image img = r.img;
      img.path = dir + "/" + img.name + ".img";
      img.dev = "hd" + std::to_string(n++);
      // 56 groups of 1 MiB and 8 inodes each for the meta block groups; 64 KiB
      // blocks take room.
      const char *size = strncmp(img.name, "metabg", 6) == 0 ? "56M"
                         : strcmp(img.name, "ext4-64k") == 0 ? "64M"
                                                             : "32M";
      if (!run(r.mkfs + " " + q(img.path) + " " + size))
        return m;
      // e2fsck -D indexes the directories that span several blocks (status 1:
      // it changed the volume).
      if (img.htree && system(("e2fsck -fyD " + q(img.path) + " >/dev/null 2>&1; test $? -le 1")
                                  .c_str()) != 0)
        return m;
      m->images.push_back(img);
    }
    const std::string st = q(dir + "/small-tree");
    if (!run("python3 " + q(src + "/tests/fs/mktree.py") + " " + st +
             " --entries 40 --big-mib 1 --depth 4"))
      return m;
    // Without metadata checksums too, so that flips reach every parser.
    for (const char *mk : {"mkfs.ext4 -q -F -b 1024", "mkfs.ext2 -q -F -b 1024",
                           "mkfs.ext4 -q -F -b 4096 -O ^has_journal",
                           "mkfs.ext4 -q -F -b 1024 -O ^metadata_csum"}) {
      std::string img = dir + "/small-" + std::to_string(m->small.size()) + ".img";
      if (!run(std::string(mk) + " -d " + st + " " + q(img) + " 8M"))
        return m;
      m->small.push_back(img);
    }
    m->inline_data = dir + "/inline.img";
    m->journal_dev = dir + "/journal.img";
    m->fat = dir + "/fat.img";
    if (!run("mkfs.ext4 -q -F -O inline_data -d " + t + " " + q(m->inline_data) + " 32M") ||
        !run("mkfs.ext4 -q -F -O journal_dev -b 4096 " + q(m->journal_dev) + " 16M") ||
        !run("mkfs.vfat -C " + q(m->fat) + " 8192"))
      return m;

    std::vector<std::string> disks;
    for (auto &i : m->images)
      disks.push_back(i.path);
    disks.push_back(m->inline_data);
    disks.push_back(m->journal_dev);
    disks.push_back(m->fat);
    vorn_test::boot({.disks = disks});
    vorn_test::memdisk_register();
    m->ok = true;
    return m;
  }();
  return *v;
}

#define NEED_MACHINE()                                                         \
  do {                                                                         \
    if (!machine().ok)                                                         \
      GTEST_SKIP() << "mke2fs, e2fsck, debugfs, python3 and mkfs.vfat are needed"; \
  } while (0)

std::string disk_of(const std::string &path, const volumes &m) {
  for (auto &i : m.images)
    if (i.path == path)
      return i.dev;
  // With the 8 images on hd0 to hd7, the inline-data volume is hd8, the journal device hd9 and the
  // FAT volume hd10. Any path that matches nothing else is taken for the FAT volume.
  size_t n = m.images.size();
  if (path == m.inline_data)
    return "hd" + std::to_string(n);
  if (path == m.journal_dev)
    return "hd" + std::to_string(n + 1);
  return "hd" + std::to_string(n + 2);
}

vorn_fs_t ext2_fs() { return vorn_test::fs_named("ext2"); }

// The whole file through the file layer, read in pieces of chunk bytes.
struct read_result {
  bool opened = false;
  vorn_err_t err = VORN_ERR_NONE;
  std::string message;
  uint64_t size = 0;
  bytes_t data;
};
read_result read_file(const std::string &name, size_t chunk = 65536, size_t limit = SIZE_MAX) {
  read_result r;
  vorn_errno = VORN_ERR_NONE;
  vorn_file_t f = vorn_file_open(name.c_str(), VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
  if (!f) {
    r.err = vorn_errno;
    r.message = vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
    return r;
  }
  r.opened = true;
  r.size = vorn_file_size(f);
  std::vector<char> buf(chunk);
  while (r.data.size() < limit) {
    vorn_ssize_t n = vorn_file_read(f, buf.data(), chunk);
    if (n < 0) {
      r.err = vorn_errno;
      r.message = vorn_errmsg;
      break;
    }
    if (n == 0)
      break;
    r.data.insert(r.data.end(), buf.begin(), buf.begin() + n);
  }
  vorn_errno = VORN_ERR_NONE;
  (void)vorn_file_close(f);  // gives the pending error, looked at already
  vorn_errno = VORN_ERR_NONE;
  return r;
}

void expect_file(const std::string &name, const bytes_t &want, size_t chunk = 65536) {
  SCOPED_TRACE(name);
  read_result r = read_file(name, chunk);
  ASSERT_TRUE(r.opened) << r.message;
  EXPECT_EQ(r.err, VORN_ERR_NONE) << r.message;
  EXPECT_EQ(r.size, want.size());
  // A wrong size ends the check before the contents are compared. The comparison sits inside
  // EXPECT_TRUE so that a difference does not print megabytes of bytes.
  ASSERT_EQ(r.data.size(), want.size());
  EXPECT_TRUE(r.data == want) << "contents differ";
}

void expect_error(const std::string &name, vorn_err_t err, const char *message) {
  SCOPED_TRACE(name);
  read_result r = read_file(name);
  // The failure may come from the open or from a read; both are accepted. The message needs to
  // contain the given text, not to equal it, because it also carries a file, a line and often a
  // name.
  EXPECT_EQ(r.err, err) << r.message;
  EXPECT_NE(r.message.find(message), std::string::npos) << r.message;
}

using entry = vorn_test::named_entry;

struct listing {
  vorn_err_t err = VORN_ERR_NONE;
  std::string message;
  std::vector<entry> entries;
  std::map<std::string, int32_t> mtimes;
};

// Lists path on the device with the ext2 driver itself; "." and ".." dropped.
listing list_dir(const std::string &device, const std::string &path) {
  vorn_test::dir_listing d = vorn_test::list_directory(ext2_fs(), device, path);
  listing l{d.err, d.message, {}, {}};
  for (auto &[name, info] : d.entries) {
    if (name == "." || name == "..")
      continue;
    l.entries.push_back({name, info.dir != 0});
    // A time is recorded when the driver says it has one, so an entry without a time is absent
    // from the map.
    if (info.mtimeset)
      l.mtimes[name] = info.mtime;
  }
  // The driver returns entries in the order of the disk, the host in one of its own. Sorting both
  // makes them comparable.
  std::sort(l.entries.begin(), l.entries.end());
  return l;
}

std::vector<entry> host_listing(const std::string &dir) {
  std::vector<entry> v;
  for (auto &e : fs::directory_iterator(dir))
    v.push_back({e.path().filename().string(), e.symlink_status().type() == fs::file_type::directory});
  std::sort(v.begin(), v.end());
  return v;
}

// Every directory and every regular file of the tree, relative with a leading "/".
void walk_tree(const std::string &root, std::vector<std::string> *dirs,
               std::vector<std::string> *files) {
  // The iterator does not report the root itself, so it is added by hand. Links are neither
  // collected nor followed here; the link tests cover them.
  dirs->push_back("/");
  for (auto &e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().string().substr(root.size());
    auto t = e.symlink_status().type();
    if (t == fs::file_type::directory)
      dirs->push_back(rel);
    else if (t == fs::file_type::regular)
      files->push_back(rel);
  }
}

// ---- host-side knowledge of an image ---------------------------------------------

uint32_t image_block_size(const bytes_t &b) { return 1024u << get32(b, SB + 24); }

// The bytes of an image, read once.
const bytes_t &image_bytes(const std::string &path) {
  // Returned references stay valid, because a map does not move its elements when it grows. Tests
  // that damage an image must copy it first, since the cached bytes serve the tests that follow.
  static auto *cache = new std::map<std::string, bytes_t>;
  auto it = cache->find(path);
  if (it == cache->end())
    it = cache->emplace(path, read_host(path)).first;
  return it->second;
}

// The first bytes of an image, with the superblock.
bytes_t image_head(const std::string &path) {
  // 4096 bytes reach past the superblock, which ends at 2048, and save reading a whole image for a
  // few fields.
  bytes_t b(4096);
  std::ifstream f(path, std::ios::binary);
  f.read((char *)b.data(), (std::streamsize)b.size());
  return b;
}

// Byte offset of the inode of path, from debugfs.
uint64_t inode_offset(const std::string &img, const std::string &path) {
  // debugfs names the block that holds the inode and a hex offset inside it. With 4 KiB blocks,
  // block 100 and offset 0x80 give 409600 + 128 = 409728. On failure the result is 0, which can be
  // no inode's place, so callers can test for it.
  std::string out = debugfs(img, "imap " + path);
  unsigned long long blk = 0, off = 0;
  const char *p = strstr(out.c_str(), "located at block");
  if (!p || sscanf(p, "located at block %llu, offset %llx", &blk, &off) != 2) {
    ADD_FAILURE() << "debugfs imap " << path << ": " << out;
    return 0;
  }
  return blk * image_block_size(image_head(img)) + off;
}

uint32_t inode_number(const std::string &img, const std::string &path) {
  std::string out = debugfs(img, "imap " + path);
  // Inode numbers start at 1, so the 0 returned after a failure names no inode.
  unsigned n = 0;
  if (sscanf(out.c_str(), "Inode %u", &n) != 1)
    ADD_FAILURE() << "debugfs imap " << path << ": " << out;
  return n;
}

// Disk block of file block n of path.
uint64_t file_block(const std::string &img, const std::string &path, unsigned n) {
  // The result is 0 when the answer does not begin with a number.
  std::string out = debugfs(img, "bmap " + path + " " + std::to_string(n));
  return strtoull(out.c_str(), nullptr, 10);
}

// ---- metadata checksums ------------------------------------------------------
// A patch that must reach the checks behind a metadata_csum checksum
// recomputes it, as a crafted volume would carry good ones. Nothing happens on
// volumes without the feature.

// The CRC-32C register as ext4 keeps it, continued from c.
uint32_t ext4_crc(uint32_t c, const void *p, size_t n) { return ~vorn_getcrc32c(~c, p, n); }
uint32_t ext4_crc32(uint32_t c, uint32_t v) {
  uint8_t le[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  return ext4_crc(c, le, 4);
}
bool has_csum(const bytes_t &b) { return get32(b, SB + 100) & 0x400; }
uint32_t csum_seed(const bytes_t &b) {
  return (get32(b, SB + 96) & 0x2000) ? get32(b, SB + 0x270) : ext4_crc(~0u, &b[SB + 104], 16);
}
void reseal_super(bytes_t &b) {
  if (has_csum(b))
    put32(b, SB + 0x3fc, ext4_crc(~0u, &b[SB], 0x3fc));
}
// The seed of an inode's own blocks, from the inode at off.
uint32_t inode_seed(const bytes_t &b, uint64_t off, uint32_t ino) {
  return ext4_crc32(ext4_crc32(csum_seed(b), ino), get32(b, off + 100));
}
void reseal_inode(bytes_t &b, uint64_t off, uint32_t ino) {
  if (!has_csum(b))
    return;
  const uint32_t isz = get16(b, SB + 88);
  const bool hi = isz > 128 && 128 + get16(b, off + 0x80) >= 0x84;
  put16(b, off + 0x7c, 0);
  if (hi)
    put16(b, off + 0x82, 0);
  uint32_t c = ext4_crc(inode_seed(b, off, ino), &b[off], isz);
  put16(b, off + 0x7c, (uint16_t)c);
  if (hi)
    put16(b, off + 0x82, (uint16_t)(c >> 16));
}
// A directory leaf block at off, with its 12-byte tail.
void reseal_dir_block(bytes_t &b, uint64_t off, uint32_t seed) {
  if (has_csum(b))
    put32(b, off + image_block_size(b) - 4, ext4_crc(seed, &b[off], image_block_size(b) - 12));
}
// An extent block at off: the checksum follows room for its maximum entries.
void reseal_extent_block(bytes_t &b, uint64_t off, uint32_t seed) {
  if (!has_csum(b) || off + image_block_size(b) > b.size() || get16(b, off) != 0xf30a)
    return;
  const uint64_t tail = 12 + 12 * (uint64_t)get16(b, off + 4);
  put32(b, off + tail, ext4_crc(seed, &b[off], tail));
}
// The descriptor of group 0 (64 bytes with the 64bit feature, else 32).
void reseal_group0(bytes_t &b) {
  if (!has_csum(b))
    return;
  const uint32_t bs = image_block_size(b);
  const uint64_t off = (uint64_t)(get32(b, SB + 20) + 1) * bs;
  const uint32_t ds = (get32(b, SB + 96) & 0x80) ? get16(b, SB + 254) : 32;
  if (get32(b, SB + 24) > 6 || ds < 0x20 || off + ds > b.size())
    return;  // the patch broke the geometry itself
  put16(b, off + 0x1e, 0);
  put16(b, off + 0x1e, (uint16_t)ext4_crc(ext4_crc32(csum_seed(b), 0), &b[off], ds));
}

// Byte offset of the directory entry name in the first block of directory dir.
uint64_t dir_entry_offset(const bytes_t &b, const std::string &img, const std::string &dir,
                          const std::string &name) {
  // An entry has its inode number at 0, record length at 4, name length at 6, type at 7 and name
  // at 8. The record length leads to the next entry; one below 8 ends the search, as it could not
  // even hold the header and 0 would never advance.
  const uint32_t bs = image_block_size(b);
  const uint64_t start = file_block(img, dir, 0) * bs;
  for (uint64_t o = start; o < start + bs;) {
    uint16_t rec = get16(b, o + 4);
    if (rec < 8)
      break;
    // An inode number of 0 marks an unused entry whose old name may still be there, so it must not
    // match.
    if (get32(b, o) != 0 && b[o + 6] == name.size() && memcmp(&b[o + 8], name.data(), name.size()) == 0)
      return o;
    o += rec;
  }
  ADD_FAILURE() << "no entry " << name << " in " << dir;
  return 0;
}

// ---- the tree on every image -------------------------------------------------------

TEST(Ext2Images, EveryFileMatchesTheHostTree) {
  NEED_MACHINE();
  const volumes &m = machine();
  std::vector<std::string> dirs, files;
  walk_tree(m.tree, &dirs, &files);
  // Guards against an empty or half-made tree, on which the loops below would pass without
  // checking much.
  ASSERT_GT(files.size(), 300u);
  // The host files are read once and then compared with each of the eight images.
  std::map<std::string, bytes_t> host;
  for (auto &f : files)
    host[f] = read_host(m.tree + f);
  for (const image &img : m.images) {
    SCOPED_TRACE(img.name);
    // 100000 is no multiple of any block size in use, so the reads of the big file begin and end
    // in the middle of blocks.
    for (auto &f : files)
      expect_file("(" + img.dev + ")" + f, host[f], f == "/big.bin" ? 100000 : 65536);
  }
}

TEST(Ext2Images, ListingsMatchTheHostTree) {
  NEED_MACHINE();
  const volumes &m = machine();
  std::vector<std::string> dirs, files;
  walk_tree(m.tree, &dirs, &files);
  for (const image &img : m.images) {
    SCOPED_TRACE(img.name);
    for (auto &d : dirs) {
      SCOPED_TRACE(d);
      listing l = list_dir(img.dev, d);
      ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
      std::vector<entry> want = host_listing(m.tree + d);
      // mke2fs adds lost+found to the root, which the host tree lacks. It goes in at its sorted
      // place, because the vectors are compared in order.
      if (d == "/")
        want.insert(std::lower_bound(want.begin(), want.end(), entry{"lost+found", true}),
                    {"lost+found", true});
      EXPECT_EQ(l.entries, want);
    }
  }
}

// The layouts the driver must handle really are in the images: hashed
// directories, extent trees below the inode, inodes past the first meta group.
TEST(Ext2Images, LayoutsUnderTestArePresent) {
  NEED_MACHINE();
  const volumes &m = machine();
  for (const image &img : m.images) {
    SCOPED_TRACE(img.name);
    // Called directly and not through debugfs(), which would drop the error output where the "Not
    // a hash-indexed directory" answer may appear.
    std::string ht = vorn_test::sh_output("debugfs -R 'htree /many' " + q(img.path) + " 2>&1");
    EXPECT_EQ(ht.find("Not a hash-indexed directory") == std::string::npos, img.htree) << ht;
  }
  for (const char *name : {"ext4", "ext4-1k"}) {
    std::string ex = debugfs(m.get(name).path, "ex /holes/many.bin");
    // The text is the level column of the extent dump: a leaf at level 1 of 1 lies in a block
    // below the inode.
    EXPECT_NE(ex.find(" 1/ 1 "), std::string::npos) << name << ": no second level\n" << ex;
  }
  for (const char *name : {"metabg", "metabg-nosparse"}) {
    const image &img = m.get(name);
    bytes_t b = image_head(img.path);
    EXPECT_TRUE(get32(b, SB + 96) & 0x10) << name;
    // Inode numbers start at 1, so (n - 1) divided by the inodes per group gives the group. With 8
    // per group, inode 300 is in group 37, past the 32 groups whose descriptors fit in one 1 KiB
    // block.
    EXPECT_GT((inode_number(img.path, "/many/entry-00299") - 1) / get32(b, SB + 40), 32u) << name;
  }
  // The ext4 defaults: extents, 64bit descriptors of 64 bytes, flex_bg, checksums.
  for (const char *name : {"ext4", "ext4-1k", "ext4-64k"}) {
    const bytes_t b = image_head(m.get(name).path);
    // The bits are extents, 64bit and flex_bg, in that order. Should the tools change their
    // defaults, this fails here instead of letting the other tests quietly cover less.
    EXPECT_EQ(get32(b, SB + 96) & (0x40 | 0x80 | 0x200), 0x40u | 0x80 | 0x200) << name;
    EXPECT_TRUE(get32(b, SB + 100) & 0x400) << name << ": no metadata_csum";
    EXPECT_EQ(get16(b, SB + 254), 64u) << name;
  }
  bytes_t r0 = image_head(m.get("rev0").path);
  EXPECT_EQ(get32(r0, SB + 76), 0u);
}

TEST(Ext2Images, EntryTimesComeFromTheInodes) {
  NEED_MACHINE();
  const volumes &m = machine();
  struct stat st;
  // lstat gives the time of the host file from which mke2fs took the inode's time.
  ASSERT_EQ(lstat((m.tree + "/hello.txt").c_str(), &st), 0);
  for (const image &img : m.images) {
    listing l = list_dir(img.dev, "/");
    ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
    EXPECT_EQ(l.mtimes["hello.txt"], (int32_t)st.st_mtime) << img.name;
  }
}

// ---- links ------------------------------------------------------------------------

TEST(Ext2Links, RelativeAbsoluteDanglingAndLooping) {
  NEED_MACHINE();
  const volumes &m = machine();
  bytes_t hello = read_host(m.tree + "/hello.txt");
  bytes_t config = read_host(m.tree + "/boot/config.cfg");
  for (const image &img : m.images) {
    SCOPED_TRACE(img.name);
    const std::string d = "(" + img.dev + ")";
    expect_file(d + "/link-relative", hello);
    expect_file(d + "/boot/link-up", hello);
    expect_file(d + "/link-absolute", config);
    expect_file(d + "/link-dir/notes.txt", read_host(m.tree + "/boot/loader-files/notes.txt"));
    listing l = list_dir(img.dev, "/link-dir");
    EXPECT_EQ(l.err, VORN_ERR_NONE) << l.message;
    EXPECT_EQ(l.entries, (std::vector<entry>{{"notes.txt", false}}));
    // Three different failures are told apart: a target that does not exist, links that never
    // arrive anywhere, and a path that goes on behind a link to a plain file.
    expect_error(d + "/link-dangling", VORN_ERR_FILE_NOT_FOUND, "not found");
    expect_error(d + "/link-loop-a", VORN_ERR_SYMLINK_LOOP, "too deep nesting of symlinks");
    expect_error(d + "/link-relative/x", VORN_ERR_BAD_FILE_TYPE, "not a directory");
  }
}

// The tools keep only targets shorter than 60 bytes in the inode: a 60-byte
// target taken from the inode would be the bytes of a block map.
TEST(Ext2Links, SixtyByteTargetIsReadFromItsBlock) {
  NEED_MACHINE();
  const volumes &m = machine();
  for (const image &img : m.images) {
    SCOPED_TRACE(img.name);
    for (unsigned n : link_lengths) {
      std::string text = "target " + std::to_string(n) + "\n";
      // The name l60 leads to a target of 60 characters, whose file says "target 60". A target cut
      // short or read from the wrong place would name no file.
      expect_file("(" + img.dev + ")/links/l" + std::to_string(n), bytes_t(text.begin(), text.end()));
    }
  }
  // debugfs agrees on where the targets live.
  std::string fast = debugfs(m.get("ext4").path, "stat /links/l59");
  std::string slow = debugfs(m.get("ext4").path, "stat /links/l60");
  EXPECT_NE(fast.find("Fast link dest"), std::string::npos);
  EXPECT_EQ(slow.find("Fast link dest"), std::string::npos);
}

// ---- reading --------------------------------------------------------------------------

// mke2fs -d leaves zero blocks out, so a file that begins with zeros starts
// with a hole, before the first extent (and the first index entry).
TEST(Ext2Read, FileThatStartsWithAHoleReadsAsZeros) {
  NEED_MACHINE();
  const volumes &m = machine();
  for (const char *name : {"ext4", "ext4-1k", "ext2"}) {
    const image &img = m.get(name);
    SCOPED_TRACE(name);
    std::string ex = debugfs(img.path, "stat /holes/lead.bin");
    if (strcmp(name, "ext2") != 0) {
      // debugfs lists mapped blocks by file block number, so a list without "(0" has nothing
      // mapped at block 0.
      EXPECT_EQ(ex.find("(0"), std::string::npos) << "the file has a first block:\n" << ex;
    }
    expect_file("(" + img.dev + ")/holes/lead.bin", read_host(m.tree + "/holes/lead.bin"));
    expect_file("(" + img.dev + ")/holes/lead-many.bin", read_host(m.tree + "/holes/lead-many.bin"));
  }
}

// Preallocated (unwritten) extents hold whatever the blocks held before; they
// must read as zeros. The flag is set on copies: on binary.dat's only extent,
// and on one extent in the middle of many.bin.
TEST(Ext2Read, UnwrittenExtentsReadAsZerosNotStaleBytes) {
  NEED_MACHINE();
  const volumes &m = machine();
  for (const char *name : {"ext4", "ext4-1k"}) {
    SCOPED_TRACE(name);
    const image &img = m.get(name);
    bytes_t b = image_bytes(img.path);
    const uint64_t bin = inode_offset(img.path, "/binary.dat");
    ASSERT_EQ(get16(b, bin + 40), 0xf30a);
    ASSERT_EQ(get16(b, bin + 46), 0u) << "binary.dat should have its extents in the inode";
    ASSERT_EQ(get16(b, bin + 42), 1u);
    put16(b, bin + 52 + 4, (uint16_t)(get16(b, bin + 52 + 4) + 32768));
    reseal_inode(b, bin, inode_number(img.path, "/binary.dat"));

    // many.bin has a second level: mark the third extent of its first leaf.
    const uint64_t many = inode_offset(img.path, "/holes/many.bin");
    ASSERT_EQ(get16(b, many + 46), 1u);
    const uint32_t bs = image_block_size(b);
    const uint64_t leaf = (uint64_t)get32(b, many + 52 + 4) * bs;
    ASSERT_EQ(get16(b, leaf), 0xf30a);
    ASSERT_GE(get16(b, leaf + 2), 3u);
    const uint64_t third = leaf + 12 + 2 * 12;
    const uint32_t first = get32(b, third), length = get16(b, third + 4);
    put16(b, third + 4, (uint16_t)(length + 32768));
    reseal_extent_block(b, leaf, inode_seed(b, many, inode_number(img.path, "/holes/many.bin")));

    std::string dev = vorn_test::memdisk_put(std::string("unwritten-") + name, std::move(b));
    bytes_t want = read_host(m.tree + "/binary.dat");
    expect_file("(" + dev + ")/binary.dat", bytes_t(want.size(), 0));
    want = read_host(m.tree + "/holes/many.bin");
    std::fill(want.begin() + (size_t)first * bs, want.begin() + (size_t)(first + length) * bs, 0);
    expect_file("(" + dev + ")/holes/many.bin", want);
  }
}

TEST(Ext2Read, SeeksAcrossBlocksHolesAndExtents) {
  NEED_MACHINE();
  const volumes &m = machine();
  for (const char *name : {"ext2", "ext4", "ext4-64k"}) {
    const image &img = m.get(name);
    for (const char *path : {"/big.bin", "/sparse.bin", "/holes/many.bin", "/holes/far.bin"}) {
      SCOPED_TRACE(std::string(name) + path);
      bytes_t want = read_host(m.tree + path);
      std::string full = "(" + img.dev + ")" + path;
      vorn_file_t f = vorn_file_open(full.c_str(), VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
      ASSERT_NE(f, nullptr) << vorn_errmsg;
      const uint64_t size = want.size();
      ASSERT_EQ((uint64_t)vorn_file_size(f), size);
      EXPECT_EQ(vorn_test::reads_match(f, want,
                                       {size / 2, 1, size - 1, 4095, 1023, size * 3 / 4 + 7, 0,
                                        size - 4096, 65537, size},
                                       9000),
                "");
      (void)vorn_file_close(f);  // gives the pending error, looked at already
    }
  }
  vorn_errno = VORN_ERR_NONE;
}

// Contiguous blocks go to the disk in one request, with extents and with
// block maps alike: reading the 3 MiB file must not cost a driver read per
// cache block (the disk layer reads up to 32 of them at once).
TEST(Ext2Read, BigFileIsReadInLargeRequests) {
  NEED_MACHINE();
  const volumes &m = machine();
  bytes_t want = read_host(m.tree + "/big.bin");
  for (const char *name : {"ext4", "ext2", "ext3"}) {
    SCOPED_TRACE(name);
    std::string disk = std::string("requests-") + name;
    std::string dev = vorn_test::memdisk_put(disk, image_bytes(m.get(name).path));
    // The chunk is the file's whole size, so the file layer asks for it in one call and any
    // splitting happens below it.
    expect_file("(" + dev + ")/big.bin", want, want.size());
    unsigned reads = vorn_test::memdisk_images()[disk].reads;
    // The limit allows one driver read for every two cache blocks of the file. The margin leaves
    // room for mounting and for the reads of inodes, extents and block maps.
    EXPECT_LT(reads, want.size() / VORN_DISK_CACHE_BLOCK_SIZE / 2) << reads << " driver reads";
  }
}

// ---- volume information and probing -----------------------------------------------------

TEST(Ext2Volume, LabelUuidAndLastWriteTime) {
  NEED_MACHINE();
  const volumes &m = machine();
  vorn_fs_t fs = ext2_fs();
  ASSERT_NE(fs, nullptr);
  for (const image &img : m.images) {
    SCOPED_TRACE(img.name);
    bytes_t b = image_head(img.path);
    vorn_device_t dev = vorn_device_open(img.dev.c_str());
    ASSERT_NE(dev, nullptr) << vorn_errmsg;
    char *label = nullptr, *uuid = nullptr;
    int32_t mtime = -1;
    EXPECT_EQ(fs->fs_label(dev, &label), VORN_ERR_NONE) << vorn_errmsg;
    EXPECT_EQ(fs->fs_uuid(dev, &uuid), VORN_ERR_NONE) << vorn_errmsg;
    EXPECT_EQ(fs->fs_mtime(dev, &mtime), VORN_ERR_NONE) << vorn_errmsg;
    ASSERT_NE(label, nullptr);
    EXPECT_STREQ(label, img.label ? img.label : "");
    ASSERT_NE(uuid, nullptr);
    // What the tools show, in their own words.
    std::string tool = vorn_test::sh_output("blkid -o value -s UUID " + q(img.path));
    if (!tool.empty()) {
      EXPECT_EQ(std::string(uuid) + "\n", tool);
    }
    if (img.uuid) {
      EXPECT_STREQ(uuid, img.uuid);
    }
    EXPECT_EQ(mtime, (int32_t)get32(b, SB + 48));
    vorn_free(label);
    vorn_free(uuid);
    (void)vorn_device_close(dev);  // gives the pending error, looked at already
  }
  vorn_errno = VORN_ERR_NONE;
}

TEST(Ext2Volume, UuidBytesPrintAsBigEndianWords) {
  NEED_MACHINE();
  bytes_t b = image_bytes(machine().get("ext4").path);
  // As tune2fs -U does with metadata checksums: the old seed is kept in the
  // superblock, so that the rest of the volume still checks.
  put32(b, SB + 0x270, csum_seed(b));
  put32(b, SB + 96, get32(b, SB + 96) | 0x2000);
  for (int i = 0; i < 16; i++)
    b[SB + 104 + i] = (uint8_t)(0xf0 + i);
  reseal_super(b);
  std::string dev = vorn_test::memdisk_put("uuid", std::move(b));
  vorn_device_t d = vorn_device_open(dev.c_str());
  ASSERT_NE(d, nullptr);
  char *uuid = nullptr;
  EXPECT_EQ(ext2_fs()->fs_uuid(d, &uuid), VORN_ERR_NONE);
  EXPECT_STREQ(uuid, "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
  vorn_free(uuid);
  (void)vorn_device_close(d);  // gives the pending error, looked at already
}

// Every ext image is taken for ext2 by the probe; the driver says "not an ext2
// filesystem" to a volume of another kind, so that the next driver is asked.
TEST(Ext2Volume, ProbedAsExt2AndForeignVolumesRejected) {
  NEED_MACHINE();
  const volumes &m = machine();
  for (const image &img : m.images) {
    vorn_device_t dev = vorn_device_open(img.dev.c_str());
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(vorn_fs_probe(dev), ext2_fs()) << img.name << ": " << vorn_errmsg;
    // No other driver takes the volume for its own.
    (void)vorn_device_close(dev);  // gives the pending error, looked at already
    vorn_errno = VORN_ERR_NONE;
    vorn_fs_t other;
    FOR_FILESYSTEMS(other) {
      if (other == ext2_fs())
        continue;
      EXPECT_NE(vorn_test::list_directory(other, img.dev, "/").err, VORN_ERR_NONE)
          << other->name << " accepts " << img.name;
    }
  }
  std::vector<std::pair<std::string, std::string>> foreign = {{"fat", disk_of(m.fat, m)}};
  std::string dir = vorn_test::scratch_dir();
  struct tool {
    const char *name, *cmd;
  } tools[] = {
      {"xfs", "truncate -s 320M %s && mkfs.xfs -q %s"},
      {"btrfs", "truncate -s 128M %s && mkfs.btrfs -q %s"},
      {"iso9660", "mkdir -p %s.d && xorriso -as mkisofs -quiet -R -J -o %s %s.d"},
  };
  for (auto &t : tools) {
    std::string img = dir + "/" + t.name + ".img";
    std::string cmd = t.cmd;
    for (size_t p; (p = cmd.find("%s")) != std::string::npos;)
      cmd.replace(p, 2, q(img));
    if (!vorn_test::sh(cmd))
      continue;  // the tool is not installed
    bytes_t b = read_host(img);
    b.resize(std::min<size_t>(b.size(), 4u << 20));  // the superblocks are near the start
    foreign.push_back({t.name, vorn_test::memdisk_put(t.name, std::move(b))});
  }
  foreign.push_back({"zeros", vorn_test::memdisk_put("zeros", bytes_t(1 << 16))});
  foreign.push_back({"tiny", vorn_test::memdisk_put("tiny", bytes_t(1536, 0xff))});
  for (auto &[what, dev] : foreign) {
    listing l = list_dir(dev, "/");
    EXPECT_EQ(l.err, VORN_ERR_BAD_FS) << what << ": " << l.message;
    EXPECT_NE(l.message.find("not an ext2 filesystem"), std::string::npos) << what << ": " << l.message;
  }
}

// probe shows what mke2fs wrote; search finds the volume among all disks by
// UUID, label and file.
TEST(Ext2Volume, ProbeAndSearchFindTheVolumes) {
  NEED_MACHINE();
  const volumes &m = machine();
  if (vorn_test::run(("probe --set=t --fs (" + m.get("ext4").dev + ")").c_str()) ==
      VORN_ERR_UNKNOWN_COMMAND)
    GTEST_SKIP() << "no probe command in this build";
  // Runs a command that stores its answer in the variable t. If the command fails the result is
  // empty, so an answer left by an earlier command is not taken for this one.
  auto value = [](const std::string &line) {
    vorn_err_t err = vorn_test::run(line.c_str());
    EXPECT_EQ(err, VORN_ERR_NONE) << line << ": " << vorn_errmsg;
    const char *v = vorn_env_get("t");
    return std::string(err == VORN_ERR_NONE && v ? v : "");
  };
  const image &e4 = m.get("ext4"), &e2 = m.get("ext2"), &small = m.get("ext4-1k");
  EXPECT_EQ(value("probe --set=t --fs (" + e4.dev + ")"), "ext2");
  EXPECT_EQ(value("probe --set=t --fs-uuid (" + e4.dev + ")"), UUID_COUNTING);
  EXPECT_EQ(value("probe --set=t --label (" + e2.dev + ")"), "ext2-vol");
  EXPECT_EQ(value("search --set=t --fs-uuid " + std::string(UUID_COUNTING)), e4.dev);
  // The same UUID that mke2fs got in lower case; searching must ignore the case.
  EXPECT_EQ(value("search --set=t --fs-uuid 6B1D0A3C-2F4E-4D8A-9C0B-1E2F3A4B5C6D"), e2.dev);
  EXPECT_EQ(value("search --set=t --label 'small blocks'"), small.dev);
  // Every image holds this file, so the answer is the first disk in order.
  EXPECT_EQ(value("search --set=t --file /links/l60"), m.images.front().dev);
  EXPECT_EQ(vorn_test::run("search --set=t --fs-uuid 00000000-0000-0000-0000-000000000000"),
            VORN_ERR_FILE_NOT_FOUND);
  vorn_test::take_output();
  vorn_errno = VORN_ERR_NONE;
}

// ---- mount checks ----------------------------------------------------------------------

struct super_damage {
  const char *what;
  const char *image;
  void (*patch)(bytes_t &b);
  const char *message;  // null: the volume is read as it stands
  bool keep_checksum = false;  // leave the metadata checksums as they were
};

const super_damage super_damages[] = {
    {"magic", "ext4", [](bytes_t &b) { put16(b, SB + 56, 0xef54); }, "not an ext2 filesystem"},
    {"block size 2^26", "ext4", [](bytes_t &b) { put32(b, SB + 24, 16); }, "not an ext2 filesystem"},
    {"no inodes per group", "ext4", [](bytes_t &b) { put32(b, SB + 40, 0); }, "not an ext2 filesystem"},
    {"inode size 0", "ext4", [](bytes_t &b) { put16(b, SB + 88, 0); }, "not an ext2 filesystem"},
    {"inode size above the block size", "ext4", [](bytes_t &b) { put16(b, SB + 88, 8192); },
     "not an ext2 filesystem"},
    {"compression", "ext4", [](bytes_t &b) { put32(b, SB + 96, get32(b, SB + 96) | 0x1); },
     "filesystem has unsupported incompatible features"},
    {"journal device", "ext4", [](bytes_t &b) { put32(b, SB + 96, get32(b, SB + 96) | 0x8); },
     "filesystem has unsupported incompatible features"},
    {"inline data", "ext4", [](bytes_t &b) { put32(b, SB + 96, get32(b, SB + 96) | 0x8000); },
     "filesystem has unsupported incompatible features"},
    {"casefold", "ext4", [](bytes_t &b) { put32(b, SB + 96, get32(b, SB + 96) | 0x20000); },
     "filesystem has unsupported incompatible features"},
    {"an unknown feature", "ext2", [](bytes_t &b) { put32(b, SB + 96, get32(b, SB + 96) | 0x80000000); },
     "filesystem has unsupported incompatible features"},
    {"needs recovery", "ext4", [](bytes_t &b) { put32(b, SB + 96, get32(b, SB + 96) | 0x4); }, nullptr},
    {"multi-mount protection and encryption", "ext4",
     [](bytes_t &b) { put32(b, SB + 96, get32(b, SB + 96) | 0x100 | 0x10000); }, nullptr},
    {"revision 0 is not checked for features", "rev0",
     [](bytes_t &b) { put32(b, SB + 96, 0xffffffff); }, nullptr},
    {"root inode past the inode count", "ext4", [](bytes_t &b) { put32(b, SB + 0, 1); },
     "invalid inode number 2"},
    {"inode table beyond the disk", "ext4",
     [](bytes_t &b) {
       // The first group descriptor follows the superblock in the next block.
       put32(b, 4096 + 8, 0x7fffffff);
     },
     "not an ext2 filesystem"},
    // One flipped bit under a metadata checksum is damage, never data.
    {"flipped bit under the superblock checksum", "ext4", [](bytes_t &b) { b[SB + 120] ^= 1; },
     "ext4 superblock checksum mismatch", true},
    {"flipped bit under a group descriptor checksum", "ext4",
     [](bytes_t &b) { b[4096 + 12] ^= 1; }, "ext4 group descriptor checksum mismatch", true},
};

TEST(Ext2Mount, SuperblockChecks) {
  NEED_MACHINE();
  for (const super_damage &c : super_damages) {
    SCOPED_TRACE(c.what);
    const image &img = machine().get(c.image);
    bytes_t b = image_bytes(img.path);
    c.patch(b);
    if (!c.keep_checksum) {
      reseal_super(b);
      reseal_group0(b);
    }
    std::string dev = vorn_test::memdisk_put("super", std::move(b));
    listing l = list_dir(dev, "/");
    if (c.message) {
      EXPECT_EQ(l.err, VORN_ERR_BAD_FS) << l.message;
      EXPECT_NE(l.message.find(c.message), std::string::npos) << l.message;
    } else {
      EXPECT_EQ(l.err, VORN_ERR_NONE) << l.message;
      expect_file("(" + dev + ")/boot/vmlinuz-fake", read_host(machine().tree + "/boot/vmlinuz-fake"));
    }
  }
}

// An inline-data volume is refused for its feature; a journal device has no
// inodes at all and is no filesystem to read.
TEST(Ext2Mount, VolumesWithRefusedFeaturesAreErrors) {
  NEED_MACHINE();
  const volumes &m = machine();
  const std::pair<std::string, const char *> cases[] = {
      {m.inline_data, "filesystem has unsupported incompatible features"},
      {m.journal_dev, "not an ext2 filesystem"},
  };
  for (auto &[img, message] : cases) {
    SCOPED_TRACE(img);
    std::string dev = disk_of(img, m);
    listing l = list_dir(dev, "/");
    EXPECT_EQ(l.err, VORN_ERR_BAD_FS);
    EXPECT_NE(l.message.find(message), std::string::npos) << l.message;
    vorn_device_t d = vorn_device_open(dev.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(vorn_fs_probe(d), nullptr);
    int32_t t = -1;
    EXPECT_EQ(ext2_fs()->fs_mtime(d, &t), VORN_ERR_BAD_FS);
    EXPECT_EQ(t, 0);
    (void)vorn_device_close(d);  // gives the pending error, looked at already
    vorn_errno = VORN_ERR_NONE;
  }
}

// ---- damaged inodes, directories and trees ----------------------------------------------

struct inode_damage {
  const char *what;
  const char *image;
  const char *path;  // the file whose inode is patched
  void (*patch)(bytes_t &b, uint64_t inode, uint32_t bs);
  const char *read;     // path read afterwards
  vorn_err_t err;       // expected result of reading it
  const char *message;  // part of the message
  bool keep_checksum = false;  // leave the metadata checksums as they were
};

const inode_damage inode_damages[] = {
    {"extent magic", "ext4", "/binary.dat", [](bytes_t &b, uint64_t i, uint32_t) { b[i + 40] ^= 1; },
     "/binary.dat", VORN_ERR_BAD_FS, "invalid extent"},
    {"extent depth 6", "ext4", "/binary.dat", [](bytes_t &b, uint64_t i, uint32_t) { put16(b, i + 46, 6); },
     "/binary.dat", VORN_ERR_BAD_FS, "invalid extent"},
    {"five extents in the inode", "ext4", "/binary.dat",
     [](bytes_t &b, uint64_t i, uint32_t) { put16(b, i + 42, 5); }, "/binary.dat", VORN_ERR_BAD_FS,
     "invalid extent"},
    {"extent starts beyond the disk", "ext4", "/binary.dat",
     [](bytes_t &b, uint64_t i, uint32_t) { put16(b, i + 52 + 6, 0xffff); }, "/binary.dat",
     VORN_ERR_OUT_OF_RANGE, "outside"},
    {"index child beyond the disk", "ext4", "/holes/many.bin",
     [](bytes_t &b, uint64_t i, uint32_t) { put32(b, i + 52 + 4, 0xfffffff0); }, "/holes/many.bin",
     VORN_ERR_BAD_FS, "invalid extent"},
    {"leaf that claims a second level", "ext4", "/holes/many.bin",
     [](bytes_t &b, uint64_t i, uint32_t bs) { put16(b, (uint64_t)get32(b, i + 52 + 4) * bs + 6, 1); },
     "/holes/many.bin", VORN_ERR_BAD_FS, "invalid extent"},
    {"leaf with more entries than a block holds", "ext4-1k", "/holes/many.bin",
     [](bytes_t &b, uint64_t i, uint32_t bs) { put16(b, (uint64_t)get32(b, i + 52 + 4) * bs + 2, 90); },
     "/holes/many.bin", VORN_ERR_BAD_FS, "invalid extent"},
    {"indirect block beyond the disk", "ext2", "/big.bin",
     [](bytes_t &b, uint64_t i, uint32_t) { put32(b, i + 40 + 12 * 4, 0xfffffff0); }, "/big.bin",
     VORN_ERR_OUT_OF_RANGE, "outside"},
    {"direct block beyond the disk", "ext2", "/hello.txt",
     [](bytes_t &b, uint64_t i, uint32_t) { put32(b, i + 40, 0xfffffff0); }, "/hello.txt",
     VORN_ERR_OUT_OF_RANGE, "outside"},
    {"encrypted file", "ext4", "/hello.txt",
     [](bytes_t &b, uint64_t i, uint32_t) { put32(b, i + 32, get32(b, i + 32) | 0x800); }, "/hello.txt",
     VORN_ERR_NOT_IMPLEMENTED_YET, "file is encrypted"},
    {"encrypted directory", "ext4", "/boot",
     [](bytes_t &b, uint64_t i, uint32_t) { put32(b, i + 32, get32(b, i + 32) | 0x800); },
     "/boot/config.cfg", VORN_ERR_NOT_IMPLEMENTED_YET, "directory is encrypted"},
    {"encrypted link", "ext4", "/link-relative",
     [](bytes_t &b, uint64_t i, uint32_t) { put32(b, i + 32, get32(b, i + 32) | 0x800); },
     "/link-relative", VORN_ERR_NOT_IMPLEMENTED_YET, "symlink is encrypted"},
    {"slow link longer than its block", "ext4", "/links/l200",
     [](bytes_t &b, uint64_t i, uint32_t) { put32(b, i + 4, 1u << 30); }, "/links/l200",
     VORN_ERR_BAD_FS, "invalid symbolic link size"},
    {"directory that is a file", "ext4", "/boot",
     [](bytes_t &b, uint64_t i, uint32_t) { put16(b, i, 0x81a4); }, "/boot/config.cfg",
     VORN_ERR_NONE, ""},  // the entry's own type says directory
    {"root directory size 4 GiB", "ext4", nullptr,
     [](bytes_t &b, uint64_t i, uint32_t) { put32(b, i + 4, 0xffffffff); }, "/hello.txt",
     VORN_ERR_NONE, ""},
    // One flipped bit under a metadata checksum is damage, never data.
    {"flipped bit under an inode checksum", "ext4", "/hello.txt",
     [](bytes_t &b, uint64_t i, uint32_t) { b[i + 16] ^= 1; }, "/hello.txt", VORN_ERR_BAD_FS,
     "ext4 inode checksum mismatch", true},
    {"flipped bit under an extent block checksum", "ext4", "/holes/many.bin",
     [](bytes_t &b, uint64_t i, uint32_t bs) { b[(uint64_t)get32(b, i + 52 + 4) * bs + 12] ^= 1; },
     "/holes/many.bin", VORN_ERR_BAD_FS, "ext4 extent block checksum mismatch", true},
    {"flipped bit under a directory block checksum", "ext4", "/boot",
     [](bytes_t &b, uint64_t i, uint32_t bs) { b[(uint64_t)get32(b, i + 52 + 8) * bs + 30] ^= 1; },
     "/boot/config.cfg", VORN_ERR_BAD_FS, "ext4 directory block checksum mismatch", true},
};

TEST(Ext2Damage, InodeFields) {
  NEED_MACHINE();
  const volumes &m = machine();
  for (const inode_damage &c : inode_damages) {
    SCOPED_TRACE(c.what);
    const image &img = m.get(c.image);
    bytes_t b = image_bytes(img.path);
    const uint32_t bs = image_block_size(b);
    uint64_t ino = inode_offset(img.path, c.path ? c.path : "/");
    ASSERT_NE(ino, 0u);
    c.patch(b, ino, bs);
    // The inode and its first extent block, which some cases change.
    const uint32_t num = inode_number(img.path, c.path ? c.path : "/");
    if (!c.keep_checksum) {
      reseal_inode(b, ino, num);
      if (get16(b, ino + 40) == 0xf30a && get16(b, ino + 46) > 0)
        reseal_extent_block(b, (uint64_t)get32(b, ino + 52 + 4) * bs, inode_seed(b, ino, num));
    }
    std::string dev = vorn_test::memdisk_put("inode", std::move(b));
    read_result r = read_file("(" + dev + ")" + c.read);
    EXPECT_EQ(r.err, c.err) << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    if (c.err == VORN_ERR_NONE) {
      EXPECT_TRUE(r.data == read_host(m.tree + c.read));
    }
    // The rest of the volume reads on.
    expect_file("(" + dev + ")/sizes/s4097", read_host(m.tree + "/sizes/s4097"));
  }
}

// An extent node whose index leads back to itself: walked without a depth
// check, the lookup would never end.
TEST(Ext2Damage, ExtentTreeThatPointsBackAtItselfEndsInAnError) {
  NEED_MACHINE();
  const image &img = machine().get("ext4");
  bytes_t b = image_bytes(img.path);
  const uint32_t bs = image_block_size(b);
  const uint64_t ino = inode_offset(img.path, "/holes/many.bin");
  ASSERT_EQ(get16(b, ino + 46), 1u);
  const uint32_t leaf_block = get32(b, ino + 52 + 4);
  const uint64_t leaf = (uint64_t)leaf_block * bs;
  // The root claims two levels; the leaf becomes an index node pointing at itself.
  put16(b, ino + 46, 2);
  put16(b, leaf + 6, 1);
  put16(b, leaf + 2, 1);
  put32(b, leaf + 12, 0);
  put32(b, leaf + 12 + 4, leaf_block);
  put16(b, leaf + 12 + 8, 0);
  const uint32_t num = inode_number(img.path, "/holes/many.bin");
  reseal_inode(b, ino, num);
  reseal_extent_block(b, leaf, inode_seed(b, ino, num));
  std::string dev = vorn_test::memdisk_put("extent-loop", std::move(b));
  expect_error("(" + dev + ")/holes/many.bin", VORN_ERR_BAD_FS, "invalid extent");
}

struct dirent_damage {
  const char *what;
  void (*patch)(bytes_t &b, uint64_t entry);  // entry: config.cfg in /boot
  vorn_err_t list_err;                        // listing /boot
  // Whether the name appears in the listing; looked at just for listings that succeed.
  bool config_listed;
  vorn_err_t open_err;  // opening /boot/config.cfg
  const char *message;
};

// Listing and opening can differ: an inode number past the table or an unknown type is still
// listed by name, but the open fails. A record length of 0xfffc loses what comes after the entry,
// not the entry itself.
const dirent_damage dirent_damages[] = {
    {"record length 0 ends the directory", [](bytes_t &b, uint64_t e) { put16(b, e + 4, 0); },
     VORN_ERR_NONE, false, VORN_ERR_FILE_NOT_FOUND, "not found"},
    {"record length 3", [](bytes_t &b, uint64_t e) { put16(b, e + 4, 3); }, VORN_ERR_BAD_FS, true,
     VORN_ERR_BAD_FS, "invalid directory entry"},
    {"record length past the directory", [](bytes_t &b, uint64_t e) { put16(b, e + 4, 0xfffc); },
     VORN_ERR_NONE, true, VORN_ERR_NONE, ""},
    {"inode number 0 hides the entry", [](bytes_t &b, uint64_t e) { put32(b, e, 0); }, VORN_ERR_NONE,
     false, VORN_ERR_FILE_NOT_FOUND, "not found"},
    {"inode number past the table", [](bytes_t &b, uint64_t e) { put32(b, e, 0xffffffff); },
     VORN_ERR_NONE, true, VORN_ERR_BAD_FS, "invalid inode number"},
    // The name runs into the bytes after it and is cut at their first NUL.
    {"name length 255", [](bytes_t &b, uint64_t e) { b[e + 6] = 255; }, VORN_ERR_NONE, true,
     VORN_ERR_NONE, ""},
    {"file type 0: the inode tells", [](bytes_t &b, uint64_t e) { b[e + 7] = 0; }, VORN_ERR_NONE, true,
     VORN_ERR_NONE, ""},
    {"unknown file type", [](bytes_t &b, uint64_t e) { b[e + 7] = 4; }, VORN_ERR_NONE, true,
     VORN_ERR_FILE_NOT_FOUND, "not found"},
};

TEST(Ext2Damage, DirectoryBlocks) {
  NEED_MACHINE();
  const volumes &m = machine();
  const bytes_t config = read_host(m.tree + "/boot/config.cfg");
  for (const char *name : {"ext4", "ext2"}) {
    const image &img = m.get(name);
    const bytes_t orig = image_bytes(img.path);
    const uint64_t e = dir_entry_offset(orig, img.path, "/boot", "config.cfg");
    ASSERT_NE(e, 0u);
    const uint32_t bs = image_block_size(orig);
    const uint32_t seed =
        inode_seed(orig, inode_offset(img.path, "/boot"), inode_number(img.path, "/boot"));
    for (const dirent_damage &c : dirent_damages) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      bytes_t b = orig;
      c.patch(b, e);
      reseal_dir_block(b, e / bs * bs, seed);
      std::string dev = vorn_test::memdisk_put("dirent", std::move(b));
      listing l = list_dir(dev, "/boot");
      EXPECT_EQ(l.err, c.list_err) << l.message;
      if (c.list_err == VORN_ERR_NONE) {
        bool listed = std::find(l.entries.begin(), l.entries.end(), entry{"config.cfg", false}) !=
                      l.entries.end();
        EXPECT_EQ(listed, c.config_listed) << ::testing::PrintToString(l.entries);
      }
      read_result r = read_file("(" + dev + ")/boot/config.cfg");
      EXPECT_EQ(r.err, c.open_err) << r.message;
      EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
      if (c.open_err == VORN_ERR_NONE) {
        EXPECT_TRUE(r.data == config);
      }
    }
  }
}

// /boot/loader-files is made to name /boot itself: paths through it go round
// as far as they say and no further; listings end.
TEST(Ext2Damage, DirectoryCycleEnds) {
  NEED_MACHINE();
  const volumes &m = machine();
  const image &img = m.get("ext4");
  bytes_t b = image_bytes(img.path);
  const uint64_t e = dir_entry_offset(b, img.path, "/boot", "loader-files");
  ASSERT_NE(e, 0u);
  put32(b, e, inode_number(img.path, "/boot"));
  reseal_dir_block(b, e / image_block_size(b) * image_block_size(b),
                   inode_seed(b, inode_offset(img.path, "/boot"), inode_number(img.path, "/boot")));
  std::string dev = vorn_test::memdisk_put("cycle", std::move(b));
  std::string path = "/boot";
  for (int i = 0; i < 40; i++)
    path += "/loader-files";
  listing l = list_dir(dev, path);
  EXPECT_EQ(l.err, VORN_ERR_NONE) << l.message;
  EXPECT_TRUE(std::find(l.entries.begin(), l.entries.end(), entry{"config.cfg", false}) !=
              l.entries.end());
  expect_file("(" + dev + ")" + path + "/config.cfg", read_host(m.tree + "/boot/config.cfg"));
  expect_error("(" + dev + ")" + path + "/notes.txt", VORN_ERR_FILE_NOT_FOUND, "file `/boot/");
}

// A link that names itself.
TEST(Ext2Damage, SymlinkLoopEndsInAnError) {
  NEED_MACHINE();
  const volumes &m = machine();
  const image &img = m.get("ext4");
  bytes_t b = image_bytes(img.path);
  const uint64_t ino = inode_offset(img.path, "/link-relative");
  memcpy(&b[ino + 40], "link-relative", 13);
  put32(b, ino + 4, 13);
  reseal_inode(b, ino, inode_number(img.path, "/link-relative"));
  std::string dev = vorn_test::memdisk_put("selflink", std::move(b));
  expect_error("(" + dev + ")/link-relative", VORN_ERR_SYMLINK_LOOP, "too deep nesting of symlinks");
  listing l = list_dir(dev, "/link-relative/");
  EXPECT_EQ(l.err, VORN_ERR_SYMLINK_LOOP);
}

TEST(Ext2Damage, TruncatedImages) {
  NEED_MACHINE();
  const volumes &m = machine();
  for (const char *name : {"ext4", "ext2", "metabg"}) {
    const bytes_t orig = image_bytes(m.get(name).path);
    // 1100 bytes end inside the superblock, and 2048 hold it whole with nothing after it. Both
    // must fail to mount. For the larger cuts it depends on the volume which structures are left.
    for (size_t size : {(size_t)1100, (size_t)2048, (size_t)8192, (size_t)(300 << 10),
                        orig.size() / 8, orig.size() / 2}) {
      SCOPED_TRACE(std::string(name) + " cut at " + std::to_string(size));
      bytes_t b(orig.begin(), orig.begin() + (long)size);
      std::string dev = vorn_test::memdisk_put("cut", std::move(b));
      listing l = list_dir(dev, "/many");
      if (size <= 2048) {
        EXPECT_EQ(l.err, VORN_ERR_BAD_FS) << l.message;
      }
      read_result r = read_file("(" + dev + ")/big.bin");
      // A damaged volume may yield the right contents or an error with a message, but not wrong or
      // shortened data without one.
      if (r.err == VORN_ERR_NONE) {
        EXPECT_TRUE(r.data == read_host(m.tree + "/big.bin"));
      }
      else
        EXPECT_FALSE(r.message.empty());
    }
  }
}

// Random bytes flipped in the metadata at the start of small volumes: every
// access ends, with or without an error, and never reads out of bounds (the
// memory disk aborts on a read past the image, the sanitizers on the rest).
TEST(Ext2Damage, RandomlyFlippedMetadataNeverCrashes) {
  NEED_MACHINE();
  const volumes &m = machine();
  std::mt19937 rng(20261220);
  for (const std::string &img : m.small) {
    const bytes_t orig = read_host(img);
    const uint32_t bs = image_block_size(orig);
    // Superblock, descriptors, bitmaps, the first inode tables and directories.
    const size_t span = std::min<size_t>(orig.size(), (size_t)bs * 700);
    for (int round = 0; round < 150; round++) {
      bytes_t b = orig;
      int flips = 1 + (int)(rng() % 40);
      for (int i = 0; i < flips; i++)
        b[1024 + rng() % (span - 1024)] ^= (uint8_t)(1u << (rng() % 8));
      std::string dev = vorn_test::memdisk_put("flip", std::move(b));
      for (const char *dir : {"/", "/many", "/boot", "/link-dir", "/deep/level00"})
        (void)list_dir(dev, dir);
      for (const char *file : {"/hello.txt", "/binary.dat", "/sparse.bin", "/link-absolute",
                               "/boot/link-up", "/many/entry-00030"})
        (void)read_file("(" + dev + ")" + file, 65536, 1 << 20);
      vorn_device_t d = vorn_device_open(dev.c_str());
      ASSERT_NE(d, nullptr);
      char *s = nullptr;
      int32_t t;
      if (ext2_fs()->fs_label(d, &s) == VORN_ERR_NONE)
        vorn_free(s);
      if (ext2_fs()->fs_uuid(d, &s) == VORN_ERR_NONE)
        vorn_free(s);
      (void)ext2_fs()->fs_mtime(d, &t);
      (void)vorn_device_close(d);  // gives the pending error, looked at already
      vorn_errno = VORN_ERR_NONE;
    }
  }
}

// ---- the module ------------------------------------------------------------------------

TEST(Ext2Module, OpenFileHoldsAModuleReference) {
  NEED_MACHINE();
  vorn_dl_t mod = vorn_dl_get("ext2");
  if (!mod)
    GTEST_SKIP() << "no module record for ext2 in this build";
  const std::string dev = "(" + machine().get("ext4").dev + ")";
  int before = mod->ref_count;
  vorn_file_t f = vorn_file_open((dev + "/hello.txt").c_str(), VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_EQ(mod->ref_count, before + 1);
  (void)vorn_file_close(f);  // gives the pending error, looked at already
  EXPECT_EQ(mod->ref_count, before);
  // Failed opens give their reference back.
  EXPECT_EQ(vorn_file_open((dev + "/nope").c_str(), VORN_FILE_TYPE_CAT), nullptr);
  EXPECT_EQ(vorn_file_open((dev + "/boot").c_str(), VORN_FILE_TYPE_CAT), nullptr);
  EXPECT_EQ(mod->ref_count, before);
  vorn_errno = VORN_ERR_NONE;
}

}  // namespace
