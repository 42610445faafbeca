// SPDX-License-Identifier: GPL-3.0-or-later
// The HFS+ driver on the input as a volume (HFS+, HFSX or an HFS wrapper):
// every directory listed through the catalog B-tree, every file opened and
// read through its extents and the extents-overflow tree, label, uuid and
// modification time; then lookups of composed, Hangul and malformed UTF-8
// names, which the driver decomposes before it compares them with every
// entry of the root folder.
#include "fuzz/fuzz.h"

#include <vorn/file.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(1 << 20) {
  const std::string disk = vorn_fuzz::put_disk(data, size);
  vorn_fuzz::walk_fs(disk, "hfsplus");
  for (const char *name : {"/\u00fcn\u00efc\u00f6d\u00e9.txt", "/\ud55c\uad6d\uc5b4",
                           "/\xc3\x28\xe2\x82\xf0\x9f", "/A\u0301\u0323\u0308"}) {
    vorn_file_t f = vorn_file_open(("(" + disk + ")" + name).c_str(), VORN_FILE_TYPE_NONE);
    if (f)
      vorn_fuzz::ignore(vorn_file_close(f));
  }
}
