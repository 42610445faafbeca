// SPDX-License-Identifier: GPL-3.0-or-later
// Path resolution and block reads (pathwalk) through a fake in-memory
// filesystem, and archive listing and lookup (archwalk) through a fake archive.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/mod/archwalk.h>
#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/pathwalk.h>

// The fake archive's state (declared by the archive interface, defined by each archive).
struct vorn_archwalk_data {
  struct entry {
    const char *name;
    uint32_t mode;
    int32_t mtime;
    const char *target;
  };
  std::vector<entry> entries;
  // Index of the entry arch_find hands out next. arch_link looks one place behind it, and setting
  // it to 0 rewinds the archive.
  size_t next = 0;
  std::string current;  // name of the entry find_file returned last
  // The default is the largest size_t, an index that next does not reach here, so arch_find fails
  // only when a test sets a real index.
  size_t fail_at = ~(size_t)0;
};

namespace {

// The one simulated machine of this process, with a disk of random bytes.
struct read_env;
// Declared this early because the path tests call it before the block-read section defines
// read_env and the function itself.
read_env &machine();

// ---- the fake filesystem -------------------------------------------------

struct fentry {
  const char *name;
  int type;  // PATHWALK_TYPE_*
  bool case_insensitive;
  const char *target;  // links; for a directory, the error its listing fails with
  std::vector<fentry> kids;
};

const fentry &tree() {
  using K = std::vector<fentry>;
  static const fentry root = {
      "", PATHWALK_TYPE_DIRECTORY, false, nullptr,
      K{
          {"a", PATHWALK_TYPE_DIRECTORY, false, nullptr,
           K{{"x", PATHWALK_TYPE_REGULAR, false, nullptr, {}},
             {"rel", PATHWALK_TYPE_SYMLINK, false, "../b", {}},
             {"up", PATHWALK_TYPE_SYMLINK, false, "..", {}}}},
          {"b", PATHWALK_TYPE_REGULAR, false, nullptr, {}},
          {"boot", PATHWALK_TYPE_DIRECTORY, true, nullptr,
           K{{"efi", PATHWALK_TYPE_DIRECTORY, true, nullptr,
              K{{"bootx", PATHWALK_TYPE_REGULAR, true, nullptr, {}}}}}},
          {"Exact", PATHWALK_TYPE_REGULAR, false, nullptr, {}},
          {"abs", PATHWALK_TYPE_SYMLINK, false, "/a/x", {}},
          {"dlink", PATHWALK_TYPE_SYMLINK, false, "a", {}},
          {"u", PATHWALK_TYPE_UNKNOWN, false, nullptr, {}},
          {"loop", PATHWALK_TYPE_SYMLINK, false, "loop", {}},
          {"broken", PATHWALK_TYPE_SYMLINK, false, nullptr, {}},
          // Seven links end in b; eight are one too many.
          {"l1", PATHWALK_TYPE_SYMLINK, false, "l2", {}},
          {"l2", PATHWALK_TYPE_SYMLINK, false, "l3", {}},
          {"l3", PATHWALK_TYPE_SYMLINK, false, "/l4", {}},
          {"l4", PATHWALK_TYPE_SYMLINK, false, "l5", {}},
          {"l5", PATHWALK_TYPE_SYMLINK, false, "a/../l6", {}},
          {"l6", PATHWALK_TYPE_SYMLINK, false, "l7", {}},
          {"l7", PATHWALK_TYPE_SYMLINK, false, "b", {}},
          {"m1", PATHWALK_TYPE_SYMLINK, false, "l1", {}},
          {"damaged", PATHWALK_TYPE_DIRECTORY, false, "unreadable directory",
           K{{"x", PATHWALK_TYPE_REGULAR, false, nullptr, {}}}},
      }};
  return root;
}

// Nodes are heap blocks of the kernel heap: the walk frees them with vorn_free.
struct fnode {
  const fentry *e;
};

// Each call allocates a new block, even for an entry that already has a node. Two nodes of one
// entry therefore differ as pointers, and each needs its own vorn_free.
fnode *make_node(const fentry *e) {
  fnode *n = (fnode *)vorn_malloc(sizeof(fnode));
  n->e = e;
  return n;
}

vorn_pathwalk_node_t as_node(fnode *n) { return (vorn_pathwalk_node_t)(void *)n; }
fnode *as_fnode(vorn_pathwalk_node_t n) { return (fnode *)(void *)n; }

int fake_iterate(vorn_pathwalk_node_t dir, vorn_pathwalk_iterate_dir_hook_t hook, void *data) {
  if (const char *fault = as_fnode(dir)->e->target) {
    vorn_set_error(VORN_ERR_BAD_FS, "%s", fault);
    return -1;
  }
  for (const fentry &k : as_fnode(dir)->e->kids) {
    int type = k.type | (k.case_insensitive ? PATHWALK_CASE_INSENSITIVE : 0);
    if (hook(k.name, (vorn_pathwalk_filetype_t)type, as_node(make_node(&k)), data))
      return 1;
  }
  return 0;
}

vorn_err_t fake_lookup(vorn_pathwalk_node_t dir, const char *name, vorn_pathwalk_node_t *found,
                       vorn_pathwalk_filetype_t *type) {
  if (const char *fault = as_fnode(dir)->e->target)
    return vorn_error(VORN_ERR_BAD_FS, "%s", fault);
  for (const fentry &k : as_fnode(dir)->e->kids) {
    if (k.type == PATHWALK_TYPE_UNKNOWN)
      continue;
    if (k.case_insensitive ? strcasecmp(k.name, name) != 0 : strcmp(k.name, name) != 0)
      continue;
    *found = as_node(make_node(&k));
    *type = (vorn_pathwalk_filetype_t)k.type;
    return VORN_ERR_NONE;
  }
  return VORN_ERR_NONE;
}

char *fake_read_symlink(vorn_pathwalk_node_t node) {
  const fentry *e = as_fnode(node)->e;
  if (!e->target) {
    vorn_set_error(VORN_ERR_BAD_FS, "unreadable link");
    return nullptr;
  }
  return vorn_strdup(e->target);
}

struct find_case {
  const char *path;
  vorn_pathwalk_filetype_t expect;
  const char *found;  // name of the result ("" for the root), or null on error
  vorn_err_t err;
  // Looked for anywhere in vorn_errmsg, and only in cases where found is null.
  const char *message;
};

const find_case find_cases[] = {
    {"/a/../b", PATHWALK_TYPE_REGULAR, "b", VORN_ERR_NONE, ""},
    {"/..", PATHWALK_TYPE_DIRECTORY, "", VORN_ERR_NONE, ""},
    {"/../../a/x", PATHWALK_TYPE_UNKNOWN, "x", VORN_ERR_NONE, ""},
    {"/./a", PATHWALK_TYPE_DIRECTORY, "a", VORN_ERR_NONE, ""},
    {"//a///x/", PATHWALK_TYPE_REGULAR, "x", VORN_ERR_NONE, ""},
    {"/", PATHWALK_TYPE_DIRECTORY, "", VORN_ERR_NONE, ""},
    {"/a", PATHWALK_TYPE_UNKNOWN, "a", VORN_ERR_NONE, ""},
    {"/l1", PATHWALK_TYPE_REGULAR, "b", VORN_ERR_NONE, ""},
    {"/m1", PATHWALK_TYPE_REGULAR, nullptr, VORN_ERR_SYMLINK_LOOP, "too deep nesting of symlinks"},
    {"/loop/x", PATHWALK_TYPE_UNKNOWN, nullptr, VORN_ERR_SYMLINK_LOOP,
     "too deep nesting of symlinks"},
    {"/broken", PATHWALK_TYPE_UNKNOWN, nullptr, VORN_ERR_BAD_FS, "unreadable link"},
    {"/a/rel", PATHWALK_TYPE_REGULAR, "b", VORN_ERR_NONE, ""},
    {"/abs", PATHWALK_TYPE_REGULAR, "x", VORN_ERR_NONE, ""},
    {"/dlink/x", PATHWALK_TYPE_REGULAR, "x", VORN_ERR_NONE, ""},
    {"/a/up/b", PATHWALK_TYPE_REGULAR, "b", VORN_ERR_NONE, ""},
    {"/dlink/up/dlink/rel", PATHWALK_TYPE_REGULAR, "b", VORN_ERR_NONE, ""},
    {"/BOOT/EFI", PATHWALK_TYPE_DIRECTORY, "efi", VORN_ERR_NONE, ""},
    {"/boot/Efi/BOOTX", PATHWALK_TYPE_REGULAR, "bootx", VORN_ERR_NONE, ""},
    {"/Exact", PATHWALK_TYPE_REGULAR, "Exact", VORN_ERR_NONE, ""},
    {"/exact", PATHWALK_TYPE_REGULAR, nullptr, VORN_ERR_FILE_NOT_FOUND, "file `/exact' not found"},
    {"/A", PATHWALK_TYPE_UNKNOWN, nullptr, VORN_ERR_FILE_NOT_FOUND, "file `/A' not found"},
    {"/u", PATHWALK_TYPE_UNKNOWN, nullptr, VORN_ERR_FILE_NOT_FOUND, "file `/u' not found"},
    {"/a/nope/x", PATHWALK_TYPE_UNKNOWN, nullptr, VORN_ERR_FILE_NOT_FOUND,
     "file `/a/nope/x' not found"},
    {"/b/x", PATHWALK_TYPE_UNKNOWN, nullptr, VORN_ERR_BAD_FILE_TYPE, "not a directory"},
    {"/b/..", PATHWALK_TYPE_UNKNOWN, nullptr, VORN_ERR_BAD_FILE_TYPE, "not a directory"},
    {"/a", PATHWALK_TYPE_REGULAR, nullptr, VORN_ERR_BAD_FILE_TYPE, "not a regular file"},
    {"/b", PATHWALK_TYPE_DIRECTORY, nullptr, VORN_ERR_BAD_FILE_TYPE, "not a directory"},
    {"/damaged/x", PATHWALK_TYPE_UNKNOWN, nullptr, VORN_ERR_BAD_FS, "unreadable directory"},
    {"relative", PATHWALK_TYPE_UNKNOWN, nullptr, VORN_ERR_BAD_FILENAME,
     "invalid file name `relative'"},
    {"", PATHWALK_TYPE_UNKNOWN, nullptr, VORN_ERR_BAD_FILENAME, "invalid file name `'"},
};

// Both forms of the walk, iterate_dir and direct lookup, give the same answers.
TEST(PathwalkFind, ResolvesPathsLinksAndCase) {
  // The first call boots the simulated machine, which has to happen before make_node takes memory
  // from the kernel heap.
  machine();
  for (bool use_lookup : {false, true}) {
    for (const find_case &c : find_cases) {
      SCOPED_TRACE(std::string(use_lookup ? "lookup " : "iterate ") + c.path);
      fnode *root = make_node(&tree());
      vorn_pathwalk_node_t found = nullptr;
      // Cleared before each walk so that the outcome does not depend on an error left by an
      // earlier case.
      vorn_errno = VORN_ERR_NONE;
      vorn_err_t err =
          use_lookup ? vorn_pathwalk_find_file_lookup(c.path, as_node(root), &found, fake_lookup,
                                                      fake_read_symlink, c.expect)
                     : vorn_pathwalk_find_file(c.path, as_node(root), &found, fake_iterate,
                                               fake_read_symlink, c.expect);
      EXPECT_EQ(err, c.err) << vorn_errmsg;
      if (c.found) {
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(as_fnode(found)->e->name, c.found);
        // The root comes back as the very node given; anything else is the caller's.
        if (c.found[0] == 0)
          EXPECT_EQ(found, as_node(root));
        else
          vorn_free(found);
      } else {
        EXPECT_NE(strstr(vorn_errmsg, c.message), nullptr) << vorn_errmsg;
      }
      // The walk never frees the root: freeing it here must be its only release.
      vorn_free(root);
      vorn_errno = VORN_ERR_NONE;
    }
  }
}

TEST(PathwalkFind, NullPathIsAnInvalidName) {
  machine();
  fnode *root = make_node(&tree());
  vorn_pathwalk_node_t found = nullptr;
  EXPECT_EQ(vorn_pathwalk_find_file(nullptr, as_node(root), &found, fake_iterate,
                                    fake_read_symlink, PATHWALK_TYPE_UNKNOWN),
            VORN_ERR_BAD_FILENAME);
  vorn_free(root);
  vorn_errno = VORN_ERR_NONE;
}

// ---- block reads -----------------------------------------------------------

// Random bytes on the first firmware disk; file blocks of 1024 bytes mapped
// from block 8 on, with holes.
struct read_env {
  std::vector<uint8_t> disk_bytes;
  vorn_disk_t disk = nullptr;
};

// Indexed by file block; the value is the block's number on the disk, counted in 1024-byte units
// from sector BLOCKS_START. File block 0 has the value 3, so it begins at sector (3 << 1) + 8 =
// 14, which is byte 7168.
const uint64_t file_blocks[] = {3, 0, 7, 1, 0, 2};  // 0: hole
// The power of two that turns blocks into 512-byte sectors: 1 << 1 = 2 sectors per block.
const int LOG2_BLOCK = 1;                          // 1024-byte blocks
const vorn_disk_addr_t BLOCKS_START = 8;
// 5420 bytes: five full blocks and 300 bytes of the sixth, so the last block is only partly file
// data.
const uint64_t FILE_SIZE = 5 * 1024 + 300;
// The file block for which fake_get_block reports an error; -1 means none. A test that sets it
// must put -1 back, as the other read tests share it.
int failing_block = -1;

vorn_disk_addr_t fake_get_block(vorn_pathwalk_node_t, vorn_disk_addr_t block) {
  if ((int)block == failing_block) {
    vorn_set_error(VORN_ERR_BAD_FS, "unmapped block");
    return 0;
  }
  EXPECT_LT(block, sizeof(file_blocks) / sizeof(file_blocks[0]));
  return block < 6 ? file_blocks[block] : 0;
}

struct hook_log {
  int calls = 0;
  uint64_t bytes = 0;
};
// Adds up the lengths because one block may arrive in several pieces; the number of calls alone
// says nothing about the amount read.
void log_read(vorn_disk_addr_t, unsigned, unsigned length, void *data) {
  hook_log *l = (hook_log *)data;
  l->calls++;
  l->bytes += length;
}

// The lambda initialises a static, so the boot happens once, on the first call from whichever test
// runs first. The object is never deleted, and the references handed out stay valid until the
// process ends.
read_env &machine() {
  static read_env *env = [] {
    read_env *e = new read_env;
    std::string img = vorn_test::scratch_dir() + "/disk.img";
    e->disk_bytes.resize(64 * 1024);
    // A fixed seed gives the same disk contents in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (auto &b : e->disk_bytes)
      b = (uint8_t)rng();
    // The image has to be on the host before boot, which is given its path.
    vorn_test::write_host(img, e->disk_bytes);
    vorn_test::boot({.disks = {img}});
    e->disk = vorn_disk_open("hd0");
    return e;
  }();
  return *env;
}

// Builds the file straight from the disk bytes, without the code under test. Value 7 gives byte
// ((7 << 1) + 8) * 512 = 11264, and a hole gives 1024 zeros. The six blocks make 6144 bytes, which
// the final resize cuts to 5420.
std::vector<uint8_t> expected_file() {
  std::vector<uint8_t> out;
  for (uint64_t b : file_blocks) {
    for (int i = 0; i < 1024; i++)
      out.push_back(b ? machine().disk_bytes[((b << LOG2_BLOCK) + BLOCKS_START) * 512 + i] : 0);
  }
  out.resize(FILE_SIZE);
  return out;
}

TEST(PathwalkRead, PiecesOfBlocksAndHoles) {
  read_env &env = machine();
  ASSERT_NE(env.disk, nullptr) << vorn_errmsg;
  const std::vector<uint8_t> want = expected_file();
  // The read of 2048 bytes at 1000 takes 24 bytes from block 0, the whole hole of block 1 and 1000
  // bytes from block 2. The one at 1500 ends at 3072, the end of block 2. The one at 4000 gets
  // 5420 - 4000 = 1420 bytes.
  struct {
    uint64_t pos, len, got;
  } cases[] = {
      {0, FILE_SIZE, FILE_SIZE},   // everything
      {100, 1, 1},                 // inside one block
      {1000, 2048, 2048},          // across a hole
      {0, 3 * 1024, 3 * 1024},     // ends exactly on a block boundary
      {1500, 3072 - 1500, 1572},   // ends on a boundary from inside a block
      {4000, 100000, FILE_SIZE - 4000},  // cut at the end of file
      {FILE_SIZE, 10, 0},          // at the end: nothing
  };
  for (auto &c : cases) {
    SCOPED_TRACE("pos " + std::to_string(c.pos) + " len " + std::to_string(c.len));
    // The 16 spare bytes keep buf[c.got] inside the buffer even when the read fills all of c.len,
    // so the check for an overrun is valid in every case.
    std::vector<char> buf(c.len + 16, 'Z');
    vorn_ssize_t n = vorn_pathwalk_read_file(env.disk, nullptr, nullptr, nullptr, c.pos, c.len,
                                             buf.data(), fake_get_block, FILE_SIZE, LOG2_BLOCK,
                                             BLOCKS_START);
    // A fatal check, since a wrong count would make the comparisons below meaningless.
    ASSERT_EQ(n, (vorn_ssize_t)c.got) << vorn_errmsg;
    EXPECT_EQ(memcmp(buf.data(), want.data() + c.pos, c.got), 0);
    EXPECT_EQ(buf[c.got], 'Z') << "wrote past the bytes read";
  }
}

TEST(PathwalkRead, HoleReadsZerosWithoutDiskAccess) {
  read_env &env = machine();
  hook_log log;
  char buf[1024];
  memset(buf, 'Z', sizeof(buf));
  // Bytes 1034 to 1545 lie wholly in file block 1, which is a hole. The 'Z' fill shows that the
  // zeros are really written.
  vorn_ssize_t n = vorn_pathwalk_read_file(env.disk, nullptr, log_read, &log, 1024 + 10, 512,
                                           buf, fake_get_block, FILE_SIZE, LOG2_BLOCK,
                                           BLOCKS_START);
  ASSERT_EQ(n, 512);
  EXPECT_EQ(log.calls, 0);
  for (int i = 0; i < 512; i++)
    EXPECT_EQ(buf[i], 0);

  // A mapped block is read with the caller's hook, which is removed afterwards.
  n = vorn_pathwalk_read_file(env.disk, nullptr, log_read, &log, 0, 1024, buf, fake_get_block,
                              FILE_SIZE, LOG2_BLOCK, BLOCKS_START);
  ASSERT_EQ(n, 1024);
  EXPECT_GE(log.calls, 1);
  // The hook may be called more than once for a block, so the exact check is on the total of
  // bytes.
  EXPECT_EQ(log.bytes, 1024u);
  EXPECT_EQ(env.disk->read_hook, nullptr);
}

TEST(PathwalkRead, ErrorsGiveMinusOne) {
  read_env &env = machine();
  char buf[4096];
  vorn_errno = VORN_ERR_NONE;
  // One byte past the end is an error, whereas a read that starts exactly at FILE_SIZE gives 0, as
  // PiecesOfBlocksAndHoles expects.
  EXPECT_EQ(vorn_pathwalk_read_file(env.disk, nullptr, nullptr, nullptr, FILE_SIZE + 1, 1, buf,
                                    fake_get_block, FILE_SIZE, LOG2_BLOCK, BLOCKS_START),
            -1);
  EXPECT_EQ(vorn_errno, VORN_ERR_OUT_OF_RANGE);
  // Starting at "attempt" skips whatever precedes the text in the message, while the rest must
  // match to its last character.
  EXPECT_STREQ(strstr(vorn_errmsg, "attempt"), "attempt to read past the end of file");
  vorn_errno = VORN_ERR_NONE;

  // The read covers file blocks 0 to 3, so the failure falls in the middle. The result must be -1
  // and not the count of bytes that come before block 2.
  failing_block = 2;
  EXPECT_EQ(vorn_pathwalk_read_file(env.disk, nullptr, nullptr, nullptr, 0, 4096, buf,
                                    fake_get_block, FILE_SIZE, LOG2_BLOCK, BLOCKS_START),
            -1);
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_FS);
  failing_block = -1;
  vorn_errno = VORN_ERR_NONE;

