// SPDX-License-Identifier: GPL-3.0-or-later
// OpenPGP detached signatures: the file verifier that, while check_signatures
// is "enforce", lets a file open only with a valid "NAME.sig" beside it made
// by a trusted key; the trusted keys (embedded in the image or added with
// trust); and the commands verify_detached, trust, distrust and list_trusted.
// Keys and signatures are the version-4 formats of RFC 4880.

#include <vorn/mod/pgp.h>
#include <vorn/cxx/cpp.h>
#include <vorn/dl.h>
#include <vorn/efi/efi.h>
#include <vorn/env.h>
#include <vorn/envblk.h>
#include <vorn/kernel.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/optcmd.h>
#include <vorn/cxx/storage.h>

struct vorn_public_key *vorn_pk_trusted;
const vorn_crypto_pk_spec_t *vorn_crypto_pk_rsa;
const vorn_crypto_pk_spec_t *vorn_crypto_pk_dsa;
const vorn_crypto_pk_spec_t *vorn_crypto_pk_ecdsa;

// Empty entries have no name.
#define NO_PKALGO {nullptr, 0, 0, nullptr, VORN_PGP_PADDING_PKCS1, nullptr}
const struct vorn_pgp_pkalgo vorn_pkalgos[VORN_PGP_PKALGO_COUNT] = {
    NO_PKALGO,
    {"rsa", 1, 2, &vorn_crypto_pk_rsa, VORN_PGP_PADDING_PKCS1, "gcry_rsa"},  // 1: RSA
    NO_PKALGO,
    {"rsa", 1, 2, &vorn_crypto_pk_rsa, VORN_PGP_PADDING_PKCS1, "gcry_rsa"},  // 3: RSA sign-only
    NO_PKALGO, NO_PKALGO, NO_PKALGO, NO_PKALGO, NO_PKALGO, NO_PKALGO,
    NO_PKALGO, NO_PKALGO, NO_PKALGO, NO_PKALGO, NO_PKALGO, NO_PKALGO, NO_PKALGO,
    {"dsa", 2, 4, &vorn_crypto_pk_dsa, VORN_PGP_PADDING_TRUNCATE, "gcry_dsa"},  // 17: DSA
};
#undef NO_PKALGO

const char *const vorn_hashes[VORN_PGP_HASH_COUNT] = {
    nullptr, "md5", "sha1", "ripemd160", nullptr, nullptr, nullptr, nullptr,
    "sha256", "sha384", "sha512", "sha224",
};

