// SPDX-License-Identifier: GPL-3.0-or-later
// OpenPGP signatures on keys and signatures made by gpg at test time
// (tests/pgp/mkfiles.sh) on a FAT volume: verify_detached with RSA and DSA
// keys and SHA-256/SHA-512, subkeys, the damaged and re-encoded signatures,
// trust, list_trusted and distrust, enforcement through the verification
// filter, check_signatures, and keys embedded in the image while the firmware
// variable VORN_ENV tries to set check_signatures.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/command.h>
#include <vorn/efi/efi.h>
#include <vorn/env.h>
#include <vorn/envblk.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/kernel.h>
#include <vorn/misc.h>
#include <vorn/mod/pgp.h>

#include "kern/kern.h"

extern "C" void vorn_mod_init_pgp(vorn_dl_t);
extern "C" void vorn_mod_fini_pgp(void);

namespace {

using vorn_test::bytes_t;
using vorn_test::sh;

std::string dir;
std::vector<std::string> rsa_fpr, dsa_fpr;  // primary first, then subkeys

std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> lines;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);)
    lines.push_back(l);
  return lines;
}

// Removes every trusted key.
void clear_trusted() {
  while (vorn_pk_trusted) {
    struct vorn_public_key *k = vorn_pk_trusted;
    vorn_pk_trusted = k->next;
    vorn_free_public_key(k);
  }
}

class PgpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vorn_test::have_tool("gpg") || !vorn_test::have_tool("mcopy"))
      GTEST_SKIP() << "gpg or mtools missing";
    dir = vorn_test::scratch_dir();
    const char *src = getenv("VORN_SOURCE_DIR");
    std::string script = std::string(src ? src : "..") + "/tests/pgp/mkfiles.sh";
    ASSERT_TRUE(sh("bash '" + script + "' '" + dir + "'"));
    rsa_fpr = read_lines(dir + "/rsa.fpr");
    dsa_fpr = read_lines(dir + "/dsa.fpr");
    ASSERT_EQ(rsa_fpr.size(), 2u);
    ASSERT_EQ(dsa_fpr.size(), 1u);
    vorn_test::boot({.disks = {dir + "/fat.img"}});
  }
  void SetUp() override {
    if (dir.empty())
      GTEST_SKIP();
    EXPECT_EQ(vorn_env_set("check_signatures", "no"), VORN_ERR_NONE);
    clear_trusted();
    vorn_errno = VORN_ERR_NONE;
    vorn_test::take_output();
  }
  void TearDown() override {
    EXPECT_EQ(vorn_env_set("check_signatures", "no"), VORN_ERR_NONE);
    clear_trusted();
    vorn_errno = VORN_ERR_NONE;
  }
};

struct outcome {
  vorn_err_t err;
  std::string msg;
};

outcome run(const std::string &line) {
  vorn_err_t err = vorn_test::run(line.c_str());
  outcome o = {err, err ? vorn_errmsg : ""};
  vorn_errno = VORN_ERR_NONE;
  return o;
}

// The 32-bit key ID of a fingerprint (its last 8 hex digits).
std::string short_id(const std::string &fpr) { return fpr.substr(fpr.size() - 8); }

