// SPDX-License-Identifier: GPL-3.0-or-later
// The crypto registry: hash and cipher algorithms found by name, with one-shot
// hashing, HMAC, ECB/CBC over any block cipher, PBKDF2 and password entry.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

// Error codes of the algorithm layer (libgcrypt's numbering). The short
// libgcrypt name is kept for callers, unless libgcrypt's own header (host
// tools and tests) already defines it.
typedef int vorn_gcry_err_t;
#ifndef _GCRYPT_H
typedef vorn_gcry_err_t gcry_err_code_t;
#endif
#define VORN_GPG_ERR_NO_ERROR 0
#define VORN_GPG_ERR_INV_ARG 10
#define VORN_GPG_ERR_NOT_SUPPORTED 25
#define VORN_GPG_ERR_OUT_OF_MEMORY 34

// One hash algorithm, owned by the module that implements it.
typedef struct vorn_crypto_md_spec {
  // Algorithm name ("sha256"); lookups ignore letter case.
  const char *name;
  // DER prefix of the algorithm identifier, for PKCS#1 encoding.
  const unsigned char *asnoid;
  int asnlen;
  // Object identifiers (unused by the registry).
  const void *oids;
  // Digest length in bytes.
  vorn_size_t mdlen;
  // Starts a digest in a context of contextsize bytes.
  void (*init)(void *context);
  // Feeds size bytes.
  void (*write)(void *context, const void *buf, vorn_size_t size);
  // Ends the digest; read gives it afterwards.
  void (*final)(void *context);
  // The finished digest (mdlen bytes), inside the context.
  unsigned char *(*read)(void *context);
  // Bytes of context the algorithm needs.
  vorn_size_t contextsize;
  // Input block size in bytes (HMAC pads keys to it).
  vorn_size_t blocksize;
  // Registry link.
  struct vorn_crypto_md_spec *next;
} vorn_crypto_md_spec_t;

// One block cipher, owned by the module that implements it.
typedef struct vorn_crypto_cipher_spec {
  // Algorithm name ("aes"); lookups ignore letter case.
  const char *name;
  // Other names, ended by an empty entry (null or "").
  const char **aliases;
  // Object identifiers (unused by the registry).
  const void *oids;
  // Block size in bytes.
  vorn_size_t blocksize;
  // Default key length in bits (the cipher may accept others).
  vorn_size_t keylen;
  // Bytes of key schedule the cipher needs.
  vorn_size_t contextsize;
  // Expands a key of keylen bytes into the context; a crypto error code.
  vorn_gcry_err_t (*setkey)(void *c, const unsigned char *key, unsigned keylen);
  // Encrypts and decrypts one block.
  void (*encrypt)(void *c, unsigned char *outbuf, const unsigned char *inbuf);
  void (*decrypt)(void *c, unsigned char *outbuf, const unsigned char *inbuf);
  // Stream operations (unused by the registry).
  void (*stencrypt)(void *c, unsigned char *outbuf, const unsigned char *inbuf, unsigned n);
  void (*stdecrypt)(void *c, unsigned char *outbuf, const unsigned char *inbuf, unsigned n);
  // Registry link.
  struct vorn_crypto_cipher_spec *next;
} vorn_crypto_cipher_spec_t;

// An opened cipher: the cipher's record followed by its key schedule.
typedef struct vorn_crypto_cipher_handle {
  const vorn_crypto_cipher_spec_t *cipher;
  alignas(16) unsigned char ctx[];
} *vorn_crypto_cipher_handle_t;

// A running HMAC: the hash, the inner context and the outer padded key.
typedef struct vorn_crypto_hmac_handle {
  const vorn_crypto_md_spec_t *md;
  void *ctx;
  unsigned char *opad;
} *vorn_crypto_hmac_handle_t;

// Called with an algorithm name to load the module that provides it.
VORN_API void (*vorn_crypto_autoload_hook)(const char *name);

// Registration puts a record at the head of its list; unregistration unlinks it.
VORN_API void vorn_md_register(vorn_crypto_md_spec_t *md);
VORN_API void vorn_md_unregister(vorn_crypto_md_spec_t *md);
VORN_API void vorn_cipher_register(vorn_crypto_cipher_spec_t *cipher);
VORN_API void vorn_cipher_unregister(vorn_crypto_cipher_spec_t *cipher);

// Finds an algorithm by name (or cipher alias), asking the autoload hook once
// on a miss; null when it is still unknown.
VORN_API const vorn_crypto_md_spec_t *vorn_crypto_lookup_md_by_name(const char *name);
VORN_API const vorn_crypto_cipher_spec_t *vorn_crypto_lookup_cipher_by_name(const char *name);

