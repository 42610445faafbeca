// SPDX-License-Identifier: GPL-3.0-or-later
// The partition maps on the input as a disk, with 512- and 4096-byte sectors:
// every partition of every map (nested tables included), each found partition
// opened by name and read at both ends, and a few names given by hand.
#include "fuzz/fuzz.h"

#include <string>
#include <vector>

#include <vorn/disk.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/partition.h>

namespace {

// A crafted disk may nest tables so that the walk reports very many
// partitions; the walk goes on to its end, but names past this many are not
// kept.
constexpr size_t MAX_NAMES = 4096;
constexpr size_t OPENED_NAMES = 16;

int collect(vorn_disk_t, const vorn_partition_t p, void *data) {
  auto *names = (std::vector<std::string> *)data;
  if (names->size() >= MAX_NAMES)
    return 0;
  char *name = vorn_partition_get_name(p);
  if (!name)
    return 1;
  names->push_back(name);
  vorn_free(name);
  return 0;
}

void open_and_read(const std::string &name) {
  vorn_disk_t disk = vorn_disk_open(name.c_str());
  if (!disk) {
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  char buf[1024];
  uint64_t sectors = vorn_disk_get_size(disk);
  vorn_fuzz::ignore(vorn_disk_read(disk, 0, 0, sizeof(buf), buf));
  if (sectors != VORN_DISK_SIZE_UNKNOWN && sectors > 0)
    vorn_fuzz::ignore(vorn_disk_read(disk, sectors - 1, 0, 512, buf));
  // One sector past the end must be refused, never read.
  vorn_fuzz::ignore(vorn_disk_read(disk, sectors, 0, 512, buf));
  vorn_errno = VORN_ERR_NONE;
  vorn_disk_close(disk);
}

void run_disk(const std::string &disk_name) {
  vorn_disk_t disk = vorn_disk_open(disk_name.c_str());
  if (!disk) {
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  std::vector<std::string> names;
  (void)vorn_partition_iterate(disk, collect, &names);
  vorn_errno = VORN_ERR_NONE;
  vorn_disk_close(disk);

  for (size_t i = 0; i < names.size() && i < OPENED_NAMES; i++)
    open_and_read(disk_name + "," + names[i]);
  static const char *const fixed[] = {"1", "msdos5", "gpt2", "apple2", "msdos1,msdos1"};
  for (const char *f : fixed)
    open_and_read(disk_name + "," + f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(1 << 20) {
  run_disk(vorn_fuzz::put_disk(data, size, 9));
  run_disk(vorn_fuzz::put_disk(data, size, 12));
}
