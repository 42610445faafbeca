// SPDX-License-Identifier: GPL-3.0-or-later
// Multi-precision integers from libgcrypt, exported under the registry's
// names. The modular operations check their modulus first: libgcrypt stops
// on a division by zero, and the numbers come from key and signature files.

#include <vorn/mod/gcry_mpi.h>
#include <vorn/module.h>

extern "C" {
// Forwards the registry's integer calls to libgcrypt's internal functions, which are declared here
// by hand. Most wrappers pass their arguments straight through; scan narrows the formats first,
// and the four modular operations test their modulus and can return an error before libgcrypt is
// entered. No state is kept between calls: the numbers live behind handles that the caller gets
// from new or scan and gives back with release.
vorn_gcry_mpi_t _gcry_mpi_new(unsigned int nbits);
void _gcry_mpi_release(vorn_gcry_mpi_t a);
// C linkage carries no parameter types, so a declaration that differs from libgcrypt's definition
// would still link. Keep this list in step with the library.
int _gcry_mpi_scan(vorn_gcry_mpi_t *ret, int format, const void *buf, vorn_size_t buflen,
                   vorn_size_t *nscanned);
int _gcry_mpi_print(int format, unsigned char *buf, vorn_size_t buflen, vorn_size_t *nwritten,
                    vorn_gcry_mpi_t a);
int _gcry_mpi_cmp(vorn_gcry_mpi_t u, vorn_gcry_mpi_t v);
int _gcry_mpi_cmp_ui(vorn_gcry_mpi_t u, unsigned long v);
vorn_gcry_mpi_t _gcry_mpi_set_ui(vorn_gcry_mpi_t w, unsigned long u);
unsigned int _gcry_mpi_get_nbits(vorn_gcry_mpi_t a);
int _gcry_mpi_test_bit(vorn_gcry_mpi_t a, unsigned int n);
void _gcry_mpi_add(vorn_gcry_mpi_t w, vorn_gcry_mpi_t u, vorn_gcry_mpi_t v);
void _gcry_mpi_sub(vorn_gcry_mpi_t w, vorn_gcry_mpi_t u, vorn_gcry_mpi_t v);
void _gcry_mpi_mul(vorn_gcry_mpi_t w, vorn_gcry_mpi_t u, vorn_gcry_mpi_t v);
void _gcry_mpi_mod(vorn_gcry_mpi_t r, vorn_gcry_mpi_t dividend, vorn_gcry_mpi_t divisor);
void _gcry_mpi_powm(vorn_gcry_mpi_t w, vorn_gcry_mpi_t b, vorn_gcry_mpi_t e, vorn_gcry_mpi_t m);
void _gcry_mpi_mulm(vorn_gcry_mpi_t w, vorn_gcry_mpi_t u, vorn_gcry_mpi_t v, vorn_gcry_mpi_t m);
// The result is a truth value, nonzero when an inverse exists, and not an error code as for scan
// and print.
int _gcry_mpi_invm(vorn_gcry_mpi_t x, vorn_gcry_mpi_t a, vorn_gcry_mpi_t m);
}

namespace {

// Null fails the first test, so the comparison never sees it; 0 and negative values such as -7
// fail the second, and 1 passes.
bool usable_modulus(vorn_gcry_mpi_t m) { return m && _gcry_mpi_cmp_ui(m, 0) > 0; }

}  // namespace

vorn_gcry_mpi_t vorn_gcry_mpi_new(unsigned int nbits) { return _gcry_mpi_new(nbits); }

void vorn_gcry_mpi_release(vorn_gcry_mpi_t a) { _gcry_mpi_release(a); }

vorn_gcry_err_t vorn_gcry_mpi_scan(vorn_gcry_mpi_t *ret, int format, const void *buf,
                                   vorn_size_t buflen, vorn_size_t *nscanned) {
  // Only the byte formats: text would need its own end.
  if (format != VORN_GCRYMPI_FMT_STD && format != VORN_GCRYMPI_FMT_PGP &&
      format != VORN_GCRYMPI_FMT_SSH && format != VORN_GCRYMPI_FMT_USG)
    return VORN_GPG_ERR_INV_ARG;
  // Reached only with an accepted format; on a refusal ret and nscanned stay as the caller left
  // them.
  return _gcry_mpi_scan(ret, format, buf, buflen, nscanned);
}

