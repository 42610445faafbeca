// SPDX-License-Identifier: GPL-3.0-or-later
// LUKS version 2 ("luks2"): the binary header (two copies, each with a
// checksum over header and JSON area; a damaged copy gives way to the other),
// the JSON metadata (keyslots, segments, digests) read with cJSON, key slots
// derived with PBKDF2 or Argon2 (libargon2, with memory from the loader's
// heap), and the first crypt segment as the volume.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/crypto.h>
#include <vorn/mod/cryptvol.h>

#include <argon2.h>
#include <cjson/cJSON.h>

#include "crypt/af.h"
#include "crypt/luks_setup.h"

using namespace luks_common;

namespace {

struct __attribute__((packed)) bin_header {
  uint8_t magic[6];
  vorn::be16 version;
  vorn::be64 hdr_size;
  vorn::be64 seqid;
  char label[48];
  char checksum_alg[32];
  uint8_t salt[64];
  char uuid[40];
  char subsystem[48];
  vorn::be64 hdr_offset;
  uint8_t padding[184];
  uint8_t csum[64];
  uint8_t padding4096[7 * 512];
};
static_assert(sizeof(bin_header) == 4096, "LUKS2 binary header");
static_assert(__builtin_offsetof(bin_header, csum) == 448, "LUKS2 binary header");

const uint8_t MAGIC1[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
const uint8_t MAGIC2[6] = {'S', 'K', 'U', 'L', 0xBA, 0xBE};

// Where a secondary header may lie when the primary cannot say (the sizes
// cryptsetup allows for the metadata area).
const uint64_t SECONDARY_OFFSETS[] = {0x4000,  0x8000,   0x10000,  0x20000, 0x40000,
                                      0x80000, 0x100000, 0x200000, 0x400000};

constexpr unsigned MAX_DEPTH = 16;

// What a good copy of the binary header tells.
struct header_copy {
  uint64_t seqid = 0;
  uint64_t size = 0;    // binary header and JSON area
  uint64_t offset = 0;  // byte offset on the source
  char uuid[VORN_CRYPTVOL_MAX_UUID + 1] = {};
};
constexpr unsigned MAX_KEYSLOTS = 32;

// ---- reading the header -----------------------------------------------------------

int nesting_depth(const char *s, vorn_size_t n) {
  int depth = 0, max = 0;
  bool in_str = false;
  for (vorn_size_t i = 0; i < n && s[i]; i++) {
    char c = s[i];
    if (in_str) {
      if (c == '\\')
        i++;
      else if (c == '"')
        in_str = false;
    } else if (c == '"') {
      in_str = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max)
        max = depth;
    } else if (c == '}' || c == ']') {
      depth--;
    }
  }
  return max;
}

}  // namespace

namespace {

vorn::result<header_copy> check_copy(const uint8_t *area, vorn_size_t avail, bool secondary,
                                     uint64_t at) {
  if (avail < sizeof(bin_header))
    return VORN_ERR_BAD_FS;
  const bin_header *h = (const bin_header *)area;
  if (vorn_memcmp(h->magic, secondary ? MAGIC2 : MAGIC1, 6) != 0 || h->version != 2)
    return VORN_ERR_BAD_FS;
  uint64_t size = h->hdr_size;
  // The whole area is 16 KiB to 4 MiB, a power of two; JSON follows the binary part.
  if (size < 0x4000 || size > 0x400000 || (size & (size - 1)) || size > avail ||
      h->hdr_offset != at)
    return VORN_ERR_BAD_FS;
  char alg[33];
  field_string(h->checksum_alg, sizeof(h->checksum_alg), alg);
  const vorn_crypto_md_spec_t *md = vorn_crypto_lookup_md_by_name(alg);
  if (!md || md->mdlen > sizeof(h->csum))
    return VORN_ERR_BAD_FS;
  // The checksum covers the whole area with the checksum field zeroed.
  vorn::heap_ptr<uint8_t> copy((uint8_t *)vorn_malloc((vorn_size_t)size));
  if (!copy)
    return VORN_ERR_OUT_OF_MEMORY;
  vorn_memmove(copy.get(), area, (vorn_size_t)size);
  vorn_memset(copy.get() + __builtin_offsetof(bin_header, csum), 0, sizeof(h->csum));
  uint8_t sum[64];
  vorn_crypto_hash(md, sum, copy.get(), (vorn_size_t)size);
  if (vorn_memcmp(sum, h->csum, md->mdlen) != 0)
    return VORN_ERR_BAD_FS;
  header_copy c;
  c.seqid = h->seqid;
  c.size = size;
  c.offset = at;
  char uuid[41];
  field_string(h->uuid, sizeof(h->uuid), uuid);
  unsigned n = 0;
  for (unsigned i = 0; uuid[i]; i++)
    if (uuid[i] != '-' && n < VORN_CRYPTVOL_MAX_UUID)
      c.uuid[n++] = uuid[i];
  c.uuid[n] = 0;
  return c;
}

}  // namespace

