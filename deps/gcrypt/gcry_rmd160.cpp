// SPDX-License-Identifier: GPL-3.0-or-later
// RIPEMD-160 from libgcrypt, registered with the crypto registry.

#include <vorn/module.h>

#include "glue.h"

extern "C" {
// Hands libgcrypt's RIPEMD-160 to the crypto registry: the record below holds the name, block size
// and glue functions, and register_md adds the digest length, context size and OIDs before
// registering it.
extern const vorn_gcry_md_spec _gcry_digest_spec_rmd160;
}

namespace {

using rmd160_glue = vorn_gcry::md<&_gcry_digest_spec_rmd160>;
vorn_crypto_md_spec_t rmd160_md = {
    .name = "ripemd160",
    .init = rmd160_glue::init,
    .write = rmd160_glue::write,
    .final = rmd160_glue::final,
    .read = rmd160_glue::read,
    .blocksize = 64,
};

}  // namespace

VORN_MOD_INIT(gcry_rmd160) {
  vorn_gcry::register_md(&rmd160_md, &_gcry_digest_spec_rmd160);
}

VORN_MOD_FINI(gcry_rmd160) {
  vorn_md_unregister(&rmd160_md);
}
