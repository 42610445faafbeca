// SPDX-License-Identifier: GPL-3.0-or-later
// Unicode character properties for the text layout: lookups in the generated
// tables, combining marks, mirroring, Arabic presentation forms and glyphs.

#include <vorn/mod/normal.h>
#include <vorn/cxx/cpp.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

struct props {
  uint8_t bidi;
  uint8_t comb;
  uint8_t mirrored;
  uint8_t join;
};

uint64_t range_bits(const struct vorn_unicode_compact_range &r) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 6; i++)
    v |= (uint64_t)r.bytes[i] << (8 * i);
  return v;
}
uint32_t range_start(uint64_t v) { return (uint32_t)(v & 0x1fffff); }
uint32_t range_length(uint64_t v) { return (uint32_t)((v >> 21) & 0x1ff); }

// Entries before the all-zero end record; counted once.
vorn_size_t compact_count() {
  static vorn_size_t count = (vorn_size_t)-1;
  if (count == (vorn_size_t)-1) {
    vorn_size_t n = 0;
    while (range_length(range_bits(vorn_unicode_compact[n])) != 0)
      n++;
    count = n;
  }
  return count;
}

props lookup(uint32_t c) {
  c &= 0x1fffff;
  // Plain ASCII letters and digits are the common case and are all defaults
  // apart from what the table lists; the search is cheap either way.
  vorn_size_t lo = 0, hi = compact_count();
  while (lo < hi) {
    vorn_size_t mid = lo + (hi - lo) / 2;
    uint64_t v = range_bits(vorn_unicode_compact[mid]);
    uint32_t start = range_start(v);
    if (c < start) {
      hi = mid;
    } else if (c - start >= range_length(v)) {
      lo = mid + 1;
    } else {
      props p;
      p.bidi = (uint8_t)((v >> 30) & 0x1f);
      p.comb = (uint8_t)((v >> 35) & 0xff);
      p.mirrored = (uint8_t)((v >> 43) & 1);
      p.join = (uint8_t)((v >> 44) & 7);
      return p;
    }
  }
  return props{VORN_BIDI_TYPE_L, 0, 0, VORN_JOIN_TYPE_NONE};
}

}  // namespace

// Canonical combining class (0 for base characters).
uint8_t vorn_unicode_get_comb_type(uint32_t c) { return lookup(c).comb; }

// Bidirectional class, as enum vorn_bidi_type.
uint8_t vorn_unicode_get_bidi_type(uint32_t c) { return lookup(c).bidi; }

// Arabic joining type, as enum vorn_join_type.
uint8_t vorn_unicode_get_join_type(uint32_t c) { return lookup(c).join; }

// Marks drawn on the preceding base: those with a combining class, and the
// non-spacing marks of class 0 (many vowel signs).
int vorn_unicode_is_combining(uint32_t c) {
  props p = lookup(c);
  return p.comb != 0 || p.bidi == VORN_BIDI_TYPE_NSM;
}

// The mirrored counterpart of a character with the mirrored property.
uint32_t vorn_unicode_mirror_code(uint32_t in) {
  uint32_t c = in & 0x1fffff;
  for (const struct vorn_unicode_bidi_pair *p = vorn_unicode_bidi_pairs; p->code; p++) {
    if (p->code == c)
      return p->mirror_code;
    if (p->code > c)
      break;
  }
  return in;
}

// The presentation form the join attributes select. A letter that lacks the
// form (one that joins only to the right has no initial or medial form)
// falls back to the form without the join it cannot make.
uint32_t vorn_unicode_shape_code(uint32_t in, uint8_t attr) {
  uint32_t c = in & 0x1fffff;
  const struct vorn_unicode_arabic_shape *s = vorn_unicode_arabic_shapes;
  for (; s->code && s->code < c; s++) {
  }
  if (s->code != c)
    return in;
  bool prev = (attr & VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_PREV) != 0;
  bool next = (attr & VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_NEXT) != 0;
  uint32_t form = 0;
  if (prev && next)
    form = s->forms[VORN_UNICODE_ARABIC_MEDIAL];
  if (!form && prev && next)
    next = false;
  if (!form && prev)
    form = s->forms[VORN_UNICODE_ARABIC_FINAL];
  if (!form && next)
    form = s->forms[VORN_UNICODE_ARABIC_INITIAL];
  if (!form)
    form = s->forms[VORN_UNICODE_ARABIC_ISOLATED];
  return form ? form : in;
}