// One-shot digest of inlen bytes into out (mdlen bytes).
VORN_API void vorn_crypto_hash(const vorn_crypto_md_spec_t *md, void *out, const void *in,
                               vorn_size_t inlen);

// HMAC of RFC 2104. init gives null for a hash that cannot key an HMAC or
// when memory runs out; fini writes mdlen bytes, frees the handle and wipes it.
VORN_API vorn_crypto_hmac_handle_t vorn_crypto_hmac_init(const vorn_crypto_md_spec_t *md,
                                                         const void *key, vorn_size_t keylen);
VORN_API void vorn_crypto_hmac_write(vorn_crypto_hmac_handle_t hnd, const void *data,
                                     vorn_size_t datalen);
VORN_API vorn_gcry_err_t vorn_crypto_hmac_fini(vorn_crypto_hmac_handle_t hnd, void *out);
VORN_API vorn_gcry_err_t vorn_crypto_hmac_buffer(const vorn_crypto_md_spec_t *md,
                                                 const void *key, vorn_size_t keylen,
                                                 const void *data, vorn_size_t datalen,
                                                 void *out);

// A cipher handle with an empty key schedule; null when memory runs out.
VORN_API vorn_crypto_cipher_handle_t vorn_crypto_cipher_open(const vorn_crypto_cipher_spec_t *cipher);
// Sets the key (keylen bytes) of an opened cipher.
VORN_API vorn_gcry_err_t vorn_crypto_cipher_set_key(vorn_crypto_cipher_handle_t cipher,
                                                    const unsigned char *key, unsigned keylen);
// Wipes the key schedule and frees the handle (null is ignored).
VORN_API void vorn_crypto_cipher_close(vorn_crypto_cipher_handle_t cipher);

// ECB and CBC over whole blocks; size must be a multiple of the block size.
// The CBC iv is updated so that consecutive calls chain; in and out may be the
// same buffer.
VORN_API vorn_gcry_err_t vorn_crypto_ecb_encrypt(vorn_crypto_cipher_handle_t cipher, void *out,
                                                 const void *in, vorn_size_t size);
VORN_API vorn_gcry_err_t vorn_crypto_ecb_decrypt(vorn_crypto_cipher_handle_t cipher, void *out,
                                                 const void *in, vorn_size_t size);
VORN_API vorn_gcry_err_t vorn_crypto_cbc_encrypt(vorn_crypto_cipher_handle_t cipher, void *out,
                                                 const void *in, vorn_size_t size, void *iv);
VORN_API vorn_gcry_err_t vorn_crypto_cbc_decrypt(vorn_crypto_cipher_handle_t cipher, void *out,
                                                 const void *in, vorn_size_t size, void *iv);

// 0 when the n bytes are equal, 1 otherwise, in a time independent of where
// they differ.
VORN_API int vorn_crypto_memcmp(const void *a, const void *b, vorn_size_t n);

// Reads a password without echo: 1 when ended with Enter, 0 when cancelled
// with Escape (the buffer is then empty). Keeps at most size - 2 characters.
VORN_API int vorn_password_get(char buf[], unsigned buf_size);

// A crypto error code as an error: VORN_ERR_ACCESS_DENIED for any failure.
VORN_API vorn_err_t vorn_crypto_gcry_error(vorn_gcry_err_t in);

// PBKDF2 of RFC 2898 with HMAC over md (module pbkdf2).
VORN_API vorn_gcry_err_t vorn_crypto_pbkdf2(const vorn_crypto_md_spec_t *md,
                                            const uint8_t *P, vorn_size_t Plen,
                                            const uint8_t *S, vorn_size_t Slen, unsigned int c,
                                            uint8_t *DK, vorn_size_t dkLen);

// Clears at least size bytes of stack below the caller (for secrets left by
// the algorithm code).
VORN_API void vorn_burn_stack(vorn_size_t size);

// Support routines the libgcrypt-derived modules call by these names.
extern "C" __attribute__((visibility("default"))) void _gcry_log_error(const char *fmt, ...)
    VORN_PRINTF(1, 2);
extern "C" __attribute__((visibility("default"))) void _gcry_assert_failed(const char *expr,
                                                                           const char *file,
                                                                           int line,
                                                                           const char *func)
    VORN_NORETURN;
extern "C" __attribute__((visibility("default"))) void _gcry_burn_stack(unsigned int bytes);
