// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up choices: prefix and root from the prefix record and the firmware's
// boot location, "fw_path", the "root" write hook, and the embedded records.

#include <gtest/gtest.h>
#include <kern/kern.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/kernel.h>
#include <vorn/mm.h>

#include <cstring>
#include <string>
#include <vector>

#include "unit/harness.h"

namespace {

// Feeds the start-up helpers tables of inputs and module images built in memory. The fixture boots
// the machine once for the suite and clears vorn_errno before each test. The tests of choices pass
// records and firmware strings in as plain arguments, while the tests of records fill a
// module_area, install it through the global vorn_modbase and read it back with take_config and
// take_prefix_record. The area must therefore outlive the reads, and its destructor sets
// vorn_modbase back to 0.
class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::machine_options options;
    options.init_all_modules = false;
    vorn_test::boot(options);
  }
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
};

// Maps null to a visible marker, so a null result and an empty string compare as different. The
// returned copy stays valid after the caller frees the original.
std::string str_or_null(const char *s) { return s ? std::string(s) : std::string("<null>"); }

struct prefix_case {
  const char *what;
  const char *record;    // prefix record, or null when the image has none
  const char *fwdevice;  // firmware device name, or null
  const char *fwpath;    // firmware path, or null
  const char *prefix;    // expected, or null when none is chosen
  const char *root;
};

// A record of "(,gpt2)/boot/vorn" with firmware device "hd0,gpt1" keeps its own partition and
// borrows the disk, giving "(hd0,gpt2)/boot/vorn". A comma escaped by a backslash belongs to the
// disk name and does not start the partition. "/boot/vorn/x86_64-efi///" first loses its trailing
// slashes and then the platform directory, but keeps the slash before it, so "/boot/vorn/"
// remains.
const prefix_case prefix_cases[] = {
    {"path record on the firmware partition", "/EFI/korvel", "hd0,gpt1", "/EFI/BOOT",
     "(hd0,gpt1)/EFI/korvel", "hd0,gpt1"},
    {"partition of the firmware disk", "(,gpt2)/boot/vorn", "hd0,gpt1", "/EFI/BOOT",
     "(hd0,gpt2)/boot/vorn", "hd0,gpt2"},
    {"explicit device ignores the firmware", "(hd1,msdos1)/vorn", "hd0,gpt1", "/EFI/BOOT",
     "(hd1,msdos1)/vorn", "hd1,msdos1"},
    {"no record: firmware path without trailing slash", nullptr, "hd0,gpt1", "/EFI/korvel/",
     "(hd0,gpt1)/EFI/korvel", "hd0,gpt1"},
    {"device record without path and no firmware path", "(hd0,gpt1)", nullptr, nullptr,
     "(hd0,gpt1)", "hd0,gpt1"},
    {"device record without path takes the firmware path", "(hd0,gpt1)", "hd2", "/boot",
     "(hd0,gpt1)/boot", "hd0,gpt1"},
    {"escaped comma in the firmware disk name", "(,gpt3)/p", "hd0\\,x,gpt1", "/EFI",
     "(hd0\\,x,gpt3)/p", "hd0\\,x,gpt3"},
    {"firmware disk without partition", "(,gpt1)/x", "cd0", nullptr, "(cd0,gpt1)/x", "cd0,gpt1"},
    {"empty device part keeps the firmware disk", "()/x", "hd0,gpt1", nullptr, "(hd0)/x", "hd0"},
    {"partition part without firmware device is used as is", "(,gpt2)/x", nullptr, nullptr,
     "(,gpt2)/x", ",gpt2"},
    {"device part ends at the last parenthesis", "(a)b)/c", "hd0", nullptr, "(a)b)/c", "a)b"},
    {"record without closing parenthesis is a path", "(hd0/x", "hd1", nullptr, "(hd1)(hd0/x",
     "hd1"},
    {"empty record counts as no path", "", "hd0,gpt1", "/EFI/BOOT", "(hd0,gpt1)/EFI/BOOT",
     "hd0,gpt1"},
    {"firmware path / is never shortened", nullptr, "hd0,gpt1", "/", "(hd0,gpt1)/", "hd0,gpt1"},
    {"trailing slashes, then the platform directory", nullptr, "hd0,gpt1",
     "/boot/vorn/x86_64-efi///", "(hd0,gpt1)/boot/vorn/", "hd0,gpt1"},
    {"firmware path that is only the platform directory", nullptr, "hd0", "x86_64-efi", "(hd0)",
     "hd0"},
    {"platform directory must end the path", nullptr, "hd0", "/x86_64-efi/sub",
     "(hd0)/x86_64-efi/sub", "hd0"},
    {"no firmware device and a path record", "/EFI/korvel", nullptr, "/EFI/BOOT", nullptr, nullptr},
    {"nothing known", nullptr, nullptr, nullptr, nullptr, nullptr},
};

