/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Build configuration of the libgcrypt algorithm code compiled into modules:
   portable C (the kernel itself is compiled without SSE), little-endian
   x86-64, no operating-system services. The one exception is SHA-1 and
   SHA-256 with the Intel SHA extensions: libgcrypt's own inline-assembly
   transforms (cipher/sha*-intel-shaext.c), chosen at run time when CPUID
   reports SHA and SSE4.1 (support.c), which makes PBKDF2 key slots several
   times faster to open. UEFI runs with SSE enabled; the transforms keep
   their vector registers to themselves and clear them on return. */
#ifndef VORN_GCRYPT_CONFIG_H
#define VORN_GCRYPT_CONFIG_H

#define PACKAGE_VERSION "1.10.1"
#define VERSION PACKAGE_VERSION

#define SIZEOF_UNSIGNED_SHORT 2
#define SIZEOF_UNSIGNED_INT 4
#define SIZEOF_UNSIGNED_LONG 8
#define SIZEOF_UNSIGNED_LONG_LONG 8
#define SIZEOF_UINT64_T 8
#define SIZEOF_VOID_P 8
#define HAVE_STDINT_H 1
#define HAVE_INTTYPES_H 0
#define HAVE_U64_TYPEDEF 1

#define HAVE_GCC_ATTRIBUTE_ALIGNED 1
#define HAVE_GCC_ATTRIBUTE_PACKED 1
#define HAVE_GCC_ATTRIBUTE_MAY_ALIAS 1
#define HAVE_GCC_ASM_VOLATILE_MEMORY 1
#define HAVE_BUILTIN_BSWAP32 1
#define HAVE_BUILTIN_BSWAP64 1
#define HAVE_BUILTIN_CTZ 1
#define HAVE_BUILTIN_CTZL 1
#define HAVE_MEMMOVE 1

/* The algorithms the modules carry. */
#define USE_SHA1 1
#define USE_SHA256 1
#define USE_SHA512 1
#define USE_MD5 1
#define USE_RMD160 1
#define USE_CRC 1
#define USE_WHIRLPOOL 1
#define USE_AES 1
#define USE_SERPENT 1
#define USE_TWOFISH 1

/* Selection of the generic code paths. */
#undef WORDS_BIGENDIAN
#undef ENABLE_AESNI_SUPPORT
#undef ENABLE_PADLOCK_SUPPORT
#undef ENABLE_PCLMUL_SUPPORT
#undef ENABLE_SSE41_SUPPORT
#undef ENABLE_AVX2_SUPPORT
#undef HAVE_COMPATIBLE_GCC_AMD64_PLATFORM_AS

/* The SHA-extension transforms, selected by _gcry_get_hw_features() with
   the x86 feature bits of g10lib.h. */
#define HAVE_CPU_ARCH_X86 1
#define ENABLE_SHAEXT_SUPPORT 1
#define HAVE_GCC_INLINE_ASM_SHAEXT 1
#define HAVE_GCC_INLINE_ASM_SSE41 1

#define _GCRYPT_IN_LIBGCRYPT 1
#define _GCRYPT_CONFIG_H_INCLUDED 1
/* libcompat.h declares replacements of these unless they exist. */
#define HAVE_GETPID 1
#define HAVE_CLOCK 1
#define GPGRT_ATTR_PRINTF(f, a) __attribute__((format(printf, f, a)))

#endif
