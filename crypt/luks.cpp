// SPDX-License-Identifier: GPL-3.0-or-later
// LUKS version 1 ("luks"): recognises the header at sector 0 of a source
// disk, sets up the volume's cipher, asks for the passphrase and recovers the
// volume key from the first key slot that the passphrase opens.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/crypto.h>
#include <vorn/mod/cryptvol.h>

#include "crypt/af.h"
#include "crypt/luks_setup.h"

using namespace luks_common;

namespace {

constexpr uint32_t SLOT_ENABLED = 0x00AC71F3;
constexpr unsigned SLOTS = 8;
constexpr unsigned DIGEST = 20;
constexpr unsigned SALT = 32;

struct __attribute__((packed)) key_slot {
  vorn::be32 active;
  vorn::be32 iterations;
  uint8_t salt[SALT];
  vorn::be32 key_material_offset;
  vorn::be32 stripes;
};
static_assert(sizeof(key_slot) == 48, "LUKS key slot");

struct __attribute__((packed)) header {
  uint8_t magic[6];
  vorn::be16 version;
  char cipher_name[32];
  char cipher_mode[32];
  char hash_spec[32];
  vorn::be32 payload_offset;
  vorn::be32 key_bytes;
  uint8_t mk_digest[DIGEST];
  uint8_t mk_digest_salt[SALT];
  vorn::be32 mk_digest_iterations;
  char uuid[40];
  key_slot slots[SLOTS];
};
static_assert(sizeof(header) == 592, "LUKS header");
static_assert(__builtin_offsetof(header, payload_offset) == 104, "LUKS header");
static_assert(__builtin_offsetof(header, uuid) == 168, "LUKS header");

const uint8_t MAGIC[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};

// Reads and checks the header; false (error cleared) when the source holds none.
bool read_header(vorn_disk_t source, header *h) {
  vorn_err_t err = vorn_disk_read(source, 0, 0, sizeof(*h), h);
  if (err) {
    vorn_errno = VORN_ERR_NONE;
    return false;
  }
  return vorn_memcmp(h->magic, MAGIC, sizeof(MAGIC)) == 0 && h->version == 1;
}

// The header's UUID text without dashes.
void header_uuid(const header *h, char out[VORN_CRYPTVOL_MAX_UUID + 1]) {
  unsigned n = 0;
  for (unsigned i = 0; i < sizeof(h->uuid) && h->uuid[i]; i++)
    if (h->uuid[i] != '-' && n < VORN_CRYPTVOL_MAX_UUID)
      out[n++] = h->uuid[i];
  out[n] = 0;
}

vorn_cryptvol_t luks_scan(vorn_disk_t source, const char *check_uuid, int boot_only) {
  if (boot_only) {
    vorn_errno = VORN_ERR_NONE;
    return nullptr;
  }
  header h;
  if (!read_header(source, &h))
    return nullptr;
  char uuid[VORN_CRYPTVOL_MAX_UUID + 1];
  header_uuid(&h, uuid);
  if (check_uuid && !uuid_equal(check_uuid, uuid)) {
    vorn_dprintf("luks", "%s != %s\n", check_uuid, uuid);
    return nullptr;
  }

  char cipher[33], mode[33], hash[33];
  field_string(h.cipher_name, sizeof(h.cipher_name), cipher);
  field_string(h.cipher_mode, sizeof(h.cipher_mode), mode);
  field_string(h.hash_spec, sizeof(h.hash_spec), hash);
  uint32_t key_bytes = h.key_bytes;
  if (key_bytes > 1024) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("invalid keysize %d"), (int)key_bytes);
    return nullptr;
  }

  vorn::scoped<vorn_cryptvol, vorn_cryptvol_free> dev(
      (vorn_cryptvol_t)vorn_zalloc(sizeof(vorn_cryptvol)));
  if (!dev)
    return nullptr;
  if (setup_cipher(dev.get(), cipher, mode))
    return nullptr;
  dev->hash = vorn_crypto_lookup_md_by_name(hash);
  if (!dev->hash) {
    vorn_set_error(VORN_ERR_FILE_NOT_FOUND, N_("Couldn't load %s hash"), hash);
    return nullptr;
  }
  uint64_t size = vorn_disk_get_size(source);
  uint32_t offset = h.payload_offset;
  dev->offset = offset;
  dev->total_length = size > offset ? size - offset : 0;
  dev->log_sector_size = 9;
  vorn_memmove(dev->uuid, uuid, sizeof(uuid));
  dev->modname = "luks";
  vorn_errno = VORN_ERR_NONE;
  return dev.release();
}

