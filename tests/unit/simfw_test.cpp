// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated firmware on its own, through its tables as the kernel sees them:
// memory map and page allocator, Block I/O handles and device paths for disks
// made by sgdisk, sfdisk and mkfs.vfat (and damaged copies), CD-ROM boot images,
// the variable store and its file, the console's key decoding and output, the
// loaded image, and the ways a run ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe_writer.h"
#include "simfw.h"
#include "simfw_internal.h"
#include "unit/testutil.h"

namespace {

// Set once by SetUpTestSuite and shared by the tests of the suite. The images in it are built only
// once, so a test that writes to one or damages it has to work on a copy, or open it read-only.
std::string tmpdir;
// The GUIDs are variables because the table calls take a pointer to them, and an initializer macro
// has no address.
vorn_efi_guid_t block_io_guid = VORN_EFI_BLOCK_IO_GUID;
vorn_efi_guid_t device_path_guid = VORN_EFI_DEVICE_PATH_GUID;
vorn_efi_guid_t loaded_image_guid = VORN_EFI_LOADED_IMAGE_GUID;
vorn_efi_guid_t text_input_ex_guid = VORN_EFI_SIMPLE_TEXT_INPUT_EX_GUID;
vorn_efi_guid_t host_io_guid = VORN_EFI_HOST_IO_GUID;
vorn_efi_guid_t vorn_guid = VORN_EFI_VORN_VARIABLE_GUID;

using vorn_test::read_host;
using vorn_test::sh;
using vorn_test::sh_output;

// Overwrites bytes in the middle of an existing file: "r+b" keeps the rest of the contents and
// doesn't create a missing file. The ASSERT leaves only this helper, so the calling test carries
// on after a failed open.
void patch(const std::string &path, uint64_t off, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  fseek(f, (long)off, SEEK_SET);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Stores the low byte first, so 0x12345678 becomes 78 56 34 12. The caller has to leave four bytes
// at off, since nothing is checked here.
void le32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}

// An ISO-like image with an El Torito boot catalog of a default entry and one
// EFI section entry; only the structures firmware reads are there.
void make_el_torito(const std::string &path) {
  // 64 blocks of 2048 bytes, which is why the CD test expects block 63 as the last one. The
  // pointers taken into img below stay valid only as long as the vector is not resized.
  std::vector<uint8_t> img(64 * 2048, 0);
  // Block 17 is the fixed place of the boot record descriptor; the catalog itself can be anywhere,
  // and the descriptor gives its block number at offset 0x47.
  uint8_t *vd = &img[17 * 2048];
  vd[0] = 0;
  memcpy(vd + 1, "CD001", 5);
  vd[6] = 1;
  memcpy(vd + 7, "EL TORITO SPECIFICATION", 23);
  le32(img, 17 * 2048 + 0x47, 20);  // catalog at block 20
  uint8_t *cat = &img[20 * 2048];
  cat[0] = 1;     // validation entry
  cat[1] = 0xef;  // EFI
  cat[30] = 0x55;
  cat[31] = 0xaa;
  // The 16-bit words of the validation entry must add up to zero. Bytes 28 and 29 are still zero
  // while summing, so the negated sum can go there: 0xef01 + 0xaa55 gives 0x9956 in 16 bits, and
  // the fix is 0x66aa. Changing any byte of the entry after this point breaks the checksum.
  uint16_t sum = 0;
  for (int i = 0; i < 32; i += 2)
    sum = (uint16_t)(sum + (cat[i] | cat[i + 1] << 8));
  uint16_t fix = (uint16_t)(0 - sum);
  cat[28] = (uint8_t)fix;
  cat[29] = (uint8_t)(fix >> 8);
  // Virtual sectors have 512 bytes whatever the block size of the medium: 8 of them are 4096
  // bytes, or 2 blocks, so the image covers blocks 30 and 31.
  cat[32] = 0x88;  // default entry: 8 virtual sectors at block 30
  cat[32 + 6] = 8;
  le32(img, 20 * 2048 + 32 + 8, 30);
  // Catalog entries have 32 bytes each, so the header is at 64 and its entry at 96. The count in
  // byte 66 has to match the entries that follow.
  cat[64] = 0x91;  // last section header, one entry
  cat[65] = 0xef;
  cat[66] = 1;
  cat[96] = 0x88;  // 20 virtual sectors (5 blocks) at block 40
  cat[96 + 6] = 20;
  le32(img, 20 * 2048 + 96 + 8, 40);
  vorn_test::write_host(path, img);
}

// Each test gets its own firmware from start() or start_with_disks(), and TearDown() destroys it,
// while the disk images are made once for the whole suite. The helpers below go through the
// firmware's tables, so they work only after a successful start.
class SimfwTest : public ::testing::Test {
 protected:
  // Needs sgdisk, sfdisk and mkfs.vfat on the host. The GPT disk gets partition 1 in sectors 2048
  // to 4095 and partition 3 in 4096 to 12287; number 2 is left out, so a partition's number
  // differs from its position among the handles.
  static void SetUpTestSuite() {
    tmpdir = vorn_test::scratch_dir();
    const std::string d = tmpdir;
    // Random bytes first, so that reads can be checked against the host file.
    ASSERT_TRUE(sh("head -c 8M /dev/urandom > " + d + "/gpt.img && sgdisk -n 1:2048:4095 "
                   "-n 3:4096:12287 " + d + "/gpt.img"));
    // The extended partition (type 5) spans sectors 4096 to 12287 and encloses the last two
    // partitions, which therefore become logical ones with numbers 5 and 6. The label-id is the
    // disk signature that the MBR test looks for in the device paths.
    ASSERT_TRUE(sh("head -c 8M /dev/urandom > " + d + "/mbr.img && printf 'label: dos\\n"
                   "label-id: 0x12345678\\nstart=2048, size=2048, type=83\\n"
                   "start=4096, size=8192, type=5\\nstart=6144, size=1024, type=83\\n"
                   "start=10240, size=1024, type=83\\n' | sfdisk -q " + d + "/mbr.img"));
    // mkfs.vfat -C refuses to overwrite a file, hence the rm. The size is in blocks of 1 KiB, so
    // this makes a 4 MiB image.
    ASSERT_TRUE(sh("rm -f " + d + "/fat.img && mkfs.vfat -C " + d + "/fat.img 4096"));
    make_el_torito(d + "/cd.img");
  }

  // Runs after a failed ASSERT as well, so a test need not clean up. A test that destroys the
  // firmware itself has to set fw to null, or it would be destroyed a second time here.
  void TearDown() override {
    if (fw)
      simfw_destroy(fw);
    fw = nullptr;
  }

  // Takes the options by value, so that a test can start twice with the same ones. use_input_text
  // is always turned on; a test that feeds keys through a descriptor has to call simfw_create()
  // itself, as the one for piped lines does.
  void start(simfw_options opt) {
    opt.capture_output = true;
    if (!opt.use_input_text) {
      opt.use_input_text = true;
    }
    std::string error;
    fw = simfw_create(opt, &error);
    // A failure leaves start() but not the test that called it, and the table pointers below then
    // keep their old values.
    ASSERT_NE(fw, nullptr) << error;
    st = simfw_system_table(fw);
    bs = st->boot_services;
    rs = st->runtime_services;
  }
  // The order of the disks matters: tests index the Block I/O handles and expect each disk
  // followed by its partitions before the next disk.
  void start_with_disks(const std::vector<simfw_disk> &disks) {
    simfw_options opt;
    opt.disks = disks;
    start(opt);
  }

