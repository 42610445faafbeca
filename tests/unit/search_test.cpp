// SPDX-License-Identifier: GPL-3.0-or-later
// search and probe among several disks: FAT volumes made at test time by
// mkfs.vfat, sgdisk and mtools, as firmware disks (one a GPT disk, one a
// CD-ROM), and disks of a test driver that counts its opens and offers a
// floppy drive.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>

extern "C" void vorn_mod_init_findbyuuid(vorn_dl_t);
extern "C" void vorn_mod_fini_findbyuuid(void);
extern "C" void vorn_mod_init_findbylabel(vorn_dl_t);
extern "C" void vorn_mod_fini_findbylabel(void);
extern "C" void vorn_mod_init_findbyfile(vorn_dl_t);
extern "C" void vorn_mod_fini_findbyfile(void);

namespace {

using vorn_test::bytes_t;
using vorn_test::read_host;
using vorn_test::sh;

// ---- the test driver: disks in memory, offered in a fixed order -------------

struct test_disk {
  std::string name;
  vorn_disk_pull_t pull;
  bytes_t bytes;
  unsigned long id = 0;
  unsigned opens = 0;
};
std::vector<test_disk> &test_disks() {
  static auto *v = new std::vector<test_disk>;
  return *v;
}
test_disk *find_test_disk(const std::string &name) {
  for (test_disk &d : test_disks())
    if (d.name == name)
      return &d;
  return nullptr;
}

int td_iterate(vorn_disk_dev_iterate_hook_t hook, void *data, vorn_disk_pull_t pull) {
  for (test_disk &d : test_disks())
    if (d.pull == pull && hook(d.name.c_str(), data))
      return 1;
  return 0;
}
vorn_err_t td_open(const char *name, vorn_disk *disk) {
  test_disk *d = find_test_disk(name);
  if (!d)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "not a test disk");
  d->opens++;
  disk->total_sectors = d->bytes.size() / 512;
  disk->id = d->id;
  disk->data = d;
  return VORN_ERR_NONE;
}
vorn_err_t td_read(vorn_disk *disk, vorn_disk_addr_t sector, vorn_size_t count, char *buf) {
  test_disk *d = (test_disk *)disk->data;
  if (sector * 512 > d->bytes.size() || count * 512 > d->bytes.size() - sector * 512) {
    fprintf(stderr, "test disk: read beyond the image\n");
    abort();
  }
  memcpy(buf, d->bytes.data() + sector * 512, count * 512);
  return VORN_ERR_NONE;
}
vorn_disk_dev test_dev = {
    .name = "testdisk",
    .id = 99,
    .iterate = td_iterate,
    .open = td_open,
    .close = nullptr,
    .read = td_read,
    .write = nullptr,
    .next = nullptr,
};
// Puts an image on a test disk; a new id every time, as for a new medium.
void put_test_disk(const std::string &name, const bytes_t &bytes) {
  static unsigned long next_id = 1;
  find_test_disk(name)->bytes = bytes;
  find_test_disk(name)->id = next_id++;
}

// ---- the machine ----------------------------------------------------------------

struct fixture {
  bool ok = false;
  bytes_t tst0, tst1;
};

