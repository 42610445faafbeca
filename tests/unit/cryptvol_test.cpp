// SPDX-License-Identifier: GPL-3.0-or-later
// The sector ciphers of encrypted volumes: every mode and IV scheme that
// Python's cryptography can also compute (tests/crypt/payload.py, an
// independent implementation) is checked against it in both directions, at
// sector numbers beyond 2^32; the others round-trip; bad keys are refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/err.h>
#include <vorn/mm.h>
#include <vorn/mod/cryptvol.h>

#include "crypt/luks_setup.h"

namespace {

using vorn_test::bytes_t;

std::string source_dir() {
  const char *env = getenv("VORN_SOURCE_DIR");
  if (env && *env)
    return env;
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/tests/unit/"));
}

bytes_t from_hex(const std::string &h) {
  bytes_t b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

// payload.py's plain text and cipher text of sector n, from Python.
bytes_t python_sector(const std::string &mode, const std::string &key, uint64_t n, bool cipher) {
  std::string cmd = "python3 -c 'import sys; sys.path.insert(0, \"" + source_dir() +
                    "/tests/crypt\"); import payload as p; k = bytes.fromhex(\"" + key +
                    "\"); t = p.plain_sector(" + std::to_string(n) + ", 512); print((p.encrypt(\"" +
                    mode + "\", k, " + std::to_string(n) + ", t) if " + (cipher ? "True" : "False") +
                    " else t).hex())'";
  std::string out = vorn_test::sh_output(cmd);
  return from_hex(out);
}

struct record {
  vorn_cryptvol_t dev = nullptr;
  ~record() { vorn_cryptvol_free(dev); }
};

// A record for "aes" in mode (as in a LUKS1 header) with key.
vorn_err_t make(record *r, const char *mode, const bytes_t &key) {
  r->dev = (vorn_cryptvol_t)vorn_zalloc(sizeof(vorn_cryptvol));
  r->dev->log_sector_size = 9;
  vorn_err_t err = luks_common::setup_cipher(r->dev, "aes", mode);
  if (err)
    return err;
  if (vorn_cryptvol_setkey(r->dev, key.data(), key.size()))
    return VORN_ERR_ACCESS_DENIED;
  return VORN_ERR_NONE;
}

class CryptvolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vorn_test::boot(); }
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
};

const char *KEY512 =
    "2718281828459045235360287471352662497757247093699959574966967627"
    "3141592653589793238462643383279502884197169399375105820974944592";
const char *KEY256 = "3141592653589793238462643383279502884197169399375105820974944592";

TEST_F(CryptvolTest, ModesMatchAnIndependentImplementation) {
  struct row {
    const char *luks_mode;  // as the header names it
    const char *py_mode;    // payload.py's name
    std::string key;
  };
  const row rows[] = {
      {"xts-plain64", "aes-xts-plain64", KEY512},
      {"xts-plain64", "aes-xts-plain64", std::string(KEY256).substr(0, 64)},
      {"cbc-essiv:sha256", "aes-cbc-essiv:sha256", std::string(KEY256).substr(0, 64)},
      {"cbc-plain", "aes-cbc-plain", std::string(KEY256).substr(0, 32)},
      {"cbc-plain64", "aes-cbc-plain64", std::string(KEY256).substr(0, 64)},
      {"cbc-null", "aes-cbc-null", std::string(KEY256).substr(0, 48)},
      {"cbc-benbi", "aes-cbc-benbi", std::string(KEY256).substr(0, 64)},
      {"ecb", "aes-ecb", std::string(KEY256).substr(0, 32)},
  };
  // Beyond 2^32 the plain IV wraps while plain64 and ESSIV keep every bit.
  const uint64_t sectors[] = {0, 1, 0x100000005ULL, 0x123456789aULL};
  for (const row &r : rows) {
    SCOPED_TRACE(r.py_mode + std::string(" key ") + std::to_string(r.key.size() * 4));
    record rec;
    ASSERT_EQ(make(&rec, r.luks_mode, from_hex(r.key)), VORN_ERR_NONE) << vorn_errmsg;
    for (uint64_t s : sectors) {
      bytes_t plain = python_sector(r.py_mode, r.key, s, false);
      bytes_t cipher = python_sector(r.py_mode, r.key, s, true);
      ASSERT_EQ(plain.size(), 512u);
      ASSERT_EQ(cipher.size(), 512u);
      bytes_t buf = cipher;
      ASSERT_EQ(vorn_cryptvol_decrypt(rec.dev, buf.data(), buf.size(), s), 0);
      EXPECT_EQ(buf, plain) << "decrypting sector " << s;
      buf = plain;
      ASSERT_EQ(vorn_cryptvol_encrypt(rec.dev, buf.data(), buf.size(), s), 0);
      EXPECT_EQ(buf, cipher) << "encrypting sector " << s;
    }
  }
}