namespace {

// Reads n bytes at byte offset off of the source.
vorn_err_t read_bytes(vorn_disk_t d, uint64_t off, vorn_size_t n, void *buf) {
  return vorn_disk_read(d, off >> 9, (vorn_off_t)(off & 511), n, buf);
}

// The newer good copy of the header and its JSON area (heap, terminated).
struct metadata {
  header_copy hdr;
  char *json = nullptr;  // owned
  vorn_size_t json_len = 0;
  ~metadata() { vorn_free(json); }
};

// Reads both copies; false with the error cleared when the source is no LUKS2.
bool read_metadata(vorn_disk_t source, metadata *m) {
  uint8_t magic[8];
  if (read_bytes(source, 0, sizeof(magic), magic)) {
    vorn_errno = VORN_ERR_NONE;
    return false;
  }
  bool primary_magic = vorn_memcmp(magic, MAGIC1, 6) == 0 && magic[6] == 0 && magic[7] == 2;
  if (!primary_magic)
    return false;

  uint64_t disk_bytes = vorn_disk_get_size(source) * 512;
  bool have = false;
  auto try_copy = [&](uint64_t at, bool secondary) {
    uint8_t head[sizeof(bin_header)];
    if (at + sizeof(head) > disk_bytes || read_bytes(source, at, sizeof(head), head)) {
      vorn_errno = VORN_ERR_NONE;
      return;
    }
    uint64_t size = ((const bin_header *)head)->hdr_size;
    if (size < 0x4000 || size > 0x400000 || at + size > disk_bytes)
      return;
    vorn::heap_ptr<uint8_t> area((uint8_t *)vorn_malloc((vorn_size_t)size + 1));
    if (!area || read_bytes(source, at, (vorn_size_t)size, area.get())) {
      vorn_errno = VORN_ERR_NONE;
      return;
    }
    auto c = check_copy(area.get(), (vorn_size_t)size, secondary, at);
    if (!c.ok()) {
      vorn_dprintf("luks", "LUKS2 header copy at 0x%llx is damaged\n", (unsigned long long)at);
      return;
    }
    if (have && c.value().seqid <= m->hdr.seqid)
      return;
    vorn_size_t json_len = (vorn_size_t)size - sizeof(bin_header);
    char *json = (char *)vorn_malloc(json_len + 1);
    if (!json)
      return;
    vorn_memmove(json, area.get() + sizeof(bin_header), json_len);
    json[json_len] = 0;
    vorn_free(m->json);
    m->json = json;
    m->json_len = vorn_strlen(json);
    m->hdr = c.value();
    have = true;
  };
  try_copy(0, false);
  // The secondary copy lies right after the primary area; when the primary
  // is damaged its size is not to be trusted, so every allowed place is tried.
  if (have) {
    try_copy(m->hdr.size, true);
  } else {
    for (uint64_t at : SECONDARY_OFFSETS)
      try_copy(at, true);
  }
  if (!have) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("no valid LUKS2 header"));
    return false;
  }
  return true;
}

