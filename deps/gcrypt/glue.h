// SPDX-License-Identifier: GPL-3.0-or-later
// Adapters from libgcrypt's hash and cipher records to the crypto registry's
// records. A glue file names each algorithm in its own record and takes the
// rest (digest length, context size, DER prefix) from libgcrypt's record when
// the module starts.
#pragma once

#include <vorn/mod/crypto.h>
#include <vorn/misc.h>

extern "C" {
#include "gcry_layout.h"
}

namespace vorn_gcry {

template <const vorn_gcry_md_spec *S> struct md {
  static void init(void *c) { S->init(c, 0); }
  static void write(void *c, const void *buf, vorn_size_t size) { S->write(c, buf, size); }
  static void final(void *c) { S->final(c); }
  static unsigned char *read(void *c) { return S->read(c); }
};

template <const vorn_gcry_cipher_spec *S> struct cipher {
  static vorn_gcry_err_t setkey(void *c, const unsigned char *key, unsigned keylen) {
    // The bulk-mode table is filled in by the cipher and not used here.
    alignas(16) unsigned char bulk_ops[VORN_GCRY_BULK_OPS_SIZE] = {};
    vorn_gcry_err_t err = S->setkey(c, key, keylen, bulk_ops);
    _gcry_burn_stack(256);
    return err;
  }
  static void encrypt(void *c, unsigned char *out, const unsigned char *in) {
    burn(S->encrypt(c, out, in));
  }
  static void decrypt(void *c, unsigned char *out, const unsigned char *in) {
    burn(S->decrypt(c, out, in));
  }
  // The block functions say how much of their stack held key material.
  static void burn(unsigned int depth) {
    if (depth)
      _gcry_burn_stack(depth + 4 * sizeof(void *));
  }
};

// Completes a record from libgcrypt's and registers it.
inline void register_md(vorn_crypto_md_spec_t *rec, const vorn_gcry_md_spec *lib) {
  rec->asnoid = lib->asnoid;
  rec->asnlen = lib->asnlen;
  rec->oids = lib->oids;
  rec->mdlen = static_cast<vorn_size_t>(lib->mdlen);
  rec->contextsize = lib->contextsize;
  vorn_md_register(rec);
}

inline void register_cipher(vorn_crypto_cipher_spec_t *rec, const vorn_gcry_cipher_spec *lib) {
  rec->oids = lib->oids;
  rec->blocksize = lib->blocksize;
  rec->keylen = lib->keylen;
  rec->contextsize = lib->contextsize;
  vorn_cipher_register(rec);
}

}  // namespace vorn_gcry
