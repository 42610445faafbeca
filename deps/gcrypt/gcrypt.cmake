# SPDX-License-Identifier: GPL-3.0-or-later
# The libgcrypt algorithm modules: Debian's libgcrypt20 source package is
# fetched into the build folder (deps/fetch.sh) and its portable C code (with
# the SHA-extension transforms of SHA-1 and SHA-256) is compiled freestanding,
# one module per algorithm family, each with a glue file that registers the
# algorithms with the crypto registry.

set(VORN_GCRYPT_DIR ${CMAKE_SOURCE_DIR}/deps/gcrypt)
vorn_fetch_source(libgcrypt20 VORN_GCRYPT_SRC)

# gcrypt.h from its template, for the declarations the algorithm code includes.
set(VORN_GCRYPT_GENERATED ${CMAKE_BINARY_DIR}/deps/gcrypt-include)
function(vorn_gcrypt_header)
  set(VERSION 1.10.1)
  set(VERSION_NUMBER 0x010a01)
  set(configure_input "generated from gcrypt.h.in")
  set(emacs_local_vars_begin "")
  set(emacs_local_vars_read_only "")
  set(emacs_local_vars_end "")
  configure_file(${VORN_GCRYPT_SRC}/src/gcrypt.h.in ${VORN_GCRYPT_GENERATED}/gcrypt.h @ONLY)
endfunction()
vorn_gcrypt_header()

# The multi-precision code's configuration: the portable C limb functions,
# reached from src/mpi.h as "../mpi/mpi-asm-defs.h" (hence the empty folder).
file(MAKE_DIRECTORY ${VORN_GCRYPT_GENERATED}/mpi-search)
configure_file(${VORN_GCRYPT_SRC}/mpi/generic/mpi-asm-defs.h
               ${VORN_GCRYPT_GENERATED}/mpi/mpi-asm-defs.h COPYONLY)
file(CONFIGURE OUTPUT ${VORN_GCRYPT_GENERATED}/mpi/mod-source-info.h
     CONTENT "/* generated: the limb functions are the generic C ones */\n#define mod_source_info \":generic\"\n")

# Include folders of the C sources: our configuration and error header first.
set(VORN_GCRYPT_INCLUDES ${VORN_GCRYPT_DIR} ${VORN_GCRYPT_DIR}/include ${VORN_GCRYPT_GENERATED}
    ${VORN_GCRYPT_GENERATED}/mpi-search ${VORN_GCRYPT_GENERATED}/mpi
    ${VORN_GCRYPT_SRC}/src ${VORN_GCRYPT_SRC}/cipher ${VORN_GCRYPT_SRC}/mpi)

# vorn_gcry_module(NAME GLUE SUPPORT FOLDER FILE...): the glue file, the
# support routines and the named files of a folder of libgcrypt's source.
function(vorn_gcry_sources name glue support folder)
  set(srcs ${VORN_GCRYPT_DIR}/${glue} ${VORN_GCRYPT_DIR}/${support} ${VORN_GCRYPT_DIR}/alloc.c)
  foreach(f ${ARGN})
    list(APPEND srcs ${VORN_GCRYPT_SRC}/${folder}/${f})
  endforeach()
  vorn_add_module(${name} SOURCES ${srcs} DEPS crypto)
  target_include_directories(mod_${name}_obj PRIVATE
                             $<$<COMPILE_LANGUAGE:C>:${VORN_GCRYPT_INCLUDES}>)
  list(FILTER srcs INCLUDE REGEX "\\.c$")
  set_property(GLOBAL APPEND PROPERTY VORN_GCRYPT_C_SOURCES ${srcs})
endfunction()
# vorn_gcry_module(NAME GLUE FILE...): a hash or cipher module from libgcrypt's
# cipher folder.
macro(vorn_gcry_module name glue)
  vorn_gcry_sources(${name} ${glue} support.c cipher ${ARGN})
endmacro()

vorn_gcry_module(gcry_crc gcry_crc.cpp crc.c)
vorn_gcry_module(gcry_md5 gcry_md5.cpp md5.c hash-common.c)
vorn_gcry_module(gcry_sha1 gcry_sha1.cpp sha1.c sha1-intel-shaext.c hash-common.c)
vorn_gcry_module(gcry_sha256 gcry_sha256.cpp sha256.c sha256-intel-shaext.c hash-common.c)
vorn_gcry_module(gcry_sha512 gcry_sha512.cpp sha512.c hash-common.c)
vorn_gcry_module(gcry_rmd160 gcry_rmd160.cpp rmd160.c hash-common.c)
vorn_gcry_module(gcry_whirlpool gcry_whirlpool.cpp whirlpool.c hash-common.c)
vorn_gcry_module(gcry_rijndael gcry_rijndael.cpp rijndael.c cipher-selftest.c)
vorn_gcry_module(gcry_serpent gcry_serpent.cpp serpent.c cipher-selftest.c)
vorn_gcry_module(gcry_twofish gcry_twofish.cpp twofish.c cipher-selftest.c)
# The firmware's calling convention (Microsoft x64, as on Win64) leaves XMM6
# to XMM15 to the caller: the transforms' Win64 path saves and restores the two
# of them they use, where the other path only clears them.
set_source_files_properties(${VORN_GCRYPT_SRC}/cipher/sha1-intel-shaext.c
                            ${VORN_GCRYPT_SRC}/cipher/sha256-intel-shaext.c
                            PROPERTIES COMPILE_DEFINITIONS __WIN64__)
vorn_gcry_sources(gcry_mpi gcry_mpi.cpp mpi_support.c mpi
                  mpiutil.c mpi-add.c mpi-bit.c mpi-cmp.c mpi-div.c mpi-gcd.c mpi-inline.c
                  mpi-inv.c mpi-mod.c mpi-mul.c mpi-pow.c mpi-mpow.c mpi-scan.c mpicoder.c
                  mpih-const-time.c mpih-div.c mpih-mul.c
                  generic/mpih-add1.c generic/mpih-sub1.c generic/mpih-mul1.c
                  generic/mpih-mul2.c generic/mpih-mul3.c generic/mpih-lshift.c
                  generic/mpih-rshift.c)

# RSA and DSA signature checks over the multi-precision module, for the
# OpenPGP verifier, which loads them on first use.
vorn_add_module(gcry_rsa SOURCES ${VORN_GCRYPT_DIR}/gcry_rsa.cpp DEPS gcry_mpi pgp)
vorn_add_module(gcry_dsa SOURCES ${VORN_GCRYPT_DIR}/gcry_dsa.cpp DEPS gcry_mpi pgp)

# The host unit-test build compiles every module's sources into one library in
# the tests folder; the C sources need the same include folders there. That
# folder is added after this one, hence the deferred call.
set_property(GLOBAL PROPERTY VORN_GCRYPT_INCLUDES ${VORN_GCRYPT_INCLUDES})
function(vorn_gcrypt_unit_properties)
  if(VORN_BUILD_TESTS)
    get_property(srcs GLOBAL PROPERTY VORN_GCRYPT_C_SOURCES)
    get_property(incs GLOBAL PROPERTY VORN_GCRYPT_INCLUDES)
    list(REMOVE_DUPLICATES srcs)
    set_source_files_properties(${srcs} DIRECTORY ${CMAKE_SOURCE_DIR}/tests
                                PROPERTIES INCLUDE_DIRECTORIES "${incs}"
                                COMPILE_OPTIONS "-Wno-sign-compare;-Wno-unused-function;-Wno-unused-variable;-Wno-implicit-fallthrough")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vorn_gcrypt_unit_properties)
