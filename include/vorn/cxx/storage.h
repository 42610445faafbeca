// SPDX-License-Identifier: GPL-3.0-or-later
// Scoped owners for disks, devices and files (module internals only).
#pragma once

#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/device.h>
#include <vorn/file.h>

namespace vorn {
static inline void close_disk(vorn_disk *d) { vorn_disk_close(d); }
static inline void close_device(vorn_device *d) { (void)vorn_device_close(d); }
static inline void close_file(vorn_file *f) { (void)vorn_file_close(f); }
using unique_disk = scoped<vorn_disk, close_disk>;
using unique_device = scoped<vorn_device, close_device>;
using unique_file = scoped<vorn_file, close_file>;

// Installs a read hook on a disk for one scope (a file read that reports the
// sectors it touches) and puts back what was there when the scope ends, also
// on an early error return.
class read_hook_scope {
 public:
  read_hook_scope(vorn_disk_t disk, vorn_disk_read_hook_t hook, void *data)
      : disk_(disk), hook_(disk->read_hook), data_(disk->read_hook_data) {
    disk->read_hook = hook;
    disk->read_hook_data = data;
  }
  ~read_hook_scope() {
    disk_->read_hook = hook_;
    disk_->read_hook_data = data_;
  }
  read_hook_scope(const read_hook_scope &) = delete;
  read_hook_scope &operator=(const read_hook_scope &) = delete;

 private:
  vorn_disk_t disk_;
  vorn_disk_read_hook_t hook_;
  void *data_;
};

// One disk read whose sectors are reported to hook (a file read's hook).
[[nodiscard]] static inline vorn_err_t disk_read_hooked(vorn_disk_t disk, vorn_disk_read_hook_t hook,
                                                        void *hook_data, vorn_disk_addr_t sector,
                                                        vorn_off_t offset, vorn_size_t size,
                                                        void *buf) {
  read_hook_scope scope(disk, hook, hook_data);
  return vorn_disk_read(disk, sector, offset, size, buf);
}
}  // namespace vorn
