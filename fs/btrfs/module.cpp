// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only Btrfs ("btrfs"): single- and multi-device volumes (single, DUP,
// RAID0, RAID1, RAID10, RAID5 and RAID6 chunks, degraded where the profile
// allows), subvolumes, symbolic links, inline, regular, preallocated, sparse
// and compressed (zlib, LZO, zstd) extents. Every operation mounts afresh from
// the newest superblock copy; an open file keeps its mount until it is closed.
// Member devices other than the one mounted are found by scanning every
// device for the same filesystem UUID.
//
// This file holds the filesystem record, the subvolume variables and the
// module's start and end; the driver's parts are in the files beside it.
#include <vorn/env.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>

#include "fs/btrfs/btrfs.h"

namespace btrfs {

vorn_dl_t my_mod;

namespace {

// What the variables' read hooks last made (btrfs_subvol, btrfs_subvolid).
char *subvol_text;
char *subvolid_text;

vorn_err_t btrfs_dir(vorn_device_t device, const char *path, vorn_fs_dir_hook_t hook,
                     void *hook_data) {
  op_ref ref;
  mount_deleter d(mount(device));
  if (!d.p)
    return vorn_errno;
  VORN_TRY(select_root(d.p));
  fs_pos dir;
  uint8_t type;
  VORN_TRY(resolve(d.p, device, path, &dir, &type));
  if (type != FT_DIR)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("not a directory"));
  return list_dir(d.p, dir, hook, hook_data);
}

vorn_err_t btrfs_open(vorn_file_t file, const char *name) {
  op_ref ref;
  mount_deleter d(mount(file->device));
  if (!d.p)
    return vorn_errno;
  VORN_TRY(select_root(d.p));
  fs_pos pos;
  uint8_t type;
  VORN_TRY(resolve(d.p, file->device, name, &pos, &type));
  if (type != FT_REG_FILE)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("not a regular file"));
  inode_item ii;
  VORN_TRY(read_inode(d.p, pos.t, pos.objectid, &ii));
  d.p->file_tree = pos.t;
  d.p->file_inode = pos.objectid;
  d.p->file_datasum = !(ii.flags & INODE_NODATASUM);
  file->size = ii.size;
  file->data = d.release();
  vorn_dl_ref(my_mod);
  return VORN_ERR_NONE;
}

vorn_ssize_t btrfs_read(vorn_file_t file, char *buf, vorn_size_t len) {
  vorn_btrfs_data *d = (vorn_btrfs_data *)file->data;
  return read_file(d, d->file_tree, d->file_inode, file->size, file->offset, buf, len,
                   file->read_hook, file->read_hook_data, d->file_datasum);
}

vorn_err_t btrfs_close(vorn_file_t file) {
  free_mount((vorn_btrfs_data *)file->data);
  file->data = nullptr;
  vorn_dl_unref(my_mod);
  return VORN_ERR_NONE;
}

vorn_err_t btrfs_label(vorn_device_t device, char **label) {
  op_ref ref;
  *label = nullptr;
  mount_deleter d(mount(device));
  if (!d.p)
    return vorn_errno;
  *label = vorn_strndup(d.p->sb.label, sizeof(d.p->sb.label));
  return *label ? VORN_ERR_NONE : vorn_errno;
}
vorn_err_t btrfs_uuid(vorn_device_t device, char **uuid) {
  op_ref ref;
  *uuid = nullptr;
  mount_deleter d(mount(device));
  if (!d.p)
    return vorn_errno;
  *uuid = vorn::format_uuid(d.p->sb.fsid);
  return *uuid ? VORN_ERR_NONE : vorn_errno;
}

struct vorn_fs btrfs_fs = {
    .next = nullptr,
    .prev = nullptr,
    .name = "btrfs",
    .fs_dir = btrfs_dir,
    .fs_open = btrfs_open,
    .fs_read = btrfs_read,
    .fs_close = btrfs_close,
    .fs_label = btrfs_label,
    .fs_uuid = btrfs_uuid,
    .fs_mtime = nullptr,
};

