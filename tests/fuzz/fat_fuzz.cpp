// SPDX-License-Identifier: GPL-3.0-or-later
// The FAT driver on the input as a volume: every directory listed, every file
// opened and read (and found again by the name it was listed under), label
// and uuid.
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(1 << 20) {
  vorn_fuzz::walk_limits limits;
  limits.check_lookup = true;
  vorn_fuzz::walk_fs(vorn_fuzz::put_disk(data, size), "fat", limits);
}
