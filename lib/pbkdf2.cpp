// SPDX-License-Identifier: GPL-3.0-or-later
// PBKDF2 of RFC 2898, with the crypto registry's HMAC as pseudo-random function.

#include <vorn/cxx/cpp.h>
#include <vorn/mod/crypto.h>
#include <vorn/mm.h>
#include <vorn/module.h>

namespace {

// Largest digest the derivation keeps on its stack (SHA-512, Whirlpool).
constexpr vorn_size_t max_digest = 64;

void wipe(void *p, vorn_size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n--)
    *v++ = 0;
}

}  // namespace

// Derives dkLen bytes from password P and salt S with c iterations: block i is
// U1 ^ U2 ^ ... ^ Uc, U1 = HMAC(P, S || INT(i)), Uj = HMAC(P, Uj-1).
vorn_gcry_err_t vorn_crypto_pbkdf2(const vorn_crypto_md_spec_t *md, const uint8_t *P,
                                   vorn_size_t Plen, const uint8_t *S, vorn_size_t Slen,
                                   unsigned int c, uint8_t *DK, vorn_size_t dkLen) {
  if (!md)
    return VORN_GPG_ERR_INV_ARG;
  vorn_size_t hLen = md->mdlen;
  if (hLen == 0 || hLen > max_digest || c == 0 || dkLen == 0)
    return VORN_GPG_ERR_INV_ARG;
  // The block counter is 32 bits: at most 2^32 - 1 blocks.
  vorn_size_t blocks = dkLen / hLen + (dkLen % hLen != 0);
  if (blocks > 0xffffffffULL)
    return VORN_GPG_ERR_INV_ARG;

  vorn_size_t saltlen;
  if (!vorn::add_ok<vorn_size_t>(Slen, 4, &saltlen))
    return VORN_GPG_ERR_INV_ARG;
  auto *salt = static_cast<uint8_t *>(vorn_malloc(saltlen));
  if (!salt)
    return VORN_GPG_ERR_OUT_OF_MEMORY;
  if (Slen)
    __builtin_memcpy(salt, S, Slen);

  uint8_t T[max_digest];
  uint8_t U[max_digest];
  vorn_gcry_err_t err = VORN_GPG_ERR_NO_ERROR;
  for (vorn_size_t i = 1; i <= blocks && !err; i++) {
    salt[Slen] = static_cast<uint8_t>(i >> 24);
    salt[Slen + 1] = static_cast<uint8_t>(i >> 16);
    salt[Slen + 2] = static_cast<uint8_t>(i >> 8);
    salt[Slen + 3] = static_cast<uint8_t>(i);
    err = vorn_crypto_hmac_buffer(md, P, Plen, salt, saltlen, U);
    if (err)
      break;
    __builtin_memcpy(T, U, hLen);
    for (unsigned int j = 1; j < c; j++) {
      err = vorn_crypto_hmac_buffer(md, P, Plen, U, hLen, U);
      if (err)
        break;
      for (vorn_size_t k = 0; k < hLen; k++)
        T[k] ^= U[k];
    }
    if (err)
      break;
    vorn_size_t off = (i - 1) * hLen;
    vorn_size_t n = dkLen - off < hLen ? dkLen - off : hLen;
    __builtin_memcpy(DK + off, T, n);
  }
  wipe(T, sizeof(T));
  wipe(U, sizeof(U));
  wipe(salt, saltlen);
  vorn_free(salt);
  if (err)
    wipe(DK, dkLen);
  return err;
}

VORN_MOD_INIT(pbkdf2) {}

VORN_MOD_FINI(pbkdf2) {}
