// SPDX-License-Identifier: GPL-3.0-or-later
// Shared by the multi-device volume targets (lvm, mdsuper): the input is
// served as the one disk "fuzzvol" that disk iteration offers, so that the
// whole path runs as on a machine: the scan offers it to every detector, the
// volumes it makes are opened by name and read at a few places through their
// segments, and then every group is freed again (they would otherwise live
// for the rest of the process).
#pragma once

#include "fuzz/fuzz.h"

#include <string.h>

#include <vorn/disk.h>
#include <vorn/mod/arraydisk.h>

namespace vorn_fuzz_volume {

inline const uint8_t *input;
inline size_t input_size;
inline unsigned long input_id;

inline int iterate(vorn_disk_dev_iterate_hook_t hook, void *data, vorn_disk_pull_t pull) {
  return pull == VORN_DISK_PULL_NONE && input && hook("fuzzvol", data);
}

inline vorn_err_t open(const char *name, vorn_disk *disk) {
  if (strcmp(name, "fuzzvol") != 0 || !input)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "not the fuzz volume");
  disk->total_sectors = input_size >> 9;
  disk->id = input_id;
  return VORN_ERR_NONE;
}

inline void close(vorn_disk *) {}

inline vorn_err_t read(vorn_disk *, vorn_disk_addr_t sector, vorn_size_t count, char *buf) {
  // The disk layer checks the range against total_sectors; this is a second fence.
  if (sector > (input_size >> 9) || count > (input_size >> 9) - sector)
    return vorn_error(VORN_ERR_OUT_OF_RANGE, "fuzz volume read out of range");
  memcpy(buf, input + (sector << 9), count << 9);
  return VORN_ERR_NONE;
}

inline vorn_disk_dev dev = {
    .name = "fuzzvol",
    .id = 50,
    .iterate = iterate,
    .open = open,
    .close = close,
    .read = read,
    .write = nullptr,
    .next = nullptr,
};

inline void init() {
  vorn_fuzz::boot();
  vorn_disk_dev_register(&dev);
}

// Scans with the input as the only disk and reads every volume found.
inline void scan_and_read(const uint8_t *data, size_t size) {
  input = data;
  input_size = size;
  input_id++;
  // Opening a name that does not exist scans every disk first.
  vorn_disk_t none = vorn_disk_open("md/no-such-volume");
  if (none)
    vorn_disk_close(none);
  vorn_errno = VORN_ERR_NONE;
  static char buf[8 << 9];
  for (vorn_arraydisk_vg *vg = vorn_arraydisk_vg_list(); vg; vg = vg->next)
    for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next) {
      if (!lv->fullname)
        continue;
      vorn_disk_t d = vorn_disk_open(lv->fullname);
      if (!d) {
        vorn_errno = VORN_ERR_NONE;
        continue;
      }
      uint64_t n = vorn_disk_get_size(d);
      const uint64_t at[] = {0, 2, n / 3, n / 2, n > 8 ? n - 8 : 0};
      for (uint64_t s : at) {
        vorn_fuzz::ignore(vorn_disk_read(d, s, 0, sizeof(buf), buf));
        vorn_errno = VORN_ERR_NONE;
      }
      vorn_disk_close(d);
    }
  vorn_fuzz::ignore(vorn_arraydisk_forget_all());
  input = nullptr;
}

}  // namespace vorn_fuzz_volume
