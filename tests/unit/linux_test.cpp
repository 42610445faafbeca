// SPDX-License-Identifier: GPL-3.0-or-later
// The Linux loader up to the jump: header checks, placement, the zero page and
// the command line, initrd layout, the initrd assembler's newc archives (read
// back by cpio), secure-boot refusals, errors and the release of everything a
// failed command took. The hand-over itself is recorded by the simulated
// firmware instead of being carried out.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "simfw.h"
#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/command.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/efi/efi.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/mod/linux.h>
#include <vorn/mod/loader.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/verify.h>

#include "kern/kern.h"

namespace {

using vorn_test::bytes_t;
using vorn_test::ends_with;
using vorn_test::sh;

// ---- A synthetic bzImage ----

struct kernel_spec {
  unsigned setup_sects = 4;
  uint16_t boot_flag = 0xaa55;
  uint8_t jump = 0x6a;  // the setup header ends at 0x202 + this
  uint16_t version = 0x020f;
  uint16_t xloadflags = 0x0b;  // 64-bit entry, above 4 GiB, 64-bit handover
  uint32_t cmdline_size = 2047;
  uint64_t pref_address = 0x1000000;
  uint32_t init_size = 0x40000;
  uint32_t handover_offset = 0x190;
  size_t pm_size = 0x9000;  // the protected-mode part after the setup sectors
};

void put16(bytes_t &b, size_t off, uint16_t v) {
  for (int i = 0; i < 2; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}
void put32(bytes_t &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}
void put64(bytes_t &b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; i++)
    b[off + i] = (uint8_t)(v >> (8 * i));
}
uint32_t get32(const uint8_t *p, size_t off) {
  return (uint32_t)p[off] | (uint32_t)p[off + 1] << 8 | (uint32_t)p[off + 2] << 16 |
         (uint32_t)p[off + 3] << 24;
}

// Setup code is noise, the setup header zero but for its fields (as in a real
// kernel), and the protected-mode part a pattern that tells offsets apart.
bytes_t make_kernel(const kernel_spec &k) {
  size_t setup = ((size_t)k.setup_sects + 1) * 512;
  bytes_t b(setup + k.pm_size);
  for (size_t i = 0; i < setup; i++)
    b[i] = (uint8_t)(i * 7 + 3);
  size_t hdr_end = 0x202 + (size_t)k.jump;
  for (size_t i = 0x1f1; i < hdr_end && i < setup; i++)
    b[i] = 0;
  b[0x1f1] = (uint8_t)k.setup_sects;
  put16(b, 0x1fe, k.boot_flag);
  b[0x200] = 0xeb;
  b[0x201] = k.jump;
  memcpy(&b[0x202], "HdrS", 4);
  put16(b, 0x206, k.version);
  put16(b, 0x236, k.xloadflags);
  put32(b, 0x238, k.cmdline_size);
  put64(b, 0x258, k.pref_address);
  put32(b, 0x260, k.init_size);
  put32(b, 0x264, k.handover_offset);
  for (size_t i = 0; i < k.pm_size; i++)
    b[setup + i] = (uint8_t)(i * 13 + (i >> 9));
  return b;
}

// ---- A test disk whose filesystem serves files from memory ----

vorn_test::memfs fs("lxdisk", "lxtestfs", 97);
auto &files = fs.files;

void add_file(const std::string &name, const bytes_t &data) { fs.put(name, data); }
void add_file(const std::string &name, const std::string &text) { fs.put(name, text); }

std::string path(const std::string &name) { return fs.path(name); }
std::string as_string(const bytes_t &b) { return std::string(b.begin(), b.end()); }

// ---- Accounting: firmware pages and heap ----

uint64_t free_pages() {
  std::vector<uint8_t> map(1 << 16);
  vorn_efi_uintn_t size = map.size(), key = 0, desc = 0;
  uint32_t ver = 0;
  EXPECT_EQ(vorn_efi_get_memory_map(&size, (vorn_efi_memory_descriptor *)map.data(), &key, &desc,
                                    &ver),
            1);
  uint64_t pages = 0;
  for (vorn_efi_uintn_t off = 0; desc && off + desc <= size; off += desc) {
    const vorn_efi_memory_descriptor *d = (const vorn_efi_memory_descriptor *)&map[off];
    if (d->type == VORN_EFI_CONVENTIONAL_MEMORY)
      pages += d->num_pages;
  }
  return pages;
}

// Free heap bytes from the region free rings (not instrumented: the heap keeps
// free headers poisoned under the sanitizer).
__attribute__((no_sanitize("address"))) uint64_t heap_free() {
  vorn_disk_cache_invalidate_all();
  uint64_t total = 0;
  for (vorn_mm_region_t r = vorn_mm_base; r; r = r->next) {
    vorn_mm_header_t first = r->first;
    if (!first || first->magic != VORN_MM_FREE_MAGIC)
      continue;
    vorn_mm_header_t p = first;
    do {
      total += p->size;
      p = p->next;
    } while (p && p != first);
  }
  return total * VORN_MM_ALIGN;
}

// A 2 MiB-aligned address below 2 GiB with bytes free memory from it on.
uint64_t lowest_free_address(uint64_t bytes) {
  std::vector<uint8_t> map(1 << 16);
  vorn_efi_uintn_t size = map.size(), key = 0, desc = 0;
  uint32_t ver = 0;
  if (vorn_efi_get_memory_map(&size, (vorn_efi_memory_descriptor *)map.data(), &key, &desc,
                              &ver) != 1)
    return 0;
  for (vorn_efi_uintn_t off = 0; desc && off + desc <= size; off += desc) {
    const vorn_efi_memory_descriptor *d = (const vorn_efi_memory_descriptor *)&map[off];
    uint64_t start = (d->physical_start + 0x1fffff) & ~(uint64_t)0x1fffff;
    uint64_t end = d->physical_start + d->num_pages * 4096;
    if (d->type == VORN_EFI_CONVENTIONAL_MEMORY && start + bytes <= end && end <= 0x80000000)
      return start;
  }
  return 0;
}

struct accounts {
  uint64_t pages, heap;
  bool operator==(const accounts &o) const { return pages == o.pages && heap == o.heap; }
};
accounts snapshot() { return {free_pages(), heap_free()}; }
std::ostream &operator<<(std::ostream &os, const accounts &a) {
  return os << a.pages << " free pages, " << a.heap << " free heap bytes";
}

// ---- Shim lock protocol and secure boot ----

enum class shim_answer { accept, refuse };
shim_answer shim_mode;
std::vector<bytes_t> shim_seen;

// The shim's verify uses the platform's own calling convention.
vorn_efi_status_t test_shim_verify(void *buffer, uint32_t size) {
  shim_seen.emplace_back((uint8_t *)buffer, (uint8_t *)buffer + size);
  return shim_mode == shim_answer::accept ? VORN_EFI_SUCCESS : VORN_EFI_SECURITY_VIOLATION;
}
vorn_efi_shim_lock_protocol_t test_shim = {test_shim_verify};
vorn_efi_handle_t shim_handle;

void install_shim(shim_answer answer) {
  shim_mode = answer;
  shim_seen.clear();
  vorn_efi_guid_t guid = VORN_EFI_SHIM_LOCK_GUID;
  ASSERT_EQ(vorn_efi_call(vorn_efi_bs()->install_protocol_interface, &shim_handle, &guid, 0,
                          &test_shim),
            VORN_EFI_SUCCESS);
}
void remove_shim() {
  if (!shim_handle)
    return;
  vorn_efi_guid_t guid = VORN_EFI_SHIM_LOCK_GUID;
  EXPECT_EQ(vorn_efi_call(vorn_efi_bs()->uninstall_protocol_interface, shim_handle, &guid,
                          &test_shim),
            VORN_EFI_SUCCESS);
  shim_handle = nullptr;
}

void set_secure_boot(int secure_boot, int setup_mode) {
  vorn_efi_guid_t global = VORN_EFI_GLOBAL_VARIABLE_GUID;
  uint8_t sb = (uint8_t)secure_boot, sm = (uint8_t)setup_mode;
  ASSERT_EQ(vorn_efi_set_variable("SecureBoot", &global, &sb, 1), VORN_ERR_NONE);
  ASSERT_EQ(vorn_efi_set_variable("SetupMode", &global, &sm, 1), VORN_ERR_NONE);
}
void clear_secure_boot() {
  vorn_efi_guid_t global = VORN_EFI_GLOBAL_VARIABLE_GUID;
  (void)vorn_efi_set_variable("SecureBoot", &global, nullptr, 0);
  (void)vorn_efi_set_variable("SetupMode", &global, nullptr, 0);
  vorn_errno = VORN_ERR_NONE;
}

// ---- A verifier that sees the command lines ----

std::vector<std::string> verified_strings;
bool refuse_strings;
vorn_err_t ver_init(vorn_file_t, vorn_file_type_t, void **, uint32_t *flags) {
  *flags = VORN_VERIFY_FLAGS_SKIP_VERIFICATION;
  return VORN_ERR_NONE;
}
vorn_err_t ver_string(char *s, vorn_verify_string_type_t type) {
  if (type == VORN_VERIFY_KERNEL_CMDLINE)
    verified_strings.push_back(s);
  return refuse_strings ? vorn_error(VORN_ERR_ACCESS_DENIED, "command line not allowed")
                        : VORN_ERR_NONE;
}
struct vorn_file_verifier test_verifier = {
    .name = "lxtest", .init = ver_init, .verify_string = ver_string};

// ---- The fixture ----

const kernel_spec good_spec;
bytes_t good_kernel;

// The zero page of the kernel loaded last.
const uint8_t *zero_page() { return (const uint8_t *)vorn_linux_params; }
std::string cmdline_of_loaded() {
  const uint8_t *zp = zero_page();
  if (!zp)
    return "<no kernel>";
  return (const char *)(uintptr_t)get32(zp, 0x228);
}
const uint8_t *kernel_memory() {
  return zero_page() ? (const uint8_t *)(uintptr_t)get32(zero_page(), 0x214) : nullptr;
}
bytes_t ramdisk() {
  const uint8_t *zp = zero_page();
  if (!zp)
    return {};
  const uint8_t *p = (const uint8_t *)(uintptr_t)get32(zp, 0x218);
  return p ? bytes_t(p, p + get32(zp, 0x21c)) : bytes_t();
}

struct run_result {
  vorn_err_t err;
  std::string msg;
};
run_result run(const std::string &line) {
  vorn_err_t err = vorn_test::run(line.c_str());
  run_result r = {err, err ? vorn_errmsg : ""};
  vorn_errno = VORN_ERR_NONE;
  return r;
}

class LinuxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_test::init_module("linux");
    fs.register_all();
    vorn_verifier_register(&test_verifier);
    good_kernel = make_kernel(good_spec);
    add_file("/vmlinuz", good_kernel);
    // Warm-up: the heap grows to its working size on the first kernel, so
    // that the accounting of later tests compares like with like.
    // The bounce buffer of the initrd reads is made once and then kept.
    run("linux " + path("/vmlinuz"));
    run("initrd " + path("/vmlinuz"));
    vorn_loader_unset();
  }
  static void TearDownTestSuite() {
    vorn_verifier_unregister(&test_verifier);
    fs.unregister_all();
  }
  void SetUp() override {
    vorn_errno = VORN_ERR_NONE;
    verified_strings.clear();
    refuse_strings = false;
  }
  void TearDown() override {
    vorn_loader_unset();
    remove_shim();
    clear_secure_boot();
    vorn_errno = VORN_ERR_NONE;
  }
};

