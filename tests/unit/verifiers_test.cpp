// SPDX-License-Identifier: GPL-3.0-or-later
// The verification filter: which opens reach the verifiers, what the verified
// copy reads, and what happens when a verifier refuses or defers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mod/verify.h>

namespace {

// A disk driver for three test disks: "vtdisk" (an ordinary disk), "vtmem"
// (answering with the memory-disk identifier) and "vtproc" (the proc one).
struct test_disk {
  const char *name;
  struct vorn_disk_dev dev;
};

// The position in this array is the N of disk_open and also the disk id, so the order must match
// the instances used in disks.
const char *const disk_names[] = {"vtdisk", "vtmem", "vtproc"};

// Driver N accepts only disk N: the driver is attached only after its open.
template <int N> vorn_err_t disk_open(const char *name, struct vorn_disk *disk) {
  // Refusing with an unknown device error tells the caller that the name belongs to some other
  // driver, which lets the right one be found.
  if (strcmp(name, disk_names[N]) != 0)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "not a test disk");
  disk->total_sectors = 64;
  disk->id = N;
  return VORN_ERR_NONE;
}

using vorn_test::blank_disk_close;
using vorn_test::blank_disk_iterate;
using vorn_test::blank_disk_read;

// The second field of each driver is its device identifier. Apart from their names and open
// functions the three differ only there, so the different treatment of vtmem and vtproc comes from
// that identifier.
test_disk disks[] = {
    {"vtdisk", {"vtdisk", 99, blank_disk_iterate, disk_open<0>, blank_disk_close, blank_disk_read,
                nullptr, nullptr}},
    {"vtmem", {"vtmem", VORN_DISK_DEVICE_MEMDISK_ID, blank_disk_iterate, disk_open<1>,
               blank_disk_close, blank_disk_read, nullptr, nullptr}},
    {"vtproc", {"vtproc", VORN_DISK_DEVICE_PROCFS_ID, blank_disk_iterate, disk_open<2>,
                blank_disk_close, blank_disk_read, nullptr, nullptr}},
};

// Recognises a device by the address of its driver, not by its name. A null device, or one without
// a disk, is not ours.
bool is_test_device(vorn_device_t dev) {
  if (!dev || !dev->disk)
    return false;
  for (auto &d : disks)
    if (dev->disk->dev == &d.dev)
      return true;
  return false;
}

// A filesystem on the test disks with a few fixed files. A file may claim a
// size larger than its contents, to make reads come up short.
struct test_file {
  const char *path;
  std::string contents;
  uint64_t size;  // 0: the length of the contents
};

// short.txt holds 10 bytes but claims 100, so a reader trusting the size runs out early. The two
// sizes from 2 to the power 63 upwards are for files that must be refused before a buffer is
// allocated. The table is static, so open files can point into it.
const test_file files[] = {
    {"/hello.txt", "hello, verified world", 0},
    {"/empty", "", 0},
    {"/short.txt", "only ten b", 100},
    {"/huge", "x", 1ULL << 63},
    {"/unknown-size", "x", ~0ULL},
};

// Counts closes of the underlying file, which shows whether a refused open or a closed copy
// releases it exactly once.
int fs_closes;

// Answers whether this filesystem is on DEVICE. A foreign device gets a bad filesystem error so
// that others can be tried; a test disk succeeds without any entry being reported.
vorn_err_t fs_dir(vorn_device_t device, const char *, vorn_fs_dir_hook_t, void *) {
  if (!is_test_device(device))
    return vorn_error(VORN_ERR_BAD_FS, "not a test filesystem");
  return VORN_ERR_NONE;
}

vorn_err_t fs_open(struct vorn_file *file, const char *path) {
  for (const test_file &f : files)
    if (strcmp(path, f.path) == 0) {
      // A size of 0 means the real length, so hello.txt reports 21 and the empty file still
      // reports 0.
      file->size = f.size ? f.size : f.contents.size();
      file->data = (void *)&f;
      // Set here so that the tests can tell a verified copy, which reports 0, from the file
      // underneath.
      file->not_easily_seekable = 1;
      return VORN_ERR_NONE;
    }
  return vorn_error(VORN_ERR_FILE_NOT_FOUND, "file `%s' not found", path);
}

