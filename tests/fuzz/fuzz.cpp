// SPDX-License-Identifier: GPL-3.0-or-later
// Shared pieces of the fuzz targets (see fuzz.h).
#include "fuzz/fuzz.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <utility>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/disk.h>
#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace vorn_fuzz {

void boot() {
  static bool done = false;
  if (done)
    return;
  done = true;
  vorn_test::boot();
  vorn_test::memdisk_register();
  // Module dependencies that are not linked in resolve against a prefix on
  // a disk that does not exist, so they fail at once.
  if (vorn_env_set("prefix", "(mem:none)/vorn") != VORN_ERR_NONE)
    abort();
  vorn_env_unset("root");
  cleanup();
}

void cleanup() {
  while (vorn_error_pop())
    ;
  vorn_errno = VORN_ERR_NONE;
  vorn_errmsg[0] = '\0';
  // Cached blocks of earlier inputs would make one input's result depend on
  // the ones before it, and fill the heap the leak check measures.
  for (vorn_disk_cache &slot : vorn_disk_cache_table)
    if (slot.data && !slot.lock) {
      vorn_free(slot.data);
      slot.data = nullptr;
    }
  (void)vorn_test::take_output();
}

size_t heap_in_use() { return vorn_test::heap_in_use(); }

void run(void (*fn)(const uint8_t *, size_t), const uint8_t *data, size_t size) {
  boot();
  size_t before = heap_in_use();
  fn(data, size);
  cleanup();
  size_t after = heap_in_use();
  if (after <= before)
    return;
  fn(data, size);
  cleanup();
  size_t again = heap_in_use();
  if (again > after) {
    fprintf(stderr, "vorn_fuzz: kernel heap leak: %zu bytes more after the input, %zu after "
                    "running it again\n",
            after - before, again - after);
    abort();
  }
}

std::string put_disk(const uint8_t *data, size_t size, unsigned log_sector_size,
                     const std::string &name) {
  boot();
  return vorn_test::memdisk_put(name, vorn_test::bytes_t(data, data + size), log_sector_size);
}

std::string text(const uint8_t *data, size_t size) {
  return std::string((const char *)data, size);
}

namespace {

// VORN_FUZZ_VERBOSE=1 shows what walk_fs reaches, to check that seeds get
// past a driver's mount.
bool verbose() {
  static int v = -1;
  if (v < 0)
    v = getenv("VORN_FUZZ_VERBOSE") != nullptr;
  return v;
}

struct entry {
  std::string name;
  bool dir;
};

int collect(const char *name, const vorn_dirhook_info *info, void *data) {
  auto *list = (std::vector<entry> *)data;
  list->push_back({name, info->dir != 0});
  // The walk's entry budget also bounds what one directory may list.
  return list->size() >= 4096;
}

// Opens and reads a file; the error of the open.
vorn_err_t read_file(vorn_device_t dev, vorn_fs_t fs, const std::string &path,
                     const walk_limits &limits, size_t *read_budget) {
  vorn_file_t file = (vorn_file_t)vorn_zalloc(sizeof(*file));
  if (!file)
    return vorn_errno;
  file->device = dev;
  file->fs = fs;
  vorn_err_t err = fs->fs_open(file, path.c_str());
  if (err != VORN_ERR_NONE) {
    if (verbose())
      fprintf(stderr, "walk_fs: %s: %s\n", path.c_str(), vorn_errmsg);
    vorn_free(file);
    vorn_errno = VORN_ERR_NONE;
    return err;
  }
  static char buf[8192];
  size_t total = 0;
  while (total < limits.max_read && *read_budget > 0) {
    vorn_ssize_t n = vorn_file_read(file, buf, sizeof(buf));
    if (n <= 0)
      break;
    total += (size_t)n;
    *read_budget -= (size_t)n < *read_budget ? (size_t)n : *read_budget;
  }
  // Again from the middle, crossing whatever boundary lies there.
  vorn_off_t size = vorn_file_size(file);
  if (size > 0 && vorn_file_seek(file, size / 2 - (size / 2 > 100 ? 100 : 0)) != (vorn_off_t)-1)
    vorn_fuzz::ignore(vorn_file_read(file, buf, sizeof(buf)));
  if (verbose())
    fprintf(stderr, "walk_fs: %s: %zu of %llu bytes read\n", path.c_str(), total,
            (unsigned long long)size);
  if (fs->fs_close)
    (void)fs->fs_close(file);
  vorn_free(file);
  vorn_errno = VORN_ERR_NONE;
  return VORN_ERR_NONE;
}

// Whether a listed name can be looked up again unambiguously.
bool plain_name(const std::vector<entry> &list, const entry &e) {
  if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos)
    return false;
  int same = 0;
  for (const entry &o : list)
    same += strcasecmp(o.name.c_str(), e.name.c_str()) == 0;
  return same == 1;
}