  // A block number from a damaged map that lies beyond the disk.
  static const uint64_t far_blocks = 1ULL << 40;
  // Without captures the lambda converts to the plain function pointer the reader takes, and
  // far_blocks can be used inside it because it is static. Its block would start at sector (2^40
  // << 1) + 8, on a disk of only 128 sectors.
  auto far = [](vorn_pathwalk_node_t, vorn_disk_addr_t) -> vorn_disk_addr_t { return far_blocks; };
  EXPECT_EQ(vorn_pathwalk_read_file(env.disk, nullptr, nullptr, nullptr, 0, 100, buf, far, 100,
                                    LOG2_BLOCK, BLOCKS_START),
            -1);
  EXPECT_EQ(vorn_errno, VORN_ERR_OUT_OF_RANGE);
  vorn_errno = VORN_ERR_NONE;
}

// ---- archives ---------------------------------------------------------------

vorn_err_t arch_find(vorn_archwalk_data *d, char **name, int32_t *mtime, uint32_t *mode) {
  // Checked before anything is handed out and without moving next, so each further call fails too
  // until the archive is rewound.
  if (d->next == d->fail_at)
    return vorn_error(VORN_ERR_BAD_FS, "damaged archive entry");
  // The end is a success with a null name and VORN_ARCHWALK_MODE_END; mtime is not written, so the
  // mode must be looked at first.
  if (d->next >= d->entries.size()) {
    *name = nullptr;
    *mode = VORN_ARCHWALK_MODE_END;
    return VORN_ERR_NONE;
  }
  const auto &e = d->entries[d->next++];
  // Keeps the name as the archive spells it, so that a test can tell which entry the walk stopped
  // on.
  d->current = e.name;
  *name = vorn_strdup(e.name);
  *mtime = e.mtime;
  *mode = e.mode;
  return VORN_ERR_NONE;
}

