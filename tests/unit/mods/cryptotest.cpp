// SPDX-License-Identifier: GPL-3.0-or-later
// A test-only command for the crypto modules as they run on the firmware:
// "cryptotest" prints digests, HMACs, ECB/CBC ciphertexts and PBKDF2 keys of
// generated inputs, one per line, for comparison with the host's libgcrypt;
// "cryptotest file HASH PATH" and "cryptotest mem HASH MIB" print a digest of
// a file or of memory and the time it took, "cryptotest pbkdf2 HASH COUNT" the
// time of one PBKDF2 derivation (for the benchmarks).

#include <vorn/command.h>
#include <vorn/mod/crypto.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/mod/gcry_mpi.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/time.h>

namespace {

// Registers one console command whose handler picks a mode from the argument count and the first
// word. Without arguments it walks digests, HMACs, ciphers, PBKDF2 and big-number arithmetic in a
// fixed order and stops at the first error, so the output is a stable sequence of labelled lines.
// The other modes time one operation and print its result before the time. Inputs come from one
// deterministic byte generator with a different seed for each role, so the host can rebuild them
// without any exchange of data. The handle stored here at init is needed again at unload.
vorn_command_t cmd;

// Input byte i of the data with the given seed; the test computes the same.
uint8_t pattern_byte(vorn_size_t i, unsigned seed) {
  // The cast keeps the low eight bits of the sum. The second term shifts the sequence after every
  // 128 bytes, since i * 167 alone would repeat every 256. For i = 130 and seed 1 it is 21710 + 13
  // + 29 = 21752, which gives 248.
  return static_cast<uint8_t>(i * 167 + (i >> 7) * 13 + seed * 29);
}

// Returns a buffer the caller must release with vorn_free, or null when the allocation fails.
uint8_t *pattern(vorn_size_t n, unsigned seed) {
  // An empty input still gets one byte, so null can only mean a failed allocation and length 0
  // needs no special case in the callers.
  auto *b = static_cast<uint8_t *>(vorn_malloc(n ? n : 1));
  if (b)
    for (vorn_size_t i = 0; i < n; i++)
      b[i] = pattern_byte(i, seed);
  return b;
}

void print_hex(const char *label, const void *p, vorn_size_t n) {
  vorn_printf("%s ", label);
  for (vorn_size_t i = 0; i < n; i++)
    vorn_printf("%02x", static_cast<const uint8_t *>(p)[i]);
  vorn_printf("\n");
}

// The order here is the order of the output lines. A name that the lookup does not know ends the
// whole run with an error.
const char *const md_names[] = {"sha1",      "sha224",    "sha256",       "sha384",
                                "sha512",    "sha512_256", "sha512_224",  "md5",
                                "ripemd160", "whirlpool", "crc32",        "crc32rfc1510",
                                "crc24rfc2440"};
// The lengths sit around padding limits. With 64-byte blocks, as in SHA-256, 55 bytes still leave
// room for the 0x80 byte and the 8-byte length, while 56 force another block. With 128-byte blocks
// and a 16-byte length, as in SHA-512, the same step lies between 111 and 112.
const vorn_size_t md_lengths[] = {0, 1, 55, 56, 64, 111, 112, 128, 129, 1000, 65537};

// The key length is in bytes, so aes192 has 24.
struct cipher_case {
  const char *name;
  unsigned keylen;
};
const cipher_case ciphers[] = {{"aes", 16},        {"aes192", 24},     {"aes256", 32},
                               {"serpent128", 16}, {"serpent192", 24}, {"serpent256", 32},
                               {"twofish", 32},    {"twofish128", 16}};

// Declared ahead because vectors() ends by calling it.
vorn_err_t mpi_vectors();

vorn_err_t vectors() {
  char label[96];
  // Shared by the digests, HMACs and derived keys. The largest of them, such as a sha512 digest or
  // the 64-byte key below, fill it exactly, so a longer result needs a larger buffer.
  uint8_t out[64];
  for (const char *name : md_names) {
    const vorn_crypto_md_spec_t *md = vorn_crypto_lookup_md_by_name(name);
    if (!md)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, "no hash %s", name);
    for (vorn_size_t len : md_lengths) {
      uint8_t *in = pattern(len, 1);
      if (!in)
        return vorn_errno;
      vorn_crypto_hash(md, out, in, len);
      vorn_free(in);
      vorn_snprintf(label, sizeof(label), "md %s %lu", name, (unsigned long)len);
      print_hex(label, out, md->mdlen);
    }
  }
  const char *const hmac_names[] = {"sha1", "sha256", "sha512"};
  for (const char *name : hmac_names) {
    const vorn_crypto_md_spec_t *md = vorn_crypto_lookup_md_by_name(name);
    if (!md)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, "no hash %s", name);
    // HMAC pads a key of up to one block with zeros but hashes a longer one first, so the last two
    // lengths take different paths. For sha256 they are 64 and 65, for sha512 128 and 129.
    const vorn_size_t keylens[] = {0, 20, md->blocksize, md->blocksize + 1};
    for (vorn_size_t keylen : keylens) {
      uint8_t *key = pattern(keylen, 2), *data = pattern(100, 3);
      if (!key || !data)
        return vorn_errno;
      vorn_gcry_err_t err = vorn_crypto_hmac_buffer(md, key, keylen, data, 100, out);
      vorn_free(key);
      vorn_free(data);
      if (err)
        return vorn_crypto_gcry_error(err);
      vorn_snprintf(label, sizeof(label), "hmac %s %lu", name, (unsigned long)keylen);
      print_hex(label, out, md->mdlen);
    }
  }
  for (const cipher_case &c : ciphers) {
    const vorn_crypto_cipher_spec_t *ci = vorn_crypto_lookup_cipher_by_name(c.name);
    if (!ci)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, "no cipher %s", c.name);
    vorn_crypto_cipher_handle_t h = vorn_crypto_cipher_open(ci);
    uint8_t *key = pattern(c.keylen, 4), *in = pattern(64, 5), *iv = pattern(16, 6);
    uint8_t ct[64], back[64];
    // A failed open or allocation becomes an error code here, so that it skips the steps below and
    // reaches the common cleanup.
    vorn_gcry_err_t err = (h && key && in && iv) ? vorn_crypto_cipher_set_key(h, key, c.keylen)
                                                : VORN_GPG_ERR_OUT_OF_MEMORY;
    if (!err)
      err = vorn_crypto_ecb_encrypt(h, ct, in, 64);
    if (!err) {
      vorn_snprintf(label, sizeof(label), "ecb %s", c.name);
      print_hex(label, ct, 64);
      err = vorn_crypto_cbc_encrypt(h, ct, in, 64, iv);
    }
    if (!err) {
      vorn_snprintf(label, sizeof(label), "cbc %s", c.name);
      print_hex(label, ct, 64);
      // The IV is built afresh from the same seed, so decryption starts from the original bytes
      // whatever the encryption left in the buffer.
      vorn_free(iv);
      iv = pattern(16, 6);
      err = iv ? vorn_crypto_cbc_decrypt(h, back, ct, 64, iv) : VORN_GPG_ERR_OUT_OF_MEMORY;
    }
    // A mismatch only prints "bad" and does not fail the command, so whoever reads the output has
    // to look at this line.
    if (!err)
      vorn_printf("roundtrip %s %s\n", c.name, vorn_memcmp(back, in, 64) ? "bad" : "ok");
    vorn_crypto_cipher_close(h);
    vorn_free(key);
    vorn_free(in);
    vorn_free(iv);
    if (err)
      return vorn_crypto_gcry_error(err);
  }
  // The 25 bytes for sha1 exceed its 20-byte digest, so PBKDF2 must compute a second block and use
  // only 5 bytes of it. The other two keys are exactly one digest long.
  struct {
    const char *name;
    unsigned c;
    vorn_size_t dklen;
  } kdf[] = {{"sha512", 1000, 64}, {"sha256", 4096, 32}, {"sha1", 2, 25}};
  for (auto &k : kdf) {
    const vorn_crypto_md_spec_t *md = vorn_crypto_lookup_md_by_name(k.name);
    uint8_t *salt = pattern(16, 7);
    if (!md || !salt)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, "no hash %s", k.name);
    vorn_gcry_err_t err = vorn_crypto_pbkdf2(md, reinterpret_cast<const uint8_t *>("password"), 8,
                                             salt, 16, k.c, out, k.dklen);
    vorn_free(salt);
    if (err)
      return vorn_crypto_gcry_error(err);
    vorn_snprintf(label, sizeof(label), "pbkdf2 %s %u %lu", k.name, k.c, (unsigned long)k.dklen);
    print_hex(label, out, k.dklen);
  }
  return mpi_vectors();
}

