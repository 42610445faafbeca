// SPDX-License-Identifier: GPL-3.0-or-later
// Encrypted volumes ("cryptvol"): unlocked volumes become the disks cryptoN,
// whose sectors are read from the source disk and decrypted in the volume's
// cipher mode and IV scheme. On-disk formats (LUKS1, LUKS2) find volumes and
// recover their keys; this module holds the volumes, the cipher modes, the
// command `cryptomount` and the proc entry "luks_script", which describes the
// unlocked LUKS volumes (UUID, payload offset, cipher) without their keys:
// anyone at the command line can read it, so no key material goes there.
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>
#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/partition.h>
#include <vorn/mod/cryptvol.h>
#include <vorn/mod/optcmd.h>
#include <vorn/mod/procfs.h>

vorn_cryptvol_format_t vorn_cryptvol_list;

namespace {

constexpr unsigned BLOCK = 16;  // largest cipher block the modes handle

vorn_cryptvol_t volumes;
unsigned long next_id;
vorn_dl_t my_mod;

int ascii_lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

bool equal_nocase(const char *a, const char *b) {
  for (; *a && *b; a++, b++)
    if (ascii_lower((unsigned char)*a) != ascii_lower((unsigned char)*b))
      return false;
  return *a == *b;
}

// Overwrites a secret so that it does not outlive its use; volatile keeps the
// compiler from dropping stores to memory that is freed next.
void wipe(void *p, vorn_size_t n) {
  volatile uint8_t *b = (volatile uint8_t *)p;
  while (n--)
    *b++ = 0;
}

void xor_block(uint8_t *out, const uint8_t *a, const uint8_t *b, unsigned n) {
  for (unsigned i = 0; i < n; i++)
    out[i] = a[i] ^ b[i];
}

// Multiplication by x in GF(2^128) as XTS numbers it: byte 0 is the lowest.
void gf_mul_x_le(uint8_t t[16]) {
  unsigned carry = 0;
  for (unsigned i = 0; i < 16; i++) {
    unsigned next = t[i] >> 7;
    t[i] = (uint8_t)((t[i] << 1) | carry);
    carry = next;
  }
  if (carry)
    t[0] ^= 0x87;
}

// a ⊗ b in GF(2^128) as LRW numbers it: byte 0 holds the highest powers.
void gf_mul_be(uint8_t out[16], const uint8_t a[16], const uint8_t b[16]) {
  uint8_t v[16], z[16] = {0};
  vorn_memmove(v, b, 16);
  for (int bit = 127; bit >= 0; bit--) {
    // Bit `bit` of a: byte 15 holds bits 0..7.
    if ((a[15 - bit / 8] >> (bit % 8)) & 1)
      xor_block(z, z, v, 16);
    if (bit == 0)
      break;
    // z is built from the top: z = z·x before the next lower bit.
    unsigned carry = z[0] >> 7;
    for (unsigned i = 0; i < 15; i++)
      z[i] = (uint8_t)((z[i] << 1) | (z[i + 1] >> 7));
    z[15] = (uint8_t)(z[15] << 1);
    if (carry)
      z[15] ^= 0x87;
  }
  vorn_memmove(out, z, 16);
  wipe(v, sizeof(v));
  wipe(z, sizeof(z));
}

vorn_size_t sector_size(const vorn_cryptvol *dev) { return (vorn_size_t)1 << dev->log_sector_size; }

// The IV of volume sector s in iv (16 bytes).
vorn_gcry_err_t make_iv(vorn_cryptvol_t dev, uint64_t s, uint8_t iv[BLOCK]) {
  vorn_memset(iv, 0, BLOCK);
  switch (dev->mode_iv) {
  case VORN_CRYPTVOL_MODE_IV_NULL:
    break;
  case VORN_CRYPTVOL_MODE_IV_PLAIN:
    for (unsigned i = 0; i < 4; i++)
      iv[i] = (uint8_t)(s >> (8 * i));
    break;
  case VORN_CRYPTVOL_MODE_IV_PLAIN64:
  case VORN_CRYPTVOL_MODE_IV_ESSIV:
    // ESSIV encrypts the whole 64-bit sector number, so that volumes beyond
    // 2^32 sectors get distinct IVs (as dm-crypt writes them).
    for (unsigned i = 0; i < 8; i++)
      iv[i] = (uint8_t)(s >> (8 * i));
    if (dev->mode_iv == VORN_CRYPTVOL_MODE_IV_ESSIV) {
      if (!dev->essiv_cipher)
        return VORN_GPG_ERR_INV_ARG;
      vorn_gcry_err_t e = vorn_crypto_ecb_encrypt(dev->essiv_cipher, iv, iv,
                                                  dev->cipher->cipher->blocksize);
      if (e)
        return e;
    }
    break;
  case VORN_CRYPTVOL_MODE_IV_BENBI: {
    unsigned bs = (unsigned)dev->cipher->cipher->blocksize;
    uint64_t n = (s << dev->benbi_log) + 1;
    for (unsigned i = 0; i < 8; i++)
      iv[bs - 1 - i] = (uint8_t)(n >> (8 * i));
    break;
  }
  case VORN_CRYPTVOL_MODE_IV_BYTECOUNT64: {
    uint64_t n = s << dev->log_sector_size;
    for (unsigned i = 0; i < 8; i++)
      iv[i] = (uint8_t)(n >> (8 * i));
    break;
  }
  case VORN_CRYPTVOL_MODE_IV_BYTECOUNT64_HASH: {
    if (!dev->iv_hash || dev->iv_hash->mdlen < BLOCK || dev->iv_hash->mdlen > 64 ||
        dev->iv_prefix_len > sizeof(dev->iv_prefix))
      return VORN_GPG_ERR_INV_ARG;
    uint8_t in[VORN_CRYPTVOL_MAX_IV_PREFIX + 8], out[64];
    vorn_memmove(in, dev->iv_prefix, dev->iv_prefix_len);
    uint64_t n = s << dev->log_sector_size;
    for (unsigned i = 0; i < 8; i++)
      in[dev->iv_prefix_len + i] = (uint8_t)(n >> (8 * i));
    vorn_crypto_hash(dev->iv_hash, out, in, dev->iv_prefix_len + 8);
    vorn_memmove(iv, out, BLOCK);
    wipe(out, sizeof(out));
    break;
  }
  default:
    return VORN_GPG_ERR_NOT_SUPPORTED;
  }
  return VORN_GPG_ERR_NO_ERROR;
}

// One volume sector in place.
vorn_gcry_err_t process_sector(vorn_cryptvol_t dev, uint8_t *data, vorn_size_t len, uint8_t *iv,
                               bool encrypt) {
  const vorn_crypto_cipher_spec_t *spec = dev->cipher->cipher;
  unsigned bs = (unsigned)spec->blocksize;
  switch (dev->mode) {
  case VORN_CRYPTVOL_MODE_ECB:
    return encrypt ? vorn_crypto_ecb_encrypt(dev->cipher, data, data, len)
                   : vorn_crypto_ecb_decrypt(dev->cipher, data, data, len);
  case VORN_CRYPTVOL_MODE_CBC:
    return encrypt ? vorn_crypto_cbc_encrypt(dev->cipher, data, data, len, iv)
                   : vorn_crypto_cbc_decrypt(dev->cipher, data, data, len, iv);
  case VORN_CRYPTVOL_MODE_PCBC: {
    if (!spec->encrypt || !spec->decrypt)
      return VORN_GPG_ERR_NOT_SUPPORTED;
    if (bs == 0 || (bs & (bs - 1)) || len % bs)
      return VORN_GPG_ERR_INV_ARG;
    uint8_t v[BLOCK], t[BLOCK];
    vorn_memmove(v, iv, bs);
    for (vorn_size_t i = 0; i < len; i += bs) {
      uint8_t *b = data + i;
      if (encrypt) {
        vorn_memmove(t, b, bs);  // P
        xor_block(b, b, v, bs);
        spec->encrypt(dev->cipher->ctx, b, b);
        xor_block(v, t, b, bs);  // v = P ^ C
      } else {
        vorn_memmove(t, b, bs);  // C
        spec->decrypt(dev->cipher->ctx, b, b);
        xor_block(b, b, v, bs);
        xor_block(v, t, b, bs);  // v = C ^ P
      }
    }
    wipe(v, sizeof(v));
    wipe(t, sizeof(t));
    return VORN_GPG_ERR_NO_ERROR;
  }
  case VORN_CRYPTVOL_MODE_XTS: {
    if (!dev->secondary_cipher || bs != 16 || len % 16)
      return VORN_GPG_ERR_INV_ARG;
    uint8_t t[16];
    vorn_gcry_err_t e = vorn_crypto_ecb_encrypt(dev->secondary_cipher, t, iv, 16);
    if (e)
      return e;
    for (vorn_size_t i = 0; i < len; i += 16) {
      uint8_t *b = data + i;
      xor_block(b, b, t, 16);
      e = encrypt ? vorn_crypto_ecb_encrypt(dev->cipher, b, b, 16)
                  : vorn_crypto_ecb_decrypt(dev->cipher, b, b, 16);
      if (e)
        break;
      xor_block(b, b, t, 16);
      gf_mul_x_le(t);
    }
    wipe(t, sizeof(t));
    return e;
  }
  case VORN_CRYPTVOL_MODE_LRW: {
    if (bs != 16 || len % 16 || !dev->lrw_precalc)
      return VORN_GPG_ERR_INV_ARG;
    // T_j = (I + j) ⊗ K for the sector's first block index I from the IV:
    // the index as a 128-bit big-endian number, one more per block.
    uint8_t base[16], t[16];
    vorn_memmove(base, iv, 16);
    vorn_gcry_err_t e = VORN_GPG_ERR_NO_ERROR;
    for (vorn_size_t i = 0; i < len; i += 16) {
      uint8_t *b = data + i;
      gf_mul_be(t, base, dev->lrw_key);
      xor_block(b, b, t, 16);
      e = encrypt ? vorn_crypto_ecb_encrypt(dev->cipher, b, b, 16)
                  : vorn_crypto_ecb_decrypt(dev->cipher, b, b, 16);
      if (e)
        break;
      xor_block(b, b, t, 16);
      for (int k = 15; k >= 0 && ++base[k] == 0; k--) {
      }
    }
    wipe(base, sizeof(base));
    wipe(t, sizeof(t));
    return e;
  }
  }
  return VORN_GPG_ERR_NOT_SUPPORTED;
}

vorn_gcry_err_t crypt_data(vorn_cryptvol_t dev, uint8_t *data, vorn_size_t len,
                           vorn_disk_addr_t sector, bool encrypt) {
  if (!dev->cipher)
    return VORN_GPG_ERR_INV_ARG;
  unsigned bs = (unsigned)dev->cipher->cipher->blocksize;
  if (bs == 0 || bs > BLOCK)
    return VORN_GPG_ERR_INV_ARG;
  if (dev->mode == VORN_CRYPTVOL_MODE_ECB && !dev->rekey)
    return encrypt ? vorn_crypto_ecb_encrypt(dev->cipher, data, data, len)
                   : vorn_crypto_ecb_decrypt(dev->cipher, data, data, len);
  vorn_size_t ss = sector_size(dev);
  if (len % ss)
    return VORN_GPG_ERR_INV_ARG;
  for (vorn_size_t i = 0; i < len; i += ss, sector++) {
    if (dev->rekey) {
      uint64_t zone = sector >> dev->rekey_shift;
      if (zone != dev->last_rekey) {
        vorn_gcry_err_t e = dev->rekey(dev, zone);
        if (e)
          return e;
        dev->last_rekey = zone;
      }
    }
    uint8_t iv[BLOCK];
    vorn_gcry_err_t e = make_iv(dev, sector << dev->iv_shift, iv);
    if (!e)
      e = process_sector(dev, data + i, ss, iv, encrypt);
    wipe(iv, sizeof(iv));
    if (e)
      return e;
  }
  return VORN_GPG_ERR_NO_ERROR;
}

// The volume "on" a disk: same driver, disk id and partition start.
uint64_t part_start(vorn_disk_t disk) {
  return disk->partition ? vorn_partition_get_start(disk->partition) : 0;
}

// ---- the disk driver ----------------------------------------------------------

int cryptvol_iterate(vorn_disk_dev_iterate_hook_t hook, void *hook_data, vorn_disk_pull_t pull) {
  if (pull != VORN_DISK_PULL_NONE)
    return 0;
  for (vorn_cryptvol_t d = volumes; d; d = d->next) {
    char name[32];
    vorn_snprintf(name, sizeof(name), "crypto%lu", d->id);
    if (hook(name, hook_data))
      return 1;
  }
  return 0;
}

vorn_err_t cryptvol_open(const char *name, vorn_disk_t disk) {
  if (vorn_strncmp(name, "crypto", 6) != 0)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("No such device"));
  vorn_cryptvol_t dev = nullptr;
  if (vorn_strncmp(name, "cryptouuid/", 11) == 0) {
    dev = vorn_cryptvol_get_by_uuid(name + 11);
  } else {
    const char *end;
    auto id = vorn::capture_error([&] { return vorn_strtoul(name + 6, &end, 0); });
    if (id.ok() && end != name + 6 && *end == 0)
      for (vorn_cryptvol_t d = volumes; d; d = d->next)
        if (d->id == id.value()) {
          dev = d;
          break;
        }
  }
  if (!dev)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("No such device"));

  disk->log_sector_size = (unsigned)dev->log_sector_size;
  if (!dev->source_disk) {
    vorn_dprintf("cryptvol", "Opening device %s\n", dev->source);
    dev->source_disk = vorn_disk_open(dev->source);
    if (!dev->source_disk)
      return vorn_errno;
  }
  disk->data = dev;
  disk->max_agglomerate = 32767;
  disk->total_sectors = dev->total_length;
  disk->id = dev->id;
  dev->ref++;
  vorn_dl_ref(my_mod);
  return VORN_ERR_NONE;
}

