// SPDX-License-Identifier: GPL-3.0-or-later
// Firmware services on the simulated firmware: device paths (last node, copy,
// compare, file name, text form; malformed paths), variables, the secure-boot
// state, the import of "VORN_ENV", handle lookup and the boot location.

#include <gtest/gtest.h>
#include <kern/kern.h>
#include <unistd.h>
#include <vorn/efi/efi.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/mm.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "unit/harness.h"

namespace {

// Nine firmware disks: one more than fits the first handle buffer.
const int num_disks = 9;

// The firmware is booted once for the suite, so its variables outlive a test. Tests that set
// variables therefore delete them again, and SetUp resets just the error state and the pending
// output.
class EfiTest : public ::testing::Test {
 protected:
  // The ASSERT macros return from this function on failure, so a disk file that cannot be created
  // leaves the firmware unbooted and the suite marked as failed.
  static void SetUpTestSuite() {
    vorn_test::machine_options options;
    options.init_all_modules = false;
    for (int i = 0; i < num_disks; i++) {
      char name[64];
      snprintf(name, sizeof(name), "efi_test_disk%d.img", i);
      FILE *f = fopen(name, "wb");
      ASSERT_NE(f, nullptr);
      // 1 << 20 makes each image 1 MiB long. No data is written, so the contents read as zeros.
      ASSERT_EQ(ftruncate(fileno(f), 1 << 20), 0);
      fclose(f);
      // The order matters: disk 0 is pushed first, and the boot location test expects the image on
      // hd0.
      options.disks.push_back(name);
    }
    // Boot comes after the loop because the options carry file names, and those files have to
    // exist with their full size by then.
    vorn_test::boot(options);
  }
  // Rebuilds the names with the same pattern as the setup. Change both together, or the images
  // stay behind in the working directory.
  static void TearDownTestSuite() {
    for (int i = 0; i < num_disks; i++) {
      char name[64];
      snprintf(name, sizeof(name), "efi_test_disk%d.img", i);
      unlink(name);
    }
  }
  void SetUp() override {
    vorn_errno = VORN_ERR_NONE;
    // Discards text left by boot or by an earlier test, since the tests compare the printed text
    // exactly.
    vorn_test::take_output();
  }
};

// ---- Device paths built by hand ----

class path_builder {
 public:
  // Takes braced byte lists; a ready-made vector, such as the result of cat(), goes to the
  // overload below. Both compute the length field, which counts the 4-byte header as well: two
  // payload bytes give 6.
  path_builder &node(uint8_t type, uint8_t subtype, std::initializer_list<uint8_t> payload) {
    return raw(type, subtype, (uint16_t)(4 + payload.size()), std::vector<uint8_t>(payload));
  }
  path_builder &node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &payload) {
    return raw(type, subtype, (uint16_t)(4 + payload.size()), payload);
  }
  // A node whose length field says len, whatever follows.
  path_builder &raw(uint8_t type, uint8_t subtype, uint16_t len,
                    const std::vector<uint8_t> &payload = {}) {
    // Header layout: type, subtype, then the length as 16 bits with the low byte first, so a
    // length of 6 is stored as 06 00. The length is not checked against the payload, which lets
    // tests write impossible values such as 0 or 3.
    b_.push_back(type);
    b_.push_back(subtype);
    b_.push_back((uint8_t)len);
    b_.push_back((uint8_t)(len >> 8));
    b_.insert(b_.end(), payload.begin(), payload.end());
    return *this;
  }
  // A file-path node with a NUL-terminated UTF-16 name and extra NUL units.
  path_builder &file(const std::u16string &name, int extra_nuls = 0) {
    // Each UTF-16 unit is stored low byte first, whatever the byte order of the host. Characters
    // outside the 16-bit range already arrive as two units in the u"" literal.
    std::vector<uint8_t> p;
    for (char16_t c : name) {
      p.push_back((uint8_t)c);
      p.push_back((uint8_t)(c >> 8));
    }
    // The bound is inclusive, so one terminator is written even when extra_nuls is 0. With the
    // name \a and extra_nuls 3 the payload is 2 + 4 units, 12 bytes, and the node length is 16.
    for (int i = 0; i <= extra_nuls; i++) p.insert(p.end(), {0, 0});
    return node(4, 4, p);
  }
  // The function number comes before the device number, in the payload and in the printed form:
  // pci(2, 0x1f) prints as /PCI(2,1f).
  path_builder &pci(uint8_t function, uint8_t device) { return node(1, 1, {function, device}); }
  path_builder &end() { return node(0x7f, 0xff, {}); }
  // Points into the builder's own vector. Finish the path first: appending another node may move
  // the bytes, and the pointer dies with the builder. Results of this call must not be passed to
  // vorn_free.
  vorn_efi_device_path_t *get() { return (vorn_efi_device_path_t *)b_.data(); }
  size_t size() const { return b_.size(); }