TEST_F(PgpTest, VerifyDetachedWithGivenKey) {
  struct {
    const char *data, *sig, *key;
    vorn_err_t err;
    std::string msg;  // the end of the message
  } cases[] = {
      {"data.bin", "data.rsa-SHA256.sig", "rsa.pub", VORN_ERR_NONE, ""},
      {"data.bin", "data.rsa-SHA512.sig", "rsa.pub", VORN_ERR_NONE, ""},
      {"data.bin", "data.dsa-SHA256.sig", "dsa.pub", VORN_ERR_NONE, ""},
      {"data.bin", "data.dsa-SHA512.sig", "dsa.pub", VORN_ERR_NONE, ""},
      // Signed by the RSA key's signing subkey.
      {"sub.bin", "sub.bin.sig", "rsa.pub", VORN_ERR_NONE, ""},
      // The same signature in new packet format with a two-byte length.
      {"data.bin", "newfmt.sig", "rsa.pub", VORN_ERR_NONE, ""},
      // The issuer comes after a subpacket with a two-byte length.
      {"data.bin", "longsubpacket.sig", "rsa.pub", VORN_ERR_NONE, ""},
      // Other data than what was signed.
      {"good.txt", "data.rsa-SHA256.sig", "rsa.pub", VORN_ERR_BAD_SIGNATURE, "bad signature"},
      {"tampered.txt", "tampered.txt.sig", "rsa.pub", VORN_ERR_BAD_SIGNATURE, "bad signature"},
      // A key that did not make the signature.
      {"data.bin", "data.rsa-SHA256.sig", "dsa.pub", VORN_ERR_BAD_SIGNATURE,
       "public key " + short_id(rsa_fpr[0]) + " not found"},
      {"data.bin", "partial.sig", "rsa.pub", VORN_ERR_BAD_SIGNATURE, "bad signature"},
      {"data.bin", "texttype.sig", "rsa.pub", VORN_ERR_BAD_SIGNATURE, "bad signature"},
      {"data.bin", "hash4.sig", "rsa.pub", VORN_ERR_BAD_SIGNATURE, "unknown hash"},
      // The quick check fails before any key is looked for (the DSA key would
      // not have it).
      {"data.bin", "quickcheck.sig", "dsa.pub", VORN_ERR_BAD_SIGNATURE, "bad signature"},
      {"data.bin", "badmpi.sig", "rsa.pub", VORN_ERR_BAD_SIGNATURE, "bad signature"},
      // The issuer of gpg's hashed area is not used.
      {"data.bin", "nounhashed.sig", "rsa.pub", VORN_ERR_BAD_SIGNATURE,
       "public key 00000000 not found"},
      {"truncated.txt", "truncated.txt.sig", "rsa.pub", VORN_ERR_BAD_SIGNATURE, "bad signature"},
      {"garbage.txt", "garbage.txt.sig", "rsa.pub", VORN_ERR_BAD_SIGNATURE, "bad signature"},
      {"unsigned.txt", "unsigned.txt.sig", "rsa.pub", VORN_ERR_FILE_NOT_FOUND, ""},
  };
  for (const auto &c : cases) {
    outcome o = run(std::string("verify_detached (hd0)/") + c.data + " (hd0)/" + c.sig + " (hd0)/" +
                    c.key);
    EXPECT_EQ(o.err, c.err) << c.data << " " << c.sig << ": " << o.msg;
    EXPECT_TRUE(vorn_test::ends_with(o.msg, c.msg)) << c.sig << ": " << o.msg;
  }
  EXPECT_EQ(vorn_pk_trusted, nullptr);
}

// An issuer subpacket of 8 bytes has room for only 7 bytes of key ID; the
// key ID must not take its last byte from the next subpacket.
TEST_F(PgpTest, ShortIssuerSubpacketGivesNoKeyId) {
  outcome o = run("verify_detached (hd0)/data.bin (hd0)/shortissuer.sig (hd0)/rsa.pub");
  EXPECT_EQ(o.err, VORN_ERR_BAD_SIGNATURE);
  EXPECT_TRUE(vorn_test::ends_with(o.msg, "public key 00000000 not found")) << o.msg;
}

TEST_F(PgpTest, ArgumentErrors) {
  struct {
    const char *line, *msg;
  } cases[] = {
      {"verify_detached", "two arguments expected"},
      {"verify_detached (hd0)/data.bin", "two arguments expected"},
      {"trust", "one argument expected"},
      {"distrust", "one argument expected"},
  };
  for (const auto &c : cases) {
    outcome o = run(c.line);
    EXPECT_EQ(o.err, VORN_ERR_BAD_ARGUMENT) << c.line;
    EXPECT_TRUE(vorn_test::ends_with(o.msg, c.msg)) << c.line << ": " << o.msg;
  }
  outcome o = run("distrust 12345678");
  EXPECT_EQ(o.err, VORN_ERR_BAD_SIGNATURE);
  EXPECT_TRUE(vorn_test::ends_with(o.msg, "public key 12345678 not found")) << o.msg;
  for (const char *bad : {"distrust nothex", "distrust 12zz"}) {
    o = run(bad);
    EXPECT_EQ(o.err, VORN_ERR_BAD_NUMBER) << bad;
    EXPECT_TRUE(vorn_test::ends_with(o.msg, "unrecognized number")) << bad << ": " << o.msg;
  }
}

// The fingerprints of the trusted keys, as list_trusted prints them.
std::string listed_fingerprints(const std::vector<std::string> &fprs) {
  std::string want;
  for (const std::string &f : fprs) {
    for (size_t i = 0; i < f.size(); i += 4)
      want += f.substr(i, 4) + " ";
    want += "\n";
  }
  return want;
}

