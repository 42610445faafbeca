// SPDX-License-Identifier: GPL-3.0-or-later
// The crypto registry: hash and cipher algorithms found by name, with one-shot
// hashing, HMAC, ECB/CBC over any block cipher, constant-time comparison,
// hidden password entry and the support routines of the libgcrypt-derived code.

#include <vorn/mod/crypto.h>
#include <vorn/cxx/cpp.h>
#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/term.h>

void (*vorn_crypto_autoload_hook)(const char *name);

namespace {

vorn_crypto_md_spec_t *md_list;
vorn_crypto_cipher_spec_t *cipher_list;

// Largest hash context vorn_crypto_hash keeps on its stack: room for every
// algorithm module (Whirlpool's context is 272 bytes).
constexpr vorn_size_t md_stack_context = 512;
// Largest block CBC decryption saves on its stack.
constexpr vorn_size_t max_cipher_block = 16;

// Zeroes memory in a way the compiler cannot drop as a dead store.
void wipe(void *p, vorn_size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  while (n--)
    *v++ = 0;
}

void wipe_free(void *p, vorn_size_t n) {
  if (!p)
    return;
  wipe(p, n);
  vorn_free(p);
}

const vorn_crypto_md_spec_t *find_md(const char *name) {
  for (vorn_crypto_md_spec_t *md = md_list; md; md = md->next)
    if (vorn_strcasecmp(name, md->name) == 0)
      return md;
  return nullptr;
}

const vorn_crypto_cipher_spec_t *find_cipher(const char *name) {
  for (vorn_crypto_cipher_spec_t *c = cipher_list; c; c = c->next) {
    if (vorn_strcasecmp(name, c->name) == 0)
      return c;
    if (c->aliases)
      for (const char **a = c->aliases; *a && **a; a++)
        if (vorn_strcasecmp(name, *a) == 0)
          return c;
  }
  return nullptr;
}

template <typename T, typename F>
const T *lookup(const char *name, F find) {
  if (!name)
    return nullptr;
  const T *found = find(name);
  if (!found && vorn_crypto_autoload_hook) {
    vorn_crypto_autoload_hook(name);
    found = find(name);
  }
  return found;
}

// out = a XOR b over n bytes: bytewise until all three pointers are 8-byte
// aligned, then in 64-bit words, then the tail.
void block_xor(void *out, const void *a, const void *b, vorn_size_t n) {
  auto *o = static_cast<unsigned char *>(out);
  auto *x = static_cast<const unsigned char *>(a);
  auto *y = static_cast<const unsigned char *>(b);
  while (n && ((reinterpret_cast<vorn_addr_t>(o) | reinterpret_cast<vorn_addr_t>(x) |
                reinterpret_cast<vorn_addr_t>(y)) & 7)) {
    *o++ = *x++ ^ *y++;
    n--;
  }
  for (; n >= 8; n -= 8, o += 8, x += 8, y += 8) {
    uint64_t u, v;
    __builtin_memcpy(&u, x, 8);
    __builtin_memcpy(&v, y, 8);
    u ^= v;
    __builtin_memcpy(o, &u, 8);
  }
  while (n--)
    *o++ = *x++ ^ *y++;
}

bool power_of_two(vorn_size_t n) { return n && !(n & (n - 1)); }

// The checks shared by ECB and CBC encryption: the operation exists and the
// size is whole blocks of a power-of-two block size.
vorn_gcry_err_t check_blocks(const vorn_crypto_cipher_spec_t *c, bool have_op, vorn_size_t size) {
  if (!have_op)
    return VORN_GPG_ERR_NOT_SUPPORTED;
  if (!power_of_two(c->blocksize) || (size & (c->blocksize - 1)))
    return VORN_GPG_ERR_INV_ARG;
  return VORN_GPG_ERR_NO_ERROR;
}

}  // namespace

// Registration of algorithms, by the modules that implement them.
void vorn_md_register(vorn_crypto_md_spec_t *md) {
  md->next = md_list;
  md_list = md;
}

void vorn_md_unregister(vorn_crypto_md_spec_t *md) {
  for (vorn_crypto_md_spec_t **p = &md_list; *p; p = &(*p)->next)
    if (*p == md) {
      *p = md->next;
      md->next = nullptr;
      return;
    }
}

void vorn_cipher_register(vorn_crypto_cipher_spec_t *cipher) {
  cipher->next = cipher_list;
  cipher_list = cipher;
}