namespace {

// Work buffer of the signature and key readers; integers and subpacket areas
// larger than it are refused.
constexpr vorn_size_t buf_size = 4096;
constexpr vorn_size_t max_mpi_bytes = buf_size - 2;

constexpr uint8_t tag_end = 0xff;
constexpr uint8_t tag_padding = 0xfe;
constexpr uint8_t tag_signature = 2;
constexpr uint8_t tag_secret_key = 5;
constexpr uint8_t tag_public_key = 6;
constexpr uint8_t tag_secret_subkey = 7;
constexpr uint8_t tag_public_subkey = 14;

constexpr uint8_t signature_binary_document = 0;
constexpr uint8_t subpacket_issuer = 16;

// Mirror of check_signatures.
bool enforcing;

vorn_err_t bad_signature() { return vorn_error(VORN_ERR_BAD_SIGNATURE, N_("bad signature")); }

// Reads exactly len bytes: a read error stays as it is, anything short is a
// bad signature (the file ended inside a structure).
vorn_err_t read_exact(vorn_file_t f, void *buf, vorn_size_t len) {
  vorn_ssize_t r = vorn_file_read(f, buf, len);
  if (r < 0)
    return vorn_errno != VORN_ERR_NONE ? vorn_errno
                                       : vorn_error(VORN_ERR_FILE_READ_ERROR, N_("read error"));
  if ((vorn_size_t)r != len)
    return bad_signature();
  return VORN_ERR_NONE;
}

vorn_err_t read_byte(vorn_file_t f, uint8_t *b) { return read_exact(f, b, 1); }

vorn_err_t read_be(vorn_file_t f, unsigned n, uint32_t *out) {
  uint8_t b[4];
  VORN_TRY(read_exact(f, b, n));
  uint32_t v = 0;
  for (unsigned i = 0; i < n; i++)
    v = (v << 8) | b[i];
  *out = v;
  return VORN_ERR_NONE;
}

// One packet header: the tag (tag_end at the end of the file, tag_padding
// for a zero byte) and the body length.
vorn_err_t read_packet_header(vorn_file_t f, uint8_t *tag, uint32_t *len) {
  *tag = tag_end;
  *len = 0;
  uint8_t b;
  vorn_ssize_t r = vorn_file_read(f, &b, 1);
  if (r == 0)
    return VORN_ERR_NONE;
  if (r < 0)
    return vorn_errno != VORN_ERR_NONE ? vorn_errno
                                       : vorn_error(VORN_ERR_FILE_READ_ERROR, N_("read error"));
  if (b == 0) {
    *tag = tag_padding;
    return VORN_ERR_NONE;
  }
  if (!(b & 0x80))
    return bad_signature();
  if (b & 0x40) {
    *tag = b & 0x3f;
    uint8_t l;
    VORN_TRY(read_byte(f, &l));
    if (l < 192) {
      *len = l;
    } else if (l < 224) {
      uint8_t l2;
      VORN_TRY(read_byte(f, &l2));
      // RFC 4880, 4.2.2.2: two-octet lengths start at 192.
      *len = (((uint32_t)l - 192) << 8) + l2 + 192;
    } else if (l == 255) {
      VORN_TRY(read_be(f, 4, len));
    } else {
      // Partial body lengths are not used by keys or detached signatures.
      return bad_signature();
    }
    return VORN_ERR_NONE;
  }
  *tag = (b >> 2) & 0x0f;
  switch (b & 3) {
    case 0:
      return read_be(f, 1, len);
    case 1:
      return read_be(f, 2, len);
    case 2:
      return read_be(f, 4, len);
    default:
      return bad_signature();
  }
}

// Reads one integer (16-bit bit count, then its bytes) into buf, which gets
// the count as well, so that it converts in the OpenPGP format. *used gets
// the bytes taken from the file.
vorn_err_t read_mpi(vorn_file_t f, uint8_t *buf, vorn_gcry_mpi_t *out, vorn_size_t *used) {
  VORN_TRY(read_exact(f, buf, 2));
  vorn_size_t bits = ((vorn_size_t)buf[0] << 8) | buf[1];
  vorn_size_t bytes = (bits + 7) / 8;
  if (bytes > max_mpi_bytes)
    return bad_signature();
  VORN_TRY(read_exact(f, buf + 2, bytes));
  if (vorn_gcry_mpi_scan(out, VORN_GCRYMPI_FMT_PGP, buf, bytes + 2, nullptr) != 0)
    return bad_signature();
  if (used)
    *used = bytes + 2;
  return VORN_ERR_NONE;
}

void free_subkey(struct vorn_public_subkey *sk) {
  for (vorn_gcry_mpi_t &m : sk->mpis)
    vorn_gcry_mpi_release(m);
  vorn_free(sk);
}

// A running hash: the algorithm's record and its context on the heap (none
// while ctx is null).
struct hash_state {
  const vorn_crypto_md_spec_t *md;
  void *ctx;
  void write(const void *p, vorn_size_t n) { md->write(ctx, p, n); }
};

// What the verifier keeps between init and close: the open signature file,
// its fixed header and the hash that the data goes into.
struct pubkey_context {
  vorn_file_t sig;
  uint8_t v4_header[5];  // type, public-key algorithm, hash, hashed length (16 bits)
  uint8_t v;
  hash_state hash;
};

void context_release(struct pubkey_context *ctxt) {
  if (ctxt->sig)
    (void)vorn_file_close(ctxt->sig);
  ctxt->sig = nullptr;
  if (ctxt->hash.ctx) {
    vorn_memset(ctxt->hash.ctx, 0, ctxt->hash.md->contextsize);
    vorn_free(ctxt->hash.ctx);
  }
  ctxt->hash.ctx = nullptr;
}

// Reads the signature packet up to its hashed subpackets and starts the hash.
// ctxt->sig must be open; the caller closes it on failure.
vorn_err_t verify_signature_init(struct pubkey_context *ctxt) {
  uint8_t tag;
  uint32_t len;
  VORN_TRY(read_packet_header(ctxt->sig, &tag, &len));
  if (tag != tag_signature)
    return bad_signature();
  VORN_TRY(read_byte(ctxt->sig, &ctxt->v));
  if (ctxt->v != 4)
    return bad_signature();
  VORN_TRY(read_exact(ctxt->sig, ctxt->v4_header, sizeof(ctxt->v4_header)));
  if (ctxt->v4_header[0] != signature_binary_document)
    return bad_signature();
  uint8_t h = ctxt->v4_header[2], pk = ctxt->v4_header[1];
  if (h >= VORN_PGP_HASH_COUNT || !vorn_hashes[h])
    return vorn_error(VORN_ERR_BAD_SIGNATURE, N_("unknown hash"));
  if (pk >= VORN_PGP_PKALGO_COUNT || !vorn_pkalgos[pk].name)
    return bad_signature();
  const vorn_crypto_md_spec_t *md = vorn_crypto_lookup_md_by_name(vorn_hashes[h]);
  if (!md)
    return vorn_error(VORN_ERR_BAD_SIGNATURE, N_("hash `%s' not loaded"), vorn_hashes[h]);
  ctxt->hash.ctx = vorn_zalloc(md->contextsize ? md->contextsize : 1);
  if (!ctxt->hash.ctx)
    return vorn_errno;
  ctxt->hash.md = md;
  md->init(ctxt->hash.ctx);
  return VORN_ERR_NONE;
}

// The issuer key ID of the unhashed subpackets (the last one wins); 0 without.
uint64_t issuer_key_id(vorn::bytes area) {
  uint64_t keyid = 0;
  vorn::reader r(area);
  while (!r.at_end()) {
    // RFC 4880 5.2.3.1: a one-, two- or five-byte length, then the type.
    uint8_t first;
    if (!r.u8(&first))
      break;
    vorn_size_t l = first;
    if (first >= 192 && first < 255) {
      uint8_t second;
      if (!r.u8(&second))
        break;
      l = ((l - 192) << 8) + second + 192;
    } else if (first == 255) {
      uint32_t len;
      if (!r.value<vorn::be32>(&len))
        break;
      l = len;
    }
    vorn::bytes sub;
    if (!r.take(l, &sub))
      break;
    // The type byte and the 8-byte key ID must both lie inside the subpacket.
    vorn::reader f(sub);
    uint8_t type;
    uint64_t id;
    if (l >= 9 && f.u8(&type) && type == subpacket_issuer && f.value<vorn::be64>(&id))
      keyid = id;
  }
  return keyid;
}

// The digest as the integer the algorithm checks, for the public integers
// of sk.
vorn_err_t encode_digest(const struct vorn_pgp_pkalgo &algo, const vorn_crypto_md_spec_t *md,
                         const uint8_t *digest, struct vorn_public_subkey *sk, uint8_t *buf,
                         vorn_gcry_mpi_t *hmpi) {
  if (algo.padding == VORN_PGP_PADDING_PKCS1) {
    // EMSA-PKCS1-v1_5 (RFC 8017, 9.2): 00 01 FF..FF 00 DigestInfo, as long
    // as the modulus.
    vorn_size_t k = (vorn_gcry_mpi_get_nbits(sk->mpis[0]) + 7) / 8;
    vorn_size_t tlen = md->mdlen + (vorn_size_t)md->asnlen;
    if (md->asnlen < 0 || k > buf_size || k < tlen + 11)
      return bad_signature();
    buf[0] = 0;
    buf[1] = 1;
    vorn_memset(buf + 2, 0xff, k - tlen - 3);
    buf[k - tlen - 1] = 0;
    vorn_memmove(buf + k - tlen, md->asnoid, (vorn_size_t)md->asnlen);
    vorn_memmove(buf + k - md->mdlen, digest, md->mdlen);
    if (vorn_gcry_mpi_scan(hmpi, VORN_GCRYMPI_FMT_USG, buf, k, nullptr) != 0)
      return bad_signature();
    return VORN_ERR_NONE;
  }
  // DSA uses as many leading bytes of the digest as q has.
  unsigned qbits = vorn_gcry_mpi_get_nbits(sk->mpis[1]);
  vorn_dprintf("crypt", "must be %u bits got %d bits\n", qbits, (int)(8 * md->mdlen));
  vorn_size_t n = qbits / 8;
  if (n > md->mdlen)
    n = md->mdlen;
  if (vorn_gcry_mpi_scan(hmpi, VORN_GCRYMPI_FMT_USG, digest, n, nullptr) != 0)
    return bad_signature();
  return VORN_ERR_NONE;
}

// Completes a verification after all data went into the hash: the trailer,
// the unhashed subpackets, the quick check, the signature integers, the key
// and the algorithm's verdict.
vorn_err_t verify_signature_real(struct pubkey_context *ctxt, struct vorn_public_key *pkey) {
  vorn_file_t sig = ctxt->sig;
  const struct vorn_pgp_pkalgo &algo = vorn_pkalgos[ctxt->v4_header[1]];
  vorn_gcry_mpi_t mpis[VORN_PGP_MAX_MPIS] = {};
  vorn_gcry_mpi_t hmpi = nullptr;
  vorn::heap_ptr<uint8_t> buf((uint8_t *)vorn_malloc(buf_size));
  auto done = [&](vorn_err_t err) {
    for (vorn_gcry_mpi_t &m : mpis)
      vorn_gcry_mpi_release(m);
    vorn_gcry_mpi_release(hmpi);
    if (err != VORN_ERR_NONE && vorn_errno == VORN_ERR_NONE)
      return bad_signature();
    return err;
  };
  if (!buf)
    return vorn_errno;

  // The version-4 trailer (RFC 4880, 5.2.4): version, the fixed header, the
  // hashed subpackets, then 04 FF and the length of what was hashed from the
  // packet.
  ctxt->hash.write(&ctxt->v, 1);
  ctxt->hash.write(ctxt->v4_header, sizeof(ctxt->v4_header));
  vorn_size_t hashed = ((vorn_size_t)ctxt->v4_header[3] << 8) | ctxt->v4_header[4];
  for (vorn_size_t left = hashed; left > 0;) {
    vorn_size_t n = left < buf_size ? left : buf_size;
    vorn_ssize_t r = vorn_file_read(sig, buf.get(), n);
    if (r < 0)
      return done(vorn_errno ? vorn_errno : VORN_ERR_FILE_READ_ERROR);
    if (r == 0)
      break;
    ctxt->hash.write(buf.get(), (vorn_size_t)r);
    left -= (vorn_size_t)r;
  }
  uint8_t trailer[6] = {ctxt->v, 0xff};
  uint32_t total = (uint32_t)hashed + 6;
  trailer[2] = (uint8_t)(total >> 24);
  trailer[3] = (uint8_t)(total >> 16);
  trailer[4] = (uint8_t)(total >> 8);
  trailer[5] = (uint8_t)total;
  ctxt->hash.write(trailer, sizeof(trailer));

  uint32_t unhashed;
  if (read_be(sig, 2, &unhashed) != VORN_ERR_NONE)
    return done(vorn_errno);
  if (unhashed > buf_size)
    return done(bad_signature());
  if (read_exact(sig, buf.get(), unhashed) != VORN_ERR_NONE)
    return done(vorn_errno);
  uint64_t keyid = issuer_key_id(vorn::bytes(buf.get(), unhashed));

  ctxt->hash.md->final(ctxt->hash.ctx);
  const uint8_t *digest = ctxt->hash.md->read(ctxt->hash.ctx);
  uint8_t quick[2];
  if (read_exact(sig, quick, 2) != VORN_ERR_NONE)
    return done(vorn_errno);
  if (ctxt->hash.md->mdlen < 2 || vorn_memcmp(quick, digest, 2) != 0)
    return done(bad_signature());

  for (int i = 0; i < algo.nmpisig; i++)
    if (read_mpi(sig, buf.get(), &mpis[i], nullptr) != VORN_ERR_NONE)
      return done(vorn_errno);

  struct vorn_public_subkey *sk = pkey ? vorn_crypto_pk_locate_subkey(keyid, pkey)
                                       : vorn_crypto_pk_locate_subkey_in_trustdb(keyid);
  if (!sk)
    return done(vorn_error(VORN_ERR_BAD_SIGNATURE, N_("public key %08x not found"),
                           (unsigned)(keyid & 0xffffffff)));

  if (encode_digest(algo, ctxt->hash.md, digest, sk, buf.get(), &hmpi) != VORN_ERR_NONE)
    return done(vorn_errno);

  if (!*algo.algo) {
    {
      vorn::error_guard keep;
      vorn_dl_load(algo.module);
    }
    vorn_errno = VORN_ERR_NONE;
  }
  if (!*algo.algo)
    return done(vorn_error(VORN_ERR_BAD_SIGNATURE, N_("module `%s' isn't loaded"), algo.module));

  if ((*algo.algo)->verify(0, hmpi, mpis, sk->mpis, nullptr, nullptr) != 0)
    return done(bad_signature());
  return done(VORN_ERR_NONE);
}

// check_signatures: "enforce" for a value beginning with 1 or e, "no" otherwise.
char *check_signatures_hook(struct vorn_env_var *, const char *val) {
  enforcing = val && (val[0] == '1' || val[0] == 'e');
  return vorn_strdup(enforcing ? "enforce" : "no");
}

// The verifier wants every file while enforcing and opens its ".sig".
vorn_err_t pubkey_init(vorn_file_t io, vorn_file_type_t type, void **context, uint32_t *flags) {
  (void)type;
  *context = nullptr;
  if (!enforcing) {
    *flags = VORN_VERIFY_FLAGS_SKIP_VERIFICATION;
    return VORN_ERR_NONE;
  }
  *flags = 0;
  vorn::heap_ptr<char> signame(vorn_xasprintf("%s.sig", io->name));
  if (!signame)
    return vorn_errno;
  vorn::heap_ptr<struct pubkey_context> ctxt(
      (struct pubkey_context *)vorn_zalloc(sizeof(struct pubkey_context)));
  if (!ctxt)
    return vorn_errno;
  ctxt->sig = vorn_file_open(signame.get(), VORN_FILE_TYPE_SIGNATURE | VORN_FILE_TYPE_NO_DECOMPRESS);
  if (!ctxt->sig)
    return vorn_errno;
  vorn_err_t err = verify_signature_init(ctxt.get());
  if (err != VORN_ERR_NONE) {
    vorn::error_guard keep;
    context_release(ctxt.get());
    return err;
  }
  *context = ctxt.release();
  return VORN_ERR_NONE;
}

vorn_err_t pubkey_write(void *context, void *buf, vorn_size_t size) {
  ((struct pubkey_context *)context)->hash.write(buf, size);
  return VORN_ERR_NONE;
}

vorn_err_t pubkey_fini(void *context) {
  return verify_signature_real((struct pubkey_context *)context, nullptr);
}

void pubkey_close(void *context) {
  struct pubkey_context *ctxt = (struct pubkey_context *)context;
  vorn::error_guard keep;
  context_release(ctxt);
  vorn_free(ctxt);
}

vorn_ssize_t pseudo_read(vorn_file_t file, char *buf, vorn_size_t len) {
  if (file->offset > file->size)
    return 0;
  vorn_off_t left = file->size - file->offset;
  if (len > left)
    len = (vorn_size_t)left;
  vorn_memmove(buf, (const char *)file->data + file->offset, len);
  return (vorn_ssize_t)len;
}

// A file record reading size bytes at data.
struct vorn_file pseudo_file(const void *data, vorn_size_t size) {
  struct vorn_file f = {};
  f.fs = &vorn_pseudo_fs;
  f.size = size;
  f.data = const_cast<void *>(data);
  return f;
}

// Removes a key from the trusted list.
void unlink_trusted(struct vorn_public_key *key) {
  for (struct vorn_public_key **p = &vorn_pk_trusted; *p; p = &(*p)->next)
    if (*p == key) {
      *p = key->next;
      key->next = nullptr;
      return;
    }
}

const struct vorn_arg_option options[] = {
    {"skip-sig", 's', 0, N_("Skip signature-checking of the public key file."), nullptr,
     ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

enum { OPTION_SKIP_SIG };

// Opens and reads a key file for the command's purpose.
struct vorn_public_key *open_key(const char *name, vorn_file_type_t type, bool skip_sig) {
  type |= VORN_FILE_TYPE_NO_DECOMPRESS;
  if (skip_sig)
    type |= VORN_FILE_TYPE_SKIP_SIGNATURE;
  vorn::unique_file f(vorn_file_open(name, type));
  if (!f)
    return nullptr;
  return vorn_load_public_key(f.get());
}

vorn_err_t cmd_trust(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  struct vorn_public_key *key =
      open_key(argv[0], VORN_FILE_TYPE_PUBLIC_KEY_TRUST, ctxt->state[OPTION_SKIP_SIG].set);
  if (!key)
    return vorn_errno;
  key->next = vorn_pk_trusted;
  vorn_pk_trusted = key;
  return VORN_ERR_NONE;
}

vorn_err_t cmd_verify_detached(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  if (argc < 2)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("two arguments expected"));
  struct vorn_public_key *key = nullptr;
  if (argc > 2) {
    key = open_key(argv[2], VORN_FILE_TYPE_PUBLIC_KEY, ctxt->state[OPTION_SKIP_SIG].set);
    if (!key)
      return vorn_errno;
  }
  vorn_err_t err;
  {
    vorn::unique_file f(vorn_file_open(argv[0], VORN_FILE_TYPE_VERIFY_SIGNATURE));
    err = f ? vorn_verify_signature(f.get(), argv[1], key) : vorn_errno;
  }
  vorn_free_public_key(key);
  return err;
}

vorn_err_t cmd_list_trusted(vorn_command_t, int, char **) {
  for (struct vorn_public_key *k = vorn_pk_trusted; k; k = k->next)
    for (struct vorn_public_subkey *sk = k->subkeys; sk; sk = sk->next) {
      for (unsigned i = 0; i < VORN_PGP_FINGERPRINT_SIZE; i += 2)
        vorn_printf("%02x%02x ", sk->fingerprint[i], sk->fingerprint[i + 1]);
      vorn_printf("\n");
    }
  return VORN_ERR_NONE;
}

vorn_err_t cmd_distrust(vorn_command_t, int argc, char **argv) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  vorn_errno = VORN_ERR_NONE;
  const char *end = argv[0];
  unsigned long long v = vorn_strtoull(argv[0], &end, 16);
  if (vorn_errno != VORN_ERR_NONE || *end)
    return vorn_error(VORN_ERR_BAD_NUMBER, N_("unrecognized number"));
  uint32_t keyid = (uint32_t)v;
  for (struct vorn_public_key *k = vorn_pk_trusted; k; k = k->next)
    for (struct vorn_public_subkey *sk = k->subkeys; sk; sk = sk->next) {
      const uint8_t *f = sk->fingerprint + 16;
      uint32_t low = ((uint32_t)f[0] << 24) | ((uint32_t)f[1] << 16) | ((uint32_t)f[2] << 8) | f[3];
      if (low == keyid) {
        unlink_trusted(k);
        vorn_free_public_key(k);
        return VORN_ERR_NONE;
      }
    }
  return vorn_error(VORN_ERR_BAD_SIGNATURE, N_("public key %08x not found"), keyid);
}

vorn_command_t cmd_list_trusted_rec, cmd_distrust_rec;
vorn_optcmd_t cmd_trust_rec, cmd_verify_rec;

}  // namespace

