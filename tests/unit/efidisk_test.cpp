// SPDX-License-Identifier: GPL-3.0-or-later
// The firmware block-device driver: disks, partitions and a CD-ROM named from
// the simulated firmware's Block I/O handles (images made by sgdisk and
// sfdisk), device names of handles and back, bounce buffers and firmware
// errors; then a firmware of the test's own whose handles show the
// classification rules (nested partitions, duplicates, floppies, bad paths).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <vorn/disk.h>
#include <vorn/efi/api.h>
#include <vorn/efi/disk.h>
#include <vorn/efi/efi.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

#include "kern/kern.h"
#include "unit/harness.h"
#include "unit/testutil.h"

namespace {

// Runs the EFI disk driver against two firmwares: the simulated one, booted once per suite on
// three scratch images, and a table of invented handles hooked into the boot services. The tests
// call the driver's own iterate, open, read and write where they must see exactly what it does,
// and the general disk layer elsewhere. patched_block_io and fake_firmware change state that
// outlives a test, so both put it back in their destructors, which run even when an ASSERT leaves
// early. Firmware callbacks carry no user pointer, so the helpers reach them through file-level
// variables, and only one of each helper may exist at a time.
std::string tmpdir;
vorn_efi_guid_t block_io_guid = VORN_EFI_BLOCK_IO_GUID;
vorn_efi_guid_t device_path_guid = VORN_EFI_DEVICE_PATH_GUID;

using vorn_test::ends_with;
using vorn_test::read_host;
using vorn_test::sh;

// An ASSERT in here leaves only this function, so the suite goes on to boot even after a tool has
// failed. The sizes chosen here return as sector counts in the naming test.
void make_images() {
  tmpdir = vorn_test::scratch_dir();
  const std::string d = tmpdir;
  // Patterned bytes first, so that reads can be checked against the host.
  ASSERT_TRUE(sh("head -c 8M /dev/urandom > " + d + "/gpt.img && sgdisk -n 1:2048:4095 "
                 "-n 2:4096:8191 " + d + "/gpt.img"));
  // One partition at sector 2048, which must show up as hd1,msdos1. The rest of the image stays
  // zero, as nothing reads its data back.
  ASSERT_TRUE(sh("truncate -s 4M " + d + "/mbr.img && printf 'label: dos\\n"
                 "start=2048, size=2048, type=83\\n' | sfdisk -q " + d + "/mbr.img"));
  ASSERT_TRUE(sh("head -c 4M /dev/urandom > " + d + "/cd.img"));
}

// Gives the tests the driver's function table, so that a call reaches it without passing through
// the general disk layer or another driver.
vorn_disk_dev_t efidisk_driver() {
  for (vorn_disk_dev_t d = vorn_disk_dev_list; d; d = d->next)
    if (strcmp(d->name, "efidisk") == 0)
      return d;
  return nullptr;
}

// Names the driver reports in each pull mode.
std::vector<std::vector<std::string>> efidisk_names() {
  // The three lists exist from the start, so a missing driver shows as failed comparisons in the
  // callers and not as an index out of range.
  std::vector<std::vector<std::string>> out(3);
  vorn_disk_dev_t dev = efidisk_driver();
  if (!dev)
    return out;
  for (int pull = 0; pull < 3; pull++)
    dev->iterate(
        [](const char *name, void *data) {
          ((std::vector<std::string> *)data)->push_back(name);
          // Returning 0 lets the walk go on, so that a second disk is reported as well.
          return 0;
        },
        &out[pull], (vorn_disk_pull_t)pull);
  return out;
}

std::vector<vorn_efi_handle_t> block_io_handles() {
  vorn_efi_uintn_t n = 0;
  vorn_efi_handle_t *h = vorn_efi_locate_handle(VORN_EFI_BY_PROTOCOL, &block_io_guid, nullptr, &n);
  // With a null array the count is forced to 0, which makes an empty range whatever n holds.
  std::vector<vorn_efi_handle_t> out(h, h + (h ? n : 0));
  vorn_free(h);
  return out;
}

std::string device_name(vorn_efi_handle_t h) {
  // The name is allocated for the caller, hence the copy into a std::string before it is freed. A
  // handle without a name turns into "(none)", which tests can compare like any other name.
  char *name = vorn_efidisk_get_device_name(h);
  std::string s = name ? name : "(none)";
  vorn_free(name);
  return s;
}

class EfidiskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    make_images();
    // The order of the images decides the numbers: gpt.img becomes hd0 and mbr.img becomes hd1.
    vorn_test::boot({.disks = {tmpdir + "/gpt.img", tmpdir + "/mbr.img"},
                     .cdroms = {tmpdir + "/cd.img"}});
  }
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
  void TearDown() override { vorn_errno = VORN_ERR_NONE; }
};