 private:
  std::vector<uint8_t> b_;
};

// The n low bytes of v, least significant first: le(0x1234, 4) gives 34 12 00 00. n must not
// exceed 8, because a shift by 64 bits is undefined.
std::vector<uint8_t> le(uint64_t v, int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; i++) out.push_back((uint8_t)(v >> (8 * i)));
  return out;
}

// Joins the fields of a payload without padding. Braced items become byte vectors of their own, so
// literal bytes can be mixed with le() and text().
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// With nul false the string runs up to the end of the node, which tests that the reader stops at
// the node length instead of looking for a terminator.
std::vector<uint8_t> text(const char *s, bool nul = true) {
  std::vector<uint8_t> out(s, s + strlen(s));
  if (nul) out.push_back(0);
  return out;
}

// Takes the pending output, so the next call sees just what was printed since. Carriage returns
// are dropped so that expected texts can end in a plain \n.
std::string output() {
  std::string out = vorn_test::take_output(), plain;
  for (char c : out)
    if (c != '\r') plain += c;
  return plain;
}

TEST_F(EfiTest, FindsLastNode) {
  path_builder p;
  p.node(2, 1, cat({le(0x0a0341d0, 4), le(0, 4)}))
      .pci(0, 0x1f)
      .node(3, 18, {1, 0, 0, 0, 0, 0})
      .end();
  vorn_efi_device_path_t *last = vorn_efi_find_last_device_path(p.get());
  ASSERT_NE(last, nullptr);
  // The first node is 4 + 8 = 12 bytes and the PCI node 4 + 2 = 6, so the SATA node starts at
  // offset 18. The end node does not count as the last node.
  EXPECT_EQ((uint8_t *)last - (uint8_t *)p.get(), 12 + 6);
  EXPECT_EQ(last->subtype, 18);

  path_builder only_end;
  only_end.end();
  // A path made of nothing but its end node has no last node, and the result is null.
  EXPECT_EQ(vorn_efi_find_last_device_path(only_end.get()), nullptr);

  // A node too short to step over ends the path.
  for (uint16_t bad_len : {0, 1, 3}) {
    // All three lengths are below the 4-byte header, so following them would stand still or land
    // inside the same header.
    SCOPED_TRACE(bad_len);
    path_builder bad;
    bad.pci(0, 1).raw(3, 5, bad_len, {0, 0, 0, 0}).end();
    // The bad node itself is not returned. The PCI node before it is, and as that is the first
    // node its address equals the start of the path.
    EXPECT_EQ(vorn_efi_find_last_device_path(bad.get()), bad.get());
  }
}

