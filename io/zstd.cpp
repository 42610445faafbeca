// SPDX-License-Identifier: GPL-3.0-or-later
// The zstd decompressor ("zstd"): the zstd library's decoder behind the few
// calls the filesystems need.

#include <vorn/module.h>
#include <vorn/mod/zstd.h>

// The zstd library (built into this module; the host builds link the -dev library).
extern "C" {
struct ZSTD_DCtx_s;
ZSTD_DCtx_s *ZSTD_createDCtx(void);
vorn_size_t ZSTD_freeDCtx(ZSTD_DCtx_s *dctx);
vorn_size_t ZSTD_decompressDCtx(ZSTD_DCtx_s *dctx, void *dst, vorn_size_t dst_cap,
                                const void *src, vorn_size_t src_size);
vorn_size_t ZSTD_findFrameCompressedSize(const void *src, vorn_size_t src_size);
unsigned ZSTD_isError(vorn_size_t code);
}

// A context is the library's own; vorn_zstd_dctx is only its public name.
vorn_zstd_dctx_t vorn_zstd_create_dctx(void) { return (vorn_zstd_dctx_t)ZSTD_createDCtx(); }

void vorn_zstd_free_dctx(vorn_zstd_dctx_t dctx) {
  if (dctx)
    (void)ZSTD_freeDCtx((ZSTD_DCtx_s *)dctx);
}

vorn_ssize_t vorn_zstd_decompress(vorn_zstd_dctx_t dctx, void *dst, vorn_size_t dst_cap,
                                  const void *src, vorn_size_t src_len) {
  // Only the first frame: what follows it (padding to the sector size on
  // disk) is no zstd data.
  vorn_size_t frame = ZSTD_findFrameCompressedSize(src, src_len);
  if (ZSTD_isError(frame))
    return -1;
  vorn_size_t n = ZSTD_decompressDCtx((ZSTD_DCtx_s *)dctx, dst, dst_cap, src, frame);
  if (ZSTD_isError(n) || (vorn_ssize_t)n < 0)
    return -1;
  return (vorn_ssize_t)n;
}

VORN_MOD_INIT(zstd) {}

VORN_MOD_FINI(zstd) {}