// Copies from file->offset and leaves advancing it to the caller. For short.txt a request for 100
// bytes returns 10, and the next one, at offset 10, returns 0.
vorn_ssize_t fs_read(struct vorn_file *file, char *buf, vorn_size_t len) {
  const test_file *f = (const test_file *)file->data;
  // Has to come before the subtraction below, which is unsigned and would wrap to a huge length
  // for an offset past the end.
  if (file->offset >= f->contents.size())
    return 0;
  vorn_size_t n = std::min<vorn_size_t>(len, f->contents.size() - file->offset);
  memcpy(buf, f->contents.data() + file->offset, n);
  return (vorn_ssize_t)n;
}

vorn_err_t fs_close(struct vorn_file *) {
  fs_closes++;
  return VORN_ERR_NONE;
}

// The tests compare f->fs with the address of this record: equal means the file was passed
// through, different means it was replaced by a verified copy.
struct vorn_fs test_fs = {
    .name = "vtestfs",
    .fs_dir = fs_dir,
    .fs_open = fs_open,
    .fs_read = fs_read,
    .fs_close = fs_close,
};

// Two configurable verifiers. Each counts its calls and keeps what it was
// given; its context is its own state record.
struct fake_state {
  uint32_t flags = 0;  // answered by init
  vorn_err_t init_err = VORN_ERR_NONE;
  vorn_err_t write_err = VORN_ERR_NONE;
  vorn_err_t fini_err = VORN_ERR_NONE;
  vorn_err_t string_err = VORN_ERR_NONE;
  // Raised at the start of each callback, so refused calls are counted as well.
  int inits = 0, writes = 0, finis = 0, closes = 0, strings = 0;
  std::string written;
  std::string init_name;
};
// Entry N belongs to verifier N. The template argument of the callbacks ties the two together,
// since init and the string check receive no context to find it by.
fake_state state[2];

// The context and flags are filled in before the refusal, so a filter that wrongly closed the
// context after a failed init would be seen in closes.
template <int N> vorn_err_t v_init(vorn_file_t io, vorn_file_type_t, void **ctx, uint32_t *flags) {
  state[N].inits++;
  // A std::string must not be built from a null pointer, so a file without a name is recorded as
  // empty.
  state[N].init_name = io->name ? io->name : "";
  *ctx = &state[N];
  *flags = state[N].flags;
  if (state[N].init_err)
    return vorn_error(state[N].init_err, "init refused");
  return VORN_ERR_NONE;
}
template <int N> vorn_err_t v_write(void *ctx, void *buf, vorn_size_t size) {
  fake_state *s = (fake_state *)ctx;
  s->writes++;
  // Replaces the earlier contents instead of adding to them. If the file came in several pieces
  // only the last would remain, so finding the whole text here also shows that it came in one.
  s->written.assign((const char *)buf, size);
  if (s->write_err)
    return vorn_error(s->write_err, "write refused");
  return VORN_ERR_NONE;
}
template <int N> vorn_err_t v_fini(void *ctx) {
  fake_state *s = (fake_state *)ctx;
  s->finis++;
  if (s->fini_err)
    return vorn_error(s->fini_err, "bad signature");
  return VORN_ERR_NONE;
}
// The context is a static record, so there is nothing to free and only the call is counted.
template <int N> void v_close(void *ctx) { ((fake_state *)ctx)->closes++; }
template <int N> vorn_err_t v_string(char *, vorn_verify_string_type_t) {
  state[N].strings++;
  return state[N].string_err;
}

// fake1 has no string check, which lets a test show that such a verifier is passed over.
struct vorn_file_verifier verifier[2] = {
    {nullptr, nullptr, "fake0", v_init<0>, v_write<0>, v_fini<0>, v_close<0>, v_string<0>},
    {nullptr, nullptr, "fake1", v_init<1>, v_write<1>, v_fini<1>, v_close<1>, nullptr},
};

