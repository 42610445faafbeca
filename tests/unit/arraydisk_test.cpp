// SPDX-License-Identifier: GPL-3.0-or-later
// The multi-device core on members made here: a test detector assembles md
// arrays through vorn_arraydisk_make_raid from members served by a test disk
// driver, whose contents are laid out as md places chunks, parity and
// Reed-Solomon syndromes. Reads of the whole volume must give back the data:
// RAID5 with its parity rotating as the left-symmetric layout places it,
// RAID5 and RAID6 with members missing (rebuilt by raid5rec and raid6rec),
// the same read without RAID-5 recovery, a mirror whose first copy fails,
// and two arrays of the same name.

#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "unit/harness.h"

#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mod/arraydisk.h>

namespace {

constexpr unsigned DATA_START = 8;  // sectors before each member's data
constexpr unsigned MAGIC_LEN = 8;

// What the test detector reads from a member's first sector.
struct member_header {
  char magic[MAGIC_LEN];  // "TESTMBR!"
  uint8_t uuid[16];
  int32_t level, layout;
  uint32_t count, role, chunk;
  uint64_t member_size;
  char name[32];
};

struct member {
  std::vector<uint8_t> bytes;
  bool present = true;
  std::set<uint64_t> bad_sectors;  // reads touching these fail
  unsigned long id;
};
std::map<std::string, member> &members() {
  static auto *m = new std::map<std::string, member>;
  return *m;
}
unsigned long next_id = 1;

int test_iterate(vorn_disk_dev_iterate_hook_t hook, void *data, vorn_disk_pull_t pull) {
  if (pull != VORN_DISK_PULL_NONE)
    return 0;
  for (auto &m : members())
    if (m.second.present && hook(m.first.c_str(), data))
      return 1;
  return 0;
}

vorn_err_t test_open(const char *name, vorn_disk *disk) {
  auto it = members().find(name);
  if (it == members().end() || !it->second.present)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "not a test member");
  disk->total_sectors = it->second.bytes.size() / 512;
  disk->id = it->second.id;
  disk->data = &it->second;
  return VORN_ERR_NONE;
}

void test_close(vorn_disk *) {}

vorn_err_t test_read(vorn_disk *disk, vorn_disk_addr_t sector, vorn_size_t count, char *buf) {
  member *m = (member *)disk->data;
  for (uint64_t s = sector; s < sector + count; s++)
    if (m->bad_sectors.count(s))
      return vorn_error(VORN_ERR_READ_ERROR, "test read error at sector %llu",
                        (unsigned long long)s);
  memcpy(buf, m->bytes.data() + sector * 512, count * 512);
  return VORN_ERR_NONE;
}

vorn_disk_dev test_dev = {
    .name = "testmember",
    .id = 51,
    .iterate = test_iterate,
    .open = test_open,
    .close = test_close,
    .read = test_read,
    .write = nullptr,
    .next = nullptr,
};

vorn_arraydisk_vg *test_detect(vorn_disk_t disk, vorn_arraydisk_pvid *id,
                               vorn_disk_addr_t *start) {
  member_header h;
  if (disk->partition || vorn_disk_read(disk, 0, 0, sizeof(h), &h) != VORN_ERR_NONE) {
    vorn_errno = VORN_ERR_NONE;
    return nullptr;
  }
  if (memcmp(h.magic, "TESTMBR!", MAGIC_LEN) != 0)
    return nullptr;
  uint8_t *uuid = (uint8_t *)vorn_malloc(16);
  memcpy(uuid, h.uuid, 16);
  id->uuid = nullptr;
  id->uuidlen = 0;
  id->id = h.role;
  *start = DATA_START;
  return vorn_arraydisk_make_raid(16, uuid, h.count, h.name, h.member_size, h.chunk, h.layout,
                                  h.level);
}

vorn_arraydisk_driver test_driver = {nullptr, nullptr, "testmember", test_detect};

// GF(2^8) with the polynomial 0x11d, as md computes Q.
uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1)
      r ^= a;
    a = (uint8_t)((a << 1) ^ (a & 0x80 ? 0x1d : 0));
    b >>= 1;
  }
  return r;
}
uint8_t gf_pow2(unsigned e) {
  uint8_t r = 1;
  while (e--)
    r = gf_mul(r, 2);
  return r;
}

// The bytes of logical chunk c of the volume.
std::vector<uint8_t> chunk_data(uint64_t c, unsigned chunk_sectors) {
  std::vector<uint8_t> d(chunk_sectors * 512);
  for (size_t i = 0; i < d.size(); i++)
    d[i] = (uint8_t)(c * 37 + i * 11 + (i >> 9));
  return d;
}

struct array_spec {
  std::string name;
  int level;
  unsigned count, chunk, rows;
  uint8_t uuid_byte;
  // Left-symmetric (md's default), or right-asymmetric with Q coefficients
  // by the member's place in the array, as LVM's raid6 volumes are.
  bool right_asymmetric_by_position = false;
};