vorn_err_t luks_recover_key(vorn_disk_t source, vorn_cryptvol_t dev) {
  header h;
  vorn_err_t err = vorn_disk_read(source, 0, 0, sizeof(h), &h);
  if (err)
    return err;
  vorn_printf_(N_("Attempting to decrypt master key..."));
  vorn_printf("\n");
  uint32_t key_bytes = h.key_bytes;
  if (key_bytes > VORN_CRYPTVOL_MAX_KEYSIZE)
    return vorn_error(VORN_ERR_BAD_FS, N_("key is too long"));
  if (key_bytes == 0)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid keysize %d"), 0);

  // The split material of the largest slot; slots with absurd stripe counts
  // (more than the disk could hold) are refused before anything is allocated.
  uint64_t disk_bytes = vorn_disk_get_size(source) * VORN_DISK_SECTOR_SIZE;
  uint32_t max_stripes = 1;
  for (unsigned i = 0; i < SLOTS; i++) {
    if (h.slots[i].active != SLOT_ENABLED)
      continue;
    uint32_t s = h.slots[i].stripes;
    if (s == 0 || (uint64_t)s * key_bytes > disk_bytes)
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid stripe count %u in key slot %u"), s, i);
    if (s > max_stripes)
      max_stripes = s;
  }
  // Whole sectors: the material is stored sector-padded.
  vorn_size_t max_len = (vorn_size_t)key_bytes * max_stripes;
  secret_buf split((max_len + VORN_DISK_SECTOR_SIZE - 1) & ~(vorn_size_t)(VORN_DISK_SECTOR_SIZE - 1));
  if (!split)
    return vorn_errno;

  char pass[256];
  if (!ask_passphrase(source, dev->uuid, pass, sizeof(pass))) {
    wipe(pass, sizeof(pass));
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Passphrase not supplied"));
  }
  vorn_size_t pass_len = vorn_strlen(pass);

  uint8_t slot_key[VORN_CRYPTVOL_MAX_KEYSIZE], candidate[VORN_CRYPTVOL_MAX_KEYSIZE];
  uint8_t digest[DIGEST];
  err = vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
  for (unsigned i = 0; i < SLOTS; i++) {
    const key_slot &slot = h.slots[i];
    if (slot.active != SLOT_ENABLED)
      continue;
    vorn_dprintf("luks", "Trying keyslot %d\n", (int)i);
    uint32_t iterations = slot.iterations;
    if (iterations == 0) {
      vorn_dprintf("luks", "bad iteration count\n");
      continue;
    }
    if (vorn_crypto_pbkdf2(dev->hash, (const uint8_t *)pass, pass_len, slot.salt, SALT,
                           iterations, slot_key, key_bytes)) {
      err = vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
      break;
    }
    vorn_dprintf("luks", "PBKDF2 done\n");
    if (vorn_cryptvol_setkey(dev, slot_key, key_bytes)) {
      err = vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
      break;
    }
    vorn_size_t len = (vorn_size_t)key_bytes * slot.stripes;
    vorn_size_t padded = (len + VORN_DISK_SECTOR_SIZE - 1) & ~(vorn_size_t)(VORN_DISK_SECTOR_SIZE - 1);
    err = vorn_disk_read(source, slot.key_material_offset, 0, padded, split.get());
    if (err)
      break;
    if (vorn_cryptvol_decrypt(dev, split.get(), padded, 0) ||
        af_merge(dev->hash, split.get(), candidate, key_bytes, slot.stripes)) {
      err = vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
      break;
    }
    vorn_dprintf("luks", "candidate key recovered\n");
    uint32_t mk_iter = h.mk_digest_iterations;
    if (mk_iter == 0 || vorn_crypto_pbkdf2(dev->hash, candidate, key_bytes, h.mk_digest_salt, SALT,
                                           mk_iter, digest, DIGEST)) {
      err = vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
      break;
    }
    if (vorn_crypto_memcmp(digest, h.mk_digest, DIGEST) != 0) {
      vorn_dprintf("luks", "bad digest\n");
      err = vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
      continue;
    }
    vorn_printf_(N_("Slot %d opened\n"), (int)i);
    if (vorn_cryptvol_setkey(dev, candidate, key_bytes))
      err = vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
    else
      err = VORN_ERR_NONE;
    break;
  }
  wipe(pass, sizeof(pass));
  wipe(slot_key, sizeof(slot_key));
  wipe(candidate, sizeof(candidate));
  wipe(digest, sizeof(digest));
  if (err == VORN_ERR_NONE)
    vorn_errno = VORN_ERR_NONE;
  return err;
}

vorn_cryptvol_format luks_format = {
    .next = nullptr,
    .prev = nullptr,
    .name = "luks",
    // LUKS1 headers: the cipher set up, no key yet.
    .scan = luks_scan,
    // Passphrase, key slots, master key digest.
    .recover_key = luks_recover_key,
};

}  // namespace

VORN_MOD_INIT(luks) { vorn_cryptvol_format_register(&luks_format); }

VORN_MOD_FINI(luks) { vorn_cryptvol_format_unregister(&luks_format); }
