// SPDX-License-Identifier: GPL-3.0-or-later
// LUKS2 volumes: images made at test time by cryptsetup luksFormat (PBKDF2
// and Argon2 key slots, 512- and 4096-byte sectors, chosen volume keys),
// payloads encrypted by Python's cryptography (tests/crypt/payload.py), and
// copies with damaged headers or edited metadata (tests/crypt/luks2_edit.py,
// which keeps the checksums right) served from memory.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/term.h>

namespace {

using vorn_test::bytes_t;
using vorn_test::ends_with;
using vorn_test::run;
using vorn_test::sh;

std::string source_dir() {
  const char *env = getenv("VORN_SOURCE_DIR");
  if (env && *env)
    return env;
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/tests/unit/"));
}

std::deque<int> typed;
std::string printed;
void capture(const char *s) { printed += s; }
int typed_key(vorn_term_input_t) {
  if (typed.empty())
    return VORN_TERM_ESC;  // an exhausted script cancels the entry
  int k = typed.front();
  typed.pop_front();
  return k;
}
struct vorn_term_input keyboard = {};
void type(const std::string &s) {
  for (unsigned char c : s)
    typed.push_back(c);
}

bytes_t plain_sector(unsigned long long n, size_t size) {
  std::string head = "vorn sector " + std::to_string(n) + "\n";
  bytes_t b(head.begin(), head.end());
  for (size_t i = 0; b.size() < size; i++)
    b.push_back((uint8_t)((n * 7 + i) & 0xff));
  return b;
}

const char *KEY =
    "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef"
    "fedcba9876543210fedcba98765432100f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string dir, pbkdf2_img, argon2_img;

// A LUKS2 image of 4 MiB: 1 MiB of key slots, data from 2 MiB.
void make_image(const std::string &img, const std::string &kdf, unsigned sector_size) {
  std::string cmd = "rm -f " + img + " && truncate -s 4M " + img + " && printf %s " + KEY +
                    " | xxd -r -p > " + img + ".key && printf %s secret | cryptsetup luksFormat -q"
                    " --type luks2 " + kdf + " --sector-size " + std::to_string(sector_size) +
                    " --luks2-keyslots-size 1M --offset 4096 --volume-key-file " + img +
                    ".key --key-file - " + img + " && python3 " + source_dir() +
                    "/tests/crypt/payload.py " + img + " 4096 aes-xts-plain64 " + KEY + " 0 8 " +
                    std::to_string(sector_size);
  ASSERT_TRUE(sh(cmd)) << cmd;
}

const char *ARGON2 = "--pbkdf argon2id --pbkdf-memory 32768 --pbkdf-force-iterations 4"
                     " --pbkdf-parallel 1";

// Edited and damaged copies: mounted from memory as mem:NAME.
struct edit_case {
  const char *name;
  const char *base;  // "pbkdf2" or "argon2"
  const char *op;    // luks2_edit.py operation and argument
  std::string arg;
  bool prompts;            // the scan accepts it and the passphrase is asked
  vorn_err_t err;          // result of cryptomount
  const char *message;     // end of the error message, or of the output when err is 0
};

std::string nested(int depth) {
  return std::string("{\"keyslots\":") + std::string(depth, '[') + std::string(depth, ']') + "}";
}

const std::vector<edit_case> &edit_cases() {
  static const std::vector<edit_case> cases = {
      {"primary_broken", "pbkdf2", "break", "primary", true, VORN_ERR_NONE, "Slot 0 opened\n"},
      {"secondary_broken", "pbkdf2", "break", "secondary", true, VORN_ERR_NONE, "Slot 0 opened\n"},
      {"both_broken", "pbkdf2", "break", "both", false, VORN_ERR_BAD_FS, "no valid LUKS2 header"},
      {"deep", "pbkdf2", "text", nested(40), false, VORN_ERR_BAD_FS, "nested too deeply"},
      {"malformed", "pbkdf2", "text", "{\"keyslots\": {\"0\": ", false, VORN_ERR_BAD_FS,
       "invalid LUKS2 metadata"},
      {"not_object", "pbkdf2", "text", "[1, 2]", false, VORN_ERR_BAD_FS, "invalid LUKS2 metadata"},
      {"no_segment", "pbkdf2", "json", "j[\"segments\"] = {}", false, VORN_ERR_BAD_FS,
       "without a crypt segment"},
      {"sector_size", "pbkdf2", "json", "j[\"segments\"][\"0\"][\"sector_size\"] = 1000", false,
       VORN_ERR_BAD_FS, "metadata: segment"},
      {"offset_text", "pbkdf2", "json", "j[\"segments\"][\"0\"][\"offset\"] = \"12x\"", false,
       VORN_ERR_BAD_FS, "metadata: segment"},
      {"offset_huge", "pbkdf2", "json", "j[\"segments\"][\"0\"][\"offset\"] = \"99999999999999999999999\"",
       false, VORN_ERR_BAD_FS, "metadata: segment"},
      {"unknown_cipher", "pbkdf2", "json", "j[\"segments\"][\"0\"][\"encryption\"] = \"rot13-xts-plain64\"",
       false, VORN_ERR_FILE_NOT_FOUND, "Cipher rot13 isn't available"},
      {"stripes_zero", "pbkdf2", "json", "j[\"keyslots\"][\"0\"][\"af\"][\"stripes\"] = 0", true,
       VORN_ERR_ACCESS_DENIED, "access denied"},
      {"key_size", "pbkdf2", "json", "j[\"keyslots\"][\"0\"][\"key_size\"] = 1000", true,
       VORN_ERR_ACCESS_DENIED, "access denied"},
      {"area_outside", "pbkdf2", "json", "j[\"keyslots\"][\"0\"][\"area\"][\"offset\"] = \"999999999\"", true,
       VORN_ERR_ACCESS_DENIED, "access denied"},
      {"iterations_zero", "pbkdf2", "json", "j[\"keyslots\"][\"0\"][\"kdf\"][\"iterations\"] = 0", true,
       VORN_ERR_ACCESS_DENIED, "access denied"},
      {"iterations_text", "pbkdf2", "json", "j[\"keyslots\"][\"0\"][\"kdf\"][\"iterations\"] = \"1000\"", true,
       VORN_ERR_ACCESS_DENIED, "access denied"},
      {"salt_not_base64", "pbkdf2", "json", "j[\"keyslots\"][\"0\"][\"kdf\"][\"salt\"] = \"!!\"", true,
       VORN_ERR_ACCESS_DENIED, "access denied"},
      {"digest_differs", "pbkdf2", "json", "j[\"digests\"][\"0\"][\"digest\"] = \"AAAA\" * 8", true,
       VORN_ERR_ACCESS_DENIED, "access denied"},
      {"slot_ignored", "pbkdf2", "json", "j[\"keyslots\"][\"0\"][\"priority\"] = 0", true,
       VORN_ERR_ACCESS_DENIED, "access denied"},
      {"argon2_memory", "argon2", "json", "j[\"keyslots\"][\"0\"][\"kdf\"][\"memory\"] = 4194304", true,
       VORN_ERR_OUT_OF_MEMORY, "not enough memory for the key derivation (4194304 KiB)"},
      {"argon2_cpus", "argon2", "json", "j[\"keyslots\"][\"0\"][\"kdf\"][\"cpus\"] = 100", true,
       VORN_ERR_ACCESS_DENIED, "access denied"},
      {"argon2_unknown", "argon2", "json", "j[\"keyslots\"][\"0\"][\"kdf\"][\"type\"] = \"scrypt\"", true,
       VORN_ERR_ACCESS_DENIED, "access denied"},
  };
  return cases;
}

std::vector<std::string> edited;  // mem: disk names, per case

class Luks2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = vorn_test::scratch_dir() + "/luks2";
    ASSERT_TRUE(sh("rm -rf " + dir + " && mkdir -p " + dir));
    pbkdf2_img = dir + "/pbkdf2.img";
    argon2_img = dir + "/argon2.img";
    make_image(pbkdf2_img, "--pbkdf pbkdf2 --pbkdf-force-iterations 1000", 512);
    make_image(argon2_img, ARGON2, 4096);
    // A second passphrase in an Argon2i slot.
    ASSERT_TRUE(sh("printf %s secret > " + dir + "/pw && printf %s other > " + dir +
                   "/pw2 && cryptsetup luksAddKey -q --pbkdf argon2i --pbkdf-memory 32768"
                   " --pbkdf-force-iterations 4 --pbkdf-parallel 1 --key-slot 1 --key-file " +
                   dir + "/pw " + argon2_img + " " + dir + "/pw2"));
    vorn_test::boot({.disks = {pbkdf2_img, argon2_img}});
    vorn_test::memdisk_register();
    for (const edit_case &c : edit_cases()) {
      std::string out = dir + "/" + c.name + ".img";
      std::string cmd = "python3 " + source_dir() + "/tests/crypt/luks2_edit.py " +
                        (std::string(c.base) == "pbkdf2" ? pbkdf2_img : argon2_img) + " " + out +
                        " " + c.op + " '" + c.arg + "'";
      ASSERT_TRUE(sh(cmd)) << cmd;
      edited.push_back(vorn_test::memdisk_put(c.name, vorn_test::read_host(out)));
    }
    keyboard.name = "test-keys";
    keyboard.getkey = typed_key;
  }
  void SetUp() override {
    vorn_list_push_t(&vorn_term_inputs, &keyboard);
    saved_xputs_ = vorn_xputs;
    vorn_xputs = capture;
    printed.clear();
    typed.clear();
    vorn_errno = VORN_ERR_NONE;
  }
  void TearDown() override {
    vorn_xputs = saved_xputs_;
    vorn_term_unregister_input(&keyboard);
  }
  void (*saved_xputs_)(const char *) = nullptr;
};

