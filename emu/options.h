// SPDX-License-Identifier: GPL-3.0-or-later
// Command-line helpers shared by vorn-emu and vorn-fstest.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

// Reports a usage error the GNU way and exits with status 2.
[[noreturn]] static inline void emu_usage_error(const char *program, const std::string &message) {
  fprintf(stderr, "%s: %s\nTry `%s --help' for more information.\n", program, message.c_str(),
          program);
  exit(2);
}

// Takes "--name VALUE" or "--name=VALUE" at argv[*i]; true when argv[*i] is that option.
static inline bool emu_option(const char *program, int argc, char **argv, int *i,
                              const char *name, std::string *value) {
  std::string a = argv[*i], n = name;
  if (a == n) {
    if (*i + 1 >= argc)
      emu_usage_error(program, "option `" + n + "' needs a value");
    *value = argv[++*i];
    return true;
  }
  if (a.compare(0, n.size() + 1, n + "=") == 0) {
    *value = a.substr(n.size() + 1);
    return true;
  }
  return false;
}

// A number in [lo, hi]; a usage error otherwise.
static inline double emu_number(const char *program, const std::string &option,
                                const std::string &text, double lo, double hi) {
  char *end = nullptr;
  double v = strtod(text.c_str(), &end);
  if (text.empty() || *end || !(v >= lo && v <= hi))
    emu_usage_error(program, "option `" + option + "' needs a number from " +
                                 std::to_string((long long)lo) + " to " +
                                 std::to_string((long long)hi) + ", not `" + text + "'");
  return v;
}

// VORN_EMU_STATS set to anything but "" or "0": report the Block I/O reads at
// the end of the run.
static inline bool emu_io_stats_wanted(void) {
  const char *v = getenv("VORN_EMU_STATS");
  return v && *v && !(v[0] == '0' && !v[1]);
}