[[noreturn]] void lost(const std::string &path, const char *what) {
  fprintf(stderr, "walk_fs: `%s' is listed as a %s but not found: %s\n", path.c_str(), what,
          vorn_errmsg);
  abort();
}

// Lists one directory and goes into what it holds; the error of the listing.
vorn_err_t walk_dir(vorn_device_t dev, vorn_fs_t fs, const std::string &path, unsigned depth,
                    unsigned *budget, size_t *read_budget, const walk_limits &limits) {
  if (!fs->fs_dir)
    return VORN_ERR_NONE;
  std::vector<entry> list;
  vorn_err_t err = fs->fs_dir(dev, path.c_str(), collect, &list);
  if (verbose())
    fprintf(stderr, "walk_fs: %s/: %zu entries%s%s\n", path == "/" ? "" : path.c_str(),
            list.size(), err ? ", " : "", err ? vorn_errmsg : "");
  vorn_errno = VORN_ERR_NONE;
  if (err != VORN_ERR_NONE && list.empty())
    return err;
  for (const entry &e : list) {
    if (*budget == 0)
      break;
    --*budget;
    if (e.name == "." || e.name == "..")
      continue;
    std::string child = (path == "/" ? "/" : path + "/") + e.name;
    bool check = limits.check_lookup && plain_name(list, e);
    if (e.dir) {
      if (depth + 1 < limits.max_depth &&
          walk_dir(dev, fs, child, depth + 1, budget, read_budget, limits) ==
              VORN_ERR_FILE_NOT_FOUND &&
          check)
        lost(child, "directory");
    } else if (read_file(dev, fs, child, limits, read_budget) == VORN_ERR_FILE_NOT_FOUND &&
               check) {
      lost(child, "file");
    }
  }
  return err;
}

}  // namespace

void walk_fs(const std::string &device, const char *fs_name, const walk_limits &limits) {
  vorn_device_t dev = vorn_device_open(device.c_str());
  if (!dev) {
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  vorn_fs_t fs = nullptr;
  if (fs_name) {
    for (vorn_fs_t f = vorn_fs_list; f; f = f->next)
      if (strcmp(f->name, fs_name) == 0)
        fs = f;
    if (!fs) {
      fprintf(stderr, "vorn_fuzz: no filesystem `%s' is registered\n", fs_name);
      abort();
    }
  } else {
    fs = vorn_fs_probe(dev);
  }
  if (fs) {
    char *s = nullptr;
    if (fs->fs_label && fs->fs_label(dev, &s) == VORN_ERR_NONE)
      vorn_free(s);
    s = nullptr;
    vorn_errno = VORN_ERR_NONE;
    if (fs->fs_uuid && fs->fs_uuid(dev, &s) == VORN_ERR_NONE)
      vorn_free(s);
    vorn_errno = VORN_ERR_NONE;
    int32_t t;
    if (fs->fs_mtime)
      (void)fs->fs_mtime(dev, &t);
    vorn_errno = VORN_ERR_NONE;

    unsigned budget = limits.max_entries;
    size_t read_budget = limits.max_total_read;
    // Damaged input is expected to fail; what matters is that nothing breaks.
    (void)walk_dir(dev, fs, "/", 0, &budget, &read_budget, limits);
    // Names that are not there, and a directory opened as a file.
    (void)read_file(dev, fs, "/no such file", limits, &read_budget);
    (void)read_file(dev, fs, "/", limits, &read_budget);
  }
  vorn_errno = VORN_ERR_NONE;
  (void)vorn_device_close(dev);
}

}  // namespace vorn_fuzz