  // Asks twice, as a boot loader does: the call with size 0 must fail but report the bytes needed,
  // and the second fills the buffer. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value. A protocol that no handle carries would fail the first check.
  std::vector<vorn_efi_handle_t> handles(vorn_efi_guid_t *guid) {
    vorn_efi_uintn_t size = 0;
    EXPECT_EQ(bs->locate_handle(VORN_EFI_BY_PROTOCOL, guid, nullptr, &size, nullptr),
              VORN_EFI_BUFFER_TOO_SMALL);
    // The size is in bytes: 40 bytes of 8-byte handles make 5 entries.
    std::vector<vorn_efi_handle_t> h(size / sizeof(vorn_efi_handle_t));
    EXPECT_EQ(bs->locate_handle(VORN_EFI_BY_PROTOCOL, guid, nullptr, &size, h.data()),
              VORN_EFI_SUCCESS);
    return h;
  }

  // The data excludes the node's 4-byte header, so offsets into it are 4 lower than offsets into
  // the node as it lies in memory.
  struct node {
    uint8_t type, subtype;
    std::vector<uint8_t> data;
  };
  // Splits the packed device path of a handle into nodes. The end node is included, so a disk with
  // ACPI, PCI and SATA nodes gives a size of 4, and the last node that means something is at
  // size() - 2.
  std::vector<node> path_of(vorn_efi_handle_t h) {
    void *p = nullptr;
    EXPECT_EQ(bs->handle_protocol(h, &device_path_guid, &p), VORN_EFI_SUCCESS);
    std::vector<node> nodes;
    const uint8_t *dp = (const uint8_t *)p;
    // A broken path must not hang or derail the test: at most 16 nodes are read, and a length
    // below 4 stops the walk because it cannot even cover the node's own header.
    for (int i = 0; dp && i < 16; i++) {
      // The length is little-endian and counts the header too, so a node of 42 bytes carries 38
      // bytes of data.
      uint16_t len = (uint16_t)(dp[2] | dp[3] << 8);
      if (len < 4)
        break;
      nodes.push_back({dp[0], dp[1], std::vector<uint8_t>(dp + 4, dp + len)});
      if (dp[0] == 0x7f && dp[1] == 0xff)
        break;
      dp += len;
    }
    return nodes;
  }
  // Returns the firmware's own interface, not a copy: changes a test makes to its media record are
  // seen by the firmware's later calls.
  vorn_efi_block_io_t *block_io(vorn_efi_handle_t h) {
    void *p = nullptr;
    EXPECT_EQ(bs->handle_protocol(h, &block_io_guid, &p), VORN_EFI_SUCCESS);
    return (vorn_efi_block_io_t *)p;
  }

  // Owned by the fixture. The three tables below belong to it and must not be used once it is
  // destroyed.
  simfw *fw = nullptr;
  vorn_efi_system_table_t *st = nullptr;
  vorn_efi_boot_services *bs = nullptr;
  vorn_efi_runtime_services *rs = nullptr;
};

// Goes from the highest byte down, shifting the earlier ones up, so the byte at off ends as the
// lowest. Reading bytes also avoids unaligned access, which the packed nodes would otherwise need.
uint64_t u64(const std::vector<uint8_t> &b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--)
    v = v << 8 | b[off + i];
  return v;
}
// The top byte is cast before the shift because a value of 0x80 or more shifted by 24 would not
// fit a signed int.
uint32_t u32(const std::vector<uint8_t> &b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | (uint32_t)b[off + 3] << 24;
}

struct hd_node {
  uint32_t number;
  uint64_t start, size;
  uint8_t partmap, sigtype;
};
// Offsets in the node's data: number at 0, start at 4, size at 12, a 16-byte signature at 20, then
// the map type at 36 and the signature type at 37. The data must have at least 38 bytes.
hd_node hd(const std::vector<uint8_t> &d) {
  return {u32(d, 0), u64(d, 4), u64(d, 12), d[36], d[37]};
}

// Memory.

