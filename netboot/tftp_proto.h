// SPDX-License-Identifier: GPL-3.0-or-later
// TFTP messages (RFC 1350) with options (RFC 2347: blksize RFC 2348, tsize
// RFC 2349, windowsize RFC 7440): the read request the client sends and the
// option acknowledgement it checks. Header-only: the tftp module and its
// tests and fuzz target share it; nothing here is exported.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/misc.h>

namespace vorn_tftp {

enum opcode : uint16_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5, OACK = 6 };

// What the client asks for: the block size the network module has always
// used, and a window of blocks per acknowledgement where the server agrees.
constexpr uint32_t ask_blksize = 1024;
constexpr uint32_t ask_windowsize = 16;
// The limits RFC 2348 and RFC 7440 give.
constexpr uint32_t min_blksize = 8, max_blksize = 65464;

// What an option acknowledgement settled; blksize 512 and windowsize 1
// (lockstep) are the values of a server that left the option out.
struct options {
  uint64_t tsize = 0;
  bool has_tsize = false;
  uint32_t blksize = 512;
  uint32_t windowsize = 1;
};

// The first NUL in [p, p + n), or null.
static inline const uint8_t *find_nul(const uint8_t *p, vorn_size_t n) {
  for (vorn_size_t i = 0; i < n; i++)
    if (!p[i])
      return p + i;
  return nullptr;
}

// A C-style number (decimal, 0x hexadecimal, 0 octal) that fills all of
// [s, s + n) and is at most max.
static inline bool parse_number(const char *s, vorn_size_t n, uint64_t max, uint64_t *out) {
  if (n == 0)
    return false;
  unsigned base = 10;
  vorn_size_t i = 0;
  if (n > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    i = 2;
  } else if (n > 1 && s[0] == '0') {
    base = 8;
    i = 1;
  }
  uint64_t v = 0;
  for (; i < n; i++) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = (unsigned)(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = (unsigned)(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = (unsigned)(c - 'A' + 10);
    else
      return false;
    if (d >= base || __builtin_mul_overflow(v, (uint64_t)base, &v) ||
        __builtin_add_overflow(v, (uint64_t)d, &v))
      return false;
  }
  if (v > max)
    return false;
  *out = v;
  return true;
}

// Checks and reads the option strings of an OACK (the bytes after its
// opcode): NUL-terminated name and value pairs, names ignoring case, each
// option one the client asked for, at most once, with a value the client can
// use. On failure the result is VORN_ERR_IO and why holds the reason.
static inline vorn_err_t parse_oack(const uint8_t *p, vorn_size_t n, options *out, char *why,
                                    vorn_size_t whylen) {
  options o;
  bool seen_blksize = false, seen_windowsize = false;
  vorn_size_t i = 0;
  while (i < n) {
    const char *name = (const char *)p + i;
    const uint8_t *nul = find_nul(p + i, n - i);
    if (!nul) {
      vorn_snprintf(why, whylen, "an option without its end");
      return VORN_ERR_IO;
    }
    vorn_size_t name_len = (vorn_size_t)(nul - (p + i));
    i += name_len + 1;
    const uint8_t *vnul = i < n ? find_nul(p + i, n - i) : nullptr;
    if (!vnul) {
      vorn_snprintf(why, whylen, "an option without a value");
      return VORN_ERR_IO;
    }
    const char *value = (const char *)p + i;
    vorn_size_t value_len = (vorn_size_t)(vnul - (p + i));
    i += value_len + 1;
    uint64_t v = 0;
    // The value text for messages: at most 20 characters of it.
    int shown = value_len > 20 ? 20 : (int)value_len;
    if (name_len == 5 && vorn_strncasecmp(name, "tsize", 5) == 0) {
      if (o.has_tsize || !parse_number(value, value_len, 0x7fffffffffffffffULL, &v)) {
        vorn_snprintf(why, whylen, "a bad tsize `%.*s'", shown, value);
        return VORN_ERR_IO;
      }
      o.tsize = v;
      o.has_tsize = true;
    } else if (name_len == 7 && vorn_strncasecmp(name, "blksize", 7) == 0) {
      if (seen_blksize || !parse_number(value, value_len, ask_blksize, &v) || v < min_blksize) {
        vorn_snprintf(why, whylen, "a bad blksize `%.*s'", shown, value);
        return VORN_ERR_IO;
      }
      o.blksize = (uint32_t)v;
      seen_blksize = true;
    } else if (name_len == 10 && vorn_strncasecmp(name, "windowsize", 10) == 0) {
      if (seen_windowsize || !parse_number(value, value_len, ask_windowsize, &v) || v < 1) {
        vorn_snprintf(why, whylen, "a bad windowsize `%.*s'", shown, value);
        return VORN_ERR_IO;
      }
      o.windowsize = (uint32_t)v;
      seen_windowsize = true;
    } else {
      vorn_snprintf(why, whylen, "an option it was not asked for");
      return VORN_ERR_IO;
    }
  }
  *out = o;
  return VORN_ERR_NONE;
}

// The read request for name: the name with every run of "//" made one "/",
// "octet", and the options blksize, tsize 0 and windowsize. Its length, or 0
// when it does not fit in cap bytes.
static inline vorn_size_t build_request(uint8_t *buf, vorn_size_t cap, const char *name) {
  vorn_size_t n = 0;
  auto put = [&](const char *s, vorn_size_t len) {
    if (n > cap || len + 1 > cap - n) {
      n = cap + 1;
      return;
    }
    vorn_memmove(buf + n, s, len);
    n += len;
    buf[n++] = 0;
  };
  if (cap < 2)
    return 0;
  buf[0] = 0;
  buf[1] = RRQ;
  n = 2;
  vorn_size_t start = n;
  for (const char *s = name; *s; s++) {
    if (s[0] == '/' && s[1] == '/')
      continue;
    if (n >= cap)
      return 0;
    buf[n++] = (uint8_t)*s;
  }
  if (n == start || n >= cap)
    return 0;
  buf[n++] = 0;
  char num[24];
  put("octet", 5);
  put("blksize", 7);
  vorn_snprintf(num, sizeof num, "%u", ask_blksize);
  put(num, vorn_strlen(num));
  put("tsize", 5);
  put("0", 1);
  put("windowsize", 10);
  vorn_snprintf(num, sizeof num, "%u", ask_windowsize);
  put(num, vorn_strlen(num));
  return n > cap ? 0 : n;
}

// Whether 16-bit block number a comes after b, with wrap-around.
static inline bool block_after(uint16_t a, uint16_t b) { return (int16_t)(uint16_t)(a - b) > 0; }

}  // namespace vorn_tftp