// Members of a left-symmetric RAID5/6 (or a mirror for level 1) as md
// writes them; returns the volume's data.
std::vector<uint8_t> make_members(const array_spec &a) {
  const unsigned N = a.count, z = a.chunk, n = a.level == 1 ? 0 : (unsigned)a.level / 3;
  const uint64_t member_sectors = (uint64_t)a.rows * z;
  std::vector<std::vector<uint8_t>> disks(N, std::vector<uint8_t>((DATA_START + member_sectors) * 512));
  std::vector<uint8_t> volume;
  for (unsigned r = 0; r < a.rows; r++) {
    if (a.level == 1) {
      std::vector<uint8_t> d = chunk_data(r, z);
      for (unsigned k = 0; k < N; k++)
        memcpy(disks[k].data() + (DATA_START + (uint64_t)r * z) * 512, d.data(), d.size());
      volume.insert(volume.end(), d.begin(), d.end());
      continue;
    }
    unsigned p = a.right_asymmetric_by_position ? r % N : N - 1 - r % N;
    std::vector<uint8_t> P(z * 512), Q(z * 512);
    // Right-asymmetric: the data members in their own order, P and Q left out.
    std::vector<unsigned> order;
    for (unsigned i = 0; i < N; i++)
      if (i != p && (n < 2 || i != (p + 1) % N))
        order.push_back(i);
    for (unsigned k = 0; k < N - n; k++) {
      std::vector<uint8_t> d = chunk_data((uint64_t)r * (N - n) + k, z);
      // Left-symmetric: data follows the parity, round the array.
      unsigned disk = a.right_asymmetric_by_position ? order[k] : (p + n + k) % N;
      memcpy(disks[disk].data() + (DATA_START + (uint64_t)r * z) * 512, d.data(), d.size());
      // Q coefficients: by place in the array, or counted from the member after Q.
      uint8_t coef = gf_pow2(a.right_asymmetric_by_position ? disk : k);
      for (size_t i = 0; i < d.size(); i++) {
        P[i] ^= d[i];
        Q[i] ^= gf_mul(coef, d[i]);
      }
      volume.insert(volume.end(), d.begin(), d.end());
    }
    memcpy(disks[p].data() + (DATA_START + (uint64_t)r * z) * 512, P.data(), P.size());
    if (n == 2)
      memcpy(disks[(p + 1) % N].data() + (DATA_START + (uint64_t)r * z) * 512, Q.data(),
             Q.size());
  }
  for (unsigned k = 0; k < N; k++) {
    member_header h = {};
    memcpy(h.magic, "TESTMBR!", MAGIC_LEN);
    memset(h.uuid, a.uuid_byte, 16);
    h.level = a.level;
    h.layout = a.right_asymmetric_by_position
                   ? VORN_RAID_LAYOUT_RIGHT_ASYMMETRIC | VORN_RAID_LAYOUT_MUL_FROM_POS
                   : VORN_RAID_LAYOUT_LEFT_SYMMETRIC;
    h.count = N;
    h.role = k;
    h.chunk = z;
    h.member_size = member_sectors;
    snprintf(h.name, sizeof(h.name), "host:%s", a.name.c_str());
    memcpy(disks[k].data(), &h, sizeof(h));
    member &m = members()[a.name + "-" + std::to_string(k)];
    m.bytes = disks[k];
    m.present = true;
    m.bad_sectors.clear();
    m.id = next_id++;
  }
  return volume;
}

class ArraydiskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_disk_dev_register(&test_dev);
    vorn_arraydisk_driver_register(&test_driver);
  }
  void TearDown() override {
    members().clear();
    EXPECT_EQ(vorn_arraydisk_forget_all(), VORN_ERR_NONE);
    vorn_errno = VORN_ERR_NONE;
  }

  // The whole volume, or the error code and message.
  static vorn_err_t read_volume(const std::string &name, std::vector<uint8_t> *out,
                                std::string *message = nullptr) {
    vorn_errno = VORN_ERR_NONE;
    vorn_disk_t d = vorn_disk_open(name.c_str());
    if (!d) {
      if (message)
        *message = vorn_errmsg;
      return vorn_errno;
    }
    out->assign(vorn_disk_get_size(d) * 512, 0);
    vorn_err_t err = vorn_disk_read(d, 0, 0, out->size(), out->data());
    if (err && message)
      *message = vorn_errmsg;
    vorn_disk_close(d);
    return err;
  }
};

