// SPDX-License-Identifier: GPL-3.0-or-later
// AES (Rijndael) with 128, 192 and 256-bit keys from libgcrypt, registered with the crypto registry.

#include <vorn/module.h>

#include "glue.h"

extern "C" {
// Offers AES to the crypto registry as three ciphers, one for each key size. Each record below
// fixes the name, aliases and glue functions; at module start register_cipher copies the OIDs,
// block size, key length and context size from libgcrypt's record and registers the result.
extern const vorn_gcry_cipher_spec _gcry_cipher_spec_aes;
extern const vorn_gcry_cipher_spec _gcry_cipher_spec_aes192;
extern const vorn_gcry_cipher_spec _gcry_cipher_spec_aes256;
}

namespace {

// The null entry ends the list, since no count is stored. The name "aes" and these aliases all
// mean the 128-bit key.
const char *aes_aliases[] = {"rijndael", "aes128", "aes-128", nullptr};
using aes_glue = vorn_gcry::cipher<&_gcry_cipher_spec_aes>;
// Not const, because register_cipher writes the remaining fields into it.
vorn_crypto_cipher_spec_t aes_cipher = {
    .name = "aes",
    .aliases = aes_aliases,
    .setkey = aes_glue::setkey,
    .encrypt = aes_glue::encrypt,
    .decrypt = aes_glue::decrypt,
};

const char *aes192_aliases[] = {"rijndael192", "aes-192", nullptr};
using aes192_glue = vorn_gcry::cipher<&_gcry_cipher_spec_aes192>;
vorn_crypto_cipher_spec_t aes192_cipher = {
    .name = "aes192",
    .aliases = aes192_aliases,
    .setkey = aes192_glue::setkey,
    .encrypt = aes192_glue::encrypt,
    .decrypt = aes192_glue::decrypt,
};

const char *aes256_aliases[] = {"rijndael256", "aes-256", nullptr};
using aes256_glue = vorn_gcry::cipher<&_gcry_cipher_spec_aes256>;
vorn_crypto_cipher_spec_t aes256_cipher = {
    .name = "aes256",
    .aliases = aes256_aliases,
    .setkey = aes256_glue::setkey,
    .encrypt = aes256_glue::encrypt,
    .decrypt = aes256_glue::decrypt,
};

}  // namespace

VORN_MOD_INIT(gcry_rijndael) {
  // Pair each record with the libgcrypt record its glue was built on, or the sizes and the
  // functions would belong to different key lengths.
  vorn_gcry::register_cipher(&aes_cipher, &_gcry_cipher_spec_aes);
  vorn_gcry::register_cipher(&aes192_cipher, &_gcry_cipher_spec_aes192);
  vorn_gcry::register_cipher(&aes256_cipher, &_gcry_cipher_spec_aes256);
}

VORN_MOD_FINI(gcry_rijndael) {
  vorn_cipher_unregister(&aes_cipher);
  vorn_cipher_unregister(&aes192_cipher);
  vorn_cipher_unregister(&aes256_cipher);
}
