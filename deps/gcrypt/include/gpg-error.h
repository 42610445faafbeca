/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The part of libgpg-error's interface the libgcrypt algorithm code uses: the
   error value types, the codes it returns (libgpg-error's numbering) and the
   inline helpers that combine a code with its source. */
#ifndef VORN_GPG_ERROR_H
#define VORN_GPG_ERROR_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Packs an error code and its source into one unsigned int: the code in the low 16 bits, the
   source in bits 24 to 30, and plain 0 for success. gpg_err_make builds such a value, and
   gpg_err_code and gpg_err_source take it apart again. */
#define GPG_ERR_INLINE __inline__
#define GPGRT_ATTR_NORETURN __attribute__((noreturn))
#define GPGRT_ATTR_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define GPGRT_ATTR_NR_PRINTF(f, a) __attribute__((noreturn, format(printf, f, a)))
#define GPGRT_ATTR_MALLOC __attribute__((malloc))
#define GPGRT_ATTR_UNUSED __attribute__((unused))
#define GPGRT_ATTR_DEPRECATED __attribute__((deprecated))
#define GPGRT_ATTR_PURE __attribute__((pure))
#define GPGRT_ATTR_SENTINEL(a) __attribute__((sentinel(a)))
#define GPGRT_ATTR_USED __attribute__((used))
/* GCC 12.2.0 gives 120200, so versions compare as plain numbers. */
#define GPGRT_GCC_VERSION (__GNUC__ * 10000 + __GNUC_MINOR__ * 100 + __GNUC_PATCHLEVEL__)

typedef enum {
  GPG_ERR_SOURCE_UNKNOWN = 0,
  GPG_ERR_SOURCE_GCRYPT = 1,
  GPG_ERR_SOURCE_USER_1 = 32,
  GPG_ERR_SOURCE_USER_2 = 33,
  GPG_ERR_SOURCE_USER_3 = 34,
  GPG_ERR_SOURCE_USER_4 = 35,
  /* A bound, not a source. It is a power of two, so that DIM - 1 works as a mask, here 0x7F. */
  GPG_ERR_SOURCE_DIM = 128
} gpg_err_source_t;

typedef enum {
  GPG_ERR_NO_ERROR = 0,
  GPG_ERR_DIGEST_ALGO = 5,
  GPG_ERR_CIPHER_ALGO = 12,
  GPG_ERR_WEAK_KEY = 43,
  GPG_ERR_INV_KEYLEN = 44,
  GPG_ERR_INV_ARG = 45,
  GPG_ERR_SELFTEST_FAILED = 50,
  GPG_ERR_NOT_SUPPORTED = 60,
  GPG_ERR_INV_OBJ = 65,
  GPG_ERR_TOO_SHORT = 66,
  GPG_ERR_TOO_LARGE = 67,
  GPG_ERR_NOT_OPERATIONAL = 176,
  GPG_ERR_UNKNOWN_ERRNO = 16382,
  /* Bit 15 marks system errors: this is 32768 + 117 = 32885, still below GPG_ERR_CODE_DIM and so
     kept whole by the mask. */
  GPG_ERR_ERANGE = (1 << 15) | 117,
  GPG_ERR_ENOMEM = (1 << 15) | 86,
  GPG_ERR_CODE_DIM = 65536
} gpg_err_code_t;

typedef unsigned int gpg_error_t;

#define GPG_ERR_CODE_MASK (GPG_ERR_CODE_DIM - 1)
#define GPG_ERR_SOURCE_MASK (GPG_ERR_SOURCE_DIM - 1)
#define GPG_ERR_SOURCE_SHIFT 24

#ifndef GPG_ERR_SOURCE_DEFAULT
/* Define this before including the header to have gpg_error record another source. */
#define GPG_ERR_SOURCE_DEFAULT GPG_ERR_SOURCE_UNKNOWN
#endif

/* Source 1 with code 45 gives 0x0100002D. Success drops the source, so callers can test any result
   against 0. */
static GPG_ERR_INLINE gpg_error_t gpg_err_make(gpg_err_source_t source, gpg_err_code_t code) {
  return code == GPG_ERR_NO_ERROR
             ? GPG_ERR_NO_ERROR
             : (((source & GPG_ERR_SOURCE_MASK) << GPG_ERR_SOURCE_SHIFT) |
                (code & GPG_ERR_CODE_MASK));
}

/* With the default source, 0, the value equals the bare code. */
static GPG_ERR_INLINE gpg_error_t gpg_error(gpg_err_code_t code) {
  return gpg_err_make(GPG_ERR_SOURCE_DEFAULT, code);
}

/* 0x0100002D gives back 45. */
static GPG_ERR_INLINE gpg_err_code_t gpg_err_code(gpg_error_t err) {
  return (gpg_err_code_t)(err & GPG_ERR_CODE_MASK);
}

/* 0x0100002D gives back 1; a success value always reports GPG_ERR_SOURCE_UNKNOWN. */
static GPG_ERR_INLINE gpg_err_source_t gpg_err_source(gpg_error_t err) {
  return (gpg_err_source_t)((err >> GPG_ERR_SOURCE_SHIFT) & GPG_ERR_SOURCE_MASK);
}

/* No operating system: errno values do not exist. */
static GPG_ERR_INLINE gpg_err_code_t gpg_err_code_from_errno(int err) {
  /* The errno number itself is lost: every nonzero value becomes the same code. */
  return err ? GPG_ERR_UNKNOWN_ERRNO : GPG_ERR_NO_ERROR;
}

/* Reported after a failed allocation, the only system error here. */
static GPG_ERR_INLINE gpg_err_code_t gpg_err_code_from_syserror(void) { return GPG_ERR_ENOMEM; }

static GPG_ERR_INLINE gpg_error_t gpg_err_make_from_errno(gpg_err_source_t source, int err) {
  return gpg_err_make(source, gpg_err_code_from_errno(err));
}

const char *gpg_strerror(gpg_error_t err);
const char *gpg_strsource(gpg_error_t err);

#ifdef __cplusplus
}
#endif
#endif