// ---- JSON values --------------------------------------------------------------------

const cJSON *member(const cJSON *obj, const char *name) {
  return cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
}

const char *string_of(const cJSON *obj, const char *name) {
  const cJSON *v = member(obj, name);
  return cJSON_IsString(v) ? v->valuestring : nullptr;
}

}  // namespace

namespace {

// A decimal unsigned 64-bit number as LUKS2 writes offsets and sizes: a JSON
// string of digits (cJSON's numbers are doubles and lose precision there).
bool parse_u64(const char *s, uint64_t *out) {
  if (!s || !*s)
    return false;
  uint64_t v = 0;
  for (; *s; s++) {
    if (*s < '0' || *s > '9')
      return false;
    if (!vorn::mul_ok<uint64_t>(v, 10, &v) || !vorn::add_ok<uint64_t>(v, (uint64_t)(*s - '0'), &v))
      return false;
  }
  *out = v;
  return true;
}

// Small counts (key sizes, iterations, stripes, memory) are JSON numbers;
// they must be whole and within [lo, hi].
bool number_in(const cJSON *v, uint64_t lo, uint64_t hi, uint64_t *out) {
  if (!cJSON_IsNumber(v))
    return false;
  int i = v->valueint;
  // valueint saturates at INT_MAX; compare as integer only.
  if (i < 0 || (uint64_t)i < lo || (uint64_t)i > hi)
    return false;
  *out = (uint64_t)i;
  return true;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

// Decodes base64 text into at most cap bytes; false on bad text or overflow.
bool base64_decode(const char *s, uint8_t *out, vorn_size_t cap, vorn_size_t *len) {
  if (!s)
    return false;
  uint32_t acc = 0;
  int bits = 0;
  vorn_size_t n = 0;
  bool pad = false;
  for (; *s; s++) {
    if (*s == '=') {
      pad = true;
      continue;
    }
    if (pad)
      return false;
    int v = base64_value(*s);
    if (v < 0)
      return false;
    acc = (acc << 6) | (uint32_t)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n >= cap)
        return false;
      out[n++] = (uint8_t)(acc >> bits);
    }
  }
  *len = n;
  return true;
}

}  // namespace

namespace {


void *json_malloc(size_t n) { return vorn_malloc(n); }
void json_free(void *p) { vorn_free(p); }

struct json_doc {
  cJSON *root = nullptr;
  ~json_doc() { cJSON_Delete(root); }
};

vorn_err_t parse_json(const metadata &m, json_doc *doc) {
  if (nesting_depth(m.json, m.json_len) > (int)MAX_DEPTH)
    return vorn_error(VORN_ERR_BAD_FS, N_("LUKS2 metadata nested too deeply"));
  cJSON_Hooks hooks = {json_malloc, json_free};
  cJSON_InitHooks(&hooks);
  doc->root = cJSON_ParseWithLength(m.json, m.json_len);
  if (!cJSON_IsObject(doc->root))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata"));
  return VORN_ERR_NONE;
}

// The volume's segment: the first "crypt" segment.
struct segment {
  uint64_t offset;       // bytes
  uint64_t size;         // bytes, or all ones for "dynamic"
  unsigned sector_size;  // 512 .. 4096
  char encryption[64];
};

vorn_err_t read_segment(const cJSON *root, segment *seg) {
  const cJSON *segs = member(root, "segments");
  if (!cJSON_IsObject(segs))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "segments");
  for (const cJSON *s = segs->child; s; s = s->next) {
    const char *type = string_of(s, "type");
    if (!type || vorn_strcmp(type, "crypt") != 0)
      continue;
    const char *enc = string_of(s, "encryption");
    const char *off = string_of(s, "offset");
    const char *size = string_of(s, "size");
    const char *tweak = string_of(s, "iv_tweak");
    uint64_t ss;
    if (!enc || vorn_strlen(enc) >= sizeof(seg->encryption) || !parse_u64(off, &seg->offset) ||
        !size || !number_in(member(s, "sector_size"), 512, 4096, &ss) || (ss & (ss - 1)))
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "segment");
    uint64_t t = 0;
    if (tweak && (!parse_u64(tweak, &t) || t != 0))
      return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("LUKS2 IV tweak is not supported"));
    if (vorn_strcmp(size, "dynamic") == 0)
      seg->size = ~(uint64_t)0;
    else if (!parse_u64(size, &seg->size) || seg->size % ss)
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "segment");
    if (seg->offset % 512)
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "segment");
    seg->sector_size = (unsigned)ss;
    vorn_strcpy(seg->encryption, enc);
    return VORN_ERR_NONE;
  }
  return vorn_error(VORN_ERR_BAD_FS, N_("LUKS2 volume without a crypt segment"));
}

