// SPDX-License-Identifier: GPL-3.0-or-later
// Inflate throughput: the deflate data of each gzip file given decoded from
// memory by vorn_deflate_decompress and by zlib's inflate (raw deflate, no
// checksum on either side), best of several runs; prints both speeds and
// their ratio. The files after -open are opened through the gzip filter
// instead: the time an open takes beside the time reading the whole file
// takes (opening counts the decoded size without copying what matches
// expand to).
//
//   inflate_bench [-n RUNS] FILE.gz... [-open FILE.gz...]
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
#include <vorn/file.h>
#include <vorn/mm.h>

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

// The file's bytes as an open file, for the filter to wrap.
struct memfile {
  const std::vector<char> *bytes;
};

vorn_ssize_t memfile_read(vorn_file_t file, char *buf, vorn_size_t len) {
  auto *m = (memfile *)file->data;
  memcpy(buf, m->bytes->data() + file->offset, len);
  return (vorn_ssize_t)len;
}

vorn_err_t memfile_close(vorn_file_t file) {
  delete (memfile *)file->data;
  file->data = nullptr;
  return VORN_ERR_NONE;
}

struct vorn_fs memfile_fs = {
    .name = "benchmem",
    .fs_read = memfile_read,
    .fs_close = memfile_close,
};

vorn_file_t open_gz(const std::vector<char> &bytes) {
  vorn_file_t f = (vorn_file_t)vorn_zalloc(sizeof(*f));
  f->fs = &memfile_fs;
  f->size = bytes.size();
  f->data = new memfile{&bytes};
  return vorn_file_filters[VORN_FILE_FILTER_GZIO](f, VORN_FILE_TYPE_CAT);
}

// Opening through the filter beside reading everything; false on a failure.
bool bench_open(const char *name, const std::vector<char> &g, int runs) {
  double best_open = 1e9, best_read = 1e9;
  vorn_off_t size = 0;
  std::vector<char> buf(1 << 20);
  for (int r = 0; r < runs; r++) {
    double t0 = now();
    vorn_file_t f = open_gz(g);
    double t1 = now();
    if (!f || f->fs == &memfile_fs) {
      fprintf(stderr, "%s: not opened as a gzip file: %s\n", name, vorn_errmsg);
      return false;
    }
    size = f->size;
    vorn_ssize_t n;
    while ((n = vorn_file_read(f, buf.data(), buf.size())) > 0)
      ;
    double t2 = now();
    (void)vorn_file_close(f);  // the bench ends either way
    if (n < 0) {
      fprintf(stderr, "%s: %s\n", name, vorn_errmsg);
      return false;
    }
    best_open = std::min(best_open, t1 - t0);
    best_read = std::min(best_read, t2 - t1);
  }
  printf("%s: %.1f MiB out of %.1f MiB: open %.1f ms, reading it all %.1f ms\n", name,
         size / 1048576.0, g.size() / 1048576.0, best_open * 1e3, best_read * 1e3);
  return true;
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
  bool open_mode = false;
  for (; i < argc; i++) {
    if (strcmp(argv[i], "-open") == 0) {
      open_mode = true;
      continue;
    }
    std::ifstream f(argv[i], std::ios::binary);
    std::vector<char> g((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (open_mode) {
      if (!bench_open(argv[i], g, runs))
        status = 1;
      continue;
    }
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
