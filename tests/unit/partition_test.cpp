// SPDX-License-Identifier: GPL-3.0-or-later
// Device names, partition probing and iteration on images partitioned by
// sgdisk and sfdisk, attached to a simulated machine; plus a partition map of
// the test's own for the nesting rules the real maps cannot show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/partition.h>

#include "unit/harness.h"
#include "unit/testutil.h"

namespace {

std::string tmpdir;

using vorn_test::ends_with;
using vorn_test::sh;

// A table of the test map "fake", at sector 0 of the disk or partition it
// describes: magic, entry count, then (start, length) pairs relative to it.
struct fake_table {
  char magic[8];
  uint32_t count;
  struct {
    uint64_t start, len;
  } __attribute__((packed)) entries[20];
} __attribute__((packed));

void put_fake_table(std::fstream &f, uint64_t sector,
                    std::vector<std::pair<uint64_t, uint64_t>> entries) {
  fake_table t = {};
  memcpy(t.magic, "FAKEMAP", 8);
  t.count = (uint32_t)entries.size();
  for (size_t i = 0; i < entries.size(); i++) {
    t.entries[i].start = entries[i].first;
    t.entries[i].len = entries[i].second;
  }
  f.seekp((std::streamoff)(sector * 512));
  f.write((const char *)&t, sizeof(t));
}

// hd0: GPT with three partitions; gpt1 holds an MBR (made by sfdisk) whose
// logical partition 6 ends beyond gpt1. hd1: MBR with a primary and two
// logical partitions. hd2, hd3: tables of the test map.
void make_images() {
  tmpdir = vorn_test::scratch_dir();
  const std::string d = tmpdir;
  ASSERT_TRUE(sh("truncate -s 8M " + d + "/gpt.img && sgdisk -n 1:2048:4095 -n 2:4096:8191 "
                 "-n 3:8192:12287 " + d + "/gpt.img"));
  ASSERT_TRUE(sh("truncate -s 2M " + d + "/inner.img && printf 'label: dos\\n"
                 "start=64, size=512, type=83\\nstart=1024, size=3000, type=5\\n"
                 "start=1100, size=200, type=83\\nstart=1400, size=2000, type=83\\n' | "
                 "sfdisk -q " + d + "/inner.img"));
  ASSERT_TRUE(sh("dd if=" + d + "/inner.img of=" + d + "/gpt.img bs=512 seek=2048 count=2048 "
                 "conv=notrunc status=none"));
  ASSERT_TRUE(sh("truncate -s 8M " + d + "/mbr.img && printf 'label: dos\\n"
                 "start=2048, size=2048, type=83\\nstart=4096, size=8192, type=5\\n"
                 "start=6144, size=1024, type=83\\nstart=10240, size=1024, type=83\\n' | "
                 "sfdisk -q " + d + "/mbr.img"));

  ASSERT_TRUE(sh("truncate -s 1M " + d + "/fake.img " + d + "/chain.img"));
  {
    std::fstream f(d + "/fake.img", std::ios::in | std::ios::out | std::ios::binary);
    // fake1 starts at 0 (a whole-disk entry: never searched for a nested
    // table, which would be this one again); fake2 holds a table whose second
    // entry ends after fake2.
    put_fake_table(f, 0, {{0, 64}, {100, 200}});
    put_fake_table(f, 100, {{10, 50}, {150, 100}});
  }
  {
    // Each sector holds a table with one partition starting at the next sector:
    // 2048 levels of nesting.
    std::fstream f(d + "/chain.img", std::ios::in | std::ios::out | std::ios::binary);
    for (uint64_t k = 0; k < 2048; k++)
      put_fake_table(f, k, {{1, 2048 - k - 1}});
  }
}

vorn_err_t fake_iterate(vorn_disk_t disk, vorn_partition_iterate_hook_t hook, void *data);

struct vorn_partition_map fake_map = {
    .next = nullptr,
    .prev = nullptr,
    .name = "fake",
    .iterate = fake_iterate,
};

vorn_err_t fake_iterate(vorn_disk_t disk, vorn_partition_iterate_hook_t hook, void *data) {
  fake_table t;
  VORN_TRY(vorn_disk_read(disk, 0, 0, sizeof(t), &t));
  if (memcmp(t.magic, "FAKEMAP", 8) != 0 || t.count > 20)
    return vorn_error(VORN_ERR_BAD_PART_TABLE, "not a fake map");
  for (uint32_t i = 0; i < t.count; i++) {
    vorn_partition p = {};
    p.number = (int)i;
    p.start = t.entries[i].start;
    p.len = t.entries[i].len;
    p.index = (int)i;
    p.parent = disk->partition;
    p.partmap = &fake_map;
    if (hook(disk, &p, data))
      return VORN_ERR_NONE;
  }
  return VORN_ERR_NONE;
}

class PartitionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    make_images();
    vorn_test::boot({.disks = {tmpdir + "/gpt.img", tmpdir + "/mbr.img", tmpdir + "/fake.img",
                               tmpdir + "/chain.img"}});
  }
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
  void TearDown() override {
    vorn_partition_map_unregister(&fake_map);
    vorn_env_unset("debug");
    vorn_errno = VORN_ERR_NONE;
  }
};