// "aes-xts-plain64" into the cipher "aes" and the mode "xts-plain64".
vorn_err_t split_encryption(const char *enc, char *cipher, vorn_size_t cap, const char **mode) {
  const char *dash = vorn_strchr(enc, '-');
  if (!dash || (vorn_size_t)(dash - enc) >= cap)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Unknown cipher mode: %s"), enc);
  vorn_memmove(cipher, enc, (vorn_size_t)(dash - enc));
  cipher[dash - enc] = 0;
  *mode = dash + 1;
  return VORN_ERR_NONE;
}

vorn_err_t setup_from(vorn_cryptvol_t dev, const char *enc) {
  char cipher[64];
  const char *mode;
  VORN_TRY(split_encryption(enc, cipher, sizeof(cipher), &mode));
  return setup_cipher(dev, cipher, mode);
}

vorn_cryptvol_t luks2_scan(vorn_disk_t source, const char *check_uuid, int boot_only) {
  if (boot_only) {
    vorn_errno = VORN_ERR_NONE;
    return nullptr;
  }
  metadata m;
  if (!read_metadata(source, &m))
    return nullptr;
  if (check_uuid && !uuid_equal(check_uuid, m.hdr.uuid)) {
    vorn_dprintf("luks", "%s != %s\n", check_uuid, m.hdr.uuid);
    return nullptr;
  }
  json_doc doc;
  if (parse_json(m, &doc))
    return nullptr;
  segment seg;
  if (read_segment(doc.root, &seg))
    return nullptr;

  vorn::scoped<vorn_cryptvol, vorn_cryptvol_free> dev(
      (vorn_cryptvol_t)vorn_zalloc(sizeof(vorn_cryptvol)));
  if (!dev)
    return nullptr;
  if (setup_from(dev.get(), seg.encryption))
    return nullptr;
  dev->log_sector_size = __builtin_ctz(seg.sector_size);
  // dm-crypt, as cryptsetup sets it up for LUKS2, counts IVs in 512-byte units.
  dev->iv_shift = dev->log_sector_size - 9;
  dev->offset = seg.offset / 512;
  uint64_t disk_bytes = vorn_disk_get_size(source) * 512;
  uint64_t avail = disk_bytes > seg.offset ? disk_bytes - seg.offset : 0;
  uint64_t size = seg.size == ~(uint64_t)0 ? avail : (seg.size < avail ? seg.size : avail);
  dev->total_length = size / seg.sector_size;
  vorn_memmove(dev->uuid, m.hdr.uuid, sizeof(dev->uuid));
  dev->modname = "luks2";
  vorn_errno = VORN_ERR_NONE;
  return dev.release();
}

// ---- key slots --------------------------------------------------------------------------

int argon2_alloc(uint8_t **memory, size_t bytes) {
  *memory = (uint8_t *)vorn_malloc(bytes);
  return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}