// Modes without a second implementation here: several sectors at once
// round-trip, and each sector's cipher text depends on its number.
TEST_F(CryptvolTest, OtherModesRoundTrip) {
  for (const char *mode : {"pcbc-plain64", "lrw-benbi", "lrw-plain64", "pcbc-essiv:sha256"}) {
    SCOPED_TRACE(mode);
    record rec;
    std::string key = std::string(KEY512).substr(0, std::string(mode).rfind("lrw", 0) == 0 ? 64 : 32);
    ASSERT_EQ(make(&rec, mode, from_hex(key)), VORN_ERR_NONE) << vorn_errmsg;
    bytes_t plain(2048);
    for (size_t i = 0; i < plain.size(); i++)
      plain[i] = (uint8_t)((i % 512) * 13);  // four equal sectors
    bytes_t buf = plain;
    ASSERT_EQ(vorn_cryptvol_encrypt(rec.dev, buf.data(), buf.size(), 0xfffffffeULL), 0);
    EXPECT_NE(buf, plain);
    EXPECT_FALSE(std::equal(buf.begin(), buf.begin() + 512, buf.begin() + 512))
        << "two sectors encrypt alike";
    ASSERT_EQ(vorn_cryptvol_decrypt(rec.dev, buf.data(), buf.size(), 0xfffffffeULL), 0);
    EXPECT_EQ(buf, plain);
  }
}

TEST_F(CryptvolTest, BadModesAndKeysAreRefused) {
  struct row {
    const char *mode;
    const char *message;
  } rows[] = {
      {"ctr-plain64", "Unknown cipher mode: ctr-plain64"},
      {"xts-foo", "Unknown IV mode: foo"},
      {"cbc-essiv:nohash", "Couldn't load nohash hash"},
      {"", "Unknown cipher mode: "},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.mode);
    record rec;
    EXPECT_NE(make(&rec, r.mode, bytes_t(32, 1)), VORN_ERR_NONE);
    EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, r.message)) << vorn_errmsg;
  }
  record xts;
  ASSERT_EQ(luks_common::setup_cipher(
                (xts.dev = (vorn_cryptvol_t)vorn_zalloc(sizeof(vorn_cryptvol))), "aes", "xts-plain64"),
            VORN_ERR_NONE);
  xts.dev->log_sector_size = 9;
  bytes_t key(200, 7);
  EXPECT_NE(vorn_cryptvol_setkey(xts.dev, key.data(), 33), 0) << "odd XTS key";
  EXPECT_NE(vorn_cryptvol_setkey(xts.dev, key.data(), 200), 0) << "key above 128 bytes";
  EXPECT_NE(vorn_cryptvol_setkey(xts.dev, key.data(), 0), 0);
  ASSERT_EQ(vorn_cryptvol_setkey(xts.dev, key.data(), 64), 0);
  bytes_t partial(500);
  EXPECT_NE(vorn_cryptvol_decrypt(xts.dev, partial.data(), partial.size(), 0), 0)
      << "a partial sector";
  vorn_errno = VORN_ERR_NONE;
}

}  // namespace