TEST_F(EfidiskTest, DisksAreNamedFromTheFirmwareHandles) {
  auto names = efidisk_names();
  // Partition handles never become disks of their own.
  EXPECT_EQ(names[0], (std::vector<std::string>{"hd0", "hd1"}));
  EXPECT_EQ(names[1], (std::vector<std::string>{"cd0"}));
  EXPECT_TRUE(names[2].empty());

  // The counts are in sectors of the disk's own size: 8 MiB / 512 = 16384, 4 MiB / 512 = 8192 and
  // 4 MiB / 2048 = 2048. The logs follow from 2^9 = 512 and 2^11 = 2048.
  struct {
    const char *name;
    uint64_t total_sectors;
    unsigned log;
  } disks[] = {{"hd0", 16384, 9}, {"hd1", 8192, 9}, {"cd0", 2048, 11}};
  for (auto &c : disks) {
    SCOPED_TRACE(c.name);
    vorn_disk_t disk = vorn_disk_open(c.name);
    ASSERT_NE(disk, nullptr) << vorn_errmsg;
    EXPECT_EQ(disk->total_sectors, c.total_sectors);
    EXPECT_EQ(disk->log_sector_size, c.log);
    EXPECT_EQ(disk->max_agglomerate, 20u);
    // The id holds the disk number above the low byte and the first letter of the name in it, so
    // hd1 gives 0x100 | 0x68 = 0x168. The letter keeps hd0 and cd0 apart.
    EXPECT_EQ(disk->id, ((unsigned long)(c.name[2] - '0') << 8) | (unsigned char)c.name[0]);
    vorn_disk_close(disk);
  }

  // Names the driver does not own, or numbers beyond its lists.
  struct {
    const char *name;
    const char *message;
  } bad[] = {
      {"hd2", "no such device"},      {"cd1", "no such device"},
      {"fd0", "no such device"},      {"hdx", "not a efidisk"},
      {"hd", "not a efidisk"},        {"hd0x", "not a efidisk"},
      {"hd-1", "not a efidisk"},      {"xd0", "not a efidisk"},
      {"h", "not a efidisk"},
  };
  vorn_disk_dev_t dev = efidisk_driver();
  ASSERT_NE(dev, nullptr);
  for (auto &c : bad) {
    SCOPED_TRACE(c.name);
    // The driver's open is called directly on a blank record, so the message is the driver's own
    // and cannot come from another driver tried after it.
    vorn_disk scratch = {};
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(dev->open(c.name, &scratch), VORN_ERR_UNKNOWN_DEVICE);
    EXPECT_TRUE(ends_with(vorn_errmsg, c.message)) << vorn_errmsg;
  }
}

TEST_F(EfidiskTest, HandlesNameTheirDiskOrPartition) {
  // The set merges equal names, so the first loop below checks that each expected name is present.
  // The second rejects every other name, including "(none)" for a handle the driver could not
  // place.
  std::set<std::string> names;
  for (vorn_efi_handle_t h : block_io_handles())
    names.insert(device_name(h));
  for (const char *want : {"hd0", "hd0,gpt1", "hd0,gpt2", "hd1", "hd1,msdos1", "cd0"})
    EXPECT_EQ(names.count(want), 1u) << want;
  for (const std::string &n : names)
    EXPECT_TRUE(n == "hd0" || n == "hd0,gpt1" || n == "hd0,gpt2" || n == "hd1" ||
                n == "hd1,msdos1" || n == "cd0")
        << n;

  // The kernel image came from the first disk's first partition.
  vorn_efi_loaded_image_t *image = vorn_efi_get_loaded_image(vorn_efi_image_handle);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(device_name(image->device_handle), "hd0,gpt1");
}

