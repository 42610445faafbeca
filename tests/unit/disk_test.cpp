// SPDX-License-Identifier: GPL-3.0-or-later
// The disk layer on a memory-backed driver of the test's own: reads at every
// alignment, the cache, agglomerated driver reads, exact reads at the disk's
// end, bounds checks, partition names and writes through the "disk" module.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/partition.h>
#include <vorn/time.h>

#include "kern/kern.h"
#include "unit/harness.h"
#include "unit/testutil.h"

namespace {

constexpr uint32_t MEMDISK_ID = 0x7e57;
constexpr uint64_t BLOCK = VORN_DISK_CACHE_BLOCK_SIZE;

struct io {
  uint64_t sector;  // device sectors
  uint64_t count;
  bool operator==(const io &o) const { return sector == o.sector && count == o.count; }
};
std::ostream &operator<<(std::ostream &os, const io &r) {
  return os << "{" << r.sector << ", " << r.count << "}";
}

// A disk in memory: bytes, sector size, the size it reports (which may be
// unknown), and a log of the driver calls the layer made. Unlike the shared
// memory disks it takes names without a prefix, reads zeros past its bytes
// (for disks of unknown size) and takes writes.
struct memdisk {
  std::vector<uint8_t> bytes;
  unsigned log_sector_size = 9;
  uint64_t total_sectors = 0;  // reported; VORN_DISK_SIZE_UNKNOWN allowed
  unsigned max_agglomerate = 0;  // 0: keep the layer's default
  unsigned long id = 0;
  std::vector<io> reads;
  std::vector<io> writes;
  std::vector<std::vector<uint8_t>> written;
};

std::map<std::string, memdisk> &disks() {
  static std::map<std::string, memdisk> d;
  return d;
}

vorn_err_t mem_open(const char *name, vorn_disk_t disk) {
  auto it = disks().find(name);
  if (it == disks().end())
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "not a memdisk");
  memdisk &m = it->second;
  disk->total_sectors = m.total_sectors;
  disk->log_sector_size = m.log_sector_size;
  if (m.max_agglomerate)
    disk->max_agglomerate = m.max_agglomerate;
  disk->id = m.id;
  disk->data = &m;
  return VORN_ERR_NONE;
}

vorn_err_t mem_read(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count, char *buf) {
  memdisk &m = *(memdisk *)disk->data;
  m.reads.push_back({sector, count});
  uint64_t off = sector << m.log_sector_size, len = count << m.log_sector_size;
  for (uint64_t i = 0; i < len; i++)
    buf[i] = off + i < m.bytes.size() ? (char)m.bytes[off + i] : 0;
  return VORN_ERR_NONE;
}

vorn_err_t mem_write(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count,
                     const char *buf) {
  memdisk &m = *(memdisk *)disk->data;
  m.writes.push_back({sector, count});
  uint64_t off = sector << m.log_sector_size, len = count << m.log_sector_size;
  m.written.emplace_back(buf, buf + len);
  for (uint64_t i = 0; i < len && off + i < m.bytes.size(); i++)
    m.bytes[off + i] = (uint8_t)buf[i];
  return VORN_ERR_NONE;
}

struct vorn_disk_dev mem_dev = {
    .name = "memdisk",
    .id = MEMDISK_ID,
    .iterate = nullptr,
    .open = mem_open,
    .close = nullptr,
    .read = mem_read,
    .write = mem_write,
    .next = nullptr,
};

// Byte i of every patterned disk: varies within sectors and between blocks.
uint8_t pattern(uint64_t i) { return (uint8_t)(i * 7 + (i >> 9) * 13 + (i >> 15) * 101); }

memdisk &add_disk(const std::string &name, uint64_t bytes, unsigned log = 9,
                  uint64_t total = 0) {
  static unsigned long next_id = 1;
  memdisk &m = disks()[name];
  m = memdisk();
  m.bytes.resize(bytes);
  for (uint64_t i = 0; i < bytes; i++)
    m.bytes[i] = pattern(i);
  m.log_sector_size = log;
  m.total_sectors = total ? total : bytes >> log;
  m.id = next_id++;
  return m;
}

