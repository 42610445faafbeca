// SPDX-License-Identifier: GPL-3.0-or-later
// LUKS1 volumes: headers made at test time by cryptsetup luksFormat on image
// files (with a chosen volume key), payloads encrypted by an independent
// implementation (tests/crypt/payload.py, Python's cryptography), unlocked
// with `cryptomount` and the passphrase typed at the prompt; damaged copies of
// a real header served from memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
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
using vorn_test::run;
using vorn_test::sh;
using vorn_test::sh_output;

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

// The plain text payload.py writes into volume sector n.
bytes_t plain_sector(unsigned long long n, size_t size = 512) {
  std::string head = "vorn sector " + std::to_string(n) + "\n";
  bytes_t b(head.begin(), head.end());
  for (size_t i = 0; b.size() < size; i++)
    b.push_back((uint8_t)((n * 7 + i) & 0xff));
  return b;
}

struct volume {
  const char *name;
  const char *cipher;  // cryptsetup --cipher
  const char *hash;
  int key_bits;
  bool payload;        // an AES mode payload.py can write
};

// Image files: hd0.. in the order of this table. (cryptsetup on a plain file
// checks other ciphers through device-mapper, which this machine lacks; the
// Serpent and Twofish volumes come from the volume fixture guest.)
const volume volumes[] = {
    {"xts", "aes-xts-plain64", "sha256", 512, true},
    {"essiv", "aes-cbc-essiv:sha256", "sha1", 256, true},
    {"plain", "aes-cbc-plain", "sha512", 256, true},
    {"ecb", "aes-ecb", "sha256", 128, true},
};
constexpr unsigned NVOL = sizeof(volumes) / sizeof(volumes[0]);
constexpr unsigned PAYLOAD_SECTORS = 16;

std::string dir;
std::vector<std::string> keys;   // volume keys in hex, per table row
std::vector<std::string> uuids;  // UUIDs as cryptsetup prints them
std::vector<std::string> offsets;  // payload offsets in sectors

std::string make_volume(const volume &v, const std::string &path, const std::string &keyhex,
                        const std::string &size = "4M") {
  std::string kf = path + ".key";
  std::string cmd = "truncate -s " + size + " " + path + " && printf %s " + keyhex +
                    " | xxd -r -p > " + kf + " && printf %s secret-" + v.name +
                    " | cryptsetup luksFormat -q --type luks1 --pbkdf-force-iterations 1000"
                    " --cipher " + v.cipher + " --hash " + v.hash + " --key-size " +
                    std::to_string(v.key_bits) + " --master-key-file " + kf + " --key-file - " +
                    path;
  EXPECT_TRUE(sh(cmd)) << cmd;
  return sh_output("cryptsetup luksUUID " + path + " | tr -d '\\n'");
}

std::string hexkey(unsigned seed, int bits) {
  std::string s;
  const char *digits = "0123456789abcdef";
  for (int i = 0; i < bits / 4; i++)
    s += digits[(seed * 31 + i * 7 + (i * i) % 13) % 16];
  return s;
}

class LuksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = vorn_test::scratch_dir() + "/luks";
    ASSERT_TRUE(sh("rm -rf " + dir + " && mkdir -p " + dir));
    std::vector<std::string> disks;
    for (unsigned i = 0; i < NVOL; i++) {
      const volume &v = volumes[i];
      std::string img = dir + "/" + v.name + ".img";
      keys.push_back(hexkey(i + 1, v.key_bits));
      uuids.push_back(make_volume(v, img, keys.back()));
      if (i == 0) {
        // A second passphrase in slot 3.
        ASSERT_TRUE(sh("printf %s secret-xts > " + dir + "/pw && printf %s other > " + dir +
                       "/pw2 && cryptsetup luksAddKey -q --pbkdf-force-iterations 1000"
                       " --key-slot 3 --key-file " + dir + "/pw " + img + " " + dir + "/pw2"));
      }
      if (v.payload) {
        std::string off = sh_output("cryptsetup luksDump " + img +
                                    " | awk '/Payload offset/ {print $3}' | tr -d '\\n'");
        offsets.push_back(off);
        std::string cmd = "python3 " + source_dir() + "/tests/crypt/payload.py " + img + " " +
                          off + " " + v.cipher + " " + keys.back() + " 0 " +
                          std::to_string(PAYLOAD_SECTORS);
        ASSERT_TRUE(sh(cmd)) << cmd;
      }
      disks.push_back(img);
    }
    vorn_test::boot({.disks = disks});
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

std::string nodash(std::string u) {
  u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
  return u;
}

size_t count(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
    n++;
  return n;
}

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

// The cryptoN disks in the device list.
std::vector<std::string> crypto_disks() {
  std::vector<std::string> out;
  for (const std::string &n : vorn_test::device_names())
    if (n.rfind("crypto", 0) == 0)
      out.push_back(n);
  return out;
}

std::string luks_script() {
  auto r = vorn_test::read_vorn_file("(proc)/luks_script");
  return std::string(r.data.begin(), r.data.end());
}

