// SPDX-License-Identifier: GPL-3.0-or-later
// UTF-8 decoding and encoding. Malformed input never stops the decoder: each
// bad sequence becomes "?" and decoding goes on at the byte that broke it.

#include <vorn/mod/normal.h>
#include <vorn/cxx/cpp.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

constexpr uint32_t REPLACEMENT = '?';
constexpr uint32_t MAX_CODE = 0x10ffff;

bool is_surrogate(uint32_t c) { return c >= 0xd800 && c <= 0xdfff; }

// One decoded code point: the value (REPLACEMENT for a bad sequence) and the
// bytes it took (at least 1).
struct decoded {
  uint32_t code;
  vorn_size_t len;
};

// Decodes the sequence at src[0 .. avail). A sequence cut short by the end of
// the input or by a byte that does not continue it is one bad sequence; that
// byte is not consumed.
decoded decode_one(const uint8_t *src, vorn_size_t avail) {
  uint8_t lead = src[0];
  if (lead < 0x80)
    return {lead, 1};

  unsigned need;
  uint32_t code, min;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1, code = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2, code = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3, code = lead & 0x07, min = 0x10000;
  } else {
    // Stray continuation bytes, 0xC0/0xC1 (always overlong) and leads of
    // sequences longer than four bytes.
    return {REPLACEMENT, 1};
  }

  vorn_size_t i = 1;
  for (; i <= need; i++) {
    if (i >= avail || (src[i] & 0xc0) != 0x80)
      return {REPLACEMENT, i};
    code = (code << 6) | (src[i] & 0x3f);
  }
  if (code < min || code > MAX_CODE || is_surrogate(code))
    return {REPLACEMENT, i};
  return {code, i};
}

}  // namespace

// Decodes at most srcsize bytes (or up to the NUL when srcsize is -1) into at
// most destsize code points; a decoded NUL ends the text. *srcend, when given,
// receives the first byte not consumed.
vorn_size_t vorn_utf8_to_ucs4(uint32_t *dest, vorn_size_t destsize, const uint8_t *src,
                              vorn_size_t srcsize, const uint8_t **srcend) {
  vorn_size_t n = 0, pos = 0;
  if (!src) {
    if (srcend)
      *srcend = src;
    return 0;
  }
  bool bounded = srcsize != (vorn_size_t)-1;
  while (n < destsize && (!bounded || pos < srcsize)) {
    if (src[pos] == 0)
      break;
    // Without a size the string's NUL bounds the sequence: any byte past the
    // lead is checked before the next one is looked at.
    vorn_size_t avail = bounded ? srcsize - pos : 4;
    decoded d = decode_one(src + pos, avail);
    dest[n++] = d.code;
    pos += d.len;
  }
  if (srcend)
    *srcend = src + pos;
  return n;
}

// Decodes a NUL-terminated string into a new array; *last_position points
// past the last code point. Returns the count, or -1 with an error.
vorn_ssize_t vorn_utf8_to_ucs4_alloc(const char *msg, uint32_t **unicode_msg,
                                     uint32_t **last_position) {
  *unicode_msg = nullptr;
  if (last_position)
    *last_position = nullptr;
  if (!msg)
    msg = "";
  vorn_size_t len = vorn_strlen(msg);
  // Never more code points than bytes; one more so that the array is never empty.
  uint32_t *out = vorn::zalloc_array<uint32_t>(len + 1);
  if (!out)
    return -1;
  vorn_size_t n = vorn_utf8_to_ucs4(out, len, (const uint8_t *)msg, len, nullptr);
  *unicode_msg = out;
  if (last_position)
    *last_position = out + n;
  return (vorn_ssize_t)n;
}

// Writes code as UTF-8 into [dest, destend): the bytes written, -1 for a code
// point that has no encoding (a surrogate or beyond U+10FFFF), -2 when the
// bytes do not fit.
int vorn_encode_utf8_character(uint8_t *dest, const uint8_t *destend, uint32_t code) {
  if (is_surrogate(code) || code > MAX_CODE)
    return -1;
  int len = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
  if (!dest || !destend || destend < dest || destend - dest < len)
    return -2;
  if (len == 1) {
    dest[0] = (uint8_t)code;
    return 1;
  }
  static const uint8_t lead_bits[] = {0, 0, 0xc0, 0xe0, 0xf0};
  for (int i = len - 1; i > 0; i--) {
    dest[i] = (uint8_t)(0x80 | (code & 0x3f));
    code >>= 6;
  }
  dest[0] = (uint8_t)(lead_bits[len] | code);
  return len;
}

namespace {

vorn_size_t encoded_len(uint32_t code) {
  if (is_surrogate(code) || code > MAX_CODE)
    return 1;  // written as "?"
  return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

}  // namespace

// Bytes the UTF-8 form of size code points takes, without the NUL.
vorn_size_t vorn_get_num_of_utf8_bytes(const uint32_t *src, vorn_size_t size) {
  vorn_size_t total = 0;
  for (vorn_size_t i = 0; i < size; i++)
    total += encoded_len(src[i]);
  return total;
}

// Encodes size code points into dest (destsize bytes, NUL included); code
// points without an encoding become "?". Stops before a character that would
// not fit. Returns the bytes written before the NUL.
vorn_size_t vorn_ucs4_to_utf8(const uint32_t *src, vorn_size_t size, uint8_t *dest,
                              vorn_size_t destsize) {
  if (!dest || destsize == 0)
    return 0;
  uint8_t *p = dest;
  const uint8_t *end = dest + destsize - 1;  // room for the NUL
  for (vorn_size_t i = 0; i < size; i++) {
    int n = vorn_encode_utf8_character(p, end, src[i]);
    if (n == -1)
      n = vorn_encode_utf8_character(p, end, REPLACEMENT);
    if (n < 0)
      break;
    p += n;
  }
  *p = 0;
  return (vorn_size_t)(p - dest);
}

// A new NUL-terminated UTF-8 string of size code points, or null with an error.
char *vorn_ucs4_to_utf8_alloc(const uint32_t *src, vorn_size_t size) {
  vorn_size_t len = vorn_get_num_of_utf8_bytes(src, size), total;
  if (!vorn::add_ok(len, (vorn_size_t)1, &total)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  char *out = (char *)vorn_malloc(total);
  if (!out)
    return nullptr;
  vorn_ucs4_to_utf8(src, size, (uint8_t *)out, total);
  return out;
}

// True when the bytes (srcsize of them, or up to the NUL for -1) are well-formed
// UTF-8 of code points up to U+10FFFF.
int vorn_is_valid_utf8(const uint8_t *src, vorn_size_t srcsize) {
  if (!src)
    return 0;
  bool bounded = srcsize != (vorn_size_t)-1;
  vorn_size_t pos = 0;
  while (bounded ? pos < srcsize : src[pos] != 0) {
    if (src[pos] < 0x80) {
      pos++;
      continue;
    }
    decoded d = decode_one(src + pos, bounded ? srcsize - pos : 4);
    if (d.code == REPLACEMENT)
      return 0;
    pos += d.len;
  }
  return 1;
}