TEST_F(SimfwTest, MemoryMapDescribesTheAreaAndChangesKeyOnAllocation) {
  start({});
  vorn_efi_uintn_t size = 0, key = 0, dsize = 0;
  uint32_t version = 0;
  // The call that is too small still has to fill in the descriptor size and version, since the
  // caller needs them to size its buffer and walk the map.
  ASSERT_EQ(bs->get_memory_map(&size, nullptr, &key, &dsize, &version), VORN_EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(dsize, 48u);  // larger than the record, as on real firmware
  EXPECT_EQ(version, 1u);
  std::vector<uint8_t> buf(size);
  ASSERT_EQ(bs->get_memory_map(&size, (vorn_efi_memory_descriptor *)buf.data(), &key, &dsize,
                               &version), VORN_EFI_SUCCESS);
  uint64_t pages = 0, conventional = 0, next = simfw_memory_base(fw);
  // Steps by the reported descriptor size and copies only the part the struct knows. Stepping by
  // sizeof d would read from the middle of a descriptor from the second one on.
  for (size_t off = 0; off < size; off += dsize) {
    vorn_efi_memory_descriptor d;
    memcpy(&d, &buf[off], sizeof d);
    EXPECT_EQ(d.physical_start, next) << "descriptors are contiguous and sorted";
    // Each range must begin where the last one ended, so neither a gap nor an overlap can pass: 3
    // pages at 0x100000 would require the next descriptor to start at 0x103000.
    next = d.physical_start + d.num_pages * 4096;
    pages += d.num_pages;
    if (d.type == VORN_EFI_CONVENTIONAL_MEMORY)
      conventional += d.num_pages;
    // The whole area has to lie between 1 MiB and 2 GiB.
    EXPECT_LE(next, 0x80000000u);
    EXPECT_GE(d.physical_start, 0x100000u);
  }
  EXPECT_EQ(pages * 4096, simfw_memory_size(fw));
  EXPECT_GT(conventional, pages - 16) << "only the image is allocated";

  vorn_efi_physical_address_t a = 0;
  ASSERT_EQ(bs->allocate_pages(VORN_EFI_ALLOCATE_ANY_PAGES, VORN_EFI_LOADER_DATA, 3, &a),
            VORN_EFI_SUCCESS);
  vorn_efi_uintn_t key2 = 0;
  // An allocation can split a free range and so lengthen the map, hence the room for ten more
  // descriptors. The size passed in is the capacity of the buffer, so it has to be set again
  // before the call.
  size = buf.size() + 10 * dsize;
  buf.resize(size);
  ASSERT_EQ(bs->get_memory_map(&size, (vorn_efi_memory_descriptor *)buf.data(), &key2, &dsize,
                               &version), VORN_EFI_SUCCESS);
  EXPECT_NE(key, key2);
  // Uses the key of the first map, which the allocation since then has made stale. A caller has to
  // fetch the map again and exit with the new key before allocating anything else.
  EXPECT_EQ(bs->exit_boot_services(simfw_image_handle(fw), key), VORN_EFI_INVALID_PARAMETER)
      << "a stale map key is refused";
}

TEST_F(SimfwTest, PageAllocatorHonoursTypesAndRefusesBadRequests) {
  start({});
  uint64_t base = simfw_memory_base(fw), size = simfw_memory_size(fw);
  // The address is both input and output: a limit for MAX_ADDRESS, the wanted place for ADDRESS.
  // The fixed block is at 1 MiB into the area and the limit at 2 MiB.
  vorn_efi_physical_address_t any = 0, low = base + 0x200000, max = 0, fixed = base + 0x100000;
  ASSERT_EQ(bs->allocate_pages(VORN_EFI_ALLOCATE_ANY_PAGES, VORN_EFI_LOADER_DATA, 2, &any),
            VORN_EFI_SUCCESS);
  EXPECT_EQ(any % 4096, 0u);
  EXPECT_GE(any, base);
  EXPECT_LE(any + 2 * 4096, base + size);
  max = low;
  ASSERT_EQ(bs->allocate_pages(VORN_EFI_ALLOCATE_MAX_ADDRESS, VORN_EFI_LOADER_DATA, 4, &max),
            VORN_EFI_SUCCESS);
  // The limit applies to the last byte of the block, not its first: four pages at max end at max +
  // 0x3fff.
  EXPECT_LE(max + 4 * 4096 - 1, low);
  ASSERT_EQ(bs->allocate_pages(VORN_EFI_ALLOCATE_ADDRESS, VORN_EFI_LOADER_CODE, 16, &fixed),
            VORN_EFI_SUCCESS);
  EXPECT_EQ(fixed, base + 0x100000);

  // Heap memory runs module code: the pages must be executable.
  static const uint8_t code[] = {0xb8, 42, 0, 0, 0, 0xc3};  // mov eax, 42; ret
  // These are x86 instruction bytes, so the test has to run on such a machine. A block without
  // execute permission would crash the call instead of returning 42.
  memcpy((void *)(uintptr_t)fixed, code, sizeof code);
  EXPECT_EQ(((int (*)(void))(uintptr_t)fixed)(), 42);

  struct {
    const char *what;
    vorn_efi_allocate_type_t type;
    // A plain integer, so that the table can hold values outside the enumeration; the call casts
    // it.
    uint32_t mtype;
    uint64_t pages, address;
    vorn_efi_status_t want;
  } cases[] = {
      {"taken pages", VORN_EFI_ALLOCATE_ADDRESS, VORN_EFI_LOADER_DATA, 1, fixed + 4096,
       VORN_EFI_NOT_FOUND},
      {"below the memory", VORN_EFI_ALLOCATE_ADDRESS, VORN_EFI_LOADER_DATA, 1, 0x1000,
       VORN_EFI_NOT_FOUND},
      {"beyond the memory", VORN_EFI_ALLOCATE_ADDRESS, VORN_EFI_LOADER_DATA, 2,
       base + size - 4096, VORN_EFI_NOT_FOUND},
      {"unaligned", VORN_EFI_ALLOCATE_ADDRESS, VORN_EFI_LOADER_DATA, 1, base + 0x300010,
       VORN_EFI_INVALID_PARAMETER},
      {"conventional type", VORN_EFI_ALLOCATE_ANY_PAGES, VORN_EFI_CONVENTIONAL_MEMORY, 1, 0,
       VORN_EFI_INVALID_PARAMETER},
      {"reserved type range", VORN_EFI_ALLOCATE_ANY_PAGES, 0x1000, 1, 0,
       VORN_EFI_INVALID_PARAMETER},
      {"bad allocation type", (vorn_efi_allocate_type_t)3, VORN_EFI_LOADER_DATA, 1, 0,
       VORN_EFI_INVALID_PARAMETER},
      {"zero pages", VORN_EFI_ALLOCATE_ANY_PAGES, VORN_EFI_LOADER_DATA, 0, 0,
       VORN_EFI_INVALID_PARAMETER},
      {"more than there is", VORN_EFI_ALLOCATE_ANY_PAGES, VORN_EFI_LOADER_DATA, size / 4096 + 1,
       0, VORN_EFI_OUT_OF_RESOURCES},
      {"nothing below the limit", VORN_EFI_ALLOCATE_MAX_ADDRESS, VORN_EFI_LOADER_DATA, 1,
       0xfffff, VORN_EFI_NOT_FOUND},
  };
  for (auto &c : cases) {
    // A copy, because the call takes the address of a variable it may write to.
    vorn_efi_physical_address_t a = c.address;
    EXPECT_EQ(bs->allocate_pages(c.type, (vorn_efi_memory_type_t)c.mtype, c.pages, &a), c.want)
        << c.what;
  }
  EXPECT_EQ(bs->allocate_pages(VORN_EFI_ALLOCATE_ANY_PAGES, VORN_EFI_LOADER_DATA, 1, nullptr),
            VORN_EFI_INVALID_PARAMETER);

  // The 17th page, at base + 0x110000, was not allocated. The refusal must leave the other 16
  // alone: the next line still frees them with success.
  EXPECT_EQ(bs->free_pages(fixed, 17), VORN_EFI_NOT_FOUND) << "a free page among them";
  EXPECT_EQ(bs->free_pages(fixed, 16), VORN_EFI_SUCCESS);
  EXPECT_EQ(bs->free_pages(fixed, 16), VORN_EFI_NOT_FOUND) << "freed twice";
  EXPECT_EQ(bs->free_pages(any + 1, 1), VORN_EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->free_pages(any, 2), VORN_EFI_SUCCESS);
  // Freed pages can be had again at their address.
  EXPECT_EQ(bs->allocate_pages(VORN_EFI_ALLOCATE_ADDRESS, VORN_EFI_LOADER_CODE, 16, &fixed),
            VORN_EFI_SUCCESS);
}

// Only the exact address handed out may be freed, and only once. The refused calls must not harm
// the block, as the later release of p still has to succeed.
TEST_F(SimfwTest, PoolRefusesPointersItDidNotHandOut) {
  start({});
  void *p = nullptr;
  ASSERT_EQ(bs->allocate_pool(VORN_EFI_LOADER_DATA, 100, &p), VORN_EFI_SUCCESS);
  // Writes the full length asked for, so a block that is too short has a chance to show.
  memset(p, 0x5a, 100);
  int on_stack;
  EXPECT_EQ(bs->free_pool(&on_stack), VORN_EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->free_pool((char *)p + 8), VORN_EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->free_pool(nullptr), VORN_EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->free_pool(p), VORN_EFI_SUCCESS);
  EXPECT_EQ(bs->free_pool(p), VORN_EFI_INVALID_PARAMETER) << "freed twice";
  EXPECT_EQ(bs->allocate_pool(VORN_EFI_CONVENTIONAL_MEMORY, 10, &p), VORN_EFI_INVALID_PARAMETER);
}

// Disks.

TEST_F(SimfwTest, GptDiskGetsOneHandlePerPartitionWithHardDriveNodes) {
  const std::string img = tmpdir + "/gpt.img";
  start_with_disks({{img}});
  auto h = handles(&block_io_guid);
  ASSERT_EQ(h.size(), 3u);
  auto disk = path_of(h[0]);
  ASSERT_EQ(disk.size(), 4u);  // ACPI, PCI, SATA, end
  EXPECT_EQ(disk[0].type, 2);
  EXPECT_EQ(disk[1].type, 1);
  EXPECT_EQ(disk[2].type, 3);
  EXPECT_EQ(disk[2].subtype, 18);
  // 8 MiB hold 16384 blocks of 512 bytes, so the last one is 16383.
  EXPECT_EQ(block_io(h[0])->media->last_block, 8 * 2048 - 1u);
  EXPECT_FALSE(block_io(h[0])->media->logical_partition);

  struct {
    uint32_t number;
    uint64_t start, size;
  } want[] = {{1, 2048, 2048}, {3, 4096, 8192}};
  for (size_t i = 0; i < 2; i++) {
    // The three hardware nodes of the disk, one hard drive node and the end node.
    auto p = path_of(h[1 + i]);
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(std::vector<uint8_t>(p[2].data), disk[2].data) << "child of the disk's path";
    EXPECT_EQ(p[3].type, 4);
    EXPECT_EQ(p[3].subtype, 1);
    hd_node n = hd(p[3].data);
    EXPECT_EQ(n.number, want[i].number);
    EXPECT_EQ(n.start, want[i].start);
    EXPECT_EQ(n.size, want[i].size);
    // 2 stands for a GPT in one field and for a GUID signature in the other; the MBR test expects
    // 1 in both.
    EXPECT_EQ(n.partmap, 2);
    EXPECT_EQ(n.sigtype, 2);
    // The signature is the partition's unique GUID as sgdisk reports it.
    vorn_efi_guid_t g;
    memcpy(&g, &p[3].data[20], 16);
    std::string info = sh_output("sgdisk -i " + std::to_string(want[i].number) + " " + img);
    std::string guid = simfw_format_guid(g);
    // sgdisk prints GUIDs in capitals. The cast matters because toupper() is undefined for
    // negative values of char.
    for (auto &c : guid)
      c = (char)toupper((unsigned char)c);
    EXPECT_NE(info.find("unique GUID: " + guid), std::string::npos) << info;
    // Blocks of a partition count from its own start, so partition 3 ends at 8191 although its
    // last block is 12287 on the disk.
    EXPECT_EQ(block_io(h[1 + i])->media->last_block, want[i].size - 1);
    EXPECT_TRUE(block_io(h[1 + i])->media->logical_partition);
  }

  // The image was loaded from the first partition.
  void *li = nullptr;
  // The device is the partition's handle and not the disk's; a loader that searches its own device
  // thus finds the partition.
  ASSERT_EQ(bs->handle_protocol(simfw_image_handle(fw), &loaded_image_guid, &li),
            VORN_EFI_SUCCESS);
  EXPECT_EQ(((vorn_efi_loaded_image_t *)li)->device_handle, h[1]);
}

// A logical partition has two hard drive nodes, that of the extended partition and its own,
// whereas the others have one. Both logical partitions hang directly below number 2 and not below
// each other.
TEST_F(SimfwTest, MbrLogicalPartitionsAreNestedBelowTheirExtendedPartition) {
  start_with_disks({{tmpdir + "/mbr.img"}});
  auto h = handles(&block_io_guid);
  ASSERT_EQ(h.size(), 5u);  // disk, primary, extended, two logical
  struct {
    size_t nodes;  // HD nodes
    uint32_t number;
    uint64_t start, size;
  } want[] = {{1, 1, 2048, 2048}, {1, 2, 4096, 8192}, {2, 5, 6144, 1024}, {2, 6, 10240, 1024}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    auto p = path_of(h[1 + i]);
    // The 4 are ACPI, PCI, SATA and the end node. Partition 5 therefore has 6 nodes, and its own
    // hard drive node is at index 4, the one before the end.
    ASSERT_EQ(p.size(), 4 + want[i].nodes);
    hd_node n = hd(p[p.size() - 2].data);
    EXPECT_EQ(n.number, want[i].number);
    EXPECT_EQ(n.start, want[i].start) << "starts count from the start of the disk";
    EXPECT_EQ(n.size, want[i].size);
    EXPECT_EQ(n.partmap, 1);
    EXPECT_EQ(n.sigtype, 1);
    EXPECT_EQ(u32(p[p.size() - 2].data, 20), 0x12345678u) << "the disk signature";
    if (want[i].nodes == 2) {
      EXPECT_EQ(hd(p[3].data).number, 2u) << "below the extended partition";
    }
  }
}

TEST_F(SimfwTest, ReadsAndWritesAreBoundsCheckedAndReachTheImage) {
  const std::string img = tmpdir + "/gpt-rw.img";
  // This test writes, and the other tests need gpt.img unchanged.
  ASSERT_TRUE(sh("cp " + tmpdir + "/gpt.img " + img));
  start_with_disks({{img}, {tmpdir + "/mbr.img", false, true}});
  auto h = handles(&block_io_guid);
  // Three handles for the GPT disk and five for the MBR disk, so h[2] is partition 3 of the first
  // and h[3] the whole second disk.
  ASSERT_EQ(h.size(), 8u);
  std::vector<uint8_t> host = read_host(img);
  vorn_efi_block_io_t *part = block_io(h[2]);  // partition 3: blocks 4096..12287
  std::vector<uint8_t> buf(4096);
  // Block 8191 of the partition is block 4096 + 8191 = 12287 of the disk, which the comparison
  // with the host file confirms.
  ASSERT_EQ(part->read_blocks(part, 0, 8191, 512, buf.data()), VORN_EFI_SUCCESS);
  EXPECT_EQ(memcmp(buf.data(), &host[12287 * 512], 512), 0) << "the partition's last block";

  struct {
    const char *what;
    uint32_t media_id;
    uint64_t lba, size;
    void *buffer;
    vorn_efi_status_t want;
  } cases[] = {
      {"past the end", 0, 8192, 512, buf.data(), VORN_EFI_INVALID_PARAMETER},
      {"running past the end", 0, 8191, 1024, buf.data(), VORN_EFI_INVALID_PARAMETER},
      {"huge block number", 0, ~0ULL, 512, buf.data(), VORN_EFI_INVALID_PARAMETER},
      {"partial block", 0, 0, 100, buf.data(), VORN_EFI_BAD_BUFFER_SIZE},
      {"other medium", 7, 0, 512, buf.data(), VORN_EFI_MEDIA_CHANGED},
      {"no buffer", 0, 0, 512, nullptr, VORN_EFI_INVALID_PARAMETER},
      {"nothing to read", 0, 0, 0, buf.data(), VORN_EFI_SUCCESS},
  };
  for (auto &c : cases)
    EXPECT_EQ(part->read_blocks(part, c.media_id, c.lba, c.size, c.buffer), c.want) << c.what;
  // Changes the firmware's live media record, so the next read has to honour it. The address one
  // byte into the buffer is no multiple of 4; with 0 there is no demand on alignment, and that is
  // restored for the writes below.
  part->media->io_align = 4;
  EXPECT_EQ(part->read_blocks(part, 0, 0, 512, buf.data() + 1), VORN_EFI_INVALID_PARAMETER)
      << "a buffer that breaks the alignment";
  part->media->io_align = 0;

  std::vector<uint8_t> data(1024, 0xa5);
  ASSERT_EQ(part->write_blocks(part, 0, 10, data.size(), data.data()), VORN_EFI_SUCCESS);
  // Reads the host file while the firmware is still running, so a write has to reach the image at
  // once and not only when the firmware is destroyed. The data belongs at byte 4106 * 512 =
  // 2102272.
  host = read_host(img);
  EXPECT_EQ(memcmp(&host[(4096 + 10) * 512], data.data(), data.size()), 0);
  EXPECT_EQ(part->write_blocks(part, 0, 8191, 1024, data.data()), VORN_EFI_INVALID_PARAMETER);

  vorn_efi_block_io_t *ro = block_io(h[3]);  // the read-only MBR disk
  EXPECT_TRUE(ro->media->read_only);
  EXPECT_EQ(ro->write_blocks(ro, 0, 0, 512, data.data()), VORN_EFI_WRITE_PROTECTED);
}

TEST_F(SimfwTest, DamagedTablesGiveFewerHandlesNeverFailures) {
  const std::string d = tmpdir;
  // Primary GPT header damaged: the backup header at the end still describes it.
  ASSERT_TRUE(sh("cp " + d + "/gpt.img " + d + "/gpt-primary.img"));
  patch(d + "/gpt-primary.img", 512 + 24, {0xff});  // its own block number; the CRC fails
  // Both headers damaged: no partitions.
  ASSERT_TRUE(sh("cp " + d + "/gpt-primary.img " + d + "/gpt-both.img"));
  // The backup header fills the last sector, and this spoils the first letter of its signature.
  // The copy was made from the image with the damaged primary, so neither header is left.
  patch(d + "/gpt-both.img", 8 * 1024 * 1024 - 512, {'X'});
  // The second extended boot record links to itself.
  ASSERT_TRUE(sh("cp " + d + "/mbr.img " + d + "/mbr-loop.img"));
  {
    std::vector<uint8_t> mbr = read_host(d + "/mbr-loop.img");
    // An extended boot record has its table at byte 446 with 16 bytes per entry. The first entry
    // describes the logical partition, the second, at 462, links to the next record.
    const size_t first_link = 4096 * 512 + 462;
    // Links count from the start of the extended partition and not from the record they are in.
    // Copying the first record's link into the second one therefore makes that point at itself. A
    // zero here would mean there is no second record, and the patch would hit the first.
    uint32_t next = u32(mbr, first_link + 8);
    ASSERT_NE(next, 0u);
    std::vector<uint8_t> link(mbr.begin() + first_link, mbr.begin() + first_link + 16);
    patch(d + "/mbr-loop.img", (4096 + (uint64_t)next) * 512 + 462, link);
  }
  struct {
    std::string image;
    size_t handles;
  } cases[] = {
      {"gpt-primary.img", 3},
      {"gpt-both.img", 1},
      {"mbr-loop.img", 5},
      {"fat.img", 1},  // a boot sector is not a partition table
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.image);
    start_with_disks({{d + "/" + c.image, false, true}});
    EXPECT_EQ(handles(&block_io_guid).size(), c.handles);
    // Every image needs its own firmware, and only the last could be left to TearDown().
    simfw_destroy(fw);
    fw = nullptr;
  }
}