struct vorn_fs vorn_pseudo_fs = {
    .name = "pseudo",
    .fs_read = pseudo_read,
};

struct vorn_file_verifier vorn_pubkey_verifier = {
    .name = "pgp",
    .init = pubkey_init,
    .write = pubkey_write,
    .fini = pubkey_fini,
    .close = pubkey_close,
};

// Frees a key, its subkeys and their integers.
void vorn_free_public_key(struct vorn_public_key *key) {
  if (!key)
    return;
  struct vorn_public_subkey *sk = key->subkeys;
  while (sk) {
    struct vorn_public_subkey *next = sk->next;
    free_subkey(sk);
    sk = next;
  }
  vorn_free(key);
}

// Reads every key packet of a key file; the other packets (user IDs,
// signatures) are skipped.
struct vorn_public_key *vorn_load_public_key(vorn_file_t f) {
  const vorn_crypto_md_spec_t *sha1 = vorn_crypto_lookup_md_by_name("sha1");
  if (!sha1) {
    vorn_set_error(VORN_ERR_BAD_SIGNATURE, N_("hash `%s' not loaded"), "sha1");
    return nullptr;
  }
  vorn::heap_ptr<uint8_t> buf((uint8_t *)vorn_malloc(buf_size));
  vorn::heap_ptr<uint8_t> fctx((uint8_t *)vorn_malloc(sha1->contextsize ? sha1->contextsize : 1));
  vorn::heap_ptr<struct vorn_public_key> key(
      (struct vorn_public_key *)vorn_zalloc(sizeof(struct vorn_public_key)));
  if (!buf || !fctx || !key)
    return nullptr;
  struct vorn_public_subkey **last = &key->subkeys;
  auto fail = [&]() {
    if (vorn_errno == VORN_ERR_NONE)
      vorn_set_error(VORN_ERR_BAD_SIGNATURE, N_("bad signature"));
    vorn_free_public_key(key.release());
    return (struct vorn_public_key *)nullptr;
  };

