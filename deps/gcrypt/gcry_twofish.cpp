// SPDX-License-Identifier: GPL-3.0-or-later
// Twofish with 256 and 128-bit keys from libgcrypt, registered with the crypto registry.

#include <vorn/module.h>

#include "glue.h"

extern "C" {
// Offers Twofish to the crypto registry with two key sizes, each through a record that
// register_cipher completes from libgcrypt's and that is unregistered by the same address.
extern const vorn_gcry_cipher_spec _gcry_cipher_spec_twofish;
extern const vorn_gcry_cipher_spec _gcry_cipher_spec_twofish128;
}

namespace {

const char *twofish_aliases[] = {nullptr};
using twofish_glue = vorn_gcry::cipher<&_gcry_cipher_spec_twofish>;
// The plain name stands for the 256-bit key, unlike "aes" and "serpent", which mean 128 bits.
vorn_crypto_cipher_spec_t twofish_cipher = {
    .name = "twofish",
    .aliases = twofish_aliases,
    .setkey = twofish_glue::setkey,
    .encrypt = twofish_glue::encrypt,
    .decrypt = twofish_glue::decrypt,
};

const char *twofish128_aliases[] = {nullptr};
using twofish128_glue = vorn_gcry::cipher<&_gcry_cipher_spec_twofish128>;
// Key length is not set here; it arrives from libgcrypt's record, so the pairing in the init
// function decides it.
vorn_crypto_cipher_spec_t twofish128_cipher = {
    .name = "twofish128",
    .aliases = twofish128_aliases,
    .setkey = twofish128_glue::setkey,
    .encrypt = twofish128_glue::encrypt,
    .decrypt = twofish128_glue::decrypt,
};

}  // namespace

VORN_MOD_INIT(gcry_twofish) {
  vorn_gcry::register_cipher(&twofish_cipher, &_gcry_cipher_spec_twofish);
  vorn_gcry::register_cipher(&twofish128_cipher, &_gcry_cipher_spec_twofish128);
}

VORN_MOD_FINI(gcry_twofish) {
  vorn_cipher_unregister(&twofish_cipher);
  vorn_cipher_unregister(&twofish128_cipher);
}
