// SPDX-License-Identifier: GPL-3.0-or-later
// Picture decoding speed: each file given (.png, .jpg) loaded as a bitmap by
// the loader's reader (from a memory filesystem) and decoded by the host's
// libpng or libjpeg (from the page cache), best of several runs; prints both
// times in milliseconds and their ratio.
//
//   picture_bench [-n RUNS] FILE...
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "image/pictures.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

bool ends_with(const std::string &s, const char *tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = 5;
  int i = 1;
  if (argc > 2 && strcmp(argv[1], "-n") == 0) {
    runs = atoi(argv[2]);
    i = 3;
  }
  vorn_test::machine_options o;
  vorn_test::boot(o);
  pictures::fs().register_all();
  printf("%-28s %10s %10s %8s\n", "file", "vorn ms", "host ms", "ratio");
  for (; i < argc; i++) {
    std::string file = argv[i];
    bool png = ends_with(file, ".png");
    std::string base = file.substr(file.rfind('/') + 1);
    std::string path = pictures::serve(base, vorn_test::read_host(file));
    double best_vorn = 1e9, best_host = 1e9;
    for (int r = 0; r < runs; r++) {
      double t0 = now();
      pictures::image got = pictures::load(path);
      double t1 = now();
      pictures::image ref = png ? pictures::libpng_decode(file) : pictures::libjpeg_decode(file);
      double t2 = now();
      if (!got.error.empty() || !ref.error.empty()) {
        fprintf(stderr, "picture_bench: %s: %s%s\n", file.c_str(), got.error.c_str(), ref.error.c_str());
        return 1;
      }
      best_vorn = t1 - t0 < best_vorn ? t1 - t0 : best_vorn;
      best_host = t2 - t1 < best_host ? t2 - t1 : best_host;
    }
    printf("%-28s %10.2f %10.2f %8.2f\n", base.c_str(), best_vorn * 1e3, best_host * 1e3,
           best_vorn / best_host);
  }
  return 0;
}