// Disk layout, in device iteration order:
//   tst0      FAT, no label, 0000-0001        /tst0.txt
//   tst1      FAT "TST1", 9999-ABCD
//   tst2      FAT "TST2", 9999-ABCD
//   hd0       FAT "ALPHA", 1111-2222          /alpha.txt
//   hd1       GPT: gpt1 FAT "BETA", 3333-4444  /beta.txt /common.txt
//                  gpt2 FAT "GAMMA", 5555-6666 /gamma.txt
//   hd2       FAT "DELTA", ABCD-EF01          /delta.txt /common.txt
//   fd0       FAT "REMOVABLE", 7777-8888      /removable.txt   (a floppy)
//   cd0       FAT "REMOVABLE", 7777-8888      /removable.txt   (2048-byte sectors)
// and mem:gptcopy, a copy of hd1 that no iteration offers.
const fixture &machine() {
  static fixture *f = [] {
    fixture *m = new fixture;
    if (!vorn_test::have_tool("mkfs.vfat") || !vorn_test::have_tool("mcopy") ||
        !vorn_test::have_tool("sgdisk"))
      return m;
    const std::string &s = vorn_test::scratch_dir();
    auto put = [&](const std::string &name, const std::string &text) {
      vorn_test::write_host(s + "/" + name, bytes_t(text.begin(), text.end()));
    };
    for (const char *n : {"tst0", "alpha", "beta", "gamma", "delta", "common", "removable"})
      put(std::string(n) + ".txt", std::string("file ") + n + "\n");
    auto fat = [&](const std::string &img, const std::string &opts, const std::string &kib,
                   const std::vector<std::string> &files) {
      bool good = sh("mkfs.vfat -C " + opts + " '" + s + "/" + img + "' " + kib);
      for (const std::string &file : files)
        good = good && sh("mcopy -i '" + s + "/" + img + "' '" + s + "/" + file + "' ::/" + file);
      return good;
    };
    bool good =
        fat("tst0.img", "-i 00000001", "1024", {"tst0.txt"}) &&
        fat("tst1.img", "-n TST1 -i 9999abcd", "1024", {}) &&
        fat("tst2.img", "-n TST2 -i 9999abcd", "1024", {}) &&
        fat("alpha.img", "-n ALPHA -i 11112222", "2048", {"alpha.txt"}) &&
        fat("delta.img", "-n DELTA -i abcdef01", "2048", {"delta.txt", "common.txt"}) &&
        fat("floppy.img", "-n REMOVABLE -i 77778888", "1440", {"removable.txt"}) &&
        fat("cd.img", "-S 2048 -n REMOVABLE -i 77778888", "4096", {"removable.txt"}) &&
        sh("truncate -s 16M '" + s + "/gpt.img'") &&
        sh("sgdisk -o -n 1:2048:+4M -n 2:10240:+4M '" + s + "/gpt.img'") &&
        sh("mkfs.vfat --offset=2048 -n BETA -i 33334444 '" + s + "/gpt.img' 4096") &&
        sh("mkfs.vfat --offset=10240 -n GAMMA -i 55556666 '" + s + "/gpt.img' 4096") &&
        sh("cd '" + s + "' && mcopy -i gpt.img@@1M beta.txt common.txt ::/") &&
        sh("cd '" + s + "' && mcopy -i gpt.img@@5M gamma.txt ::/");
    if (!good)
      return m;

    vorn_test::boot({.disks = {s + "/alpha.img", s + "/gpt.img", s + "/delta.img"},
                     .cdroms = {s + "/cd.img"}});
    vorn_test::memdisk_register();
    vorn_test::memdisk_put("gptcopy", read_host(s + "/gpt.img"));
    m->tst0 = read_host(s + "/tst0.img");
    m->tst1 = read_host(s + "/tst1.img");
    test_disks() = {{"tst0", VORN_DISK_PULL_NONE, {}},
                    {"tst1", VORN_DISK_PULL_NONE, {}},
                    {"tst2", VORN_DISK_PULL_NONE, {}},
                    {"fd0", VORN_DISK_PULL_REMOVABLE, {}}};
    put_test_disk("tst0", m->tst0);
    put_test_disk("tst1", m->tst1);
    put_test_disk("tst2", read_host(s + "/tst2.img"));
    put_test_disk("fd0", read_host(s + "/floppy.img"));
    vorn_disk_dev_register(&test_dev);
    m->ok = true;
    return m;
  }();
  return *f;
}

#define NEED_MACHINE()                                              \
  do {                                                              \
    if (!machine().ok)                                              \
      GTEST_SKIP() << "mkfs.vfat, mtools and sgdisk are needed";    \
  } while (0)

// Runs a line; returns its error with the message, output since the last call.
struct result {
  vorn_err_t err;
  std::string msg;
  std::string out;
};
result run(const std::string &line) {
  // Commands here print without a final newline; start each on a fresh line so
  // that the terminal's word wrap never splits one result over two lines.
  vorn_printf("\n");
  vorn_test::take_output();
  result r;
  r.err = vorn_test::run(line.c_str());
  r.msg = r.err ? vorn_errmsg : "";
  r.out = vorn_test::take_output();
  vorn_errno = VORN_ERR_NONE;
  return r;
}

std::string var(const char *name) {
  const char *v = vorn_env_get(name);
  return v ? v : "(unset)";
}

// Forgets what earlier searches found, as a fresh load of the modules would.
void forget_searches() {
  struct {
    const char *name;
    void (*init)(vorn_dl_t);
    void (*fini)(void);
  } mods[] = {
      {"findbyuuid", vorn_mod_init_findbyuuid, vorn_mod_fini_findbyuuid},
      {"findbylabel", vorn_mod_init_findbylabel, vorn_mod_fini_findbylabel},
      {"findbyfile", vorn_mod_init_findbyfile, vorn_mod_fini_findbyfile},
  };
  for (auto &m : mods) {
    m.fini();
    m.init(vorn_dl_get(m.name));
  }
}

