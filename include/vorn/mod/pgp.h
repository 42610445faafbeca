// SPDX-License-Identifier: GPL-3.0-or-later
// OpenPGP detached signatures (module pgp): version-4 public keys and
// signatures, the trusted keys, and the public-key algorithm records that the
// RSA and DSA modules (gcry_rsa, gcry_dsa) fill in when they load.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/mod/crypto.h>
#include <vorn/mod/gcry_mpi.h>
#include <vorn/mod/verify.h>

// The algorithm modules' answer for a signature that does not check out
// (libgcrypt's number).
#define VORN_GPG_ERR_BAD_SIGNATURE 8

// Public integers a subkey can hold (RSA has 2, DSA 4).
#define VORN_PGP_MAX_MPIS 10
#define VORN_PGP_FINGERPRINT_SIZE 20
// Sizes of the algorithm tables, indexed by OpenPGP algorithm numbers.
#define VORN_PGP_PKALGO_COUNT 18
#define VORN_PGP_HASH_COUNT 12

// One key packet (primary key or subkey) of a public key file.
struct vorn_public_subkey {
  struct vorn_public_subkey *next;
  // SHA-1 version-4 fingerprint; its last 8 bytes are the key ID.
  uint8_t fingerprint[VORN_PGP_FINGERPRINT_SIZE];
  // The algorithm's public integers in packet order (RSA n, e; DSA p, q, g, y).
  vorn_gcry_mpi_t mpis[VORN_PGP_MAX_MPIS];
};

// A public key file: its key packets in file order.
struct vorn_public_key {
  struct vorn_public_key *next;  // trusted-list link
  struct vorn_public_subkey *subkeys;
};

// A public-key algorithm as the RSA and DSA modules provide it.
typedef struct vorn_crypto_pk_spec {
  const char *name;
  // Checks the signature integers sig against the digest integer hash with the
  // public integers pkey; 0 when the signature is valid. algo, cmp and opaque
  // are unused (0).
  vorn_gcry_err_t (*verify)(int algo, vorn_gcry_mpi_t hash, vorn_gcry_mpi_t *sig,
                            vorn_gcry_mpi_t *pkey, int (*cmp)(void *, vorn_gcry_mpi_t),
                            void *opaque);
} vorn_crypto_pk_spec_t;

// How a digest becomes the integer the algorithm checks.
typedef enum vorn_pgp_padding {
  VORN_PGP_PADDING_PKCS1 = 1,     // EMSA-PKCS1-v1_5 to the modulus length
  VORN_PGP_PADDING_TRUNCATE = 2,  // the leading bytes, as many as q has
} vorn_pgp_padding_t;

// One entry of the public-key algorithm table.
struct vorn_pgp_pkalgo {
  const char *name;
  int nmpisig;  // integers in a signature
  int nmpipub;  // public integers in a key
  // Where the algorithm module stores its record (empty until it loads).
  const vorn_crypto_pk_spec_t **algo;
  vorn_pgp_padding_t padding;
  const char *module;  // loaded on first use
};

// The trusted keys, most recently added first.
VORN_API struct vorn_public_key *vorn_pk_trusted;
// Filled in by gcry_rsa and gcry_dsa when they load (ECDSA has no module).
VORN_API const vorn_crypto_pk_spec_t *vorn_crypto_pk_rsa;
VORN_API const vorn_crypto_pk_spec_t *vorn_crypto_pk_dsa;
VORN_API const vorn_crypto_pk_spec_t *vorn_crypto_pk_ecdsa;
// Indexed by the OpenPGP public-key algorithm number; empty entries have no name.
VORN_API const struct vorn_pgp_pkalgo vorn_pkalgos[VORN_PGP_PKALGO_COUNT];
// Crypto-registry names indexed by the OpenPGP hash algorithm number (null: none).
VORN_API const char *const vorn_hashes[VORN_PGP_HASH_COUNT];
// A filesystem whose files read from memory at file->data (size file->size),
// so that a key held in memory loads like a key file.
VORN_API struct vorn_fs vorn_pseudo_fs;
// The verifier record ("pgp").
VORN_API struct vorn_file_verifier vorn_pubkey_verifier;

// Reads the key packets of a public key file (binary, as gpg --export writes
// it); null with the error pending when the file is not a usable key.
VORN_API struct vorn_public_key *vorn_load_public_key(vorn_file_t f);
// Frees a key and its integers (null is ignored).
VORN_API void vorn_free_public_key(struct vorn_public_key *key);
// Checks the detached signature in the file sig_name over the whole of data,
// made by a subkey of pkey (null: of any trusted key).
VORN_API vorn_err_t vorn_verify_signature(vorn_file_t data, const char *sig_name,
                                          struct vorn_public_key *pkey);
// The subkey of pkey whose key ID (fingerprint bytes 12-19) is keyid, or null.
VORN_API struct vorn_public_subkey *vorn_crypto_pk_locate_subkey(uint64_t keyid,
                                                                 struct vorn_public_key *pkey);
// The same search over every trusted key in list order.
VORN_API struct vorn_public_subkey *vorn_crypto_pk_locate_subkey_in_trustdb(uint64_t keyid);