// ---- variables ---------------------------------------------------------------------------

// Keeps what a read hook returns in the variable's own slot. The text stays
// where it is until the selection changes, so a value read stays valid as long
// as that of a plain variable does.
const char *keep_var_text(char **slot, char *text) {
  if (!text) {
    vorn_errno = VORN_ERR_NONE;
    return "";
  }
  if (*slot && vorn_strcmp(*slot, text) == 0) {
    vorn_free(text);
    return *slot;
  }
  vorn_free(*slot);
  *slot = text;
  return text;
}

const char *read_subvol(vorn_env_var_t, const char *) {
  if (selected_subvol)
    return selected_subvol;
  if (selected_subvolid)
    return keep_var_text(&subvol_text,
                         vorn_xasprintf("subvolid:%lu", (unsigned long)selected_subvolid));
  return "";
}

const char *read_subvolid(vorn_env_var_t, const char *) {
  if (selected_subvol)
    return keep_var_text(&subvolid_text, vorn_xasprintf("subvol:%s", selected_subvol));
  if (selected_subvolid)
    return keep_var_text(&subvolid_text, vorn_xasprintf("%lu", (unsigned long)selected_subvolid));
  return "";
}

char *write_subvol(vorn_env_var_t, const char *val) {
  // An empty path selects nothing.
  char *copy = *val ? vorn_strdup(val) : nullptr;
  char *stored = vorn_strdup(val);
  if ((*val && !copy) || !stored) {
    vorn_free(copy);
    vorn_free(stored);
    return nullptr;
  }
  vorn_free(selected_subvol);
  selected_subvol = copy;
  selected_subvolid = 0;
  return stored;
}

char *write_subvolid(vorn_env_var_t, const char *val) {
  uint64_t id = 0;
  if (*val) {
    const char *end;
    vorn_errno = VORN_ERR_NONE;
    id = vorn_strtoull(val, &end, 10);
    if (vorn_errno || *end) {
      vorn_errno = VORN_ERR_NONE;
      vorn_set_error(VORN_ERR_BAD_NUMBER, N_("invalid subvolume id `%s'"), val);
      return nullptr;
    }
  }
  char *stored = vorn_strdup(val);
  if (!stored)
    return nullptr;
  vorn_free(selected_subvol);
  selected_subvol = nullptr;
  selected_subvolid = id;
  return stored;
}

}  // namespace
}  // namespace btrfs

using namespace btrfs;

VORN_MOD_INIT(btrfs) {
  my_mod = mod;
  vorn_fs_register(&btrfs_fs);
  register_commands();
  // Values set before the module was loaded take effect as if set now.
  const char *v = vorn_env_get("btrfs_subvol");
  if (v && *v)
    selected_subvol = vorn_strdup(v);
  v = vorn_env_get("btrfs_subvolid");
  if (v && *v && !selected_subvol)
    selected_subvolid = vorn_strtoull(v, nullptr, 10);
  vorn_errno = VORN_ERR_NONE;
  (void)vorn_register_variable_hook("btrfs_subvol", read_subvol, write_subvol);
  (void)vorn_register_variable_hook("btrfs_subvolid", read_subvolid, write_subvolid);
  (void)vorn_env_export("btrfs_subvol");
  (void)vorn_env_export("btrfs_subvolid");
}

VORN_MOD_FINI(btrfs) {
  (void)vorn_register_variable_hook("btrfs_subvol", nullptr, nullptr);
  (void)vorn_register_variable_hook("btrfs_subvolid", nullptr, nullptr);
  unregister_commands();
  vorn_fs_unregister(&btrfs_fs);
  while (mount_points) {
    mount_point *m = mount_points;
    mount_points = m->next;
    vorn_free(m->device);
    vorn_free(m->dir);
    vorn_free(m);
  }
  vorn_free(selected_subvol);
  selected_subvol = nullptr;
  selected_subvolid = 0;
  vorn_free(subvol_text);
  subvol_text = nullptr;
  vorn_free(subvolid_text);
  subvolid_text = nullptr;
}
