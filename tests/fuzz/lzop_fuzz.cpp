// SPDX-License-Identifier: GPL-3.0-or-later
// lzop files: the input opened as a file through the lzop filter and read;
// then decoded as bare LZO1X data into a small buffer.
#include "fuzz/fuzz.h"
#include "fuzz/memfile.h"

#include <vector>

#include <vorn/mod/lzo.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(1 << 20) {
  vorn_fuzz::filter_and_read(VORN_FILE_FILTER_LZOPIO, data, size, 4 << 20);
  vorn_fuzz::cleanup();
  static std::vector<uint8_t> out(1 << 16);
  vorn_size_t n = out.size();
  vorn_fuzz::ignore(vorn_lzo1x_decompress(data, size, out.data(), &n));
  n = 4096;
  vorn_fuzz::ignore(vorn_lzo1x_decompress(data, size, out.data(), &n));
}
