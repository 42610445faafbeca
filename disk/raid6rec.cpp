// SPDX-License-Identifier: GPL-3.0-or-later
// RAID-6 recovery: a lost data stripe is rebuilt from P alone (XOR), from Q
// alone (Reed-Solomon), or, when a second data stripe is lost too, from both.
#include <vorn/cxx/cpp.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/raid6.h>

namespace {

// GF(2^8) with the polynomial 0x11d and generator 2: exp[] runs twice round
// the group so that exp[log a + log b] needs no reduction.
struct gf_tables {
  uint8_t exp[512];
  uint8_t log[256];
};

constexpr gf_tables make_gf_tables() {
  gf_tables t = {};
  unsigned v = 1;
  for (unsigned i = 0; i < 255; i++) {
    t.exp[i] = (uint8_t)v;
    t.exp[i + 255] = (uint8_t)v;
    t.log[v] = (uint8_t)i;
    v <<= 1;
    if (v & 0x100)
      v ^= 0x11d;
  }
  t.exp[510] = t.exp[0];
  t.exp[511] = t.exp[1];
  return t;
}

constexpr gf_tables gf = make_gf_tables();
static_assert(gf.exp[8] == 0x1d && gf.log[2] == 1, "GF(2^8) tables");

// buf[i] ^= c * src[i]
void mul_add(uint8_t *buf, const uint8_t *src, uint8_t c, vorn_size_t n) {
  if (c == 0)
    return;
  unsigned lc = gf.log[c];
  for (vorn_size_t i = 0; i < n; i++)
    if (src[i])
      buf[i] ^= gf.exp[gf.log[src[i]] + lc];
}

// buf[i] = c * buf[i]
void mul(uint8_t *buf, uint8_t c, vorn_size_t n) {
  unsigned lc = gf.log[c];
  for (vorn_size_t i = 0; i < n; i++)
    if (buf[i])
      buf[i] = gf.exp[gf.log[buf[i]] + lc];
}

uint8_t pow2(unsigned e) { return gf.exp[e % 255]; }

uint8_t inverse(uint8_t c) { return gf.exp[255 - gf.log[c]]; }

// Reads stripe index; false (error cleared) when it is missing.
bool read_stripe(void *data, vorn_raid6_read_t read, unsigned index, uint8_t *buf,
                 vorn_size_t size) {
  if (read(data, index, buf, size) == VORN_ERR_NONE)
    return true;
  vorn_errno = VORN_ERR_NONE;
  return false;
}

}  // namespace

vorn_err_t vorn_raid6_recover_gen(void *data, unsigned count, unsigned want, void *buf,
                                  vorn_size_t size, vorn_raid6_read_t read) {
  // 2^i is distinct for i < 255, so at most 255 data stripes can be told apart.
  if (count < 3 || count - 2 > 255 || want >= count - 2)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid RAID-6 stripe %u of %u"), want, count);
  const unsigned ndata = count - 2;
  vorn::heap_ptr<uint8_t> tmp((uint8_t *)vorn_malloc(size ? size : 1));
  vorn::heap_ptr<uint8_t> psyn((uint8_t *)vorn_zalloc(size ? size : 1));
  vorn::heap_ptr<uint8_t> qsyn((uint8_t *)vorn_zalloc(size ? size : 1));
  if (!tmp || !psyn || !qsyn)
    return vorn_errno;
  uint8_t *out = (uint8_t *)buf;

  // The syndromes of the data stripes still there; a second lost data stripe
  // is remembered.
  unsigned other = count;
  for (unsigned i = 0; i < ndata; i++) {
    if (i == want)
      continue;
    if (!read_stripe(data, read, i, tmp.get(), size)) {
      if (other != count)
        return vorn_error(VORN_ERR_READ_ERROR, N_("too many missing RAID-6 stripes"));
      other = i;
      continue;
    }
    for (vorn_size_t k = 0; k < size; k++)
      psyn[k] ^= tmp[k];
    mul_add(qsyn.get(), tmp.get(), pow2(i), size);
  }

  bool have_p = read_stripe(data, read, ndata, out, size);
  if (other == count && have_p) {
    // D = P + the other data stripes.
    for (vorn_size_t k = 0; k < size; k++)
      out[k] ^= psyn[k];
    return VORN_ERR_NONE;
  }
  bool have_q = read_stripe(data, read, ndata + 1, tmp.get(), size);
  if (!have_q || (other != count && !have_p))
    return vorn_error(VORN_ERR_READ_ERROR, N_("too many missing RAID-6 stripes"));

  // Q + the other data stripes' Q terms = 2^want D (+ 2^other D_other).
  for (vorn_size_t k = 0; k < size; k++)
    tmp[k] ^= qsyn[k];
  if (other == count) {
    vorn_memmove(out, tmp.get(), size);
    mul(out, inverse(pow2(want)), size);
    return VORN_ERR_NONE;
  }
  // With Pxy = P + the others' P terms = D_w + D_o and Qxy as above:
  // D_w = (Qxy + 2^o Pxy) / (2^w + 2^o).
  for (vorn_size_t k = 0; k < size; k++)
    out[k] ^= psyn[k];
  mul_add(tmp.get(), out, pow2(other), size);
  vorn_memmove(out, tmp.get(), size);
  mul(out, inverse((uint8_t)(pow2(want) ^ pow2(other))), size);
  return VORN_ERR_NONE;
}

VORN_MOD_INIT(raid6rec) {}
VORN_MOD_FINI(raid6rec) {}