using vorn_test::ends_with;

struct hook_call {
  uint64_t sector;
  unsigned offset, length;
  bool operator==(const hook_call &o) const {
    return sector == o.sector && offset == o.offset && length == o.length;
  }
};
std::ostream &operator<<(std::ostream &os, const hook_call &h) {
  return os << "{" << h.sector << ", " << h.offset << ", " << h.length << "}";
}

void record_hook(vorn_disk_addr_t sector, unsigned offset, unsigned length, void *data) {
  ((std::vector<hook_call> *)data)->push_back({sector, offset, length});
}

class DiskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_disk_dev_register(&mem_dev);
  }
  void SetUp() override {
    vorn_disk_cache_invalidate_all();
    vorn_errno = VORN_ERR_NONE;
  }
  void TearDown() override { vorn_errno = VORN_ERR_NONE; }
};

TEST_F(DiskTest, ReadsAtEveryAlignmentReturnTheDiskBytes) {
  // 300 sectors: not a whole number of cache blocks, so the last block is
  // read exactly.
  memdisk &m = add_disk("mem_align", 300 * 512);
  vorn_disk_t disk = vorn_disk_open("mem_align");
  ASSERT_NE(disk, nullptr);
  const uint64_t sectors[] = {0, 1, 63, 64, 65, 127, 200, 255, 256};
  const uint64_t offsets[] = {0, 1, 511, 512, 1000, BLOCK - 1, BLOCK};
  const uint64_t sizes[] = {1, 100, 511, 512, BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK + 77};
  std::vector<uint8_t> buf;
  for (uint64_t s : sectors)
    for (uint64_t o : offsets)
      for (uint64_t n : sizes) {
        uint64_t start = s * 512 + o;
        bool fits = start + n <= m.bytes.size();
        buf.assign(n, 0xcc);
        vorn_err_t err = vorn_disk_read(disk, s, o, n, buf.data());
        SCOPED_TRACE("sector " + std::to_string(s) + " offset " + std::to_string(o) + " size " +
                     std::to_string(n));
        if (!fits) {
          EXPECT_EQ(err, VORN_ERR_OUT_OF_RANGE);
          vorn_errno = VORN_ERR_NONE;
          continue;
        }
        ASSERT_EQ(err, VORN_ERR_NONE) << vorn_errmsg;
        ASSERT_TRUE(std::equal(buf.begin(), buf.end(), m.bytes.begin() + start));
      }
  vorn_disk_close(disk);
}

TEST_F(DiskTest, CachedBlockInTheMiddleOfARunSplitsTheDriverReads) {
  memdisk &m = add_disk("mem_run", 16 * BLOCK);
  vorn_disk_t disk = vorn_disk_open("mem_run");
  ASSERT_NE(disk, nullptr);
  uint8_t one;
  ASSERT_EQ(vorn_disk_read(disk, 128, 5, 1, &one), VORN_ERR_NONE);  // caches block 2
  EXPECT_EQ(m.reads, (std::vector<io>{{128, 64}}));
  m.reads.clear();

  std::vector<hook_call> hooks;
  disk->read_hook = record_hook;
  disk->read_hook_data = &hooks;
  std::vector<uint8_t> buf(6 * BLOCK);
  ASSERT_EQ(vorn_disk_read(disk, 0, 0, buf.size(), buf.data()), VORN_ERR_NONE);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), m.bytes.begin()));
  // Blocks 0-1 in one driver read, block 2 from the cache, blocks 3-5 in one.
  EXPECT_EQ(m.reads, (std::vector<io>{{0, 128}, {192, 192}}));
  EXPECT_EQ(hooks, (std::vector<hook_call>{
                       {0, 0, 2 * BLOCK}, {128, 0, BLOCK}, {192, 0, 3 * BLOCK}}));

  // Everything is cached now: no driver call at all.
  m.reads.clear();
  ASSERT_EQ(vorn_disk_read(disk, 0, 0, buf.size(), buf.data()), VORN_ERR_NONE);
  EXPECT_TRUE(m.reads.empty());
  vorn_disk_close(disk);
}

