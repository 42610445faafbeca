// SPDX-License-Identifier: GPL-3.0-or-later
// The filesystem registry, filesystem detection, and the built-in block-list
// reader that serves "(hd0,gpt1)2048+16,4096+8" style names.
#include <vorn/cxx/cpp.h>
#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

#include "kern.h"

vorn_fs_t vorn_fs_list;
int (*vorn_fs_autoload_hook)(void);

namespace {

// Set while the autoload hook runs: loading a module opens files, and those
// opens must not start another round of autoloading.
bool autoload_running;

int probe_dir_hook(const char *, const struct vorn_dirhook_info *, void *) { return 1; }

enum class probe_result { match, next, stop };

// Asks one driver to list "/" of the device: success means it is the driver's.
// Errors 9 and 11 mean "not mine"; anything else (a read error) ends the probe.
probe_result try_fs(vorn_fs_t fs, vorn_device_t device) {
  vorn_dprintf("fs", "Detecting %s...\n", fs->name);
  vorn_err_t err = fs->fs_dir ? fs->fs_dir(device, "/", probe_dir_hook, nullptr)
                              : VORN_ERR_BAD_FS;
  if (err == VORN_ERR_NONE)
    return probe_result::match;
  {
    vorn::error_guard keep;
    vorn_dprintf("fs", "%s detection failed.\n", fs->name);
  }
  if (err == VORN_ERR_BAD_FS || err == VORN_ERR_OUT_OF_RANGE) {
    vorn_errno = VORN_ERR_NONE;
    return probe_result::next;
  }
  return probe_result::stop;
}

// Reads an unsigned number (automatic base) at s. False when there is no
// number or it overflows; an error pending before the call is left as it was.
bool parse_number(const char *s, const char **end, uint64_t *value) {
  *end = s;
  auto n = vorn::capture_error([s, end] { return vorn_strtoull(s, end, 0); });
  *value = n.ok() ? n.value() : 0;
  return n.ok() && *end != s;
}

// One extent of a block list, in 512-byte sectors relative to the device; the
// list ends with a zero pair.
struct blocklist_entry {
  vorn_disk_addr_t offset;
  uint64_t length;
};

vorn_err_t blocklist_open(vorn_file_t file, const char *name) {
  vorn_disk_t disk = file->device->disk;
  vorn_size_t entries = 1;
  for (const char *p = name; *p; p++)
    if (*p == ',')
      entries++;

  vorn::heap_ptr<blocklist_entry> list(vorn::zalloc_array<blocklist_entry>(entries + 1));
  if (!list)
    return vorn_errno;

  // Block lists are bounded by the device they are relative to: the open
  // partition, or the whole disk.
  const uint64_t device_size = vorn_disk_get_size(disk);
  uint64_t size = 0;
  const char *p = name;
  for (vorn_size_t i = 0; i < entries; i++) {
    const char *end = p;
    uint64_t offset = 0;
    if (*p != '+') {
      if (!parse_number(p, &end, &offset) || *end != '+')
        return vorn_error(VORN_ERR_BAD_FILENAME, N_("invalid file name `%s'"), name);
      p = end;
    }
    p++;
    uint64_t length;
    if (!parse_number(p, &end, &length) || length == 0 ||
        (*end != '\0' && *end != ',' && !vorn_isspace((unsigned char)*end)))
      return vorn_error(VORN_ERR_BAD_FILENAME, N_("invalid file name `%s'"), name);
    if (!vorn::range_ok(offset, length, device_size))
      return vorn_error(VORN_ERR_BAD_FILENAME, N_("beyond the total sectors"));
    uint64_t bytes;
    if (!vorn::mul_ok(length, (uint64_t)VORN_DISK_SECTOR_SIZE, &bytes) ||
        !vorn::add_ok(size, bytes, &size))
      return vorn_error(VORN_ERR_BAD_FILENAME, N_("invalid file name `%s'"), name);
    list[i].offset = offset;
    list[i].length = length;
    p = end;
    if (*p)
      p++;
  }

  file->size = size;
  file->data = list.release();
  return VORN_ERR_NONE;
}

vorn_ssize_t blocklist_read(vorn_file_t file, char *buf, vorn_size_t len) {
  vorn_disk_t disk = file->device->disk;
  const blocklist_entry *e = (const blocklist_entry *)file->data;
  if (file->offset >= file->size)
    return 0;
  if (len > file->size - file->offset)
    len = (vorn_size_t)(file->size - file->offset);

  // Position inside the list, measured from the start of the first entry.
  uint64_t sector = file->offset >> VORN_DISK_SECTOR_BITS;
  vorn_off_t byte = file->offset & (VORN_DISK_SECTOR_SIZE - 1);
  vorn_size_t done = 0;

  disk->read_hook = file->read_hook;
  disk->read_hook_data = file->read_hook_data;
  for (; e->length && done < len; e++) {
    if (sector >= e->length) {
      sector -= e->length;
      continue;
    }
    // Bytes left in this entry from the position on.
    uint64_t avail = ((e->length - sector) << VORN_DISK_SECTOR_BITS) - byte;
    vorn_size_t n = len - done;
    if (n > avail)
      n = (vorn_size_t)avail;
    if (vorn_disk_read(disk, e->offset + sector, byte, n, buf + done) != VORN_ERR_NONE) {
      disk->read_hook = nullptr;
      disk->read_hook_data = nullptr;
      return -1;
    }
    done += n;
    sector = 0;
    byte = 0;
  }
  disk->read_hook = nullptr;
  disk->read_hook_data = nullptr;
  return (vorn_ssize_t)done;
}

vorn_err_t blocklist_close(vorn_file_t file) {
  vorn_free(file->data);
  file->data = nullptr;
  return VORN_ERR_NONE;
}

}  // namespace

struct vorn_fs vorn_fs_blocklist = {
    .next = nullptr,
    .prev = nullptr,
    .name = "blocklist",
    .fs_dir = nullptr,
    .fs_open = blocklist_open,
    .fs_read = blocklist_read,
    .fs_close = blocklist_close,
    .fs_label = nullptr,
    .fs_uuid = nullptr,
    .fs_mtime = nullptr,
};

// The filesystem of a device: the registered drivers in order (most recently
// loaded first), then whatever the autoload hook brings in, then a network
// location's own filesystem. Null with the error set when none fits.
vorn_fs_t vorn_fs_probe(vorn_device_t device) {
  if (device->disk) {
    vorn_fs_t fs;
    FOR_FILESYSTEMS(fs) {
      probe_result r = try_fs(fs, device);
      if (r == probe_result::match)
        return fs;
      if (r == probe_result::stop)
        return nullptr;
    }

    if (vorn_fs_autoload_hook && !autoload_running) {
      autoload_running = true;
      vorn_fs_t found = nullptr;
      bool stop = false;
      while (!found && !stop && vorn_fs_autoload_hook()) {
        if (!vorn_fs_list)
          continue;
        probe_result r = try_fs(vorn_fs_list, device);
        if (r == probe_result::match)
          found = vorn_fs_list;
        else if (r == probe_result::stop)
          stop = true;
      }
      autoload_running = false;
      if (found)
        return found;
      if (stop)
        return nullptr;
    }
  } else if (device->net && device->net->fs) {
    return device->net->fs;
  }

  vorn_set_error(VORN_ERR_UNKNOWN_FS, N_("unknown filesystem"));
  return nullptr;
}