TEST_F(StartupTest, ChoosesPrefixAndRoot) {
  for (const prefix_case &c : prefix_cases) {
    SCOPED_TRACE(c.what);
    // The pointers start out non-null because a call that forgot to write its outputs would
    // otherwise pass the rows that expect null.
    char *prefix = reinterpret_cast<char *>(1), *root = reinterpret_cast<char *>(1);
    // Finding no prefix is not an error: the rows with null results expect VORN_ERR_NONE as well.
    EXPECT_EQ(vorn_kernel_choose_prefix(c.record, c.fwdevice, c.fwpath, &prefix, &root),
              VORN_ERR_NONE);
    EXPECT_EQ(str_or_null(prefix), str_or_null(c.prefix));
    EXPECT_EQ(str_or_null(root), str_or_null(c.root));
    // The caller owns both strings. In the rows without a choice this passes null to vorn_free.
    vorn_free(prefix);
    vorn_free(root);
  }
}

TEST_F(StartupTest, BuildsFirmwarePath) {
  // The path is appended to the parenthesised device as it stands, so a relative tftp path follows
  // the parenthesis directly and an empty path leaves just "(hd0)".
  const struct {
    const char *device, *path, *fw_path;
  } cases[] = {
      {"hd0,gpt1", "/EFI/BOOT", "(hd0,gpt1)/EFI/BOOT"},
      // http devices get a "/" before a relative path, so both forms agree.
      {"http,192.0.2.1", "boot/vorn", "(http,192.0.2.1)/boot/vorn"},
      {"http,192.0.2.1", "/boot/vorn", "(http,192.0.2.1)/boot/vorn"},
      {"tftp,192.0.2.1", "boot/vorn", "(tftp,192.0.2.1)boot/vorn"},
      {"hd0", "", "(hd0)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.path);
    char *fw_path = vorn_kernel_make_fw_path(c.device, c.path);
    ASSERT_NE(fw_path, nullptr);
    EXPECT_STREQ(fw_path, c.fw_path);
    vorn_free(fw_path);
  }
}

TEST_F(StartupTest, RootHookDropsSurroundingParentheses) {
  ASSERT_EQ(vorn_kernel_register_root_hook(), VORN_ERR_NONE);
  // One pair of parentheses is removed, and only if both ends have one: "((hd0))" becomes "(hd0)",
  // while "(hd0" stays. In "(" the same character is first and last, so a check of both ends alone
  // would not do; the length matters too.
  const struct {
    const char *set, *stored;
  } cases[] = {
      {"(hd0)", "hd0"},     {"hd0", "hd0"}, {"(hd0", "(hd0"},
      {"hd0)", "hd0)"},     {"()", ""},     {"(hd0,gpt1)", "hd0,gpt1"},
      {"((hd0))", "(hd0)"}, {"(", "("},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_EQ(vorn_env_set("root", c.set), VORN_ERR_NONE);
    EXPECT_STREQ(vorn_env_get("root"), c.stored);
  }
}

// A module image area: the 24-byte header and 8-byte aligned records.
class module_area {
 public:
  explicit module_area(uint32_t magic = VORN_MODULE_MAGIC) : bytes_(24, 0) { put32(0, magic); }
  module_area &record(uint32_t type, const void *payload, size_t len) {
    size_t at = bytes_.size();
    bytes_.resize(at + 8 + len, 0);
    put32(at, type);
    put32(at + 4, (uint32_t)(8 + len));
    memcpy(bytes_.data() + at + 8, payload, len);
    bytes_.resize((bytes_.size() + 7) & ~size_t(7), 0);
    return *this;
  }
  module_area &record(uint32_t type, const std::string &payload) {
    return record(type, payload.data(), payload.size());
  }
  // Zero bytes before the next record (which then starts where they end).
  module_area &gap(size_t n) {
    bytes_.resize(bytes_.size() + n, 0);
    return *this;
  }
  // Installs the area as the kernel's embedded image until destroyed.
  void install(uint64_t first_record = 24) {
    put64(8, first_record);
    put64(16, bytes_.size());
    vorn_modbase = (vorn_addr_t)bytes_.data();
  }
  ~module_area() { vorn_modbase = 0; }

 private:
  void put32(size_t at, uint32_t v) {
    if (bytes_.size() < at + 4)
      bytes_.resize(at + 4, 0);
    memcpy(bytes_.data() + at, &v, 4);
  }
  void put64(size_t at, uint64_t v) { memcpy(bytes_.data() + at, &v, 8); }
  std::vector<uint8_t> bytes_;
};

// Expects success even when there is no config record; that case shows as "<null>".
std::string take_config() {
  char *config = reinterpret_cast<char *>(1);
  EXPECT_EQ(vorn_kernel_copy_embedded_config(&config), VORN_ERR_NONE);
  std::string s = str_or_null(config);
  vorn_free(config);
  return s;
}

std::string take_prefix_record() {
  char *prefix = reinterpret_cast<char *>(1);
  EXPECT_EQ(vorn_kernel_prefix_record(&prefix), VORN_ERR_NONE);
  std::string s = str_or_null(prefix);
  vorn_free(prefix);
  return s;
}

TEST_F(StartupTest, LaterPrefixRecordWinsEarlierConfigRecordCounts) {
  // The NUL-padded payloads need an explicit length, since a string built from the bare literal
  // would end at the first NUL.
  module_area area;
  area.record(VORN_MODULE_CONFIG, "echo first\nset a=1")
      .record(VORN_MODULE_PREFIX, std::string("/first\0\0", 8))
      .record(VORN_MODULE_ELF, "not a module")
      .record(VORN_MODULE_CONFIG, "echo second")
      .record(VORN_MODULE_PUBKEY, "key")
      .record(VORN_MODULE_PREFIX, std::string("/second\0", 8));
  area.install();
  EXPECT_EQ(take_config(), "echo first\nset a=1");
  EXPECT_EQ(take_prefix_record(), "/second");
}

TEST_F(StartupTest, ShippedPrefixRecordIsPaddedWithNuls) {
  module_area area;
  // The image's own prefix record: 24 bytes with "/EFI/korvel" padded by NULs.
  area.record(VORN_MODULE_PREFIX, std::string(VORN_DEFAULT_PREFIX "\0\0\0\0\0", 16));
  area.install();
  // Eleven characters and five NULs make the 16-byte payload, and the padding must not show up in
  // the result.
  EXPECT_EQ(take_prefix_record(), "/EFI/korvel");
  EXPECT_EQ(take_config(), "<null>");
}

TEST_F(StartupTest, PrefixRecordWithoutNulStopsAtRecordEnd) {
  module_area area;
  // The payload fills its 4 bytes without a terminator, so the record size has to bound the read.
  area.record(VORN_MODULE_PREFIX, "/abc", 4).record(VORN_MODULE_CONFIG, "zzzz");
  area.install();
  EXPECT_EQ(take_prefix_record(), "/abc");
}

TEST_F(StartupTest, NoRecordsWithoutModuleImage) {
  {
    // The records are well formed, so only the wrong magic can account for the null results.
    module_area area(0x12345678);
    area.record(VORN_MODULE_PREFIX, std::string("/p\0", 3)).record(VORN_MODULE_CONFIG, "x");
    area.install();
    EXPECT_EQ(take_prefix_record(), "<null>");
    EXPECT_EQ(take_config(), "<null>");
  }
  vorn_modbase = 0;
  EXPECT_EQ(take_prefix_record(), "<null>");
  EXPECT_EQ(take_config(), "<null>");
}

// A damaged area header gives no records, and nothing is read outside the
// area or out of alignment.
TEST_F(StartupTest, DamagedModuleImageGivesNoRecords) {
  struct {
    const char *name;
    uint64_t first_record;
    size_t gap;  // bytes before the record
  } cases[] = {
      // Regression: the record header was read at a misaligned address.
      {"misaligned first-record offset", 28, 4},
      {"first-record offset inside the header", 16, 0},
      {"first-record offset wraps round the address space", ~(uint64_t)7, 0},
      {"first-record offset past the area", 1 << 20, 0},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    module_area area;
    area.gap(c.gap).record(VORN_MODULE_PREFIX, std::string("/p\0", 3));
    area.install(c.first_record);
    EXPECT_EQ(take_prefix_record(), "<null>");
    EXPECT_EQ(take_config(), "<null>");
  }
}

}  // namespace