TEST_F(DiskTest, LongReadsAreSplitAtMaxAgglomerate) {
  memdisk &m = add_disk("mem_agg", 9 * BLOCK);
  m.max_agglomerate = 3;
  vorn_disk_t disk = vorn_disk_open("mem_agg");
  ASSERT_NE(disk, nullptr);
  std::vector<uint8_t> buf(7 * BLOCK + 10);
  ASSERT_EQ(vorn_disk_read(disk, 0, 0, buf.size(), buf.data()), VORN_ERR_NONE);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), m.bytes.begin()));
  // 3 + 3 + 1 whole blocks, then the 10-byte tail as a whole (cached) block.
  EXPECT_EQ(m.reads, (std::vector<io>{{0, 192}, {192, 192}, {384, 64}, {448, 64}}));
  vorn_disk_close(disk);
}

// A read longer than the cache leaves it as a block-by-block store would: the
// last blocks hold their slots (no driver read when read again), the first
// ones were replaced by them (read again from the driver), and the bytes are
// right throughout.
TEST_F(DiskTest, ReadLongerThanTheCacheKeepsItsLastBlocks) {
  const uint64_t blocks = VORN_DISK_CACHE_NUM + 5;
  memdisk &m = add_disk("mem_long", blocks * BLOCK);
  vorn_disk_t disk = vorn_disk_open("mem_long");
  ASSERT_NE(disk, nullptr);
  std::vector<uint8_t> buf(blocks * BLOCK);
  ASSERT_EQ(vorn_disk_read(disk, 0, 0, buf.size(), buf.data()), VORN_ERR_NONE);
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), m.bytes.begin()));
  m.reads.clear();
  std::vector<uint8_t> tail(VORN_DISK_CACHE_NUM * BLOCK);
  ASSERT_EQ(vorn_disk_read(disk, 5 * 64, 0, tail.size(), tail.data()), VORN_ERR_NONE);
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), m.bytes.begin() + 5 * BLOCK));
  EXPECT_TRUE(m.reads.empty()) << m.reads.size() << " driver reads";
  std::vector<uint8_t> head(5 * BLOCK);
  ASSERT_EQ(vorn_disk_read(disk, 0, 0, head.size(), head.data()), VORN_ERR_NONE);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), m.bytes.begin()));
  EXPECT_EQ(m.reads, (std::vector<io>{{0, 5 * 64}}));
  vorn_disk_close(disk);
}

// Where the last cache block meets the end of the disk, only the device
// sectors asked for are read, and not cached; a block that ends before the
// disk does is read whole.
TEST_F(DiskTest, BlockAtTheDiskEndIsReadExactlyAndUncached) {
  struct {
    uint64_t disk_sectors;
    uint64_t sector, offset, size;
    std::vector<io> expected;
  } cases[] = {
      {100, 99, 502, 10, {{99, 1}}},          // block 64..127 runs past the end
      {128, 70, 0, 600, {{70, 2}}},           // block ends exactly at the end
      {129, 70, 0, 600, {{64, 64}}},          // one sector to spare: whole block
      {100, 10, 0, 512 * 90, {{0, 64}, {64, 36}}},  // whole head, exact tail
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.disk_sectors);
    memdisk &m = add_disk("mem_end", c.disk_sectors * 512);
    vorn_disk_t disk = vorn_disk_open("mem_end");
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> buf(c.size);
    for (int round = 0; round < 2; round++) {
      m.reads.clear();
      ASSERT_EQ(vorn_disk_read(disk, c.sector, c.offset, c.size, buf.data()), VORN_ERR_NONE);
      EXPECT_TRUE(std::equal(buf.begin(), buf.end(), m.bytes.begin() + c.sector * 512 + c.offset));
      if (round == 0) {
        EXPECT_EQ(m.reads, c.expected);
      }
    }
    // The second round: only the exactly-read tail goes to the driver again.
    EXPECT_EQ(m.reads.size(), c.expected.back().count == 64 ? 0u : 1u);
    vorn_disk_close(disk);
    vorn_disk_cache_invalidate_all();
  }
}