// A one-column glyph of one code point.
void vorn_unicode_set_glyph_from_code(struct vorn_unicode_glyph *g, uint32_t code) {
  vorn_memset(g, 0, sizeof *g);
  g->base = code;
  g->estimated_width = 1;
}

// Releases the marks a glyph owns.
void vorn_unicode_destroy_glyph(struct vorn_unicode_glyph *g) {
  if (!g)
    return;
  if (g->ncomb > VORN_UNICODE_GLYPH_INLINE_COMBINING)
    vorn_free(g->combining_ptr);
  g->combining_ptr = nullptr;
  g->ncomb = 0;
}

// Releases an array of glyphs and the marks they own.
void vorn_unicode_destroy_glyphs(struct vorn_unicode_glyph *g, vorn_size_t n) {
  if (!g)
    return;
  for (vorn_size_t i = 0; i < n; i++)
    vorn_unicode_destroy_glyph(&g[i]);
  vorn_free(g);
}

// Copies a glyph; allocated marks are duplicated so that both can be released.
vorn_err_t vorn_unicode_glyph_copy(struct vorn_unicode_glyph *dest,
                                   const struct vorn_unicode_glyph *src) {
  *dest = *src;
  if (src->ncomb <= VORN_UNICODE_GLYPH_INLINE_COMBINING)
    return VORN_ERR_NONE;
  dest->combining_ptr = vorn::zalloc_array<uint32_t>(src->ncomb);
  if (!dest->combining_ptr) {
    dest->ncomb = 0;
    return vorn_errno;
  }
  vorn_memmove(dest->combining_ptr, src->combining_ptr, src->ncomb * sizeof(uint32_t));
  return VORN_ERR_NONE;
}

// Takes in[0] as the base and the combining marks after it (up to 255) into
// one glyph. When the marks cannot be stored the glyph keeps the base alone
// and the marks are still consumed, so that the caller moves on.
vorn_size_t vorn_unicode_aglomerate_comb(const uint32_t *in, vorn_size_t inlen,
                                         struct vorn_unicode_glyph *out) {
  vorn_unicode_set_glyph_from_code(out, 0);
  if (!in || inlen == 0)
    return 0;
  out->base = in[0];
  vorn_size_t n = 1;
  while (n < inlen && n <= 0xff && vorn_unicode_is_combining(in[n]))
    n++;
  vorn_size_t marks = n - 1;
  if (marks == 0)
    return n;
  uint32_t *dest = out->combining_inline;
  if (marks > VORN_UNICODE_GLYPH_INLINE_COMBINING) {
    vorn::error_guard keep;  // printing must not leave an error behind
    dest = vorn::zalloc_array<uint32_t>(marks);
    if (!dest)
      return n;
    out->combining_ptr = dest;
  }
  for (vorn_size_t i = 0; i < marks; i++)
    dest[i] = in[1 + i];
  out->ncomb = (uint8_t)marks;
  return n;
}

// Back from cur over combining marks to their base (never before str).
const uint32_t *vorn_unicode_get_comb_start(const uint32_t *str, const uint32_t *cur) {
  while (cur > str && vorn_unicode_is_combining(*cur))
    cur--;
  return cur;
}

// Forward from cur over combining marks (never beyond end).
const uint32_t *vorn_unicode_get_comb_end(const uint32_t *end, const uint32_t *cur) {
  while (cur < end && vorn_unicode_is_combining(*cur))
    cur++;
  return cur;
}
