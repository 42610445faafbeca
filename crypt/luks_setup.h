// SPDX-License-Identifier: GPL-3.0-or-later
// Cipher set-up from a LUKS cipher name and mode ("aes", "xts-plain64"),
// shared by the LUKS format modules (header-inline, private to each module).
#pragma once

#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mod/crypto.h>
#include <vorn/mod/cryptvol.h>

namespace {
namespace luks_common {

inline int lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// UUIDs compare with ASCII letter case ignored.
inline bool uuid_equal(const char *a, const char *b) {
  for (; *a && *b; a++, b++)
    if (lower((unsigned char)*a) != lower((unsigned char)*b))
      return false;
  return *a == *b;
}

// A fixed-size text field of n bytes as a terminated string in out (n + 1).
inline void field_string(const char *field, vorn_size_t n, char *out) {
  vorn_size_t i = 0;
  for (; i < n && field[i]; i++)
    out[i] = field[i];
  out[i] = 0;
}

inline bool starts_with(const char *s, const char *prefix) {
  return vorn_strncmp(s, prefix, vorn_strlen(prefix)) == 0;
}

// Opens the cipher handles of dev for cipher `name` in `mode` (as in the LUKS1
// header: "xts-plain64", "cbc-essiv:sha256", "ecb"). An error is set and
// returned; handles opened so far stay in dev for its release.
inline vorn_err_t setup_cipher(vorn_cryptvol_t dev, const char *name, const char *mode) {
  const vorn_crypto_cipher_spec_t *spec = vorn_crypto_lookup_cipher_by_name(name);
  if (!spec)
    return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("Cipher %s isn't available"), name);
  dev->cipher = vorn_crypto_cipher_open(spec);
  if (!dev->cipher)
    return vorn_errno ? vorn_errno : vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
  unsigned bs = (unsigned)spec->blocksize;

  const char *iv;
  if (vorn_strcmp(mode, "ecb") == 0) {
    dev->mode = VORN_CRYPTVOL_MODE_ECB;
    dev->mode_iv = VORN_CRYPTVOL_MODE_IV_PLAIN;
    return VORN_ERR_NONE;
  } else if (vorn_strcmp(mode, "plain") == 0) {
    dev->mode = VORN_CRYPTVOL_MODE_CBC;
    dev->mode_iv = VORN_CRYPTVOL_MODE_IV_PLAIN;
    return VORN_ERR_NONE;
  } else if (starts_with(mode, "cbc-")) {
    dev->mode = VORN_CRYPTVOL_MODE_CBC;
    iv = mode + 4;
  } else if (starts_with(mode, "pcbc-")) {
    dev->mode = VORN_CRYPTVOL_MODE_PCBC;
    iv = mode + 5;
  } else if (starts_with(mode, "xts-")) {
    dev->mode = VORN_CRYPTVOL_MODE_XTS;
    iv = mode + 4;
    dev->secondary_cipher = vorn_crypto_cipher_open(spec);
    if (!dev->secondary_cipher)
      return vorn_errno ? vorn_errno : vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    if (bs != 16)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Unsupported XTS block size: %d"), (int)bs);
  } else if (starts_with(mode, "lrw-")) {
    dev->mode = VORN_CRYPTVOL_MODE_LRW;
    iv = mode + 4;
    if (bs != 16)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Unsupported LRW block size: %d"), (int)bs);
  } else {
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Unknown cipher mode: %s"), mode);
  }

  if (vorn_strcmp(iv, "plain64") == 0) {
    dev->mode_iv = VORN_CRYPTVOL_MODE_IV_PLAIN64;
  } else if (vorn_strcmp(iv, "plain") == 0) {
    dev->mode_iv = VORN_CRYPTVOL_MODE_IV_PLAIN;
  } else if (vorn_strcmp(iv, "benbi") == 0) {
    if (bs == 0 || (bs & (bs - 1)) || bs > 512)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Unsupported benbi blocksize: %d"), (int)bs);
    dev->mode_iv = VORN_CRYPTVOL_MODE_IV_BENBI;
    dev->benbi_log = 0;
    while ((bs << dev->benbi_log) < 512)
      dev->benbi_log++;
  } else if (vorn_strcmp(iv, "null") == 0) {
    dev->mode_iv = VORN_CRYPTVOL_MODE_IV_NULL;
  } else if (starts_with(iv, "essiv:")) {
    const char *hname = iv + 6;
    dev->essiv_hash = vorn_crypto_lookup_md_by_name(hname);
    if (!dev->essiv_hash)
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("Couldn't load %s hash"), hname);
    dev->essiv_cipher = vorn_crypto_cipher_open(spec);
    if (!dev->essiv_cipher)
      return vorn_errno ? vorn_errno : vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    dev->mode_iv = VORN_CRYPTVOL_MODE_IV_ESSIV;
  } else {
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Unknown IV mode: %s"), iv);
  }
  return VORN_ERR_NONE;
}

}  // namespace luks_common
}  // namespace