void cryptvol_close(vorn_disk_t disk) {
  vorn_cryptvol_t dev = (vorn_cryptvol_t)disk->data;
  vorn_dprintf("cryptvol", "Closing disk\n");
  disk->data = nullptr;
  if (!dev)
    return;
  if (--dev->ref == 0 && dev->source_disk) {
    vorn_disk_close(dev->source_disk);
    dev->source_disk = nullptr;
  }
  vorn_dl_unref(my_mod);
}

// The source position of volume sector `sector`, in 512-byte units.
bool source_sector(vorn_cryptvol_t dev, vorn_disk_addr_t sector, vorn_size_t count,
                   uint64_t *pos, vorn_size_t *bytes) {
  uint64_t p, n;
  if (!vorn::mul_ok<uint64_t>(sector, (uint64_t)1 << (dev->log_sector_size - 9), &p) ||
      !vorn::add_ok<uint64_t>(p, dev->offset, &p) ||
      !vorn::mul_ok<uint64_t>(count, (uint64_t)1 << dev->log_sector_size, &n) ||
      n > (vorn_size_t)-1)
    return false;
  *pos = p;
  *bytes = (vorn_size_t)n;
  return true;
}

vorn_err_t cryptvol_read(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count, char *buf) {
  vorn_cryptvol_t dev = (vorn_cryptvol_t)disk->data;
  vorn_dprintf("cryptvol", "Reading %lu sectors from sector 0x%lx with offset of %lu\n",
               (unsigned long)count, (unsigned long)sector, (unsigned long)dev->offset);
  uint64_t pos;
  vorn_size_t bytes;
  if (!source_sector(dev, sector, count, &pos, &bytes))
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read or write outside of disk `%s'"),
                      disk->name);
  vorn_err_t err = vorn_disk_read(dev->source_disk, pos, 0, bytes, buf);
  if (err) {
    vorn_dprintf("cryptvol", "vorn_disk_read failed with error %d\n", err);
    return err;
  }
  if (vorn_cryptvol_decrypt(dev, (uint8_t *)buf, bytes, sector))
    return vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
  return VORN_ERR_NONE;
}

vorn_err_t cryptvol_write(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count,
                          const char *buf) {
  vorn_cryptvol_t dev = (vorn_cryptvol_t)disk->data;
  uint64_t pos;
  vorn_size_t bytes;
  if (!source_sector(dev, sector, count, &pos, &bytes))
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read or write outside of disk `%s'"),
                      disk->name);
  vorn::heap_ptr<uint8_t> copy((uint8_t *)vorn_malloc(bytes));
  if (!copy)
    return vorn_errno;
  vorn_memmove(copy.get(), buf, bytes);
  vorn_dprintf("cryptvol", "Writing %lu sectors to sector 0x%lx with offset of %lu\n",
               (unsigned long)count, (unsigned long)sector, (unsigned long)dev->offset);
  if (vorn_cryptvol_encrypt(dev, copy.get(), bytes, sector))
    return vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
  if (!vorn_disk_write_weak)
    return vorn_error(VORN_ERR_BUG, N_("disk.mod not loaded"));
  return vorn_disk_write_weak(dev->source_disk, pos, 0, bytes, copy.get());
}

