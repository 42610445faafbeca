// SPDX-License-Identifier: GPL-3.0-or-later
// The hashedpass command: gives a user a password check against a stored
// PBKDF2-HMAC-SHA512 hash ("vorn.pbkdf2.sha512.ITERATIONS.SALT.HASH").

#include <vorn/cxx/cpp.h>
#include <vorn/command.h>
#include <vorn/mod/crypto.h>
#include <vorn/dl.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/normal.h>

namespace {

constexpr char prefix[] = "vorn.pbkdf2.sha512.";
constexpr vorn_size_t prefix_len = sizeof(prefix) - 1;

// The check data of one user: what the password must derive to.
struct vorn_pbkdf2_password {
  uint8_t *salt;
  vorn_size_t saltlen;
  uint32_t c;
  uint8_t *expected;
  vorn_size_t buflen;
};

vorn_dl_t my_mod;
vorn_command_t cmd;

// The record registered for each user, so that a new password for the same
// user releases the one it replaces.
struct user_record {
  user_record *next;
  char *user;
  struct vorn_pbkdf2_password *pass;
};
user_record *records;

void wipe(void *p, vorn_size_t n) {
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  while (n--)
    *v++ = 0;
}

void free_password(vorn_pbkdf2_password *pass) {
  if (!pass)
    return;
  if (pass->expected)
    wipe(pass->expected, pass->buflen);
  vorn_free(pass->salt);
  vorn_free(pass->expected);
  vorn_free(pass);
}

int hexval(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes n hexadecimal digits (n even) into a new buffer of n / 2 bytes;
// VORN_ERR_BAD_ARGUMENT for a digit that is not one.
vorn_err_t unhex(const char *s, vorn_size_t n, uint8_t **out) {
  *out = static_cast<uint8_t *>(vorn_malloc(n / 2 ? n / 2 : 1));
  if (!*out)
    return vorn_errno;
  for (vorn_size_t i = 0; i < n; i += 2) {
    int hi = hexval(s[i]), lo = hexval(s[i + 1]);
    if (hi < 0 || lo < 0) {
      vorn_free(*out);
      *out = nullptr;
      return VORN_ERR_BAD_ARGUMENT;
    }
    (*out)[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return VORN_ERR_NONE;
}

// The password check: derives a key from the typed password and compares it
// in constant time with the stored one.
vorn_err_t check_password(const char *user, const char *entered, void *data) {
  auto *pass = static_cast<vorn_pbkdf2_password *>(data);
  const vorn_crypto_md_spec_t *sha512 = vorn_crypto_lookup_md_by_name("sha512");
  if (!sha512)
    return vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
  auto *buf = static_cast<uint8_t *>(vorn_malloc(pass->buflen));
  if (!buf)
    return vorn_errno;
  vorn_gcry_err_t gerr =
      vorn_crypto_pbkdf2(sha512, reinterpret_cast<const uint8_t *>(entered), vorn_strlen(entered),
                         pass->salt, pass->saltlen, pass->c, buf, pass->buflen);
  vorn_err_t err;
  if (gerr)
    err = vorn_crypto_gcry_error(gerr);
  else if (vorn_crypto_memcmp(buf, pass->expected, pass->buflen) != 0)
    err = vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
  else
    err = vorn_auth_authenticate(user);
  wipe(buf, pass->buflen);
  vorn_free(buf);
  return err;
}

vorn_err_t invalid() { return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid PBKDF2 password")); }

// Splits "vorn.pbkdf2.sha512.C.SALT.HASH" into a check record.
vorn_err_t parse(const char *text, vorn_pbkdf2_password **out) {
  *out = nullptr;
  if (vorn_strncmp(text, prefix, prefix_len) != 0)
    return invalid();
  const char *count = text + prefix_len;
  const char *end = nullptr;
  auto n = vorn::capture_error([count, &end] { return vorn_strtoull(count, &end, 0); });
  // The iteration count is stored in 32 bits: a larger one would silently
  // become a different (possibly tiny) count.
  if (!n.ok() || end == count || *end != '.' || n.value() > 0xffffffffULL)
    return invalid();
  unsigned long long c = n.value();
  const char *salt = end + 1;
  const char *salt_end = vorn_strchr(salt, '.');
  if (!salt_end)
    return invalid();
  vorn_size_t salt_digits = static_cast<vorn_size_t>(salt_end - salt);
  const char *hash = salt_end + 1;
  vorn_size_t hash_digits = vorn_strlen(hash);
  // An empty hash would compare equal to anything.
  if (salt_digits % 2 || hash_digits % 2 || hash_digits == 0)
    return invalid();

  auto *pass = static_cast<vorn_pbkdf2_password *>(vorn_zalloc(sizeof(vorn_pbkdf2_password)));
  if (!pass)
    return vorn_errno;
  pass->c = static_cast<uint32_t>(c);
  pass->saltlen = salt_digits / 2;
  pass->buflen = hash_digits / 2;
  vorn_err_t err = unhex(salt, salt_digits, &pass->salt);
  if (err == VORN_ERR_NONE)
    err = unhex(hash, hash_digits, &pass->expected);
  if (err != VORN_ERR_NONE) {
    free_password(pass);
    return err == VORN_ERR_BAD_ARGUMENT ? invalid() : err;
  }
  *out = pass;
  return VORN_ERR_NONE;
}

vorn_err_t cmd_hashedpass(vorn_command *, int argc, char **argv) {
  if (argc != 2)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("two arguments expected"));
  vorn_pbkdf2_password *pass;
  VORN_TRY(parse(argv[1], &pass));
  user_record *rec = records;
  while (rec && vorn_strcmp(rec->user, argv[0]) != 0)
    rec = rec->next;
  if (!rec) {
    rec = static_cast<user_record *>(vorn_zalloc(sizeof(*rec)));
    char *user = rec ? vorn_strdup(argv[0]) : nullptr;
    if (!user) {
      vorn_free(rec);
      free_password(pass);
      return vorn_errno;
    }
    rec->user = user;
    rec->next = records;
    records = rec;
  }
  vorn_err_t err = vorn_auth_register_authentication(argv[0], check_password, pass);
  if (err != VORN_ERR_NONE) {
    free_password(pass);
    return err;
  }
  // The registry now points at the new record; the old one is no longer used.
  free_password(rec->pass);
  rec->pass = pass;
  // The check lives in this module: it must stay loaded.
  vorn_dl_ref(my_mod);
  return VORN_ERR_NONE;
}

}  // namespace

VORN_MOD_INIT(hashedpass) {
  my_mod = mod;
  cmd = vorn_register_command_prio("hashedpass", cmd_hashedpass, N_("USER PBKDF2_PASSWORD"),
                                   N_("Set user password (PBKDF2). "), 0);
}

VORN_MOD_FINI(hashedpass) {
  vorn_unregister_command(cmd);
  // Reached only when no check of this module was ever registered.
  while (records) {
    user_record *next = records->next;
    free_password(records->pass);
    vorn_free(records->user);
    vorn_free(records);
    records = next;
  }
}
