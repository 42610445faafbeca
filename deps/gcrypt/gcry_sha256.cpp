// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-256 and SHA-224 from libgcrypt, registered with the crypto registry.

#include <vorn/module.h>

#include "glue.h"

extern "C" {
// Offers SHA-256 and SHA-224 to the crypto registry as two separate records, each completed from
// its own libgcrypt record at module start and withdrawn at module end.
extern const vorn_gcry_md_spec _gcry_digest_spec_sha256;
extern const vorn_gcry_md_spec _gcry_digest_spec_sha224;
}

namespace {

using sha256_glue = vorn_gcry::md<&_gcry_digest_spec_sha256>;
vorn_crypto_md_spec_t sha256_md = {
    .name = "sha256",
    .init = sha256_glue::init,
    .write = sha256_glue::write,
    .final = sha256_glue::final,
    .read = sha256_glue::read,
    .blocksize = 64,
};

using sha224_glue = vorn_gcry::md<&_gcry_digest_spec_sha224>;
// Same 64-byte block as SHA-256, but its own init and a shorter digest, 28 bytes against 32; that
// length comes from libgcrypt's record in register_md.
vorn_crypto_md_spec_t sha224_md = {
    .name = "sha224",
    .init = sha224_glue::init,
    .write = sha224_glue::write,
    .final = sha224_glue::final,
    .read = sha224_glue::read,
    .blocksize = 64,
};

}  // namespace

VORN_MOD_INIT(gcry_sha256) {
  vorn_gcry::register_md(&sha256_md, &_gcry_digest_spec_sha256);
  vorn_gcry::register_md(&sha224_md, &_gcry_digest_spec_sha224);
}

VORN_MOD_FINI(gcry_sha256) {
  vorn_md_unregister(&sha256_md);
  vorn_md_unregister(&sha224_md);
}