vorn_disk_dev cryptvol_dev = {
    .name = "cryptvol",
    .id = VORN_DISK_DEVICE_CRYPTVOL_ID,
    // The unlocked volumes as cryptoN.
    .iterate = cryptvol_iterate,
    // cryptoN or cryptouuid/UUID; opens the source disk with the first user.
    .open = cryptvol_open,
    // Closes the source disk with the last user.
    .close = cryptvol_close,
    // Reads the source and decrypts.
    .read = cryptvol_read,
    // Encrypts a copy and writes it to the source.
    .write = cryptvol_write,
    .next = nullptr,
};

// ---- cryptomount ----------------------------------------------------------------

// Tries every format on an open source disk; VORN_ERR_NONE also when none
// recognises it (*unlocked stays false).
vorn_err_t unlock(const char *name, vorn_disk_t source, const char *check_uuid, int boot_only,
                  bool *unlocked) {
  *unlocked = false;
  for (vorn_cryptvol_format_t f = vorn_cryptvol_list; f; f = f->next) {
    vorn_errno = VORN_ERR_NONE;
    vorn_cryptvol_t dev = f->scan(source, check_uuid, boot_only);
    if (vorn_errno) {
      if (dev)
        vorn_cryptvol_free(dev);
      return vorn_errno;
    }
    if (!dev)
      continue;
    vorn_err_t err = f->recover_key(source, dev);
    if (err) {
      vorn_cryptvol_free(dev);
      return err;
    }
    err = vorn_cryptvol_insert(dev, name, source);
    if (err) {
      vorn_cryptvol_free(dev);
      return err;
    }
    *unlocked = true;
    return VORN_ERR_NONE;
  }
  return VORN_ERR_NONE;
}

