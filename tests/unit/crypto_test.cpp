// SPDX-License-Identifier: GPL-3.0-or-later
// The crypto registry with the libgcrypt algorithm modules: lookups and the
// autoload hook, digests, HMAC, PBKDF2 and the ECB/CBC modes checked against
// the host's libgcrypt and published vectors, the argument checks of the
// modes, constant-time comparison, password entry and the support routines.

#include <gtest/gtest.h>
#include <gcrypt.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/mod/crypto.h>
#include <vorn/mod/gcry_mpi.h>
#include <vorn/env.h>
#include <vorn/list.h>
#include <vorn/misc.h>
#include <vorn/term.h>

namespace {

using bytes = std::vector<uint8_t>;

// Writes two lower-case digits per byte, high half first, so 0x5a becomes "5a". The tests compare
// digests as text so that a failure prints readable values.
std::string hex(const void *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    uint8_t b = static_cast<const uint8_t *>(p)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}
std::string hex(const bytes &b) { return hex(b.data(), b.size()); }

// Reads two digits per byte. A single digit left at the end is ignored, because the loop needs a
// full pair.
bytes unhex(const std::string &s) {
  bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Deterministic test data of any length.
bytes pattern(size_t n, unsigned seed) {
  bytes b(n);
  // The state is 32 bits wide and wraps around by design. The same seed gives the same bytes on
  // every run, and a shorter pattern is the beginning of a longer one with that seed. Bits 16 to
  // 23 are used because the low bits of this kind of generator have short cycles.
  uint32_t x = 0x9e3779b9u * (seed + 1);
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Two libraries live side by side here: the vorn registry under test and the host's libgcrypt,
// which serves as the reference. Each test computes the same thing with both, or compares with
// published values.
class CryptoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    // libgcrypt wants this version check before any other call, since it also initializes the
    // library; the control call then marks the setup as finished.
    ASSERT_TRUE(gcry_check_version(nullptr));
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  }
  void SetUp() override {
    vorn_errno = VORN_ERR_NONE;
    // A hook left over from another test would run on every failed lookup, so it is removed, and
    // output still waiting is thrown away.
    vorn_crypto_autoload_hook = nullptr;
    vorn_test::take_output();
  }
};

// The expectation here does not stop the test, and null is still returned. Callers that go on to
// use the result assert it themselves.
const vorn_crypto_md_spec_t *md(const char *name) {
  const vorn_crypto_md_spec_t *m = vorn_crypto_lookup_md_by_name(name);
  EXPECT_NE(m, nullptr) << name;
  return m;
}

const vorn_crypto_cipher_spec_t *cipher(const char *name) {
  const vorn_crypto_cipher_spec_t *c = vorn_crypto_lookup_cipher_by_name(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// Registry names of the hash modules and the host library's numbers.
struct md_case {
  const char *name;
  int algo;
  size_t blocksize;
};
// Ties each registry name to the algorithm number of the host library and to the block size that
// HMAC depends on. The module test at the end looks names up here as well, so a new hash needs a
// row before its output lines are checked.
const md_case md_cases[] = {
    {"sha1", GCRY_MD_SHA1, 64},           {"sha224", GCRY_MD_SHA224, 64},
    {"sha256", GCRY_MD_SHA256, 64},       {"sha384", GCRY_MD_SHA384, 128},
    {"sha512", GCRY_MD_SHA512, 128},      {"sha512_256", GCRY_MD_SHA512_256, 128},
    {"sha512_224", GCRY_MD_SHA512_224, 128}, {"md5", GCRY_MD_MD5, 64},
    {"ripemd160", GCRY_MD_RMD160, 64},    {"whirlpool", GCRY_MD_WHIRLPOOL, 64},
    {"crc32", GCRY_MD_CRC32, 1},          {"crc32rfc1510", GCRY_MD_CRC32_RFC1510, 1},
    {"crc24rfc2440", GCRY_MD_CRC24_RFC2440, 1},
};

// Lengths around the block boundaries of every hash, and a long one.
const size_t lengths[] = {0, 1, 3, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000, 100003};

TEST_F(CryptoTest, LookupIgnoresCaseAndFindsAliases) {
  // The record found carries its own lower-case name however the question was spelled.
  struct {
    const char *asked, *found;
  } cases[] = {{"SHA256", "sha256"}, {"Sha1", "sha1"}, {"RIPEMD160", "ripemd160"}};
  for (auto &c : cases) {
    const vorn_crypto_md_spec_t *m = vorn_crypto_lookup_md_by_name(c.asked);
    ASSERT_NE(m, nullptr) << c.asked;
    EXPECT_STREQ(m->name, c.found);
  }
  // Some names are aliases: "aes-128" leads to the record named aes, and plain "serpent" to the
  // variant with a 128-bit key.
  struct {
    const char *asked, *found;
  } ciphers[] = {{"AES", "aes"},        {"aes-128", "aes"},          {"RIJNDAEL256", "aes256"},
                 {"serpent", "serpent128"}, {"SERPENT256", "serpent256"}, {"twofish", "twofish"}};
  for (auto &c : ciphers) {
    const vorn_crypto_cipher_spec_t *s = vorn_crypto_lookup_cipher_by_name(c.asked);
    ASSERT_NE(s, nullptr) << c.asked;
    EXPECT_STREQ(s->name, c.found);
  }
  // Only whole names count. "sha2" is the beginning of a registered name and "sha2566" has one
  // character too many, and neither is found.
  EXPECT_EQ(vorn_crypto_lookup_md_by_name("sha2"), nullptr);
  EXPECT_EQ(vorn_crypto_lookup_md_by_name("sha2566"), nullptr);
  EXPECT_EQ(vorn_crypto_lookup_cipher_by_name(""), nullptr);
}

// The autoload hook: asked once per miss, and a record it registers is found.
int hook_calls;
std::string hook_name;
// Has static storage because the registry links the record itself; it must stay valid until it is
// unregistered.
vorn_crypto_md_spec_t late_md;
// Registers nothing, so the lookup that called it still ends without a result. It records how
// often and with which name it was asked.
void counting_hook(const char *name) {
  hook_calls++;
  hook_name = name;
}
// Copies the sha1 record and registers it under a new name. The lookup inside the hook is a hit,
// so it does not lead back into the hook.
void registering_hook(const char *name) {
  hook_calls++;
  late_md = *vorn_crypto_lookup_md_by_name("sha1");
  late_md.name = "latehash";
  vorn_md_register(&late_md);
}

TEST_F(CryptoTest, AutoloadHookIsAskedOnceAndItsRegistrationFound) {
  hook_calls = 0;
  vorn_crypto_autoload_hook = counting_hook;
  EXPECT_EQ(vorn_crypto_lookup_md_by_name("nosuchhash"), nullptr);
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(hook_name, "nosuchhash");
  EXPECT_EQ(vorn_crypto_lookup_cipher_by_name("nosuchcipher"), nullptr);
  EXPECT_EQ(hook_calls, 2);
  EXPECT_NE(vorn_crypto_lookup_md_by_name("sha256"), nullptr);
  EXPECT_EQ(hook_calls, 2) << "a hit must not ask the hook";

  hook_calls = 0;
  vorn_crypto_autoload_hook = registering_hook;
  // The question differs in case from the registered "latehash", so this also shows that the
  // search after the hook ignores case like the first one.
  const vorn_crypto_md_spec_t *m = vorn_crypto_lookup_md_by_name("LateHash");
  EXPECT_EQ(m, &late_md);
  EXPECT_EQ(hook_calls, 1);
  // The record has to leave the registry, and the hook has to be removed too, or the next lookup
  // would register it again.
  vorn_md_unregister(&late_md);
  vorn_crypto_autoload_hook = nullptr;
  EXPECT_EQ(vorn_crypto_lookup_md_by_name("latehash"), nullptr);
  // Unregistering leaves the others linked.
  EXPECT_NE(vorn_crypto_lookup_md_by_name("sha1"), nullptr);
  EXPECT_NE(vorn_crypto_lookup_md_by_name("whirlpool"), nullptr);
}

TEST_F(CryptoTest, NewestRegistrationWins) {
  // A copy of md5 under the name of another hash, in upper case. Since names are compared without
  // case, it hides the real sha1 for as long as it is registered. It lives on the stack, so it
  // must be unregistered before the test returns.
  vorn_crypto_md_spec_t shadow = *md("md5");
  shadow.name = "SHA1";
  vorn_md_register(&shadow);
  EXPECT_EQ(vorn_crypto_lookup_md_by_name("sha1"), &shadow);
  vorn_md_unregister(&shadow);
  EXPECT_NE(vorn_crypto_lookup_md_by_name("sha1"), &shadow);
}

TEST_F(CryptoTest, DigestsMatchHostLibrary) {
  for (auto &c : md_cases) {
    const vorn_crypto_md_spec_t *m = md(c.name);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->mdlen, gcry_md_get_algo_dlen(c.algo)) << c.name;
    EXPECT_EQ(m->blocksize, c.blocksize) << c.name;
    // Hashes with 64-byte blocks append a 0x80 byte and an 8-byte length: 55 + 1 + 8 = 64 just
    // fits, while 56 needs another block. With 128-byte blocks and a 16-byte length the same edge
    // lies at 111 and 112.
    for (size_t len : lengths) {
      bytes in = pattern(len, static_cast<unsigned>(len));
      bytes want(m->mdlen), got(m->mdlen);
      gcry_md_hash_buffer(c.algo, want.data(), in.data(), in.size());
      vorn_crypto_hash(m, got.data(), in.data(), in.size());
      EXPECT_EQ(hex(got), hex(want)) << c.name << " of " << len << " bytes";

      // The same digest fed in uneven pieces through a heap context.
      std::vector<uint8_t> ctx(m->contextsize + 16);
      // Moves the context to a multiple of 16; the 16 extra bytes above leave room for that. An
      // address ending in 8 moves up by 8, and one already aligned by (16 - 0) % 16 = 0.
      void *cp = ctx.data() + (16 - reinterpret_cast<uintptr_t>(ctx.data()) % 16) % 16;
      m->init(cp);
      // The pieces grow as 1, 4, 13, 40, 121 and so on, so they start and end at many places
      // inside a block. The last one is cut to what is left. With length 0 nothing is written and
      // init is followed directly by final.
      size_t off = 0, step = 1;
      while (off < len) {
        size_t n = std::min(step, len - off);
        m->write(cp, in.data() + off, n);
        off += n;
        step = step * 3 + 1;
      }
      m->final(cp);
      // read returns a pointer to the finished digest, so it comes after final and while the
      // context still exists.
      EXPECT_EQ(hex(m->read(cp), m->mdlen), hex(want)) << c.name << " in pieces, " << len;
    }
  }
}

// Fixed values that depend on neither library, so a mistake shared by both would still show. The
// inputs are C strings measured with strlen, and "" stands for the empty message.
TEST_F(CryptoTest, PublishedDigests) {
  struct {
    const char *name, *in, *digest;
  } cases[] = {
      {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"sha512", "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"ripemd160", "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"crc32", "123456789", "cbf43926"},
  };
  for (auto &c : cases) {
    const vorn_crypto_md_spec_t *m = md(c.name);
    ASSERT_NE(m, nullptr);
    bytes out(m->mdlen);
    vorn_crypto_hash(m, out.data(), c.in, strlen(c.in));
    EXPECT_EQ(hex(out), c.digest) << c.name << "(" << c.in << ")";
  }
}

bytes host_hmac(int algo, const bytes &key, const bytes &data) {
  // Any algorithm other than the four tested here is treated as RIPEMD-160. A caller with a
  // further hash has to add it to this chain first.
  int mac = algo == GCRY_MD_SHA1     ? GCRY_MAC_HMAC_SHA1
            : algo == GCRY_MD_SHA256 ? GCRY_MAC_HMAC_SHA256
            : algo == GCRY_MD_SHA512 ? GCRY_MAC_HMAC_SHA512
            : algo == GCRY_MD_MD5    ? GCRY_MAC_HMAC_MD5
                                     : GCRY_MAC_HMAC_RMD160;
  gcry_mac_hd_t h;
  EXPECT_EQ(gcry_mac_open(&h, mac, 0, nullptr), 0);
  EXPECT_EQ(gcry_mac_setkey(h, key.data(), key.size()), 0);
  gcry_mac_write(h, data.data(), data.size());
  bytes out(gcry_mac_get_algo_maclen(mac));
  // n goes in as the room in the buffer and comes back as the number of bytes written.
  size_t n = out.size();
  gcry_mac_read(h, out.data(), &n);
  gcry_mac_close(h);
  return out;
}

TEST_F(CryptoTest, HmacMatchesHostLibraryAroundTheBlockSize) {
  struct {
    const char *name;
    int algo;
  } cases[] = {{"sha1", GCRY_MD_SHA1},
               {"sha256", GCRY_MD_SHA256},
               {"sha512", GCRY_MD_SHA512},
               {"md5", GCRY_MD_MD5},
               {"ripemd160", GCRY_MD_RMD160}};
  for (auto &c : cases) {
    const vorn_crypto_md_spec_t *m = md(c.name);
    ASSERT_NE(m, nullptr);
    size_t bs = m->blocksize;
    // Keys of exactly the block size are used as they are; one byte more and
    // the key is replaced by its digest first.
    for (size_t keylen : {size_t(0), size_t(1), size_t(20), bs - 1, bs, bs + 1, 2 * bs + 7}) {
      bytes key = pattern(keylen, 7), data = pattern(200, 8);
      bytes got(m->mdlen);
      ASSERT_EQ(vorn_crypto_hmac_buffer(m, key.data(), key.size(), data.data(), data.size(),
                                        got.data()),
                0);
      EXPECT_EQ(hex(got), hex(host_hmac(c.algo, key, data))) << c.name << " key " << keylen;
    }
    // The same data is authenticated with a key one byte longer than a block and with the digest
    // of that key. HMAC hashes such a key first, so both results must agree.
    bytes longkey = pattern(bs + 1, 9), hashed(m->mdlen), data = pattern(33, 10);
    vorn_crypto_hash(m, hashed.data(), longkey.data(), longkey.size());
    bytes a(m->mdlen), b(m->mdlen);
    vorn_crypto_hmac_buffer(m, longkey.data(), longkey.size(), data.data(), data.size(), a.data());
    vorn_crypto_hmac_buffer(m, hashed.data(), hashed.size(), data.data(), data.size(), b.data());
    EXPECT_EQ(hex(a), hex(b)) << c.name << ": a key longer than a block is its digest";
    // The counterpart for a key of exactly one block: it is used directly, so replacing it by its
    // digest has to change the result. The two checks together fix the limit at longer than the
    // block, not equal to it.
    bytes exact = pattern(bs, 11), exact_hashed(m->mdlen);
    vorn_crypto_hash(m, exact_hashed.data(), exact.data(), exact.size());
    vorn_crypto_hmac_buffer(m, exact.data(), exact.size(), data.data(), data.size(), a.data());
    vorn_crypto_hmac_buffer(m, exact_hashed.data(), exact_hashed.size(), data.data(),
                            data.size(), b.data());
    EXPECT_NE(hex(a), hex(b)) << c.name << ": a key of one block is not hashed";
  }
}

TEST_F(CryptoTest, HmacRfc4231AndStreaming) {
  // RFC 4231 test case 2.
  const vorn_crypto_md_spec_t *m = md("sha256");
  ASSERT_NE(m, nullptr);
  vorn_crypto_hmac_handle_t h = vorn_crypto_hmac_init(m, "Jefe", 4);
  ASSERT_NE(h, nullptr);
  // The message arrives in two pieces of 16 and 12 bytes, and the result has to be that of the
  // whole 28 bytes.
  vorn_crypto_hmac_write(h, "what do ya want ", 16);
  vorn_crypto_hmac_write(h, "for nothing?", 12);
  bytes out(32);
  EXPECT_EQ(vorn_crypto_hmac_fini(h, out.data()), 0);
  EXPECT_EQ(hex(out), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// HMAC places a digest into a block when the key is long, and the 4 bytes of a CRC-32 do not fit
// into a block of 1. The init call answers with null, and the one-step form reports that as
// VORN_GPG_ERR_OUT_OF_MEMORY.
TEST_F(CryptoTest, HmacRefusesHashShorterThanDigestBlock) {
  // A CRC's block is a byte, shorter than its digest.
  EXPECT_EQ(vorn_crypto_hmac_init(md("crc32"), "k", 1), nullptr);
  uint8_t out[4];
  EXPECT_EQ(vorn_crypto_hmac_buffer(md("crc32"), "k", 1, "d", 1, out), VORN_GPG_ERR_OUT_OF_MEMORY);
}

TEST_F(CryptoTest, Pbkdf2PublishedVectors) {
  // RFC 6070 (HMAC-SHA1) and the corresponding HMAC-SHA256 vectors.
  struct {
    const char *hash;
    std::string password, salt;
    unsigned iterations;
    const char *dk;
  } cases[] = {
      {"sha1", "password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"sha1", "password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"sha1", "password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
      {"sha1", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {"sha1", std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "56fa6aa75548099dcc37d7f03425e0c3"},
      {"sha256", "password", "salt", 1,
       "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"sha256", "password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  for (auto &c : cases) {
    bytes dk(strlen(c.dk) / 2);
    ASSERT_EQ(vorn_crypto_pbkdf2(md(c.hash), reinterpret_cast<const uint8_t *>(c.password.data()),
                                 c.password.size(),
                                 reinterpret_cast<const uint8_t *>(c.salt.data()), c.salt.size(),
                                 c.iterations, dk.data(), dk.size()),
              0);
    EXPECT_EQ(hex(dk), c.dk) << c.hash << " " << c.iterations;
  }
}

TEST_F(CryptoTest, Pbkdf2MatchesHostLibrary) {
  struct {
    const char *name;
    int algo;
  } hashes[] = {{"sha512", GCRY_MD_SHA512}, {"sha256", GCRY_MD_SHA256}, {"sha1", GCRY_MD_SHA1}};
  // PBKDF2 produces its output in blocks of one digest. Length 1 uses part of a block, 64 is
  // exactly one block of SHA-512 and 65 starts a second; 200 is ten whole blocks of SHA-1 but six
  // and a quarter of SHA-256.
  for (auto &h : hashes)
    for (size_t dklen : {size_t(1), size_t(20), size_t(64), size_t(65), size_t(200)})
      for (unsigned iterations : {1u, 3u, 100u}) {
        bytes pw = pattern(13, 1), salt = pattern(64, 2), got(dklen), want(dklen);
        ASSERT_EQ(gcry_kdf_derive(pw.data(), pw.size(), GCRY_KDF_PBKDF2, h.algo, salt.data(),
                                  salt.size(), iterations, dklen, want.data()),
                  0);
        ASSERT_EQ(vorn_crypto_pbkdf2(md(h.name), pw.data(), pw.size(), salt.data(), salt.size(),
                                     iterations, got.data(), dklen),
                  0);
        EXPECT_EQ(hex(got), hex(want)) << h.name << " dklen " << dklen << " c " << iterations;
      }
}

// Zero iterations, zero output bytes and a missing hash are each refused with the same error. One
// argument is wrong per call, so each check is tested alone.
TEST_F(CryptoTest, Pbkdf2RefusesEmptyWork) {
  uint8_t dk[16];
  const vorn_crypto_md_spec_t *m = md("sha512");
  EXPECT_EQ(vorn_crypto_pbkdf2(m, (const uint8_t *)"p", 1, (const uint8_t *)"s", 1, 0, dk, 16),
            VORN_GPG_ERR_INV_ARG);
  EXPECT_EQ(vorn_crypto_pbkdf2(m, (const uint8_t *)"p", 1, (const uint8_t *)"s", 1, 1, dk, 0),
            VORN_GPG_ERR_INV_ARG);
  EXPECT_EQ(vorn_crypto_pbkdf2(nullptr, (const uint8_t *)"p", 1, (const uint8_t *)"s", 1, 1, dk,
                               16),
            VORN_GPG_ERR_INV_ARG);
}

// Registry ciphers and the host library's numbers.
struct cipher_case {
  const char *name;
  int algo;
  size_t keylen;
};
// The key length in bytes belongs to the registry name: twofish alone means the 32-byte key, and
// twofish128 the 16-byte one. The module test uses the same rows to find the key length for a
// printed cipher name.
const cipher_case cipher_cases[] = {
    {"aes", GCRY_CIPHER_AES128, 16},         {"aes192", GCRY_CIPHER_AES192, 24},
    {"aes256", GCRY_CIPHER_AES256, 32},      {"serpent128", GCRY_CIPHER_SERPENT128, 16},
    {"serpent192", GCRY_CIPHER_SERPENT192, 24}, {"serpent256", GCRY_CIPHER_SERPENT256, 32},
    {"twofish", GCRY_CIPHER_TWOFISH, 32},    {"twofish128", GCRY_CIPHER_TWOFISH128, 16},
};

// Runs one whole message through the host library without padding, so the input has to be a
// multiple of the block size. An empty iv means that none is set, which is how ECB is asked for.
bytes host_cipher(int algo, int mode, const bytes &key, const bytes &iv, const bytes &in,
                  bool encrypt) {
  gcry_cipher_hd_t h;
  EXPECT_EQ(gcry_cipher_open(&h, algo, mode, 0), 0);
  EXPECT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0);
  if (!iv.empty())
    gcry_cipher_setiv(h, iv.data(), iv.size());
  bytes out(in.size());
  if (encrypt)
    EXPECT_EQ(gcry_cipher_encrypt(h, out.data(), out.size(), in.data(), in.size()), 0);
  else
    EXPECT_EQ(gcry_cipher_decrypt(h, out.data(), out.size(), in.data(), in.size()), 0);
  gcry_cipher_close(h);
  return out;
}

TEST_F(CryptoTest, CiphersMatchHostLibraryInEcbAndCbc) {
  for (auto &c : cipher_cases) {
    const vorn_crypto_cipher_spec_t *ci = cipher(c.name);
    ASSERT_NE(ci, nullptr);
    // The buffers below are sized in blocks of 16 bytes, so a cipher with another block size must
    // stop the test here.
    ASSERT_EQ(ci->blocksize, 16u);
    vorn_crypto_cipher_handle_t h = vorn_crypto_cipher_open(ci);
    ASSERT_NE(h, nullptr);
    bytes key = pattern(c.keylen, 3);
    ASSERT_EQ(vorn_crypto_cipher_set_key(h, key.data(), key.size()), 0) << c.name;
    for (size_t blocks : {1, 2, 7, 64}) {
      bytes in = pattern(blocks * 16, 4), iv = pattern(16, 5), out(in.size()), back(in.size());
      ASSERT_EQ(vorn_crypto_ecb_encrypt(h, out.data(), in.data(), in.size()), 0);
      EXPECT_EQ(hex(out), hex(host_cipher(c.algo, GCRY_CIPHER_MODE_ECB, key, {}, in, true)))
          << c.name << " ECB";
      ASSERT_EQ(vorn_crypto_ecb_decrypt(h, back.data(), out.data(), out.size()), 0);
      EXPECT_EQ(back, in);

      // CBC encryption overwrites the iv it is given, so it works on a copy; iv itself is needed
      // again for the host library and for decryption.
      bytes civ = iv;
      ASSERT_EQ(vorn_crypto_cbc_encrypt(h, out.data(), in.data(), in.size(), civ.data()), 0);
      bytes want = host_cipher(c.algo, GCRY_CIPHER_MODE_CBC, key, iv, in, true);
      EXPECT_EQ(hex(out), hex(want)) << c.name << " CBC " << blocks;
      // After encryption the iv holds the last block of ciphertext, which is what the next call
      // needs to continue the chain.
      EXPECT_EQ(hex(civ), hex(bytes(want.end() - 16, want.end()))) << "iv is the last block";
      // Decryption in place.
      bytes div = iv, buf = out;
      // Source and destination are the same buffer. Each block of ciphertext is also needed to
      // decode the one after it, so the decryption must keep a copy before it overwrites the
      // block.
      ASSERT_EQ(vorn_crypto_cbc_decrypt(h, buf.data(), buf.data(), buf.size(), div.data()), 0);
      EXPECT_EQ(buf, in) << c.name << " CBC decryption in place";
      // Decryption leaves the same value as encryption did, the last ciphertext block, although
      // the buffer now holds plaintext.
      EXPECT_EQ(div, civ);
    }
    vorn_crypto_cipher_close(h);
  }
}

// The iv that a call leaves behind is the only link between two calls. Encrypting 32 and then 64
// bytes with the same iv variable must equal one call over 96, and the same ciphertext is then
// decrypted in two halves of 48.
TEST_F(CryptoTest, CbcChainsAcrossCalls) {
  vorn_crypto_cipher_handle_t h = vorn_crypto_cipher_open(cipher("aes"));
  bytes key = pattern(16, 1), in = pattern(96, 2), iv = pattern(16, 3);
  ASSERT_EQ(vorn_crypto_cipher_set_key(h, key.data(), 16), 0);
  bytes whole(96), parts(96), iv1 = iv, iv2 = iv;
  vorn_crypto_cbc_encrypt(h, whole.data(), in.data(), 96, iv1.data());
  vorn_crypto_cbc_encrypt(h, parts.data(), in.data(), 32, iv2.data());
  vorn_crypto_cbc_encrypt(h, parts.data() + 32, in.data() + 32, 64, iv2.data());
  EXPECT_EQ(parts, whole);
  bytes plain(96), div = iv;
  vorn_crypto_cbc_decrypt(h, plain.data(), whole.data(), 48, div.data());
  vorn_crypto_cbc_decrypt(h, plain.data() + 48, whole.data() + 48, 48, div.data());
  EXPECT_EQ(plain, in);
  vorn_crypto_cipher_close(h);
}

TEST_F(CryptoTest, Fips197Aes) {
  struct {
    const char *name, *key, *ct;
  } cases[] = {
      {"aes", "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"aes192", "000102030405060708090a0b0c0d0e0f1011121314151617",
       "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"aes256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  // All three key sizes encrypt this one block, and the expected ciphertexts are the examples of
  // the AES standard. The result is compared with fixed text, without the host library.
  bytes pt = unhex("00112233445566778899aabbccddeeff");
  for (auto &c : cases) {
    vorn_crypto_cipher_handle_t h = vorn_crypto_cipher_open(cipher(c.name));
    bytes key = unhex(c.key), out(16);
    ASSERT_EQ(vorn_crypto_cipher_set_key(h, key.data(), key.size()), 0);
    vorn_crypto_ecb_encrypt(h, out.data(), pt.data(), 16);
    EXPECT_EQ(hex(out), c.ct) << c.name;
    vorn_crypto_cipher_close(h);
  }
}

// AES with a 128-bit key wants 16 bytes, so 15 must be refused. The cipher's own error code is
// then turned into the kernel's VORN_ERR_ACCESS_DENIED.
TEST_F(CryptoTest, BadKeyLengthIsAnError) {
  vorn_crypto_cipher_handle_t h = vorn_crypto_cipher_open(cipher("aes"));
  bytes key(15);
  EXPECT_NE(vorn_crypto_cipher_set_key(h, key.data(), 15), 0);
  EXPECT_EQ(vorn_crypto_gcry_error(vorn_crypto_cipher_set_key(h, key.data(), 15)),
            VORN_ERR_ACCESS_DENIED);
  vorn_crypto_cipher_close(h);
}

// A cipher of any block size that XORs with its key byte, for the checks of
// the modes.
unsigned char toy_key;
// XOR with a fixed byte undoes itself, so the same function serves as encryption and as
// decryption.
void toy_block(void *, unsigned char *out, const unsigned char *in) {
  for (size_t i = 0; i < 32; i++)
    out[i] = in[i] ^ toy_key;
}
// Uses the first key byte only and stores it in a global instead of the context, so the last key
// set applies to every toy handle.
vorn_gcry_err_t toy_setkey(void *, const unsigned char *key, unsigned) {
  toy_key = key[0];
  return 0;
}

// The expected codes stand in the order ECB, CBC encryption, CBC decryption. ECB has a single
// column because both of its directions must answer alike. A size of 0 is accepted with a valid
// block size, but a block size of 0 is refused even then, and a cipher without block functions is
// reported as not supported.
TEST_F(CryptoTest, ModeArgumentChecks) {
  struct {
    vorn_size_t blocksize;
    bool have_ops;
    vorn_size_t size;
    vorn_gcry_err_t ecb, cbc_enc, cbc_dec;
  } cases[] = {
      {16, true, 0, 0, 0, 0},
      {16, true, 15, VORN_GPG_ERR_INV_ARG, VORN_GPG_ERR_INV_ARG, VORN_GPG_ERR_INV_ARG},
      {16, true, 17, VORN_GPG_ERR_INV_ARG, VORN_GPG_ERR_INV_ARG, VORN_GPG_ERR_INV_ARG},
      {16, false, 16, VORN_GPG_ERR_NOT_SUPPORTED, VORN_GPG_ERR_NOT_SUPPORTED,
       VORN_GPG_ERR_NOT_SUPPORTED},
      {0, true, 0, VORN_GPG_ERR_INV_ARG, VORN_GPG_ERR_INV_ARG, VORN_GPG_ERR_INV_ARG},
      // Not a power of two: refused by ECB and CBC encryption; CBC decryption
      // takes any block of up to 16 bytes.
      {12, true, 24, VORN_GPG_ERR_INV_ARG, VORN_GPG_ERR_INV_ARG, 0},
      // Longer than CBC decryption can hold.
      {32, true, 64, 0, 0, VORN_GPG_ERR_INV_ARG},
  };
  for (auto &c : cases) {
    // Zero-filled, so a row without functions leaves encrypt and decrypt null. The record is local
    // and the handle is closed inside the same pass of the loop.
    vorn_crypto_cipher_spec_t toy = {};
    toy.name = "toy";
    toy.blocksize = c.blocksize;
    toy.setkey = toy_setkey;
    if (c.have_ops) {
      toy.encrypt = toy_block;
      toy.decrypt = toy_block;
    }
    vorn_crypto_cipher_handle_t h = vorn_crypto_cipher_open(&toy);
    ASSERT_NE(h, nullptr);
    unsigned char key = 0x5a;
    vorn_crypto_cipher_set_key(h, &key, 1);
    unsigned char in[64] = {1, 2, 3}, out[64];
    // The iv has 32 bytes because the largest block size in the table is 32, and encryption reads
    // and writes a whole block of it.
    unsigned char iv[32], iv_before[32];
    for (int i = 0; i < 32; i++)
      iv[i] = iv_before[i] = static_cast<unsigned char>(0xa0 + i);
    EXPECT_EQ(vorn_crypto_ecb_encrypt(h, out, in, c.size), c.ecb) << c.blocksize << "/" << c.size;
    EXPECT_EQ(vorn_crypto_ecb_decrypt(h, out, in, c.size), c.ecb) << c.blocksize << "/" << c.size;
    EXPECT_EQ(vorn_crypto_cbc_encrypt(h, out, in, c.size, iv), c.cbc_enc)
        << c.blocksize << "/" << c.size;
    // A call with nothing to encrypt or one that is refused must not touch the iv, or the chain of
    // a caller that goes on would be broken.
    if (c.size == 0 || c.cbc_enc) {
      EXPECT_EQ(memcmp(iv, iv_before, sizeof(iv)), 0) << "iv unchanged";
    }
    EXPECT_EQ(vorn_crypto_cbc_decrypt(h, out, in, c.size, iv), c.cbc_dec)
        << c.blocksize << "/" << c.size;
    vorn_crypto_cipher_close(h);
  }
}

TEST_F(CryptoTest, CbcWithUnalignedBuffers) {
  // The block XOR switches to words only when all pointers are aligned.
  vorn_crypto_cipher_handle_t h = vorn_crypto_cipher_open(cipher("twofish128"));
  bytes key = pattern(16, 4);
  ASSERT_EQ(vorn_crypto_cipher_set_key(h, key.data(), 16), 0);
  bytes in = pattern(64, 1), iv = pattern(16, 2);
  bytes want = host_cipher(GCRY_CIPHER_TWOFISH128, GCRY_CIPHER_MODE_CBC, key, iv, in, true);
  // The output starts at shift ^ 1, which is 0, 2 and 9 for the shifts 1, 3 and 8, so input and
  // output never share an alignment. With shift 8 the input and the iv are moved by a whole word
  // while the output is odd. The largest end is 9 + 64 = 73, inside the 80 bytes.
  for (size_t shift : {1, 3, 8}) {
    bytes ibuf(80), obuf(80), ivbuf(32);
    memcpy(ibuf.data() + shift, in.data(), 64);
    memcpy(ivbuf.data() + shift, iv.data(), 16);
    ASSERT_EQ(vorn_crypto_cbc_encrypt(h, obuf.data() + (shift ^ 1), ibuf.data() + shift, 64,
                                      ivbuf.data() + shift),
              0);
    EXPECT_EQ(hex(obuf.data() + (shift ^ 1), 64), hex(want)) << shift;
  }
  vorn_crypto_cipher_close(h);
}

// Unlike memcmp the result has no order: any difference gives 1, whichever side is larger. "abc"
// and "abd" are equal over 2 bytes because the third is not looked at, and the 0x80 row shows that
// a difference in the top bit alone counts.
TEST_F(CryptoTest, MemcmpCountsEveryDifference) {
  struct {
    const char *a, *b;
    size_t n;
    int want;
  } cases[] = {{"", "", 0, 0},           {"abc", "abd", 3, 1}, {"abc", "abd", 2, 0},
               {"xbc", "abc", 3, 1},     {"same", "same", 4, 0},
               {"\x80\x00", "\x00\x00", 2, 1}};
  for (auto &c : cases)
    EXPECT_EQ(vorn_crypto_memcmp(c.a, c.b, c.n), c.want) << c.a << "/" << c.b << "/" << c.n;
}

// Keys typed for the password tests; an exhausted queue answers Escape and
// says so, so a reader that wants too many keys fails instead of waiting.
std::deque<int> typed;
// Set when the reader asks for a key after the queue has run empty. It is cleared for each row, so
// it tells which row read too far.
bool typed_out;
// Hands out the prepared keys one by one in order. The Escape for an empty queue ends the password
// entry.
int queue_getkey(vorn_term_input *) {
  if (typed.empty()) {
    typed_out = true;
    return VORN_TERM_ESC;
  }
  int k = typed.front();
  typed.pop_front();
  return k;
}
// Linked into the list of input terminals for the length of the password test, so the password
// reader gets its keys from the queue.
vorn_term_input queue_input = {.name = "queue", .getkey = queue_getkey};

// The kept text is at most size - 2 characters long: with a size of 8 the nine typed letters leave
// "abcdef", and with a size of 2 nothing is kept. Backspace removes a letter, and on an empty
// entry does nothing. Escape returns 0 and leaves an empty buffer. Tab, the arrow key and 0x7f are
// ignored.
TEST_F(CryptoTest, PasswordEntry) {
  struct {
    std::vector<int> keys;
    unsigned size;
    int result;
    const char *kept;
  } cases[] = {
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', '\r'}, 8, 1, "abcdef"},
      {{'s', 'e', 'c', '\b', 'x', '\n'}, 32, 1, "sex"},
      {{'\b', '\b', 'a', '\r'}, 32, 1, "a"},
      {{'p', 'w', VORN_TERM_ESC}, 32, 0, ""},
      {{'a', '\t', VORN_TERM_KEY_LEFT, 0x7f, 'b', '\r'}, 32, 1, "ab"},
      {{'a', 'b', '\r'}, 2, 1, ""},
      {{'a', '\r'}, 0, 1, ""},
  };
  vorn_list_push_t(&vorn_term_inputs, &queue_input);
  for (auto &c : cases) {
    typed.assign(c.keys.begin(), c.keys.end());
    typed_out = false;
    char buf[40];
    // A filler that is neither zero nor a typed character, so the checks can tell cleared bytes
    // from untouched ones.
    memset(buf, 'Z', sizeof(buf));
    // Output from before the entry is dropped here, so the check at the end of the loop sees only
    // what the password reader printed: a line end and no character of the password.
    vorn_test::take_output();
    EXPECT_EQ(vorn_password_get(buf, c.size), c.result) << c.kept;
    EXPECT_FALSE(typed_out) << "read past the end of line";
    EXPECT_TRUE(typed.empty());
    if (c.size) {
      EXPECT_EQ(std::string(buf, strnlen(buf, c.size)), c.kept);
      // Not just the terminator but every byte after the kept text has to be zero, so letters that
      // were typed and then deleted or given up do not stay in memory.
      for (unsigned i = strlen(c.kept); i < c.size; i++)
        EXPECT_EQ(buf[i], 0) << "byte " << i << " cleared";
    }
    // The buffer has 40 bytes and the largest size is 32, so this index is always valid. For size
    // 0 it is the first byte, which means that nothing at all may be written.
    EXPECT_EQ(buf[c.size], 'Z') << "nothing written past the buffer";
    // Nothing of the password is echoed.
    EXPECT_EQ(vorn_test::take_output(), "\n");
  }
  // Takes the queue out of the input list again, so that later tests do not read their keys from
  // it.
  vorn_list_remove_t(&queue_input);
}

TEST_F(CryptoTest, GcryErrorConversion) {
  EXPECT_EQ(vorn_crypto_gcry_error(0), VORN_ERR_NONE);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  // Each of these codes becomes the same kernel error, and the message text has to say so. The
  // error state is cleared before each conversion and once more after the loop.
  for (int code : {VORN_GPG_ERR_INV_ARG, VORN_GPG_ERR_NOT_SUPPORTED, VORN_GPG_ERR_OUT_OF_MEMORY}) {
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_crypto_gcry_error(code), VORN_ERR_ACCESS_DENIED);
    EXPECT_NE(strstr(vorn_errmsg, "access denied"), nullptr);
  }
  vorn_errno = VORN_ERR_NONE;
}

TEST_F(CryptoTest, GcryLogErrorOnlyWhenDebugging) {
  struct {
    const char *debug;
    bool shown;
  } cases[] = {{nullptr, false}, {"fs", false}, {"gcrypt", true}, {"fs,all", true},
               {"gcrypts", false}};
  for (auto &c : cases) {
    if (c.debug)
      EXPECT_EQ(vorn_env_set("debug", c.debug), VORN_ERR_NONE);
    else
      vorn_env_unset("debug");
    vorn_test::take_output();
    _gcry_log_error("weak key %d\n", 3);
    std::string out = vorn_test::take_output();
    EXPECT_EQ(out == "gcrypt error: weak key 3\n", c.shown) << (c.debug ? c.debug : "unset") << out;
  }
  vorn_env_unset("debug");
}

// gcry_mpi_aprint allocates the buffer, which has to go back through gcry_free once the digits are
// copied.
std::string host_mpi_hex(gcry_mpi_t a) {
  unsigned char *buf;
  size_t n;
  EXPECT_EQ(gcry_mpi_aprint(GCRYMPI_FMT_USG, &buf, &n, a), 0);
  std::string h = hex(buf, n);
  gcry_free(buf);
  return h;
}

// Reads the bytes as an unsigned number with the most significant byte first. The caller owns the
// result and releases it with vorn_gcry_mpi_release.
vorn_gcry_mpi_t mpi_from(const bytes &b) {
  vorn_gcry_mpi_t m = nullptr;
  EXPECT_EQ(vorn_gcry_mpi_scan(&m, VORN_GCRYMPI_FMT_USG, b.data(), b.size(), nullptr), 0);
  return m;
}

std::string mpi_hex(vorn_gcry_mpi_t a) {
  // Large enough for the tests here, whose longest number has 512 bytes. n comes back as the
  // number of bytes written.
  unsigned char buf[1024];
  vorn_size_t n = 0;
  EXPECT_EQ(vorn_gcry_mpi_print(VORN_GCRYMPI_FMT_USG, buf, sizeof(buf), &n, a), 0);
  return hex(buf, n);
}

// Both libraries get the same bytes, and the results are compared as hex text. The lengths run
// from less than one machine word to 4096 bits, with 8 and 9 on either side of a 64-bit word.
TEST_F(CryptoTest, MpiArithmeticMatchesHostLibrary) {
  for (size_t len : {1, 8, 9, 64, 128, 256, 512}) {
    bytes bb = pattern(len, 20), eb = pattern(len / 2 + 1, 21), mb = pattern(len, 22);
    // An odd modulus cannot be zero, and the top bit set on the next line gives it the full length
    // of len bytes, so no leading zeros shorten it.
    mb.back() |= 1;
    mb[0] |= 0x80;
    vorn_gcry_mpi_t b = mpi_from(bb), e = mpi_from(eb), m = mpi_from(mb);
    vorn_gcry_mpi_t r = vorn_gcry_mpi_new(0);
    gcry_mpi_t hb, he, hm, hr = gcry_mpi_new(0);
    gcry_mpi_scan(&hb, GCRYMPI_FMT_USG, bb.data(), bb.size(), nullptr);
    gcry_mpi_scan(&he, GCRYMPI_FMT_USG, eb.data(), eb.size(), nullptr);
    gcry_mpi_scan(&hm, GCRYMPI_FMT_USG, mb.data(), mb.size(), nullptr);
    ASSERT_EQ(vorn_gcry_mpi_powm(r, b, e, m), 0);
    gcry_mpi_powm(hr, hb, he, hm);
    EXPECT_EQ(mpi_hex(r), host_mpi_hex(hr)) << "powm " << len;
    ASSERT_EQ(vorn_gcry_mpi_mulm(r, b, e, m), 0);
    gcry_mpi_mulm(hr, hb, he, hm);
    EXPECT_EQ(mpi_hex(r), host_mpi_hex(hr)) << "mulm " << len;
    ASSERT_EQ(vorn_gcry_mpi_mod(r, b, e), 0);
    gcry_mpi_mod(hr, hb, he);
    EXPECT_EQ(mpi_hex(r), host_mpi_hex(hr)) << "mod " << len;
    // The two functions report in opposite ways: vorn answers 0 when an inverse exists, the host
    // library a nonzero value. Only whether there is one is compared, not the inverse itself.
    EXPECT_EQ(vorn_gcry_mpi_invm(r, b, m) == 0, gcry_mpi_invm(hr, hb, hm) != 0) << len;
    EXPECT_EQ(vorn_gcry_mpi_cmp(b, m), gcry_mpi_cmp(hb, hm));
    EXPECT_EQ(vorn_gcry_mpi_get_nbits(m), gcry_mpi_get_nbits(hm));
    for (vorn_gcry_mpi_t x : {b, e, m, r})
      vorn_gcry_mpi_release(x);
    for (gcry_mpi_t x : {hb, he, hm, hr})
      gcry_mpi_release(x);
  }
}

TEST_F(CryptoTest, MpiRefusesZeroModulusAndBadInput) {
  vorn_gcry_mpi_t zero = vorn_gcry_mpi_new(0), one = vorn_gcry_mpi_set_ui(nullptr, 1);
  vorn_gcry_mpi_t two = vorn_gcry_mpi_set_ui(nullptr, 2), r = vorn_gcry_mpi_new(0);
  // There is no remainder modulo zero, so each operation has to return an error before it starts
  // to divide.
  EXPECT_EQ(vorn_gcry_mpi_powm(r, two, one, zero), VORN_GPG_ERR_INV_ARG);
  EXPECT_EQ(vorn_gcry_mpi_mulm(r, two, one, zero), VORN_GPG_ERR_INV_ARG);
  EXPECT_EQ(vorn_gcry_mpi_mod(r, two, zero), VORN_GPG_ERR_INV_ARG);
  EXPECT_EQ(vorn_gcry_mpi_invm(r, two, zero), VORN_GPG_ERR_INV_ARG);
  // 2 has no inverse modulo 4.
  vorn_gcry_mpi_t four = vorn_gcry_mpi_set_ui(nullptr, 4);
  EXPECT_EQ(vorn_gcry_mpi_invm(r, two, four), VORN_GPG_ERR_INV_ARG);

  // OpenPGP numbers: a 16-bit bit count, then the bytes.
  struct {
    bytes in;
    bool ok;
    const char *value;
  } cases[] = {{{0x00, 0x09, 0x01, 0xff}, true, "01ff"},
               {{0x00, 0x10, 0x01}, false, ""},
               {{0x00}, false, ""},
               {{}, false, ""},
               {{0xff, 0xff, 0x01}, false, ""}};
  for (auto &c : cases) {
    vorn_gcry_mpi_t m = nullptr;
    vorn_size_t used = 0;
    vorn_gcry_err_t err = vorn_gcry_mpi_scan(&m, VORN_GCRYMPI_FMT_PGP, c.in.data(), c.in.size(),
                                             &used);
    EXPECT_EQ(err == 0, c.ok) << hex(c.in);
    if (!err) {
      EXPECT_EQ(mpi_hex(m), c.value);
      // The scan reports how much it consumed: the two bytes of the count and the two of the
      // number, 4 in this row.
      EXPECT_EQ(used, c.in.size());
    }
    vorn_gcry_mpi_release(m);
  }
  vorn_gcry_mpi_t m = nullptr;
  EXPECT_EQ(vorn_gcry_mpi_scan(&m, VORN_GCRYMPI_FMT_HEX, "ff", 2, nullptr), VORN_GPG_ERR_INV_ARG);
  for (vorn_gcry_mpi_t x : {zero, one, two, four, r})
    vorn_gcry_mpi_release(x);
}

// The module files as the firmware loads them: an image with the crypto
// modules and the test command runs on the hosted firmware, and every line
// the command prints is recomputed with the host's libgcrypt.

std::string env_dir(const char *var) {
  // A variable that is not set falls back to the current directory.
  const char *d = getenv(var);
  return d ? d : ".";
}

uint8_t cryptotest_byte(size_t i, unsigned seed) {
  // This has to agree byte for byte with the generator in the test command, because both sides
  // build their inputs from it and only the results are compared. i = 1 with seed 1 gives 167 + 0
  // + 29 = 196. The i >> 7 term changes the sequence every 128 bytes, so it does not simply repeat
  // after 256.
  return static_cast<uint8_t>(i * 167 + (i >> 7) * 13 + seed * 29);
}
bytes cryptotest_pattern(size_t n, unsigned seed) {
  bytes b(n);
  for (size_t i = 0; i < n; i++)
    b[i] = cryptotest_byte(i, seed);
  return b;
}

// Returns 0 for a name not in the table; callers use that as false, so a line with an unknown hash
// is left unchecked.
int host_md(const std::string &name) {
  for (auto &c : md_cases)
    if (name == c.name)
      return c.algo;
  return 0;
}

// Returns a pointer into the static table, or null when the name is unknown, which also marks the
// line as one not to check.
const cipher_case *host_cipher_case(const std::string &name) {
  for (auto &c : cipher_cases)
    if (name == c.name)
      return &c;
  return nullptr;
}

// The expected text of one output line (everything before the hex digits
// names the computation), or "" for a line this test does not know.
std::string expected_line(const std::vector<std::string> &w) {
  // Everything but the last word is copied, each word followed by one blank; the last word is the
  // result to recompute. "md sha1 55 <digits>" gives the head "md sha1 55 ".
  std::string head;
  for (size_t i = 0; i + 1 < w.size(); i++)
    head += w[i] + " ";
  // The third word is the message length. Each kind of line uses its own seeds for its inputs,
  // here 1, and these must be the same as in the command.
  if (w.size() == 4 && w[0] == "md" && host_md(w[1])) {
    int algo = host_md(w[1]);
    bytes in = cryptotest_pattern(std::stoul(w[2]), 1), out(gcry_md_get_algo_dlen(algo));
    gcry_md_hash_buffer(algo, out.data(), in.data(), in.size());
    return head + hex(out);
  }
  // The third word is the key length; the authenticated data is always 100 bytes.
  if (w.size() == 4 && w[0] == "hmac" && host_md(w[1]))
    return head + hex(host_hmac(host_md(w[1]), cryptotest_pattern(std::stoul(w[2]), 2),
                                cryptotest_pattern(100, 3)));
  if (w.size() == 3 && (w[0] == "ecb" || w[0] == "cbc") && host_cipher_case(w[1])) {
    const cipher_case *c = host_cipher_case(w[1]);
    bytes key = cryptotest_pattern(c->keylen, 4), in = cryptotest_pattern(64, 5);
    // An empty iv tells host_cipher to set none, which fits ECB.
    bytes iv = w[0] == "cbc" ? cryptotest_pattern(16, 6) : bytes();
    return head + hex(host_cipher(c->algo, w[0] == "cbc" ? GCRY_CIPHER_MODE_CBC
                                                          : GCRY_CIPHER_MODE_ECB,
                                  key, iv, in, true));
  }
  // The words after the hash name are the number of iterations and the number of bytes to derive,
  // so the expected length comes from the line itself.
  if (w.size() == 5 && w[0] == "pbkdf2" && host_md(w[1])) {
    bytes salt = cryptotest_pattern(16, 7), out(std::stoul(w[3]));
    EXPECT_EQ(gcry_kdf_derive("password", 8, GCRY_KDF_PBKDF2, host_md(w[1]), salt.data(),
                              salt.size(), std::stoul(w[2]), out.size(), out.data()),
              0);
    return head + hex(out);
  }
  if (w.size() == 3 && (w[0] == "powm" || w[0] == "mulm" || w[0] == "invm")) {
    unsigned bits = std::stoul(w[1]);
    // Builds a number of exactly the given bits: the top bit fixes the length and the low bit
    // makes it odd. The result belongs to the caller, who releases it.
    auto number = [](unsigned bits, unsigned seed) {
      bytes b = cryptotest_pattern(bits / 8, seed);
      b[0] |= 0x80;
      b.back() |= 1;
      gcry_mpi_t m;
      EXPECT_EQ(gcry_mpi_scan(&m, GCRYMPI_FMT_USG, b.data(), b.size(), nullptr), 0);
      return m;
    };
    // The second factor or exponent has half the length of the other two numbers.
    gcry_mpi_t b = number(bits, 10), e = number(bits / 2, 11), m = number(bits, 12);
    gcry_mpi_t r = gcry_mpi_new(bits);
    if (w[0] == "powm")
      gcry_mpi_powm(r, b, e, m);
    else if (w[0] == "mulm")
      gcry_mpi_mulm(r, b, e, m);
    // The host library returns 0 when there is no inverse. The command prints the word none in
    // that case, so the expected text has to use it too.
    bool none = w[0] == "invm" && !gcry_mpi_invm(r, b, m);
    std::string text = head + (none ? "none" : host_mpi_hex(r));
    for (gcry_mpi_t x : {b, e, m, r})
      gcry_mpi_release(x);
    return text;
  }
  // The command checks the round trip itself and prints the verdict. Expecting "ok" for any such
  // line makes another verdict fail the comparison.
  if (w.size() == 3 && w[0] == "roundtrip")
    return head + "ok";
  return "";
}

// Uses no fixture: the modules run in a separate emulator process, and this process only
// recomputes what they print.
TEST(CryptoModules, ModuleFilesMatchHostLibraryOnHostedFirmware) {
  std::string build = env_dir("VORN_BUILD_DIR");
  std::string work = vorn_test::scratch_dir() + "/mods";
  // Links the built modules and the test module into one directory, because the image builder is
  // given a single directory to take modules from.
  ASSERT_TRUE(vorn_test::sh("mkdir -p " + work + " && ln -sf " + build + "/x86_64-efi/* " +
                            build + "/testmods/cryptotest.mod " + work + "/"));
  std::string mods = "crypto pbkdf2 cryptotest gcry_mpi gcry_crc gcry_md5 gcry_sha1 gcry_sha256 "
                     "gcry_sha512 gcry_rmd160 gcry_whirlpool gcry_rijndael gcry_serpent "
                     "gcry_twofish";
  ASSERT_TRUE(vorn_test::sh(build + "/vorn-mkimage -o " + work + "/test.efi -d " + work + " " +
                            mods));
  // The emulator's own limit of 250 seconds comes before the outer limit of 300, which is there in
  // case the emulator itself stops responding. The printf types the test command and then exit, so
  // the firmware ends by itself.
  std::string out = vorn_test::sh_output("printf 'cryptotest\\nexit 0\\n' | timeout 300 " + build +
                                         "/vorn-emu --timeout 250 " + work + "/test.efi 2>&1");
  size_t pos = 0;
  std::map<std::string, size_t> kinds;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // A last line without a line end is still taken; pos then passes the end of the text and the
    // loop stops.
    if (end == std::string::npos)
      end = out.size();
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string> w;
    size_t p = 0;
    while (p < line.size()) {
      size_t q = line.find(' ', p);
      if (q == std::string::npos)
        q = line.size();
      // Runs of blanks give no empty words, so the word counts in expected_line hold.
      if (q > p)
        w.push_back(line.substr(p, q - p));
      p = q + 1;
    }
    if (w.empty())
      continue;
    std::string want = expected_line(w);
    // Other text on the console, such as start messages, is passed over. Missing results would go
    // unnoticed in the same way, and the counts after the loop are there to catch them.
    if (want.empty())
      continue;
    EXPECT_EQ(line, want);
    // Counts lines by their first word, whether or not the comparison succeeded.
    kinds[w[0]]++;
  }
  // Every hash at every length, four keys of three HMACs, eight ciphers in
  // two modes with their round trips, three derivations, modular arithmetic.
  EXPECT_EQ(kinds["md"], 13u * 11u) << out.substr(0, 2000);
  // A crash or a module that does not load shows up here as a number that is too small, even if
  // each line that was printed is right.
  EXPECT_EQ(kinds["hmac"], 12u);
  EXPECT_EQ(kinds["ecb"], 8u);
  EXPECT_EQ(kinds["cbc"], 8u);
  EXPECT_EQ(kinds["roundtrip"], 8u);
  EXPECT_EQ(kinds["pbkdf2"], 3u);
  // Three operations at five sizes.
  EXPECT_EQ(kinds["powm"], 5u);
  EXPECT_EQ(kinds["mulm"], 5u);
  EXPECT_EQ(kinds["invm"], 5u);
}

}  // namespace
