// SPDX-License-Identifier: GPL-3.0-or-later
// Inflate: the input decoded as raw deflate and as a zlib stream from memory
// (whole and from an offset into a small buffer), then opened as a file
// through the gzip filter and read.
#include "fuzz/fuzz.h"
#include "fuzz/memfile.h"

#include <vector>

#include <vorn/mod/deflate.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

// 64 KiB of deflate data decode to at most 66 MiB: a few tenths of a second.
VORN_FUZZ_TARGET(1 << 16) {
  static std::vector<char> out(1 << 20);
  const char *in = (const char *)data;
  vorn_fuzz::ignore(vorn_deflate_decompress(in, size, 0, out.data(), out.size()));
  vorn_fuzz::ignore(vorn_deflate_decompress(in, size, 40000, out.data(), 100));
  vorn_fuzz::ignore(vorn_zlib_decompress(in, size, 0, out.data(), out.size()));
  vorn_fuzz::cleanup();
  vorn_fuzz::filter_and_read(VORN_FILE_FILTER_GZIO, data, size, 4 << 20);
}
