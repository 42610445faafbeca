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
}  // namespace vorn