// A number of the given size from the pattern, top bit and low bit set.
vorn_gcry_mpi_t pattern_mpi(unsigned bits, unsigned seed) {
  // The size must be a nonzero multiple of 8, because the bytes at both ends are changed below.
  uint8_t *b = pattern(bits / 8, seed);
  if (!b)
    return nullptr;
  // The format is big-endian, so the first byte holds the top bit, and setting it gives the number
  // its full bit length. The last byte makes it odd.
  b[0] |= 0x80;
  b[bits / 8 - 1] |= 1;
  vorn_gcry_mpi_t m = nullptr;
  vorn_gcry_mpi_scan(&m, VORN_GCRYMPI_FMT_USG, b, bits / 8, nullptr);
  vorn_free(b);
  return m;
}

vorn_err_t print_mpi(const char *label, vorn_gcry_mpi_t a) {
  // Room for 4096 bits, the largest size that mpi_vectors() uses.
  uint8_t buf[512];
  vorn_size_t n = 0;
  vorn_gcry_err_t err = vorn_gcry_mpi_print(VORN_GCRYMPI_FMT_USG, buf, sizeof(buf), &n, a);
  if (err)
    return vorn_crypto_gcry_error(err);
  print_hex(label, buf, n);
  return VORN_ERR_NONE;
}

