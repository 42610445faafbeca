// SPDX-License-Identifier: GPL-3.0-or-later
// In-memory inflate of the gzip filter (module gzfilter), for the filesystems
// that store zlib or raw deflate data.
#pragma once

#include <vorn/types.h>

// Decode the zlib stream (2-byte header, deflate data, Adler-32 trailer) in
// input[0, insize), drop the first off bytes of the output and store up to
// outsize bytes in output. The stream is decoded to its end even when the
// output is full, so that a wrong or missing Adler-32 fails the call. The
// count stored (less than outsize when the stream ends first), or -1 with the
// error set. The bytes of output past the count may have been written.
VORN_API vorn_ssize_t vorn_zlib_decompress(const char *input, vorn_size_t insize, vorn_off_t off,
                                           char *output, vorn_size_t outsize);
// The same for a raw deflate stream (no header, no checksum): decoding stops
// once the output is full.
VORN_API vorn_ssize_t vorn_deflate_decompress(const char *input, vorn_size_t insize,
                                              vorn_off_t off, char *output, vorn_size_t outsize);
