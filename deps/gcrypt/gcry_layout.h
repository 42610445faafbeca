/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The layout of libgcrypt's hash and cipher records as the glue modules read
   them. support.c checks it against libgcrypt's own definitions at compile
   time, so a libgcrypt with another layout fails to build. */
#ifndef VORN_GCRY_LAYOUT_H
#define VORN_GCRY_LAYOUT_H

#include <stddef.h>

struct vorn_gcry_flags {
  unsigned int disabled : 1;
  unsigned int fips : 1;
};

struct vorn_gcry_md_spec {
  int algo;
  struct vorn_gcry_flags flags;
  const char *name;
  const unsigned char *asnoid;
  int asnlen;
  const void *oids;
  int mdlen;
  void (*init)(void *c, unsigned int flags);
  void (*write)(void *c, const void *buf, size_t nbytes);
  void (*final)(void *c);
  unsigned char *(*read)(void *c);
  void *extract;
  void *hash_buffers;
  size_t contextsize;
  void *selftest;
};

struct vorn_gcry_cipher_spec {
  int algo;
  struct vorn_gcry_flags flags;
  const char *name;
  const char **aliases;
  const void *oids;
  size_t blocksize;
  size_t keylen;
  size_t contextsize;
  /* The last argument receives the cipher's bulk-mode functions. */
  int (*setkey)(void *c, const unsigned char *key, unsigned keylen, void *bulk_ops);
  /* Both return how many bytes of stack the call left that need burning. */
  unsigned int (*encrypt)(void *c, unsigned char *outbuf, const unsigned char *inbuf);
  unsigned int (*decrypt)(void *c, unsigned char *outbuf, const unsigned char *inbuf);
  void *stencrypt;
  void *stdecrypt;
  void *selftest;
  void *set_extra_info;
  void *setiv;
};

/* Room for libgcrypt's table of bulk-mode functions, which the glue does not use. */
#define VORN_GCRY_BULK_OPS_SIZE 256

#endif