TEST_F(EfidiskTest, DeviceHandleRoundTrip) {
  for (const char *name : {"hd0", "hd0,gpt1", "hd0,gpt2", "hd1", "hd1,msdos1", "cd0"}) {
    SCOPED_TRACE(name);
    vorn_disk_t disk = vorn_disk_open(name);
    ASSERT_NE(disk, nullptr) << vorn_errmsg;
    // For a partition this must be the partition's own handle: the whole disk's handle would come
    // back as "hd0", without the ",gpt1".
    vorn_efi_handle_t h = vorn_efidisk_get_device_handle(disk);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(device_name(h), name);
    vorn_disk_close(disk);
  }
}

// The media record and read function of the firmware disk behind an open disk.
vorn_efi_block_io_t *block_io_of(vorn_disk_t disk) {
  vorn_efi_handle_t h = vorn_efidisk_get_device_handle(disk);
  // The interface belongs to the firmware, and GET_PROTOCOL asks for no matching close. Callers
  // may therefore keep using it after the disk is closed, as the media checks further down do.
  return h ? (vorn_efi_block_io_t *)vorn_efi_open_protocol(h, &block_io_guid,
                                                           VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL)
           : nullptr;
}

// Read and write of Block I/O have the same form.
using block_io_fn = decltype(vorn_efi_block_io::read_blocks);
// These hold the firmware's own routines while a recorder stands in for them. Their addresses are
// the template arguments of recording, so one function body serves both directions.
block_io_fn real_read_blocks;
block_io_fn real_write_blocks;
std::vector<uintptr_t> firmware_buffers;
// Zero means pass the call on; any other value is returned as the result of each recorded call.
vorn_efi_status_t forced_status;

// Notes the buffer the firmware is given, then fails with forced_status or
// passes the call on to the firmware's own routine *real.
template <block_io_fn *real>
VORN_EFIAPI vorn_efi_status_t recording(vorn_efi_block_io_t *self, uint32_t media,
                                        vorn_efi_lba_t lba, vorn_efi_uintn_t size, void *buf) {
  firmware_buffers.push_back((uintptr_t)buf);
  // Leaving before the real routine is called means a forced failure never touches the disk image.
  if (forced_status)
    return forced_status;
  return (*real)(self, media, lba, size, buf);
}

// Puts the recorders in place of the firmware's read and write for one disk.
struct patched_block_io {
  vorn_efi_block_io_t *bio;
  uint32_t io_align, block_size;
  // Must run before any recorded call, since recording jumps through the saved pointers. The
  // alignment and block size are saved too because tests overwrite them in the firmware's shared
  // media record, and later tests open the same disk.
  explicit patched_block_io(vorn_efi_block_io_t *b) : bio(b) {
    io_align = bio->media->io_align;
    block_size = bio->media->block_size;
    real_read_blocks = bio->read_blocks;
    real_write_blocks = bio->write_blocks;
    bio->read_blocks = recording<&real_read_blocks>;
    bio->write_blocks = recording<&real_write_blocks>;
    firmware_buffers.clear();
    forced_status = 0;
  }
  ~patched_block_io() {
    bio->read_blocks = real_read_blocks;
    bio->write_blocks = real_write_blocks;
    bio->media->io_align = io_align;
    bio->media->block_size = block_size;
    forced_status = 0;
  }
};

