// SPDX-License-Identifier: GPL-3.0-or-later
// Multi-precision integers (module gcry_mpi, libgcrypt's mpi code) for
// public-key signature checks: conversion from and to bytes, comparison and
// modular arithmetic. The functions follow libgcrypt's mpi interface; an
// integer is owned by whoever made it and released with vorn_gcry_mpi_release.
#pragma once

#include <vorn/types.h>
#include <vorn/mod/crypto.h>

typedef struct gcry_mpi *vorn_gcry_mpi_t;

// Byte formats of scan and print (libgcrypt's numbers).
#define VORN_GCRYMPI_FMT_STD 1  // two's complement, big-endian, no length
#define VORN_GCRYMPI_FMT_PGP 2  // OpenPGP: 16-bit bit count, then the bytes
#define VORN_GCRYMPI_FMT_SSH 3  // 32-bit length, then two's complement
#define VORN_GCRYMPI_FMT_HEX 4  // hexadecimal text
#define VORN_GCRYMPI_FMT_USG 5  // unsigned, big-endian, no length

// A new integer of value 0 with room for nbits bits.
VORN_API vorn_gcry_mpi_t vorn_gcry_mpi_new(unsigned int nbits);
// Frees an integer (null is ignored); its limbs are wiped first.
VORN_API void vorn_gcry_mpi_release(vorn_gcry_mpi_t a);
// Reads an integer of the given format from buflen bytes into a new integer;
// *nscanned (when not null) gets the bytes used. A crypto error code.
VORN_API vorn_gcry_err_t vorn_gcry_mpi_scan(vorn_gcry_mpi_t *ret, int format, const void *buf,
                                            vorn_size_t buflen, vorn_size_t *nscanned);
// Writes a in the given format into buflen bytes (buf null: only the size in
// *nwritten). A crypto error code.
VORN_API vorn_gcry_err_t vorn_gcry_mpi_print(int format, unsigned char *buf, vorn_size_t buflen,
                                             vorn_size_t *nwritten, vorn_gcry_mpi_t a);
// -1, 0 or 1 as u is smaller than, equal to or larger than v.
VORN_API int vorn_gcry_mpi_cmp(vorn_gcry_mpi_t u, vorn_gcry_mpi_t v);
VORN_API int vorn_gcry_mpi_cmp_ui(vorn_gcry_mpi_t u, unsigned long v);
VORN_API vorn_gcry_mpi_t vorn_gcry_mpi_set_ui(vorn_gcry_mpi_t w, unsigned long u);
VORN_API unsigned int vorn_gcry_mpi_get_nbits(vorn_gcry_mpi_t a);
VORN_API int vorn_gcry_mpi_test_bit(vorn_gcry_mpi_t a, unsigned int n);
// w = u + v, u - v, u * v.
VORN_API void vorn_gcry_mpi_add(vorn_gcry_mpi_t w, vorn_gcry_mpi_t u, vorn_gcry_mpi_t v);
VORN_API void vorn_gcry_mpi_sub(vorn_gcry_mpi_t w, vorn_gcry_mpi_t u, vorn_gcry_mpi_t v);
VORN_API void vorn_gcry_mpi_mul(vorn_gcry_mpi_t w, vorn_gcry_mpi_t u, vorn_gcry_mpi_t v);
// The modular operations refuse a zero modulus (VORN_GPG_ERR_INV_ARG): key
// and signature files come from outside.
// r = dividend mod divisor.
VORN_API vorn_gcry_err_t vorn_gcry_mpi_mod(vorn_gcry_mpi_t r, vorn_gcry_mpi_t dividend,
                                           vorn_gcry_mpi_t divisor);
// w = b ^ e mod m.
VORN_API vorn_gcry_err_t vorn_gcry_mpi_powm(vorn_gcry_mpi_t w, vorn_gcry_mpi_t b,
                                            vorn_gcry_mpi_t e, vorn_gcry_mpi_t m);
// w = u * v mod m.
VORN_API vorn_gcry_err_t vorn_gcry_mpi_mulm(vorn_gcry_mpi_t w, vorn_gcry_mpi_t u,
                                            vorn_gcry_mpi_t v, vorn_gcry_mpi_t m);
// x = a ^ -1 mod m; VORN_GPG_ERR_INV_ARG also when there is no inverse.
VORN_API vorn_gcry_err_t vorn_gcry_mpi_invm(vorn_gcry_mpi_t x, vorn_gcry_mpi_t a,
                                            vorn_gcry_mpi_t m);