// Runs first: nothing is unlocked yet.
TEST_F(LuksTest, ScriptIsEmptyBeforeAnyVolumeIsUnlocked) {
  auto r = vorn_test::read_vorn_file("(proc)/luks_script");
  EXPECT_EQ(r.err, VORN_ERR_NONE);
  EXPECT_TRUE(r.data.empty());
}

// A wrong passphrase tries every enabled slot and fails without asking again;
// Escape cancels the entry.
TEST_F(LuksTest, WrongPassphraseIsDeniedWithoutASecondPrompt) {
  type("not-the-passphrase\r");
  EXPECT_EQ(run("cryptomount hd0"), VORN_ERR_ACCESS_DENIED);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "access denied")) << vorn_errmsg;
  EXPECT_EQ(count(printed, "Enter passphrase for hd0"), 1u) << printed;
  EXPECT_EQ(printed.find("not-the-passphrase"), std::string::npos) << "passphrase echoed";
  EXPECT_EQ(printed.find("opened"), std::string::npos);

  printed.clear();
  type("\x1b");
  EXPECT_EQ(run("cryptomount hd0"), VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "Passphrase not supplied")) << vorn_errmsg;
  EXPECT_TRUE(crypto_disks().empty());
}

// Every cipher of the table: the passphrase opens slot 0, luks_script describes
// the volume without its key, and the payload reads back as the plain text
// (which only the key the volume was made with gives).
TEST_F(LuksTest, EveryCipherUnlocksAndReads) {
  for (unsigned i = 0; i < NVOL; i++) {
    const volume &v = volumes[i];
    SCOPED_TRACE(v.name);
    printed.clear();
    type(std::string("secret-") + v.name + "\r");
    std::string disk = "hd" + std::to_string(i);
    // With and without parentheses.
    std::string line = "cryptomount " + (i % 2 ? "(" + disk + ")" : disk);
    ASSERT_EQ(run(line.c_str()), VORN_ERR_NONE) << vorn_errmsg << printed;
    EXPECT_NE(printed.find("Attempting to decrypt master key...\n"), std::string::npos);
    EXPECT_NE(printed.find("Enter passphrase for " + disk + " (" + nodash(uuids[i]) + "): "),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("Slot 0 opened\n"), std::string::npos) << printed;
    std::string script = luks_script();
    std::string mode = std::string(v.cipher);
    std::string want = "luks_mount " + nodash(uuids[i]) + " " + offsets[i] + " " + mode + "\n";
    if (std::string(v.name) == "ecb")  // ECB takes plain IVs, which it never uses
      want = "luks_mount " + nodash(uuids[i]) + " " + offsets[i] + " aes-ecb-plain\n";
    EXPECT_NE(script.find(want), std::string::npos) << script << "\nwant " << want;
    // Anyone at the command line can read the entry: it never shows the key.
    EXPECT_EQ(script.find(keys[i]), std::string::npos) << script;
    if (v.payload) {
      std::string name = "cryptouuid/" + nodash(uuids[i]);
      for (unsigned s : {0u, 1u, 7u, PAYLOAD_SECTORS - 1})
        EXPECT_EQ(read_disk(name, s, 512), plain_sector(s)) << "sector " << s;
      bytes_t all = read_disk(name, 0, 512 * PAYLOAD_SECTORS);
      for (unsigned s = 0; s < PAYLOAD_SECTORS; s++)
        EXPECT_TRUE(std::equal(all.begin() + 512 * s, all.begin() + 512 * (s + 1),
                               plain_sector(s).begin()))
            << "sector " << s << " of a long read";
    }
    // A second call finds it mounted and asks nothing.
    printed.clear();
    EXPECT_EQ(run(("cryptomount (" + disk + ")").c_str()), VORN_ERR_NONE);
    EXPECT_EQ(printed.find("passphrase"), std::string::npos);
  }
  EXPECT_EQ(crypto_disks().size(), NVOL);
}

// The options: --boot skips LUKS volumes; --uuid compares without dashes,
// ignoring ASCII case, and finds mounted volumes at once.
TEST_F(LuksTest, OptionsSelectVolumes) {
  EXPECT_EQ(run("cryptomount"), VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "device name required")) << vorn_errmsg;
  EXPECT_EQ(run("cryptomount -b"), VORN_ERR_NONE);
  EXPECT_EQ(printed.find("passphrase"), std::string::npos);
  EXPECT_EQ(run(("cryptomount -u " + uuids[0]).c_str()), VORN_ERR_BAD_ARGUMENT);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "no such cryptvol found")) << vorn_errmsg;
  std::string upper = nodash(uuids[0]);
  for (char &c : upper)
    c = (char)toupper((unsigned char)c);
  EXPECT_EQ(run(("cryptomount -u " + upper).c_str()), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_EQ(run("cryptomount -a"), VORN_ERR_NONE);
  EXPECT_EQ(printed.find("passphrase"), std::string::npos) << "all volumes are open";
  vorn_disk_t d = vorn_disk_open("crypto99");
  EXPECT_FALSE(d);
  vorn_errno = VORN_ERR_NONE;
}