vorn_gcry_err_t vorn_gcry_mpi_print(int format, unsigned char *buf, vorn_size_t buflen,
                                    vorn_size_t *nwritten, vorn_gcry_mpi_t a) {
  return _gcry_mpi_print(format, buf, buflen, nwritten, a);
}

int vorn_gcry_mpi_cmp(vorn_gcry_mpi_t u, vorn_gcry_mpi_t v) { return _gcry_mpi_cmp(u, v); }

int vorn_gcry_mpi_cmp_ui(vorn_gcry_mpi_t u, unsigned long v) { return _gcry_mpi_cmp_ui(u, v); }

// The handle is returned because libgcrypt makes a new number when w is null; the caller then has
// to release it.
vorn_gcry_mpi_t vorn_gcry_mpi_set_ui(vorn_gcry_mpi_t w, unsigned long u) {
  return _gcry_mpi_set_ui(w, u);
}

unsigned int vorn_gcry_mpi_get_nbits(vorn_gcry_mpi_t a) { return _gcry_mpi_get_nbits(a); }

int vorn_gcry_mpi_test_bit(vorn_gcry_mpi_t a, unsigned int n) { return _gcry_mpi_test_bit(a, n); }

void vorn_gcry_mpi_add(vorn_gcry_mpi_t w, vorn_gcry_mpi_t u, vorn_gcry_mpi_t v) {
  _gcry_mpi_add(w, u, v);
}

// Numbers are signed: 3 - 5 leaves -2 in w, a value usable_modulus would refuse.
void vorn_gcry_mpi_sub(vorn_gcry_mpi_t w, vorn_gcry_mpi_t u, vorn_gcry_mpi_t v) {
  _gcry_mpi_sub(w, u, v);
}

void vorn_gcry_mpi_mul(vorn_gcry_mpi_t w, vorn_gcry_mpi_t u, vorn_gcry_mpi_t v) {
  _gcry_mpi_mul(w, u, v);
}

vorn_gcry_err_t vorn_gcry_mpi_mod(vorn_gcry_mpi_t r, vorn_gcry_mpi_t dividend,
                                  vorn_gcry_mpi_t divisor) {
  if (!usable_modulus(divisor))
    return VORN_GPG_ERR_INV_ARG;
  // libgcrypt's function returns nothing, so success here means only that the divisor passed the
  // check. After a refusal r is unchanged.
  _gcry_mpi_mod(r, dividend, divisor);
  return VORN_GPG_ERR_NO_ERROR;
}

vorn_gcry_err_t vorn_gcry_mpi_powm(vorn_gcry_mpi_t w, vorn_gcry_mpi_t b, vorn_gcry_mpi_t e,
                                   vorn_gcry_mpi_t m) {
  if (!usable_modulus(m))
    return VORN_GPG_ERR_INV_ARG;
  // With b = 4, e = 13 and m = 497, w becomes 445.
  _gcry_mpi_powm(w, b, e, m);
  return VORN_GPG_ERR_NO_ERROR;
}

vorn_gcry_err_t vorn_gcry_mpi_mulm(vorn_gcry_mpi_t w, vorn_gcry_mpi_t u, vorn_gcry_mpi_t v,
                                   vorn_gcry_mpi_t m) {
  if (!usable_modulus(m))
    return VORN_GPG_ERR_INV_ARG;
  _gcry_mpi_mulm(w, u, v, m);
  return VORN_GPG_ERR_NO_ERROR;
}

vorn_gcry_err_t vorn_gcry_mpi_invm(vorn_gcry_mpi_t x, vorn_gcry_mpi_t a, vorn_gcry_mpi_t m) {
  if (!usable_modulus(m))
    return VORN_GPG_ERR_INV_ARG;
  // Turns the truth value into an error code. INV_ARG therefore has two causes: an unusable
  // modulus, or no inverse. For a = 3, m = 7 the inverse is 5; a = 2, m = 4 has none.
  return _gcry_mpi_invm(x, a, m) ? VORN_GPG_ERR_NO_ERROR : VORN_GPG_ERR_INV_ARG;
}

// Nothing to register: this module is used through its exported functions.
VORN_MOD_INIT(gcry_mpi) {}

VORN_MOD_FINI(gcry_mpi) {}
