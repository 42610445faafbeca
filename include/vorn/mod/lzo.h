// SPDX-License-Identifier: GPL-3.0-or-later
// The LZO1X decompressor of module lzofilter (liblzo2's safe decompressor),
// for lzop files and Btrfs extents.
#pragma once

#include <vorn/types.h>

// Decode the LZO1X data in[0, in_len) into out, which holds *out_len bytes;
// *out_len becomes the count produced. 0 when the data decoded completely and
// fitted, otherwise VORN_ERR_BAD_COMPRESSED_DATA (no message: the callers word
// it for their format). Never reads or writes outside the two buffers.
VORN_API int vorn_lzo1x_decompress(const uint8_t *in, vorn_size_t in_len, uint8_t *out,
                                   vorn_size_t *out_len);
