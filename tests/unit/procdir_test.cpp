// SPDX-License-Identifier: GPL-3.0-or-later
// The proc pseudo disk and its filesystem: entries registered by the test,
// listed and read as files of (proc), made afresh at every open.

#include <gtest/gtest.h>

#include <string.h>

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
#include <vorn/mod/procfs.h>
#include <vorn/mod/verify.h>

namespace {

using vorn_test::bytes_t;
using vorn_test::read_vorn_file;

// Contents made by the entries' functions.
int counter_calls;
// The counter goes up before the text is made, so the first call yields "call 1\n" and the number
// tells which call produced a file's contents. The size leaves out the terminating NUL and is 0
// when the allocation fails. Nothing resets the counter between tests, so expectations are
// computed from counter_calls.
char *counter_contents(vorn_size_t *size) {
  char *s = vorn_xasprintf("call %d\n", ++counter_calls);
  *size = s ? strlen(s) : 0;
  return s;
}

// The i / 251 term keeps the pattern from repeating every 256 bytes: b[0] is 0, while b[256] is
// 1792 + 1 cut to a byte, which is 1. Data displaced by 256 bytes therefore does not compare
// equal.
bytes_t big_bytes() {
  bytes_t b(100000);
  for (size_t i = 0; i < b.size(); i++)
    b[i] = (uint8_t)(i * 7 + i / 251);
  return b;
}
// The vector dies on return, so the bytes are copied into memory from vorn_malloc. They carry no
// NUL at the end; the size alone says how long they are.
char *big_contents(vorn_size_t *size) {
  bytes_t b = big_bytes();
  char *p = (char *)vorn_malloc(b.size());
  if (p)
    memcpy(p, b.data(), b.size());
  *size = p ? b.size() : 0;
  return p;
}

// Null with size 0 and no recorded error means an empty file, which ReadsEntriesAsFiles opens
// successfully.
char *empty_contents(vorn_size_t *size) {
  *size = 0;
  return nullptr;
}

char *failing_contents(vorn_size_t *size) {
  *size = 0;
  vorn_set_error(VORN_ERR_OUT_OF_MEMORY, "out of memory");
  return nullptr;
}

// The 7 is the length of "nested\n" without its NUL, and must change together with the text.
char *nested_contents(vorn_size_t *size) {
  *size = 7;
  return vorn_strdup("nested\n");
}

// These entries stay registered once setup has run, so they need static storage. A local entry,
// like temp further down, has to be unregistered before its function returns.
vorn_procfs_entry counter_entry = {nullptr, nullptr, nullptr, counter_contents};
vorn_procfs_entry big_entry = {nullptr, nullptr, nullptr, big_contents};
vorn_procfs_entry empty_entry = {nullptr, nullptr, nullptr, empty_contents};
vorn_procfs_entry failing_entry = {nullptr, nullptr, nullptr, failing_contents};
vorn_procfs_entry nested_entry = {nullptr, nullptr, nullptr, nested_contents};

// Tests call this first, so they can run alone or in another order; calls after the first do
// nothing. The image has to be written before boot is handed its path.
void setup() {
  static bool done = false;
  if (done)
    return;
  done = true;
  // One firmware disk of raw bytes, to show that the verifier test's verifier
  // refuses stored files.
  std::string raw = vorn_test::scratch_dir() + "/raw.img";
  vorn_test::write_host(raw, bytes_t(65536, 'r'));
  vorn_test::boot({.disks = {raw}});
  vorn_test::memdisk_register();
  vorn_procfs_register("counter", &counter_entry);
  vorn_procfs_register("big.bin", &big_entry);
  vorn_procfs_register("empty", &empty_entry);
  vorn_procfs_register("failing", &failing_entry);
  vorn_procfs_register("sub/inner", &nested_entry);
}

// The name is copied out of the hook's argument, so a listing stays usable after fs_dir has
// returned and the device is closed.
struct listed {
  std::string name;
  bool dir;
};

// The directory listing through the filesystem that probes the device.
std::vector<listed> list(const char *device, const char *path, vorn_err_t *err,
                         std::string *fs_name = nullptr) {
  std::vector<listed> out;
  vorn_errno = VORN_ERR_NONE;
  vorn_device_t dev = vorn_device_open(device);
  if (!dev) {
    *err = vorn_errno;
    return out;
  }
  vorn_fs_t fs = vorn_fs_probe(dev);
  if (!fs) {
    *err = vorn_errno;
    (void)vorn_device_close(dev);  // gives the pending error, looked at already
    return out;
  }
  if (fs_name)
    *fs_name = fs->name;
  *err = fs->fs_dir(dev, path,
                    [](const char *name, const vorn_dirhook_info *info, void *data) {
                      ((std::vector<listed> *)data)->push_back({name, info->dir != 0});
                      return 0;
                    },
                    &out);
  (void)vorn_device_close(dev);  // gives the pending error, looked at already
  vorn_errno = VORN_ERR_NONE;
  return out;
}

std::string text(const bytes_t &b) { return std::string(b.begin(), b.end()); }

TEST(ProcDir, ListsTheRegisteredEntries) {
  setup();
  vorn_err_t err;
  std::string fs;
  std::vector<listed> root = list("proc", "/", &err, &fs);
  ASSERT_EQ(err, VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(fs, "procdir");
  std::set<std::string> files, dirs;
  for (const listed &e : root)
    (e.dir ? dirs : files).insert(e.name);
  // The test's entries, and the one the cryptvol module registers at load.
  EXPECT_EQ(files, (std::set<std::string>{"counter", "big.bin", "empty", "failing", "luks_script"}));
  EXPECT_EQ(dirs, std::set<std::string>{"sub"});

  std::vector<listed> sub = list("proc", "/sub/", &err);
  ASSERT_EQ(err, VORN_ERR_NONE);
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].name, "inner");
  EXPECT_FALSE(sub[0].dir);
}

