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

// HMAC with the key's two padded blocks hashed once: a copy of the inner and
// of the outer context starts each of the derivation's many HMACs, instead of
// allocating and hashing the pads again every iteration.
struct hmac_pads {
  const vorn_crypto_md_spec_t *md;
  uint8_t *mem;  // inner, outer and the working context, contextsize each
  vorn_size_t size;

  void *inner() const { return mem; }
  void *outer() const { return mem + md->contextsize; }
  void *work() const { return mem + 2 * md->contextsize; }

  // false when out of memory.
  bool init(const vorn_crypto_md_spec_t *spec, const uint8_t *key, vorn_size_t keylen) {
    md = spec;
    vorn_size_t bs = md->blocksize;
    if (!vorn::mul_ok<vorn_size_t>(md->contextsize, 3, &size) ||
        !vorn::add_ok<vorn_size_t>(size, 2 * bs + md->mdlen, &size))
      return false;
    mem = static_cast<uint8_t *>(vorn_zalloc(size));
    if (!mem)
      return false;
    uint8_t *ipad = mem + 3 * md->contextsize, *opad = ipad + bs, *keyhash = opad + bs;
    if (keylen > bs) {
      vorn_crypto_hash(md, keyhash, key, keylen);
      key = keyhash;
      keylen = md->mdlen;
    }
    if (keylen) {
      __builtin_memcpy(ipad, key, keylen);
      __builtin_memcpy(opad, key, keylen);
    }
    for (vorn_size_t i = 0; i < bs; i++) {
      ipad[i] ^= 0x36;
      opad[i] ^= 0x5c;
    }
    md->init(inner());
    md->write(inner(), ipad, bs);
    md->init(outer());
    md->write(outer(), opad, bs);
    wipe(ipad, 2 * bs + md->mdlen);
    return true;
  }

  // out = HMAC(key, data); out may be data.
  void mac(const uint8_t *data, vorn_size_t len, uint8_t *out) const {
    __builtin_memcpy(work(), inner(), md->contextsize);
    md->write(work(), data, len);
    md->final(work());
    uint8_t digest[max_digest];
    __builtin_memcpy(digest, md->read(work()), md->mdlen);
    __builtin_memcpy(work(), outer(), md->contextsize);
    md->write(work(), digest, md->mdlen);
    md->final(work());
    __builtin_memcpy(out, md->read(work()), md->mdlen);
    wipe(digest, sizeof(digest));
  }

  void release() {
    if (mem) {
      wipe(mem, size);
      vorn_free(mem);
      mem = nullptr;
    }
  }
};

}  // namespace

// Derives dkLen bytes from password P and salt S with c iterations: block i is
// U1 ^ U2 ^ ... ^ Uc, U1 = HMAC(P, S || INT(i)), Uj = HMAC(P, Uj-1).
vorn_gcry_err_t vorn_crypto_pbkdf2(const vorn_crypto_md_spec_t *md, const uint8_t *P,
                                   vorn_size_t Plen, const uint8_t *S, vorn_size_t Slen,
                                   unsigned int c, uint8_t *DK, vorn_size_t dkLen) {
  if (!md)
    return VORN_GPG_ERR_INV_ARG;
  vorn_size_t hLen = md->mdlen;
  if (hLen == 0 || hLen > max_digest || c == 0 || dkLen == 0 || md->blocksize < hLen)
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
  hmac_pads prf = {};
  if (!prf.init(md, P, Plen)) {
    vorn_free(salt);
    return VORN_GPG_ERR_OUT_OF_MEMORY;
  }

  uint8_t T[max_digest];
  uint8_t U[max_digest];
  for (vorn_size_t i = 1; i <= blocks; i++) {
    salt[Slen] = static_cast<uint8_t>(i >> 24);
    salt[Slen + 1] = static_cast<uint8_t>(i >> 16);
    salt[Slen + 2] = static_cast<uint8_t>(i >> 8);
    salt[Slen + 3] = static_cast<uint8_t>(i);
    prf.mac(salt, saltlen, U);
    __builtin_memcpy(T, U, hLen);
    for (unsigned int j = 1; j < c; j++) {
      prf.mac(U, hLen, U);
      for (vorn_size_t k = 0; k < hLen; k++)
        T[k] ^= U[k];
    }
    vorn_size_t off = (i - 1) * hLen;
    vorn_size_t n = dkLen - off < hLen ? dkLen - off : hLen;
    __builtin_memcpy(DK + off, T, n);
  }
  prf.release();
  wipe(T, sizeof(T));
  wipe(U, sizeof(U));
  wipe(salt, saltlen);
  vorn_free(salt);
  return VORN_GPG_ERR_NO_ERROR;
}

VORN_MOD_INIT(pbkdf2) {}

VORN_MOD_FINI(pbkdf2) {}
