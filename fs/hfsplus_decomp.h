// SPDX-License-Identifier: GPL-3.0-or-later
// The decomposition tables of the HFS+ name lookup, generated at build time
// by tools/gen-hfs-decomp.py. Internal to the hfsplus module (hidden symbols,
// made local when the module is linked).
#pragma once

#include <vorn/types.h>

// A character's full canonical decomposition: count code points from
// vorn_hfsplus_decomp_chars[first].
struct vorn_hfsplus_decomp_entry {
  uint32_t code;
  uint16_t first;
  uint8_t count;
};
// A character with a non-zero canonical combining class.
struct vorn_hfsplus_combining_entry {
  uint32_t code;
  uint8_t ccc;
};

// Both tables are sorted by code point.
extern const struct vorn_hfsplus_decomp_entry vorn_hfsplus_decomp[];
extern const vorn_size_t vorn_hfsplus_decomp_count;
extern const uint32_t vorn_hfsplus_decomp_chars[];
extern const struct vorn_hfsplus_combining_entry vorn_hfsplus_combining[];
extern const vorn_size_t vorn_hfsplus_combining_count;
