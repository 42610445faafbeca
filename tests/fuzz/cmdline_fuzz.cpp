// SPDX-License-Identifier: GPL-3.0-or-later
// The rescue shell's command-line splitter: the first line of the input is
// the command line, each further line is what the line reader hands over when
// a quote, escape or variable is left open. A few variables are set for the
// expansions to find.
#include "fuzz/fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/parser.h>

namespace {

struct lines {
  std::vector<std::string> rest;
  size_t next = 0;
};

vorn_err_t get_line(char **line, int, void *data) {
  auto *l = (lines *)data;
  *line = nullptr;
  if (l->next >= l->rest.size())
    return VORN_ERR_NONE;
  *line = vorn_strdup(l->rest[l->next++].c_str());
  return *line ? VORN_ERR_NONE : vorn_errno;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  // The variables the inputs expand; without them the target tests less.
  if (vorn_env_set("a", "one two") != VORN_ERR_NONE || vorn_env_set("empty", "") != VORN_ERR_NONE ||
      vorn_env_set("q", "\"'\\$x") != VORN_ERR_NONE ||
      vorn_env_set("long", std::string(3000, 'L').c_str()) != VORN_ERR_NONE)
    abort();
  return 0;
}

VORN_FUZZ_TARGET(16 << 10) {
  std::string text = vorn_fuzz::text(data, size);
  lines l;
  size_t start = 0;
  std::string first;
  bool have_first = false;
  for (;;) {
    size_t nl = text.find('\n', start);
    size_t len = nl == std::string::npos ? std::string::npos : nl - start;
    std::string piece = text.substr(start, len);
    if (!have_first) {
      first = piece;
      have_first = true;
    } else {
      l.rest.push_back(piece);
    }
    if (nl == std::string::npos)
      break;
    start = nl + 1;
  }

  int argc = 0;
  char **argv = nullptr;
  if (vorn_parser_split_cmdline(first.c_str(), get_line, &l, &argc, &argv) != VORN_ERR_NONE)
    return;
  if (argc < 0 || !argv || argv[argc] != nullptr) {
    fprintf(stderr, "cmdline_fuzz: bad argument vector (argc %d)\n", argc);
    abort();
  }
  // Every word is read, so that a word running past the block is caught.
  size_t total = 0;
  for (int i = 0; i < argc; i++)
    total += strlen(argv[i]);
  (void)total;
  if (argc)
    vorn_free(argv[0]);
  vorn_free(argv);
}
