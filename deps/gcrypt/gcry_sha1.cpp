// SPDX-License-Identifier: GPL-3.0-or-later
// SHA-1 from libgcrypt, registered with the crypto registry.

#include <vorn/module.h>

#include "glue.h"

extern "C" {
// Hands libgcrypt's SHA-1 to the crypto registry: the record below gives the name, block size and
// glue functions, and register_md takes the digest length, context size and OIDs from libgcrypt's
// record.
extern const vorn_gcry_md_spec _gcry_digest_spec_sha1;
}

namespace {

using sha1_glue = vorn_gcry::md<&_gcry_digest_spec_sha1>;
vorn_crypto_md_spec_t sha1_md = {
    .name = "sha1",
    .init = sha1_glue::init,
    .write = sha1_glue::write,
    .final = sha1_glue::final,
    .read = sha1_glue::read,
    .blocksize = 64,
};

}  // namespace

VORN_MOD_INIT(gcry_sha1) {
  vorn_gcry::register_md(&sha1_md, &_gcry_digest_spec_sha1);
}

VORN_MOD_FINI(gcry_sha1) {
  vorn_md_unregister(&sha1_md);
}