bytes_t read_disk(const std::string &name, uint64_t sector, size_t bytes) {
  bytes_t buf(bytes);
  vorn_disk_t d = vorn_disk_open(name.c_str());
  EXPECT_TRUE(d) << name << ": " << vorn_errmsg;
  if (!d)
    return {};
  vorn_err_t err = vorn_disk_read(d, sector, 0, bytes, buf.data());
  EXPECT_EQ(err, VORN_ERR_NONE) << vorn_errmsg;
  vorn_disk_close(d);
  return buf;
}

// The payload of cryptoN in sectors of size bytes.
void expect_payload(const std::string &crypto, size_t size) {
  for (unsigned s : {0u, 1u, 7u}) {
    bytes_t got = read_disk(crypto, s * (size / 512), size);
    EXPECT_EQ(got, plain_sector(s, size)) << crypto << " sector " << s;
  }
}

TEST_F(Luks2Test, Pbkdf2SlotOpensAndReads) {
  type("wrong\r");
  EXPECT_EQ(run("cryptomount hd0"), VORN_ERR_ACCESS_DENIED);
  EXPECT_EQ(printed.find("wrong"), std::string::npos) << "passphrase echoed";
  printed.clear();
  type("secret\r");
  ASSERT_EQ(run("cryptomount (hd0)"), VORN_ERR_NONE) << vorn_errmsg << printed;
  EXPECT_NE(printed.find("Slot 0 opened\n"), std::string::npos) << printed;
  expect_payload("crypto0", 512);
  vorn_disk_t d = vorn_disk_open("crypto0");
  ASSERT_TRUE(d);
  // 4 MiB image, data from 2 MiB.
  EXPECT_EQ(d->total_sectors, 4096u);
  vorn_disk_close(d);
}

