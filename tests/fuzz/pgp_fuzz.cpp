// SPDX-License-Identifier: GPL-3.0-or-later
// OpenPGP keys and signatures: the input is a 16-bit big-endian length K, a
// key file of K bytes and a detached signature (the rest). The key file is
// read as trust reads it; the signature is checked over a fixed data file
// with that key (when it loaded) and against the trusted keys, as
// verify_detached does; and the whole input is read as a key file too.
#include "fuzz/fuzz.h"
#include "fuzz/memfile.h"

#include <string.h>

#include "unit/testutil.h"

#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mod/pgp.h>

namespace {

// The signature is served as "/sig" by a filesystem of this target on the
// memory disk "mem:pgpsig".
const uint8_t *sig_bytes;
size_t sig_size;
const char sig_disk[] = "pgpsig";

bool our_device(vorn_device_t device) {
  return device && device->disk && strcmp(device->disk->name, "mem:pgpsig") == 0;
}

vorn_err_t sig_dir(vorn_device_t device, const char *, vorn_fs_dir_hook_t, void *) {
  if (!our_device(device))
    return vorn_error(VORN_ERR_BAD_FS, "not the signature disk");
  return VORN_ERR_NONE;
}

vorn_err_t sig_open(vorn_file_t file, const char *path) {
  if (!our_device(file->device) || strcmp(path, "/sig") != 0)
    return vorn_error(VORN_ERR_FILE_NOT_FOUND, "file `%s' not found", path);
  file->size = sig_size;
  return VORN_ERR_NONE;
}

vorn_ssize_t sig_read(vorn_file_t file, char *buf, vorn_size_t len) {
  if (file->offset > sig_size || len > sig_size - file->offset)
    abort();  // the file layer never asks for more than remains
  memcpy(buf, sig_bytes + file->offset, len);
  return (vorn_ssize_t)len;
}

struct vorn_fs sig_fs = {
    .name = "pgpsigfs",
    .fs_dir = sig_dir,
    .fs_open = sig_open,
    .fs_read = sig_read,
};

const char data_text[] = "the data the fuzzed signatures claim to sign\n";

// Public integers beyond this many bits would make one check take seconds;
// keys that large come only from their owner, never with a signature.
constexpr unsigned max_check_bits = 4096;

bool small_key(struct vorn_public_key *key) {
  for (struct vorn_public_subkey *sk = key->subkeys; sk; sk = sk->next)
    for (vorn_gcry_mpi_t m : sk->mpis)
      if (m && vorn_gcry_mpi_get_nbits(m) > max_check_bits)
        return false;
  return true;
}

struct vorn_public_key *load_key(const uint8_t *data, size_t size) {
  vorn_file_t f = vorn_fuzz::memfile_open(data, size);
  struct vorn_public_key *key = vorn_load_public_key(f);
  vorn_errno = VORN_ERR_NONE;
  (void)vorn_file_close(f);
  return key;
}

void check_signature(struct vorn_public_key *key) {
  vorn_file_t data = vorn_fuzz::memfile_open((const uint8_t *)data_text, sizeof(data_text) - 1);
  vorn_fuzz::ignore(vorn_verify_signature(data, "(mem:pgpsig)/sig", key));
  vorn_errno = VORN_ERR_NONE;
  (void)vorn_file_close(data);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  vorn_fs_register(&sig_fs);
  static const uint8_t sector[512] = {};
  vorn_fuzz::put_disk(sector, sizeof(sector), 9, sig_disk);
  return 0;
}

VORN_FUZZ_TARGET(64 << 10) {
  if (size < 2)
    return;
  size_t klen = ((size_t)data[0] << 8) | data[1];
  if (klen > size - 2)
    klen = size - 2;
  const uint8_t *kdata = data + 2;
  sig_bytes = kdata + klen;
  sig_size = size - 2 - klen;

  struct vorn_public_key *key = load_key(kdata, klen);
  if (!key || small_key(key)) {
    check_signature(key);
    // Trusted, the key is found through the trusted list.
    if (key) {
      key->next = vorn_pk_trusted;
      vorn_pk_trusted = key;
      check_signature(nullptr);
      vorn_pk_trusted = key->next;
    }
  }
  vorn_free_public_key(key);
  vorn_free_public_key(load_key(data, size));
}
