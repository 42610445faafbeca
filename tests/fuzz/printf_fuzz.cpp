// SPDX-License-Identifier: GPL-3.0-or-later
// The formatting engine with formats from the input. Every argument is a
// pointer to a valid string in the kernel heap, which lies below 2 GiB, so
// whatever kind of argument a conversion takes ("%d" reads an int, "%s" a
// pointer), the value it gets is that same pointer: mixed conversions on one
// position ("%1$d %1$s") still only see valid strings. Formats with more
// conversions than arguments, or with numbers of more than three digits (whose
// widths only make the output long), are skipped.
#include "fuzz/fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

constexpr int NARGS = 48;
char *strings[NARGS];

#define A(i) strings[i]
#define ARGS \
  A(0), A(1), A(2), A(3), A(4), A(5), A(6), A(7), A(8), A(9), A(10), A(11), \
  A(12), A(13), A(14), A(15), A(16), A(17), A(18), A(19), A(20), A(21), A(22), A(23), \
  A(24), A(25), A(26), A(27), A(28), A(29), A(30), A(31), A(32), A(33), A(34), A(35), \
  A(36), A(37), A(38), A(39), A(40), A(41), A(42), A(43), A(44), A(45), A(46), A(47)

bool usable(const std::string &fmt) {
  int percents = 0, digits = 0;
  for (char c : fmt) {
    if (c == '%')
      percents++;
    digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
    if (digits > 3)
      return false;
  }
  return percents <= NARGS;
}

[[noreturn]] void fail(const char *what, size_t cap) {
  fprintf(stderr, "printf_fuzz: %s (buffer of %zu)\n", what, cap);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  static const char *const texts[] = {"", "a", "hello world", "%s%d%", "\xc3\xa9\xe2\x82\xac",
                                      "tab\there"};
  for (int i = 0; i < NARGS; i++) {
    std::string t = i == 7 ? std::string(300, 'x') : texts[i % (sizeof texts / sizeof *texts)];
    strings[i] = vorn_strdup(t.c_str());
    if (!strings[i] || (uintptr_t)strings[i] >= 0x80000000u) {
      fprintf(stderr, "printf_fuzz: argument strings must lie below 2 GiB\n");
      abort();
    }
  }
  return 0;
}

VORN_FUZZ_TARGET(4 << 10) {
  std::string fmt = vorn_fuzz::text(data, size);
  fmt = fmt.c_str();  // the engine sees the text up to the first NUL
  if (!usable(fmt))
    return;

  // The whole text, measured in a buffer that surely holds it.
  std::vector<char> big(1 << 20);
  int total = vorn_snprintf(big.data(), big.size(), fmt.c_str(), ARGS);
  if (total < 0 || (size_t)total >= big.size() || big[total] != '\0')
    fail("bad length", big.size());

  // Shorter buffers get the same text cut short, NUL-terminated, and never a
  // byte written past their end (each is allocated to its exact size).
  static const size_t caps[] = {1, 2, 7, 64, 255, 256, 257};
  for (size_t cap : caps) {
    char *buf = (char *)malloc(cap);
    int n = vorn_snprintf(buf, cap, fmt.c_str(), ARGS);
    size_t want = (size_t)total < cap - 1 ? (size_t)total : cap - 1;
    if (n < 0 || (size_t)n != want || buf[n] != '\0' || memcmp(buf, big.data(), want) != 0)
      fail("truncated text differs", cap);
    free(buf);
  }
  if (vorn_snprintf(nullptr, 0, fmt.c_str(), ARGS) != 0)
    fail("a zero-sized buffer got text", 0);

  char *s = vorn_xasprintf(fmt.c_str(), ARGS);
  if (s) {
    if (memcmp(s, big.data(), (size_t)total + 1) != 0)
      fail("allocated text differs", (size_t)total);
    vorn_free(s);
  }
  (void)vorn_printf(fmt.c_str(), ARGS);
}