TEST_F(LinuxTest, LinuxPlacesKernelAndFillsZeroPage) {
  run_result r = run("linux " + path("/vmlinuz") + " root=/dev/sda1 console=ttyS0 quiet");
  ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  ASSERT_TRUE(vorn_loader_is_loaded());
  const uint8_t *zp = zero_page();
  ASSERT_NE(zp, nullptr);
  EXPECT_EQ((uintptr_t)zp % 4096, 0u);

  // The setup header is the file's, up to its end at 0x202 + the jump byte,
  // apart from the fields the loader writes.
  size_t hdr_end = 0x202 + good_kernel[0x201];
  for (size_t off = 0x1f1; off < hdr_end; off++) {
    bool written = (off >= 0x210 && off < 0x211) || (off >= 0x214 && off < 0x220) ||
                   (off >= 0x226 && off < 0x22c);
    if (!written) {
      EXPECT_EQ(zp[off], good_kernel[off]) << "header byte 0x" << std::hex << off;
    }
  }
  // Outside the header the block is zero, except the fields the loader sets.
  for (size_t off = 0; off < 4096; off++)
    if (off < 0x1f1 || off >= hdr_end) {
      EXPECT_EQ(zp[off], 0) << "zero-page byte 0x" << std::hex << off;
    }
  EXPECT_EQ(zp[0x210], 0x06);  // type_of_loader
  EXPECT_EQ(zp[0x226], 2);     // ext_loader_ver
  EXPECT_EQ(zp[0x227], 0);     // ext_loader_type
  EXPECT_EQ(get32(zp, 0x218), 0u);
  EXPECT_EQ(get32(zp, 0x21c), 0u);

  EXPECT_EQ(cmdline_of_loaded(),
            "BOOT_IMAGE=" + path("/vmlinuz") + " root=/dev/sda1 console=ttyS0 quiet");
  // The verifiers see the joined arguments.
  ASSERT_EQ(verified_strings.size(), 1u);
  EXPECT_EQ(verified_strings[0], path("/vmlinuz") + " root=/dev/sda1 console=ttyS0 quiet");

  // The protected-mode part, from (setup_sects + 1) * 512 on, is in kernel memory.
  const uint8_t *k = kernel_memory();
  ASSERT_NE(k, nullptr);
  size_t start = (good_spec.setup_sects + 1) * 512;
  EXPECT_EQ(memcmp(k, good_kernel.data() + start, good_spec.pm_size), 0);
  EXPECT_LT((uintptr_t)k + good_spec.init_size, 0x80000000u);
}

