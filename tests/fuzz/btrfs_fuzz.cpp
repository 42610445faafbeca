// SPDX-License-Identifier: GPL-3.0-or-later
// The Btrfs driver on the input as a volume: every directory listed, every file
// opened and read, label and uuid, and the subvolume commands. Checksums are
// not verified: mutated blocks would stop at them, before the parsers.
#include "fuzz/fuzz.h"
#include "unit/harness.h"

namespace btrfs {
extern bool test_skip_checksums;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  btrfs::test_skip_checksums = true;
  return 0;
}

VORN_FUZZ_TARGET(1 << 20) {
  std::string disk = vorn_fuzz::put_disk(data, size);
  vorn_fuzz::walk_fs(disk, "btrfs");
  for (const char *cmd : {"btrfs-info ", "btrfs-list-subvols ", "btrfs-get-default-subvol "})
    (void)vorn_test::run((cmd + disk).c_str());
}