struct scan_state {
  const char *uuid;
  int boot_only;
  bool found;
};

int scan_one(const char *name, void *data) {
  scan_state *st = (scan_state *)data;
  vorn::unique_disk source(vorn_disk_open(name));
  if (!source) {
    vorn_print_error();
    return 0;
  }
  if (vorn_cryptvol_get_by_source_disk(source.get()))
    return 0;
  bool unlocked;
  vorn_err_t err = unlock(name, source.get(), st->uuid, st->boot_only, &unlocked);
  if (err)
    vorn_print_error();
  if (unlocked)
    st->found = true;
  return st->found && st->uuid;
}

const struct vorn_arg_option options[] = {
    {"uuid", 'u', 0, N_("Mount by UUID."), nullptr, ARG_TYPE_NONE},
    {"all", 'a', 0, N_("Mount all."), nullptr, ARG_TYPE_NONE},
    {"boot", 'b', 0, N_("Mount all volumes with `boot' flag set."), nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

enum { OPT_UUID, OPT_ALL, OPT_BOOT };

vorn_err_t cmd_cryptomount(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  vorn_arg_list *state = ctxt->state;
  if (argc < 1 && !state[OPT_ALL].set && !state[OPT_BOOT].set)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("device name required"));

  if (state[OPT_UUID].set) {
    if (argc < 1)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("device name required"));
    vorn_cryptvol_t dev = vorn_cryptvol_get_by_uuid(argv[0]);
    if (dev) {
      vorn_dprintf("cryptvol", "already mounted as crypto%lu\n", dev->id);
      return VORN_ERR_NONE;
    }
    scan_state st = {argv[0], 0, false};
    vorn_device_iterate(scan_one, &st);
    vorn_errno = VORN_ERR_NONE;
    if (!st.found)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("no such cryptvol found"));
    return VORN_ERR_NONE;
  }
  if (state[OPT_ALL].set || (argc < 1 && state[OPT_BOOT].set)) {
    scan_state st = {nullptr, state[OPT_BOOT].set, false};
    vorn_device_iterate(scan_one, &st);
    vorn_errno = VORN_ERR_NONE;
    return VORN_ERR_NONE;
  }

  // One source, with or without parentheses.
  vorn::heap_ptr<char> name(vorn_strdup(argv[0]));
  if (!name)
    return vorn_errno;
  vorn_size_t len = vorn_strlen(name.get());
  char *n = name.get();
  if (len >= 2 && n[0] == '(' && n[len - 1] == ')') {
    n[len - 1] = 0;
    n++;
  }
  vorn::unique_disk source(vorn_disk_open(n));
  if (!source)
    return vorn_errno;
  vorn_cryptvol_t dev = vorn_cryptvol_get_by_source_disk(source.get());
  if (dev) {
    vorn_dprintf("cryptvol", "already mounted as crypto%lu\n", dev->id);
    return VORN_ERR_NONE;
  }
  bool unlocked;
  VORN_TRY(unlock(n, source.get(), nullptr, state[OPT_BOOT].set, &unlocked));
  // A source named by the user that no format recognises is an error, not a
  // silent success: the volume the configuration counts on is not there. With
  // --boot the formats may decline on purpose.
  if (!unlocked && !state[OPT_BOOT].set)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("`%s' is not an encrypted volume"), n);
  return VORN_ERR_NONE;
}