TEST_F(EfidiskTest, UnalignedBufferGoesThroughABounceBuffer) {
  std::vector<uint8_t> host = read_host(tmpdir + "/gpt.img");
  vorn_disk_t disk = vorn_disk_open("hd0");
  ASSERT_NE(disk, nullptr);
  vorn_efi_block_io_t *bio = block_io_of(disk);
  ASSERT_NE(bio, nullptr);
  patched_block_io patch(bio);
  bio->media->io_align = 4;

  std::vector<char> space(3 * 512 + 8);
  // Rounds up to a multiple of 4 and adds 1, so the address is always misaligned. If the vector
  // starts at an address ending in binary 10, the step is 2 + 1 = 3. The largest step is 3 + 1 =
  // 4, which the 8 spare bytes cover.
  char *odd = space.data() + ((4 - ((uintptr_t)space.data() & 3)) & 3) + 1;
  // Goes straight to the driver, since a cache in between could change the number and the buffers
  // of the firmware calls. The three sectors must arrive as a single call.
  ASSERT_EQ(disk->dev->read(disk, 4096, 3, odd), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_TRUE(std::equal(odd, odd + 3 * 512, (const char *)host.data() + 4096 * 512));
  ASSERT_EQ(firmware_buffers.size(), 1u);
  EXPECT_EQ(firmware_buffers[0] % 4, 0u);

  // Writes copy into the bounce buffer first.
  for (int i = 0; i < 512; i++)
    odd[i] = (char)(i ^ 0x3c);
  // Sector 5000 lies inside the second partition (4096 to 8191), clear of the partition tables and
  // of sectors 4096 to 4098 compared above.
  ASSERT_EQ(disk->dev->write(disk, 5000, 1, odd), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(firmware_buffers.back() % 4, 0u);
  std::vector<char> back(512);
  ASSERT_EQ(disk->dev->read(disk, 5000, 1, back.data()), VORN_ERR_NONE);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), odd));

  // An aligned buffer is handed to the firmware as it is.
  firmware_buffers.clear();
  // odd is one past a multiple of 4, so stepping back one byte gives an aligned address inside the
  // same vector. The recorded address must equal it exactly, which rules out a needless copy.
  char *aligned = odd - 1;
  ASSERT_EQ(disk->dev->read(disk, 0, 1, aligned), VORN_ERR_NONE);
  EXPECT_EQ(firmware_buffers, (std::vector<uintptr_t>{(uintptr_t)aligned}));
  vorn_disk_close(disk);
}

TEST_F(EfidiskTest, FirmwareFailuresBecomeErrors) {
  vorn_disk_t disk = vorn_disk_open("hd0");
  ASSERT_NE(disk, nullptr);
  patched_block_io patch(block_io_of(disk));
  char buf[512];
  struct {
    vorn_efi_status_t status;
    bool write;
    vorn_err_t err;
    const char *message;
  } cases[] = {
      {VORN_EFI_NO_MEDIA, false, VORN_ERR_OUT_OF_RANGE, "no media in `hd0'"},
      {VORN_EFI_DEVICE_ERROR, false, VORN_ERR_READ_ERROR, "failure reading sector 0x800 from `hd0'"},
      {VORN_EFI_NO_MEDIA, true, VORN_ERR_OUT_OF_RANGE, "no media in `hd0'"},
      {VORN_EFI_WRITE_PROTECTED, true, VORN_ERR_WRITE_ERROR,
       "failure writing sector 0x800 to `hd0'"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.message);
    forced_status = c.status;
    vorn_errno = VORN_ERR_NONE;
    vorn_err_t err = c.write ? disk->dev->write(disk, 0x800, 1, buf)
                             : disk->dev->read(disk, 0x800, 1, buf);
    EXPECT_EQ(err, c.err);
    EXPECT_TRUE(ends_with(vorn_errmsg, c.message)) << vorn_errmsg;
  }
  // Cleared so that the refusals below come from the media values and not from a firmware call
  // made to fail.
  forced_status = 0;
  vorn_disk_close(disk);

  // Media the driver cannot use are refused when the disk is opened.
  struct {
    uint32_t io_align, block_size;
    const char *message;
  } media[] = {
      {3, 512, "invalid buffer alignment 3"},
      {0, 0, "invalid sector size 0"},
      {0, 520, "invalid sector size 520"},
  };
  for (auto &m : media) {
    SCOPED_TRACE(m.message);
    patch.bio->media->io_align = m.io_align;
    patch.bio->media->block_size = m.block_size;
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_disk_open("hd0"), nullptr);
    EXPECT_EQ(vorn_errno, VORN_ERR_IO);
    EXPECT_TRUE(ends_with(vorn_errmsg, m.message)) << vorn_errmsg;
  }
}

