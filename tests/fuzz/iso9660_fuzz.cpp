// SPDX-License-Identifier: GPL-3.0-or-later
// The ISO 9660 driver on the input as an image, on a disk of 512-byte sectors
// and on one of 2048-byte sectors as a CD drive has: every directory listed
// (Rock Ridge, Joliet or plain names, continuation areas), every file opened
// and read across its extents, label, uuid and time; and paths through
// symbolic links and "..".
#include "fuzz/fuzz.h"

#include <stdlib.h>
#include <string.h>

#include <vorn/device.h>
#include <vorn/file.h>
#include <vorn/mm.h>

namespace {

vorn_fs_t iso9660() {
  for (vorn_fs_t f = vorn_fs_list; f; f = f->next)
    if (strcmp(f->name, "iso9660") == 0)
      return f;
  abort();
}

void open_paths(const std::string &disk) {
  vorn_device_t dev = vorn_device_open(disk.c_str());
  if (!dev) {
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  // The names the seeds use: links relative, absolute, to a directory and in
  // a circle, and plain names in upper case.
  static const char *const paths[] = {"/link",        "/dirlink/big.txt", "/boot/up",
                                      "/loop-a",      "/BOOT/SUB/BIG.TXT", "/many/../hello.txt",
                                      "/multi/part1"};
  for (const char *p : paths) {
    vorn_file_t file = (vorn_file_t)vorn_zalloc(sizeof(*file));
    if (!file)
      break;
    file->device = dev;
    file->fs = iso9660();
    if (file->fs->fs_open(file, p) == VORN_ERR_NONE) {
      char buf[4096];
      vorn_fuzz::ignore(vorn_file_read(file, buf, sizeof(buf)));
      (void)file->fs->fs_close(file);
    }
    vorn_free(file);
    vorn_errno = VORN_ERR_NONE;
  }
  vorn_fuzz::ignore(vorn_device_close(dev));
  vorn_errno = VORN_ERR_NONE;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  vorn_fuzz::boot();
  return 0;
}

VORN_FUZZ_TARGET(1 << 20) {
  for (unsigned log : {9u, 11u}) {
    const std::string disk = vorn_fuzz::put_disk(data, size, log);
    vorn_fuzz::walk_fs(disk, "iso9660");
    open_paths(disk);
  }
}