TEST_F(SimfwTest, CdromHasTwoKilobyteBlocksAndAHandlePerBootImage) {
  start_with_disks({{tmpdir + "/gpt.img"}, {tmpdir + "/cd.img", true}});
  auto h = handles(&block_io_guid);
  ASSERT_EQ(h.size(), 6u);  // the GPT disk and its two partitions, the CD and two images
  vorn_efi_block_io_t *cd = block_io(h[3]);
  EXPECT_EQ(cd->media->block_size, 2048u);
  EXPECT_TRUE(cd->media->read_only);
  // 64 blocks of 2048 bytes, counted from 0.
  EXPECT_EQ(cd->media->last_block, 63u);
  struct {
    // Counted in 2048-byte blocks, where the catalog counts 512-byte sectors: 8 sectors become 2
    // blocks and 20 become 5.
    uint64_t start, size;
  } want[] = {{30, 2}, {40, 5}};
  for (size_t i = 0; i < 2; i++) {
    auto p = path_of(h[4 + i]);
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[3].type, 4);
    EXPECT_EQ(p[3].subtype, 2);
    // Boot entries are numbered from 1 here, the default entry first and the section entry after
    // it. The node's fields are packed, so the 8-byte start follows the number directly at offset
    // 4.
    EXPECT_EQ(u32(p[3].data, 0), i + 1);
    EXPECT_EQ(u64(p[3].data, 4), want[i].start);
    EXPECT_EQ(u64(p[3].data, 12), want[i].size);
    EXPECT_EQ(block_io(h[4 + i])->media->last_block, want[i].size - 1);
  }
  EXPECT_EQ(cd->write_blocks(cd, 0, 0, 2048, std::vector<uint8_t>(2048).data()),
            VORN_EFI_WRITE_PROTECTED);
}

