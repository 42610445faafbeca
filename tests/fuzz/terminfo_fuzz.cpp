// SPDX-License-Identifier: GPL-3.0-or-later
// The terminfo key decoder and parameter language. An input whose first byte
// is even is what a terminal sends down the line: every byte is decoded
// into key codes until the line is drained, which must take at most one key
// per byte, keep the pending queue in bounds, give only codes a terminal can
// produce, and give back every byte of input without a sequence unchanged.
// An odd first byte makes the rest a capability string, expanded with two
// parameters taken from the second and third bytes into a small buffer.
#include "fuzz/fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <vorn/mod/terminfo.h>
#include <vorn/term.h>

namespace {

struct line {
  const uint8_t *data;
  size_t size, pos;
};
line current;

int read_byte(vorn_term_input *) {
  if (current.pos >= current.size)
    return -1;
  return current.data[current.pos++];
}

bool plausible(int key) {
  if (key > 0 && key <= 0xff)
    return true;
  if ((key & ~0xff) == VORN_TERM_CTRL)
    return (key & 0xff) >= 0x60 && (key & 0xff) < 0x80;
  if (key & ~(VORN_TERM_EXTENDED | 0xff))
    return false;
  int scan = key & 0xff;
  return (key & VORN_TERM_EXTENDED) &&
         ((scan >= 0x3b && scan <= 0x44) || scan == 0x57 || scan == 0x58 ||
          (scan >= 0x47 && scan <= 0x53));
}

void decode(const uint8_t *data, size_t size) {
  vorn_terminfo_input_state st = {};
  st.readkey = read_byte;
  vorn_term_input term = {};
  term.name = "fuzz";
  term.data = &st;
  current = {data, size, 0};
  if (vorn_terminfo_input_init(&term) != VORN_ERR_NONE)
    abort();
  st.wait_ms = 0;  // no waiting for more bytes: the input is all there is
  bool plain = memchr(data, 0x1b, size) == nullptr && memchr(data, 0x9b, size) == nullptr;
  size_t keys = 0;
  for (;;) {
    int key = vorn_terminfo_getkey(&term);
    if (st.npending < 0 || st.npending > VORN_TERMINFO_PENDING)
      abort();
    if (key == 0) {
      if (current.pos < current.size || st.npending)
        abort();  // a key was lost: 0 only when the line is drained
      break;
    }
    if (!plausible(key))
      abort();
    if (plain) {
      int b = data[keys];
      int want = b == 0x7f ? '\b'
                 : (b < 0x20 && b != '\b' && b != '\t' && b != '\n' && b != '\r')
                     ? VORN_TERM_CTRL | (b + 0x60)
                     : b;
      if (key != want)
        abort();
    }
    if (++keys > size)
      abort();  // more keys than bytes: something is decoded twice
  }
}

void expand(const uint8_t *data, size_t size) {
  long params[2] = {size > 1 ? (long)(int8_t)data[1] * 37 : 0, size > 2 ? (long)data[2] : 0};
  std::string cap = size > 3 ? std::string((const char *)data + 3, size - 3) : std::string();
  cap = cap.substr(0, cap.find('\0'));
  char buf[48];
  memset(buf, 'Z', sizeof buf);
  int n = vorn_terminfo_tparm(buf, sizeof buf, cap.c_str(), params, 2);
  if (n < -1 || n >= (int)sizeof buf)
    abort();
  if (n >= 0 && strlen(buf) != (size_t)n)
    abort();
  if (n < 0 && buf[0] != 0)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(4096) {
  if (size == 0)
    return;
  if (data[0] & 1)
    expand(data, size);
  else
    decode(data + 1, size - 1);
}