TEST_F(DiskTest, UnknownSizeAlwaysReadsWholeBlocks) {
  memdisk &m = add_disk("mem_unknown", 100 * 512, 9, VORN_DISK_SIZE_UNKNOWN);
  vorn_disk_t disk = vorn_disk_open("mem_unknown");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(vorn_disk_get_size(disk), VORN_DISK_SIZE_UNKNOWN);
  uint8_t buf[10];
  ASSERT_EQ(vorn_disk_read(disk, 99, 502, sizeof(buf), buf), VORN_ERR_NONE);
  EXPECT_TRUE(std::equal(buf, buf + sizeof(buf), m.bytes.begin() + 99 * 512 + 502));
  // Far beyond the data: still whole blocks, clamped only at 2^51 sectors.
  ASSERT_EQ(vorn_disk_read(disk, 1000005, 0, sizeof(buf), buf), VORN_ERR_NONE);
  EXPECT_EQ(m.reads, (std::vector<io>{{64, 64}, {1000000, 64}}));
  uint8_t last[512];
  EXPECT_EQ(vorn_disk_read(disk, VORN_DISK_MAX_SECTORS - 1, 0, sizeof(last), last), VORN_ERR_NONE);
  EXPECT_EQ(vorn_disk_read(disk, VORN_DISK_MAX_SECTORS, 0, 1, buf), VORN_ERR_OUT_OF_RANGE);
  vorn_disk_close(disk);
}

TEST_F(DiskTest, BoundsErrorsNameTheDiskAndNeverWrap) {
  add_disk("mem_bounds", 100 * 512);
  vorn_disk_t disk = vorn_disk_open("mem_bounds");
  ASSERT_NE(disk, nullptr);
  struct {
    uint64_t sector, offset, size;
    vorn_err_t expected;
  } cases[] = {
      {99, 0, 512, VORN_ERR_NONE},
      {99, 511, 1, VORN_ERR_NONE},
      {100, 0, 0, VORN_ERR_OUT_OF_RANGE},  // zero bytes at the first sector past the end
      {99, 0, 513, VORN_ERR_OUT_OF_RANGE},
      {0, 100 * 512, 1, VORN_ERR_OUT_OF_RANGE},
      {0, ~0ULL, 1, VORN_ERR_OUT_OF_RANGE},
      {~0ULL, 0, 1, VORN_ERR_OUT_OF_RANGE},
      {~0ULL, ~0ULL, 1, VORN_ERR_OUT_OF_RANGE},
      {0, 0, ~(vorn_size_t)0, VORN_ERR_OUT_OF_RANGE},
      {1, 511, ~(vorn_size_t)0 - 600, VORN_ERR_OUT_OF_RANGE},
  };
  uint8_t buf[1024];
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.sector) + "/" + std::to_string(c.offset) + "/" +
                 std::to_string(c.size));
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_disk_read(disk, c.sector, c.offset, c.size, buf), c.expected);
    if (c.expected != VORN_ERR_NONE) {
      EXPECT_TRUE(ends_with(vorn_errmsg, "attempt to read or write outside of disk `mem_bounds'"))
          << vorn_errmsg;
    }
  }
  vorn_disk_close(disk);
}

TEST_F(DiskTest, OpenErrors) {
  memdisk &big = add_disk("mem_64k_sectors", 1 << 20, 16);
  (void)big;
  struct {
    const char *name;
    vorn_err_t err;
    const char *message;
  } cases[] = {
      {"nosuchdisk", VORN_ERR_UNKNOWN_DEVICE, "disk `nosuchdisk' not found"},
      {"nosuchdisk,gpt1", VORN_ERR_UNKNOWN_DEVICE, "disk `nosuchdisk,gpt1' not found"},
      {"mem_64k_sectors", VORN_ERR_NOT_IMPLEMENTED_YET,
       "sector sizes of 65536 bytes aren't supported yet"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_disk_open(c.name), nullptr);
    EXPECT_EQ(vorn_errno, c.err);
    EXPECT_TRUE(ends_with(vorn_errmsg, c.message)) << vorn_errmsg;
  }
}