TEST_F(PartitionTest, DeviceNamesResolveToPartitions) {
  struct {
    const char *name;
    uint64_t start, len;  // absolute start and length in 512-byte units
    const char *partition;  // vorn_partition_get_name, or null for no partition
  } ok[] = {
      {"hd0", 0, 16384, nullptr},
      {"hd0,gpt1", 2048, 2048, "gpt1"},
      {"hd0,1", 2048, 2048, "gpt1"},  // gpt is asked before msdos
      {"hd0,gpt3", 8192, 4096, "gpt3"},
      {"hd0,gpt1,msdos1", 2048 + 64, 512, "gpt1,msdos1"},
      {"hd0,gpt1,msdos5", 2048 + 1100, 200, "gpt1,msdos5"},
      {"hd0,gpt1,5", 2048 + 1100, 200, "gpt1,msdos5"},
      {"hd1,msdos1", 2048, 2048, "msdos1"},
      {"hd1,0x1", 2048, 2048, "msdos1"},
      {"hd1,5", 6144, 1024, "msdos5"},
      {"hd1,msdos6", 10240, 1024, "msdos6"},
  };
  for (auto &c : ok) {
    SCOPED_TRACE(c.name);
    vorn_device_t dev = vorn_device_open(c.name);
    ASSERT_NE(dev, nullptr) << vorn_errmsg;
    ASSERT_NE(dev->disk, nullptr);
    vorn_partition_t p = dev->disk->partition;
    if (!c.partition) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      char *name = vorn_partition_get_name(p);
      EXPECT_STREQ(name, c.partition);
      vorn_free(name);
      EXPECT_EQ(vorn_partition_get_start(p), c.start);
    }
    EXPECT_EQ(vorn_disk_get_size(dev->disk), c.len);
    EXPECT_EQ(vorn_device_close(dev), VORN_ERR_NONE);
  }

  const char *missing[] = {
      "hd0,gpt0",         // number -1
      "hd0,gpt4",
      "hd0,msdos1",       // only the protective MBR
      "hd0,gpt1,msdos6",  // a logical partition that ends after gpt1
      "hd0,gpt1,msdos2",  // the extended partition itself is not a partition
      "hd1,gpt1",
      "hd1,msdosx",
      "hd1,apple1",
      "hd1,nosuchmap1",
  };
  for (const char *name : missing) {
    SCOPED_TRACE(name);
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_device_open(name), nullptr);
    EXPECT_EQ(vorn_errno, VORN_ERR_UNKNOWN_DEVICE);
    EXPECT_TRUE(ends_with(vorn_errmsg, "no such partition")) << vorn_errmsg;
  }
}

TEST_F(PartitionTest, LogicalPartitionEndingAfterItsContainerIsSkipped) {
  EXPECT_EQ(vorn_env_set("debug", "partition"), VORN_ERR_NONE);
  (void)vorn_test::take_output();
  std::vector<std::string> names = vorn_test::device_names();
  vorn_env_unset("debug");
  std::string out = vorn_test::take_output();
  EXPECT_NE(out.find("sub-partition msdos6 of (hd0,gpt1) ends after parent."), std::string::npos)
      << out;
  EXPECT_EQ(std::count(names.begin(), names.end(), "hd0,gpt1,msdos6"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "hd0,gpt1,msdos5"), 1);
}

// Each disk comes first, then its partitions in the reverse of the order in
// which the maps reported them (nested ones right after their container).
TEST_F(PartitionTest, DeviceIterationOrder) {
  std::vector<std::string> names;
  int ret = vorn_device_iterate(
      [](const char *name, void *data) {
        ((std::vector<std::string> *)data)->push_back(name);
        return 0;
      },
      &names);
  EXPECT_EQ(ret, 0);
  std::vector<std::string> expected = {
      "hd0", "hd0,gpt3", "hd0,gpt2", "hd0,gpt1,msdos5", "hd0,gpt1,msdos1", "hd0,gpt1",
      "hd1", "hd1,msdos6", "hd1,msdos5", "hd1,msdos1",
      "hd2", "hd3",
  };
  EXPECT_EQ(names, expected);

  // A hook that answers non-zero ends the walk at once, with 1.
  names.clear();
  ret = vorn_device_iterate(
      [](const char *name, void *data) {
        ((std::vector<std::string> *)data)->push_back(name);
        return strcmp(name, "hd0,gpt2") == 0 ? 1 : 0;
      },
      &names);
  EXPECT_EQ(ret, 1);
  EXPECT_EQ(names.back(), "hd0,gpt2");
  EXPECT_EQ(names.size(), 3u);
}