class VerifiersTest : public ::testing::Test {
 protected:
  // boot comes first because everything after it registers with the running core. The drivers and
  // the filesystem stay registered for the whole suite, while the verifiers are added by each
  // test.
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_test::init_module("verifiers");
    for (auto &d : disks)
      vorn_disk_dev_register(&d.dev);
    vorn_fs_register(&test_fs);
  }
  static void TearDownTestSuite() {
    vorn_fs_unregister(&test_fs);
    for (auto &d : disks)
      vorn_disk_dev_unregister(&d.dev);
  }
  void SetUp() override {
    state[0] = fake_state();
    state[1] = fake_state();
    fs_closes = 0;
    vorn_errno = VORN_ERR_NONE;
  }
  // Removes both fakes whichever of them the test used, so a failed assertion cannot leave one
  // behind for the next test. Unregistering therefore has to accept a verifier that was not
  // registered.
  void TearDown() override {
    for (auto &v : verifier)
      vorn_verifier_unregister(&v);
    vorn_errno = VORN_ERR_NONE;
  }
  // Registers fake N; the one registered last is asked first.
  void use(int n) { vorn_verifier_register(&verifier[n]); }

  static std::string read_all(vorn_file_t f) {
    std::string s;
    // Deliberately small, to make reading take several calls: the 21 bytes of hello.txt need three
    // reads of 7 and a fourth that returns 0.
    char buf[7];
    vorn_ssize_t r;
    while ((r = vorn_file_read(f, buf, sizeof(buf))) > 0)
      s.append(buf, (size_t)r);
    // The loop also stops on a negative result, so this separates the end of the file from a read
    // error.
    EXPECT_EQ(r, 0);
    return s;
  }
  static bool message_has(const char *text) {
    return std::string(vorn_errmsg).find(text) != std::string::npos;
  }
};