// Argon2id in slot 0 and Argon2i in slot 1; 4096-byte sectors whose IVs count
// 512-byte units, as dm-crypt's do.
TEST_F(Luks2Test, Argon2SlotsOpenAndReadLargeSectors) {
  type("other\r");
  ASSERT_EQ(run("cryptomount hd1"), VORN_ERR_NONE) << vorn_errmsg << printed;
  EXPECT_NE(printed.find("Slot 1 opened\n"), std::string::npos) << printed;
  vorn_disk_t d = vorn_disk_open("crypto1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->log_sector_size, 12u);
  EXPECT_EQ(d->total_sectors, 512u);
  vorn_disk_close(d);
  expect_payload("crypto1", 4096);
}

TEST_F(Luks2Test, DamagedAndEditedMetadata) {
  const auto &cases = edit_cases();
  for (size_t i = 0; i < cases.size(); i++) {
    const edit_case &c = cases[i];
    SCOPED_TRACE(c.name);
    printed.clear();
    typed.clear();
    type("secret\r");
    vorn_err_t err = run(("cryptomount " + edited[i]).c_str());
    EXPECT_EQ(err, c.err) << vorn_errmsg << "\n" << printed;
    if (err)
      EXPECT_TRUE(ends_with(vorn_errmsg, c.message)) << vorn_errmsg;
    else
      EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Enter passphrase") != std::string::npos, c.prompts) << printed;
    vorn_errno = VORN_ERR_NONE;
  }
}

}  // namespace
