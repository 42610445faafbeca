// SPDX-License-Identifier: GPL-3.0-or-later
// Whirlpool from libgcrypt, registered with the crypto registry.

#include <vorn/module.h>

#include "glue.h"

extern "C" {
// Hands libgcrypt's Whirlpool to the crypto registry: the record below gives the name, the 64-byte
// block size and the glue functions, and register_md adds the digest length, context size and OIDs
// before registering it.
extern const vorn_gcry_md_spec _gcry_digest_spec_whirlpool;
}

namespace {

using whirlpool_glue = vorn_gcry::md<&_gcry_digest_spec_whirlpool>;
vorn_crypto_md_spec_t whirlpool_md = {
    .name = "whirlpool",
    .init = whirlpool_glue::init,
    .write = whirlpool_glue::write,
    .final = whirlpool_glue::final,
    .read = whirlpool_glue::read,
    .blocksize = 64,
};

}  // namespace

VORN_MOD_INIT(gcry_whirlpool) {
  vorn_gcry::register_md(&whirlpool_md, &_gcry_digest_spec_whirlpool);
}

VORN_MOD_FINI(gcry_whirlpool) {
  vorn_md_unregister(&whirlpool_md);
}