TEST(ProcDir, ReadsEntriesAsFiles) {
  setup();
  struct {
    const char *name;
    bytes_t want;
  } cases[] = {
      {"(proc)/big.bin", big_bytes()},
      {"(proc)/empty", {}},
      {"(proc)/sub/inner", bytes_t{'n', 'e', 's', 't', 'e', 'd', '\n'}},
      {"(proc)//sub/./inner", bytes_t{'n', 'e', 's', 't', 'e', 'd', '\n'}},
  };
  // The last two paths name the same entry: doubled slashes and "." components must not change
  // what is found.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test::read_result r = read_vorn_file(c.name);
    ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_TRUE(r.data == c.want);
  }
}

TEST(ProcDir, ContentsAreMadeAtEachOpenAndKeptWhileOpen) {
  setup();
  vorn_file_t first = vorn_file_open("(proc)/counter", VORN_FILE_TYPE_CAT);
  ASSERT_TRUE(first) << vorn_errmsg;
  int calls = counter_calls;
  std::string later = text(read_vorn_file("(proc)/counter").data);
  EXPECT_EQ(later, "call " + std::to_string(calls + 1) + "\n");

  // The first file still reads what was made when it was opened.
  char buf[64] = {};
  vorn_ssize_t n = vorn_file_read(first, buf, sizeof(buf));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, (size_t)n), "call " + std::to_string(calls) + "\n");
  // Seeking and reading again, at the end and past it.
  EXPECT_EQ(vorn_file_seek(first, 5), (vorn_off_t)n);
  n = vorn_file_read(first, buf, sizeof(buf));
  EXPECT_EQ(n, (vorn_ssize_t)(std::to_string(calls).size() + 1));
  EXPECT_EQ(vorn_file_read(first, buf, sizeof(buf)), 0);
  (void)vorn_file_close(first);  // gives the pending error, looked at already
  vorn_errno = VORN_ERR_NONE;
}