  for (;;) {
    uint8_t tag;
    uint32_t len;
    if (read_packet_header(f, &tag, &len) != VORN_ERR_NONE)
      return fail();
    if (tag == tag_end)
      break;
    if (tag == tag_padding)
      continue;
    vorn_off_t start = vorn_file_tell(f);
    vorn_off_t end;
    if (!vorn::add_ok(start, (vorn_off_t)len, &end) || end > vorn_file_size(f))
      return fail();
    if (tag != tag_secret_key && tag != tag_public_key && tag != tag_secret_subkey &&
        tag != tag_public_subkey) {
      vorn_file_seek(f, end);
      continue;
    }

    uint8_t head[6];  // version, creation time, algorithm
    if (read_exact(f, head, sizeof(head)) != VORN_ERR_NONE)
      return fail();
    vorn_dprintf("crypt", "len = %x\n", (unsigned)len);
    vorn_dprintf("crypt", "v = %x\n", head[0]);
    if (head[0] != 4)
      return fail();
    vorn_dprintf("crypt", "time = %x\n",
                 ((unsigned)head[1] << 24) | ((unsigned)head[2] << 16) |
                     ((unsigned)head[3] << 8) | head[4]);
    vorn_dprintf("crypt", "pk = %x\n", head[5]);
    if (head[5] >= VORN_PGP_PKALGO_COUNT || !vorn_pkalgos[head[5]].name) {
      vorn_file_seek(f, end);
      continue;
    }
    const struct vorn_pgp_pkalgo &algo = vorn_pkalgos[head[5]];

    struct vorn_public_subkey *sk =
        (struct vorn_public_subkey *)vorn_zalloc(sizeof(struct vorn_public_subkey));
    if (!sk)
      return fail();
    // The fingerprint (RFC 4880, 12.2) covers the key material with its
    // length, so the integers are hashed after they have all been read.
    sha1->init(fctx.get());
    vorn_size_t material = sizeof(head);
    for (int i = 0; i < algo.nmpipub; i++) {
      vorn_size_t used;
      if (read_mpi(f, buf.get(), &sk->mpis[i], &used) != VORN_ERR_NONE) {
        free_subkey(sk);
        return fail();
      }
      material += used;
    }
    if (material > 0xffff) {
      free_subkey(sk);
      return fail();
    }
    uint8_t prefix[3] = {0x99, (uint8_t)(material >> 8), (uint8_t)material};
    sha1->write(fctx.get(), prefix, sizeof(prefix));
    sha1->write(fctx.get(), head, sizeof(head));
    for (int i = 0; i < algo.nmpipub; i++) {
      vorn_size_t n = 0;
      if (vorn_gcry_mpi_print(VORN_GCRYMPI_FMT_PGP, buf.get(), buf_size, &n, sk->mpis[i]) != 0) {
        free_subkey(sk);
        return fail();
      }
      sha1->write(fctx.get(), buf.get(), n);
    }
    sha1->final(fctx.get());
    vorn_memmove(sk->fingerprint, sha1->read(fctx.get()), VORN_PGP_FINGERPRINT_SIZE);
    *last = sk;
    last = &sk->next;
    vorn_dprintf("crypt", "actual pos: %llx, expected: %llx\n",
                 (unsigned long long)vorn_file_tell(f), (unsigned long long)end);
    vorn_file_seek(f, end);
  }
  if (vorn_errno != VORN_ERR_NONE)
    return fail();
  return key.release();
}