// Key files: the fingerprints gpg shows, with padding too; a cut file is no key.
TEST_F(PgpTest, KeyFilesGiveGpgFingerprints) {
  for (const char *name : {"rsa.pub", "rsa-padded.pub"}) {
    ASSERT_EQ(run(std::string("trust (hd0)/") + name).err, VORN_ERR_NONE) << name;
    vorn_test::take_output();
    ASSERT_EQ(run("list_trusted").err, VORN_ERR_NONE);
    EXPECT_EQ(vorn_test::take_output(), listed_fingerprints(rsa_fpr)) << name;
    clear_trusted();
  }
  outcome o = run("trust (hd0)/rsa-truncated.pub");
  EXPECT_EQ(o.err, VORN_ERR_BAD_SIGNATURE);
  EXPECT_EQ(vorn_pk_trusted, nullptr);
  EXPECT_NE(run("trust (hd0)/garbage.txt").err, VORN_ERR_NONE);
  EXPECT_EQ(vorn_pk_trusted, nullptr);
}

// A new-format packet length of two bytes counts from 192 (RFC 4880,
// 4.2.2.2): the key packets of 192 bytes and more are read to their end, so
// the file's subkey is found after the primary key.
TEST_F(PgpTest, NewFormatTwoByteLengthsCountFrom192) {
  ASSERT_EQ(run("trust (hd0)/rsa-newfmt.pub").err, VORN_ERR_NONE);
  vorn_test::take_output();
  ASSERT_EQ(run("list_trusted").err, VORN_ERR_NONE);
  EXPECT_EQ(vorn_test::take_output(), listed_fingerprints(rsa_fpr));
  EXPECT_EQ(run("verify_detached (hd0)/sub.bin (hd0)/sub.bin.sig").err, VORN_ERR_NONE);
}

// Unloading the module takes its hook off check_signatures, whose value then
// stays as it is set; loading it again puts the hook back.
TEST_F(PgpTest, UnloadLeavesNoHookBehind) {
  vorn_mod_fini_pgp();
  EXPECT_EQ(vorn_env_set("check_signatures", "yes"), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("check_signatures"), "yes");
  EXPECT_EQ(vorn_command_find("list_trusted"), nullptr);
  vorn_mod_init_pgp(vorn_dl_get("pgp"));
  EXPECT_EQ(vorn_env_set("check_signatures", "yes"), VORN_ERR_NONE);
  EXPECT_STREQ(vorn_env_get("check_signatures"), "no");
  EXPECT_NE(vorn_command_find("list_trusted"), nullptr);
}

TEST_F(PgpTest, TrustListDistrust) {
  ASSERT_EQ(run("trust (hd0)/rsa.pub").err, VORN_ERR_NONE);
  ASSERT_EQ(run("trust (hd0)/dsa.pub").err, VORN_ERR_NONE);
  vorn_test::take_output();
  ASSERT_EQ(run("list_trusted").err, VORN_ERR_NONE);
  std::string out = vorn_test::take_output();
  // Newest key first; one line of 50 characters per key packet.
  std::vector<std::string> lines;
  for (size_t p = 0, q; (q = out.find('\n', p)) != std::string::npos; p = q + 1)
    lines.push_back(out.substr(p, q - p));
  ASSERT_EQ(lines.size(), 3u) << out;
  for (const std::string &l : lines)
    EXPECT_EQ(l.size(), 50u) << l;
  std::string dsa0 = lines[0];
  dsa0.erase(std::remove(dsa0.begin(), dsa0.end(), ' '), dsa0.end());
  EXPECT_EQ(dsa0, dsa_fpr[0]);

  // The trusted keys verify without a key argument, by primary key and subkey.
  for (const char *args : {"data.bin (hd0)/data.rsa-SHA512.sig", "data.bin (hd0)/data.dsa-SHA256.sig",
                           "sub.bin (hd0)/sub.bin.sig"}) {
    outcome o = run(std::string("verify_detached (hd0)/") + args);
    EXPECT_EQ(o.err, VORN_ERR_NONE) << args << ": " << o.msg;
  }

  // distrust by the subkey's ID removes the whole RSA key.
  ASSERT_EQ(run("distrust " + short_id(rsa_fpr[1])).err, VORN_ERR_NONE);
  vorn_test::take_output();
  run("list_trusted");
  out = vorn_test::take_output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  outcome o = run("verify_detached (hd0)/data.bin (hd0)/data.rsa-SHA256.sig");
  EXPECT_TRUE(vorn_test::ends_with(o.msg, "public key " + short_id(rsa_fpr[0]) + " not found"))
      << o.msg;
  // A longer hexadecimal ID counts by its low 32 bits.
  ASSERT_EQ(run("distrust 0x" + dsa_fpr[0].substr(24)).err, VORN_ERR_NONE);
  EXPECT_EQ(vorn_pk_trusted, nullptr);
}

