/* SPDX-License-Identifier: GPL-3.0-or-later */
/* What the libgcrypt algorithm code needs from the rest of libgcrypt, compiled
   into every algorithm module (the names stay local to the module): memory on
   the kernel heap (alloc.c), the CPU features that select the SHA-extension
   transforms, the stack burner and the internal
   error paths of the crypto module, and refusals for the generic hash and
   cipher interfaces that only the extended self-tests use. */
#include <config.h>
#include <cpuid.h>
#include <stdlib.h>
#include "g10lib.h"
#include "cipher.h"
#include "cipher-internal.h"
#include "gcry_layout.h"

#define SAME_FIELD(a, b, f) \
  _Static_assert(offsetof(a, f) == offsetof(b, f), "libgcrypt record layout: " #f)
SAME_FIELD(gcry_md_spec_t, struct vorn_gcry_md_spec, name);
SAME_FIELD(gcry_md_spec_t, struct vorn_gcry_md_spec, asnoid);
SAME_FIELD(gcry_md_spec_t, struct vorn_gcry_md_spec, asnlen);
SAME_FIELD(gcry_md_spec_t, struct vorn_gcry_md_spec, oids);
SAME_FIELD(gcry_md_spec_t, struct vorn_gcry_md_spec, mdlen);
SAME_FIELD(gcry_md_spec_t, struct vorn_gcry_md_spec, init);
SAME_FIELD(gcry_md_spec_t, struct vorn_gcry_md_spec, write);
SAME_FIELD(gcry_md_spec_t, struct vorn_gcry_md_spec, final);
SAME_FIELD(gcry_md_spec_t, struct vorn_gcry_md_spec, read);
SAME_FIELD(gcry_md_spec_t, struct vorn_gcry_md_spec, contextsize);
SAME_FIELD(gcry_cipher_spec_t, struct vorn_gcry_cipher_spec, name);
SAME_FIELD(gcry_cipher_spec_t, struct vorn_gcry_cipher_spec, aliases);
SAME_FIELD(gcry_cipher_spec_t, struct vorn_gcry_cipher_spec, blocksize);
SAME_FIELD(gcry_cipher_spec_t, struct vorn_gcry_cipher_spec, keylen);
SAME_FIELD(gcry_cipher_spec_t, struct vorn_gcry_cipher_spec, contextsize);
SAME_FIELD(gcry_cipher_spec_t, struct vorn_gcry_cipher_spec, setkey);
SAME_FIELD(gcry_cipher_spec_t, struct vorn_gcry_cipher_spec, encrypt);
SAME_FIELD(gcry_cipher_spec_t, struct vorn_gcry_cipher_spec, decrypt);
_Static_assert(sizeof(gcry_md_spec_t) == sizeof(struct vorn_gcry_md_spec), "hash record size");
_Static_assert(sizeof(gcry_cipher_spec_t) == sizeof(struct vorn_gcry_cipher_spec), "cipher record size");
_Static_assert(sizeof(cipher_bulk_ops_t) <= VORN_GCRY_BULK_OPS_SIZE, "bulk ops size");

/* Not in FIPS mode: the ciphers run their quick self-test on first use. */
int _gcry_no_fips_mode_required = 1;

/* The features libgcrypt's code selects on: only those of the transforms
   built here (SHA extensions with SSE4.1), read from CPUID once. Every hash
   context asks again at its start, and CPUID is slow (under a hypervisor it
   leaves the guest), so the answer is kept. Everything else stays on the
   portable C code. */
unsigned int _gcry_get_hw_features(void) {
  static unsigned int features = 0, known = 0;
  unsigned int eax, ebx, ecx, edx;
  if (known)
    return features;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    if (ecx & bit_SSE4_1)
      features |= HWF_INTEL_SSE4_1;
    if (__get_cpuid_max(0, 0) >= 7) {
      __cpuid_count(7, 0, eax, ebx, ecx, edx);
      if (ebx & bit_SHA)
        features |= HWF_INTEL_SHAEXT;
    }
  }
  known = 1;
  return features;
}

/* The crypto module's burner, under libgcrypt's internal name; the
   parentheses keep g10lib.h's macro of the same name from expanding. */
void(_gcry_burn_stack)(unsigned int bytes);
void __gcry_burn_stack(unsigned int bytes) { (_gcry_burn_stack)(bytes); }

void _gcry_bug(const char *file, int line, const char *func) {
  _gcry_assert_failed("bug", file, line, func);
}

/* The generic interfaces are not part of the modules. */
gpg_err_code_t _gcry_md_open(gcry_md_hd_t *h, int algo, unsigned int flags) {
  *h = NULL;
  return GPG_ERR_NOT_SUPPORTED;
}
void _gcry_md_close(gcry_md_hd_t hd) {}
void _gcry_md_write(gcry_md_hd_t hd, const void *buffer, size_t length) {}
unsigned char *_gcry_md_read(gcry_md_hd_t hd, int algo) { return NULL; }
gpg_err_code_t _gcry_md_extract(gcry_md_hd_t hd, int algo, void *buffer, size_t length) {
  return GPG_ERR_NOT_SUPPORTED;
}
unsigned int _gcry_md_get_algo_dlen(int algo) { return 0; }

gpg_err_code_t _gcry_cipher_open(gcry_cipher_hd_t *handle, int algo, int mode,
                                 unsigned int flags) {
  *handle = NULL;
  return GPG_ERR_NOT_SUPPORTED;
}
void _gcry_cipher_close(gcry_cipher_hd_t h) {}
gpg_err_code_t _gcry_cipher_encrypt(gcry_cipher_hd_t h, void *out, size_t outsize,
                                    const void *in, size_t inlen) {
  return GPG_ERR_NOT_SUPPORTED;
}
gpg_err_code_t _gcry_cipher_decrypt(gcry_cipher_hd_t h, void *out, size_t outsize,
                                    const void *in, size_t inlen) {
  return GPG_ERR_NOT_SUPPORTED;
}
gcry_err_code_t _gcry_cipher_setkey(gcry_cipher_hd_t hd, const void *key, size_t keylen) {
  return GPG_ERR_NOT_SUPPORTED;
}
gcry_err_code_t _gcry_cipher_setiv(gcry_cipher_hd_t hd, const void *iv, size_t ivlen) {
  return GPG_ERR_NOT_SUPPORTED;
}