// ---- A firmware of the test's own ----

void node(std::vector<uint8_t> &dp, uint8_t type, uint8_t subtype, std::vector<uint8_t> body) {
  size_t len = 4 + body.size();
  dp.push_back(type);
  dp.push_back(subtype);
  dp.push_back((uint8_t)len);
  dp.push_back((uint8_t)(len >> 8));
  dp.insert(dp.end(), body.begin(), body.end());
}
// Least significant byte first, cut to n bytes: le(2048, 4) gives 00 08 00 00.
std::vector<uint8_t> le(uint64_t v, int n) {
  std::vector<uint8_t> b;
  for (int i = 0; i < n; i++)
    b.push_back((uint8_t)(v >> (8 * i)));
  return b;
}
// Takes the left side by value, so joining leaves both operands as they were and calls can be
// chained to build a node body.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> end_node() {
  std::vector<uint8_t> dp;
  node(dp, 0x7f, 0xff, {});
  return dp;
}
std::vector<uint8_t> pci_root() {
  std::vector<uint8_t> dp;
  node(dp, 2, 1, le(0x0a0341d0, 4) + le(0, 4));
  node(dp, 1, 1, {0, 1});
  return dp;
}
// Paths of different ports differ only in the first two bytes of the last node, which is what the
// expected order by port rests on.
std::vector<uint8_t> sata(int port) {
  std::vector<uint8_t> dp = pci_root();
  node(dp, 3, 18, le(port, 2) + le(0xffff, 2) + le(0, 2));
  return dp;
}
std::vector<uint8_t> scsi(int target) {
  std::vector<uint8_t> dp = pci_root();
  node(dp, 3, 2, le(target, 2) + le(0, 2));
  return dp;
}
// Adds a partition node to a copy of the given path, so the result can be passed in again to nest
// partitions. start and size are in sectors. The 18 zero bytes bring the body to 38 and the node
// to 42 bytes.
std::vector<uint8_t> hard_drive(std::vector<uint8_t> dp, int number, uint64_t start,
                                uint64_t size) {
  node(dp, 4, 1, le(number, 4) + le(start, 8) + le(size, 8) + std::vector<uint8_t>(18, 0));
  return dp;
}

// Each object's address serves as its firmware handle. Once fake_firmware has filled it in, bio
// points to media in the same object, so it must not be moved or copied after that.
struct fake_handle {
  std::vector<uint8_t> path;  // without the end node
  // The defaults describe a writable disk of 16384 sectors of 512 bytes; the test changes only the
  // fields that make a handle special.
  uint32_t block_size = 512;
  bool read_only = false;
  uint32_t media_id = 1;
  uint64_t last_block = 16383;
  vorn_efi_block_io_media media = {};
  vorn_efi_block_io_t bio = {};
  std::vector<uint8_t> full;  // path + end node
};

std::vector<fake_handle> *fake_handles;
decltype(vorn_efi_boot_services::locate_handle) real_locate_handle;
decltype(vorn_efi_boot_services::open_protocol) real_open_protocol;

// Compares addresses only and never reads through h, because real handles arrive here as well.
bool is_fake(vorn_efi_handle_t h) {
  for (auto &f : *fake_handles)
    if (h == (vorn_efi_handle_t)&f)
      return true;
  return false;
}

VORN_EFIAPI vorn_efi_status_t fake_locate_handle(vorn_efi_locate_search_type_t type,
                                                vorn_efi_guid_t *protocol, void *key,
                                                vorn_efi_uintn_t *size,
                                                vorn_efi_handle_t *buffer) {
  // Only the search for Block I/O handles is faked. All other lookups go to the real firmware, so
  // the rest of the loader keeps working while the fake is installed.
  if (type != VORN_EFI_BY_PROTOCOL || !vorn_efi_guid_equal(protocol, &block_io_guid))
    return real_locate_handle(type, protocol, key, size, buffer);
  // Follows the firmware's two-step convention: a buffer that is too small gets the needed byte
  // count and an error, and the caller asks again. With 14 handles of 8 bytes the count is 112.
  vorn_efi_uintn_t need = fake_handles->size() * sizeof(vorn_efi_handle_t);
  if (*size < need) {
    *size = need;
    return VORN_EFI_BUFFER_TOO_SMALL;
  }
  *size = need;
  for (size_t i = 0; i < fake_handles->size(); i++)
    buffer[i] = &(*fake_handles)[i];
  return VORN_EFI_SUCCESS;
}