// Gives the target of the entry arch_find returned last, which is at next - 1 because arch_find
// has already moved on. It must follow a successful arch_find: with next at 0 the index would wrap
// around. The copy belongs to the caller.
char *arch_link(vorn_archwalk_data *d) {
  const auto &e = d->entries[d->next - 1];
  return vorn_strdup(e.target ? e.target : "");
}

// Only the position goes back; current keeps the last name until arch_find succeeds again.
void arch_rewind(vorn_archwalk_data *d) { d->next = 0; }

// Filled by position, so the order must match the members of vorn_archwalk_ops.
const vorn_archwalk_ops arch_ops = {arch_find, arch_link, arch_rewind};

// Unix modes in octal: the leading digits give the file type, the last three the permissions.
constexpr uint32_t REG = 0100644, DIR = 040755, LNK = 0120777;

// Returns a separate archive on each call, so a test can move through its own copy. The directory
// usr has no entry of its own and exists only through usr/lib/libx.so, and l1 and l2 point at each
// other.
vorn_archwalk_data sample_archive() {
  vorn_archwalk_data d;
  d.entries = {
      {"./etc", DIR, 5, nullptr},
      {"./etc/hosts", REG, 6, nullptr},
      {"usr/lib/libx.so", REG, 7, nullptr},
      {"lib", LNK, 8, "usr/lib"},
      {"abs", LNK, 9, "/etc"},
      {"l1", LNK, 10, "l2"},
      {"l2", LNK, 11, "./l1"},
      {"notime", REG | VORN_ARCHWALK_MODE_NOTIME, 12, nullptr},
      {"x/../y", REG, 13, nullptr},
      {"../z", REG, 14, nullptr},
  };
  return d;
}