std::vector<std::string> partition_names(const char *disk_name) {
  std::vector<std::string> names;
  vorn_disk_t disk = vorn_disk_open(disk_name);
  if (!disk)
    return names;
  vorn_partition_iterate(
      disk,
      [](vorn_disk_t d, const vorn_partition_t p, void *data) {
        // The layer hands the hook a disk without a current partition.
        EXPECT_EQ(d->partition, nullptr);
        char *name = vorn_partition_get_name(p);
        ((std::vector<std::string> *)data)->push_back(name);
        vorn_free(name);
        return 0;
      },
      &names);
  EXPECT_EQ(disk->partition, nullptr);
  vorn_disk_close(disk);
  return names;
}

TEST_F(PartitionTest, WholeDiskEntryIsNotSearchedForNestedTables) {
  vorn_partition_map_register(&fake_map);
  EXPECT_EQ(partition_names("hd2"), (std::vector<std::string>{"fake1", "fake2", "fake2,fake1"}));

  vorn_device_t dev = vorn_device_open("hd2,fake2,fake1");
  ASSERT_NE(dev, nullptr) << vorn_errmsg;
  EXPECT_EQ(vorn_partition_get_start(dev->disk->partition), 110u);
  EXPECT_EQ(vorn_disk_get_size(dev->disk), 50u);
  EXPECT_EQ(vorn_device_close(dev), VORN_ERR_NONE);
  EXPECT_EQ(vorn_device_open("hd2,fake2,fake2"), nullptr);
}

// A crafted disk with one nested table per sector must not run the walk out
// of stack: nested tables are searched only so deep.
TEST_F(PartitionTest, DeeplyNestedTablesEndTheWalk) {
  vorn_partition_map_register(&fake_map);
  std::vector<std::string> names = partition_names("hd3");
  ASSERT_FALSE(names.empty());
  EXPECT_LE(names.size(), 32u);
  EXPECT_EQ(names[0], "fake1");
  EXPECT_EQ(names[1], "fake1,fake1");

  // Names typed by a user are resolved level by level, however deep.
  std::string deep = "hd3";
  for (int i = 0; i < 40; i++)
    deep += ",fake1";
  vorn_device_t dev = vorn_device_open(deep.c_str());
  ASSERT_NE(dev, nullptr) << vorn_errmsg;
  EXPECT_EQ(vorn_partition_get_start(dev->disk->partition), 40u);
  EXPECT_EQ(vorn_disk_get_size(dev->disk), 2048u - 40);
  EXPECT_EQ(vorn_device_close(dev), VORN_ERR_NONE);
}

TEST_F(PartitionTest, ProbeStartsFromTheOpenPartitionAndRestoresIt) {
  vorn_disk_t disk = vorn_disk_open("hd0,gpt1");
  ASSERT_NE(disk, nullptr);
  vorn_partition_t gpt1 = disk->partition;
  vorn_partition_t inner = vorn_partition_probe(disk, "msdos5");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(disk->partition, gpt1);
  EXPECT_EQ(inner->parent, gpt1);
  EXPECT_EQ(vorn_partition_get_start(inner), 2048u + 1100);
  vorn_free(inner);

  EXPECT_EQ(vorn_partition_probe(disk, "msdos1,msdos1"), nullptr);
  EXPECT_EQ(disk->partition, gpt1);
  vorn_disk_close(disk);
}

// An error left pending by an earlier operation must not make the number in
// a partition name look malformed.
TEST_F(PartitionTest, PendingErrorDoesNotSpoilPartitionNumbers) {
  vorn_set_error(VORN_ERR_BAD_FS, "left over");
  vorn_device_t dev = vorn_device_open("hd1,msdos5");
  ASSERT_NE(dev, nullptr) << vorn_errmsg;
  EXPECT_EQ(vorn_partition_get_start(dev->disk->partition), 6144u);
  EXPECT_EQ(vorn_device_close(dev), VORN_ERR_NONE);
}

TEST_F(PartitionTest, PartitionNames) {
  char *empty = vorn_partition_get_name(nullptr);
  EXPECT_STREQ(empty, "");
  vorn_free(empty);
  vorn_partition outer = {}, inner = {};
  outer.number = 0;
  outer.partmap = &fake_map;
  inner.number = 2;
  inner.partmap = &fake_map;
  inner.parent = &outer;
  char *name = vorn_partition_get_name(&inner);
  EXPECT_STREQ(name, "fake1,fake3");
  vorn_free(name);
}

TEST_F(PartitionTest, DeviceOpenWithoutNameUsesRoot) {
  vorn_env_unset("root");
  EXPECT_EQ(vorn_device_open(nullptr), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_DEVICE);
  EXPECT_TRUE(ends_with(vorn_errmsg, "variable `root' isn't set")) << vorn_errmsg;

  EXPECT_EQ(vorn_env_set("root", "hd1,msdos5"), VORN_ERR_NONE);
  vorn_device_t dev = vorn_device_open(nullptr);
  ASSERT_NE(dev, nullptr) << vorn_errmsg;
  EXPECT_EQ(vorn_partition_get_start(dev->disk->partition), 6144u);
  EXPECT_EQ(vorn_device_close(dev), VORN_ERR_NONE);
  vorn_env_unset("root");
}

}  // namespace
