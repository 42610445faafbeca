// SPDX-License-Identifier: GPL-3.0-or-later
// TFTP messages: the read request with its options, the option
// acknowledgement's checks (every value a server could get wrong), and block
// numbers that wrap.

#include <gtest/gtest.h>

#include <string>

#include "netboot/tftp_proto.h"

namespace {

using namespace vorn_tftp;

std::string opt(const std::string &name, const std::string &value) {
  return name + std::string(1, '\0') + value + std::string(1, '\0');
}

std::string bytes(const uint8_t *p, size_t n) { return std::string((const char *)p, n); }

TEST(Tftp, RequestNamesTheFileOnceSlashedAndAsksForTheOptions) {
  uint8_t buf[512];
  size_t n = build_request(buf, sizeof buf, "//boot//vorn/x86_64-efi/normal.mod");
  ASSERT_GT(n, 0u);
  std::string want = std::string("\0\1", 2) + "/boot/vorn/x86_64-efi/normal.mod" +
                     std::string(1, '\0') + std::string("octet\0", 6) + opt("blksize", "1024") +
                     opt("tsize", "0") + opt("windowsize", "16");
  EXPECT_EQ(bytes(buf, n), want);
  // Too long for the buffer, or empty: no request.
  EXPECT_EQ(build_request(buf, 40, "/boot/vorn/x86_64-efi/normal.mod"), 0u);
  EXPECT_EQ(build_request(buf, sizeof buf, ""), 0u);
}

struct oack_case {
  const char *what;
  std::string body;  // the bytes after the opcode
  bool ok;
  uint32_t blksize, windowsize;
  uint64_t tsize;
  const char *why;  // the start of the reason on failure
};


TEST(Tftp, OptionAcknowledgementValuesAreChecked) {
  const oack_case cases[] = {
      {"all three", opt("blksize", "1024") + opt("tsize", "1048576") + opt("windowsize", "16"),
       true, 1024, 16, 1048576, ""},
      {"names ignore case", opt("BLKSIZE", "512") + opt("TSize", "7"), true, 512, 1, 7, ""},
      {"none: the RFC defaults", "", true, 512, 1, 0, ""},
      {"a smaller window and block", opt("windowsize", "4") + opt("blksize", "1000"), true, 1000,
       4, 0, ""},
      {"tsize in hexadecimal", opt("tsize", "0x10"), true, 512, 1, 16, ""},
      {"the largest tsize", opt("tsize", "9223372036854775807"), true, 512, 1,
       9223372036854775807ULL, ""},
      {"tsize past 63 bits", opt("tsize", "9223372036854775808"), false, 0, 0, 0, "a bad tsize"},
      {"tsize past 64 bits", opt("tsize", "184467440737095516160"), false, 0, 0, 0,
       "a bad tsize"},
      {"tsize negative", opt("tsize", "-1"), false, 0, 0, 0, "a bad tsize"},
      {"tsize empty", opt("tsize", ""), false, 0, 0, 0, "a bad tsize"},
      {"tsize with a tail", opt("tsize", "12abc"), false, 0, 0, 0, "a bad tsize"},
      {"tsize twice", opt("tsize", "1") + opt("tsize", "2"), false, 0, 0, 0, "a bad tsize"},
      {"blksize larger than asked", opt("blksize", "1468"), false, 0, 0, 0, "a bad blksize"},
      {"blksize below 8", opt("blksize", "7"), false, 0, 0, 0, "a bad blksize"},
      {"blksize zero", opt("blksize", "0"), false, 0, 0, 0, "a bad blksize"},
      {"blksize twice", opt("blksize", "512") + opt("blksize", "512"), false, 0, 0, 0,
       "a bad blksize"},
      {"windowsize larger than asked", opt("windowsize", "17"), false, 0, 0, 0,
       "a bad windowsize"},
      {"windowsize zero", opt("windowsize", "0"), false, 0, 0, 0, "a bad windowsize"},
      {"an option not asked for", opt("timeout", "5"), false, 0, 0, 0,
       "an option it was not asked for"},
      {"a name without a value", std::string("tsize\0", 6), false, 0, 0, 0,
       "an option without a value"},
      {"a value without its end", std::string("tsize\0" "12", 8), false, 0, 0, 0,
       "an option without a value"},
      {"a name without its end", "blksize", false, 0, 0, 0, "an option without its end"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    options o;
    char why[96] = "";
    vorn_err_t err = parse_oack((const uint8_t *)c.body.data(), c.body.size(), &o, why, sizeof why);
    if (c.ok) {
      EXPECT_EQ(err, VORN_ERR_NONE) << why;
      EXPECT_EQ(o.blksize, c.blksize);
      EXPECT_EQ(o.windowsize, c.windowsize);
      EXPECT_EQ(o.tsize, c.tsize);
    } else {
      EXPECT_EQ(err, VORN_ERR_IO);
      EXPECT_EQ(std::string(why).compare(0, strlen(c.why), c.why), 0) << why;
    }
  }
}

TEST(Tftp, BlockNumbersCompareAcrossTheWrap) {
  EXPECT_TRUE(block_after(1, 0));
  EXPECT_FALSE(block_after(0, 0));
  EXPECT_FALSE(block_after(5, 6));
  EXPECT_TRUE(block_after(0, 65535));   // block 65536 after 65535
  EXPECT_TRUE(block_after(10, 65530));
  EXPECT_FALSE(block_after(65530, 10));
}

}  // namespace
