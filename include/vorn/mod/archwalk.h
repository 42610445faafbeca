// SPDX-License-Identifier: GPL-3.0-or-later
// Listing and opening files of archive-like filesystems ("archwalk").
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/file.h>

// Entry mode bits.
#define VORN_ARCHWALK_MODE_END 0xffffffffU
#define VORN_ARCHWALK_MODE_MASK 0xe000U
#define VORN_ARCHWALK_MODE_SYMLINK 0xa000U
#define VORN_ARCHWALK_MODE_DIR 0x4000U
#define VORN_ARCHWALK_MODE_NOTIME 0x80000000U

struct vorn_archwalk_data;  // the archive filesystem's own state

struct vorn_archwalk_ops {
  // The next entry: owned name, mtime, mode (VORN_ARCHWALK_MODE_END at the end).
  vorn_err_t (*find_file)(struct vorn_archwalk_data *data, char **name, int32_t *mtime,
                          uint32_t *mode);
  // Owned link target of the current entry; may be absent.
  char *(*get_link_target)(struct vorn_archwalk_data *data);
  void (*rewind)(struct vorn_archwalk_data *data);
};

VORN_API vorn_err_t vorn_archwalk_dir(struct vorn_archwalk_data *data,
                                      const struct vorn_archwalk_ops *ops, const char *path,
                                      vorn_fs_dir_hook_t hook, void *hook_data);
VORN_API vorn_err_t vorn_archwalk_open(struct vorn_archwalk_data *data,
                                       const struct vorn_archwalk_ops *ops, const char *path);