TEST_F(LinuxTest, BootHandsOverAtThe64BitEntry) {
  ASSERT_EQ(run("linux " + path("/vmlinuz") + " quiet").err, VORN_ERR_NONE);
  size_t before = simfw_handovers().size();
  vorn_efi_loaded_image_t *image = vorn_efi_get_loaded_image(vorn_efi_image_handle);
  ASSERT_NE(image, nullptr);
  void *own_base = image->image_base;

  run_result r = run("boot");
  // The simulated firmware returns from the hand-over, as a kernel that came back.
  EXPECT_EQ(r.err, VORN_ERR_BUG) << r.msg;
  std::vector<simfw_handover> h = simfw_handovers();
  ASSERT_EQ(h.size(), before + 1);
  uint64_t kernel = (uint64_t)(uintptr_t)kernel_memory();
  EXPECT_EQ(h.back().entry, kernel + good_spec.handover_offset + 512);
  EXPECT_EQ(h.back().params, (uint64_t)(uintptr_t)zero_page());
  EXPECT_EQ(h.back().image_handle, (uint64_t)(uintptr_t)vorn_efi_image_handle);
  EXPECT_EQ(h.back().system_table, (uint64_t)(uintptr_t)vorn_efi_system_table);
  // The kernel's stub finds itself through the loaded image; once the kernel
  // is back, this program is its own image again.
  EXPECT_EQ(h.back().image_base, kernel);
  EXPECT_EQ(image->image_base, own_base);
  // The loader stays set after a return, so boot can be tried again.
  EXPECT_TRUE(vorn_loader_is_loaded());
}