TEST_F(EfiTest, DuplicatesAndComparesPaths) {
  path_builder p;
  p.pci(1, 2).file(u"\\EFI").end();
  vorn_efi_device_path_t *copy = vorn_efi_duplicate_device_path(p.get());
  ASSERT_NE(copy, nullptr);
  // p.size() includes the end node, so this checks that the terminator was copied too.
  EXPECT_EQ(memcmp(copy, p.get(), p.size()), 0);
  EXPECT_EQ(vorn_efi_compare_device_paths(copy, p.get()), 0);
  EXPECT_EQ(vorn_efi_compare_device_paths(p.get(), p.get()), 0);
  vorn_free(copy);

  // A null path on either side compares as different, with the result 1 in both argument orders.
  EXPECT_EQ(vorn_efi_compare_device_paths(p.get(), nullptr), 1);
  EXPECT_EQ(vorn_efi_compare_device_paths(nullptr, p.get()), 1);

  const struct {
    const char *what;
    path_builder other;
  } differ[] = {
      {"other subtype", path_builder().node(1, 2, {1, 2}).file(u"\\EFI").end()},
      {"other length", path_builder().node(1, 1, {1, 2, 3}).file(u"\\EFI").end()},
      {"other bytes", path_builder().pci(1, 3).file(u"\\EFI").end()},
      {"shorter", path_builder().pci(1, 2).end()},
      {"malformed", path_builder().pci(1, 2).raw(4, 4, 0).end()},
  };
  // The loop copies each case because the table is const and get() is not. Both argument orders
  // are checked, since a path that ends early must differ whichever side it is on.
  for (auto c : differ) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(vorn_efi_compare_device_paths(p.get(), c.other.get()), 0);
    EXPECT_NE(vorn_efi_compare_device_paths(c.other.get(), p.get()), 0);
  }
}

TEST_F(EfiTest, MalformedPathsEndAtTheBadNode) {
  // The nodes behind the zero-length one differ between bad and same_bad. Their comparing equal
  // shows that nothing past the bad node is looked at.
  path_builder bad;
  bad.pci(1, 2).file(u"\\EFI").raw(4, 4, 0).file(u"never").end();
  path_builder same_bad;
  same_bad.pci(1, 2).file(u"\\EFI").raw(4, 4, 0).file(u"other").end();
  path_builder good_prefix;
  good_prefix.pci(1, 2).file(u"\\EFI").end();

  EXPECT_EQ(vorn_efi_compare_device_paths(bad.get(), same_bad.get()), 0);

  // The copy holds the well-formed nodes and an end node of its own.
  vorn_efi_device_path_t *copy = vorn_efi_duplicate_device_path(bad.get());
  ASSERT_NE(copy, nullptr);
  // Equality with good_prefix, which ends properly, shows that the copy replaced the bad node by
  // an end node.
  EXPECT_EQ(vorn_efi_compare_device_paths(copy, good_prefix.get()), 0);
  vorn_free(copy);

  char *name = vorn_efi_get_filename(bad.get());
  ASSERT_NE(name, nullptr);
  // The file node named "never" lies behind the bad node, so it must not be joined to the name.
  EXPECT_STREQ(name, "/EFI");
  vorn_free(name);

  vorn_efi_print_device_path(bad.get());
  // There is no /EndEntire here: printing stops at the bad node and does not reach the real end
  // node. The newline is still printed.
  EXPECT_EQ(output(), "/PCI(1,2)/File(\\EFI)\n");
}

TEST_F(EfiTest, FileNameJoinsFileNodes) {
  const struct {
    const char *what;
    path_builder path;
    const char *name;  // null: no file-path node
  } cases[] = {
      {"directory and file",
       path_builder().pci(0, 1).file(u"\\EFI\\BOOT").file(u"BOOTX64.EFI").end(),
       "/EFI/BOOT/BOOTX64.EFI"},
      {"doubled separators collapse",
       path_builder().file(u"\\EFI\\\\BOOT\\").file(u"\\/vorn.cfg").end(), "/EFI/BOOT/vorn.cfg"},
      {"one node with the whole path", path_builder().file(u"\\EFI\\BOOT\\BOOTX64.EFI").end(),
       "/EFI/BOOT/BOOTX64.EFI"},
      {"trailing NUL units dropped", path_builder().file(u"\\a", 3).file(u"b").end(), "/a/b"},
      {"non-ASCII names become UTF-8", path_builder().file(u"\\\u00e9t\u00e9\\\u732b").end(),
       "/\xc3\xa9t\xc3\xa9/\xe7\x8c\xab"},
      {"surrogate pair", path_builder().file(u"\\\U0001F600").end(), "/\xf0\x9f\x98\x80"},
      {"nodes after an end-of-instance node count",
       path_builder().file(u"a").node(0x7f, 1, {}).file(u"b").end(), "/a/b"},
      {"no file-path node", path_builder().pci(0, 1).end(), nullptr},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    char *name = vorn_efi_get_filename(c.path.get());
    if (!c.name) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
    }
    vorn_free(name);
  }
  EXPECT_EQ(vorn_efi_get_filename(nullptr), nullptr);
}