// Damaged copies of the first volume's header, served from memory. Each case
// types the first volume's passphrase when it is asked for one.
TEST_F(LuksTest, DamagedHeaders) {
  bytes_t base = vorn_test::read_host(dir + "/xts.img");
  ASSERT_GT(base.size(), 1u << 20);
  base.resize(1 << 20);  // header and key slots; no payload is read
  auto be32 = [](bytes_t &b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++)
      b[off + i] = (uint8_t)(v >> (24 - 8 * i));
  };
  auto text = [](bytes_t &b, size_t off, const char *t) {
    std::fill(b.begin() + off, b.begin() + off + 32, 0);
    std::copy(t, t + strlen(t), b.begin() + off);
  };
  constexpr size_t SLOT0 = 208, KEY_BYTES = 108, CIPHER = 8, MODE = 40, HASH = 72;
  struct row {
    const char *name;
    std::function<void(bytes_t &)> damage;
    const char *typed;     // the passphrase typed, or null when none is asked for
    vorn_err_t err;
    const char *message;   // end of the error message, or a line printed on success
  };
  const row rows[] = {
      {"slot material outside the disk", [&](bytes_t &b) { be32(b, SLOT0 + 40, 0xffffff00); },
       "secret-xts", VORN_ERR_OUT_OF_RANGE, "outside of disk `mem:damaged-0'"},
      {"no stripes", [&](bytes_t &b) { be32(b, SLOT0 + 44, 0); }, nullptr, VORN_ERR_BAD_FS,
       "invalid stripe count 0 in key slot 0"},
      {"more stripes than the disk holds", [&](bytes_t &b) { be32(b, SLOT0 + 44, 0xffffffff); },
       nullptr, VORN_ERR_BAD_FS, "invalid stripe count 4294967295 in key slot 0"},
      {"no iterations", [&](bytes_t &b) { be32(b, SLOT0 + 4, 0); }, "secret-xts",
       VORN_ERR_ACCESS_DENIED, "access denied"},
      {"no digest iterations", [&](bytes_t &b) { be32(b, 164, 0); }, "secret-xts",
       VORN_ERR_ACCESS_DENIED, "access denied"},
      {"a damaged digest", [&](bytes_t &b) { b[112] ^= 1; }, "secret-xts", VORN_ERR_ACCESS_DENIED,
       "access denied"},
      {"key size above 1024", [&](bytes_t &b) { be32(b, KEY_BYTES, 2000); }, nullptr,
       VORN_ERR_BAD_ARGUMENT, "invalid keysize 2000"},
      {"key size above 128", [&](bytes_t &b) { be32(b, KEY_BYTES, 200); }, nullptr,
       VORN_ERR_BAD_FS, "key is too long"},
      {"no key", [&](bytes_t &b) { be32(b, KEY_BYTES, 0); }, nullptr, VORN_ERR_BAD_FS,
       "invalid keysize 0"},
      {"unknown cipher", [&](bytes_t &b) { text(b, CIPHER, "rot13"); }, nullptr,
       VORN_ERR_FILE_NOT_FOUND, "Cipher rot13 isn't available"},
      {"unknown mode", [&](bytes_t &b) { text(b, MODE, "ctr-plain"); }, nullptr,
       VORN_ERR_BAD_ARGUMENT, "Unknown cipher mode: ctr-plain"},
      {"unknown IV", [&](bytes_t &b) { text(b, MODE, "xts-tweak"); }, nullptr,
       VORN_ERR_BAD_ARGUMENT, "Unknown IV mode: tweak"},
      {"unknown hash", [&](bytes_t &b) { text(b, HASH, "md4x"); }, nullptr,
       VORN_ERR_FILE_NOT_FOUND, "Couldn't load md4x hash"},
      {"unterminated names", [&](bytes_t &b) {
         std::fill(b.begin() + CIPHER, b.begin() + HASH + 32, 'a'); }, nullptr,
       VORN_ERR_FILE_NOT_FOUND, "Cipher aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa isn't available"},
      {"not LUKS", [&](bytes_t &b) { b[0] = 'X'; }, nullptr, VORN_ERR_BAD_ARGUMENT,
       "is not an encrypted volume"},
      {"the second slot", [&](bytes_t &) {}, "other", VORN_ERR_NONE, "Slot 3 opened\n"},
  };
  vorn_test::memdisk_register();
  int n = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bytes_t b = base;
    r.damage(b);
    std::string disk = vorn_test::memdisk_put("damaged-" + std::to_string(n++), b);
    printed.clear();
    typed.clear();
    if (r.typed)
      type(std::string(r.typed) + "\r");
    vorn_err_t err = run(("cryptomount " + disk).c_str());
    EXPECT_EQ(err, r.err) << vorn_errmsg << "\n" << printed;
    if (err)
      EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, r.message)) << vorn_errmsg;
    else
      EXPECT_NE(printed.find(r.message), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Enter passphrase") != std::string::npos, r.typed != nullptr)
        << printed;
    vorn_errno = VORN_ERR_NONE;
  }
}

}  // namespace
