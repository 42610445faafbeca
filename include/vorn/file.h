// SPDX-License-Identifier: GPL-3.0-or-later
// Files, filesystems, the filter slots and the file types.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/list.h>
#include <vorn/device.h>
#include <vorn/disk.h>

// File types: the purpose of an open in the low 16 bits, two flags above.
enum vorn_file_type {
  VORN_FILE_TYPE_NONE = 0,
  VORN_FILE_TYPE_MODULE = 1,
  VORN_FILE_TYPE_LOOPBACK = 2,
  VORN_FILE_TYPE_LINUX_KERNEL = 3,
  VORN_FILE_TYPE_LINUX_INITRD = 4,
  VORN_FILE_TYPE_SIGNATURE = 30,
  VORN_FILE_TYPE_PUBLIC_KEY = 31,
  VORN_FILE_TYPE_PUBLIC_KEY_TRUST = 32,
  VORN_FILE_TYPE_GET_SIZE = 35,
  VORN_FILE_TYPE_FONT = 36,
  VORN_FILE_TYPE_ACPI_TABLE = 41,
  VORN_FILE_TYPE_CAT = 43,
  VORN_FILE_TYPE_PIXMAP = 49,
  VORN_FILE_TYPE_MODULE_LIST = 50,
  VORN_FILE_TYPE_CONFIG = 51,
  VORN_FILE_TYPE_THEME = 52,
  VORN_FILE_TYPE_MESSAGE_CATALOG = 53,
  VORN_FILE_TYPE_FS_SEARCH = 54,
  VORN_FILE_TYPE_ENV_LOAD = 57,
  VORN_FILE_TYPE_ENV_SAVE = 58,
  VORN_FILE_TYPE_VERIFY_SIGNATURE = 59,
  VORN_FILE_TYPE_MASK = 0xffff,
  VORN_FILE_TYPE_SKIP_SIGNATURE = 0x10000,
  VORN_FILE_TYPE_NO_DECOMPRESS = 0x20000,
};
typedef uint32_t vorn_file_type_t;

// Directory entry information handed to dir hooks.
struct vorn_dirhook_info {
  unsigned dir : 1;
  unsigned mtimeset : 1;
  unsigned case_insensitive : 1;
  unsigned inodeset : 1;
  int32_t mtime;
  uint64_t inode;
};
typedef int (*vorn_fs_dir_hook_t)(const char *filename, const struct vorn_dirhook_info *info,
                                  void *data);

struct vorn_file;

struct vorn_fs {
  struct vorn_fs *next;
  struct vorn_fs **prev;
  const char *name;
  // Calls hook for each entry of directory path; non-zero from hook stops.
  vorn_err_t (*fs_dir)(vorn_device_t device, const char *path, vorn_fs_dir_hook_t hook,
                       void *hook_data);
  // Sets file->size and file->data (and may set not_easily_seekable).
  vorn_err_t (*fs_open)(struct vorn_file *file, const char *name);
  // Reads at file->offset; bytes read or -1.
  vorn_ssize_t (*fs_read)(struct vorn_file *file, char *buf, vorn_size_t len);
  vorn_err_t (*fs_close)(struct vorn_file *file);
  // Volume label / UUID text (owned, null when none) / last write time.
  vorn_err_t (*fs_label)(vorn_device_t device, char **label);
  vorn_err_t (*fs_uuid)(vorn_device_t device, char **uuid);
  vorn_err_t (*fs_mtime)(vorn_device_t device, int32_t *timebuf);
};
typedef struct vorn_fs *vorn_fs_t;

struct vorn_file {
  char *name;
  vorn_device_t device;  // null in filter files: the inner file owns it
  vorn_fs_t fs;
  vorn_off_t offset;
  vorn_off_t progress_offset;
  uint64_t last_progress_time;
  vorn_off_t last_progress_offset;
  uint64_t estimated_speed;
  vorn_off_t size;
  int not_easily_seekable;
  void *data;
  vorn_disk_read_hook_t read_hook;
  void *read_hook_data;
};
typedef struct vorn_file *vorn_file_t;

VORN_API vorn_fs_t vorn_fs_list;
// Set by normal mode: loads one more filesystem module, non-zero when one was loaded.
VORN_API int (*vorn_fs_autoload_hook)(void);
// A read hook installed around reads of files that have none.
VORN_API vorn_disk_read_hook_t vorn_file_progress_hook;

// The filter slots: 0 verification, 1 gzip, 2 unused, 3 lzop.
typedef enum vorn_file_filter_id {
  VORN_FILE_FILTER_VERIFY = 0,
  VORN_FILE_FILTER_GZIO = 1,
  VORN_FILE_FILTER_UNUSED = 2,
  VORN_FILE_FILTER_LZOPIO = 3,
  VORN_FILE_FILTER_MAX = 4,
} vorn_file_filter_id_t;
typedef vorn_file_t (*vorn_file_filter_t)(vorn_file_t in, vorn_file_type_t type);
VORN_API vorn_file_filter_t vorn_file_filters[VORN_FILE_FILTER_MAX];

VORN_API vorn_file_t vorn_file_open(const char *name, vorn_file_type_t type);
VORN_API VORN_NODISCARD vorn_ssize_t vorn_file_read(vorn_file_t file, void *buf, vorn_size_t len);
// The previous offset, or (vorn_off_t)-1.
VORN_API vorn_off_t vorn_file_seek(vorn_file_t file, vorn_off_t offset);
// What a filter returns for a file it does not decode: the file as it was
// given, rewound, with the error cleared.
static inline vorn_file_t vorn_file_filter_pass_through(vorn_file_t io) {
  vorn_errno = VORN_ERR_NONE;
  (void)vorn_file_seek(io, 0);
  vorn_errno = VORN_ERR_NONE;
  return io;
}
VORN_API vorn_err_t vorn_file_close(vorn_file_t file);
// Owned copy of the device part of "(dev)path", or null without "(".
VORN_API char *vorn_file_get_device_name(const char *name);
VORN_API vorn_fs_t vorn_fs_probe(vorn_device_t device);

static inline vorn_off_t vorn_file_size(const vorn_file_t file) { return file->size; }
static inline vorn_off_t vorn_file_tell(const vorn_file_t file) { return file->offset; }

static inline void vorn_fs_register(vorn_fs_t fs) { vorn_list_push_t(&vorn_fs_list, fs); }
static inline void vorn_fs_unregister(vorn_fs_t fs) { vorn_list_remove_t(fs); }
#define FOR_FILESYSTEMS(var) FOR_LIST_ELEMENTS((var), vorn_fs_list)

// Filter modules fill their slot at load and clear it at unload.
static inline void vorn_file_filter_register(vorn_file_filter_id_t id, vorn_file_filter_t filter) {
  vorn_file_filters[id] = filter;
}
static inline void vorn_file_filter_unregister(vorn_file_filter_id_t id) {
  vorn_file_filters[id] = nullptr;
}