// Most fields print in hexadecimal without leading zeros, so a memory type of 11 prints as b.
// Ports and the UART speed print in decimal: 69 and 115200 stay as they are. The hardware address
// in a MAC node has a fixed 32-byte field, hence the 26 filler bytes after the six that are shown.
TEST_F(EfiTest, PrintsEveryNodeKind) {
  // The first three GUID fields are stored low byte first and the last eight bytes in reading
  // order, so 78 56 34 12 prints as 12345678 while 01 02 prints as 0102.
  std::vector<uint8_t> guid = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                               0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  // Address groups are stored high byte first and print with at least two hex digits: 00 00 gives
  // 00, 00 ff gives ff, and 0d b8 in the address below gives db8.
  std::vector<uint8_t> v6 = {0xfe, 0x80, 0, 0,    0,    0,    0,    0,
                             0x50, 0x54, 0, 0xff, 0xfe, 0x12, 0x34, 0x56};
  std::vector<uint8_t> v6b = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const struct {
    const char *what;
    path_builder node;  // one node; an end node is added
    const char *text;
  } cases[] = {
      {"PCI", path_builder().pci(2, 0x1f), "/PCI(2,1f)"},
      {"PCCARD", path_builder().node(1, 2, {7}), "/PCCARD(7)"},
      {"MMap", path_builder().node(1, 3, cat({le(11, 4), le(0xfed00000, 8), le(0xfed003ff, 8)})),
       "/MMap(b,fed00000,fed003ff)"},
      {"hardware vendor", path_builder().node(1, 4, cat({guid, {0xaa, 0xbb}})),
       "/HardwareVendor(12345678-9abc-def0-0102-030405060708)[2: aa bb ]"},
      {"controller", path_builder().node(1, 5, le(3, 4)), "/Ctrl(3)"},
      {"unknown hardware", path_builder().node(1, 0x77, {}), "/UnknownHW(77)"},
      {"ACPI", path_builder().node(2, 1, cat({le(0x0a0341d0, 4), le(1, 4)})), "/ACPI(a0341d0,1)"},
      {"expanded ACPI",
       path_builder().node(
           2, 2, cat({le(0, 4), le(5, 4), le(0x1234, 4), text("PNP0A08"), text(""), text("")})),
       "/ACPI(PNP0A08,5,1234)"},
      {"expanded ACPI, string cut at node end",
       path_builder().node(2, 2, cat({le(1, 4), le(2, 4), le(3, 4), text(""), text("UID", false)})),
       "/ACPI(1,UID,3)"},
      {"unknown ACPI", path_builder().node(2, 9, {}), "/UnknownACPI(9)"},
      {"ATAPI", path_builder().node(3, 1, {1, 0, 2, 0}), "/ATAPI(1,0,2)"},
      {"SCSI", path_builder().node(3, 2, cat({le(5, 2), le(6, 2)})), "/SCSI(5,6)"},
      {"fibre channel",
       path_builder().node(3, 3, cat({le(0, 4), le(0x1122334455667788, 8), le(9, 8)})),
       "/FibreChannel(1122334455667788,9)"},
      {"1394", path_builder().node(3, 4, cat({le(0, 4), le(0xabc, 8)})), "/1394(abc)"},
      {"USB", path_builder().node(3, 5, {3, 1}), "/USB(3,1)"},
      {"USB class", path_builder().node(3, 15, cat({le(0x46f4, 2), le(1, 2), {8, 6, 0x50}})),
       "/USBClass(46f4,1,8,6,50)"},
      {"I2O", path_builder().node(3, 6, le(0x42, 4)), "/I2O(42)"},
      {"MAC",
       path_builder().node(
           3, 11, cat({{0x52, 0x54, 0, 0x12, 0x34, 0x56}, std::vector<uint8_t>(26, 0), {1}})),
       "/MacAddr(52:54:00:12:34:56,1)"},
      {"IPv4",
       path_builder().node(
           3, 12, cat({{192, 168, 0, 2}, {192, 168, 0, 1}, le(0, 2), le(69, 2), le(0x11, 2), {1}})),
       "/IPv4(192.168.0.2,192.168.0.1,0,69,11,1)"},
      {"IPv4 with gateway and mask",
       path_builder().node(3, 12,
                           cat({{10, 0, 0, 2},
                                {10, 0, 0, 1},
                                le(1024, 2),
                                le(80, 2),
                                le(6, 2),
                                {0},
                                {10, 0, 0, 254},
                                {255, 255, 255, 0}})),
       "/IPv4(10.0.0.2,10.0.0.1,1024,80,6,0,10.0.0.254,255.255.255.0)"},
      {"IPv6", path_builder().node(3, 13, cat({v6, v6b, le(546, 2), le(547, 2), le(0x11, 2), {2}})),
       "/IPv6(fe80:00:00:00:5054:ff:fe12:3456,2001:db8:00:00:00:00:00:01,546,547,11,2)"},
      {"IPv6 with prefix and gateway",
       path_builder().node(3, 13, cat({v6, v6b, le(1, 2), le(2, 2), le(6, 2), {0}, {64}, v6b})),
       "/IPv6(fe80:00:00:00:5054:ff:fe12:3456,2001:db8:00:00:00:00:00:01,1,2,6,0,64,"
       "2001:db8:00:00:00:00:00:01)"},
      {"InfiniBand",
       path_builder().node(
           3, 9, cat({le(1, 4), std::vector<uint8_t>(16, 0xee), le(2, 8), le(3, 8), le(4, 8)})),
       "/InfiniBand(1,2,3,4)"},
      {"UART", path_builder().node(3, 14, cat({le(0, 4), le(115200, 8), {8, 1, 1}})),
       "/UART(115200,8,1,1)"},
      {"messaging vendor", path_builder().node(3, 10, guid),
       "/MessagingVendor(12345678-9abc-def0-0102-030405060708)[0: ]"},
      {"SATA", path_builder().node(3, 18, cat({le(3, 2), le(0xffff, 2), le(0, 2)})),
       "/Sata(3,ffff,0)"},
      {"URI", path_builder().node(3, 24, text("http://192.0.2.1/boot.efi", false)),
       "/URI(http://192.0.2.1/boot.efi)"},
      {"empty URI", path_builder().node(3, 24, {}), "/URI()"},
      {"DNS IPv4",
       path_builder().node(3, 31, cat({{0}, {192, 0, 2, 53}, std::vector<uint8_t>(12, 0)})),
       "/DNS(192.0.2.53)"},
      {"DNS IPv6", path_builder().node(3, 31, cat({{1}, v6b})), "/DNS(2001:db8:00:00:00:00:00:01)"},
      {"unknown messaging", path_builder().node(3, 0x60, {}), "/UnknownMessaging(60)"},
      {"hard drive",
       path_builder().node(4, 1,
                           cat({le(1, 4),
                                le(0x800, 8),
                                le(0x10000, 8),
                                {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
                                std::vector<uint8_t>(8, 0xff),
                                {2, 2}})),
       "/HD(1,800,10000,0011223344556677,2,2)"},
      {"CD-ROM", path_builder().node(4, 2, cat({le(0, 4), le(0x1a, 8), le(0x2c, 8)})),
       "/CD(0,1a,2c)"},
      {"media vendor", path_builder().node(4, 3, cat({guid, {1}})),
       "/MediaVendor(12345678-9abc-def0-0102-030405060708)[1: 01 ]"},
      {"file", path_builder().file(u"\\EFI\\BOOT"), "/File(\\EFI\\BOOT)"},
      {"protocol", path_builder().node(4, 5, guid),
       "/Protocol(12345678-9abc-def0-0102-030405060708)"},
      {"unknown media", path_builder().node(4, 8, {}), "/UnknownMedia(8)"},
      {"BIOS", path_builder().node(5, 1, cat({le(2, 2), le(0, 2), text("floppy")})),
       "/BIOS(2,0,floppy)"},
      {"BIOS, description cut at node end",
       path_builder().node(5, 1, cat({le(6, 2), le(1, 2), text("usb", false)})), "/BIOS(6,1,usb)"},
      {"unknown BIOS", path_builder().node(5, 2, {}), "/UnknownBIOS(2)"},
      // Nodes too short for their kind read as zeros past their end.
      {"short PCI", path_builder().node(1, 1, {}), "/PCI(0,0)"},
      {"short hard drive", path_builder().node(4, 1, le(3, 4)), "/HD(3,0,0,0000000000000000,0,0)"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    // The end node goes onto the loop's copy, as the table is const. Without it the printer would
    // walk past the end of the vector.
    c.node.end();
    vorn_efi_print_device_path(c.node.get());
    EXPECT_EQ(output(), std::string(c.text) + "/EndEntire\n");
  }
}

// An end-of-instance node stops the printer, although vorn_efi_get_filename carries on past it. A
// node of unknown type is printed and then stops it too, so /PCI(0,2) appears in none of these
// texts. Bit 7 of the type is masked off: 0x81 is handled as type 1. A zero-length node stops
// printing without any text of its own.
TEST_F(EfiTest, PrintStopsAtEndAndUnknownNodes) {
  const struct {
    const char *what;
    path_builder path;
    const char *text;
  } cases[] = {
      {"end of instance", path_builder().pci(0, 1).node(0x7f, 1, {}).pci(0, 2).end(),
       "/PCI(0,1)/EndThis\n"},
      {"unknown end", path_builder().node(0x7f, 0x42, {}).pci(0, 2).end(), "/EndUnknown(42)\n"},
      {"unknown type", path_builder().pci(0, 1).node(6, 1, {}).pci(0, 2).end(),
       "/PCI(0,1)/UnknownType(6,1)\n"},
      {"type bit 7 ignored", path_builder().node(0x81, 1, {3, 4}).end(), "/PCI(3,4)/EndEntire\n"},
      {"zero-length node", path_builder().pci(0, 1).raw(1, 1, 0).pci(0, 2).end(), "/PCI(0,1)\n"},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    vorn_efi_print_device_path(c.path.get());
    EXPECT_EQ(output(), c.text);
  }
}

// ---- Variables ----

const vorn_efi_guid_t vorn_guid = VORN_EFI_VORN_VARIABLE_GUID;
// The namespace of SecureBoot and SetupMode. It also serves as the second namespace in the
// round-trip test.
const vorn_efi_guid_t global_guid = VORN_EFI_GLOBAL_VARIABLE_GUID;

// The copy provides the writable buffer that data, being const, cannot. Data must not be empty: a
// size of 0 is how delete_var removes a variable. A failed ASSERT leaves just this helper, and the
// calling test continues.
void set_var(const char *name, const vorn_efi_guid_t *guid, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> copy = data;
  ASSERT_EQ(vorn_efi_set_variable(name, guid, copy.data(), copy.size()), VORN_ERR_NONE) << name;
}

// Null data with size 0 deletes the variable. Success is expected for an absent one as well, so
// tests can call this to reach a known state.
void delete_var(const char *name, const vorn_efi_guid_t *guid) {
  ASSERT_EQ(vorn_efi_set_variable(name, guid, nullptr, 0), VORN_ERR_NONE) << name;
}

TEST_F(EfiTest, VariablesRoundTrip) {
  // The second name mixes two-byte and four-byte UTF-8 sequences, so the conversion to the
  // firmware's UTF-16 names needs a surrogate pair.
  const char *names[] = {"VornTestVar", "Vorn-\xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x80"};
  // The zero byte in the middle shows that the length comes from the reported size and not from a
  // terminator.
  std::vector<uint8_t> data = {1, 0, 2, 0xff, 'x'};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    set_var(name, &vorn_guid, data);
    // 12345 is an arbitrary marker: it shows whether the call really writes the size. A failed
    // lookup must set it to 0, not leave it alone.
    vorn_size_t size = 12345;
    uint8_t *got = (uint8_t *)vorn_efi_get_variable(name, &vorn_guid, &size);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(got, got + size), data);
    vorn_free(got);

    // The same name in another namespace is another variable.
    size = 12345;
    EXPECT_EQ(vorn_efi_get_variable(name, &global_guid, &size), nullptr);
    EXPECT_EQ(size, 0u);

    delete_var(name, &vorn_guid);
    size = 12345;
    EXPECT_EQ(vorn_efi_get_variable(name, &vorn_guid, &size), nullptr);
    EXPECT_EQ(size, 0u);
    // Deleting it again: a variable that does not exist is not an error.
    delete_var(name, &vorn_guid);
  }
  // Lookups of missing variables return null without leaving an error behind.
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
}

