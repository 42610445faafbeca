// SPDX-License-Identifier: GPL-3.0-or-later
// md RAID members with 0.90 and 1.0/1.1/1.2 superblocks: detection, array
// assembly and reads through every level's mapping, with one member present
// (seeds: the superblock ends of the fixtures' members).
#include "fuzz/volume.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz_volume::init();
  return 0;
}

VORN_FUZZ_TARGET(1 << 17) { vorn_fuzz_volume::scan_and_read(data, size); }