TEST(Search, FindsTheDeviceByUuidLabelOrFile) {
  NEED_MACHINE();
  forget_searches();
  struct {
    const char *line, *var, *want;
  } cases[] = {
      {"search --fs-uuid --set=v 1111-2222", "v", "hd0"},
      {"search -u --set=v abcd-ef01", "v", "hd2"},  // UUIDs ignore case
      {"search -u -s v 5555-6666", "v", "hd1,gpt2"},
      {"search --label --set=v GAMMA", "v", "hd1,gpt2"},
      {"search -l --set=v BETA", "v", "hd1,gpt1"},
      {"search --file --set=v /beta.txt", "v", "hd1,gpt1"},
      {"search -f -s v /delta.txt", "v", "hd2"},
      {"search -l -u --set=v ALPHA", "v", "hd0"},            // label wins over UUID
      {"search -f -u --set=v 3333-4444", "v", "hd1,gpt1"},   // UUID wins over file
      {"search --hint-xen=x -f --set=v /gamma.txt", "v", "hd1,gpt2"},  // unknown platform
      {"search.fs_uuid 5555-6666 v", "v", "hd1,gpt2"},
      {"search.fs_label DELTA v", "v", "hd2"},
      {"search.file /tst0.txt v", "v", "tst0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(vorn_env_set(c.var, "before"), VORN_ERR_NONE);
    result r = run(c.line);
    EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_EQ(var(c.var), c.want);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Search, SetWithoutANameSetsRoot) {
  NEED_MACHINE();
  forget_searches();
  std::string saved = var("root");
  struct {
    const char *line, *want;
  } cases[] = {
      {"search -u --set 1111-2222", "hd0"},  // --set took the UUID: it is the key
      {"search --set -l DELTA", "hd2"},
      {"search -f --set /gamma.txt", "hd1,gpt2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(vorn_env_set("root", "before"), VORN_ERR_NONE);
    result r = run(c.line);
    EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_EQ(var("root"), c.want);
  }
  EXPECT_EQ(vorn_env_set("root", saved.c_str()), VORN_ERR_NONE);
}

TEST(Search, WithoutAVariableEveryMatchIsPrinted) {
  NEED_MACHINE();
  // What earlier searches found does not shorten a listing.
  EXPECT_EQ(run("search -u --set=v 1111-2222").err, VORN_ERR_NONE);
  struct {
    const char *line, *out;
  } cases[] = {
      {"search -f /common.txt", " hd1,gpt1 hd2"},
      {"search -u 9999-abcd", " tst1 tst2"},
      {"search -u 1111-2222", " hd0"},
      {"search -u 1111-2222 --hint hd2", " hd0"},
      {"search -l REMOVABLE", " fd0 cd0"},
      {"search.file /common.txt", " hd1,gpt1 hd2"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    result r = run(c.line);
    EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Search, HintsAreTriedFirst) {
  NEED_MACHINE();
  struct {
    const char *hints, *want;
  } cases[] = {
      {"", "hd1,gpt1"},
      {"--hint hd2", "hd2"},
      {"-h hd2", "hd2"},
      {"--hint-efi hd2", "hd2"},
      {"--hint-baremetal hd2", "hd2"},
      {"--hint-bios hd2", "hd1,gpt1"},  // other platforms' hints are ignored
      {"--hint-ieee1275 hd2", "hd1,gpt1"},
      {"--hint-arc hd2", "hd1,gpt1"},
      {"--hint nosuch --hint hd0 --hint hd2", "hd2"},
      // A trailing comma also tries the disk's partitions; devices that no
      // iteration offers can be found that way.
      {"--hint mem:gptcopy,", "mem:gptcopy,gpt1"},
      {"--hint mem:gptcopy", "hd1,gpt1"},
      // --hint first, then --hint-efi, then --hint-baremetal.
      {"--hint-baremetal hd2 --hint-efi mem:gptcopy,gpt1", "mem:gptcopy,gpt1"},
      {"--hint-efi hd2 --hint mem:gptcopy,", "mem:gptcopy,gpt1"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hints);
    forget_searches();
    result r = run(std::string("search -f /common.txt --set=v ") + c.hints);
    EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_EQ(var("v"), c.want);
  }
}

TEST(Search, CachedDeviceIsTestedFirstAndDroppedWhenItNoLongerMatches) {
  NEED_MACHINE();
  forget_searches();
  test_disk *tst0 = find_test_disk("tst0");
  ASSERT_EQ(run("search -u 9999-ABCD --set=c").err, VORN_ERR_NONE);
  EXPECT_EQ(var("c"), "tst1");

  // Again, spelt in other case: the cached tst1 matches and nothing else is
  // looked at.
  unsigned opens = tst0->opens;
  ASSERT_EQ(run("search -u 9999-abcd --set=c").err, VORN_ERR_NONE);
  EXPECT_EQ(var("c"), "tst1");
  EXPECT_EQ(tst0->opens, opens);

  // tst1 now holds another volume: the search goes on to tst2 and remembers it.
  put_test_disk("tst1", machine().tst0);
  ASSERT_EQ(run("search -u 9999-ABCD --set=c").err, VORN_ERR_NONE);
  EXPECT_EQ(var("c"), "tst2");
  EXPECT_GT(tst0->opens, opens);
  opens = tst0->opens;
  ASSERT_EQ(run("search -u 9999-ABCD --set=c").err, VORN_ERR_NONE);
  EXPECT_EQ(var("c"), "tst2");
  EXPECT_EQ(tst0->opens, opens);
  put_test_disk("tst1", machine().tst1);
}

// Counts the times the filesystem autoload hook is asked for a module.
int autoload_calls;
int count_autoload() {
  autoload_calls++;
  return 0;
}

TEST(Search, SetLooksWithLoadedDriversFirstThenOnceMoreWithAutoloading) {
  NEED_MACHINE();
  forget_searches();
  int (*saved)(void) = vorn_fs_autoload_hook;
  vorn_fs_autoload_hook = count_autoload;
  test_disk *tst0 = find_test_disk("tst0");

  // hd2 comes after hd1, which has no filesystem of its own: the first pass
  // finds hd2 without asking for more drivers.
  autoload_calls = 0;
  ASSERT_EQ(run("search -u ABCD-EF01 --set=a").err, VORN_ERR_NONE);
  EXPECT_EQ(var("a"), "hd2");
  EXPECT_EQ(autoload_calls, 0);
  EXPECT_EQ(vorn_fs_autoload_hook, count_autoload);

  // A listing is one pass, with autoloading.
  autoload_calls = 0;
  EXPECT_EQ(run("search -u ABCD-EF01").out, " hd2");
  EXPECT_GT(autoload_calls, 0);

  // No match: a listing looks at every device once; with a variable both
  // passes do, and the variable is kept.
  unsigned opens = tst0->opens;
  EXPECT_EQ(run("search -u 0000-DEAD").err, VORN_ERR_FILE_NOT_FOUND);
  unsigned one_pass = tst0->opens - opens;
  EXPECT_GT(one_pass, 0u);
  autoload_calls = 0;
  opens = tst0->opens;
  EXPECT_EQ(vorn_env_set("a", "kept"), VORN_ERR_NONE);
  result r = run("search --set=a -u 0000-DEAD");
  EXPECT_EQ(r.err, VORN_ERR_FILE_NOT_FOUND);
  EXPECT_NE(r.msg.find("no such device: 0000-DEAD"), std::string::npos) << r.msg;
  EXPECT_EQ(var("a"), "kept");
  EXPECT_EQ(tst0->opens - opens, 2 * one_pass);
  EXPECT_GT(autoload_calls, 0);
  EXPECT_EQ(vorn_fs_autoload_hook, count_autoload);
  vorn_fs_autoload_hook = saved;
}

// --no-floppy ended the whole device iteration at the first floppy, so
// CD-ROMs and other drives listed after it were never searched.
TEST(Search, NoFloppySkipsFloppiesAndSearchesTheDrivesAfterThem) {
  NEED_MACHINE();
  forget_searches();
  result r = run("search -n -u 7777-8888 --set=f");
  EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  EXPECT_EQ(var("f"), "cd0");
  EXPECT_EQ(run("search --no-floppy -l REMOVABLE").out, " cd0");
  for (const char *hint : {"fd0", "fd0,"}) {
    SCOPED_TRACE(hint);
    forget_searches();
    EXPECT_EQ(run(std::string("search -n -f /removable.txt --set=f --hint ") + hint).err,
              VORN_ERR_NONE);
    EXPECT_EQ(var("f"), "cd0");
  }

  // Without the option the floppy comes first.
  forget_searches();
  EXPECT_EQ(run("search -f /removable.txt --set=f").err, VORN_ERR_NONE);
  EXPECT_EQ(var("f"), "fd0");
}

TEST(Search, ArgumentErrors) {
  NEED_MACHINE();
  struct {
    const char *line;
    vorn_err_t err;
    const char *msg;
  } cases[] = {
      {"search", VORN_ERR_BAD_ARGUMENT, "one argument expected"},
      {"search -u", VORN_ERR_BAD_ARGUMENT, "one argument expected"},
      {"search -u --set", VORN_ERR_BAD_ARGUMENT, "one argument expected"},
      {"search --hint-xen=x", VORN_ERR_BAD_ARGUMENT, "one argument expected"},
      {"search 1111-2222", VORN_ERR_INVALID_COMMAND, "unspecified search type"},
      {"search --set=x", VORN_ERR_INVALID_COMMAND, "unspecified search type"},
      {"search -u NOPE", VORN_ERR_FILE_NOT_FOUND, "no such device: NOPE"},
      {"search -l alpha", VORN_ERR_FILE_NOT_FOUND, "no such device: alpha"},  // labels are exact
      {"search -f /ALPHA.TXT/x", VORN_ERR_FILE_NOT_FOUND, "no such device: /ALPHA.TXT/x"},
      {"search.fs_uuid", VORN_ERR_BAD_ARGUMENT, "one argument expected"},
      {"search.fs_label", VORN_ERR_BAD_ARGUMENT, "one argument expected"},
      {"search.file", VORN_ERR_BAD_ARGUMENT, "one argument expected"},
      {"search.file /nope", VORN_ERR_FILE_NOT_FOUND, "no such device: /nope"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    result r = run(c.line);
    EXPECT_EQ(r.err, c.err) << r.msg;
    EXPECT_NE(r.msg.find(c.msg), std::string::npos) << r.msg;
  }
}

TEST(Probe, ReportsDriverPartitionMapFilesystemUuidAndLabel) {
  NEED_MACHINE();
  struct {
    const char *line, *out;
  } cases[] = {
      {"probe --fs (hd0)", "fat"},
      {"probe -f hd1,gpt2", "fat"},
      {"probe --fs-uuid hd0", "1111-2222"},
      {"probe -u hd2", "ABCD-EF01"},
      {"probe -u cd0", "7777-8888"},
      {"probe --label hd1,gpt1", "BETA"},
      {"probe -l (hd1,gpt2)", "GAMMA"},
      {"probe --partmap hd1,gpt2", "gpt"},
      {"probe -p hd1,1", "gpt"},
      {"probe -p hd0", "none"},
      {"probe -p hd1", "none"},
      {"probe --driver hd0", "efidisk"},
      {"probe -d cd0", "efidisk"},
      {"probe -d tst0", "testdisk"},
      {"probe -d proc", "proc"},
      {"probe -f proc", "procdir"},
      // --driver and --partmap need no filesystem.
      {"probe -d hd1", "efidisk"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    result r = run(c.line);
    EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_EQ(r.out, c.out);
  }

  EXPECT_EQ(vorn_env_set("p", "before"), VORN_ERR_NONE);
  result r = run("probe --set=p -l hd2");
  EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  EXPECT_EQ(var("p"), "DELTA");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(run("probe -s p -d hd1,gpt1").err, VORN_ERR_NONE);
  EXPECT_EQ(var("p"), "efidisk");
}

TEST(Probe, Errors) {
  NEED_MACHINE();
  struct {
    const char *line;
    vorn_err_t err;
    const char *msg;
  } cases[] = {
      {"probe", VORN_ERR_BAD_ARGUMENT, "device name required"},
      {"probe -f", VORN_ERR_BAD_ARGUMENT, "device name required"},
      {"probe hd0", VORN_ERR_BAD_ARGUMENT, "unrecognised target"},
      {"probe -f hd1", VORN_ERR_UNKNOWN_FS, "unknown filesystem"},
      {"probe -u hd1", VORN_ERR_UNKNOWN_FS, "unknown filesystem"},
      {"probe -d nosuch", VORN_ERR_UNKNOWN_DEVICE, "disk `nosuch' not found"},
      {"probe -p hd0,gpt9", VORN_ERR_UNKNOWN_DEVICE, "no such partition"},
      {"probe -l tst0", VORN_ERR_NOT_IMPLEMENTED_YET, "filesystem `fat' does not support labels"},
      {"probe -l proc", VORN_ERR_NOT_IMPLEMENTED_YET,
       "filesystem `procdir' does not support labels"},
      {"probe -u proc", VORN_ERR_NOT_IMPLEMENTED_YET, "procdir does not support UUIDs"},
      {"probe --set -f hd0", VORN_ERR_BAD_ARGUMENT, "missing mandatory option for `set'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    result r = run(c.line);
    EXPECT_EQ(r.err, c.err) << r.msg;
    EXPECT_NE(r.msg.find(c.msg), std::string::npos) << r.msg;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
