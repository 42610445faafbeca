// SPDX-License-Identifier: GPL-3.0-or-later
// RSA signature checks with libgcrypt's multi-precision integers: the public
// operation s^e mod n compared with the encoded digest (RSASSA-PKCS1-v1_5 of
// RFC 8017, 8.2.2; the encoding is made by the caller).

#include <vorn/mod/pgp.h>
#include <vorn/mod/gcry_mpi.h>
#include <vorn/module.h>

namespace {

// sig[0] is the signature s, pkey[0] the modulus n, pkey[1] the exponent e.
vorn_gcry_err_t rsa_verify(int, vorn_gcry_mpi_t hash, vorn_gcry_mpi_t *sig, vorn_gcry_mpi_t *pkey,
                           int (*)(void *, vorn_gcry_mpi_t), void *) {
  vorn_gcry_mpi_t s = sig[0], n = pkey[0], e = pkey[1];
  if (!hash || !s || !n || !e)
    return VORN_GPG_ERR_INV_ARG;
  // RSAVP1: the signature representative must lie below the modulus.
  if (vorn_gcry_mpi_cmp(s, n) >= 0 || vorn_gcry_mpi_cmp_ui(e, 0) <= 0)
    return VORN_GPG_ERR_BAD_SIGNATURE;
  vorn_gcry_mpi_t m = vorn_gcry_mpi_new(vorn_gcry_mpi_get_nbits(n));
  if (!m)
    return VORN_GPG_ERR_OUT_OF_MEMORY;
  vorn_gcry_err_t err = vorn_gcry_mpi_powm(m, s, e, n);
  if (err == VORN_GPG_ERR_NO_ERROR && vorn_gcry_mpi_cmp(m, hash) != 0)
    err = VORN_GPG_ERR_BAD_SIGNATURE;
  vorn_gcry_mpi_release(m);
  return err;
}

const vorn_crypto_pk_spec_t rsa_spec = {
    .name = "rsa",
    .verify = rsa_verify,
};

}  // namespace

VORN_MOD_INIT(gcry_rsa) { vorn_crypto_pk_rsa = &rsa_spec; }

VORN_MOD_FINI(gcry_rsa) { vorn_crypto_pk_rsa = nullptr; }