TEST_F(SimfwTest, UnusableDiskImagesAreRefusedWithTheirName) {
  const std::string d = tmpdir;
  ASSERT_TRUE(sh("head -c 100 /dev/zero > " + d + "/tiny.img"));
  struct {
    simfw_disk disk;
    const char *message;
  } cases[] = {
      {{d + "/missing.img"}, "missing.img: No such file"},
      {{d + "/tiny.img"}, "tiny.img: smaller than one block"},
      {{d}, "Is a directory"},
      {{d + "/gpt.img", false, false, 1000}, "not a power of two"},
  };
  // Calls simfw_create() directly because start() treats a null result as a failure, while here it
  // is the result wanted.
  for (auto &c : cases) {
    simfw_options opt;
    opt.disks = {c.disk};
    opt.use_input_text = true;
    std::string error;
    simfw *f = simfw_create(opt, &error);
    EXPECT_EQ(f, nullptr);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // f is null whenever the test passes, so this relies on simfw_destroy() accepting null.
    simfw_destroy(f);
  }
}

// Variables.

TEST_F(SimfwTest, VariablesPersistInTheDocumentedFileFormat) {
  const std::string file = tmpdir + "/vars.txt";
  // A store left at this path would be read by the first start and mix with the variables set
  // here.
  unlink(file.c_str());
  simfw_options opt;
  opt.vars_file = file;
  start(opt);
  std::u16string name = u"VORN_ENV";
  const char value[] = "# VORN Environment Block\nx=1\n";
  // The attributes are bits: 1 non-volatile, 2 boot access, 4 runtime access, so 7 has all three.
  // The size leaves out the terminating zero of the C string, which isn't part of the value.
  ASSERT_EQ(rs->set_variable((vorn_efi_char16_t *)name.c_str(), &vorn_guid, 7, sizeof value - 1,
                             (void *)value),
            VORN_EFI_SUCCESS);
  // Attributes 6 lack the non-volatile bit, so this variable lives in memory only.
  std::u16string vol = u"Volatile";
  ASSERT_EQ(rs->set_variable((vorn_efi_char16_t *)vol.c_str(), &vorn_guid, 6, 1, (void *)"v"),
            VORN_EFI_SUCCESS);
  // The firmware is still running, so the file must be written when a variable is set. The hex
  // digits looked for begin with 23 20 56 4f 52 4e, which is "# VORN".
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("91376aff-cba6-42be-949d-06fde81128e8 VORN_ENV 0x7 2320564f524e"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Volatile"), std::string::npos) << "volatile variables are not kept";

  // A store written by hand (as a test script would) is read back.
  std::ofstream(file) << "# hand-made\n\n"
                         "vorn Spaced%20Name 0x7 414243\n"
                         "8be4df61-93ca-11d2-aa0d-00e098032b8c SecureBoot 0x7 0100\n";
  // The file was replaced while the first firmware was still up. Destroying it must not write its
  // own variables back, or the names expected below would be missing and VORN_ENV would still be
  // found.
  simfw_destroy(fw);
  fw = nullptr;
  start(opt);
  std::u16string spaced = u"Spaced Name";
  char buf[8];
  // One byte is too little for the three of "ABC". The failed call changes size to 3, and the
  // second call then uses that as its capacity.
  vorn_efi_uintn_t size = 1;
  uint32_t attrs = 0;
  EXPECT_EQ(rs->get_variable((vorn_efi_char16_t *)spaced.c_str(), &vorn_guid, &attrs, &size, buf),
            VORN_EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(rs->get_variable((vorn_efi_char16_t *)spaced.c_str(), &vorn_guid, &attrs, &size, buf),
            VORN_EFI_SUCCESS);
  EXPECT_EQ(std::string(buf, size), "ABC");
  EXPECT_EQ(attrs, 7u);
  EXPECT_EQ(rs->get_variable((vorn_efi_char16_t *)name.c_str(), &vorn_guid, nullptr, &size, buf),
            VORN_EFI_NOT_FOUND);

  // Walking the names visits both, then ends.
  std::vector<std::string> names;
  // An empty name starts the walk. Name and GUID are then both input and output: each call looks
  // up the previous variable by them and replaces them with the next.
  vorn_efi_char16_t walk[64] = {0};
  vorn_efi_guid_t g = {};
  // The limit keeps a walk that never ends from hanging the test; it then fails on the list of
  // names.
  for (int i = 0; i < 10; i++) {
    // The size is in bytes, not characters, and has to be set anew each time because the call
    // overwrites it.
    vorn_efi_uintn_t n = sizeof walk;
    vorn_efi_status_t s = rs->get_next_variable_name(&n, walk, &g);
    if (s == VORN_EFI_NOT_FOUND)
      break;
    ASSERT_EQ(s, VORN_EFI_SUCCESS);
    size_t len = 0;
    while (walk[len])
      len++;
    names.push_back(simfw_utf16_to_utf8(walk, len));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Spaced Name", "SecureBoot"}));
}

// Regression: saving replaced a store given as a symbolic link by a plain file.
TEST_F(SimfwTest, SavingKeepsTheStoreFilesLinkAndPermissions) {
  const std::string file = tmpdir + "/linked-vars.txt", link = tmpdir + "/vars-link";
  // Both are removed first because symlink() fails on an existing name.
  unlink(file.c_str());
  unlink(link.c_str());
  std::ofstream(file) << "# mine\n";
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  // A relative target is resolved from the directory of the link, not from the working directory,
  // so saving has to follow it from there.
  ASSERT_EQ(symlink("linked-vars.txt", link.c_str()), 0);
  simfw_options opt;
  opt.vars_file = link;
  start(opt);
  std::string error;
  ASSERT_TRUE(simfw_set_variable(fw, vorn_guid, "X", {1, 2}, 0, &error)) << error;
  struct stat st;
  // lstat() looks at the link itself and stat() at the file behind it. Writing a new file and
  // renaming it over the given path would pass neither this check nor the one for the permissions.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(" X 0x7 0102"), std::string::npos) << text;
}

TEST_F(SimfwTest, SetVariableFollowsTheFirmwareRules) {
  start({});
  // name points into n, so both strings have to outlive the table of cases.
  std::u16string n = u"Test", empty = u"";
  auto *name = (vorn_efi_char16_t *)n.c_str();
  uint8_t one = 1;
  struct {
    const char *what;
    vorn_efi_char16_t *name;
    uint32_t attrs;
    uint64_t size;
    void *data;
    vorn_efi_status_t want;
  } cases[] = {
      {"delete what is not there", name, 7, 0, nullptr, VORN_EFI_NOT_FOUND},
      {"empty name", (vorn_efi_char16_t *)empty.c_str(), 7, 1, &one, VORN_EFI_INVALID_PARAMETER},
      {"runtime without boot access", name, 5, 1, &one, VORN_EFI_INVALID_PARAMETER},
      {"data missing", name, 7, 1, nullptr, VORN_EFI_INVALID_PARAMETER},
      {"unknown attribute", name, 0x107, 1, &one, VORN_EFI_INVALID_PARAMETER},
      {"set", name, 7, 1, &one, VORN_EFI_SUCCESS},
      {"other attributes", name, 3, 1, &one, VORN_EFI_INVALID_PARAMETER},
      {"append", name, 7 | VORN_EFI_VARIABLE_APPEND_WRITE, 1, &one, VORN_EFI_SUCCESS},
      {"too large", name, 7, 1 << 20, &one, VORN_EFI_OUT_OF_RESOURCES},
  };
  for (auto &c : cases)
    EXPECT_EQ(rs->set_variable(c.name, &vorn_guid, c.attrs, c.size, c.data), c.want) << c.what;
  uint8_t buf[4];
  vorn_efi_uintn_t size = sizeof buf;
  ASSERT_EQ(rs->get_variable(name, &vorn_guid, nullptr, &size, buf), VORN_EFI_SUCCESS);
  EXPECT_EQ(size, 2u) << "appended";
  EXPECT_EQ(rs->set_variable(name, &vorn_guid, 7, 0, nullptr), VORN_EFI_SUCCESS);
  EXPECT_EQ(rs->get_variable(name, &vorn_guid, nullptr, &size, buf), VORN_EFI_NOT_FOUND);
}

TEST_F(SimfwTest, MalformedVariableFileNamesTheLine) {
  const std::string file = tmpdir + "/bad-vars.txt";
  struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"vorn X 0x7\n", ":1: expected GUID NAME ATTRIBUTES DATA"},
      {"\nnot-a-guid X 0x7 00\n", ":2: bad GUID"},
      {"vorn X 0x7 0\n", ":1: bad data"},
      {"vorn X 0x7 zz\n", ":1: bad data"},
      {"vorn X 0x6 00\n", ":1: bad attributes"},
      {"vorn X%4 0x7 00\n", ":1: bad variable name"},
  };
  for (auto &c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the firmware reads it.
    std::ofstream(file) << c.text;
    simfw_options opt;
    opt.vars_file = file;
    opt.use_input_text = true;
    std::string error;
    simfw *f = simfw_create(opt, &error);
    EXPECT_EQ(f, nullptr) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    simfw_destroy(f);
  }
}

// Console.

TEST(SimfwKeys, TerminalAndPipeBytesDecodeToFirmwareKeys) {
  struct key {
    uint16_t scan, ch;
    uint32_t shift;
    bool operator==(const key &o) const { return scan == o.scan && ch == o.ch && shift == o.shift; }
  };
  const uint32_t S = VORN_EFI_LEFT_SHIFT_PRESSED, A = VORN_EFI_LEFT_ALT_PRESSED,
                 C = VORN_EFI_LEFT_CONTROL_PRESSED;
  struct {
    const char *bytes;
    bool alt_prefix;
    std::vector<key> keys;
  } cases[] = {
      {"ab\n", false, {{0, 'a', 0}, {0, 'b', 0}, {0, '\r', 0}}},
      {"x\r\ny\r", false, {{0, 'x', 0}, {0, '\r', 0}, {0, 'y', 0}, {0, '\r', 0}}},
      {"\x7f\x08\t\x03", false, {{0, 8, 0}, {0, 8, 0}, {0, 9, 0}, {0, 3, 0}}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", false, {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}}},
      {"\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~", false,
       {{5, 0, 0}, {6, 0, 0}, {5, 0, 0}, {6, 0, 0}, {5, 0, 0}, {6, 0, 0}}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", false, {{7, 0, 0}, {8, 0, 0}, {9, 0, 0}, {10, 0, 0}}},
      {"\x1bOP\x1bOS\x1b[15~\x1b[21~\x1b[23~\x1b[24~\x1b[[A", false,
       {{11, 0, 0}, {14, 0, 0}, {15, 0, 0}, {20, 0, 0}, {21, 0, 0}, {22, 0, 0}, {11, 0, 0}}},
      {"\x1b[1;2A\x1b[1;5D\x1b[3;3~\x1b[Z", false,
       {{1, 0, S}, {4, 0, C}, {8, 0, A}, {0, '\t', S}}},
      {"\x1b", false, {{23, 0, 0}}},
      {"\x1b\x1b", false, {{23, 0, 0}, {23, 0, 0}}},
      {"\x1bx", false, {{23, 0, 0}, {0, 'x', 0}}},
      {"\x1bx", true, {{0, 'x', A}}},
      {"\x1b\r", true, {{23, 0, 0}, {0, '\r', 0}}},
      {"\x1b[200~", false, {}},
      {"\xc3\xa9\xe2\x82\xac", false, {{0, 0xe9, 0}, {0, 0x20ac, 0}}},
      {"\xf0\x9f\x98\x80\xff", false, {{0, 0xfffd, 0}, {0, 0xfffd, 0}}},
  };
  for (auto &c : cases) {
    std::vector<simfw_key> out;
    size_t n = strlen(c.bytes);
    // The true says that no more bytes will come, so a lone escape is a key and everything is
    // consumed. The result is the number of bytes used.
    EXPECT_EQ(simfw_decode_keys((const uint8_t *)c.bytes, n, true, c.alt_prefix, &out), n)
        << c.bytes + 1;
    std::vector<key> got;
    for (auto &k : out)
      got.push_back({k.scan, k.ch, k.shift});
    EXPECT_TRUE(got == c.keys) << "bytes after the first: " << c.bytes + 1;
  }
  // A sequence cut off by the end of a read waits for the rest.
  for (const char *partial : {"\x1b", "\x1b[", "\x1b[1;5", "\xe2\x82", "\r"}) {
    // With more input possible, nothing is consumed and no key is given, so the caller can decode
    // again once further bytes are there. A lone "\r" waits too, because a "\n" after it would
    // belong to the same key.
    std::vector<simfw_key> out;
    EXPECT_EQ(simfw_decode_keys((const uint8_t *)partial, strlen(partial), false, false, &out), 0u);
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(SimfwTest, ConsoleOutputIsPlainUtf8AndTracksTheCursor) {
  start({});
  auto *out = st->con_out;
  std::u16string s = u"ab\r\nc\u00e9\U0001F600";
  ASSERT_EQ(out->output_string(out, (vorn_efi_char16_t *)s.c_str()), VORN_EFI_SUCCESS);
  EXPECT_EQ(simfw_take_output(fw), "ab\nc\xc3\xa9\xf0\x9f\x98\x80");
  // After the line break come c, é and one character made of two UTF-16 units, which counts as a
  // single column.
  EXPECT_EQ(out->mode->cursor_column, 3);
  EXPECT_EQ(out->mode->cursor_row, 1);
  // Half of a surrogate pair: test_string() reports that it cannot be shown, while output_string()
  // still prints a replacement character. Both characters take a column, which moves the cursor
  // from 3 to 5.
  vorn_efi_char16_t lone[] = {0xd800, 'x', 0};
  EXPECT_EQ(out->test_string(out, lone), VORN_EFI_UNSUPPORTED);
  out->output_string(out, lone);
  EXPECT_EQ(simfw_take_output(fw), "\xef\xbf\xbdx");

  std::u16string line(85, u'x');
  out->output_string(out, (vorn_efi_char16_t *)line.c_str());
  // From column 5, 75 characters fill the line and the other 10 go to the next.
  EXPECT_EQ(out->mode->cursor_column, 85 + 5 - 80) << "wraps at the end of a line";
  EXPECT_EQ(out->mode->cursor_row, 2);
  EXPECT_EQ(out->set_cursor_position(out, 79, 24), VORN_EFI_SUCCESS);
  EXPECT_EQ(out->set_cursor_position(out, 80, 0), VORN_EFI_UNSUPPORTED);
  vorn_efi_uintn_t cols = 0, rows = 0;
  EXPECT_EQ(out->query_mode(out, 0, &cols, &rows), VORN_EFI_SUCCESS);
  EXPECT_EQ(cols, 80u);
  EXPECT_EQ(rows, 25u);
  EXPECT_EQ(out->query_mode(out, 1, &cols, &rows), VORN_EFI_UNSUPPORTED);
  EXPECT_EQ(out->set_attributes(out, 0x1f), VORN_EFI_SUCCESS);
  EXPECT_EQ(out->clear_screen(out), VORN_EFI_SUCCESS);
  // This takes the output of all the calls since the last check. Cursor, colour and clear requests
  // change only the mode record when the output is not a terminal.
  EXPECT_EQ(simfw_take_output(fw).find('\x1b'), std::string::npos) << "no sequences off a terminal";
  EXPECT_EQ(out->mode->attribute, 0x1f);
  EXPECT_EQ(out->mode->cursor_column, 0);
}

TEST_F(SimfwTest, KeysArriveInOrderAndTheInputEnds) {
  simfw_options opt;
  opt.use_input_text = true;
  opt.input_text = "a\x1b[A\n";
  // Keeps the last step short: the run ends after this time of waiting at the end of the input.
  opt.eof_timeout_s = 0.2;
  start(opt);
  void *p = nullptr;
  ASSERT_EQ(bs->handle_protocol(st->console_in_handler, &text_input_ex_guid, &p), VORN_EFI_SUCCESS);
  auto *ex = (vorn_efi_simple_text_input_ex_interface *)p;
  vorn_efi_key_data k;
  // Takes the first key through the extended interface and the later ones through the simple one;
  // both must draw on the same queue for the order to hold.
  ASSERT_EQ(ex->read_key_stroke(ex, &k), VORN_EFI_SUCCESS);
  EXPECT_EQ(k.key.unicode_char, 'a');
  // Only the flag that marks the state as valid, so no modifier is pressed.
  EXPECT_EQ(k.key_state.key_shift_state, VORN_EFI_SHIFT_STATE_VALID);
  vorn_efi_input_key key;
  ASSERT_EQ(st->con_in->read_key_stroke(st->con_in, &key), VORN_EFI_SUCCESS);
  EXPECT_EQ(key.scan_code, 1);
  ASSERT_EQ(st->con_in->read_key_stroke(st->con_in, &key), VORN_EFI_SUCCESS);
  EXPECT_EQ(key.unicode_char, '\r');
  EXPECT_EQ(st->con_in->read_key_stroke(st->con_in, &key), VORN_EFI_NOT_READY);
  // Waiting on after the input ended ends the run, so that a test cannot hang.
  EXPECT_EXIT(
      {
        for (;;)
          st->con_in->read_key_stroke(st->con_in, &key);
      },
      ::testing::ExitedWithCode(SIMFW_EXIT_END_OF_INPUT), "end of input");
}

TEST_F(SimfwTest, PipedLinesWaitUntilTheBootLoaderWaitsForInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x\ny\n", 4), 4);
  // Closing the write end lets the reader see the end of the input after the four bytes already in
  // the pipe.
  close(fds[1]);
  simfw_options opt;
  opt.use_input_text = false;
  opt.input_fd = fds[0];
  opt.capture_output = true;
  std::string error;
  // Stored in fw so that TearDown() destroys it. Only st is set afterwards; bs and rs remain null
  // in this test.
  fw = simfw_create(opt, &error);
  ASSERT_NE(fw, nullptr) << error;
  st = simfw_system_table(fw);
  auto *in = st->con_in;
  auto *out = st->con_out;
  vorn_efi_input_key key;
  ASSERT_EQ(in->read_key_stroke(in, &key), VORN_EFI_SUCCESS);
  EXPECT_EQ(key.unicode_char, 'x');
  ASSERT_EQ(in->read_key_stroke(in, &key), VORN_EFI_SUCCESS);
  EXPECT_EQ(key.unicode_char, '\r');
  // A command that looks for a key between pieces of output gets none...
  std::u16string s = u"working";
  // Output between the polls shows that a command is busy, so the second line is held back however
  // often it asks.
  for (int i = 0; i < 100; i++) {
    out->output_string(out, (vorn_efi_char16_t *)s.c_str());
    EXPECT_EQ(in->read_key_stroke(in, &key), VORN_EFI_NOT_READY);
  }
  // ...while the prompt, waiting for keys, gets the next line.
  vorn_efi_status_t status = VORN_EFI_NOT_READY;
  // Now the polls come without output between them, which counts as waiting. The line may take
  // several polls to be released, and the limit turns a line that never comes into a failure.
  for (int i = 0; i < 100 && status == VORN_EFI_NOT_READY; i++)
    status = in->read_key_stroke(in, &key);
  ASSERT_EQ(status, VORN_EFI_SUCCESS);
  EXPECT_EQ(key.unicode_char, 'y');
  close(fds[0]);
}

// The loaded image and the ways out.

TEST_F(SimfwTest, LoadedImageShowsThePeLayoutWithItsModsSection) {
  // A "mods" area with no records: the header and its sizes.
  std::vector<uint8_t> area(24, 0);
  memcpy(area.data(), "mimg", 4);
  // The low bytes of two little-endian sizes, both 24: the header alone with nothing after it.
  area[8] = area[16] = 24;
  simfw_options opt;
  opt.image = emu_pe_write({{".text", std::vector<uint8_t>(100, 0xc3)}, {"mods", area}});
  start(opt);
  void *p = nullptr;
  ASSERT_EQ(bs->handle_protocol(simfw_image_handle(fw), &loaded_image_guid, &p), VORN_EFI_SUCCESS);
  auto *li = (vorn_efi_loaded_image_t *)p;
  const uint8_t *base = (const uint8_t *)li->image_base;
  // The section walk the kernel makes.
  ASSERT_EQ(memcmp(base + 0x80, "PE\0\0", 4), 0);
  // The signature is at 0x80, the section count 6 bytes and the size of the optional header 20
  // bytes after it. The section table begins at 0x98 plus that size, and the 40 added below skip
  // the entry for .text.
  uint16_t count = (uint16_t)(base[0x86] | base[0x87] << 8);
  uint16_t optsize = (uint16_t)(base[0x94] | base[0x95] << 8);
  ASSERT_EQ(count, 2);
  const uint8_t *entry = base + 0x98 + optsize + 40;
  EXPECT_EQ(std::string((const char *)entry, 4), "mods");
  // The address at offset 12 is relative to the image base, so it can be added to base directly
  // only because the sections are laid out as in memory.
  uint32_t rva = entry[12] | entry[13] << 8 | entry[14] << 16 | (uint32_t)entry[15] << 24;
  EXPECT_EQ(memcmp(base + rva, "mimg", 4), 0);
  EXPECT_GE(li->image_size, rva + 24u);
  // The file path is the one the firmware loaded the image from.
  const uint8_t *fp = (const uint8_t *)li->file_path;
  // Type 4, subtype 4 is a file path node; its UTF-16 name starts after the 4-byte header and ends
  // with a zero.
  EXPECT_EQ(fp[0], 4);
  EXPECT_EQ(fp[1], 4);
  size_t len = 0;
  const vorn_efi_char16_t *name = (const vorn_efi_char16_t *)(fp + 4);
  while (name[len])
    len++;
  EXPECT_EQ(simfw_utf16_to_utf8(name, len), "\\EFI\\BOOT\\BOOTX64.EFI");
  // Our own channel to the host is there for the hostio module.
  EXPECT_EQ(bs->locate_protocol(&host_io_guid, nullptr, &p), VORN_EFI_SUCCESS);
}

TEST_F(SimfwTest, ExitStatusesMapToProcessStatuses) {
  start({});
  struct {
    vorn_efi_status_t status;
    int code;
  } cases[] = {
      {VORN_EFI_SUCCESS, 0}, {VORN_EFI_LOAD_ERROR, 1}, {VORN_EFI_ABORTED, 2},
  };
  // EXPECT_EXIT runs the call in a child process, so the firmware of this test survives and can be
  // used for the next case.
  for (auto &c : cases)
    EXPECT_EXIT(bs->exit(simfw_image_handle(fw), c.status, 0, nullptr),
                ::testing::ExitedWithCode(c.code), "");
  // A handle that isn't the image's gives an error and returns. This runs in the test process
  // itself, so an exit here would end the whole test program.
  EXPECT_EQ(bs->exit(nullptr, VORN_EFI_SUCCESS, 0, nullptr), VORN_EFI_INVALID_PARAMETER);
  EXPECT_EXIT(rs->reset_system(VORN_EFI_RESET_COLD, 0, 0, nullptr), ::testing::ExitedWithCode(0),
              "vorn-emu: reset");
}

TEST_F(SimfwTest, BootServicesAfterExitBootServicesEndTheRun) {
  start({});
  vorn_efi_uintn_t size = 0, key = 0, dsize = 0;
  uint32_t version = 0;
  bs->get_memory_map(&size, nullptr, &key, &dsize, &version);
  // The buffer comes from the host's heap and not from the firmware's allocator, so the key from
  // the next call is still current when the child exits boot services.
  std::vector<uint8_t> buf(size);
  ASSERT_EQ(bs->get_memory_map(&size, (vorn_efi_memory_descriptor *)buf.data(), &key, &dsize,
                               &version), VORN_EFI_SUCCESS);
  EXPECT_EXIT(
      {
        if (bs->exit_boot_services(simfw_image_handle(fw), key) != VORN_EFI_SUCCESS)
          exit(99);
        // Runtime services still work; boot services do not.
        vorn_efi_time t;
        if (rs->get_time(&t, nullptr) != VORN_EFI_SUCCESS)
          exit(98);
        vorn_efi_physical_address_t a = 0;
        bs->allocate_pages(VORN_EFI_ALLOCATE_ANY_PAGES, VORN_EFI_LOADER_DATA, 1, &a);
      },
      ::testing::ExitedWithCode(SIMFW_EXIT_MISUSE), "AllocatePages called after ExitBootServices");
}

TEST_F(SimfwTest, SetTimeMovesTheClockOfThisRunOnly) {
  start({});
  vorn_efi_time t;
  ASSERT_EQ(rs->get_time(&t, nullptr), VORN_EFI_SUCCESS);
  EXPECT_GE(t.year, 2023);
  // 28 February exists in every year, so moving the year by 10 cannot give an invalid date, as it
  // could from 29 February.
  vorn_efi_time later = t;
  later.year = (uint16_t)(t.year + 10);
  later.month = 2;
  later.day = 28;
  ASSERT_EQ(rs->set_time(&later), VORN_EFI_SUCCESS);
  vorn_efi_time now;
  ASSERT_EQ(rs->get_time(&now, nullptr), VORN_EFI_SUCCESS);
  // Only the year is compared, since the clock runs on between the two calls.
  EXPECT_EQ(now.year, later.year);
  vorn_efi_time bad = t;
  bad.month = 13;
  EXPECT_EQ(rs->set_time(&bad), VORN_EFI_INVALID_PARAMETER);
  bad = t;
  bad.month = 2;
  // The day has to be checked against the month: 30 is fine in general but not in February.
  bad.day = 30;
  EXPECT_EQ(rs->set_time(&bad), VORN_EFI_INVALID_PARAMETER);
}

}  // namespace
