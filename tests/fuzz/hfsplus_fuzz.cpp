// SPDX-License-Identifier: GPL-3.0-or-later
// The HFS+ driver on the input as a volume (HFS+, HFSX or an HFS wrapper):
// every directory listed through the catalog B-tree, every file opened and
// read through its extents and the extents-overflow tree, label, uuid and
// modification time.
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(1 << 20) {
  vorn_fuzz::walk_fs(vorn_fuzz::put_disk(data, size), "hfsplus");
}