void argon2_release(uint8_t *memory, size_t bytes) {
  wipe(memory, bytes);
  vorn_free(memory);
}

// Derives the slot key of keylen bytes from the passphrase.
vorn_err_t derive(const cJSON *kdf, const char *pass, vorn_size_t pass_len, uint8_t *out,
                  vorn_size_t keylen) {
  const char *type = string_of(kdf, "type");
  uint8_t salt[128];
  vorn_size_t salt_len;
  if (!type || !base64_decode(string_of(kdf, "salt"), salt, sizeof(salt), &salt_len))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "kdf");
  if (vorn_strcmp(type, "pbkdf2") == 0) {
    uint64_t iter;
    const char *hname = string_of(kdf, "hash");
    if (!hname || !number_in(member(kdf, "iterations"), 1, 0x7fffffff, &iter))
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "kdf");
    const vorn_crypto_md_spec_t *md = vorn_crypto_lookup_md_by_name(hname);
    if (!md)
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("Couldn't load %s hash"), hname);
    if (vorn_crypto_pbkdf2(md, (const uint8_t *)pass, pass_len, salt, salt_len, (unsigned)iter,
                           out, keylen))
      return vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
    return VORN_ERR_NONE;
  }
  argon2_type at;
  if (vorn_strcmp(type, "argon2id") == 0)
    at = Argon2_id;
  else if (vorn_strcmp(type, "argon2i") == 0)
    at = Argon2_i;
  else
    return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("unsupported key derivation %s"), type);
  uint64_t t, mem, cpus;
  // Memory in KiB up to 4 GiB, as cryptsetup allows; at most 16 lanes.
  if (!number_in(member(kdf, "time"), 1, 0xffffffff, &t) ||
      !number_in(member(kdf, "memory"), 8, 4u * 1024 * 1024, &mem) ||
      !number_in(member(kdf, "cpus"), 1, 16, &cpus) || mem < 8 * cpus)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "kdf");
  argon2_context ctx = {};
  ctx.out = out;
  ctx.outlen = (uint32_t)keylen;
  ctx.pwd = (uint8_t *)pass;
  ctx.pwdlen = (uint32_t)pass_len;
  ctx.salt = salt;
  ctx.saltlen = (uint32_t)salt_len;
  ctx.t_cost = (uint32_t)t;
  ctx.m_cost = (uint32_t)mem;
  ctx.lanes = (uint32_t)cpus;
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = argon2_alloc;
  ctx.free_cbk = argon2_release;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int r = argon2_ctx(&ctx, at);
  vorn_errno = VORN_ERR_NONE;
  if (r == ARGON2_MEMORY_ALLOCATION_ERROR)
    return vorn_error(VORN_ERR_OUT_OF_MEMORY,
                      N_("not enough memory for the key derivation (%llu KiB)"),
                      (unsigned long long)mem);
  if (r != ARGON2_OK)
    return vorn_error(VORN_ERR_BAD_FS, N_("key derivation failed: %s"), argon2_error_message(r));
  return VORN_ERR_NONE;
}

// Is keyslot name listed in the digest's "keyslots" array?
bool lists(const cJSON *digest, const char *what, const char *name) {
  const cJSON *arr = member(digest, what);
  if (!cJSON_IsArray(arr))
    return false;
  for (const cJSON *v = arr->child; v; v = v->next)
    if (cJSON_IsString(v) && vorn_strcmp(v->valuestring, name) == 0)
      return true;
  return false;
}

