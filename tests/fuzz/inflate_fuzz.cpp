// SPDX-License-Identifier: GPL-3.0-or-later
// Inflate: the input decoded as raw deflate and as a zlib stream from memory
// (whole and from an offset into a small buffer, which must agree: the first
// decodes straight into the output, the second through the window), then
// opened as a file through the gzip filter and read.
#include "fuzz/fuzz.h"
#include "fuzz/memfile.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include <vorn/mod/deflate.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

// 64 KiB of deflate data decode to at most 66 MiB: a few tenths of a second.
VORN_FUZZ_TARGET(1 << 16) {
  static std::vector<char> out(1 << 20);
  char part[100];
  const char *in = (const char *)data;
  vorn_ssize_t whole = vorn_deflate_decompress(in, size, 0, out.data(), out.size());
  vorn_ssize_t n = vorn_deflate_decompress(in, size, 40000, part, sizeof(part));
  if (whole >= 40000 + (vorn_ssize_t)sizeof(part) &&
      (n != (vorn_ssize_t)sizeof(part) || memcmp(part, out.data() + 40000, sizeof(part)) != 0))
    abort();
  vorn_fuzz::ignore(vorn_zlib_decompress(in, size, 0, out.data(), out.size()));
  vorn_fuzz::cleanup();
  vorn_fuzz::filter_and_read(VORN_FILE_FILTER_GZIO, data, size, 4 << 20);
}
