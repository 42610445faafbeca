// SPDX-License-Identifier: GPL-3.0-or-later
// Files: "(device)path" opened through a filesystem (or the block-list reader)
// and then through the filter slots; reads, seeks and close on the result.
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>
#include <vorn/device.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

#include "kern.h"

vorn_file_filter_t vorn_file_filters[VORN_FILE_FILTER_MAX];
vorn_disk_read_hook_t vorn_file_progress_hook;

// Opens name for the purpose in type (low 16 bits; the flags skip verification
// or decompression). Null with the error set on failure, nothing left open.
vorn_file_t vorn_file_open(const char *name, vorn_file_type_t type) {
  vorn::heap_ptr<char> device_name;
  const char *path = name;
  if (name[0] == '(') {
    const char *close = vorn_strchr(name + 1, ')');
    if (!close) {
      vorn_set_error(VORN_ERR_BAD_FILENAME, N_("missing `%c' symbol"), ')');
      return nullptr;
    }
    device_name.reset(vorn_strndup(name + 1, (vorn_size_t)(close - name - 1)));
    if (!device_name)
      return nullptr;
    path = close + 1;
  }

  vorn::unique_device device(vorn_device_open(device_name.get()));
  if (!device)
    return nullptr;

  // Until the filesystem has opened it, the record is only memory: a failure
  // frees it and closes the device, without calling the filesystem's close.
  vorn::heap_ptr<struct vorn_file> opening((vorn_file_t)vorn_zalloc(sizeof(struct vorn_file)));
  if (!opening)
    return nullptr;
  opening->device = device.get();

  // A disk path that does not start with "/" is a block list and never reaches
  // a filesystem driver.
  if (device->disk && path[0] != '/')
    opening->fs = &vorn_fs_blocklist;
  else
    opening->fs = vorn_fs_probe(device.get());
  if (!opening->fs || opening->fs->fs_open(opening.get(), path) != VORN_ERR_NONE)
    return nullptr;

  // Open: from here on vorn_file_close undoes all of it, device included.
  (void)device.release();
  vorn::unique_file file(opening.release());
  file->name = vorn_strdup(name);
  if (!file->name)
    return nullptr;
  vorn_errno = VORN_ERR_NONE;

  for (int slot = 0; slot < VORN_FILE_FILTER_MAX; slot++) {
    if (!vorn_file_filters[slot])
      continue;
    vorn_file_t next = vorn_file_filters[slot](file.get(), type);
    if (!next) {
      // The filter leaves the file it was given to us; its error stays pending.
      vorn::error_guard keep;
      file.reset();
      return nullptr;
    }
    if (next != file.get()) {
      // The filter's file owns the one it wraps.
      (void)file.release();
      file.reset(next);
      file->name = vorn_strdup(name);
      vorn_errno = VORN_ERR_NONE;
    }
  }
  return file.release();
}

// Reads up to len bytes at the file's offset; the count read (0 at the end),
// or -1 with the error set.
vorn_ssize_t vorn_file_read(vorn_file_t file, void *buf, vorn_size_t len) {
  if (file->offset > file->size) {
    vorn_set_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read past the end of file"));
    return -1;
  }
  if (len == 0)
    return 0;
  if (len > file->size - file->offset)
    len = (vorn_size_t)(file->size - file->offset);
  // The result is signed: a count that would read as negative is halved.
  if ((vorn_ssize_t)len < 0)
    len >>= 1;
  if (len == 0)
    return 0;

  vorn_disk_read_hook_t hook = file->read_hook;
  void *hook_data = file->read_hook_data;
  if (!file->read_hook) {
    file->read_hook = vorn_file_progress_hook;
    file->read_hook_data = file;
    file->progress_offset = file->offset;
  }
  vorn_ssize_t res = file->fs->fs_read(file, (char *)buf, len);
  file->read_hook = hook;
  file->read_hook_data = hook_data;
  if (res > 0)
    file->offset += (vorn_off_t)res;
  return res;
}

// Moves the position; offset may equal the size. The previous offset, or -1.
vorn_off_t vorn_file_seek(vorn_file_t file, vorn_off_t offset) {
  if (offset > file->size) {
    vorn_set_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to seek outside of the file"));
    return (vorn_off_t)-1;
  }
  vorn_off_t old = file->offset;
  file->offset = offset;
  return old;
}

// A filter's close closes the file it wraps and clears the device field, so
// the device is closed once, by the innermost file.
vorn_err_t vorn_file_close(vorn_file_t file) {
  if (file->fs && file->fs->fs_close)
    (void)file->fs->fs_close(file);
  if (file->device)
    (void)vorn_device_close(file->device);
  vorn_free(file->name);
  vorn_free(file);
  return vorn_errno;
}