struct vorn_public_subkey *vorn_crypto_pk_locate_subkey(uint64_t keyid,
                                                        struct vorn_public_key *pkey) {
  for (struct vorn_public_subkey *sk = pkey ? pkey->subkeys : nullptr; sk; sk = sk->next) {
    uint64_t id = 0;
    for (unsigned i = 12; i < VORN_PGP_FINGERPRINT_SIZE; i++)
      id = (id << 8) | sk->fingerprint[i];
    if (id == keyid)
      return sk;
  }
  return nullptr;
}

struct vorn_public_subkey *vorn_crypto_pk_locate_subkey_in_trustdb(uint64_t keyid) {
  for (struct vorn_public_key *k = vorn_pk_trusted; k; k = k->next) {
    struct vorn_public_subkey *sk = vorn_crypto_pk_locate_subkey(keyid, k);
    if (sk)
      return sk;
  }
  return nullptr;
}

vorn_err_t vorn_verify_signature(vorn_file_t data, const char *sig_name,
                                 struct vorn_public_key *pkey) {
  struct pubkey_context ctxt = {};
  ctxt.sig = vorn_file_open(sig_name, VORN_FILE_TYPE_SIGNATURE | VORN_FILE_TYPE_NO_DECOMPRESS);
  if (!ctxt.sig)
    return vorn_errno;
  vorn_err_t err = verify_signature_init(&ctxt);
  if (err == VORN_ERR_NONE) {
    vorn::heap_ptr<uint8_t> buf((uint8_t *)vorn_malloc(buf_size));
    if (!buf)
      err = vorn_errno;
    while (err == VORN_ERR_NONE) {
      vorn_ssize_t r = vorn_file_read(data, buf.get(), buf_size);
      if (r < 0) {
        err = vorn_errno != VORN_ERR_NONE ? vorn_errno
                                          : vorn_error(VORN_ERR_FILE_READ_ERROR, N_("read error"));
        break;
      }
      if (r == 0)
        break;
      ctxt.hash.write(buf.get(), (vorn_size_t)r);
    }
    if (err == VORN_ERR_NONE)
      err = verify_signature_real(&ctxt, pkey);
  }
  {
    vorn::error_guard keep;
    context_release(&ctxt);
  }
  return err;
}

