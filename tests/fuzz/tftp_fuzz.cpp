// SPDX-License-Identifier: GPL-3.0-or-later
// The TFTP option acknowledgement check with options from the input, and the
// read request built for the input as a file name. Accepted values must be
// the ones the client can use.
#include "fuzz/fuzz.h"

#include <stdlib.h>

#include <string>

#include "netboot/tftp_proto.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(4096) {
  vorn_tftp::options o;
  char why[96];
  if (vorn_tftp::parse_oack(data, size, &o, why, sizeof why) == VORN_ERR_NONE) {
    if (o.blksize < vorn_tftp::min_blksize || o.blksize > vorn_tftp::ask_blksize ||
        o.windowsize < 1 || o.windowsize > vorn_tftp::ask_windowsize ||
        o.tsize > 0x7fffffffffffffffULL)
      abort();
  }
  std::string name = vorn_fuzz::text(data, size);
  uint8_t req[600];
  vorn_size_t n = vorn_tftp::build_request(req, sizeof req, name.c_str());
  if (n > sizeof req || (n && (req[0] != 0 || req[1] != vorn_tftp::RRQ || req[n - 1] != 0)))
    abort();
}
