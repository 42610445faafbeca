// SPDX-License-Identifier: GPL-3.0-or-later
// Replays fuzz inputs without libFuzzer: every file named on the command line,
// and every file below every folder named there, goes through the target's
// LLVMFuzzerTestOneInput once. Missing paths are skipped (a target may have no
// committed seeds yet). Any crash or sanitizer report ends the process.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"

namespace {

void collect(const std::string &path, std::vector<std::string> *files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return;
  if (S_ISREG(st.st_mode)) {
    files->push_back(path);
    return;
  }
  if (!S_ISDIR(st.st_mode))
    return;
  DIR *d = opendir(path.c_str());
  if (!d)
    return;
  std::vector<std::string> names;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n[0] != '.')
      names.push_back(n);
  }
  closedir(d);
  // A fixed order, so that a failure reproduces the same way.
  std::sort(names.begin(), names.end());
  for (const std::string &n : names)
    collect(path + "/" + n, files);
}

std::vector<uint8_t> read_all(const std::string &path) {
  std::vector<uint8_t> bytes;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f)
    return bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

}  // namespace

int main(int argc, char **argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++)
    collect(argv[i], &files);
  for (const std::string &f : files) {
    std::vector<uint8_t> bytes = read_all(f);
    fprintf(stderr, "replay: %s (%zu bytes)\n", f.c_str(), bytes.size());
    // A copy of exactly the file's size, so that reads past the end are caught.
    uint8_t *copy = (uint8_t *)malloc(bytes.size() ? bytes.size() : 1);
    if (!copy)
      abort();
    std::copy(bytes.begin(), bytes.end(), copy);
    LLVMFuzzerTestOneInput(copy, bytes.size());
    free(copy);
  }
  printf("replayed %zu inputs\n", files.size());
  return 0;
}