void vorn_cipher_unregister(vorn_crypto_cipher_spec_t *cipher) {
  for (vorn_crypto_cipher_spec_t **p = &cipher_list; *p; p = &(*p)->next)
    if (*p == cipher) {
      *p = cipher->next;
      cipher->next = nullptr;
      return;
    }
}

// Hash lookup by name, loading the providing module on a miss.
const vorn_crypto_md_spec_t *vorn_crypto_lookup_md_by_name(const char *name) {
  return lookup<vorn_crypto_md_spec_t>(name, find_md);
}

// Cipher lookup by name or alias, loading the providing module on a miss.
const vorn_crypto_cipher_spec_t *vorn_crypto_lookup_cipher_by_name(const char *name) {
  return lookup<vorn_crypto_cipher_spec_t>(name, find_cipher);
}

// One-shot digest with the context on the stack.
void vorn_crypto_hash(const vorn_crypto_md_spec_t *md, void *out, const void *in,
                      vorn_size_t inlen) {
  alignas(16) unsigned char ctx[md_stack_context];
  if (md->contextsize > sizeof(ctx))
    vorn_fatal("Too large md context");
  md->init(ctx);
  md->write(ctx, in, inlen);
  md->final(ctx);
  __builtin_memcpy(out, md->read(ctx), md->mdlen);
  wipe(ctx, sizeof(ctx));
}

// Starts an HMAC: the inner context has seen the inner pad, the outer pad is kept.
vorn_crypto_hmac_handle_t vorn_crypto_hmac_init(const vorn_crypto_md_spec_t *md, const void *key,
                                                vorn_size_t keylen) {
  if (!md || md->blocksize < md->mdlen || md->blocksize == 0)
    return nullptr;
  auto *hnd = static_cast<vorn_crypto_hmac_handle *>(vorn_zalloc(sizeof(vorn_crypto_hmac_handle)));
  void *ctx = vorn_malloc(md->contextsize);
  auto *ipad = static_cast<unsigned char *>(vorn_zalloc(md->blocksize));
  auto *opad = static_cast<unsigned char *>(vorn_zalloc(md->blocksize));
  auto *keyhash = static_cast<unsigned char *>(vorn_zalloc(md->mdlen));
  if (!hnd || !ctx || !ipad || !opad || !keyhash) {
    vorn_free(hnd);
    vorn_free(ctx);
    vorn_free(ipad);
    vorn_free(opad);
    vorn_free(keyhash);
    return nullptr;
  }
  if (keylen > md->blocksize) {
    vorn_crypto_hash(md, keyhash, key, keylen);
    key = keyhash;
    keylen = md->mdlen;
  }
  if (keylen) {
    __builtin_memcpy(ipad, key, keylen);
    __builtin_memcpy(opad, key, keylen);
  }
  for (vorn_size_t i = 0; i < md->blocksize; i++) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  md->init(ctx);
  md->write(ctx, ipad, md->blocksize);
  wipe_free(ipad, md->blocksize);
  wipe_free(keyhash, md->mdlen);
  hnd->md = md;
  hnd->ctx = ctx;
  hnd->opad = opad;
  return hnd;
}

// Feeds message bytes to a running HMAC.
void vorn_crypto_hmac_write(vorn_crypto_hmac_handle_t hnd, const void *data, vorn_size_t datalen) {
  hnd->md->write(hnd->ctx, data, datalen);
}

// Finishes an HMAC into out and releases the handle, whatever the outcome.
vorn_gcry_err_t vorn_crypto_hmac_fini(vorn_crypto_hmac_handle_t hnd, void *out) {
  const vorn_crypto_md_spec_t *md = hnd->md;
  vorn_gcry_err_t ret = VORN_GPG_ERR_NO_ERROR;
  md->final(hnd->ctx);
  unsigned char *inner = md->read(hnd->ctx);
  void *octx = vorn_malloc(md->contextsize);
  if (octx) {
    md->init(octx);
    md->write(octx, hnd->opad, md->blocksize);
    md->write(octx, inner, md->mdlen);
    md->final(octx);
    __builtin_memcpy(out, md->read(octx), md->mdlen);
  } else {
    ret = VORN_GPG_ERR_OUT_OF_MEMORY;
  }
  wipe_free(octx, md->contextsize);
  wipe_free(hnd->ctx, md->contextsize);
  wipe_free(hnd->opad, md->blocksize);
  wipe_free(hnd, sizeof(*hnd));
  return ret;
}

