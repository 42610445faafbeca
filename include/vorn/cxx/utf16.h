// SPDX-License-Identifier: GPL-3.0-or-later
// UTF-16 to UTF-8, for the names that filesystems and the firmware store in
// UTF-16 (little- or big-endian, aligned or not: the caller reads the units).
#pragma once

#include <vorn/types.h>

namespace vorn {

// Worst case UTF-8 bytes per UTF-16 unit: 3 (a surrogate pair takes 4 bytes
// for 2 units).
constexpr vorn_size_t utf8_per_utf16_unit = 3;

// Writes the UTF-8 form of code point c at out; returns the end.
inline char *put_utf8(char *out, uint32_t c) {
  if (c < 0x80) {
    *out++ = (char)c;
  } else if (c < 0x800) {
    *out++ = (char)(0xc0 | c >> 6);
    *out++ = (char)(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    *out++ = (char)(0xe0 | c >> 12);
    *out++ = (char)(0x80 | ((c >> 6) & 0x3f));
    *out++ = (char)(0x80 | (c & 0x3f));
  } else {
    *out++ = (char)(0xf0 | c >> 18);
    *out++ = (char)(0x80 | ((c >> 12) & 0x3f));
    *out++ = (char)(0x80 | ((c >> 6) & 0x3f));
    *out++ = (char)(0x80 | (c & 0x3f));
  }
  return out;
}

// Appends the UTF-8 form of n UTF-16 units at out (room for
// utf8_per_utf16_unit bytes a unit) and returns the end; unit(i) gives unit i.
// A surrogate pair is one character; an unpaired surrogate becomes "?". With
// stop_at_nul a NUL unit ends the text. map(c) may replace each unit before
// it is decoded (a filesystem's own separator, say).
template <typename UnitAt, typename Map>
char *utf16_to_utf8(char *out, vorn_size_t n, UnitAt unit, bool stop_at_nul, Map map) {
  for (vorn_size_t i = 0; i < n; i++) {
    uint32_t c = map((uint32_t)unit(i));
    if (stop_at_nul && c == 0)
      break;
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
      uint32_t lo = unit(i + 1);
      if (lo >= 0xdc00 && lo <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
        i++;
      }
    }
    if (c >= 0xd800 && c <= 0xdfff)
      c = '?';
    out = put_utf8(out, c);
  }
  return out;
}

template <typename UnitAt>
char *utf16_to_utf8(char *out, vorn_size_t n, UnitAt unit, bool stop_at_nul = false) {
  return utf16_to_utf8(out, n, unit, stop_at_nul, [](uint32_t c) { return c; });
}

}  // namespace vorn