TEST_F(LinuxTest, CommandLineQuotingAndEscapes) {
  struct tcase {
    const char *what;
    std::vector<std::string> args;
    vorn_size_t capacity;
    std::string want;
  } cases[] = {
      {"quotes around spaces, backslash before a double quote",
       {"/vmlinuz", "ro", "a b", "q\"x"}, 256, "/vmlinuz ro \"a b\" q\\\"x"},
      {"hex escape copied as it is", {"x=\\x41\\x2f"}, 256, "x=\\x41\\x2f"},
      {"other backslashes and single quotes doubled", {"a\\b", "it's", "\\x4"}, 256,
       "a\\\\b it\\'s \\\\x4"},
      {"no argument", {}, 256, ""},
      {"an argument that does not fit drops it and the rest", {"abc", "defgh", "i"}, 9, "abc"},
      {"exactly full", {"abc", "de"}, 7, "abc de"},
      {"one byte: only the terminator", {"abc"}, 1, ""},
  };
  for (const tcase &c : cases) {
    std::vector<char *> argv;
    for (const std::string &a : c.args)
      argv.push_back(const_cast<char *>(a.c_str()));
    std::vector<char> buf(c.capacity + 8, '#');
    verified_strings.clear();
    EXPECT_EQ(vorn_create_loader_cmdline((int)argv.size(), argv.data(), buf.data(), c.capacity,
                                         VORN_VERIFY_KERNEL_CMDLINE),
              VORN_ERR_NONE)
        << c.what;
    EXPECT_EQ(std::string(buf.data()), c.want) << c.what;
    for (size_t i = c.capacity; i < buf.size(); i++)
      EXPECT_EQ(buf[i], '#') << c.what << ": written past the capacity";
    ASSERT_EQ(verified_strings.size(), 1u) << c.what;
    EXPECT_EQ(verified_strings[0], c.want) << c.what;
    if (c.capacity == 256) {
      EXPECT_EQ(vorn_loader_cmdline_size((int)argv.size(), argv.data()), c.want.size() + 1)
          << c.what;
    }
  }
}

TEST_F(LinuxTest, CommandLineLongerThanCapacityDropsWholeArguments) {
  kernel_spec k;
  k.cmdline_size = 40;
  add_file("/short-cmdline", make_kernel(k));
  ASSERT_EQ(run("linux " + path("/short-cmdline") + " aaaa bbbbbbbbbbbbbbbbbbbbb c").err,
            VORN_ERR_NONE);
  // 40 - 11 bytes for the arguments with their terminator: the file name and
  // "aaaa" fit, "bbb..." does not, and "c" after it is left out as well.
  std::string got = cmdline_of_loaded();
  EXPECT_EQ(got, "BOOT_IMAGE=" + path("/short-cmdline") + " aaaa");
  EXPECT_LE(got.size(), 40u);
}

// A header whose command-line capacity is smaller than "BOOT_IMAGE=" must not
// make the builder's capacity wrap around.
TEST_F(LinuxTest, TinyCmdlineSizeStillGivesATerminatedCommandLine) {
  kernel_spec k;
  k.cmdline_size = 5;
  add_file("/tiny-cmdline", make_kernel(k));
  ASSERT_EQ(run("linux " + path("/tiny-cmdline") + " root=/dev/sda1").err, VORN_ERR_NONE);
  EXPECT_EQ(cmdline_of_loaded(), "BOOT_IMAGE=");
}