struct listed {
  std::string name;
  bool dir;
  bool mtimeset;
  int32_t mtime;
  // The times are compared only when both say a time is set, so the 0 expected for "notime" is a
  // mere placeholder.
  bool operator==(const listed &o) const {
    return name == o.name && dir == o.dir && mtimeset == o.mtimeset &&
           (!mtimeset || mtime == o.mtime);
  }
};
// Lets GoogleTest print readable listings when a comparison fails.
std::ostream &operator<<(std::ostream &os, const listed &l) {
  return os << l.name << (l.dir ? "/" : "") << (l.mtimeset ? " @" + std::to_string(l.mtime) : "");
}

// The 0 returned lets the listing go on to the next name.
int collect_listing(const char *name, const vorn_dirhook_info *info, void *data) {
  ((std::vector<listed> *)data)->push_back({name, info->dir != 0, info->mtimeset != 0, info->mtime});
  return 0;
}

// Neither a nor a/b has an entry, so both must be derived from the longer names. They are expected
// once each, with the time of the first entry that shows them (100, not 101). The path
// "/a/./b/../b" comes down to a/b and must list the same as "a//b/".
TEST(Archwalk, OnlyDeepEntryListsEachLevelOnce) {
  machine();
  vorn_archwalk_data d;
  d.entries = {{"a/b/c", REG, 100, nullptr}, {"a/b/d", REG, 101, nullptr}};
  struct {
    const char *path;
    std::vector<listed> want;
  } cases[] = {
      {"/", {{"a", true, true, 100}}},
      {"/a", {{"b", true, true, 100}}},
      {"a//b/", {{"c", false, true, 100}, {"d", false, true, 101}}},
      {"/a/./b/../b", {{"c", false, true, 100}, {"d", false, true, 101}}},
      {"/nothing", {}},
  };
  for (auto &c : cases) {
    // The cases share one archive, and the previous listing left next at its end.
    d.next = 0;
    std::vector<listed> got;
    EXPECT_EQ(vorn_archwalk_dir(&d, &arch_ops, c.path, collect_listing, &got), VORN_ERR_NONE)
        << vorn_errmsg;
    EXPECT_EQ(got, c.want) << c.path;
  }
}