TEST_F(PgpTest, CheckSignaturesIsNormalised) {
  struct {
    const char *set, *reads;
  } cases[] = {
      {"1", "enforce"}, {"e", "enforce"}, {"enforce", "enforce"}, {"elephant", "enforce"},
      {"0", "no"},      {"yes", "no"},    {"", "no"},             {"Enforce", "no"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vorn_env_set("check_signatures", c.set), VORN_ERR_NONE);
    EXPECT_STREQ(vorn_env_get("check_signatures"), c.reads) << c.set;
  }
}

TEST_F(PgpTest, EnforcementNeedsATrustedSignature) {
  ASSERT_EQ(run("trust (hd0)/rsa.pub").err, VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("check_signatures", "enforce"), VORN_ERR_NONE);
  struct {
    const char *file;
    vorn_file_type_t type;
    vorn_err_t err;
    std::string msg;
  } cases[] = {
      {"good.txt", VORN_FILE_TYPE_CAT, VORN_ERR_NONE, ""},
      {"tampered.txt", VORN_FILE_TYPE_CAT, VORN_ERR_BAD_SIGNATURE, "bad signature"},
      {"dsa.txt", VORN_FILE_TYPE_CONFIG, VORN_ERR_BAD_SIGNATURE,
       "public key " + short_id(dsa_fpr[0]) + " not found"},
      {"unsigned.txt", VORN_FILE_TYPE_CAT, VORN_ERR_FILE_NOT_FOUND, ""},
      {"truncated.txt", VORN_FILE_TYPE_CAT, VORN_ERR_BAD_SIGNATURE, "bad signature"},
      {"garbage.txt", VORN_FILE_TYPE_CAT, VORN_ERR_BAD_SIGNATURE, "bad signature"},
      // The skip flag and the signature purposes are never checked.
      {"unsigned.txt", VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_SKIP_SIGNATURE, VORN_ERR_NONE, ""},
      {"garbage.txt.sig", VORN_FILE_TYPE_SIGNATURE, VORN_ERR_NONE, ""},
  };
  for (const auto &c : cases) {
    vorn_test::read_result r = vorn_test::read_vorn_file(std::string("(hd0)/") + c.file, c.type);
    EXPECT_EQ(r.err, c.err) << c.file << ": " << r.msg;
    EXPECT_EQ(r.opened, c.err == VORN_ERR_NONE) << c.file;
    EXPECT_TRUE(vorn_test::ends_with(r.msg, c.msg)) << c.file << ": " << r.msg;
    if (r.opened) {
      EXPECT_EQ(r.data, vorn_test::read_host(dir + "/" + c.file)) << c.file;
    }
  }
  // Once the DSA key is trusted too (its file has no .sig: skip-sig), its file opens.
  EXPECT_NE(run("trust (hd0)/dsa.pub").err, VORN_ERR_NONE);
  ASSERT_EQ(run("trust --skip-sig (hd0)/dsa.pub").err, VORN_ERR_NONE);
  EXPECT_TRUE(vorn_test::read_vorn_file("(hd0)/dsa.txt").opened);
  // Enforcement off: everything opens again.
  EXPECT_EQ(vorn_env_set("check_signatures", "no"), VORN_ERR_NONE);
  EXPECT_TRUE(vorn_test::read_vorn_file("(hd0)/unsigned.txt").opened);
}

TEST_F(PgpTest, MissingAlgorithmModuleIsReported) {
  const vorn_crypto_pk_spec_t *saved = vorn_crypto_pk_dsa;
  // The module is loaded already, so loading it again fills in nothing.
  vorn_crypto_pk_dsa = nullptr;
  outcome o = run("verify_detached (hd0)/data.bin (hd0)/data.dsa-SHA256.sig (hd0)/dsa.pub");
  vorn_crypto_pk_dsa = saved;
  EXPECT_EQ(o.err, VORN_ERR_BAD_SIGNATURE);
  EXPECT_TRUE(vorn_test::ends_with(o.msg, "module `gcry_dsa' isn't loaded")) << o.msg;
}

