// SPDX-License-Identifier: GPL-3.0-or-later
// Serpent with 128, 192 and 256-bit keys from libgcrypt, registered with the crypto registry.

#include <vorn/module.h>

#include "glue.h"

extern "C" {
// Offers Serpent to the crypto registry as three ciphers that differ in key length. The records
// below carry names, aliases and glue functions; register_cipher fills in the sizes and OIDs from
// libgcrypt's records at module start, and the same record addresses are used to unregister at
// module end.
extern const vorn_gcry_cipher_spec _gcry_cipher_spec_serpent128;
extern const vorn_gcry_cipher_spec _gcry_cipher_spec_serpent192;
extern const vorn_gcry_cipher_spec _gcry_cipher_spec_serpent256;
}

namespace {

// Plain "serpent" selects the 128-bit key; the longer keys must be asked for by their full names.
const char *serpent128_aliases[] = {"serpent", nullptr};
using serpent128_glue = vorn_gcry::cipher<&_gcry_cipher_spec_serpent128>;
vorn_crypto_cipher_spec_t serpent128_cipher = {
    .name = "serpent128",
    .aliases = serpent128_aliases,
    .setkey = serpent128_glue::setkey,
    .encrypt = serpent128_glue::encrypt,
    .decrypt = serpent128_glue::decrypt,
};

// Only the end mark: there is no alias, yet the field still points to a list that can be walked.
const char *serpent192_aliases[] = {nullptr};
using serpent192_glue = vorn_gcry::cipher<&_gcry_cipher_spec_serpent192>;
vorn_crypto_cipher_spec_t serpent192_cipher = {
    .name = "serpent192",
    .aliases = serpent192_aliases,
    .setkey = serpent192_glue::setkey,
    .encrypt = serpent192_glue::encrypt,
    .decrypt = serpent192_glue::decrypt,
};

const char *serpent256_aliases[] = {nullptr};
using serpent256_glue = vorn_gcry::cipher<&_gcry_cipher_spec_serpent256>;
vorn_crypto_cipher_spec_t serpent256_cipher = {
    .name = "serpent256",
    .aliases = serpent256_aliases,
    .setkey = serpent256_glue::setkey,
    .encrypt = serpent256_glue::encrypt,
    .decrypt = serpent256_glue::decrypt,
};

}  // namespace

VORN_MOD_INIT(gcry_serpent) {
  // The second argument must be the record that the glue of the first was built on, so that key
  // length and context size fit its setkey.
  vorn_gcry::register_cipher(&serpent128_cipher, &_gcry_cipher_spec_serpent128);
  vorn_gcry::register_cipher(&serpent192_cipher, &_gcry_cipher_spec_serpent192);
  vorn_gcry::register_cipher(&serpent256_cipher, &_gcry_cipher_spec_serpent256);
}

VORN_MOD_FINI(gcry_serpent) {
  vorn_cipher_unregister(&serpent128_cipher);
  vorn_cipher_unregister(&serpent192_cipher);
  vorn_cipher_unregister(&serpent256_cipher);
}
