// SPDX-License-Identifier: GPL-3.0-or-later
// The byte reader and checked record arrays that every walk over untrusted
// bytes goes through: reads past the end fail, stay failed, and sizes that
// overflow are refused.

#include <gtest/gtest.h>

#include <stdint.h>

#include <vorn/cxx/cpp.h>

namespace {

using vorn::be16;
using vorn::le32;

struct rec {
  le32 a;
  be16 b;
};
static_assert(sizeof(rec) == 6, "packed record");

const uint8_t k_bytes[] = {1, 0, 0, 0, 0x12, 0x34, 2, 0, 0, 0, 0x56, 0x78, 9};

TEST(Reader, TypedReadsThenFailureIsSticky) {
  vorn::reader r(vorn::bytes(k_bytes, sizeof(k_bytes)));
  const rec *first = r.read<rec>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->a.get(), 1u);
  EXPECT_EQ(first->b.get(), 0x1234);
  uint32_t v = 0;
  ASSERT_TRUE(r.value<le32>(&v));
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(r.remaining(), 3u);
  // Three bytes left: a six-byte record does not fit, and after that nothing
  // reads, not even the single byte that is there.
  EXPECT_EQ(r.read<rec>(), nullptr);
  EXPECT_TRUE(r.failed());
  uint8_t byte = 0;
  EXPECT_FALSE(r.u8(&byte));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(Reader, ArraysTakesSkipsAndSeeksAreBounded) {
  struct step {
    const char *what;
    bool (*run)(vorn::reader &);
    bool ok;
  };
  const step steps[] = {
      {"two records fit",
       [](vorn::reader &r) {
         vorn::record_array<rec> a;
         return r.array(2, &a) && a.size() == 2 && a.at(1)->a.get() == 2 && !a.at(2);
       },
       true},
      {"three records do not",
       [](vorn::reader &r) {
         vorn::record_array<rec> a;
         return r.array(3, &a);
       },
       false},
      {"a count whose byte size overflows",
       [](vorn::reader &r) {
         vorn::record_array<rec> a;
         return r.array((vorn_size_t)-1 / 3, &a);
       },
       false},
      {"take to the end",
       [](vorn::reader &r) {
         vorn::bytes b;
         return r.take(sizeof(k_bytes), &b) && b.size() == sizeof(k_bytes) && r.at_end();
       },
       true},
      {"take one past the end",
       [](vorn::reader &r) {
         vorn::bytes b;
         return r.take(sizeof(k_bytes) + 1, &b);
       },
       false},
      {"skip past the end", [](vorn::reader &r) { return r.skip((vorn_size_t)-1); }, false},
      {"seek to the end", [](vorn::reader &r) { return r.seek(sizeof(k_bytes)) && r.at_end(); },
       true},
      {"seek past the end", [](vorn::reader &r) { return r.seek(sizeof(k_bytes) + 1); }, false},
  };
  for (const step &s : steps) {
    vorn::reader r(vorn::bytes(k_bytes, sizeof(k_bytes)));
    EXPECT_EQ(s.run(r), s.ok) << s.what;
    EXPECT_EQ(r.failed(), !s.ok) << s.what;
  }
}

TEST(Bytes, CheckedAccessFailsPastTheEnd) {
  vorn::bytes b(k_bytes, sizeof(k_bytes));
  uint8_t v = 0;
  EXPECT_TRUE(b.byte_at(12, &v));
  EXPECT_EQ(v, 9);
  EXPECT_FALSE(b.byte_at(13, &v));
  vorn::bytes sub;
  EXPECT_TRUE(b.sub_checked(10, 3, &sub));
  EXPECT_EQ(sub.size(), 3u);
  EXPECT_FALSE(b.sub_checked(11, 3, &sub));
  EXPECT_FALSE(b.sub_checked((vorn_size_t)-1, 2, &sub));
  vorn::record_array<rec> a;
  EXPECT_TRUE(vorn::array_of(b, 6, 1, &a));
  EXPECT_FALSE(vorn::array_of(b, 8, 1, &a));
}

}  // namespace