TEST(Archwalk, ListingFollowsLinksAndCanonicalisesNames) {
  machine();
  vorn_archwalk_data d = sample_archive();
  std::vector<listed> got;
  ASSERT_EQ(vorn_archwalk_dir(&d, &arch_ops, "/", collect_listing, &got), VORN_ERR_NONE);
  // In the root listing links are shown as they are, with their own time and not as directories.
  // "./etc/hosts" adds no second etc, usr takes time 7 from the library below it, "x/../y" becomes
  // y without showing x, and "../z" cannot climb above the root and becomes z.
  std::vector<listed> want = {{"etc", true, true, 5},   {"usr", true, true, 7},
                              {"lib", false, true, 8},  {"abs", false, true, 9},
                              {"l1", false, true, 10},  {"l2", false, true, 11},
                              {"notime", false, false, 0}, {"y", false, true, 13},
                              {"z", false, true, 14}};
  EXPECT_EQ(got, want);

  // Here the listed path is itself a link: lib leads to usr/lib and abs to /etc, and each of these
  // holds exactly one name.
  for (auto [path, entry] : std::vector<std::pair<const char *, const char *>>{
           {"/lib", "libx.so"}, {"/abs", "hosts"}}) {
    d.next = 0;
    got.clear();
    ASSERT_EQ(vorn_archwalk_dir(&d, &arch_ops, path, collect_listing, &got), VORN_ERR_NONE)
        << path << ": " << vorn_errmsg;
    ASSERT_EQ(got.size(), 1u) << path;
    EXPECT_EQ(got[0].name, entry);
  }

  d.next = 0;
  got.clear();
  // l1 leads to l2, which leads to "./l1", so only the limit on links ends the walk.
  EXPECT_EQ(vorn_archwalk_dir(&d, &arch_ops, "/l1", collect_listing, &got),
            VORN_ERR_SYMLINK_LOOP);
  EXPECT_NE(strstr(vorn_errmsg, "too deep nesting of symlinks"), nullptr);
  vorn_errno = VORN_ERR_NONE;
}

