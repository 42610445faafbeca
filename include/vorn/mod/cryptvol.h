// SPDX-License-Identifier: GPL-3.0-or-later
// Encrypted volumes (module cryptvol): the list of unlocked volumes, sector
// decryption and encryption in the volume's cipher mode and IV scheme, the
// disk driver "cryptvol" (names cryptoN and cryptouuid/UUID), the command
// `cryptomount` and the proc entry "luks_script". On-disk formats (LUKS1 in
// module luks, LUKS2 in module luks2) register on vorn_cryptvol_list.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/disk.h>
#include <vorn/mod/crypto.h>
#include <vorn/mod/procfs.h>

typedef enum vorn_cryptvol_mode {
  VORN_CRYPTVOL_MODE_ECB = 0,
  VORN_CRYPTVOL_MODE_CBC = 1,
  VORN_CRYPTVOL_MODE_PCBC = 2,
  VORN_CRYPTVOL_MODE_XTS = 3,
  VORN_CRYPTVOL_MODE_LRW = 4,
} vorn_cryptvol_mode_t;

typedef enum vorn_cryptvol_mode_iv {
  VORN_CRYPTVOL_MODE_IV_NULL = 0,
  VORN_CRYPTVOL_MODE_IV_PLAIN = 1,
  VORN_CRYPTVOL_MODE_IV_PLAIN64 = 2,
  VORN_CRYPTVOL_MODE_IV_ESSIV = 3,
  VORN_CRYPTVOL_MODE_IV_BENBI = 4,
  VORN_CRYPTVOL_MODE_IV_BYTECOUNT64 = 5,
  VORN_CRYPTVOL_MODE_IV_BYTECOUNT64_HASH = 6,
} vorn_cryptvol_mode_iv_t;

#define VORN_CRYPTVOL_MAX_UUID 71
#define VORN_CRYPTVOL_MAX_KEYSIZE 128
#define VORN_CRYPTVOL_MAX_IV_PREFIX 64
#define VORN_CRYPTVOL_LRW_KEYSIZE 16

struct vorn_cryptvol;
typedef vorn_gcry_err_t (*vorn_cryptvol_rekey_func_t)(struct vorn_cryptvol *dev, uint64_t zoneno);

// One encrypted volume. Allocated zero-filled by a format's scan; owned by the
// volume list once inserted.
struct vorn_cryptvol {
  struct vorn_cryptvol *next;
  struct vorn_cryptvol **prev;
  char *source;                // owned: the source disk's name as mounted
  uint64_t offset;             // first 512-byte sector of the payload on the source
  uint64_t total_length;       // payload length in volume sectors
  vorn_disk_t source_disk;     // opened with the first cryptoN disk on it
  int ref;                     // open cryptoN disks using the record
  vorn_crypto_cipher_handle_t cipher;            // data cipher (XTS: key 1)
  vorn_crypto_cipher_handle_t secondary_cipher;  // XTS tweak cipher (key 2)
  vorn_crypto_cipher_handle_t essiv_cipher;      // ESSIV IV cipher
  const vorn_crypto_md_spec_t *essiv_hash;
  const vorn_crypto_md_spec_t *hash;     // key derivation and anti-forensic hash
  const vorn_crypto_md_spec_t *iv_hash;  // hashed byte-count IV
  vorn_cryptvol_mode_t mode;
  vorn_cryptvol_mode_iv_t mode_iv;
  int benbi_log;
  unsigned long id;             // N of cryptoN
  unsigned long source_id;      // disk id of the source
  unsigned long source_dev_id;  // driver id of the source
  char uuid[VORN_CRYPTVOL_MAX_UUID + 1];  // without dashes
  uint8_t lrw_key[VORN_CRYPTVOL_LRW_KEYSIZE];
  uint8_t *lrw_precalc;         // owned; one 16-byte product per block of a sector
  uint8_t iv_prefix[VORN_CRYPTVOL_MAX_IV_PREFIX];
  vorn_size_t iv_prefix_len;
  uint8_t key[VORN_CRYPTVOL_MAX_KEYSIZE];  // the volume key as last set
  vorn_size_t keysize;
  const char *modname;          // format name ("luks", "luks2")
  int log_sector_size;          // log2 of the volume sector size
  vorn_cryptvol_rekey_func_t rekey;
  int rekey_shift;
  uint8_t rekey_key[64];
  uint64_t last_rekey;
  int rekey_derived_size;
  uint64_t partition_start;     // absolute start of the source partition
  // dm-crypt numbers IVs in 512-byte units unless told otherwise, also for
  // larger volume sectors: volume sector s gets the IV of sector s << iv_shift
  // (LUKS2 with sectors above 512 bytes: log_sector_size - 9; else 0).
  int iv_shift;
};
typedef struct vorn_cryptvol *vorn_cryptvol_t;