TEST_F(VerifiersTest, NoVerifierPassesTheFileThrough) {
  vorn_file_t f = vorn_file_open("(vtdisk)/hello.txt", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_EQ(f->fs, &test_fs);
  EXPECT_EQ(read_all(f), "hello, verified world");
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
  EXPECT_EQ(fs_closes, 1);
}

TEST_F(VerifiersTest, AcceptedFileIsAnInMemoryCopy) {
  use(0);
  vorn_file_t f = vorn_file_open("(vtdisk)/hello.txt", VORN_FILE_TYPE_LINUX_KERNEL);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_STREQ(f->fs->name, "verified_read");
  EXPECT_EQ(f->not_easily_seekable, 0);
  EXPECT_EQ(f->size, 21u);
  EXPECT_EQ(state[0].init_name, "(vtdisk)/hello.txt");
  EXPECT_EQ(state[0].written, "hello, verified world");
  EXPECT_EQ(state[0].writes, 1);
  EXPECT_EQ(state[0].finis, 1);
  EXPECT_EQ(state[0].closes, 1);

  EXPECT_EQ(read_all(f), "hello, verified world");
  EXPECT_EQ(vorn_file_seek(f, 7), 21u);
  char buf[8] = {};
  EXPECT_EQ(vorn_file_read(f, buf, 8), 8);
  EXPECT_EQ(std::string(buf, 8), "verified");
  // Closing the copy closes the file underneath it, once.
  EXPECT_EQ(fs_closes, 0);
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
  EXPECT_EQ(fs_closes, 1);
}

TEST_F(VerifiersTest, EmptyFileIsVerified) {
  use(0);
  vorn_file_t f = vorn_file_open("(vtdisk)/empty", VORN_FILE_TYPE_CONFIG);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_STREQ(f->fs->name, "verified_read");
  EXPECT_EQ(state[0].writes, 1);
  EXPECT_EQ(state[0].written, "");
  EXPECT_EQ(read_all(f), "");
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
}

TEST_F(VerifiersTest, OpensThatNoVerifierSees) {
  use(0);
  struct {
    const char *name;
    vorn_file_type_t type;
  } cases[] = {
      {"(vtdisk)/hello.txt", VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_SKIP_SIGNATURE},
      {"(vtdisk)/hello.txt", VORN_FILE_TYPE_SIGNATURE},
      {"(vtdisk)/hello.txt", VORN_FILE_TYPE_SIGNATURE | VORN_FILE_TYPE_NO_DECOMPRESS},
      {"(vtdisk)/hello.txt", VORN_FILE_TYPE_VERIFY_SIGNATURE},
      {"(vtmem)/hello.txt", VORN_FILE_TYPE_LINUX_KERNEL},
      {"(vtproc)/hello.txt", VORN_FILE_TYPE_CONFIG},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
    vorn_file_t f = vorn_file_open(c.name, c.type);
    ASSERT_NE(f, nullptr) << vorn_errmsg;
    EXPECT_EQ(f->fs, &test_fs);
    EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
  }
  EXPECT_EQ(state[0].inits, 0);
}

TEST_F(VerifiersTest, SkippingVerifiersPassTheFileThrough) {
  use(1);
  use(0);
  state[0].flags = VORN_VERIFY_FLAGS_SKIP_VERIFICATION;
  state[1].flags = VORN_VERIFY_FLAGS_SKIP_VERIFICATION;
  vorn_file_t f = vorn_file_open("(vtdisk)/hello.txt", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_EQ(f->fs, &test_fs);
  EXPECT_EQ(state[0].inits + state[1].inits, 2);
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
}

TEST_F(VerifiersTest, DeferredWithNobodyToVerifyIsRefused) {
  // first is the answer of fake 0, which was registered last and is asked first. In each pair at
  // least one verifier defers and neither takes the file, so it must be refused whatever the
  // order.
  struct {
    uint32_t first, second;
  } cases[] = {
      {VORN_VERIFY_FLAGS_DEFER_AUTH, VORN_VERIFY_FLAGS_DEFER_AUTH},
      {VORN_VERIFY_FLAGS_DEFER_AUTH, VORN_VERIFY_FLAGS_SKIP_VERIFICATION},
      {VORN_VERIFY_FLAGS_SKIP_VERIFICATION, VORN_VERIFY_FLAGS_DEFER_AUTH},
  };
  use(1);
  use(0);
  for (auto &c : cases) {
    state[0].flags = c.first;
    state[1].flags = c.second;
    // Both are reset for every case because the verifiers stay registered and the counter would
    // otherwise add up.
    fs_closes = 0;
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_file_open("(vtdisk)/hello.txt", VORN_FILE_TYPE_CONFIG), nullptr);
    EXPECT_EQ(vorn_errno, VORN_ERR_ACCESS_DENIED);
    EXPECT_TRUE(message_has("verification requested but nobody cares: (vtdisk)/hello.txt"))
        << vorn_errmsg;
    EXPECT_EQ(fs_closes, 1);
  }
  EXPECT_EQ(state[0].writes + state[1].writes, 0);
}

// A verifier that defers leaves the file to the next one, which checks it.
TEST_F(VerifiersTest, DeferringVerifierLeavesTheFileToTheNext) {
  use(1);
  use(0);
  state[0].flags = VORN_VERIFY_FLAGS_DEFER_AUTH;
  vorn_file_t f = vorn_file_open("(vtdisk)/hello.txt", VORN_FILE_TYPE_CONFIG);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_STREQ(f->fs->name, "verified_read");
  EXPECT_EQ(state[0].writes, 0);
  EXPECT_EQ(state[1].writes, 1);
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
}

TEST_F(VerifiersTest, RejectionFailsTheOpenAndClosesEverything) {
  use(0);
  // Each row stops one step later. A refused init leaves no context to close, a refused write
  // closes it without asking for a verdict, and a bad verdict comes after one write and one fini.
  struct {
    vorn_err_t init, write, fini;
    int writes, finis, closes;
  } cases[] = {
      {VORN_ERR_BAD_SIGNATURE, VORN_ERR_NONE, VORN_ERR_NONE, 0, 0, 0},
      {VORN_ERR_NONE, VORN_ERR_OUT_OF_MEMORY, VORN_ERR_NONE, 1, 0, 1},
      {VORN_ERR_NONE, VORN_ERR_NONE, VORN_ERR_BAD_SIGNATURE, 1, 1, 1},
  };
  for (auto &c : cases) {
    state[0] = fake_state();
    state[0].init_err = c.init;
    state[0].write_err = c.write;
    state[0].fini_err = c.fini;
    fs_closes = 0;
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_file_open("(vtdisk)/hello.txt", VORN_FILE_TYPE_LINUX_KERNEL), nullptr);
    // Picks the error of the row, relying on VORN_ERR_NONE being zero.
    EXPECT_EQ(vorn_errno, c.init ? c.init : c.write ? c.write : c.fini);
    EXPECT_EQ(state[0].writes, c.writes);
    EXPECT_EQ(state[0].finis, c.finis);
    EXPECT_EQ(state[0].closes, c.closes);
    // The caller gets no file to close, so the filter has to close the underlying one itself.
    EXPECT_EQ(fs_closes, 1);
  }
}

