// SPDX-License-Identifier: GPL-3.0-or-later
// CRC-32C: the test vectors of RFC 3720 B.4 and the check string through both
// ways of computing it (tables, and the crc32 instruction where the processor
// has it), which must agree at every length, alignment and split.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "unit/harness.h"

#include <vorn/mod/crc32c.h>

// The module's two register updates (the register is not inverted by them).
namespace crc32c {
uint32_t portable(uint32_t c, const uint8_t *p, vorn_size_t n);
uint32_t sse42(uint32_t c, const uint8_t *p, vorn_size_t n);
bool have_sse42();
}  // namespace crc32c

namespace {

using bytes = std::vector<uint8_t>;

// One bit at a time, straight from the definition.
uint32_t reference(const uint8_t *p, size_t n) {
  uint32_t c = 0xffffffff;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++)
      c = (c & 1) ? (c >> 1) ^ 0x82f63b78 : c >> 1;
  }
  return ~c;
}

uint32_t via_portable(const uint8_t *p, size_t n) { return ~crc32c::portable(~0u, p, n); }
uint32_t via_sse42(const uint8_t *p, size_t n) { return ~crc32c::sse42(~0u, p, n); }

struct vector_case {
  const char *name;
  bytes data;
  uint32_t crc;
};

std::vector<vector_case> rfc3720_vectors() {
  bytes zeros(32, 0), ones(32, 0xff), up(32), down(32);
  for (int i = 0; i < 32; i++) {
    up[i] = (uint8_t)i;
    down[i] = (uint8_t)(31 - i);
  }
  // An iSCSI SCSI Read (10) command PDU.
  bytes pdu = {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00,
               0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18, 0x28, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const char *check = "123456789";
  return {
      {"32 bytes of zeros", zeros, 0x8a9136aa},
      {"32 bytes of ones", ones, 0x62a8ab43},
      {"32 incrementing bytes", up, 0x46dd794e},
      {"32 decrementing bytes", down, 0x113fdb5c},
      {"an iSCSI read command PDU", pdu, 0xd9963a56},
      {"the check string", bytes(check, check + 9), 0xe3069283},
      {"nothing", bytes(), 0},
  };
}

TEST(Crc32c, Rfc3720VectorsThroughEveryPath) {
  for (auto &v : rfc3720_vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(reference(v.data.data(), v.data.size()), v.crc);
    EXPECT_EQ(via_portable(v.data.data(), v.data.size()), v.crc);
    EXPECT_EQ(vorn_getcrc32c(0, v.data.data(), v.data.size()), v.crc);
    if (crc32c::have_sse42()) {
      EXPECT_EQ(via_sse42(v.data.data(), v.data.size()), v.crc);
    }
  }
}

// Unaligned starts, lengths around the eight-byte steps, and a value
// continued over two calls (the seed is the previous result).
TEST(Crc32c, PathsAgreeAtEveryAlignmentLengthAndSplit) {
  if (!crc32c::have_sse42())
    GTEST_LOG_(INFO) << "no SSE4.2 here: only the tables are checked";
  std::mt19937 rng(3720);
  bytes buf(20000 + 16);
  for (auto &b : buf)
    b = (uint8_t)rng();
  for (size_t off = 0; off < 8; off++)
    // 4080 and more: the three-stream blocks of the instruction path.
    for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 1000, 4079, 4080, 4081, 4096,
                       8160 + 100, 20000}) {
      SCOPED_TRACE("offset " + std::to_string(off) + ", length " + std::to_string(len));
      const uint8_t *p = buf.data() + off;
      uint32_t want = reference(p, len);
      ASSERT_EQ(via_portable(p, len), want);
      if (crc32c::have_sse42()) {
        ASSERT_EQ(via_sse42(p, len), want);
      }
      for (size_t cut : {(size_t)0, len / 3, len})
        ASSERT_EQ(vorn_getcrc32c(vorn_getcrc32c(0, p, cut), p + cut, len - cut), want);
    }
}

}  // namespace
