// SPDX-License-Identifier: GPL-3.0-or-later
// Devices: what the parenthesised prefix of a file name names, a disk (maybe
// narrowed to a partition) or a network location; and the walk over all of them.
#include <vorn/cxx/cpp.h>
#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/env.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/partition.h>

struct vorn_net *(*vorn_net_open)(const char *name);

namespace {

// Partition names of one disk, collected before the hook sees any of them so
// that the hook may open disks itself.
struct name_node {
  name_node *next;
  char *name;
};

struct collect_ctx {
  const char *disk_name;
  name_node *head;
};

int collect_partition(vorn_disk_t disk, const vorn_partition_t p, void *data) {
  (void)disk;
  collect_ctx *ctx = (collect_ctx *)data;
  char *pname = vorn_partition_get_name(p);
  if (!pname)
    return 1;
  char *full = vorn_xasprintf("%s,%s", ctx->disk_name, pname);
  vorn_free(pname);
  if (!full)
    return 1;
  name_node *node = (name_node *)vorn_malloc(sizeof(*node));
  if (!node) {
    vorn_free(full);
    return 1;
  }
  node->name = full;
  node->next = ctx->head;
  ctx->head = node;
  return 0;
}

struct iterate_ctx {
  vorn_device_iterate_hook_t hook;
  void *hook_data;
};

// One disk reported by a driver: the disk itself, then its partitions in the
// reverse of the order the maps reported them.
int iterate_disk(const char *disk_name, void *data) {
  iterate_ctx *ctx = (iterate_ctx *)data;
  if (ctx->hook(disk_name, ctx->hook_data))
    return 1;

  vorn_device_t dev = vorn_device_open(disk_name);
  if (!dev) {
    vorn_errno = VORN_ERR_NONE;
    return 0;
  }
  collect_ctx collect = {disk_name, nullptr};
  if (dev->disk)
    (void)vorn_partition_iterate(dev->disk, collect_partition, &collect);
  (void)vorn_device_close(dev);
  vorn_errno = VORN_ERR_NONE;

  int ret = 0;
  while (collect.head) {
    name_node *node = collect.head;
    collect.head = node->next;
    if (!ret)
      ret = ctx->hook(node->name, ctx->hook_data);
    vorn_free(node->name);
    vorn_free(node);
  }
  return ret;
}

}  // namespace

// Opens a device by name (without parentheses); null means the value of "root".
vorn_device_t vorn_device_open(const char *name) {
  vorn_dprintf("device", "opening device %s\n", name ? name : "(null)");
  if (!name) {
    name = vorn_env_get("root");
    if (!name || !*name) {
      vorn_set_error(VORN_ERR_BAD_DEVICE, N_("variable `%s' isn't set"), "root");
      return nullptr;
    }
  }

  vorn_device_t dev = (vorn_device_t)vorn_zalloc(sizeof(*dev));
  if (!dev)
    return nullptr;
  dev->disk = vorn_disk_open(name);
  if (dev->disk)
    return dev;

  if (vorn_errno == VORN_ERR_UNKNOWN_DEVICE && vorn_net_open) {
    vorn_errno = VORN_ERR_NONE;
    dev->net = vorn_net_open(name);
    if (dev->net)
      return dev;
  }
  vorn_free(dev);
  return nullptr;
}

// Closes the disk or frees the network location; returns the error state.
vorn_err_t vorn_device_close(vorn_device_t device) {
  if (!device)
    return vorn_errno;
  if (device->disk)
    vorn_disk_close(device->disk);
  if (device->net) {
    vorn_free(device->net->server);
    vorn_free(device->net);
  }
  vorn_free(device);
  return vorn_errno;
}

// Every disk of every driver (fixed disks, then removable, then rescanned) and
// every partition on them.
int vorn_device_iterate(vorn_device_iterate_hook_t hook, void *hook_data) {
  iterate_ctx ctx = {hook, hook_data};
  for (int pull = VORN_DISK_PULL_NONE; pull < VORN_DISK_PULL_MAX; pull++) {
    vorn_disk_dev_t dev;
    for (dev = vorn_disk_dev_list; dev; dev = dev->next)
      if (dev->iterate && dev->iterate(iterate_disk, &ctx, (vorn_disk_pull_t)pull))
        return 1;
  }
  return 0;
}

// The text between a leading "(" and the first ")", as a new string. Null
// without a leading "(", or with the error set when the ")" is missing.
char *vorn_file_get_device_name(const char *name) {
  if (!name || name[0] != '(')
    return nullptr;
  const char *close = vorn_strchr(name + 1, ')');
  if (!close) {
    vorn_set_error(VORN_ERR_BAD_FILENAME, N_("missing `%c' symbol"), ')');
    return nullptr;
  }
  return vorn_strndup(name + 1, (vorn_size_t)(close - name - 1));
}