// A disk named with an escaped comma keeps the escape in its name, and the
// partition after the first unescaped comma is found on it.
TEST_F(DiskTest, EscapedCommaIsPartOfTheDiskName) {
  std::string img = vorn_test::scratch_dir() + "/gpt.img";
  ASSERT_TRUE(vorn_test::sh("truncate -s 4M " + img + " && sgdisk -n 1:2048:+1M -n 2:0:+1M " + img));
  memdisk &m = disks()["hd0\\,x"];
  m = memdisk();
  m.bytes = vorn_test::read_host(img);
  m.total_sectors = m.bytes.size() / 512;
  m.id = 4242;
  for (uint64_t i = 2048 * 512; i < 2049 * 512; i++)
    m.bytes[i] = pattern(i);

  vorn_disk_t disk = vorn_disk_open("hd0\\,x,gpt1");
  ASSERT_NE(disk, nullptr) << vorn_errmsg;
  EXPECT_STREQ(disk->name, "hd0\\,x");
  ASSERT_NE(disk->partition, nullptr);
  char *pname = vorn_partition_get_name(disk->partition);
  EXPECT_STREQ(pname, "gpt1");
  vorn_free(pname);
  EXPECT_EQ(vorn_partition_get_start(disk->partition), 2048u);
  EXPECT_EQ(vorn_disk_get_size(disk), 2048u);
  uint8_t buf[512];
  ASSERT_EQ(vorn_disk_read(disk, 0, 0, sizeof(buf), buf), VORN_ERR_NONE);
  EXPECT_TRUE(std::equal(buf, buf + 512, m.bytes.begin() + 2048 * 512));

  // Partition bounds come first, then the disk's.
  EXPECT_EQ(vorn_disk_read(disk, 2047, 0, 513, buf), VORN_ERR_OUT_OF_RANGE);
  EXPECT_TRUE(ends_with(vorn_errmsg, "attempt to read or write outside of partition"))
      << vorn_errmsg;
  vorn_disk_close(disk);

  EXPECT_EQ(vorn_disk_open("hd0\\,x,gpt3"), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_UNKNOWN_DEVICE);
  EXPECT_TRUE(ends_with(vorn_errmsg, "no such partition")) << vorn_errmsg;
}

// A device with 4096-byte sectors: a 100-byte write at 512-byte sector 3
// reads device sector 0, patches bytes 1536..1635 and writes it back.
TEST_F(DiskTest, PartialWriteOn4096ByteSectorsIsReadModifyWrite) {
  vorn_test::init_module("disk");
  ASSERT_NE(vorn_disk_write_weak, nullptr);
  memdisk &m = add_disk("mem_4k", 64 * 4096, 12);
  std::vector<uint8_t> before = m.bytes;
  vorn_disk_t disk = vorn_disk_open("mem_4k");
  ASSERT_NE(disk, nullptr);
  uint8_t old[100];
  ASSERT_EQ(vorn_disk_read(disk, 3, 0, sizeof(old), old), VORN_ERR_NONE);  // cached now

  uint8_t data[100];
  for (int i = 0; i < 100; i++)
    data[i] = (uint8_t)(0xa0 ^ i);
  ASSERT_EQ(vorn_disk_write_weak(disk, 3, 0, sizeof(data), data), VORN_ERR_NONE) << vorn_errmsg;
  ASSERT_EQ(m.writes, (std::vector<io>{{0, 1}}));
  std::vector<uint8_t> expected(before.begin(), before.begin() + 4096);
  std::copy(data, data + 100, expected.begin() + 1536);
  EXPECT_EQ(m.written[0], expected);

  // The cached block was dropped: a read sees the new bytes.
  uint8_t now[100];
  ASSERT_EQ(vorn_disk_read(disk, 3, 0, sizeof(now), now), VORN_ERR_NONE);
  EXPECT_TRUE(std::equal(now, now + 100, data));

  // Aligned whole sectors go straight from the caller's buffer; a ragged end
  // is patched in place.
  m.writes.clear();
  std::vector<uint8_t> big(2 * 4096 + 10, 0x5a);
  ASSERT_EQ(vorn_disk_write_weak(disk, 8, 0, big.size(), big.data()), VORN_ERR_NONE);
  EXPECT_EQ(m.writes, (std::vector<io>{{1, 2}, {3, 1}}));
  EXPECT_EQ(m.bytes[4096 * 3 + 9], 0x5a);
  EXPECT_EQ(m.bytes[4096 * 3 + 10], before[4096 * 3 + 10]);

  EXPECT_NE(vorn_disk_write_weak(disk, 64 * 8, 0, 1, data), VORN_ERR_NONE);
  EXPECT_EQ(vorn_errno, VORN_ERR_OUT_OF_RANGE);
  vorn_disk_close(disk);
}