// Modular arithmetic on numbers of several sizes: b ^ e mod m, b * e mod m,
// b ^ -1 mod m ("none" when there is no inverse).
vorn_err_t mpi_vectors() {
  const unsigned sizes[] = {64, 512, 1024, 2048, 4096};
  char label[64];
  for (unsigned bits : sizes) {
    // The exponent has half the bits of the base and modulus, for example 2048 for a size of 4096.
    vorn_gcry_mpi_t b = pattern_mpi(bits, 10), e = pattern_mpi(bits / 2, 11),
                    m = pattern_mpi(bits, 12), r = vorn_gcry_mpi_new(bits);
    vorn_err_t err = (b && e && m && r) ? VORN_ERR_NONE : vorn_error(VORN_ERR_OUT_OF_MEMORY, "mpi");
    if (!err && !vorn_gcry_mpi_powm(r, b, e, m)) {
      vorn_snprintf(label, sizeof(label), "powm %u", bits);
      err = print_mpi(label, r);
    }
    if (!err && !vorn_gcry_mpi_mulm(r, b, e, m)) {
      vorn_snprintf(label, sizeof(label), "mulm %u", bits);
      err = print_mpi(label, r);
    }
    if (!err) {
      vorn_snprintf(label, sizeof(label), "invm %u", bits);
      // A nonzero result is taken as "no inverse". That is a valid answer to print, and the run
      // goes on.
      if (vorn_gcry_mpi_invm(r, b, m))
        vorn_printf("%s none\n", label);
      else
        err = print_mpi(label, r);
    }
    vorn_gcry_mpi_release(b);
    vorn_gcry_mpi_release(e);
    vorn_gcry_mpi_release(m);
    vorn_gcry_mpi_release(r);
    if (err)
      return err;
  }
  return VORN_ERR_NONE;
}

// Digest of a whole file, read in 1 MiB pieces, and the milliseconds it took.
vorn_err_t file_digest(const char *hash, const char *path) {
  const vorn_crypto_md_spec_t *md = vorn_crypto_lookup_md_by_name(hash);
  if (!md)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, "no hash %s", hash);
  constexpr vorn_size_t chunk = 1 << 20;
  auto *buf = static_cast<uint8_t *>(vorn_malloc(chunk));
  void *ctx = vorn_malloc(md->contextsize);
  vorn_file_t f = (buf && ctx) ? vorn_file_open(path, VORN_FILE_TYPE_NONE) : nullptr;
  if (!f) {
    vorn_free(buf);
    vorn_free(ctx);
    return vorn_errno;
  }
  uint64_t start = vorn_get_time_ms();
  md->init(ctx);
  vorn_ssize_t n;
  while ((n = vorn_file_read(f, buf, chunk)) > 0)
    md->write(ctx, buf, static_cast<vorn_size_t>(n));
  md->final(ctx);
  uint64_t took = vorn_get_time_ms() - start;
  vorn_err_t err = n < 0 ? vorn_errno : VORN_ERR_NONE;
  if (!err) {
    print_hex(hash, md->read(ctx), md->mdlen);
    vorn_printf("time %lu ms\n", (unsigned long)took);
  }
  (void)vorn_file_close(f);  // read only: closing cannot lose anything
  vorn_free(buf);
  vorn_free(ctx);
  return err;
}