// Checks a candidate volume key against the pbkdf2 digest of the slot.
vorn::result<bool> digest_matches(const cJSON *root, const char *slot, const uint8_t *key,
                                  vorn_size_t keylen) {
  const cJSON *digests = member(root, "digests");
  if (!cJSON_IsObject(digests))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "digests");
  for (const cJSON *d = digests->child; d; d = d->next) {
    if (!lists(d, "keyslots", slot))
      continue;
    const char *type = string_of(d, "type");
    const char *hname = string_of(d, "hash");
    uint64_t iter;
    uint8_t salt[128], want[64], got[64];
    vorn_size_t salt_len, want_len;
    if (!type || vorn_strcmp(type, "pbkdf2") != 0 || !hname ||
        !number_in(member(d, "iterations"), 1, 0x7fffffff, &iter) ||
        !base64_decode(string_of(d, "salt"), salt, sizeof(salt), &salt_len) ||
        !base64_decode(string_of(d, "digest"), want, sizeof(want), &want_len) || want_len == 0)
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "digest");
    const vorn_crypto_md_spec_t *md = vorn_crypto_lookup_md_by_name(hname);
    if (!md)
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("Couldn't load %s hash"), hname);
    if (vorn_crypto_pbkdf2(md, key, keylen, salt, salt_len, (unsigned)iter, got, want_len))
      return vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
    bool same = vorn_crypto_memcmp(got, want, want_len) == 0;
    wipe(got, sizeof(got));
    return same;
  }
  return false;
}

// Tries one key slot; true when the passphrase opened it (the volume key is then set).
vorn::result<bool> try_slot(vorn_disk_t source, vorn_cryptvol_t dev, const cJSON *root,
                            const cJSON *ks, const char *pass, vorn_size_t pass_len) {
  const char *type = string_of(ks, "type");
  if (!type || vorn_strcmp(type, "luks2") != 0)
    return false;
  const cJSON *af = member(ks, "af");
  const cJSON *area = member(ks, "area");
  const cJSON *kdf = member(ks, "kdf");
  uint64_t key_size, stripes, area_key_size, area_off, area_size;
  const char *af_type = string_of(af, "type");
  const char *af_hash = string_of(af, "hash");
  const char *area_type = string_of(area, "type");
  const char *enc = string_of(area, "encryption");
  if (!number_in(member(ks, "key_size"), 1, VORN_CRYPTVOL_MAX_KEYSIZE, &key_size) || !af_type ||
      vorn_strcmp(af_type, "luks1") != 0 || !af_hash ||
      !number_in(member(af, "stripes"), 1, 65536, &stripes) || !area_type ||
      vorn_strcmp(area_type, "raw") != 0 || !enc ||
      !number_in(member(area, "key_size"), 1, VORN_CRYPTVOL_MAX_KEYSIZE, &area_key_size) ||
      !parse_u64(string_of(area, "offset"), &area_off) ||
      !parse_u64(string_of(area, "size"), &area_size) || !cJSON_IsObject(kdf))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "keyslot");
  vorn_size_t material = (vorn_size_t)(key_size * stripes);
  vorn_size_t padded = (material + 511) & ~(vorn_size_t)511;
  uint64_t disk_bytes = vorn_disk_get_size(source) * 512;
  if (area_off % 512 || padded > area_size || !vorn::range_ok(area_off, area_size, disk_bytes))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "keyslot area");
  const vorn_crypto_md_spec_t *hash = vorn_crypto_lookup_md_by_name(af_hash);
  if (!hash)
    return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("Couldn't load %s hash"), af_hash);

  // The area has its own cipher: a record of its own, sectors of 512 from 0.
  vorn::scoped<vorn_cryptvol, vorn_cryptvol_free> area_dev(
      (vorn_cryptvol_t)vorn_zalloc(sizeof(vorn_cryptvol)));
  if (!area_dev)
    return vorn_errno;
  VORN_TRY(setup_from(area_dev.get(), enc));
  area_dev->log_sector_size = 9;

  secret_buf slot_key(area_key_size);
  secret_buf split(padded);
  secret_buf candidate(key_size);
  if (!slot_key || !split || !candidate)
    return vorn_errno;
  VORN_TRY(derive(kdf, pass, pass_len, slot_key.get(), area_key_size));
  vorn_dprintf("luks", "KDF done\n");
  if (vorn_cryptvol_setkey(area_dev.get(), slot_key.get(), area_key_size))
    return vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
  VORN_TRY(read_bytes(source, area_off, padded, split.get()));
  if (vorn_cryptvol_decrypt(area_dev.get(), split.get(), padded, 0) ||
      af_merge(hash, split.get(), candidate.get(), key_size, (unsigned)stripes))
    return vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
  vorn_dprintf("luks", "candidate key recovered\n");
  VORN_TRY_RESULT(ok, digest_matches(root, ks->string, candidate.get(), key_size));
  if (!ok) {
    vorn_dprintf("luks", "bad digest\n");
    return false;
  }
  if (vorn_cryptvol_setkey(dev, candidate.get(), key_size))
    return vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
  return true;
}

