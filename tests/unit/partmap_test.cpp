// SPDX-License-Identifier: GPL-3.0-or-later
// The MBR, GPT and Apple partition maps, on disk images made by sfdisk and
// sgdisk at test time (the Apple map, which no installed tool writes, is built
// here), and on damaged copies of them served from memory.

#include <gtest/gtest.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/partition.h>

namespace {

using vorn_test::bytes_t;
using vorn_test::have_tool;
using vorn_test::memdisk_put;
using vorn_test::read_host;
using vorn_test::sh;
using vorn_test::sh_output;

// Stores the lowest byte first, because MBR and GPT fields are little-endian on disk whatever the
// host's order: 0x0800 becomes 00 08 00 00. The offset is not checked, so the caller must leave
// four bytes after it.
void put32le(bytes_t &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}
void put64le(bytes_t &b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32le(const bytes_t &b, size_t off) {
  // Each byte is widened before its shift; left as a promoted int, a byte of 0x80 or more shifted
  // by 24 would overflow the sign bit.
  return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 |
         (uint32_t)b[off + 3] << 24;
}
uint64_t get64le(const bytes_t &b, size_t off) {
  // The high half needs its 64-bit cast before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  return (uint64_t)get32le(b, off) | (uint64_t)get32le(b, off + 4) << 32;
}
// The Apple map is big-endian, so these two helpers put the highest byte first, the reverse of the
// ones above.
void put16be(bytes_t &b, size_t off, uint16_t v) {
  b[off] = (uint8_t)(v >> 8);
  b[off + 1] = (uint8_t)v;
}
void put32be(bytes_t &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[off + i] = (uint8_t)(v >> (8 * (3 - i)));
}

// Images on firmware disks, made once per process before the machine boots.
struct images {
  std::string dir;
  std::string mbr;      // hd0: sfdisk, primaries in slots 1 and 3, two logicals
  std::string gpt;      // hd1: sgdisk, entries 1 and 3 used
  std::string hybrid;   // hd2: sgdisk GPT with a hybrid MBR
  // Stays false when a tool is missing or a command fails, which NEED_MACHINE turns into a skipped
  // test.
  bool ok = false;
};

// The static initialiser runs on the first call and later calls return the same object. That first
// call also boots the machine, so a test must come through here before it opens a disk. The object
// is never freed, which keeps the paths valid until the process exits.
const images &machine() {
  static images *im = [] {
    images *m = new images;
    if (!have_tool("sfdisk") || !have_tool("sgdisk"))
      return m;
    m->dir = vorn_test::scratch_dir();
    m->mbr = m->dir + "/mbr.img";
    m->gpt = m->dir + "/gpt.img";
    m->hybrid = m->dir + "/hybrid.img";
    // The && chain stops at the first command that fails. In the sfdisk script the digit ending
    // each name picks the number: x2 and x4 land in zero-based slots 1 and 3, while x5 and x6 are
    // logicals inside x3, which spans sectors 4096 to 12287.
    bool good = sh("truncate -s 16M " + m->mbr + " " + m->gpt + " " + m->hybrid) &&
                sh("printf 'label: dos\\n"
                   "x2 : start=2048, size=2048, type=83\\n"
                   "x3 : start=4096, size=8192, type=5\\n"
                   "x4 : start=12288, size=1024, type=c\\n"
                   "x5 : start=6144, size=1024, type=83\\n"
                   "x6 : start=9216, size=2048, type=83\\n' | sfdisk -q " +
                   m->mbr) &&
                sh("sgdisk -o -n 1:2048:+1M -n 3:6144:+2M -t 1:ef00 " + m->gpt) &&
                sh("sgdisk -o -n 1:2048:+1M -n 2:6144:+2M -h 1:EE " + m->hybrid);
    // Markers at the start of partitions, to check where named partitions begin.
    for (auto [sector, text] : std::vector<std::pair<long, const char *>>{
             {2048, "PRIMARY-TWO"}, {6144, "LOGICAL-FIVE"}, {9216, "LOGICAL-SIX"}}) {
      // Opening for both reading and writing keeps the image's contents; output mode alone would
      // truncate the file and lose the table sfdisk wrote.
      std::fstream f(m->mbr, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(sector * 512);
      f.write(text, (std::streamsize)strlen(text));
    }
    if (!good)
      return m;
    // The position in this list decides the names: mbr is hd0, gpt is hd1 and hybrid is hd2. The
    // markers are already in the file by now.
    vorn_test::boot({.disks = {m->mbr, m->gpt, m->hybrid}});
    vorn_test::memdisk_register();
    m->ok = true;
    return m;
  }();
  return *im;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave just the helper and the test body would carry on. The do-while makes it
// behave as one statement.
#define NEED_MACHINE()                                         \
  do {                                                         \
    if (!machine().ok)                                         \
      GTEST_SKIP() << "sfdisk and sgdisk are needed";          \
  } while (0)

// Values copied out of a reported partition, so that comparisons made after the walk do not depend
// on how long the object given to the hook lives.
struct part {
  // Counted from 0, one less than the number in a name: msdos5 has number 4.
  int number;
  // Start and length are in 512-byte units, relative to the disk or partition being walked. The
  // offset locates the describing table, in sectors for MBR and GPT but in bytes for Apple.
  uint64_t start, len, offset;
  // Place within that table: the slot for MBR, the entry's byte position for GPT, the entry's
  // ordinal for Apple.
  int index;
  // The MBR type byte; the GPT and Apple tests expect 0 here.
  unsigned type;
  bool operator==(const part &o) const {
    return number == o.number && start == o.start && len == o.len && offset == o.offset &&
           index == o.index && type == o.type;
  }
};
// Lets gtest print readable values when a comparison fails. Hex mode sticks to the stream, so it
// is switched back, or the numbers of the next part would come out in hex.
std::ostream &operator<<(std::ostream &os, const part &p) {
  return os << "{#" << p.number << " start " << p.start << " len " << p.len << " offset "
            << p.offset << " index " << p.index << " type 0x" << std::hex << p.type << std::dec
            << "}";
}

// Keeps the error and the entries side by side, since a walk can report some partitions and then
// fail.
struct walk_result {
  vorn_err_t err;
  std::string message;
  std::vector<part> parts;
};

// Runs once per reported partition. The non-zero answer that asks the map to stop comes with entry
// 1001, far above the counts the tests expect, so a runaway walk shows up as a size mismatch.
int collect(vorn_disk_t, const vorn_partition_t p, void *data) {
  auto *v = (std::vector<part> *)data;
  v->push_back({p->number, p->start, p->len, p->offset, p->index, p->msdostype});
  // A walk that never ends is a failure, not a hang.
  return v->size() > 1000;
}

vorn_partition_map_t find_map(const char *name) {
  vorn_partition_map_t m;
  FOR_PARTITION_MAPS(m) {
    if (strcmp(m->name, name) == 0)
      return m;
  }
  return nullptr;
}

// Runs one map over the named disk (or disk,partition).
walk_result walk(const char *map, const std::string &disk_name) {
  // Value-initialised, so the early returns below hand back no error and no parts; the failed
  // EXPECT has already marked the test by then.
  walk_result r{};
  vorn_errno = VORN_ERR_NONE;
  vorn_partition_map_t m = find_map(map);
  EXPECT_NE(m, nullptr) << map;
  if (!m)
    return r;
  vorn_disk_t disk = vorn_disk_open(disk_name.c_str());
  EXPECT_NE(disk, nullptr) << disk_name << ": " << vorn_errmsg;
  if (!disk)
    return r;
  // Goes straight to this map's own iterate, so the error is that map's answer and no other map
  // can add entries.
  r.err = m->iterate(disk, collect, &r.parts);
  // The message is copied into the result before closing the disk or a later failure can change
  // the shared buffer, and is taken only on error because the buffer may still hold older text.
  r.message = r.err ? vorn_errmsg : "";
  vorn_disk_close(disk);
  vorn_errno = VORN_ERR_NONE;
  return r;
}

// Masking off the top bit makes 0x85 count as extended along with 0x05; 0x0f is compared on its
// own.
bool is_extended_type(unsigned t) { return (t & 0x7f) == 5 || t == 0x0f; }

TEST(Msdos, ReportsWhatSfdiskWroteWithSlotAndChainNumbering) {
  NEED_MACHINE();
  walk_result r = walk("msdos", "hd0");
  ASSERT_EQ(r.err, VORN_ERR_NONE) << r.message;

  // sfdisk's own view: node names end in the partition number.
  std::string json = sh_output("sfdisk -d " + machine().mbr);
  std::vector<part> expected;
  std::istringstream lines(json);
  for (std::string line; std::getline(lines, line);) {
    unsigned long num, start, size;
    char type[8];
    // Header lines of the dump lack this text and are passed over.
    size_t colon = line.find(" : start=");
    if (colon == std::string::npos)
      continue;
    // Walks back from the colon over the digits that end the node name, so a path ending in
    // mbr.img5 gives 5.
    size_t digits = colon;
    while (digits > 0 && isdigit((unsigned char)line[digits - 1]))
      digits--;
    num = strtoul(line.c_str() + digits, nullptr, 10);
    // A blank in the format matches any run of spaces, which copes with the padding in sfdisk's
    // columns. The width 7 leaves room for the terminating NUL in type.
    ASSERT_EQ(sscanf(line.c_str() + colon, " : start= %lu, size= %lu, type=%7s", &start, &size,
                     type),
              3)
        << line;
    unsigned t = (unsigned)strtoul(type, nullptr, 16);
    // The extended partition is only a container and the map does not report it, so five scripted
    // lines leave four expected entries.
    if (is_extended_type(t))
      continue;
    // sfdisk counts from 1 and the map from 0. Offset and index are left at 0 here because the
    // dump does not give them; they are checked separately below.
    expected.push_back({(int)num - 1, start, size, 0, 0, t});
  }
  ASSERT_EQ(expected.size(), 4u) << json;
  ASSERT_EQ(r.parts.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(r.parts[i].number, expected[i].number);
    EXPECT_EQ(r.parts[i].start, expected[i].start);
    EXPECT_EQ(r.parts[i].len, expected[i].len);
    EXPECT_EQ(r.parts[i].type, expected[i].type);
  }
  // Primaries are described by sector 0 at their slot; logicals by their EBR.
  EXPECT_EQ(r.parts[0].offset, 0u);
  EXPECT_EQ(r.parts[0].index, 1);
  EXPECT_EQ(r.parts[1].index, 3);
  EXPECT_EQ(r.parts[2].offset, 4096u);
  EXPECT_EQ(r.parts[2].index, 0);
  // sfdisk chooses where the second EBR goes, so the test pins only its bounds: after the first
  // EBR and before the data of partition 6 at sector 9216.
  EXPECT_GT(r.parts[3].offset, r.parts[2].offset);
  EXPECT_LT(r.parts[3].offset, 9216u);
}

TEST(Msdos, NamedPartitionsOpenAtTheirStart) {
  NEED_MACHINE();
  struct {
    const char *name;
    const char *marker;
    uint64_t size;
  } cases[] = {
      {"hd0,msdos2", "PRIMARY-TWO", 2048},
      {"hd0,msdos5", "LOGICAL-FIVE", 1024},
      {"hd0,msdos6", "LOGICAL-SIX", 2048},
  };
  for (auto &c : cases) {
    vorn_disk_t d = vorn_disk_open(c.name);
    ASSERT_NE(d, nullptr) << c.name << ": " << vorn_errmsg;
    // Zero-filled and longer than the longest marker, 12 characters, so the bytes read are still a
    // terminated string for the comparison.
    char buf[16] = {};
    // Sector 0 here is relative to the opened partition; finding the marker shows that the
    // partition's start was added to the read.
    EXPECT_EQ(vorn_disk_read(d, 0, 0, strlen(c.marker), buf), VORN_ERR_NONE);
    EXPECT_STREQ(buf, c.marker) << c.name;
    EXPECT_EQ(vorn_disk_get_size(d), c.size) << c.name;
    vorn_disk_close(d);
  }
  vorn_errno = VORN_ERR_NONE;
}

TEST(Msdos, GptDisksAreLeftToTheGptMap) {
  NEED_MACHINE();
  for (const char *disk : {"hd1", "hd2"}) {
    walk_result r = walk("msdos", disk);
    EXPECT_EQ(r.err, VORN_ERR_BAD_PART_TABLE) << disk;
    EXPECT_NE(r.message.find("dummy mbr"), std::string::npos) << r.message;
    // The hybrid MBR on hd2 also lists a GPT partition as an ordinary entry, so an empty list
    // shows the map refuses before reporting anything.
    EXPECT_TRUE(r.parts.empty());
  }
}

// Table damage on a copy of the sfdisk image: every case ends with an error,
// and what was reported before the damage stays reported.
TEST(Msdos, DamagedTablesEndInAnError) {
  NEED_MACHINE();
  const bytes_t orig = read_host(machine().mbr);
  ASSERT_GE(orig.size(), 16u << 20);
  // The first EBR is at 4096; its link (slot 1) points to the second EBR.
  const size_t ebr1 = 4096 * 512;
  // Slot 1 begins 16 bytes after the table at 446, and its start field is 8 bytes further in.
  // Links count from the start of the extended partition, so the second EBR is at sector 4096 plus
  // this value.
  const uint32_t ebr2_rel = get32le(orig, ebr1 + 446 + 16 + 8);
  ASSERT_GT(ebr2_rel, 0u);
  const size_t ebr2 = ebr1 + (size_t)ebr2_rel * 512;

  // The patches capture nothing, which lets them convert to plain function pointers; the EBR
  // positions are passed in instead. In the last case the link is 4096 + 0xffffffff, which needs
  // more than 32 bits: a truncated sum would give sector 4095, inside the disk, and miss the range
  // error.
  struct damage {
    const char *what;
    void (*patch)(bytes_t &, size_t ebr1, size_t ebr2);
    size_t truncate_to;  // 0: keep the size
    const char *message;
    vorn_err_t err;
    // Entries delivered before the error. The two primaries come first, so an unreachable first
    // EBR gives 2, a bad link in the first EBR gives 3 with its logical, and a bad link in the
    // second gives 4.
    size_t reported;
  } cases[] = {
      {"no signature", [](bytes_t &b, size_t, size_t) { b[510] = 0; }, 0, "no signature",
       VORN_ERR_BAD_PART_TABLE, 0},
      {"bad boot flag", [](bytes_t &b, size_t, size_t) { b[446 + 16] = 0x81; }, 0,
       "bad boot flag", VORN_ERR_BAD_PART_TABLE, 0},
      {"second EBR links back to the first",
       [](bytes_t &b, size_t e1, size_t e2) {
         // The second EBR ends the chain in the original image, so its link slot needs a type and
         // a length as well as a start to count as a link.
         b[e2 + 446 + 16 + 4] = 0x05;
         put32le(b, e2 + 446 + 16 + 8, 0);  // relative to the extended start: EBR 1
         put32le(b, e2 + 446 + 16 + 12, 1);
       },
       0, "loop detected", VORN_ERR_BAD_PART_TABLE, 4},
      {"first EBR links to itself",
       [](bytes_t &b, size_t e1, size_t) { put32le(b, e1 + 446 + 16 + 8, 0); }, 0,
       "loop detected", VORN_ERR_BAD_PART_TABLE, 3},
      {"EBR beyond the end of a truncated image", [](bytes_t &, size_t, size_t) {}, 4096 * 512,
       "outside of disk", VORN_ERR_OUT_OF_RANGE, 2},
      {"link to the last sector of the disk",
       [](bytes_t &b, size_t e1, size_t) { put32le(b, e1 + 446 + 16 + 8, 0xffffffffu); }, 0,
       "outside of disk", VORN_ERR_OUT_OF_RANGE, 3},
  };
  int n = 0;
  for (auto &c : cases) {
    // A fresh copy for each case keeps one damage from adding to the next.
    bytes_t b = orig;
    c.patch(b, ebr1, ebr2);
    if (c.truncate_to)
      b.resize(c.truncate_to);
    std::string name = memdisk_put("msdos-damage-" + std::to_string(n++), std::move(b));
    walk_result r = walk("msdos", name);
    EXPECT_EQ(r.err, c.err) << c.what << ": " << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << c.what << ": " << r.message;
    EXPECT_EQ(r.parts.size(), c.reported) << c.what;
  }
}

// A chain of many distinct EBRs that never revisits one is still bounded.
TEST(Msdos, LongExtendedChainWithoutLoopEnds) {
  NEED_MACHINE();
  const unsigned tables = 70000;
  // Sector 0 is the MBR and sectors 1 to 70000 are EBRs. The last one links to sector 70001, which
  // the extra sector provides, so no link leaves the disk.
  bytes_t b((size_t)(tables + 2) * 512);
  b[510] = 0x55;
  b[511] = 0xaa;
  b[446 + 4] = 0x05;  // slot 0: extended from sector 1
  put32le(b, 446 + 8, 1);
  put32le(b, 446 + 12, tables + 1);
  for (unsigned i = 0; i < tables; i++) {
    size_t e = (size_t)(1 + i) * 512;
    b[e + 510] = 0x55;
    b[e + 511] = 0xaa;
    b[e + 446 + 16 + 4] = 0x05;  // link to the next EBR
    // Relative to the extended start at sector 1: the table at sector 1 + i points to sector i +
    // 2, always one forward, so no sector repeats.
    put32le(b, e + 446 + 16 + 8, i + 1);
    put32le(b, e + 446 + 16 + 12, 1);
  }
  walk_result r = walk("msdos", memdisk_put("msdos-long-chain", std::move(b)));
  EXPECT_EQ(r.err, VORN_ERR_BAD_PART_TABLE) << r.message;
}

// Entries of a Minix subpartition table are absolute; they are reported
// relative to the Minix partition. Other MBR partitions hold no nested MBR.
TEST(Msdos, MinixSubpartitionsAreRelativeToTheirContainer) {
  NEED_MACHINE();
  // The same inner table is tried under both types, so the outer type alone decides whether it is
  // accepted.
  for (uint8_t outer_type : {0x81, 0x83}) {
    bytes_t b(8192 * 512);
    b[510] = 0x55;
    b[511] = 0xaa;
    b[446 + 4] = outer_type;
    put32le(b, 446 + 8, 2048);
    put32le(b, 446 + 12, 4096);
    size_t inner = 2048 * 512;
    b[inner + 510] = 0x55;
    b[inner + 511] = 0xaa;
    b[inner + 446 + 4] = 0x81;
    // Absolute sector 2148 less the container's start of 2048 gives the 100 expected below.
    put32le(b, inner + 446 + 8, 2048 + 100);  // absolute
    put32le(b, inner + 446 + 12, 50);
    std::string name = memdisk_put(outer_type == 0x81 ? "minix" : "not-minix", std::move(b));
    walk_result r = walk("msdos", name + ",msdos1");
    if (outer_type == 0x81) {
      ASSERT_EQ(r.err, VORN_ERR_NONE) << r.message;
      ASSERT_EQ(r.parts.size(), 1u);
      EXPECT_EQ(r.parts[0], (part{0, 100, 50, 0, 0, 0x81}));
    } else {
      EXPECT_EQ(r.err, VORN_ERR_BAD_PART_TABLE);
      EXPECT_NE(r.message.find("no embedding supported"), std::string::npos) << r.message;
    }
  }
}

TEST(Gpt, ReportsUsedEntriesWithGapsInTheNumbering) {
  NEED_MACHINE();
  // sgdisk's +1M and +2M are 2048 and 4096 sectors. The unused second entry is passed over but
  // still counts, so the third keeps number 2.
  walk_result r = walk("gpt", "hd1");
  ASSERT_EQ(r.err, VORN_ERR_NONE) << r.message;
  // sgdisk puts the 128-byte entries at sector 2: entry 2 is at byte 256.
  std::vector<part> expected = {{0, 2048, 2048, 2, 0, 0}, {2, 6144, 4096, 2, 256, 0}};
  EXPECT_EQ(r.parts, expected);

  r = walk("gpt", "hd2");
  ASSERT_EQ(r.err, VORN_ERR_NONE) << r.message;
  expected = {{0, 2048, 2048, 2, 0, 0}, {1, 6144, 4096, 2, 128, 0}};
  EXPECT_EQ(r.parts, expected);
}

TEST(Gpt, MbrDiskIsNotAGpt) {
  NEED_MACHINE();
  walk_result r = walk("gpt", "hd0");
  EXPECT_EQ(r.err, VORN_ERR_BAD_PART_TABLE);
  // The text is checked too, because the same error code also covers a missing signature and
  // damaged headers.
  EXPECT_NE(r.message.find("no GPT partition map found"), std::string::npos) << r.message;
}

// The sgdisk table moved to the places it has on a disk of 4096-byte sectors:
// header in the second 4 KiB block, entries from the third; the values stay,
// now counting 4 KiB sectors.
bytes_t as_4k_layout(const bytes_t &gpt512) {
  // Holds the tables and little more: the second partition, scaled, starts at sector 6144 * 8,
  // exactly where these 24 MiB end, and is still expected in the walk.
  bytes_t b(24u << 20);
  memcpy(b.data(), gpt512.data(), 512);
  memcpy(b.data() + 4096, gpt512.data() + 512, 512);
  // Header byte 72 holds the first sector of the entries; 2 in 4096-byte sectors is byte 8192,
  // where the entries are copied next.
  put64le(b, 4096 + 72, 2);
  memcpy(b.data() + 8192, gpt512.data() + 1024, 128 * 128);
  return b;
}

TEST(Gpt, TableWrittenFor4096ByteSectorsIsScaled) {
  NEED_MACHINE();
  const bytes_t b = as_4k_layout(read_host(machine().gpt));
  // Results stay in 512-byte units, so starts, lengths and the table's sector 2 are multiplied by
  // 8. The index is a byte position within the table and does not scale.
  std::vector<part> expected = {{0, 2048 * 8, 2048 * 8, 16, 0, 0},
                                {2, 6144 * 8, 4096 * 8, 16, 256, 0}};
  // Read as 512-byte sectors, and from a disk whose sectors are 4096 bytes.
  for (unsigned lss : {9u, 12u}) {
    walk_result r = walk("gpt", memdisk_put("gpt4k-" + std::to_string(lss), b, lss));
    ASSERT_EQ(r.err, VORN_ERR_NONE) << r.message;
    EXPECT_EQ(r.parts, expected) << "log sector size " << lss;
  }
}

TEST(Gpt, CorruptHeadersAndEntriesEndCleanly) {
  NEED_MACHINE();
  const bytes_t orig = read_host(machine().gpt);
  // Must stay a constant initialised from a literal: that is what lets the lambdas below use it
  // without capturing it and still become function pointers.
  const size_t hdr = 512;
  // Several values aim at overflow. Sector 2^63 times 512 wraps to 0 in 64 bits, and 128 entries
  // of 2^31 bytes wrap to 0 in 32 bits. Sector 32760 is inside the 32768-sector disk, but the 32
  // sectors of entries run past its end.
  struct damage {
    const char *what;
    void (*patch)(bytes_t &);
    size_t truncate_to;
    vorn_err_t err;
    const char *message;
    // The last two cases spoil only the first entry, so the walk goes on without error and still
    // reports the third.
    size_t reported;
  } cases[] = {
      {"no MBR signature", [](bytes_t &b) { b[510] = 0; }, 0, VORN_ERR_BAD_PART_TABLE,
       "no signature", 0},
      {"no header", [](bytes_t &b) { b[hdr] = 'X'; }, 0, VORN_ERR_BAD_PART_TABLE,
       "no valid GPT header", 0},
      {"image ends after the MBR", [](bytes_t &) {}, 512, VORN_ERR_BAD_PART_TABLE,
       "no valid GPT header", 0},
      {"entry count all ones", [](bytes_t &b) { put32le(b, hdr + 80, 0xffffffffu); }, 0,
       VORN_ERR_BAD_PART_TABLE, "entry count", 0},
      {"entry size 0", [](bytes_t &b) { put32le(b, hdr + 84, 0); }, 0, VORN_ERR_BAD_PART_TABLE,
       "entry size", 0},
      {"entry size 100", [](bytes_t &b) { put32le(b, hdr + 84, 100); }, 0,
       VORN_ERR_BAD_PART_TABLE, "entry size", 0},
      {"entry size 2^31", [](bytes_t &b) { put32le(b, hdr + 84, 0x80000000u); }, 0,
       VORN_ERR_BAD_PART_TABLE, "beyond the end", 0},
      {"entries at sector 2^63", [](bytes_t &b) { put64le(b, hdr + 72, 1ULL << 63); }, 0,
       VORN_ERR_BAD_PART_TABLE, "beyond the end", 0},
      {"entries past the end of the disk", [](bytes_t &b) { put64le(b, hdr + 72, 32760); }, 0,
       VORN_ERR_BAD_PART_TABLE, "beyond the end", 0},
      {"image truncated inside the entries", [](bytes_t &) {}, 8 * 512,
       VORN_ERR_BAD_PART_TABLE, "beyond the end", 0},
      {"entry that ends before it starts",
       [](bytes_t &b) { put64le(b, 1024 + 40, get64le(b, 1024 + 32) - 1); }, 0, VORN_ERR_NONE,
       "", 1},
      {"entry beyond any disk", [](bytes_t &b) { put64le(b, 1024 + 40, ~0ULL); }, 0,
       VORN_ERR_NONE, "", 1},
  };
  int n = 0;
  for (auto &c : cases) {
    bytes_t b = orig;
    c.patch(b);
    if (c.truncate_to)
      b.resize(c.truncate_to);
    walk_result r = walk("gpt", memdisk_put("gpt-damage-" + std::to_string(n++), std::move(b)));
    EXPECT_EQ(r.err, c.err) << c.what << ": " << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << c.what << ": " << r.message;
    EXPECT_EQ(r.parts.size(), c.reported) << c.what;
  }
}

// An Apple map: descriptor, then the map's own entry and two partitions.
bytes_t apple_image(uint16_t block_size, uint32_t entries_claimed, unsigned entries_written) {
  // Zero-filled, so names copied without their NUL are terminated, and blocks not written carry no
  // entry signature.
  bytes_t b(4u << 20);
  put16be(b, 0, 0x4552);
  put16be(b, 2, block_size);
  struct {
    uint32_t first, count;
    const char *name, *type;
  } e[] = {{1, 63, "Apple", "Apple_partition_map"},
           {64, 128, "disk image", "Apple_HFS"},
           {256, 64, "Extra", "Apple_Free"}};
  for (unsigned i = 0; i < entries_written && i < 3; i++) {
    // Block 0 is the descriptor, so entry i sits in block i + 1: with 2048-byte blocks the first
    // is at byte 2048.
    size_t pos = (size_t)block_size * (i + 1);
    put16be(b, pos, 0x504d);
    // The total is repeated in each entry and can differ from the number written, which the damage
    // cases rely on.
    put32be(b, pos + 4, entries_claimed);
    put32be(b, pos + 8, e[i].first);
    put32be(b, pos + 12, e[i].count);
    memcpy(&b[pos + 16], e[i].name, strlen(e[i].name));
    memset(&b[pos + 48], 'T', 32);  // a type field without a terminating NUL
  }
  return b;
}

TEST(Apple, ReportsEveryMapEntryInBlockUnits) {
  NEED_MACHINE();
  for (uint16_t bs : {512, 2048}) {
    walk_result r = walk("apple", memdisk_put("apm-" + std::to_string(bs), apple_image(bs, 3, 3)));
    ASSERT_EQ(r.err, VORN_ERR_NONE) << r.message;
    // Number of 512-byte units in a block: with 2048-byte blocks it is 4, so the partition at
    // block 64 is expected at 256.
    uint64_t k = bs / 512;
    std::vector<part> expected = {{0, 1 * k, 63 * k, 1ULL * bs, 0, 0},
                                  {1, 64 * k, 128 * k, 2ULL * bs, 1, 0},
                                  {2, 256 * k, 64 * k, 3ULL * bs, 2, 0}};
    EXPECT_EQ(r.parts, expected) << "block size " << bs;
  }
}

TEST(Apple, DamagedMapsEndInAnError) {
  NEED_MACHINE();
  struct damage {
    const char *what;
    bytes_t image;
    vorn_err_t err;
    const char *message;
    // With nine entries announced and two written, the walk stops at the first block without an
    // entry and reports 2 without an error.
    size_t reported;
  } cases[] = {
      {"no descriptor", bytes_t(4096), VORN_ERR_BAD_PART_TABLE, "Apple partition map not found",
       0},
      {"no first entry", apple_image(512, 3, 0), VORN_ERR_BAD_PART_TABLE,
       "Apple partition map not found", 0},
      {"block size 0", apple_image(0, 3, 0), VORN_ERR_BAD_PART_TABLE,
       "Apple partition map not found", 0},
      {"absurd entry count", apple_image(512, 0xffffffffu, 3), VORN_ERR_BAD_PART_TABLE,
       "entry count", 0},
      {"fewer entries than announced", apple_image(512, 9, 2), VORN_ERR_NONE, "", 2},
  };
  int n = 0;
  for (auto &c : cases) {
    walk_result r = walk("apple", memdisk_put("apm-damage-" + std::to_string(n++), c.image));
    EXPECT_EQ(r.err, c.err) << c.what << ": " << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << c.what << ": " << r.message;
    EXPECT_EQ(r.parts.size(), c.reported) << c.what;
  }
  // An image that ends inside the announced map: a clean read error.
  bytes_t cut = apple_image(512, 3, 3);
  // Leaves the descriptor, the whole first entry and 100 bytes of the second, so one partition is
  // reported before the next read fails.
  cut.resize(2 * 512 + 100);
  walk_result r = walk("apple", memdisk_put("apm-cut", std::move(cut)));
  EXPECT_EQ(r.err, VORN_ERR_OUT_OF_RANGE) << r.message;
  EXPECT_EQ(r.parts.size(), 1u);
}

TEST(Maps, ProbeOrderIsGptMsdosApple) {
  NEED_MACHINE();
  std::vector<std::string> names;
  vorn_partition_map_t m;
  FOR_PARTITION_MAPS(m) {
    names.push_back(m->name);
  }
  // Order matters because a GPT disk also carries an MBR, and a name without a map, such as hd0,1,
  // goes to the first map that has that number. Comparing the whole list also catches an
  // additional map.
  EXPECT_EQ(names, (std::vector<std::string>{"gpt", "msdos", "apple"}));
}

}  // namespace
