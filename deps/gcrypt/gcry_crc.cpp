// SPDX-License-Identifier: GPL-3.0-or-later
// CRC-32 (as in zlib), CRC-32 of RFC 1510 and CRC-24 of RFC 2440 from libgcrypt, registered with the crypto registry.

#include <vorn/module.h>

#include "glue.h"

extern "C" {
// C linkage keeps these names unmangled, so they resolve to the tables in libgcrypt's C sources.
extern const vorn_gcry_md_spec _gcry_digest_spec_crc32;
extern const vorn_gcry_md_spec _gcry_digest_spec_crc32_rfc1510;
extern const vorn_gcry_md_spec _gcry_digest_spec_crc24_rfc2440;
}

namespace {

using crc32_glue = vorn_gcry::md<&_gcry_digest_spec_crc32>;
// The template argument binds the callbacks to one libgcrypt spec at compile time. A CRC takes
// input byte by byte, hence a block size of 1.
vorn_crypto_md_spec_t crc32_md = {
    .name = "crc32",
    .init = crc32_glue::init,
    .write = crc32_glue::write,
    .final = crc32_glue::final,
    .read = crc32_glue::read,
    .blocksize = 1,
};

using crc32rfc1510_glue = vorn_gcry::md<&_gcry_digest_spec_crc32_rfc1510>;
// Same polynomial as crc32, but the register starts at zero and is not inverted at the end, so the
// two differ on the same input.
vorn_crypto_md_spec_t crc32rfc1510_md = {
    .name = "crc32rfc1510",
    .init = crc32rfc1510_glue::init,
    .write = crc32rfc1510_glue::write,
    .final = crc32rfc1510_glue::final,
    .read = crc32rfc1510_glue::read,
    .blocksize = 1,
};

using crc24rfc2440_glue = vorn_gcry::md<&_gcry_digest_spec_crc24_rfc2440>;
// The result is 24 bits, three bytes rather than four.
vorn_crypto_md_spec_t crc24rfc2440_md = {
    .name = "crc24rfc2440",
    .init = crc24rfc2440_glue::init,
    .write = crc24rfc2440_glue::write,
    .final = crc24rfc2440_glue::final,
    .read = crc24rfc2440_glue::read,
    .blocksize = 1,
};

}  // namespace

VORN_MOD_INIT(gcry_crc) {
  // Each descriptor must be passed with the spec its callbacks were built from.
  vorn_gcry::register_md(&crc32_md, &_gcry_digest_spec_crc32);
  vorn_gcry::register_md(&crc32rfc1510_md, &_gcry_digest_spec_crc32_rfc1510);
  vorn_gcry::register_md(&crc24rfc2440_md, &_gcry_digest_spec_crc24_rfc2440);
}

VORN_MOD_FINI(gcry_crc) {
  vorn_md_unregister(&crc32_md);
  vorn_md_unregister(&crc32rfc1510_md);
  vorn_md_unregister(&crc24rfc2440_md);
}
