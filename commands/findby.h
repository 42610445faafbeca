// SPDX-License-Identifier: GPL-3.0-or-later
// The device search shared by findbyuuid, findbylabel and findbyfile: each of
// those modules includes this once and supplies its own match test, so each
// gets its own copy of the code and its own result cache.
//
// A search tries, in order: the device a previous search for the same key
// found (the cache), the hints, and then every device. Errors from the devices
// and filesystems it looks at never escape; each test ends with a clean error
// state.
#pragma once

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/partition.h>
#include <vorn/cxx/storage.h>

namespace {

// What one module searches by.
struct findby_kind {
  // True when device name matches key.
  bool (*test)(const char *name, const char *key);
  // True when two keys name the same thing (for the cache).
  bool (*same_key)(const char *a, const char *b);
};

// The result cache: (key, device) pairs, newest first, kept while the module
// is loaded.
struct cache_entry {
  cache_entry *next;
  char *key;
  char *device;
};
cache_entry *findby_cache;

struct search_ctx {
  const findby_kind *kind;
  const char *key;
  const char *var;  // null: print every match
  bool no_floppy;
  unsigned count;   // matches so far
  bool is_cache;    // testing the cached device
};

void cache_add(const char *key, const char *device) {
  cache_entry *e = (cache_entry *)vorn_zalloc(sizeof(*e));
  if (!e)
    return;
  e->key = vorn_strdup(key);
  e->device = vorn_strdup(device);
  if (!e->key || !e->device) {
    vorn_free(e->key);
    vorn_free(e->device);
    vorn_free(e);
    return;
  }
  e->next = findby_cache;
  findby_cache = e;
}

void cache_remove(cache_entry *e) {
  for (cache_entry **link = &findby_cache; *link; link = &(*link)->next) {
    if (*link == e) {
      *link = e->next;
      vorn_free(e->key);
      vorn_free(e->device);
      vorn_free(e);
      return;
    }
  }
}

void cache_clear() {
  while (findby_cache)
    cache_remove(findby_cache);
}

// Floppy drives are "fd" and a number (with or without a partition part).
bool is_floppy(const char *name) {
  return name[0] == 'f' && name[1] == 'd' && vorn_isdigit((unsigned char)name[2]);
}

// Tests one device name; nonzero asks the caller to stop (a match while a
// variable is being set). Floppies are passed over under no_floppy, and the
// search goes on with the devices after them.
int try_device(const char *name, search_ctx *ctx) {
  if (ctx->no_floppy && is_floppy(name))
    return 0;
  bool match = ctx->kind->test(name, ctx->key);
  if (match) {
    if (!ctx->is_cache && ctx->count == 0)
      cache_add(ctx->key, name);
    ctx->count++;
    if (ctx->var)
      (void)vorn_env_set(ctx->var, name);
    else
      vorn_printf(" %s", name);
  }
  vorn_errno = VORN_ERR_NONE;
  return match && ctx->var;
}

int iterate_hook(const char *name, void *data) { return try_device(name, (search_ctx *)data); }

// Partition names of one disk, "DISK,PART", in the order the maps report them.
struct name_list {
  name_list *next;
  char *name;
};

struct collect_ctx {
  const char *disk_name;
  name_list **tail;
};

int collect_partition(vorn_disk_t, const vorn_partition_t p, void *data) {
  collect_ctx *c = (collect_ctx *)data;
  vorn::heap_ptr<char> part(vorn_partition_get_name(p));
  if (!part)
    return 1;
  name_list *n = (name_list *)vorn_zalloc(sizeof(*n));
  if (!n)
    return 1;
  n->name = vorn_xasprintf("%s,%s", c->disk_name, part.get());
  if (!n->name) {
    vorn_free(n);
    return 1;
  }
  *c->tail = n;
  c->tail = &n->next;
  return 0;
}

// Tries each partition of the disk behind device name; nonzero on a stop.
int try_partitions(const char *name, search_ctx *ctx) {
  name_list *head = nullptr;
  {
    vorn::unique_device dev(vorn_device_open(name));
    if (dev && dev->disk) {
      collect_ctx c = {name, &head};
      (void)vorn_partition_iterate(dev->disk, collect_partition, &c);
    }
  }
  vorn_errno = VORN_ERR_NONE;
  // The disk is closed before the partitions are tested, each by its own open.
  int stop = 0;
  while (head) {
    name_list *n = head;
    head = n->next;
    if (!stop)
      stop = try_device(n->name, ctx);
    vorn_free(n->name);
    vorn_free(n);
  }
  return stop;
}

// One pass over the cache, the hints and every device; nonzero when a
// variable was set.
int search_pass(search_ctx *ctx, const char *const *hints, int nhints) {
  // The cache and the hints only say where to look first, which matters only
  // when the first match is wanted; a listing takes every device once.
  if (ctx->var) {
    for (cache_entry *e = findby_cache; e; e = e->next) {
      if (!ctx->kind->same_key(e->key, ctx->key))
        continue;
      ctx->is_cache = true;
      int stop = try_device(e->device, ctx);
      ctx->is_cache = false;
      if (stop)
        return 1;
      if (ctx->count == 0)
        cache_remove(e);
      break;
    }

    for (int i = 0; i < nhints; i++) {
      const char *hint = hints[i];
      if (!hint || !*hint)
        continue;
      vorn_size_t len = vorn_strlen(hint);
      bool with_parts = hint[len - 1] == ',';
      vorn::heap_ptr<char> device(vorn_strndup(hint, with_parts ? len - 1 : len));
      if (!device) {
        vorn_errno = VORN_ERR_NONE;
        continue;
      }
      if (try_device(device.get(), ctx))
        return 1;
      // A floppy skipped under no_floppy is not opened for its partitions either.
      if (with_parts && !(ctx->no_floppy && is_floppy(device.get())) &&
          try_partitions(device.get(), ctx))
        return 1;
    }
  }

  int stop = vorn_device_iterate(iterate_hook, ctx);
  vorn_errno = VORN_ERR_NONE;
  return stop;
}

vorn_err_t findby(const findby_kind &kind, const char *key, const char *var, int no_floppy,
                  const char *const *hints, int nhints) {
  search_ctx ctx = {&kind, key, var, no_floppy != 0, 0, false};
  bool found = false;
  // To set a variable, first look with the filesystem drivers already loaded:
  // loading more is slow and rarely needed.
  if (var) {
    int (*autoload)(void) = vorn_fs_autoload_hook;
    vorn_fs_autoload_hook = nullptr;
    found = search_pass(&ctx, hints, nhints) != 0;
    vorn_fs_autoload_hook = autoload;
  }
  if (!found)
    (void)search_pass(&ctx, hints, nhints);
  vorn_errno = VORN_ERR_NONE;
  if (ctx.count == 0)
    return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("no such device: %s"), key);
  return VORN_ERR_NONE;
}

// The plain command: KEY [VARIABLE] [HINTS...].
vorn_err_t findby_command(const findby_kind &kind, int argc, char **argv) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));
  return findby(kind, argv[0], argc > 1 ? argv[1] : nullptr, 0, argc > 2 ? argv + 2 : nullptr,
                argc > 2 ? argc - 2 : 0);
}

// The filesystem on device name, probed; the device stays open in *dev (for
// the UUID and label searches).
[[maybe_unused]] vorn_fs_t probe_fs(const char *name, vorn::unique_device *dev) {
  dev->reset(vorn_device_open(name));
  if (!*dev)
    return nullptr;
  return vorn_fs_probe(dev->get());
}

}  // namespace
