// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers the LUKS format modules share (header-inline, private to each
// module): the anti-forensic merge of split key material, wiping of secrets
// and the passphrase prompt.
#pragma once

#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/partition.h>
#include <vorn/mod/crypto.h>

namespace {
namespace luks_common {

// Overwrites a secret; volatile stores survive the free that usually follows.
inline void wipe(void *p, vorn_size_t n) {
  volatile uint8_t *b = (volatile uint8_t *)p;
  while (n--)
    *b++ = 0;
}

// A heap buffer for secrets: wiped before it is freed.
class secret_buf {
 public:
  explicit secret_buf(vorn_size_t n) : p_((uint8_t *)vorn_zalloc(n ? n : 1)), n_(n) {}
  ~secret_buf() {
    if (p_) {
      wipe(p_, n_);
      vorn_free(p_);
    }
  }
  secret_buf(const secret_buf &) = delete;
  secret_buf &operator=(const secret_buf &) = delete;
  uint8_t *get() const { return p_; }
  vorn_size_t size() const { return n_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  uint8_t *p_;
  vorn_size_t n_;
};

// The diffusion step of the anti-forensic split: every digest-sized block i
// of buf becomes hash(BE32(i) || block); a short last block takes the first
// bytes of its digest.
inline vorn_gcry_err_t af_diffuse(const vorn_crypto_md_spec_t *hash, uint8_t *buf,
                                  vorn_size_t size) {
  vorn_size_t d = hash->mdlen;
  if (d < 1 || d > 64)
    return VORN_GPG_ERR_INV_ARG;
  uint8_t in[4 + 64], out[64];
  vorn_size_t blocks = size / d, rest = size % d;
  for (vorn_size_t i = 0; i <= blocks; i++) {
    vorn_size_t n = i < blocks ? d : rest;
    if (n == 0)
      break;
    in[0] = (uint8_t)(i >> 24);
    in[1] = (uint8_t)(i >> 16);
    in[2] = (uint8_t)(i >> 8);
    in[3] = (uint8_t)i;
    vorn_memmove(in + 4, buf + i * d, n);
    vorn_crypto_hash(hash, out, in, 4 + n);
    vorn_memmove(buf + i * d, out, n);
  }
  wipe(in, sizeof(in));
  wipe(out, sizeof(out));
  return VORN_GPG_ERR_NO_ERROR;
}

// Merges stripes × keysize bytes of split material in src into keysize bytes
// of dst.
inline vorn_gcry_err_t af_merge(const vorn_crypto_md_spec_t *hash, const uint8_t *src,
                                uint8_t *dst, vorn_size_t keysize, unsigned stripes) {
  if (!hash || hash->mdlen < 1 || hash->mdlen > 64 || stripes < 1)
    return VORN_GPG_ERR_INV_ARG;
  secret_buf buf(keysize);
  if (!buf)
    return VORN_GPG_ERR_OUT_OF_MEMORY;
  for (unsigned s = 0; s + 1 < stripes; s++) {
    for (vorn_size_t j = 0; j < keysize; j++)
      buf.get()[j] ^= src[(vorn_size_t)s * keysize + j];
    vorn_gcry_err_t e = af_diffuse(hash, buf.get(), keysize);
    if (e)
      return e;
  }
  for (vorn_size_t j = 0; j < keysize; j++)
    dst[j] = buf.get()[j] ^ src[(vorn_size_t)(stripes - 1) * keysize + j];
  return VORN_GPG_ERR_NO_ERROR;
}

// Asks for the passphrase of the volume uuid on source into buf (size bytes):
// "Enter passphrase for hd0,gpt2 (UUID): ". False when entry was cancelled.
inline bool ask_passphrase(vorn_disk_t source, const char *uuid, char *buf, unsigned size) {
  char *part = source->partition ? vorn_partition_get_name(source->partition) : nullptr;
  vorn_printf_(N_("Enter passphrase for %s%s%s (%s): "), source->name, part ? "," : "",
               part ? part : "", uuid);
  vorn_free(part);
  return vorn_password_get(buf, size) != 0;
}

}  // namespace luks_common
}  // namespace