VORN_MOD_INIT(pgp) {
  // The kernel never imports check_signatures from the firmware variable (an
  // operating system can write that), so a value here was set on purpose.
  const char *val = vorn_env_get("check_signatures");
  bool was_set = val != nullptr;
  enforcing = val && (val[0] == '1' || val[0] == 'e');
  // Without its hook the variable would no longer decide enforcement; the
  // module cannot refuse to start, so this is as fatal as a bad embedded key.
  if (vorn_register_variable_hook("check_signatures", nullptr, check_signatures_hook) !=
          VORN_ERR_NONE ||
      vorn_env_export("check_signatures") != VORN_ERR_NONE)
    vorn_fatal("cannot watch check_signatures: %s\n", vorn_errmsg);

  vorn_pk_trusted = nullptr;
  unsigned embedded = 0;
  struct vorn_module_header *header;
  FOR_MODULE_RECORDS(header) {
    if (header->type != VORN_MODULE_PUBKEY)
      continue;
    struct vorn_file f = pseudo_file(header + 1, header->size - sizeof(*header));
    struct vorn_public_key *key = vorn_load_public_key(&f);
    if (!key)
      vorn_fatal("error loading initial key: %s\n", vorn_errmsg);
    key->next = vorn_pk_trusted;
    vorn_pk_trusted = key;
    embedded++;
  }

  if (embedded && !was_set) {
    // Embedded keys ask for enforcement: it must not be silently off because
    // the variable could not be stored.
    enforcing = true;
    if (vorn_env_set("check_signatures", "enforce") != VORN_ERR_NONE)
      vorn_fatal("cannot enforce signatures: %s\n", vorn_errmsg);
  } else if (!was_set) {
    // Unset reads as not enforcing, as "no" does: a failure loses nothing,
    // and its error stays set for the caller to report.
    (void)vorn_env_set("check_signatures", "no");
  }

  cmd_trust_rec = vorn_register_optcmd("trust", cmd_trust, 0, N_("[-s|--skip-sig] PUBKEY_FILE"),
                                       N_("Add PUBKEY_FILE to trusted keys."), options);
  cmd_list_trusted_rec = vorn_register_command("list_trusted", cmd_list_trusted, "",
                                               N_("Show the list of trusted keys."));
  cmd_verify_rec = vorn_register_optcmd(
      "verify_detached", cmd_verify_detached, 0,
      N_("[-s|--skip-sig] FILE SIGNATURE_FILE [PUBKEY_FILE]"), N_("Verify detached signature."),
      options);
  cmd_distrust_rec = vorn_register_command("distrust", cmd_distrust, N_("PUBKEY_ID"),
                                           N_("Remove PUBKEY_ID from trusted keys."));
  vorn_verifier_register(&vorn_pubkey_verifier);
}

VORN_MOD_FINI(pgp) {
  vorn_verifier_unregister(&vorn_pubkey_verifier);
  vorn_unregister_optcmd(cmd_trust_rec);
  vorn_unregister_optcmd(cmd_verify_rec);
  vorn_unregister_command(cmd_list_trusted_rec);
  vorn_unregister_command(cmd_distrust_rec);
  // The hook's code goes away with the module (the variable stays as it is).
  // Dropping hooks allocates nothing, so this cannot fail for a variable that exists.
  if (vorn_env_get("check_signatures"))
    (void)vorn_register_variable_hook("check_signatures", nullptr, nullptr);
  enforcing = false;
  while (vorn_pk_trusted) {
    struct vorn_public_key *k = vorn_pk_trusted;
    vorn_pk_trusted = k->next;
    vorn_free_public_key(k);
  }
}
