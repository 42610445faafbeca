// SPDX-License-Identifier: GPL-3.0-or-later
// The zstd decompressor (module zstd, built from the zstd library).
#pragma once

#include <vorn/types.h>

typedef struct vorn_zstd_dctx *vorn_zstd_dctx_t;

// A decompression context, or null when memory runs out (no error is set).
VORN_API vorn_zstd_dctx_t vorn_zstd_create_dctx(void);
// Frees a context; null is ignored.
VORN_API void vorn_zstd_free_dctx(vorn_zstd_dctx_t dctx);
// Decodes the first zstd frame in src[0, src_len) (bytes after it are
// ignored) into dst (dst_cap bytes): the count produced, or -1 when the data
// is damaged or does not fit (no error is set: the callers word it).
VORN_API vorn_ssize_t vorn_zstd_decompress(vorn_zstd_dctx_t dctx, void *dst, vorn_size_t dst_cap,
                                           const void *src, vorn_size_t src_len);
