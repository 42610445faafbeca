// SPDX-License-Identifier: GPL-3.0-or-later
// The HTTP response reader with responses from the input. The first byte
// chooses how the input is cut into pieces (as TCP segments arrive) and
// whether the request was ranged; the rest is the server's bytes. The body
// must never exceed the announced length, and a finished response must
// ignore what follows it.
#include "fuzz/fuzz.h"

#include <stdlib.h>

#include <memory>

#include "netboot/http_proto.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(1 << 16) {
  if (size < 1)
    return;
  uint8_t mode = data[0];
  data++;
  size--;
  size_t step = (size_t)(mode & 15) * 7 + 1;  // 1 to 106 bytes a piece
  bool ranged = mode & 16;
  uint64_t offset = ranged ? (uint64_t)(mode >> 5) * 3 : 0;
  static vorn_http::response r;
  r.start(ranged, offset);
  uint64_t body = 0;
  for (size_t i = 0; i < size; i += step) {
    size_t n = size - i < step ? size - i : step;
    r.feed(data + i, n, [&](const uint8_t *p, vorn_size_t len) {
      // Every span lies inside the piece just fed.
      if (p < data + i || p + len > data + i + n)
        abort();
      body += len;
    });
  }
  if (mode & 128)
    r.end_of_connection();
  if (body != r.delivered())
    abort();
  if (r.error() && !r.message()[0])
    abort();
}