TEST_F(LinuxTest, RefusedCommandLineEndsTheCommandAndFreesEverything) {
  accounts before = snapshot();
  refuse_strings = true;
  run_result r = run("linux " + path("/vmlinuz") + " init=/bin/sh");
  EXPECT_EQ(r.err, VORN_ERR_ACCESS_DENIED);
  EXPECT_FALSE(vorn_loader_is_loaded());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(LinuxTest, BadKernelsAreRefusedAndFreeWhatTheyTook) {
  auto with = [](auto change) {
    kernel_spec k;
    change(k);
    return make_kernel(k);
  };
  bytes_t truncated_setup = with([](kernel_spec &k) { k.setup_sects = 30; });
  truncated_setup.resize(0x1000);  // shorter than (30 + 1) * 512
  struct tcase {
    const char *name;
    bytes_t file;
    std::string msg;
  } cases[] = {
      {"/not-linux", bytes_t(4096, 'x'), "invalid magic number"},
      {"/empty", {}, "invalid magic number"},
      {"/tiny", bytes_t(good_kernel.begin(), good_kernel.begin() + 0x100), "invalid magic number"},
      {"/header-cut", bytes_t(good_kernel.begin(), good_kernel.begin() + 0x250),
       "invalid magic number"},
      {"/bad-flag", with([](kernel_spec &k) { k.boot_flag = 0x55aa; }), "invalid magic number"},
      {"/setup-65", with([](kernel_spec &k) { k.setup_sects = 65; }), "too many setup sectors"},
      {"/setup-cut", truncated_setup, "too many setup sectors"},
      {"/v20a", with([](kernel_spec &k) { k.version = 0x020a; }), "kernel too old"},
      {"/no-handover", with([](kernel_spec &k) { k.handover_offset = 0; }),
       "kernel doesn't support EFI handover"},
      {"/no-64", with([](kernel_spec &k) { k.xloadflags = 0x0a; }),
       "kernel doesn't support 64-bit CPUs"},
      // The entry is 0x200 + handover_offset into the protected-mode part;
      // this offset wraps a 32-bit sum to 0 and would send boot 4 GiB away.
      {"/handover-outside-kernel", with([](kernel_spec &k) { k.handover_offset = 0xfffffe00; }),
       "EFI handover entry lies outside the kernel"},
      {"/no-pm-part", with([](kernel_spec &k) { k.pm_size = 0; }),
       "EFI handover entry lies outside the kernel"},
  };
  for (const tcase &c : cases) {
    add_file(c.name, c.file);
    accounts before = snapshot();
    run_result r = run("linux " + path(c.name) + " quiet");
    EXPECT_EQ(r.err, VORN_ERR_BAD_OS) << c.name << ": " << r.msg;
    EXPECT_TRUE(ends_with(r.msg, c.msg)) << c.name << ": " << r.msg;
    EXPECT_FALSE(vorn_loader_is_loaded()) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
  // The machine can still load a kernel.
  EXPECT_EQ(run("linux " + path("/vmlinuz")).err, VORN_ERR_NONE);
}

TEST_F(LinuxTest, HeaderBoundariesAreAccepted) {
  struct tcase {
    const char *name;
    kernel_spec spec;
  } cases[] = {
      {"/v20b", [] { kernel_spec k; k.version = 0x020b; return k; }()},
      {"/setup-64", [] { kernel_spec k; k.setup_sects = 64; return k; }()},
      // The 64-bit handover entry is the last byte of the protected-mode part.
      {"/handover-last-byte",
       [] { kernel_spec k; k.pm_size = 0x200 + k.handover_offset + 1; return k; }()},
  };
  for (const tcase &c : cases) {
    add_file(c.name, make_kernel(c.spec));
    run_result r = run("linux " + path(c.name));
    EXPECT_EQ(r.err, VORN_ERR_NONE) << c.name << ": " << r.msg;
  }
}

TEST_F(LinuxTest, MissingOrUnreadableKernelFiles) {
  // Opens report sizes their reads do not reach.
  files["/cut-short"] = {.data = std::string(good_kernel.begin(), good_kernel.begin() + 4096),
                         .size = good_kernel.size()};
  files["/endless"] = {.data = std::string(good_kernel.begin(), good_kernel.end()),
                       .size = ~(uint64_t)0};
  struct tcase {
    std::string line;
    vorn_err_t err;
    std::string msg;
  } cases[] = {
      {"linux", VORN_ERR_BAD_ARGUMENT, "filename expected"},
      {"linux " + path("/nowhere"), VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"linux " + path("/cut-short"), VORN_ERR_FILE_READ_ERROR,
       "Can't read kernel " + path("/cut-short")},
      {"linux " + path("/endless"), VORN_ERR_OUT_OF_MEMORY, "cannot allocate kernel buffer"},
  };
  for (const tcase &c : cases) {
    accounts before = snapshot();
    run_result r = run(c.line);
    EXPECT_EQ(r.err, c.err) << c.line << ": " << r.msg;
    EXPECT_TRUE(ends_with(r.msg, c.msg)) << c.line << ": " << r.msg;
    EXPECT_EQ(snapshot(), before) << c.line;
  }
}

TEST_F(LinuxTest, PreferredAddressIsUsedWhenBelow2GiBAndFree) {
  // Allocations grow down from the top of memory, so the bottom of the lowest
  // free range is free.
  uint64_t pref = lowest_free_address(good_spec.init_size);
  ASSERT_NE(pref, 0u);
  kernel_spec at;
  at.pref_address = pref;
  add_file("/pref", make_kernel(at));
  ASSERT_EQ(run("linux " + path("/pref")).err, VORN_ERR_NONE);
  EXPECT_EQ((uint64_t)(uintptr_t)kernel_memory(), pref);

  kernel_spec top;
  top.pref_address = 0x7fffffff;
  add_file("/pref-top", make_kernel(top));
  ASSERT_EQ(run("linux " + path("/pref-top")).err, VORN_ERR_NONE);
  uint64_t k = (uint64_t)(uintptr_t)kernel_memory();
  EXPECT_NE(k, 0u);
  EXPECT_LT(k, 0x80000000u);
}

TEST_F(LinuxTest, ImageLargerThanInitSizeIsCopiedWhole) {
  kernel_spec k;
  k.init_size = 0x1000;
  k.pm_size = 0x5123;
  bytes_t file = make_kernel(k);
  add_file("/big-pm", file);
  ASSERT_EQ(run("linux " + path("/big-pm")).err, VORN_ERR_NONE);
  size_t start = (k.setup_sects + 1) * 512;
  EXPECT_EQ(memcmp(kernel_memory(), file.data() + start, k.pm_size), 0);
}

TEST_F(LinuxTest, SecondLinuxReleasesTheFirstAndAFailedOneLeavesNoKernel) {
  accounts none = snapshot();
  ASSERT_EQ(run("linux " + path("/vmlinuz") + " first").err, VORN_ERR_NONE);
  accounts one = snapshot();
  ASSERT_EQ(run("initrd " + path("/vmlinuz")).err, VORN_ERR_NONE);
  ASSERT_EQ(run("linux " + path("/vmlinuz") + " second").err, VORN_ERR_NONE);
  EXPECT_EQ(cmdline_of_loaded(), "BOOT_IMAGE=" + path("/vmlinuz") + " second");
  EXPECT_EQ(snapshot(), one);  // the first kernel and its ramdisk are gone

  add_file("/v20a", [] {
    kernel_spec k;
    k.version = 0x020a;
    return make_kernel(k);
  }());
  EXPECT_EQ(run("linux " + path("/v20a")).err, VORN_ERR_BAD_OS);
  EXPECT_FALSE(vorn_loader_is_loaded());
  EXPECT_EQ(run("boot").err, VORN_ERR_NO_KERNEL);
  EXPECT_EQ(snapshot(), none);
}

TEST_F(LinuxTest, InitrdsAreLaidOutBackToBackOnFourByteBoundaries) {
  add_file("/i5", std::string("AAAAA"));
  add_file("/i8", std::string("BBBBBBBB"));
  add_file("/i3", std::string("CCC"));
  ASSERT_EQ(run("linux " + path("/vmlinuz")).err, VORN_ERR_NONE);
  ASSERT_EQ(run("initrd " + path("/i5") + " " + path("/i8") + " " + path("/i3")).err,
            VORN_ERR_NONE);
  bytes_t want = {'A', 'A', 'A', 'A', 'A', 0, 0, 0, 'B', 'B', 'B', 'B',
                  'B', 'B', 'B', 'B', 'C', 'C', 'C', 0};
  EXPECT_EQ(ramdisk(), want);
  EXPECT_EQ(get32(zero_page(), 0x0c0), 0u);  // ext_ramdisk_image
  EXPECT_EQ(get32(zero_page(), 0x0c4), 0u);  // ext_ramdisk_size
  EXPECT_EQ((get32(zero_page(), 0x218) & 0xfff), 0u);

  // A later initrd command replaces the ramdisk; its memory is not kept twice.
  accounts with_first = snapshot();
  ASSERT_EQ(run("initrd " + path("/i8")).err, VORN_ERR_NONE);
  EXPECT_EQ(ramdisk(), bytes_t(8, 'B'));
  EXPECT_EQ(snapshot(), with_first);
}

TEST_F(LinuxTest, InitrdErrorsLeaveTheKernelWithoutARamdisk) {
  add_file("/i5", std::string("AAAAA"));
  files["/claims-more"] = {.data = std::string(100, 'z'), .size = 5000};
  files["/huge"] = {.data = std::string(), .size = (uint64_t)1 << 40};
  files["/unknown-size"] = {.data = std::string(), .size = ~(uint64_t)0};
  vorn_loader_unset();
  run_result first = run("initrd " + path("/i5"));
  EXPECT_EQ(first.err, VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(ends_with(first.msg, "you need to load the kernel first")) << first.msg;

  ASSERT_EQ(run("linux " + path("/vmlinuz")).err, VORN_ERR_NONE);
  accounts kernel_only = snapshot();
  struct tcase {
    std::string args;
    vorn_err_t err;
    std::string msg;
  } cases[] = {
      {"", VORN_ERR_BAD_ARGUMENT, "filename expected"},
      {path("/i5") + " " + path("/missing") + " " + path("/i5"), VORN_ERR_FILE_NOT_FOUND,
       "not found"},
      {path("/i5") + " " + path("/claims-more"), VORN_ERR_FILE_READ_ERROR,
       "premature end of file " + path("/claims-more")},
      {path("/huge"), VORN_ERR_OUT_OF_MEMORY, "can't allocate initrd"},
      {path("/i5") + " " + path("/unknown-size"), VORN_ERR_OUT_OF_MEMORY,
       "can't allocate initrd"},
  };
  for (const tcase &c : cases) {
    ASSERT_EQ(run("initrd " + path("/i5")).err, VORN_ERR_NONE);
    run_result r = run("initrd " + c.args);
    EXPECT_EQ(r.err, c.err) << c.args << ": " << r.msg;
    EXPECT_TRUE(ends_with(r.msg, c.msg)) << c.args << ": " << r.msg;
    EXPECT_TRUE(vorn_loader_is_loaded()) << c.args;
    if (c.args.empty())
      continue;  // nothing was tried: the earlier ramdisk stays
    EXPECT_EQ(get32(zero_page(), 0x218), 0u) << c.args;
    EXPECT_EQ(get32(zero_page(), 0x21c), 0u) << c.args;
    EXPECT_EQ(snapshot(), kernel_only) << c.args;
  }
}

// A small first initrd (a microcode update, say) must not make the reads of
// a large one that follows small.
TEST_F(LinuxTest, LargeInitrdAfterASmallOneIsReadInLargePieces) {
  const size_t big = good_kernel.size() * 3 + 12345;
  add_file("/ucode", std::string("UCODE"));
  add_file("/big-initrd", std::string(big, 'I'));
  ASSERT_EQ(run("linux " + path("/vmlinuz")).err, VORN_ERR_NONE);
  fs.reads.clear();
  ASSERT_EQ(run("initrd " + path("/ucode") + " " + path("/big-initrd")).err, VORN_ERR_NONE);
  size_t largest = 0;
  for (const vorn_test::memfs_read &r : fs.reads)
    largest = std::max(largest, r.len);
  EXPECT_EQ(largest, big);
  vorn_loader_unset();
}

TEST_F(LinuxTest, ShimDecidesAboutTheKernel) {
  accounts before = snapshot();
  install_shim(shim_answer::refuse);
  run_result r = run("linux " + path("/vmlinuz"));
  EXPECT_EQ(r.err, VORN_ERR_INVALID_COMMAND);
  EXPECT_TRUE(ends_with(r.msg, path("/vmlinuz") + " has invalid signature")) << r.msg;
  // The shim saw exactly the file, and nothing was allocated for it.
  ASSERT_EQ(shim_seen.size(), 1u);
  EXPECT_EQ(shim_seen[0], good_kernel);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(vorn_loader_is_loaded());
  EXPECT_EQ(vorn_linuxefi_secure_validate(good_kernel.data(), (uint32_t)good_kernel.size()), -1);
  remove_shim();

  install_shim(shim_answer::accept);
  EXPECT_EQ(run("linux " + path("/vmlinuz")).err, VORN_ERR_NONE);
  EXPECT_EQ(shim_seen.size(), 1u);
  EXPECT_EQ(vorn_linuxefi_secure_validate(good_kernel.data(), (uint32_t)good_kernel.size()), 1);
}

TEST_F(LinuxTest, FirmwareSecureBootWithoutShimRefusesTheKernel) {
  struct tcase {
    int secure_boot, setup_mode;
    bool refused;
  } cases[] = {{1, 0, true}, {1, 1, false}, {0, 0, false}};
  for (const tcase &c : cases) {
    set_secure_boot(c.secure_boot, c.setup_mode);
    accounts before = snapshot();
    run_result r = run("linux " + path("/vmlinuz"));
    if (c.refused) {
      EXPECT_EQ(r.err, VORN_ERR_INVALID_COMMAND) << c.secure_boot << c.setup_mode;
      EXPECT_TRUE(ends_with(r.msg, "has invalid signature")) << r.msg;
      EXPECT_EQ(snapshot(), before);
    } else {
      EXPECT_EQ(r.err, VORN_ERR_NONE) << c.secure_boot << c.setup_mode << ": " << r.msg;
    }
    vorn_loader_unset();
    clear_secure_boot();
  }
}

TEST_F(LinuxTest, ModuleFilesAreRefusedUnderSecureBoot) {
  const char *build = getenv("VORN_BUILD_DIR");
  bytes_t image = vorn_test::read_host(std::string(build ? build : ".") +
                                       "/testmods/dltest_base.mod");
  if (image.empty())
    GTEST_SKIP() << "the loader's test modules are not built";
  add_file("/dltest_base.mod", image);
  ASSERT_EQ(vorn_dl_get("dltest_base"), nullptr);
  set_secure_boot(1, 0);
  // The refusal is a failure of the command, not a silent success.
  auto refused = run("insmod " + path("/dltest_base.mod"));
  EXPECT_EQ(refused.err, VORN_ERR_ACCESS_DENIED);
  EXPECT_NE(refused.msg.find("secure boot forbids loading module"), std::string::npos) << refused.msg;
  EXPECT_EQ(vorn_dl_get("dltest_base"), nullptr);
  // The same file loads once secure boot is off.
  clear_secure_boot();
  EXPECT_EQ(run("insmod " + path("/dltest_base.mod")).err, VORN_ERR_NONE);
  EXPECT_NE(vorn_dl_get("dltest_base"), nullptr);
}

// ---- The initrd assembler ----

// Walks concatenated newc archives as the kernel does and returns
// "name:mode:size" for every entry (trailers included) and "data:N" for
// bytes that are not archive entries.
// With strict set, every header must be as this loader writes them: lower-case
// hexadecimal and one link.
std::vector<std::string> walk_newc(const bytes_t &b, bool strict) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < b.size()) {
    // Zeros between archives are skipped in steps of 4, as the kernel does.
    if (b.size() - pos >= 4 && !b[pos] && !b[pos + 1] && !b[pos + 2] && !b[pos + 3]) {
      pos += 4;
      continue;
    }
    if (b.size() - pos < 110 || memcmp(&b[pos], "070701", 6) != 0) {
      out.push_back("data:" + std::to_string(b.size() - pos));
      break;
    }
    auto field = [&](int i) {
      std::string hex((const char *)&b[pos + 6 + i * 8], 8);
      for (char c : hex)
        EXPECT_TRUE(!strict || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << hex;
      return (uint32_t)std::stoul(hex, nullptr, 16);
    };
    uint32_t mode = field(1), nlink = field(4), size = field(6), namesize = field(11);
    EXPECT_TRUE(!strict || nlink == 1u) << nlink;
    std::string name((const char *)&b[pos + 110], namesize ? namesize - 1 : 0);
    EXPECT_EQ(b[pos + 110 + namesize - 1], 0) << name << ": name without its NUL";
    char m[16];
    snprintf(m, sizeof m, "%o", mode);
    out.push_back(name + ":" + m + ":" + std::to_string(size));
    pos += (110 + namesize + 3) & ~(size_t)3;
    pos = (pos + size + 3) & ~(size_t)3;
  }
  return out;
}

struct assembled {
  vorn_err_t err;
  std::string msg;
  bytes_t data;
};
// Runs the assembler into a buffer with guard bytes after the measured size.
assembled assemble(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  vorn_initrd_context ctx;
  vorn_errno = VORN_ERR_NONE;
  assembled r = {vorn_initrd_init((int)argv.size(), argv.data(), &ctx), "", {}};
  if (r.err) {
    r.msg = vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
    return r;
  }
  vorn_size_t size = vorn_get_initrd_size(&ctx);
  bytes_t buf(size + 64, 0xee);
  r.err = vorn_initrd_load(&ctx, argv.data(), buf.data());
  if (r.err) {
    r.msg = vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
    return r;
  }
  vorn_initrd_close(&ctx);
  for (size_t i = size; i < buf.size(); i++)
    EXPECT_EQ(buf[i], 0xee) << "written past the measured size at +" << (i - size);
  buf.resize(size);
  r.data = buf;
  return r;
}

TEST_F(LinuxTest, InitrdAssemblerWithoutNamesMatchesTheInitrdLayout) {
  add_file("/i5", std::string("AAAAA"));
  add_file("/i8", std::string("BBBBBBBB"));
  add_file("/i3", std::string("CCC"));
  assembled a = assemble({path("/i5"), path("/i8"), path("/i3")});
  ASSERT_EQ(a.err, VORN_ERR_NONE) << a.msg;
  ASSERT_EQ(run("linux " + path("/vmlinuz")).err, VORN_ERR_NONE);
  ASSERT_EQ(run("initrd " + path("/i5") + " " + path("/i8") + " " + path("/i3")).err,
            VORN_ERR_NONE);
  EXPECT_EQ(a.data, ramdisk());
}

TEST_F(LinuxTest, InitrdAssemblerNamedEntriesExtractWithCpio) {
  if (!vorn_test::have_tool("cpio"))
    GTEST_SKIP() << "no cpio";
  std::string dir = vorn_test::scratch_dir() + "/newc";
  ASSERT_TRUE(sh("rm -rf '" + dir + "' && mkdir -p '" + dir + "/src/inner'"));
  add_file("/conf", std::string("key=value\n"));
  add_file("/odd", std::string("odd-length!"));
  bytes_t blob(70001);
  for (size_t i = 0; i < blob.size(); i++)
    blob[i] = (uint8_t)(i * 31 + (i >> 7));
  add_file("/blob", blob);
  // An ordinary archive made by cpio, to follow a run of named entries.
  vorn_test::write_host(dir + "/src/inner/plain.txt", bytes_t{'p', 'l', 'a', 'i', 'n'});
  ASSERT_TRUE(sh("cd '" + dir + "/src' && find inner | cpio -o -H newc --quiet > ../inner.cpio"));
  add_file("/inner.cpio", vorn_test::read_host(dir + "/inner.cpio"));

  assembled a = assemble({"newc:etc/conf.txt:" + path("/conf"),
                          "newc://etc/deep/er/odd.bin:" + path("/odd"),
                          "newc:blob.bin:" + path("/blob"), path("/inner.cpio"),
                          "newc:etc/late.txt:" + path("/conf")});
  ASSERT_EQ(a.err, VORN_ERR_NONE) << a.msg;

  // Every entry in order, the directories once per run, a trailer closing
  // each run; the plain archive's own entries in between.
  std::vector<std::string> want = {
      "etc:40777:0",          "etc/conf.txt:100777:10", "etc/deep:40777:0",
      "etc/deep/er:40777:0",  "etc/deep/er/odd.bin:100777:11",
      "blob.bin:100777:70001", "TRAILER!!!:0:0",        "inner:40755:0",
      "inner/plain.txt:100644:5", "TRAILER!!!:0:0",     "etc:40777:0",
      "etc/late.txt:100777:10", "TRAILER!!!:0:0"};
  EXPECT_EQ(walk_newc(a.data, false), want);

  // The host's cpio extracts the first archive to the same bytes.
  vorn_test::write_host(dir + "/out.cpio", a.data);
  ASSERT_TRUE(
      sh("mkdir -p '" + dir + "/x' && cd '" + dir + "/x' && cpio -idm --quiet < ../out.cpio"));
  EXPECT_EQ(as_string(vorn_test::read_host(dir + "/x/etc/conf.txt")), files["/conf"].data);
  EXPECT_EQ(as_string(vorn_test::read_host(dir + "/x/etc/deep/er/odd.bin")), files["/odd"].data);
  EXPECT_EQ(vorn_test::read_host(dir + "/x/blob.bin"), blob);
}

// Each trailer holds "TRAILER!!!" with its terminating NUL: 110 + 11 bytes,
// padded to 124. A trailer measured at 120 bytes would be written 4 bytes past
// the end of the assembled initrd.
TEST_F(LinuxTest, InitrdTrailerFitsItsMeasuredSize) {
  add_file("/conf", std::string("key=value\n"));
  assembled a = assemble({"newc:a:" + path("/conf")});
  ASSERT_EQ(a.err, VORN_ERR_NONE) << a.msg;
  // Header 110 + "a\0" = 112, data 10 padded to 12, trailer 124.
  EXPECT_EQ(a.data.size(), 112u + 12u + 124u);
  EXPECT_EQ(walk_newc(a.data, true),
            (std::vector<std::string>{"a:100777:10", "TRAILER!!!:0:0"}));
  // Headers as written, byte for byte: magic, thirteen fields, name, NUL.
  std::string head((const char *)a.data.data(), 112);
  EXPECT_EQ(head, std::string("070701"
                              "00000000000081ff000000000000000000000001000000000000000a"
                              "000000000000000000000000000000000000000200000000a") +
                      std::string(1, '\0'));
}

TEST_F(LinuxTest, InitrdAssemblerErrors) {
  add_file("/conf", std::string("key=value\n"));
  files["/claims-more"] = {.data = std::string(3, 'z'), .size = 50};
  files["/huge"] = {.data = std::string(), .size = (uint64_t)1 << 33};
  files["/unknown-size"] = {.data = std::string(), .size = ~(uint64_t)0};
  accounts before = snapshot();
  struct tcase {
    std::vector<std::string> args;
    vorn_err_t err;
    std::string msg;
  } cases[] = {
      {{path("/conf"), path("/missing")}, VORN_ERR_FILE_NOT_FOUND, "not found"},
      {{"newc:x:" + path("/conf"), "newc:y:" + path("/claims-more")}, VORN_ERR_FILE_READ_ERROR,
       "premature end of file newc:y:" + path("/claims-more")},
      {{"newc:big:" + path("/huge")}, VORN_ERR_OUT_OF_RANGE, "too large for a cpio archive"},
      {{path("/conf"), path("/unknown-size")}, VORN_ERR_OUT_OF_MEMORY, "out of memory"},
  };
  for (const tcase &c : cases) {
    assembled a = assemble(c.args);
    EXPECT_EQ(a.err, c.err) << c.args.back() << ": " << a.msg;
    EXPECT_TRUE(ends_with(a.msg, c.msg)) << c.args.back() << ": " << a.msg;
    EXPECT_EQ(snapshot(), before) << c.args.back();
  }
  // "newc:" without a second colon names nothing: the whole argument is the file.
  assembled unnamed = assemble({"newc:" + path("/conf")});
  EXPECT_NE(unnamed.err, VORN_ERR_NONE);
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