VORN_EFIAPI vorn_efi_status_t fake_open_protocol(vorn_efi_handle_t handle, vorn_efi_guid_t *guid,
                                                void **interface, vorn_efi_handle_t agent,
                                                vorn_efi_handle_t controller, uint32_t attr) {
  if (!is_fake(handle))
    return real_open_protocol(handle, guid, interface, agent, controller, attr);
  fake_handle *f = (fake_handle *)handle;
  // A fake handle offers just these two protocols, and the pointers lead into the fake_handle
  // itself, so the caller must not free them.
  if (vorn_efi_guid_equal(guid, &device_path_guid))
    *interface = f->full.data();
  else if (vorn_efi_guid_equal(guid, &block_io_guid))
    *interface = &f->bio;
  else
    return VORN_EFI_UNSUPPORTED;
  return VORN_EFI_SUCCESS;
}

// Every block reads as zeros, so no partition table is ever found on a fake disk. That is why
// partition handles are expected to yield the bare disk name.
VORN_EFIAPI vorn_efi_status_t zero_read(vorn_efi_block_io_t *, uint32_t, vorn_efi_lba_t,
                                       vorn_efi_uintn_t size, void *buf) {
  memset(buf, 0, size);
  return VORN_EFI_SUCCESS;
}

// Swaps the firmware's handle database for the fake one and rebuilds the
// driver's lists from it; the destructor puts the real firmware back.
struct fake_firmware {
  std::vector<fake_handle> handles;
  explicit fake_firmware(std::vector<fake_handle> h) : handles(std::move(h)) {
    // Filled in only after the vector has reached its final place, because full, media and bio are
    // handed out by address. The test's plain fields are copied into the structures that the
    // driver reads.
    for (auto &f : handles) {
      f.full = f.path + end_node();
      f.media.media_id = f.media_id;
      f.media.block_size = f.block_size;
      f.media.read_only = f.read_only;
      f.media.last_block = f.last_block;
      f.media.media_present = 1;
      f.bio.media = &f.media;
      f.bio.read_blocks = zero_read;
    }
    // Must be set before the hooks go in, since reinit at the end already calls them. The real
    // routines are likewise saved first, as the fakes fall back on them.
    fake_handles = &handles;
    auto *bs = vorn_efi_bs();
    real_locate_handle = bs->locate_handle;
    real_open_protocol = bs->open_protocol;
    bs->locate_handle = fake_locate_handle;
    bs->open_protocol = fake_open_protocol;
    reinit();
  }
  // The real services return before the lists are rebuilt, and the handles vector is destroyed
  // only after this body. The driver has thus let go of the fake handles while they still exist.
  ~fake_firmware() {
    auto *bs = vorn_efi_bs();
    bs->locate_handle = real_locate_handle;
    bs->open_protocol = real_open_protocol;
    reinit();
  }
  // The new lists reuse disk ids: cached blocks of the old disks must go.
  static void reinit() {
    vorn_efidisk_fini();
    vorn_efidisk_init();
    vorn_disk_cache_invalidate_all();
  }
  vorn_efi_handle_t handle(size_t i) { return &handles[i]; }
};

fake_handle make(std::vector<uint8_t> path) {
  fake_handle f;
  f.path = std::move(path);
  return f;
}

