// SPDX-License-Identifier: GPL-3.0-or-later
// Walking firmware device paths node by node (kernel-private): shared by the
// path services (efi.cpp) and the text form (devpath_print.cpp).
//
// Device paths come from the firmware and are walked node by node through their
// length fields. A node shorter than its own 4-byte header cannot be stepped
// over, so every walk treats such a node as the end of the path: a malformed
// path never loops and is never read past its last well-formed node.
#pragma once

#include <vorn/cxx/utf16.h>
#include <vorn/efi/efi.h>
#include <vorn/types.h>

namespace vorn::devpath {

inline constexpr vorn_size_t utf8_per_unit = vorn::utf8_per_utf16_unit;

// Appends the UTF-8 form of n little-endian UTF-16 code units at p (which may be
// unaligned). Unpaired surrogates become '?'. Returns the end of the output.
inline char *ucs2_to_utf8(char *out, const uint8_t *p, vorn_size_t n) {
  auto unit = [p](vorn_size_t i) { return p[2 * i] | (uint32_t)p[2 * i + 1] << 8; };
  return vorn::utf16_to_utf8(out, n, unit);
}

inline uint16_t node_length(const vorn_efi_device_path_t *dp) {
  return VORN_EFI_DEVICE_PATH_LENGTH(dp);
}

// A node that cannot be stepped over ends every walk.
inline bool node_malformed(const vorn_efi_device_path_t *dp) { return node_length(dp) < 4; }

inline const vorn_efi_device_path_t *node_next(const vorn_efi_device_path_t *dp) {
  return (const vorn_efi_device_path_t *)((const uint8_t *)dp + node_length(dp));
}

// True for a media file-path node.
inline bool node_is_file(const vorn_efi_device_path_t *dp) {
  return VORN_EFI_DEVICE_PATH_TYPE(dp) == VORN_EFI_MEDIA_DEVICE_PATH_TYPE &&
         dp->subtype == VORN_EFI_FILE_PATH_DEVICE_PATH_SUBTYPE;
}

// The UTF-16 code units of a file-path node's name, without trailing NULs.
inline vorn_size_t file_node_units(const vorn_efi_device_path_t *dp, const uint8_t **name) {
  const uint8_t *p = (const uint8_t *)dp + 4;
  vorn_size_t n = (node_length(dp) - 4) / 2;
  while (n > 0 && p[2 * n - 2] == 0 && p[2 * n - 1] == 0) n--;
  *name = p;
  return n;
}

}  // namespace vorn::devpath
