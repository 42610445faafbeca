// SPDX-License-Identifier: GPL-3.0-or-later
// MD5 from libgcrypt, registered with the crypto registry.

#include <vorn/module.h>

#include "glue.h"

extern "C" {
extern const vorn_gcry_md_spec _gcry_digest_spec_md5;
}

namespace {

using md5_glue = vorn_gcry::md<&_gcry_digest_spec_md5>;
// MD5 compresses 512-bit blocks, hence 64 bytes, which is also the length HMAC pads its key to.
vorn_crypto_md_spec_t md5_md = {
    .name = "md5",
    .init = md5_glue::init,
    .write = md5_glue::write,
    .final = md5_glue::final,
    .read = md5_glue::read,
    .blocksize = 64,
};

}  // namespace

VORN_MOD_INIT(gcry_md5) {
  // This must be the spec md5_glue was built from, since the callbacks are bound to it.
  vorn_gcry::register_md(&md5_md, &_gcry_digest_spec_md5);
}

VORN_MOD_FINI(gcry_md5) {
  vorn_md_unregister(&md5_md);
}