vorn_err_t luks2_recover_key(vorn_disk_t source, vorn_cryptvol_t dev) {
  metadata m;
  if (!read_metadata(source, &m))
    return vorn_errno ? vorn_errno : vorn_error(VORN_ERR_BAD_FS, N_("no valid LUKS2 header"));
  json_doc doc;
  VORN_TRY(parse_json(m, &doc));
  const cJSON *keyslots = member(doc.root, "keyslots");
  if (!cJSON_IsObject(keyslots))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "keyslots");
  vorn_printf_(N_("Attempting to decrypt master key..."));
  vorn_printf("\n");

  char pass[256];
  if (!ask_passphrase(source, dev->uuid, pass, sizeof(pass))) {
    wipe(pass, sizeof(pass));
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Passphrase not supplied"));
  }
  vorn_size_t pass_len = vorn_strlen(pass);
  vorn_err_t err = VORN_ERR_NONE;
  bool opened = false;
  // Slots of priority 2 (preferred) first, then normal ones; 0 is never used.
  for (int prio = 2; prio >= 1 && !opened && !err; prio--) {
    unsigned n = 0;
    for (const cJSON *ks = keyslots->child; ks && !opened; ks = ks->next) {
      if (++n > MAX_KEYSLOTS)
        break;
      uint64_t p = 1;
      const cJSON *pv = member(ks, "priority");
      if (pv && !number_in(pv, 0, 2, &p)) {
        err = vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "priority");
        break;
      }
      if ((int)p != prio)
        continue;
      uint64_t slot_no = 0;
      if (!ks->string || !parse_u64(ks->string, &slot_no)) {
        err = vorn_error(VORN_ERR_BAD_FS, N_("invalid LUKS2 metadata: %s"), "keyslot");
        break;
      }
      vorn_dprintf("luks", "Trying keyslot %d\n", (int)slot_no);
      auto r = try_slot(source, dev, doc.root, ks, pass, pass_len);
      if (!r.ok()) {
        // A slot that cannot be used is reported, and the others are tried.
        if (r.error() == VORN_ERR_ACCESS_DENIED || r.error() == VORN_ERR_OUT_OF_MEMORY) {
          err = r.error();
          break;
        }
        vorn_print_error();
        continue;
      }
      if (r.value()) {
        vorn_printf_(N_("Slot %d opened\n"), (int)slot_no);
        opened = true;
      }
    }
  }
  wipe(pass, sizeof(pass));
  if (err)
    return err;
  if (!opened)
    return vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
  vorn_errno = VORN_ERR_NONE;
  return VORN_ERR_NONE;
}

vorn_cryptvol_format luks2_format = {
    .next = nullptr,
    .prev = nullptr,
    .name = "luks2",
    // LUKS2 headers: the segment's cipher set up, no key yet.
    .scan = luks2_scan,
    // Passphrase, key slots by priority, digests.
    .recover_key = luks2_recover_key,
};

}  // namespace

VORN_MOD_INIT(luks2) { vorn_cryptvol_format_register(&luks2_format); }

VORN_MOD_FINI(luks2) { vorn_cryptvol_format_unregister(&luks2_format); }
