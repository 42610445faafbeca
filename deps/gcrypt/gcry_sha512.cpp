// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-512, SHA-384, SHA-512/256 and SHA-512/224 from libgcrypt, registered with the crypto registry.

#include <vorn/module.h>

#include "glue.h"

extern "C" {
// Offers four hashes of the SHA-512 family to the crypto registry. Each has its own record with a
// name, block size and glue functions; register_md adds the digest length, context size, DER
// prefix and OIDs from the matching libgcrypt record, then registers it.
extern const vorn_gcry_md_spec _gcry_digest_spec_sha512;
extern const vorn_gcry_md_spec _gcry_digest_spec_sha384;
extern const vorn_gcry_md_spec _gcry_digest_spec_sha512_256;
extern const vorn_gcry_md_spec _gcry_digest_spec_sha512_224;
}

namespace {

using sha512_glue = vorn_gcry::md<&_gcry_digest_spec_sha512>;
// The block is 128 bytes, twice that of SHA-256, and is the same for the whole family; only the
// digest length differs.
vorn_crypto_md_spec_t sha512_md = {
    .name = "sha512",
    .init = sha512_glue::init,
    .write = sha512_glue::write,
    .final = sha512_glue::final,
    .read = sha512_glue::read,
    .blocksize = 128,
};

using sha384_glue = vorn_gcry::md<&_gcry_digest_spec_sha384>;
vorn_crypto_md_spec_t sha384_md = {
    .name = "sha384",
    .init = sha384_glue::init,
    .write = sha384_glue::write,
    .final = sha384_glue::final,
    .read = sha384_glue::read,
    .blocksize = 128,
};

using sha512_256_glue = vorn_gcry::md<&_gcry_digest_spec_sha512_256>;
// Not SHA-512 cut to 32 bytes: the starting values differ, so it needs its own libgcrypt record
// and glue.
vorn_crypto_md_spec_t sha512_256_md = {
    .name = "sha512_256",
    .init = sha512_256_glue::init,
    .write = sha512_256_glue::write,
    .final = sha512_256_glue::final,
    .read = sha512_256_glue::read,
    .blocksize = 128,
};

using sha512_224_glue = vorn_gcry::md<&_gcry_digest_spec_sha512_224>;
vorn_crypto_md_spec_t sha512_224_md = {
    .name = "sha512_224",
    .init = sha512_224_glue::init,
    .write = sha512_224_glue::write,
    .final = sha512_224_glue::final,
    .read = sha512_224_glue::read,
    .blocksize = 128,
};

}  // namespace

VORN_MOD_INIT(gcry_sha512) {
  // Each pair must name the same algorithm, or the registered digest length would not match what
  // read returns.
  vorn_gcry::register_md(&sha512_md, &_gcry_digest_spec_sha512);
  vorn_gcry::register_md(&sha384_md, &_gcry_digest_spec_sha384);
  vorn_gcry::register_md(&sha512_256_md, &_gcry_digest_spec_sha512_256);
  vorn_gcry::register_md(&sha512_224_md, &_gcry_digest_spec_sha512_224);
}

VORN_MOD_FINI(gcry_sha512) {
  vorn_md_unregister(&sha512_md);
  vorn_md_unregister(&sha384_md);
  vorn_md_unregister(&sha512_256_md);
  vorn_md_unregister(&sha512_224_md);
}
