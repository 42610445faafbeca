// SPDX-License-Identifier: GPL-3.0-or-later
// Inflate throughput: the deflate data of each gzip file given decoded from
// memory by vorn_deflate_decompress and by zlib's inflate (raw deflate, no
// checksum on either side), best of several runs; prints both speeds and
// their ratio.
//
//   inflate_bench [-n RUNS] FILE.gz...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <vorn/mod/deflate.h>
#include <vorn/err.h>

#include "unit/harness.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Offset of the deflate data behind a gzip member header, or 0 when the file is no gzip file.
size_t deflate_start(const std::vector<char> &g) {
  if (g.size() < 18 || (uint8_t)g[0] != 0x1f || (uint8_t)g[1] != 0x8b || g[2] != 8)
    return 0;
  uint8_t flags = (uint8_t)g[3];
  size_t p = 10;
  if (flags & 4)
    p += 2 + ((uint8_t)g[10] | (uint8_t)g[11] << 8);
  for (uint8_t f : {(uint8_t)8, (uint8_t)16})
    if (flags & f)
      while (p < g.size() && g[p++])
        ;
  if (flags & 2)
    p += 2;
  return p < g.size() ? p : 0;
}

bool zlib_inflate(const char *in, size_t in_len, char *out, size_t out_len) {
  z_stream z = {};
  if (inflateInit2(&z, -15) != Z_OK)
    return false;
  z.next_in = (Bytef *)in;
  z.avail_in = (uInt)in_len;
  z.next_out = (Bytef *)out;
  z.avail_out = (uInt)out_len;
  int rc = inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return rc == Z_STREAM_END && z.total_out == out_len;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = 5, i = 1;
  if (argc > 2 && strcmp(argv[1], "-n") == 0) {
    runs = atoi(argv[2]);
    i = 3;
  }
  if (i >= argc || runs < 1) {
    fprintf(stderr, "usage: inflate_bench [-n RUNS] FILE.gz...\n");
    return 2;
  }
  vorn_test::boot({.init_all_modules = false});
  vorn_test::init_module("gzfilter");
  int status = 0;
  for (; i < argc; i++) {
    std::ifstream f(argv[i], std::ios::binary);
    std::vector<char> g((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t start = deflate_start(g);
    if (!start) {
      fprintf(stderr, "%s: not a gzip file\n", argv[i]);
      status = 2;
      continue;
    }
    // The size field of the trailer: one member below 4 GiB is assumed.
    size_t size = (uint8_t)g[g.size() - 4] | (uint8_t)g[g.size() - 3] << 8 |
                  (uint8_t)g[g.size() - 2] << 16 | (size_t)(uint8_t)g[g.size() - 1] << 24;
    const char *in = g.data() + start;
    size_t in_len = g.size() - start - 8;
    std::vector<char> a(size), b(size);
    double best_vorn = 1e9, best_zlib = 1e9;
    for (int r = 0; r < runs; r++) {
      double t0 = now();
      vorn_ssize_t n = vorn_deflate_decompress(in, in_len, 0, a.data(), size);
      double t1 = now();
      bool ok = zlib_inflate(in, in_len, b.data(), size);
      double t2 = now();
      if (n != (vorn_ssize_t)size || !ok || a != b) {
        size_t diff = 0;
        while (diff < size && a[diff] == b[diff])
          diff++;
        fprintf(stderr, "%s: the decoders disagree from byte %zu (%ld bytes, zlib %s): %s\n",
                argv[i], diff, (long)n, ok ? "ok" : "failed", vorn_errmsg);
        status = 1;
        break;
      }
      best_vorn = std::min(best_vorn, t1 - t0);
      best_zlib = std::min(best_zlib, t2 - t1);
    }
    if (status == 1)
      continue;
    double mb = size / 1048576.0;
    printf("%s: %.1f MiB out of %.1f MiB: vorn %.0f MiB/s, zlib %.0f MiB/s, ratio %.2f\n", argv[i],
           mb, in_len / 1048576.0, mb / best_vorn, mb / best_zlib, best_zlib / best_vorn);
  }
  return status;
}