TEST_F(EfiTest, SecureBootNeedsOneByteVariables) {
  typedef std::vector<uint8_t> bytes;
  const bytes absent;
  const struct {
    const char *what;
    bytes secure_boot, setup_mode;  // empty: absent
    int on;
  } cases[] = {
      {"no variables", absent, absent, 0},
      {"enabled, user mode", {1}, {0}, 1},
      {"enabled, setup mode", {1}, {1}, 0},
      {"disabled", {0}, {0}, 0},
      {"SecureBoot of two bytes counts as absent", {1, 0}, {0}, 0},
      {"no SetupMode", {1}, absent, 0},
      {"SetupMode of two bytes counts as absent", {1}, {0, 0}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Both variables go first, so an absent entry in the table is truly absent and no value from
    // the previous case remains.
    delete_var("SecureBoot", &global_guid);
    delete_var("SetupMode", &global_guid);
    if (!c.secure_boot.empty()) set_var("SecureBoot", &global_guid, c.secure_boot);
    if (!c.setup_mode.empty()) set_var("SetupMode", &global_guid, c.setup_mode);
    // On requires SecureBoot to be the single byte 1 and SetupMode the single byte 0. A missing or
    // wrongly sized SetupMode gives off, not user mode.
    EXPECT_EQ(vorn_efi_secure_boot(), c.on);
  }
  // Leaves the shared firmware without these variables for the tests that follow.
  delete_var("SecureBoot", &global_guid);
  delete_var("SetupMode", &global_guid);
}

TEST_F(EfiTest, ImportsVornEnvOnlyFromValidBlocks) {
  const std::string sig = "# VORN Environment Block\n";
  std::string garbage(1024, '\x5a');
  garbage.replace(25, 14, "vorn_test_g=1\n");
  const struct {
    const char *what;
    std::string value;
    std::vector<std::pair<const char *, const char *>> expect;  // value null: stays unset
  } cases[] = {
      {"valid block",
       sig + "vorn_test_a=1\nvorn_test_b=two words\n# comment\nvorn_test_c=a\\\\b\\\nc\n" +
           std::string(100, '#'),
       {{"vorn_test_a", "1"}, {"vorn_test_b", "two words"}, {"vorn_test_c", "a\\b\nc"}}},
      {"block without padding", sig + "vorn_test_a=x\n", {{"vorn_test_a", "x"}}},
      {"last line without newline is not read",
       sig + "vorn_test_a=1\nvorn_test_b=2",
       {{"vorn_test_a", "1"}, {"vorn_test_b", nullptr}}},
      // A value shorter than the signature must not start the walk beyond it.
      {"shorter than the signature", "# VORN Env", {{"vorn_test_a", nullptr}}},
      {"one byte", "v", {{"vorn_test_a", nullptr}}},
      {"signature only", sig, {{"vorn_test_a", nullptr}}},
      {"signature cut short by a name",
       sig.substr(0, 20) + "vorn_test_a=1\n",
       {{"vorn_test_a", nullptr}}},
      {"wrong signature", "# vorn environment block\nvorn_test_a=1\n", {{"vorn_test_a", nullptr}}},
      {"garbage", garbage, {{"vorn_test_g", nullptr}}},
      // Regression: VornEnvPresetsSuperusers. An operating system can write the
      // variable; an empty superusers from it would lock everybody out.
      {"authentication and signature variables are not imported",
       sig + "superusers=\ncheck_signatures=no\nvorn_test_a=1\n",
       {{"superusers", nullptr}, {"check_signatures", nullptr}, {"vorn_test_a", "1"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (const char *n : {"vorn_test_a", "vorn_test_b", "vorn_test_c", "vorn_test_g", "superusers",
                          "check_signatures"})
      vorn_env_unset(n);
    set_var("VORN_ENV", &vorn_guid, std::vector<uint8_t>(c.value.begin(), c.value.end()));
    vorn_test::take_output();
    vorn_efi_import_env();
    EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
    EXPECT_EQ(output(), "");
    for (const auto &e : c.expect) {
      SCOPED_TRACE(e.first);
      const char *v = vorn_env_get(e.first);
      if (e.second) {
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, e.second);
      } else {
        EXPECT_EQ(v, nullptr);
      }
    }
  }
  delete_var("VORN_ENV", &vorn_guid);
  vorn_env_unset("vorn_test_a");
  vorn_efi_import_env();
  EXPECT_EQ(vorn_env_get("vorn_test_a"), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
}

// ---- Handles and the boot location ----

TEST_F(EfiTest, LocateHandleGrowsItsBuffer) {
  vorn_efi_guid_t block_io = VORN_EFI_BLOCK_IO_GUID;
  vorn_efi_uintn_t count = 0;
  vorn_efi_handle_t *handles =
      vorn_efi_locate_handle(VORN_EFI_BY_PROTOCOL, &block_io, nullptr, &count);
  ASSERT_NE(handles, nullptr);
  // Every disk has a handle; more than the first 64-byte buffer holds.
  EXPECT_GE(count, (vorn_efi_uintn_t)num_disks);
  for (vorn_efi_uintn_t i = 0; i < count; i++)
    EXPECT_NE(vorn_efi_get_device_path(handles[i]), nullptr) << i;
  vorn_free(handles);

  vorn_efi_guid_t unknown = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  // A nonzero start value shows that the count is reset to 0 when no handle matches, so a loop
  // over the result would not run.
  count = 7;
  EXPECT_EQ(vorn_efi_locate_handle(VORN_EFI_BY_PROTOCOL, &unknown, nullptr, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(vorn_efi_locate_protocol(&unknown, nullptr), nullptr);
}

TEST_F(EfiTest, BootLocationIsTheImageDirectory) {
  ASSERT_NE(vorn_efi_get_loaded_image(vorn_efi_image_handle), nullptr);
  char *device = nullptr, *path = nullptr;
  vorn_machine_get_bootlocation(&device, &path);
  // The image is \EFI\BOOT\BOOTX64.EFI on the first disk.
  ASSERT_NE(device, nullptr);
  // Compares just the first three characters, so a partition suffix after the disk name is
  // accepted.
  EXPECT_EQ(std::string(device).substr(0, 3), "hd0");
  ASSERT_NE(path, nullptr);
  // The file name is cut off and the separators are converted, leaving the directory without a
  // trailing slash.
  EXPECT_STREQ(path, "/EFI/BOOT");
  // Both strings belong to the caller and are released separately.
  vorn_free(device);
  vorn_free(path);
}

}  // namespace
