// SPDX-License-Identifier: GPL-3.0-or-later
// DSA signature checks with libgcrypt's multi-precision integers (FIPS 186-4,
// 4.7): with w = s^-1 mod q, the signature (r, s) is valid when
// (g^(H w mod q) y^(r w mod q) mod p) mod q equals r.

#include <vorn/mod/pgp.h>
#include <vorn/mod/gcry_mpi.h>
#include <vorn/module.h>

namespace {

// Integers released together at the end of a check.
struct temporaries {
  vorn_gcry_mpi_t w, u1, u2, v1, v2, v;
  ~temporaries() {
    vorn_gcry_mpi_release(w);
    vorn_gcry_mpi_release(u1);
    vorn_gcry_mpi_release(u2);
    vorn_gcry_mpi_release(v1);
    vorn_gcry_mpi_release(v2);
    vorn_gcry_mpi_release(v);
  }
};

// sig holds r and s; pkey holds p, q, g and y; hash is the truncated digest.
vorn_gcry_err_t dsa_verify(int, vorn_gcry_mpi_t hash, vorn_gcry_mpi_t *sig, vorn_gcry_mpi_t *pkey,
                           int (*)(void *, vorn_gcry_mpi_t), void *) {
  vorn_gcry_mpi_t r = sig[0], s = sig[1];
  vorn_gcry_mpi_t p = pkey[0], q = pkey[1], g = pkey[2], y = pkey[3];
  if (!hash || !r || !s || !p || !q || !g || !y)
    return VORN_GPG_ERR_INV_ARG;
  // 0 < r < q and 0 < s < q; a key with q = 0 or p = 0 cannot check anything.
  if (vorn_gcry_mpi_cmp_ui(q, 0) <= 0 || vorn_gcry_mpi_cmp_ui(p, 0) <= 0)
    return VORN_GPG_ERR_BAD_SIGNATURE;
  if (vorn_gcry_mpi_cmp_ui(r, 0) <= 0 || vorn_gcry_mpi_cmp(r, q) >= 0 ||
      vorn_gcry_mpi_cmp_ui(s, 0) <= 0 || vorn_gcry_mpi_cmp(s, q) >= 0)
    return VORN_GPG_ERR_BAD_SIGNATURE;

  unsigned pbits = vorn_gcry_mpi_get_nbits(p), qbits = vorn_gcry_mpi_get_nbits(q);
  temporaries t = {vorn_gcry_mpi_new(qbits), vorn_gcry_mpi_new(qbits), vorn_gcry_mpi_new(qbits),
                   vorn_gcry_mpi_new(pbits), vorn_gcry_mpi_new(pbits), vorn_gcry_mpi_new(pbits)};
  if (!t.w || !t.u1 || !t.u2 || !t.v1 || !t.v2 || !t.v)
    return VORN_GPG_ERR_OUT_OF_MEMORY;
  // No inverse (q not prime) means the key is broken: not a valid signature.
  if (vorn_gcry_mpi_invm(t.w, s, q) != VORN_GPG_ERR_NO_ERROR ||
      vorn_gcry_mpi_mulm(t.u1, hash, t.w, q) != VORN_GPG_ERR_NO_ERROR ||
      vorn_gcry_mpi_mulm(t.u2, r, t.w, q) != VORN_GPG_ERR_NO_ERROR ||
      vorn_gcry_mpi_powm(t.v1, g, t.u1, p) != VORN_GPG_ERR_NO_ERROR ||
      vorn_gcry_mpi_powm(t.v2, y, t.u2, p) != VORN_GPG_ERR_NO_ERROR ||
      vorn_gcry_mpi_mulm(t.v, t.v1, t.v2, p) != VORN_GPG_ERR_NO_ERROR ||
      vorn_gcry_mpi_mod(t.v1, t.v, q) != VORN_GPG_ERR_NO_ERROR)
    return VORN_GPG_ERR_BAD_SIGNATURE;
  return vorn_gcry_mpi_cmp(t.v1, r) == 0 ? VORN_GPG_ERR_NO_ERROR : VORN_GPG_ERR_BAD_SIGNATURE;
}

const vorn_crypto_pk_spec_t dsa_spec = {
    .name = "dsa",
    .verify = dsa_verify,
};

}  // namespace

VORN_MOD_INIT(gcry_dsa) { vorn_crypto_pk_dsa = &dsa_spec; }

VORN_MOD_FINI(gcry_dsa) { vorn_crypto_pk_dsa = nullptr; }