// An embedded-image area holding the given key files as public-key records.
std::vector<uint64_t> module_area(const std::vector<bytes_t> &keys) {
  std::vector<uint8_t> area(sizeof(vorn_module_info64));
  for (const bytes_t &k : keys) {
    vorn_module_header h = {VORN_MODULE_PUBKEY, (uint32_t)(sizeof h + k.size())};
    const uint8_t *hp = (const uint8_t *)&h;
    area.insert(area.end(), hp, hp + sizeof h);
    area.insert(area.end(), k.begin(), k.end());
    area.resize((area.size() + 7) & ~(size_t)7);
  }
  vorn_module_info64 info = {VORN_MODULE_MAGIC, 0, sizeof(vorn_module_info64), area.size()};
  memcpy(area.data(), &info, sizeof info);
  std::vector<uint64_t> aligned((area.size() + 7) / 8);
  memcpy(aligned.data(), area.data(), area.size());
  return aligned;
}

// The firmware variable VORN_ENV as an environment block with these lines.
void set_vorn_env(const std::string &lines) {
  static const vorn_efi_guid_t guid = VORN_EFI_VORN_VARIABLE_GUID;
  std::string block = VORN_ENVBLK_SIGNATURE + lines;
  block.resize(1024, '#');
  ASSERT_EQ(vorn_efi_set_variable("VORN_ENV", &guid, block.data(), block.size()), VORN_ERR_NONE);
}

// Restarts the module as start-up would, after the firmware variable was
// imported and with the given embedded keys.
void restart_pgp(const std::vector<bytes_t> &keys) {
  std::vector<uint64_t> area = module_area(keys);
  vorn_mod_fini_pgp();
  vorn_efi_import_env();
  vorn_modbase = (vorn_addr_t)area.data();
  vorn_mod_init_pgp(vorn_dl_get("pgp"));
  vorn_modbase = 0;
}

// Anyone who can write VORN_ENV (an operating system can) must not switch
// enforcement off when keys are embedded in the image, nor decide it at all.
TEST_F(PgpTest, FirmwareVariableCannotTurnOffEmbeddedKeys) {
  bytes_t rsa = vorn_test::read_host(dir + "/rsa.pub");
  struct {
    const char *what;
    std::string vorn_env;  // lines of the firmware variable
    const char *preset;    // value set before start-up by other means, or null
    bool with_key;
    const char *reads;
  } cases[] = {
      {"firmware says no, key embedded", "check_signatures=no\n", nullptr, true, "enforce"},
      {"firmware says 0, key embedded", "check_signatures=0\n", nullptr, true, "enforce"},
      // The last line is the one imported.
      {"firmware says enforce then no, key embedded",
       "check_signatures=enforce\ncheck_signatures=no\n", nullptr, true, "enforce"},
      {"firmware says nothing, key embedded", "other=1\n", nullptr, true, "enforce"},
      {"firmware says no, no key", "check_signatures=no\n", nullptr, false, "no"},
      // The firmware variable never sets check_signatures, in either direction.
      {"firmware enforces, no key", "check_signatures=enforce\n", nullptr, false, "no"},
      {"set to no otherwise, key embedded", "other=1\n", "no", true, "no"},
  };
  for (const auto &c : cases) {
    vorn_env_unset("check_signatures");
    // Unsetting keeps the record (it has a hook); start-up sees it unset.
    EXPECT_EQ(vorn_register_variable_hook("check_signatures", nullptr, nullptr), VORN_ERR_NONE);
    vorn_env_unset("check_signatures");
    set_vorn_env(c.vorn_env);
    if (c.preset) {
      EXPECT_EQ(vorn_env_set("check_signatures", c.preset), VORN_ERR_NONE);
    }
    std::vector<bytes_t> keys;
    if (c.with_key)
      keys.push_back(rsa);
    restart_pgp(keys);
    EXPECT_STREQ(vorn_env_get("check_signatures"), c.reads) << c.what;
    if (c.with_key) {
      ASSERT_NE(vorn_pk_trusted, nullptr) << c.what;
      EXPECT_EQ(vorn_pk_trusted->next, nullptr);
      // The embedded key in force: a signed file opens, an unsigned one
      // only without enforcement.
      EXPECT_TRUE(vorn_test::read_vorn_file("(hd0)/good.txt").opened) << c.what;
      EXPECT_EQ(vorn_test::read_vorn_file("(hd0)/unsigned.txt").opened,
                std::string(c.reads) == "no")
          << c.what;
    }
    EXPECT_EQ(vorn_env_set("check_signatures", "no"), VORN_ERR_NONE);
  }
  set_vorn_env("");
}

}  // namespace
