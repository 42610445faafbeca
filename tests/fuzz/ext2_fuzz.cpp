// SPDX-License-Identifier: GPL-3.0-or-later
// The ext2 driver on the input as a volume: every directory listed, every
// file (and every link) opened and read, label, uuid and time; and paths that
// go through links, "..", and a directory that may name itself.
#include "fuzz/fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <vorn/device.h>
#include <vorn/file.h>
#include <vorn/mm.h>

namespace {

vorn_fs_t ext2() {
  for (vorn_fs_t f = vorn_fs_list; f; f = f->next)
    if (strcmp(f->name, "ext2") == 0)
      return f;
  abort();
}

int ignore_entry(const char *, const vorn_dirhook_info *, void *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(1 << 20) {
  const std::string disk = vorn_fuzz::put_disk(data, size);
  vorn_fuzz::walk_fs(disk, "ext2");
  vorn_device_t dev = vorn_device_open(disk.c_str());
  if (!dev)
    return;
  static const char *const paths[] = {"/boot/up", "/abs", "/loop1", "/many/../boot/big.txt",
                                      "/d/e/f/deep.txt", "/d/e/f/../../e/f/deep.txt",
                                      "/rel/x", "/l60"};
  for (const char *p : paths) {
    vorn_file_t file = (vorn_file_t)vorn_zalloc(sizeof(*file));
    if (!file)
      break;
    file->device = dev;
    file->fs = ext2();
    if (file->fs->fs_open(file, p) == VORN_ERR_NONE) {
      char buf[4096];
      vorn_fuzz::ignore(vorn_file_read(file, buf, sizeof(buf)));
      (void)file->fs->fs_close(file);
    }
    vorn_free(file);
    vorn_errno = VORN_ERR_NONE;
  }
  (void)ext2()->fs_dir(dev, "/d/e/f/../..", ignore_entry, nullptr);
  vorn_errno = VORN_ERR_NONE;
  (void)vorn_device_close(dev);  // gives the pending error, looked at already
}