TEST_F(DiskTest, ExactReadOn4096ByteSectorsConvertsUnits) {
  memdisk &m = add_disk("mem_4k_small", 4 * 4096, 12);
  vorn_disk_t disk = vorn_disk_open("mem_4k_small");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(vorn_disk_get_size(disk), 32u);
  uint8_t buf[1000];
  // 512-byte sector 11 is byte 1536 of device sector 1; the block runs past the end.
  ASSERT_EQ(vorn_disk_read(disk, 11, 100, sizeof(buf), buf), VORN_ERR_NONE);
  EXPECT_EQ(m.reads, (std::vector<io>{{1, 1}}));
  EXPECT_TRUE(std::equal(buf, buf + sizeof(buf), m.bytes.begin() + 11 * 512 + 100));
  EXPECT_EQ(vorn_disk_read(disk, 31, 0, 513, buf), VORN_ERR_OUT_OF_RANGE);
  vorn_disk_close(disk);
}

// Opening a disk more than two seconds after the previous open or close
// empties every unlocked cache slot.
TEST_F(DiskTest, CacheExpiresTwoSecondsAfterTheLastOpenOrClose) {
  memdisk &m = add_disk("mem_expiry", 4 * BLOCK);
  uint8_t b;
  vorn_disk_t disk = vorn_disk_open("mem_expiry");
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(vorn_disk_read(disk, 0, 0, 1, &b), VORN_ERR_NONE);
  ASSERT_EQ(vorn_disk_read(disk, 64, 0, 1, &b), VORN_ERR_NONE);
  vorn_disk_close(disk);

  disk = vorn_disk_open("mem_expiry");
  m.reads.clear();
  ASSERT_EQ(vorn_disk_read(disk, 0, 0, 1, &b), VORN_ERR_NONE);
  EXPECT_TRUE(m.reads.empty());  // reopened at once: still cached
  vorn_disk_close(disk);

  // A slot being copied out of (locked) survives expiry.
  vorn_disk_cache &locked =
      vorn_disk_cache_table[vorn_disk_cache_get_index(MEMDISK_ID, m.id, 64)];
  ASSERT_NE(locked.data, nullptr);
  locked.lock = 1;

  vorn_millisleep(2100);
  disk = vorn_disk_open("mem_expiry");
  ASSERT_NE(disk, nullptr);
  EXPECT_NE(locked.data, nullptr);
  locked.lock = 0;
  m.reads.clear();
  ASSERT_EQ(vorn_disk_read(disk, 0, 0, 1, &b), VORN_ERR_NONE);
  ASSERT_EQ(vorn_disk_read(disk, 64, 0, 1, &b), VORN_ERR_NONE);
  EXPECT_EQ(m.reads, (std::vector<io>{{0, 64}}));
  vorn_disk_close(disk);
}

}  // namespace