TEST_F(ArraydiskTest, Raid5LeftSymmetricRotatesParityFromTheLastMember) {
  // Row 0's parity on member 2, row 1's on member 1, row 2's on member 0:
  // the members are written that way, and the volume reads back whole.
  std::vector<uint8_t> want = make_members({"ls5", 5, 3, 16, 6, 0x51});
  std::vector<uint8_t> got;
  ASSERT_EQ(read_volume("md/ls5", &got), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_TRUE(got == want);
}

TEST_F(ArraydiskTest, DegradedArraysAreRebuiltFromParity) {
  struct {
    const char *what;
    array_spec spec;
    std::vector<unsigned> missing;
  } cases[] = {
      {"raid5 without its first member", {"d5a", 5, 3, 8, 7, 0x61}, {0}},
      {"raid5 without its last member", {"d5b", 5, 4, 8, 9, 0x62}, {3}},
      {"raid6 without two data-holding members", {"d6a", 6, 5, 8, 10, 0x63}, {0, 1}},
      {"raid6 without its first and last members", {"d6b", 6, 5, 8, 10, 0x64}, {0, 4}},
      {"raid6 without one member", {"d6c", 6, 4, 8, 8, 0x65}, {2}},
      {"a mirror without one copy", {"m1", 1, 2, 8, 4, 0x66}, {0}},
      {"raid6 right-asymmetric by position, two members missing",
       {"d6r", 6, 5, 8, 10, 0x67, true}, {1, 3}},
      {"raid6 right-asymmetric by position, one member missing",
       {"d6s", 6, 4, 8, 8, 0x68, true}, {0}},
      {"raid5 right-asymmetric, whole", {"d5r", 5, 4, 8, 8, 0x69, true}, {}},
      {"raid5 right-asymmetric without a member", {"d5s", 5, 4, 8, 8, 0x6a, true}, {2}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> want = make_members(c.spec);
    for (unsigned k : c.missing)
      members()[c.spec.name + "-" + std::to_string(k)].present = false;
    std::vector<uint8_t> got;
    std::string msg;
    ASSERT_EQ(read_volume("md/" + c.spec.name, &got, &msg), VORN_ERR_NONE) << msg;
    EXPECT_TRUE(got == want);
  }
}

TEST_F(ArraydiskTest, Raid5ReadOfAMissingMemberWithoutRecoveryNamesTheModule) {
  make_members({"nr5", 5, 3, 8, 6, 0x71});
  members()["nr5-1"].present = false;
  vorn_raid5_recover_func_t saved = vorn_raid5_recover_func;
  vorn_raid5_recover_func = nullptr;
  std::vector<uint8_t> got;
  std::string msg;
  vorn_err_t err = read_volume("md/nr5", &got, &msg);
  vorn_raid5_recover_func = saved;
  EXPECT_EQ(err, VORN_ERR_BAD_DEVICE);
  EXPECT_NE(msg.find("module `raid5rec' isn't loaded"), std::string::npos) << msg;
}

TEST_F(ArraydiskTest, MirrorFallsBackToTheSecondCopyOnAReadError) {
  std::vector<uint8_t> want = make_members({"fb", 1, 2, 8, 4, 0x81});
  for (uint64_t s = DATA_START; s < DATA_START + 32; s++)
    members()["fb-0"].bad_sectors.insert(s);
  std::vector<uint8_t> got;
  std::string msg;
  ASSERT_EQ(read_volume("md/fb", &got, &msg), VORN_ERR_NONE) << msg;
  EXPECT_TRUE(got == want);
  // Both copies failing is an error, not zeros.
  make_members({"fb2", 1, 2, 8, 4, 0x82});
  for (uint64_t s = DATA_START; s < DATA_START + 32; s++) {
    members()["fb2-0"].bad_sectors.insert(s);
    members()["fb2-1"].bad_sectors.insert(s);
  }
  EXPECT_EQ(read_volume("md/fb2", &got, &msg), VORN_ERR_READ_ERROR);
  EXPECT_NE(msg.find("test read error"), std::string::npos) << msg;
}

TEST_F(ArraydiskTest, TwoArraysOfTheSameNameGetASuffix) {
  std::vector<uint8_t> first = make_members({"same", 1, 2, 8, 4, 0x91});
  std::vector<uint8_t> got;
  ASSERT_EQ(read_volume("md/same", &got), VORN_ERR_NONE) << vorn_errmsg;
  // A second array called "same", with another UUID, found by a later scan.
  members()["other-0"] = members()["same-0"];
  members()["other-0"].bytes[MAGIC_LEN] = 0x92;  // first UUID byte
  members()["other-0"].id = next_id++;
  members().erase("same-0");
  members().erase("same-1");
  ASSERT_EQ(read_volume("md/same_1", &got), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_TRUE(got == first);
  std::vector<std::string> names;
  for (vorn_arraydisk_vg *vg = vorn_arraydisk_vg_list(); vg; vg = vg->next)
    for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next)
      names.push_back(lv->fullname);
  EXPECT_EQ(names, (std::vector<std::string>{"md/same_1", "md/same"}));
}

TEST_F(ArraydiskTest, WritesAreRefused) {
  make_members({"ro", 1, 2, 8, 2, 0xa1});
  vorn_disk_t d = vorn_disk_open("md/ro");
  ASSERT_NE(d, nullptr) << vorn_errmsg;
  std::vector<char> buf(512);
  EXPECT_EQ(d->dev->write(d, 0, 1, buf.data()), VORN_ERR_NOT_IMPLEMENTED_YET);
  EXPECT_NE(strstr(vorn_errmsg, "arraydisk writes are not supported"), nullptr) << vorn_errmsg;
  vorn_disk_close(d);
}

}  // namespace