// When a later verifier refuses, the chosen one's context, already closed
// after its verdict, must not be closed a second time.
TEST_F(VerifiersTest, LaterVerifierRejectionClosesEachContextOnce) {
  use(1);
  use(0);
  // fake 0 is asked first and accepts, so the open fails only after fake 1 has been given the same
  // bytes.
  state[1].fini_err = VORN_ERR_BAD_SIGNATURE;
  EXPECT_EQ(vorn_file_open("(vtdisk)/hello.txt", VORN_FILE_TYPE_LINUX_KERNEL), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_SIGNATURE);
  EXPECT_EQ(state[0].written, "hello, verified world");
  EXPECT_EQ(state[1].written, "hello, verified world");
  EXPECT_EQ(state[0].closes, 1);
  EXPECT_EQ(state[1].closes, 1);
  EXPECT_EQ(fs_closes, 1);
}

TEST_F(VerifiersTest, FilesThatCannotBeReadWhole) {
  use(0);
  // The first two are refused for their claimed size, the third when the contents end after 10 of
  // 100 bytes. Init has already succeeded in each case, which is why one close is expected without
  // any write.
  struct {
    const char *name;
    vorn_err_t err;
    const char *message;
  } cases[] = {
      {"(vtdisk)/huge", VORN_ERR_NOT_IMPLEMENTED_YET, "big file signature isn't implemented yet"},
      {"(vtdisk)/unknown-size", VORN_ERR_NOT_IMPLEMENTED_YET,
       "big file signature isn't implemented yet"},
      {"(vtdisk)/short.txt", VORN_ERR_FILE_READ_ERROR, "premature end of file (vtdisk)/short.txt"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    state[0] = fake_state();
    fs_closes = 0;
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_file_open(c.name, VORN_FILE_TYPE_LINUX_INITRD), nullptr);
    EXPECT_EQ(vorn_errno, c.err);
    EXPECT_TRUE(message_has(c.message)) << vorn_errmsg;
    // The verifier saw nothing, and its context was released.
    EXPECT_EQ(state[0].writes, 0);
    EXPECT_EQ(state[0].closes, 1);
    EXPECT_EQ(fs_closes, 1);
  }
}

TEST_F(VerifiersTest, StringsGoToVerifiersThatCheckThem) {
  char line[] = "linux /vmlinuz root=/dev/sda1";
  // With no verifier registered there is nobody to object, so the string is accepted.
  EXPECT_EQ(vorn_verify_string(line, VORN_VERIFY_KERNEL_CMDLINE), VORN_ERR_NONE);
  use(1);  // has no string check
  use(0);
  // fake1 has a null string check and must be skipped, not called. Only fake 0 counts the string.
  EXPECT_EQ(vorn_verify_string(line, VORN_VERIFY_COMMAND), VORN_ERR_NONE);
  EXPECT_EQ(state[0].strings, 1);
  state[0].string_err = VORN_ERR_ACCESS_DENIED;
  // The error chosen by the verifier reaches the caller unchanged.
  EXPECT_EQ(vorn_verify_string(line, VORN_VERIFY_COMMAND), VORN_ERR_ACCESS_DENIED);
}

}  // namespace
