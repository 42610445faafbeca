// SPDX-License-Identifier: GPL-3.0-or-later
// The crypto registry: hash and cipher algorithms found by name.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

// Error codes of the algorithm layer (libgcrypt's numbering).
typedef int gcry_err_code_t;
#define VORN_GPG_ERR_NO_ERROR 0
#define VORN_GPG_ERR_INV_ARG 10
#define VORN_GPG_ERR_NOT_SUPPORTED 25
#define VORN_GPG_ERR_OUT_OF_MEMORY 34

typedef struct vorn_crypto_md_spec {
  const char *name;
  const unsigned char *asnoid;  // DER prefix of the algorithm identifier
  int asnlen;
  const void *oids;
  vorn_size_t mdlen;
  void (*init)(void *context);
  void (*write)(void *context, const void *buf, vorn_size_t size);
  void (*final)(void *context);
  unsigned char *(*read)(void *context);
  vorn_size_t contextsize;
  vorn_size_t blocksize;
  struct vorn_crypto_md_spec *next;
} vorn_crypto_md_spec_t;

typedef struct vorn_crypto_cipher_spec {
  const char *name;
  const char **aliases;  // ended by an empty entry
  const void *oids;
  vorn_size_t blocksize;
  vorn_size_t keylen;
  vorn_size_t contextsize;
  gcry_err_code_t (*setkey)(void *c, const unsigned char *key, unsigned keylen);
  void (*encrypt)(void *c, unsigned char *outbuf, const unsigned char *inbuf);
  void (*decrypt)(void *c, unsigned char *outbuf, const unsigned char *inbuf);
  void (*stencrypt)(void *c, unsigned char *outbuf, const unsigned char *inbuf, unsigned n);
  void (*stdecrypt)(void *c, unsigned char *outbuf, const unsigned char *inbuf, unsigned n);
  struct vorn_crypto_cipher_spec *next;
} vorn_crypto_cipher_spec_t;

// Called with an algorithm name to load the module that provides it.
VORN_API void (*vorn_crypto_autoload_hook)(const char *name);