// Digest of MIB mebibytes of memory, in 1 MiB writes, and the time it took.
vorn_err_t mem_digest(const char *hash, unsigned long mib) {
  const vorn_crypto_md_spec_t *md = vorn_crypto_lookup_md_by_name(hash);
  if (!md)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, "no hash %s", hash);
  constexpr vorn_size_t chunk = 1 << 20;
  // The same mebibyte is hashed again and again, so memory use does not grow with the count. A
  // count of 0 gives the digest of the empty message.
  uint8_t *buf = pattern(chunk, 8);
  void *ctx = vorn_malloc(md->contextsize);
  if (!buf || !ctx) {
    vorn_free(buf);
    vorn_free(ctx);
    return vorn_errno;
  }
  uint64_t start = vorn_get_time_ms();
  md->init(ctx);
  for (unsigned long i = 0; i < mib; i++)
    md->write(ctx, buf, chunk);
  md->final(ctx);
  uint64_t took = vorn_get_time_ms() - start;
  print_hex(hash, md->read(ctx), md->mdlen);
  vorn_printf("time %lu ms\n", (unsigned long)took);
  vorn_free(buf);
  vorn_free(ctx);
  return VORN_ERR_NONE;
}

// One PBKDF2 derivation of 64 bytes, as a password check does, and its time.
vorn_err_t pbkdf2_time(const char *hash, unsigned long iterations) {
  const vorn_crypto_md_spec_t *md = vorn_crypto_lookup_md_by_name(hash);
  if (!md)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, "no hash %s", hash);
  uint8_t salt[64], out[64];
  for (unsigned i = 0; i < sizeof(salt); i++)
    salt[i] = pattern_byte(i, 9);
  uint64_t start = vorn_get_time_ms();
  // The 64 output bytes are one block for sha512 but two for sha256, which doubles the iterations
  // to be done for the same count.
  vorn_gcry_err_t err = vorn_crypto_pbkdf2(md, reinterpret_cast<const uint8_t *>("password"), 8,
                                           salt, sizeof(salt), static_cast<unsigned>(iterations),
                                           out, sizeof(out));
  uint64_t took = vorn_get_time_ms() - start;
  if (err)
    return vorn_crypto_gcry_error(err);
  print_hex("pbkdf2", out, sizeof(out));
  vorn_printf("time %lu ms\n", (unsigned long)took);
  return VORN_ERR_NONE;
}

// The arguments start after the command name, so argv[0] is the mode. Base 0 lets the numbers be
// decimal, octal or hexadecimal.
vorn_err_t cmd_cryptotest(vorn_command *, int argc, char **argv) {
  if (argc == 0)
    return vectors();
  if (argc == 3 && vorn_strcmp(argv[0], "file") == 0)
    return file_digest(argv[1], argv[2]);
  if (argc == 3 && vorn_strcmp(argv[0], "mem") == 0)
    return mem_digest(argv[1], vorn_strtoul(argv[2], nullptr, 0));
  if (argc == 3 && vorn_strcmp(argv[0], "pbkdf2") == 0)
    return pbkdf2_time(argv[1], vorn_strtoul(argv[2], nullptr, 0));
  return vorn_error(VORN_ERR_BAD_ARGUMENT,
                    "usage: cryptotest [file HASH PATH | mem HASH MIB | pbkdf2 HASH ITERATIONS]");
}

}  // namespace

VORN_MOD_INIT(cryptotest) {
  cmd = vorn_register_command("cryptotest", cmd_cryptotest, "[file|mem|pbkdf2 ARGS]",
                              "Print test vectors of the crypto modules.");
}

// The handler is code of this module, so the command must go before the module does.
VORN_MOD_FINI(cryptotest) { vorn_unregister_command(cmd); }