vorn_optcmd_t cmd;

// ---- luks_script ------------------------------------------------------------------

const char *mode_name(vorn_cryptvol_mode_t m) {
  switch (m) {
  case VORN_CRYPTVOL_MODE_ECB: return "-ecb";
  case VORN_CRYPTVOL_MODE_CBC: return "-cbc";
  case VORN_CRYPTVOL_MODE_PCBC: return "-pcbc";
  case VORN_CRYPTVOL_MODE_XTS: return "-xts";
  case VORN_CRYPTVOL_MODE_LRW: return "-lrw";
  }
  return "";
}

const char *iv_name(vorn_cryptvol_mode_iv_t m) {
  switch (m) {
  case VORN_CRYPTVOL_MODE_IV_NULL: return "-null";
  case VORN_CRYPTVOL_MODE_IV_PLAIN: return "-plain";
  case VORN_CRYPTVOL_MODE_IV_PLAIN64: return "-plain64";
  case VORN_CRYPTVOL_MODE_IV_ESSIV: return "-essiv:";
  case VORN_CRYPTVOL_MODE_IV_BENBI: return "-benbi";
  default: return "";
  }
}

// Appends s (len bytes) to *buf of *used bytes and *cap capacity.
bool append(char **buf, vorn_size_t *used, vorn_size_t *cap, const char *s, vorn_size_t len) {
  if (*used + len + 1 > *cap) {
    vorn_size_t ncap = (*cap ? *cap * 2 : 256) + len;
    char *nb = (char *)vorn_malloc(ncap);
    if (!nb)
      return false;
    if (*buf) {
      vorn_memmove(nb, *buf, *used);
      wipe(*buf, *cap);
      vorn_free(*buf);
    }
    *buf = nb;
    *cap = ncap;
  }
  vorn_memmove(*buf + *used, s, len);
  *used += len;
  (*buf)[*used] = 0;
  return true;
}