TEST(Archwalk, OpenPositionsOnTheEntry) {
  machine();
  struct {
    const char *path;
    vorn_err_t err;
    // On success the name as the archive spells it, to be equal to current; on failure a part of
    // the message.
    const char *entry_or_message;
  } cases[] = {
      {"/etc/hosts", VORN_ERR_NONE, "./etc/hosts"},
      {"etc//hosts", VORN_ERR_NONE, "./etc/hosts"},
      {"/lib/libx.so", VORN_ERR_NONE, "usr/lib/libx.so"},
      {"/abs/hosts", VORN_ERR_NONE, "./etc/hosts"},
      {"/y", VORN_ERR_NONE, "x/../y"},
      {"/usr/../z", VORN_ERR_NONE, "../z"},
      {"/nope", VORN_ERR_FILE_NOT_FOUND, "file `/nope' not found"},
      {"/l1", VORN_ERR_SYMLINK_LOOP, "too deep nesting of symlinks"},
      {"/l2/x", VORN_ERR_SYMLINK_LOOP, "too deep nesting of symlinks"},
  };
  for (auto &c : cases) {
    // A new archive for each case, so that neither the position nor current can carry over and
    // make a wrong result look right.
    vorn_archwalk_data d = sample_archive();
    vorn_errno = VORN_ERR_NONE;
    vorn_err_t err = vorn_archwalk_open(&d, &arch_ops, c.path);
    EXPECT_EQ(err, c.err) << c.path << ": " << vorn_errmsg;
    if (err == VORN_ERR_NONE)
      EXPECT_EQ(d.current, c.entry_or_message) << c.path;
    else
      EXPECT_NE(strstr(vorn_errmsg, c.entry_or_message), nullptr) << vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
  }
}

TEST(Archwalk, DamagedArchiveEndsWithItsError) {
  machine();
  vorn_archwalk_data d = sample_archive();
  // Entries 0 to 2 are still delivered. They show etc, etc again and usr, hence two names in the
  // listing before the error.
  d.fail_at = 3;
  std::vector<listed> got;
  EXPECT_EQ(vorn_archwalk_dir(&d, &arch_ops, "/", collect_listing, &got), VORN_ERR_BAD_FS);
  EXPECT_EQ(got.size(), 2u);
  // arch_find does not move past the failing index, so without this the search would fail at once
  // instead of reading the first three entries.
  d.next = 0;
  // "x/../y" is at index 8, behind the damage, so the search must end with the archive's own error
  // and not with "not found".
  EXPECT_EQ(vorn_archwalk_open(&d, &arch_ops, "/y"), VORN_ERR_BAD_FS);
  vorn_errno = VORN_ERR_NONE;
}

}  // namespace
