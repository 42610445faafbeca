// SPDX-License-Identifier: GPL-3.0-or-later
// Crafted disks, files and names that once made the kernel hang, crash or
// answer wrongly, each the smallest input that shows the fault; the fuzz
// targets keep the inputs they found in tests/fuzz/regress/.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/partition.h>

namespace {

using vorn_test::bytes_t;

void put32(bytes_t &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}
void put64(bytes_t &b, size_t off, uint64_t v) {
  put32(b, off, (uint32_t)v);
  put32(b, off + 4, (uint32_t)(v >> 32));
}

class Crafted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_test::memdisk_register();
  }
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
};

// Every sector k >= 1 is a GPT header whose four entries (the header's own
// bytes are the first) all describe the region from sector 1 of the
// partition at sector k - 1, and a protective MBR for the partition starting
// there. Each level of nesting quadruples the partitions: within the depth
// limit that is four billion.
bytes_t multiplying_gpt(unsigned sectors) {
  bytes_t b(sectors * 512);
  auto protective = [&](size_t s) {
    b[s * 512 + 446 + 4] = 0xee;
    b[s * 512 + 510] = 0x55;
    b[s * 512 + 511] = 0xaa;
  };
  protective(0);
  for (unsigned k = 1; k < sectors; k++) {
    size_t h = k * 512;
    uint64_t last = sectors - k;  // relative to the partition at k - 1
    for (int e = 0; e < 4; e++) {
      memset(&b[h + e * 128], 0xaf, 16);
      put64(b, h + e * 128 + 32, 1);
      put64(b, h + e * 128 + 40, last);
    }
    memcpy(&b[h], "EFI PART", 8);
    put32(b, h + 8, 0x10000);
    put32(b, h + 12, 92);
    put64(b, h + 24, 1);
    put64(b, h + 72, 1);  // the entries share the header's sector
    put32(b, h + 80, 4);
    put32(b, h + 84, 128);
    protective(k);
  }
  return b;
}

TEST_F(Crafted, NestedTablesThatMultiplyEndTheWalk) {
  std::string name = vorn_test::memdisk_put("gptx4", multiplying_gpt(20));
  vorn_disk_t disk = vorn_disk_open(name.c_str());
  ASSERT_NE(disk, nullptr) << vorn_errmsg;
  uint64_t reported = 0;
  vorn_partition_iterate(
      disk,
      [](vorn_disk_t, const vorn_partition_t, void *data) {
        ++*(uint64_t *)data;
        return 0;
      },
      &reported);
  vorn_disk_close(disk);
  // Nested tables are still found, up to the walk's bound on partitions
  // searched (each search here reports four).
  EXPECT_GT(reported, 4u * 1000);
  EXPECT_LE(reported, 4u * 4096 + 4 * 16);
}

}  // namespace