// HMAC of one buffer.
vorn_gcry_err_t vorn_crypto_hmac_buffer(const vorn_crypto_md_spec_t *md, const void *key,
                                        vorn_size_t keylen, const void *data,
                                        vorn_size_t datalen, void *out) {
  vorn_crypto_hmac_handle_t hnd = vorn_crypto_hmac_init(md, key, keylen);
  if (!hnd)
    return VORN_GPG_ERR_OUT_OF_MEMORY;
  vorn_crypto_hmac_write(hnd, data, datalen);
  return vorn_crypto_hmac_fini(hnd, out);
}

// A zeroed cipher handle with room for the key schedule.
vorn_crypto_cipher_handle_t vorn_crypto_cipher_open(const vorn_crypto_cipher_spec_t *cipher) {
  vorn_size_t total;
  if (!cipher || !vorn::add_ok<vorn_size_t>(sizeof(vorn_crypto_cipher_handle), cipher->contextsize, &total))
    return nullptr;
  auto *h = static_cast<vorn_crypto_cipher_handle *>(vorn_zalloc(total));
  if (!h)
    return nullptr;
  h->cipher = cipher;
  return h;
}

// Expands a key into the handle's context.
vorn_gcry_err_t vorn_crypto_cipher_set_key(vorn_crypto_cipher_handle_t cipher,
                                           const unsigned char *key, unsigned keylen) {
  return cipher->cipher->setkey(cipher->ctx, key, keylen);
}

// Wipes the key schedule and frees the handle.
void vorn_crypto_cipher_close(vorn_crypto_cipher_handle_t cipher) {
  if (cipher)
    wipe_free(cipher, sizeof(*cipher) + cipher->cipher->contextsize);
}

// ECB: every block on its own.
vorn_gcry_err_t vorn_crypto_ecb_encrypt(vorn_crypto_cipher_handle_t cipher, void *out,
                                        const void *in, vorn_size_t size) {
  const vorn_crypto_cipher_spec_t *c = cipher->cipher;
  vorn_gcry_err_t err = check_blocks(c, c->encrypt != nullptr, size);
  if (err)
    return err;
  auto *o = static_cast<unsigned char *>(out);
  auto *i = static_cast<const unsigned char *>(in);
  for (vorn_size_t done = 0; done < size; done += c->blocksize)
    c->encrypt(cipher->ctx, o + done, i + done);
  return VORN_GPG_ERR_NO_ERROR;
}

vorn_gcry_err_t vorn_crypto_ecb_decrypt(vorn_crypto_cipher_handle_t cipher, void *out,
                                        const void *in, vorn_size_t size) {
  const vorn_crypto_cipher_spec_t *c = cipher->cipher;
  vorn_gcry_err_t err = check_blocks(c, c->decrypt != nullptr, size);
  if (err)
    return err;
  auto *o = static_cast<unsigned char *>(out);
  auto *i = static_cast<const unsigned char *>(in);
  for (vorn_size_t done = 0; done < size; done += c->blocksize)
    c->decrypt(cipher->ctx, o + done, i + done);
  return VORN_GPG_ERR_NO_ERROR;
}

// CBC encryption: each plaintext block is XORed with the previous ciphertext
// block (the iv for the first); the last ciphertext block becomes the iv.
vorn_gcry_err_t vorn_crypto_cbc_encrypt(vorn_crypto_cipher_handle_t cipher, void *out,
                                        const void *in, vorn_size_t size, void *iv) {
  const vorn_crypto_cipher_spec_t *c = cipher->cipher;
  vorn_gcry_err_t err = check_blocks(c, c->encrypt != nullptr, size);
  if (err)
    return err;
  vorn_size_t bs = c->blocksize;
  auto *o = static_cast<unsigned char *>(out);
  auto *i = static_cast<const unsigned char *>(in);
  const unsigned char *chain = static_cast<const unsigned char *>(iv);
  for (vorn_size_t done = 0; done < size; done += bs) {
    block_xor(o + done, i + done, chain, bs);
    c->encrypt(cipher->ctx, o + done, o + done);
    chain = o + done;
  }
  if (size)
    __builtin_memmove(iv, chain, bs);
  return VORN_GPG_ERR_NO_ERROR;
}