// An on-disk format.
struct vorn_cryptvol_format {
  struct vorn_cryptvol_format *next;
  struct vorn_cryptvol_format **prev;
  const char *name;
  // A new record for a volume of this format on source (whose UUID, without
  // dashes, equals check_uuid when that is given), or null: with vorn_errno
  // set on a real failure, clear when the source is not of this format.
  vorn_cryptvol_t (*scan)(vorn_disk_t source, const char *check_uuid, int boot_only);
  // Asks for the passphrase and sets the record's key.
  vorn_err_t (*recover_key)(vorn_disk_t source, vorn_cryptvol_t dev);
};
typedef struct vorn_cryptvol_format *vorn_cryptvol_format_t;

// Registered formats, newest first.
VORN_API vorn_cryptvol_format_t vorn_cryptvol_list;

static inline void vorn_cryptvol_format_register(vorn_cryptvol_format_t f) {
  f->next = vorn_cryptvol_list;
  f->prev = &vorn_cryptvol_list;
  if (vorn_cryptvol_list)
    vorn_cryptvol_list->prev = &f->next;
  vorn_cryptvol_list = f;
}
static inline void vorn_cryptvol_format_unregister(vorn_cryptvol_format_t f) {
  if (!f->prev)
    return;
  *f->prev = f->next;
  if (f->next)
    f->next->prev = f->prev;
  f->next = nullptr;
  f->prev = nullptr;
}

// Sets the volume key (keysize bytes, at most VORN_CRYPTVOL_MAX_KEYSIZE); a
// crypto error code.
VORN_API vorn_gcry_err_t vorn_cryptvol_setkey(vorn_cryptvol_t dev, const uint8_t *key,
                                              vorn_size_t keysize);
// Decrypts len bytes (whole volume sectors) in place; sector is the number of
// the first volume sector, which the IV is made from. A crypto error code.
VORN_API vorn_gcry_err_t vorn_cryptvol_decrypt(vorn_cryptvol_t dev, uint8_t *data,
                                               vorn_size_t len, vorn_disk_addr_t sector);
// The same in the other direction (writes through the cryptoN disk).
VORN_API vorn_gcry_err_t vorn_cryptvol_encrypt(vorn_cryptvol_t dev, uint8_t *data,
                                               vorn_size_t len, vorn_disk_addr_t sector);
// Puts an unlocked record on the volume list as the next cryptoN.
VORN_API vorn_err_t vorn_cryptvol_insert(vorn_cryptvol_t dev, const char *name,
                                         vorn_disk_t source);
// Unlocked volumes by UUID (ASCII case ignored) and by source disk; null when none.
VORN_API vorn_cryptvol_t vorn_cryptvol_get_by_uuid(const char *uuid);
VORN_API vorn_cryptvol_t vorn_cryptvol_get_by_source_disk(vorn_disk_t disk);
// Releases a record that was never inserted: its ciphers, tables and key.
VORN_API void vorn_cryptvol_free(vorn_cryptvol_t dev);

// The proc entry "luks_script" (every exported name begins with vorn_).
VORN_API struct vorn_procfs_entry vorn_luks_script;