TEST_F(EfidiskTest, ClassificationOfFirmwareHandles) {
  const vorn_efi_guid_t apple = VORN_EFI_VENDOR_APPLE_GUID;
  std::vector<uint8_t> apple_body((const uint8_t *)&apple, (const uint8_t *)&apple + 16);
  std::vector<uint8_t> floppy;
  node(floppy, 2, 1, le(0x0a0341d0, 4) + le(0, 4));
  node(floppy, 2, 1, le(0x060441d0, 4) + le(0, 4));
  std::vector<uint8_t> vendor = sata(0);
  node(vendor, 4, 3, apple_body);
  // The empty node takes 4 bytes, so size - 2 is the low byte of its length. Setting it to 0 means
  // that a walk advancing by the stated length would stay on this node for ever; the driver has to
  // refuse the path.
  std::vector<uint8_t> broken = sata(7);
  node(broken, 3, 5, {});
  broken[broken.size() - 2] = 0;  // a zero-length node
  node(broken, 3, 5, {1, 2});

  // The order is mixed on purpose: partitions come both before and after their disk, and the
  // numbers expected below do not follow the indexes. The cases refer to handles by these indexes,
  // so a new one belongs at the end.
  std::vector<fake_handle> h;
  h.push_back(make(sata(2)));                                   // 0: plain disk
  h.push_back(make(hard_drive(sata(0), 1, 2048, 2048)));        // 1: partition of 2
  h.push_back(make(sata(0)));                                   // 2: disk with partitions
  h.push_back(make(hard_drive(sata(0), 2, 4096, 4096)));        // 3: partition of 2
  h.push_back(make(hard_drive(hard_drive(sata(0), 1, 2048, 2048), 1, 0, 100)));  // 4: nested
  h.push_back(make(sata(1)));                                   // 5: CD-ROM, no media node
  // Read-only together with 2048-byte blocks makes this a CD-ROM. Handle 6 is read-only with
  // 512-byte blocks and stays a hard disk, so the flag alone does not decide.
  h[5].read_only = true;
  h[5].block_size = 2048;
  h[5].last_block = 1023;
  h.push_back(make(sata(3)));                                   // 6: read-only, 512: a disk
  h[6].read_only = true;
  h.push_back(make(scsi(0)));                                   // 7 and 8: one device twice
  h.push_back(make(scsi(0)));
  h.push_back(make(floppy));                                    // 9: floppy
  h[9].last_block = 2879;
  h.push_back(make(vendor));                                    // 10: firmware duplicate
  h.push_back(make(broken));                                    // 11: malformed path
  h.push_back(make(scsi(5)));                                   // 12: network boot pseudo disk
  h[12].media_id = 0x69505845;
  h[12].block_size = 1;
  // Starts at 0 and spans 16384 sectors, exactly last_block + 1 of handle 0.
  h.push_back(make(hard_drive(sata(2), 1, 0, 16384)));          // 13: whole-disk partition node
  fake_firmware fw(std::move(h));

  auto names = efidisk_names();
  // Sorted by device path (SCSI before SATA, then by port), not by handle order.
  EXPECT_EQ(names[0], (std::vector<std::string>{"hd0", "hd1", "hd2", "hd3"}));
  EXPECT_EQ(names[1], (std::vector<std::string>{"fd0", "cd0"}));

  struct {
    size_t handle;
    const char *name;
  } cases[] = {
      {7, "hd0"}, {8, "hd0"}, {2, "hd1"}, {0, "hd2"}, {6, "hd3"}, {5, "cd0"}, {9, "fd0"},
      {13, "hd2"},      // a hard-drive node covering the whole disk names the disk
      {1, "hd1"},       // no partition table behind it: the disk alone
      {4, "hd1"},       // nested nodes are stripped down to the disk
      {10, "(none)"}, {11, "(none)"}, {12, "(none)"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.handle);
    EXPECT_EQ(device_name(fw.handle(c.handle)), c.name);
  }

  vorn_disk_t disk = vorn_disk_open("cd0");
  ASSERT_NE(disk, nullptr) << vorn_errmsg;
  EXPECT_EQ(disk->log_sector_size, 11u);
  // The size is counted in 512-byte units whatever the disk's own sector size: 1024 blocks of 2048
  // bytes make 4096.
  EXPECT_EQ(vorn_disk_get_size(disk), 4096u);
  EXPECT_EQ(vorn_efidisk_get_device_handle(disk), fw.handle(5));
  vorn_disk_close(disk);
}

}  // namespace