char *luks_script_contents(vorn_size_t *size) {
  char *buf = nullptr;
  vorn_size_t used = 0, cap = 0;
  *size = 0;
  for (vorn_cryptvol_t d = volumes; d; d = d->next) {
    if (!d->modname || vorn_strcmp(d->modname, "luks") != 0 || !d->cipher)
      continue;
    char head[160];
    int n = vorn_snprintf(head, sizeof(head), "luks_mount %s %llu ", d->uuid,
                          (unsigned long long)d->offset);
    bool ok = append(&buf, &used, &cap, head, (vorn_size_t)n);
    for (const char *c = d->cipher->cipher->name; ok && *c; c++) {
      char l = (char)ascii_lower((unsigned char)*c);
      ok = append(&buf, &used, &cap, &l, 1);
    }
    const char *m = mode_name(d->mode), *iv = iv_name(d->mode_iv);
    ok = ok && append(&buf, &used, &cap, m, vorn_strlen(m)) &&
         append(&buf, &used, &cap, iv, vorn_strlen(iv));
    if (ok && d->mode_iv == VORN_CRYPTVOL_MODE_IV_ESSIV && d->essiv_hash)
      ok = append(&buf, &used, &cap, d->essiv_hash->name, vorn_strlen(d->essiv_hash->name));
    ok = ok && append(&buf, &used, &cap, "\n", 1);
    if (!ok) {
      if (buf) {
        wipe(buf, cap);
        vorn_free(buf);
      }
      return nullptr;
    }
  }
  *size = used;
  return buf;
}

}  // namespace