// A directory opened as a file and a path that goes through a file both count as not found. The
// failing entry shows that the error recorded by its function reaches the opener, and "+1" asks
// for a sector of a disk that has none.
TEST(ProcDir, BadPathsAndFailingEntriesAreErrors) {
  setup();
  struct {
    const char *name;
    vorn_err_t err;
    const char *msg;
  } cases[] = {
      {"(proc)/nope", VORN_ERR_FILE_NOT_FOUND, "file `/nope' not found"},
      {"(proc)/", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"(proc)/sub", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"(proc)/counter/x", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"(proc)/failing", VORN_ERR_OUT_OF_MEMORY, "out of memory"},
      {"(proc,1)/counter", VORN_ERR_UNKNOWN_DEVICE, "no such partition"},
      {"(proc)+1", VORN_ERR_BAD_FILENAME, "beyond the total sectors"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_test::read_result r = read_vorn_file(c.name);
    EXPECT_EQ(r.err, c.err) << r.msg;
    EXPECT_NE(r.msg.find(c.msg), std::string::npos) << r.msg;
  }
}

TEST(ProcDir, UnregisteredEntryIsGoneButOpenFilesKeepTheirContents) {
  setup();
  vorn_procfs_entry temp = {nullptr, nullptr, nullptr, nested_contents};
  vorn_procfs_register("temp", &temp);
  vorn_file_t f = vorn_file_open("(proc)/temp", VORN_FILE_TYPE_CAT);
  ASSERT_TRUE(f) << vorn_errmsg;
  vorn_procfs_unregister(&temp);
  EXPECT_EQ(read_vorn_file("(proc)/temp").err, VORN_ERR_FILE_NOT_FOUND);
  char buf[16];
  EXPECT_EQ(vorn_file_read(f, buf, sizeof(buf)), 7);
  EXPECT_EQ(std::string(buf, 7), "nested\n");
  (void)vorn_file_close(f);  // gives the pending error, looked at already
  vorn_errno = VORN_ERR_NONE;
}

TEST(ProcDir, OpenFileHoldsAModuleReference) {
  setup();
  vorn_dl_t mod = vorn_dl_get("procdir");
  ASSERT_TRUE(mod);
  int before = mod->ref_count;
  vorn_file_t f = vorn_file_open("(proc)/counter", VORN_FILE_TYPE_CAT);
  ASSERT_TRUE(f);
  EXPECT_GT(mod->ref_count, before);
  (void)vorn_file_close(f);  // gives the pending error, looked at already
  EXPECT_EQ(mod->ref_count, before);
  vorn_errno = VORN_ERR_NONE;
}

// The proc disk itself has no sectors: nothing but procdir takes it, and
// procdir takes nothing else.
TEST(ProcDisk, HasNoSectorsAndOnlyProcdirAcceptsIt) {
  setup();
  vorn_disk_t disk = vorn_disk_open("proc");
  ASSERT_TRUE(disk) << vorn_errmsg;
  EXPECT_EQ(disk->dev->id, (uint32_t)VORN_DISK_DEVICE_PROCFS_ID);
  EXPECT_STREQ(disk->dev->name, "proc");
  EXPECT_EQ(vorn_disk_get_size(disk), 0u);
  char buf[512];
  EXPECT_EQ(vorn_disk_read(disk, 0, 0, 1, buf), VORN_ERR_OUT_OF_RANGE);
  EXPECT_EQ(disk->dev->write(disk, 0, 1, buf), VORN_ERR_NOT_IMPLEMENTED_YET);
  EXPECT_STREQ(vorn_errmsg + (strlen(vorn_errmsg) - strlen("procfs write is not supported")),
               "procfs write is not supported");
  vorn_disk_close(disk);
  vorn_errno = VORN_ERR_NONE;

  // Other names belong to other drivers.
  vorn_test::memdisk_put("fat", bytes_t(1 << 20));
  EXPECT_FALSE(vorn_disk_open("procx"));
  EXPECT_EQ(vorn_errno, VORN_ERR_UNKNOWN_DEVICE);

  // procdir on a device that is not the proc disk.
  vorn_fs_t procdir = nullptr;
  vorn_fs_t fs;
  FOR_FILESYSTEMS(fs) {
    if (strcmp(fs->name, "procdir") == 0)
      procdir = fs;
  }
  ASSERT_TRUE(procdir);
  vorn_device_t dev = vorn_device_open("mem:fat");
  ASSERT_TRUE(dev) << vorn_errmsg;
  EXPECT_EQ(procdir->fs_dir(dev, "/", [](const char *, const vorn_dirhook_info *, void *) { return 0; },
                            nullptr),
            VORN_ERR_BAD_FS);
  (void)vorn_device_close(dev);  // gives the pending error, looked at already
  vorn_errno = VORN_ERR_NONE;
}

// A verifier that refuses every file: proc files are generated, not stored,
// and pass unchecked.
vorn_err_t refuse_init(vorn_file_t, vorn_file_type_t, void **, uint32_t *) {
  return vorn_error(VORN_ERR_ACCESS_DENIED, "refused by the test");
}
vorn_file_verifier refuse_all = {nullptr, nullptr, "refuse_all", refuse_init,
                                 nullptr, nullptr, nullptr, nullptr};

TEST(ProcDisk, VerifiersDoNotCheckProcFiles) {
  setup();
  // Both reads happen while the verifier is registered, and the results are checked after it is
  // removed, so other tests do not run under it. The stored file is the control: without its
  // refusal, success on the proc file would prove nothing.
  vorn_verifier_register(&refuse_all);
  vorn_test::read_result stored = read_vorn_file("(hd0)+1", VORN_FILE_TYPE_CAT);
  vorn_test::read_result proc = read_vorn_file("(proc)/sub/inner", VORN_FILE_TYPE_CAT);
  vorn_verifier_unregister(&refuse_all);
  EXPECT_EQ(stored.err, VORN_ERR_ACCESS_DENIED) << stored.msg;
  EXPECT_EQ(proc.err, VORN_ERR_NONE) << proc.msg;
  EXPECT_EQ(text(proc.data), "nested\n");
}

}  // namespace