// CBC decryption; in and out may be the same buffer, so each ciphertext
// block is saved before it is overwritten.
vorn_gcry_err_t vorn_crypto_cbc_decrypt(vorn_crypto_cipher_handle_t cipher, void *out,
                                        const void *in, vorn_size_t size, void *iv) {
  const vorn_crypto_cipher_spec_t *c = cipher->cipher;
  vorn_size_t bs = c->blocksize;
  if (!c->decrypt)
    return VORN_GPG_ERR_NOT_SUPPORTED;
  if (bs == 0 || bs > max_cipher_block || size % bs)
    return VORN_GPG_ERR_INV_ARG;
  unsigned char saved[max_cipher_block];
  auto *o = static_cast<unsigned char *>(out);
  auto *i = static_cast<const unsigned char *>(in);
  auto *chain = static_cast<unsigned char *>(iv);
  for (vorn_size_t done = 0; done < size; done += bs) {
    __builtin_memcpy(saved, i + done, bs);
    c->decrypt(cipher->ctx, o + done, i + done);
    block_xor(o + done, o + done, chain, bs);
    __builtin_memcpy(chain, saved, bs);
  }
  wipe(saved, sizeof(saved));
  return VORN_GPG_ERR_NO_ERROR;
}

// Counts differing bytes over the whole length so the time does not depend on
// where the first difference lies.
int vorn_crypto_memcmp(const void *a, const void *b, vorn_size_t n) {
  auto *x = static_cast<const volatile unsigned char *>(a);
  auto *y = static_cast<const volatile unsigned char *>(b);
  vorn_size_t counter = 0;
  for (vorn_size_t i = 0; i < n; i++) {
    unsigned d = x[i] ^ y[i];
    counter += (d | (0u - d)) >> 31;
  }
  return counter != 0;
}

// Password entry without echo.
int vorn_password_get(char buf[], unsigned buf_size) {
  unsigned limit = buf_size >= 2 ? buf_size - 2 : 0;
  unsigned cur_len = 0;
  int entered = 1;
  for (;;) {
    int key = vorn_getkey();
    if (key == '\n' || key == '\r')
      break;
    if (key == VORN_TERM_ESC) {
      cur_len = 0;
      entered = 0;
      break;
    }
    if (key == '\b') {
      if (cur_len)
        cur_len--;
      continue;
    }
    if (key >= 32 && key <= 126 && cur_len < limit)
      buf[cur_len++] = static_cast<char>(key);
  }
  wipe(buf + cur_len, buf_size - cur_len);
  vorn_xputs("\n");
  vorn_refresh();
  return entered;
}

// Any failure of the algorithm layer is an access failure for the caller.
vorn_err_t vorn_crypto_gcry_error(vorn_gcry_err_t in) {
  if (in == VORN_GPG_ERR_NO_ERROR)
    return VORN_ERR_NONE;
  return vorn_error(VORN_ERR_ACCESS_DENIED, N_("access denied"));
}

// Error messages of the algorithm code, shown only when debugging crypto.
void _gcry_log_error(const char *fmt, ...) {
  const char *debug = vorn_env_get("debug");
  if (!debug || !(vorn_strword(debug, "all") || vorn_strword(debug, "gcrypt")))
    return;
  va_list args;
  va_start(args, fmt);
  vorn_printf("gcrypt error: ");
  vorn_vprintf(fmt, args);
  va_end(args);
  vorn_refresh();
}

// A broken invariant inside the algorithm code.
void _gcry_assert_failed(const char *expr, const char *file, int line, const char *func) {
  vorn_fatal("assertion %s at %s:%d (%s) failed\n", expr, file, line, func);
}

// Clears 64 bytes of this frame, and repeats one frame deeper while more remains.
__attribute__((noinline)) void vorn_burn_stack(vorn_size_t size) {
  volatile unsigned char buf[64];
  for (unsigned i = 0; i < sizeof(buf); i++)
    buf[i] = 0;
  if (size > sizeof(buf))
    vorn_burn_stack(size - sizeof(buf));
  // Keeps the recursive call from becoming a jump that reuses this frame.
  __asm__ volatile("" ::: "memory");
}

void _gcry_burn_stack(unsigned int bytes) { vorn_burn_stack(bytes); }

VORN_MOD_INIT(crypto) {}

VORN_MOD_FINI(crypto) {}