struct vorn_procfs_entry vorn_luks_script = {
    .next = nullptr,
    .prev = nullptr,
    .name = "luks_script",
    .get_contents = luks_script_contents,
};

// ---- exports ----------------------------------------------------------------------

vorn_gcry_err_t vorn_cryptvol_setkey(vorn_cryptvol_t dev, const uint8_t *key, vorn_size_t keysize) {
  if (!dev->cipher || keysize == 0 || keysize > VORN_CRYPTVOL_MAX_KEYSIZE)
    return VORN_GPG_ERR_INV_ARG;
  vorn_size_t bs = dev->cipher->cipher->blocksize;
  vorn_size_t real = keysize;
  if (dev->mode == VORN_CRYPTVOL_MODE_XTS) {
    if (keysize % 2)
      return VORN_GPG_ERR_INV_ARG;
    real = keysize / 2;
  } else if (dev->mode == VORN_CRYPTVOL_MODE_LRW) {
    if (keysize <= bs || bs != VORN_CRYPTVOL_LRW_KEYSIZE)
      return VORN_GPG_ERR_INV_ARG;
    real = keysize - bs;
  }
  vorn_gcry_err_t e = vorn_crypto_cipher_set_key(dev->cipher, key, (unsigned)real);
  if (e)
    return e;
  if (dev->key != key)
    vorn_memmove(dev->key, key, keysize);
  dev->keysize = keysize;

  if (dev->essiv_cipher) {
    if (!dev->essiv_hash || dev->essiv_hash->mdlen > 64)
      return VORN_GPG_ERR_INV_ARG;
    uint8_t h[64];
    vorn_crypto_hash(dev->essiv_hash, h, key, keysize);
    e = vorn_crypto_cipher_set_key(dev->essiv_cipher, h, (unsigned)dev->essiv_hash->mdlen);
    wipe(h, sizeof(h));
    if (e)
      return e;
  }
  if (dev->mode == VORN_CRYPTVOL_MODE_XTS) {
    if (!dev->secondary_cipher)
      return VORN_GPG_ERR_INV_ARG;
    e = vorn_crypto_cipher_set_key(dev->secondary_cipher, key + real, (unsigned)real);
    if (e)
      return e;
  }
  if (dev->mode == VORN_CRYPTVOL_MODE_LRW) {
    vorn_memmove(dev->lrw_key, key + real, bs);
    vorn_size_t n = sector_size(dev) / 16;
    if (dev->lrw_precalc) {
      wipe(dev->lrw_precalc, n * 16);
      vorn_free(dev->lrw_precalc);
    }
    dev->lrw_precalc = vorn::zalloc_array<uint8_t>(n * 16);
    if (!dev->lrw_precalc)
      return VORN_GPG_ERR_OUT_OF_MEMORY;
    for (vorn_size_t i = 0; i < n; i++) {
      uint8_t idx[16] = {0};
      for (unsigned b = 0; b < 8; b++)
        idx[15 - b] = (uint8_t)((uint64_t)i >> (8 * b));
      gf_mul_be(dev->lrw_precalc + 16 * i, idx, dev->lrw_key);
    }
  }
  return VORN_GPG_ERR_NO_ERROR;
}

