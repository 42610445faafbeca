// SPDX-License-Identifier: GPL-3.0-or-later
// Devices: a disk (possibly narrowed to a partition) or a network location.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/disk.h>

struct vorn_fs;

// A network location, made by vorn_net_open and owned by the device. The network
// module keeps its own state behind data.
struct vorn_net {
  char *server;        // owned
  struct vorn_fs *fs;  // filesystem for files on it
  void *data;
};

struct vorn_device {
  vorn_disk_t disk;
  struct vorn_net *net;
};
typedef struct vorn_device *vorn_device_t;

typedef int (*vorn_device_iterate_hook_t)(const char *name, void *data);

// Null name: the value of "root".
VORN_API vorn_device_t vorn_device_open(const char *name);
VORN_API vorn_err_t vorn_device_close(vorn_device_t device);
// Every disk and every partition; 1 when the hook stopped the walk.
VORN_API int vorn_device_iterate(vorn_device_iterate_hook_t hook, void *hook_data);

// Set by the network module: opens a network location by device name.
VORN_API struct vorn_net *(*vorn_net_open)(const char *name);
