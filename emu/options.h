// SPDX-License-Identifier: GPL-3.0-or-later
// Command-line and host helpers shared by vorn-emu, vorn-fstest and vorn-check.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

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

// The folder of this program's executable ("." when it cannot be told).
static inline std::string emu_program_dir(void) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    return ".";
  buf[n] = 0;
  std::string p = buf;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// Whether path names a regular file.
static inline bool emu_is_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// This machine's disks: the block devices with a device behind them, as
// /dev/NAME, sorted.
static inline std::vector<std::string> emu_machine_disks(void) {
  std::vector<std::string> out;
  DIR *d = opendir("/sys/block");
  if (!d)
    return out;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name[0] == '.')
      continue;
    struct stat st;
    if (stat(("/sys/block/" + name + "/device").c_str(), &st) == 0)
      out.push_back("/dev/" + name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}