vorn_gcry_err_t vorn_cryptvol_decrypt(vorn_cryptvol_t dev, uint8_t *data, vorn_size_t len,
                                      vorn_disk_addr_t sector) {
  return crypt_data(dev, data, len, sector, false);
}

vorn_gcry_err_t vorn_cryptvol_encrypt(vorn_cryptvol_t dev, uint8_t *data, vorn_size_t len,
                                      vorn_disk_addr_t sector) {
  return crypt_data(dev, data, len, sector, true);
}

vorn_err_t vorn_cryptvol_insert(vorn_cryptvol_t dev, const char *name, vorn_disk_t source) {
  dev->source = vorn_strdup(name);
  if (!dev->source)
    return vorn_errno;
  dev->id = next_id++;
  dev->source_id = source->id;
  dev->source_dev_id = source->dev->id;
  dev->partition_start = part_start(source);
  dev->next = volumes;
  dev->prev = &volumes;
  if (volumes)
    volumes->prev = &dev->next;
  volumes = dev;
  return VORN_ERR_NONE;
}

vorn_cryptvol_t vorn_cryptvol_get_by_uuid(const char *uuid) {
  for (vorn_cryptvol_t d = volumes; d; d = d->next)
    if (equal_nocase(d->uuid, uuid))
      return d;
  return nullptr;
}

vorn_cryptvol_t vorn_cryptvol_get_by_source_disk(vorn_disk_t disk) {
  for (vorn_cryptvol_t d = volumes; d; d = d->next)
    if (d->source_id == disk->id && d->source_dev_id == disk->dev->id &&
        d->partition_start == part_start(disk))
      return d;
  return nullptr;
}

void vorn_cryptvol_free(vorn_cryptvol_t dev) {
  if (!dev)
    return;
  vorn_crypto_cipher_close(dev->cipher);
  vorn_crypto_cipher_close(dev->secondary_cipher);
  vorn_crypto_cipher_close(dev->essiv_cipher);
  if (dev->lrw_precalc) {
    wipe(dev->lrw_precalc, sector_size(dev));
    vorn_free(dev->lrw_precalc);
  }
  vorn_free(dev->source);
  wipe(dev, sizeof(*dev));
  vorn_free(dev);
}

VORN_MOD_INIT(cryptvol) {
  my_mod = mod;
  cmd = vorn_register_optcmd("cryptomount", cmd_cryptomount, 0, N_("SOURCE|-u UUID|-a|-b"),
                             N_("Mount a crypto device."), options);
  vorn_disk_dev_register(&cryptvol_dev);
  vorn_procfs_register("luks_script", &vorn_luks_script);
}

VORN_MOD_FINI(cryptvol) {
  vorn_procfs_unregister(&vorn_luks_script);
  vorn_disk_dev_unregister(&cryptvol_dev);
  if (cmd)
    vorn_unregister_optcmd(cmd);
  cmd = nullptr;
  // Open cryptoN disks hold module references, so no volume is in use here.
  while (volumes) {
    vorn_cryptvol_t d = volumes;
    volumes = d->next;
    vorn_cryptvol_free(d);
  }
}
