// SPDX-License-Identifier: GPL-3.0-or-later
// LVM2 physical volumes: the label, the physical volume header, the metadata
// area header, the circular buffer and the text metadata parser, then reads
// of every logical volume the text describes (seeds: the first 64 KiB of the
// fixtures' physical volumes, their metadata area shrunk to fit).
#include "fuzz/volume.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz_volume::init();
  return 0;
}

VORN_FUZZ_TARGET(1 << 17) { vorn_fuzz_volume::scan_and_read(data, size); }
