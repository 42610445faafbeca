// SPDX-License-Identifier: GPL-3.0-or-later
// Generated files ("procdir"): the pseudo disk "proc", which has no sectors,
// and the filesystem on it, whose files are the registered entries. An entry's
// contents are made by its function each time the file is opened, so a reader
// sees the state of that moment and keeps it until it closes the file. The
// entries form a flat sequence that the archive helpers list and search.
#include <vorn/mod/archwalk.h>
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/procfs.h>

vorn_procfs_entry_t vorn_procfs_entries;

namespace {

constexpr const char *DISK_NAME = "proc";
// Regular file without a time stamp, in the archive helpers' mode bits.
constexpr uint32_t ENTRY_MODE = 0x8000U | VORN_ARCHWALK_MODE_NOTIME;

vorn_dl_t my_mod;

// Position in the entry list during one listing or lookup.
struct cursor {
  vorn_procfs_entry *next;     // the entry find_file returns next
  vorn_procfs_entry *current;  // the entry it returned last
};

cursor *as_cursor(vorn_archwalk_data *d) { return (cursor *)d; }
vorn_archwalk_data *as_data(cursor *c) { return (vorn_archwalk_data *)c; }

vorn_err_t find_file(vorn_archwalk_data *data, char **name, int32_t *mtime, uint32_t *mode) {
  cursor *c = as_cursor(data);
  *name = nullptr;
  *mtime = 0;
  c->current = c->next;
  if (!c->current) {
    *mode = VORN_ARCHWALK_MODE_END;
    return VORN_ERR_NONE;
  }
  c->next = c->current->next;
  *mode = ENTRY_MODE;
  *name = vorn_strdup(c->current->name);
  return *name ? VORN_ERR_NONE : vorn_errno;
}

void rewind(vorn_archwalk_data *data) {
  cursor *c = as_cursor(data);
  c->next = vorn_procfs_entries;
  c->current = nullptr;
}

const vorn_archwalk_ops archive_ops = {
    .find_file = find_file,
    .get_link_target = nullptr,
    .rewind = rewind,
};

// ---- the pseudo disk ----------------------------------------------------------

vorn_err_t proc_open(const char *name, vorn_disk_t disk) {
  if (vorn_strcmp(name, DISK_NAME) != 0)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("not a procfs disk"));
  // No sectors: every read is out of range, so no filesystem but ours takes it.
  disk->total_sectors = 0;
  disk->id = 0;
  disk->data = nullptr;
  // The disk's operations live in this module: keep it while the disk is open.
  vorn_dl_ref(my_mod);
  return VORN_ERR_NONE;
}

void proc_close(vorn_disk_t disk) { vorn_dl_unref(my_mod); }

vorn_err_t proc_read(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count, char *buf) {
  // Unreachable through the disk layer's bounds check on a disk of no sectors.
  return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read or write outside of disk `%s'"),
                    disk->name);
}

vorn_err_t proc_write(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count,
                      const char *buf) {
  return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("procfs write is not supported"));
}

vorn_disk_dev proc_dev = {
    .name = "proc",
    .id = VORN_DISK_DEVICE_PROCFS_ID,
    // Not offered by device iteration: searches and listings of devices are
    // about stored volumes. It is opened by name.
    .iterate = nullptr,
    // Accepts only "proc": a disk of no sectors.
    .open = proc_open,
    // Drops the module reference taken by open.
    .close = proc_close,
    // Nothing to read.
    .read = proc_read,
    // Read-only.
    .write = proc_write,
    .next = nullptr,
};

// ---- the filesystem -----------------------------------------------------------

bool is_proc(vorn_device_t device) { return device->disk && device->disk->dev == &proc_dev; }

vorn_err_t not_procfs() { return vorn_error(VORN_ERR_BAD_FS, N_("not a procfs")); }

// An open file: a snapshot of the entry's contents.
struct contents {
  char *bytes;
  vorn_size_t size;
};

vorn_err_t procdir_dir(vorn_device_t device, const char *path, vorn_fs_dir_hook_t hook,
                       void *hook_data) {
  if (!is_proc(device))
    return not_procfs();
  cursor c;
  rewind(as_data(&c));
  // The hook may do anything; this module stays loaded until the listing ends.
  vorn_dl_ref(my_mod);
  vorn_err_t err = vorn_archwalk_dir(as_data(&c), &archive_ops, path, hook, hook_data);
  vorn_dl_unref(my_mod);
  return err;
}

vorn_err_t procdir_open(vorn_file_t file, const char *path) {
  if (!is_proc(file->device))
    return not_procfs();
  cursor c;
  rewind(as_data(&c));
  VORN_TRY(vorn_archwalk_open(as_data(&c), &archive_ops, path));
  // archwalk stopped on the entry that matched.
  vorn_procfs_entry *entry = c.current;

  vorn::heap_ptr<contents> data((contents *)vorn_zalloc(sizeof(contents)));
  if (!data)
    return vorn_errno;
  vorn_errno = VORN_ERR_NONE;
  data->bytes = entry->get_contents(&data->size);
  if (!data->bytes) {
    if (vorn_errno)
      return vorn_errno;
    data->size = 0;
  }
  file->data = data.release();
  file->size = ((contents *)file->data)->size;
  vorn_dl_ref(my_mod);
  return VORN_ERR_NONE;
}

vorn_ssize_t procdir_read(vorn_file_t file, char *buf, vorn_size_t len) {
  contents *data = (contents *)file->data;
  // The file layer keeps offset + len within the size it was given.
  if (!vorn::range_ok(file->offset, len, data->size)) {
    vorn_set_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read past the end of file"));
    return -1;
  }
  vorn_memmove(buf, data->bytes + file->offset, len);
  return (vorn_ssize_t)len;
}

vorn_err_t procdir_close(vorn_file_t file) {
  contents *data = (contents *)file->data;
  if (data) {
    vorn_free(data->bytes);
    vorn_free(data);
  }
  file->data = nullptr;
  vorn_dl_unref(my_mod);
  return VORN_ERR_NONE;
}

struct vorn_fs procdir_fs = {
    .next = nullptr,
    .prev = nullptr,
    .name = "procdir",
    // Lists the entries (directories only where names contain "/").
    .fs_dir = procdir_dir,
    // Takes a snapshot of the entry's contents.
    .fs_open = procdir_open,
    // Copies from the snapshot.
    .fs_read = procdir_read,
    // Frees the snapshot.
    .fs_close = procdir_close,
    // No label, UUID or time: the volume is made up.
    .fs_label = nullptr,
    .fs_uuid = nullptr,
    .fs_mtime = nullptr,
};

}  // namespace

// Lists an entry; the newest is found first.
void vorn_procfs_register(const char *name, vorn_procfs_entry_t entry) {
  entry->name = name;
  vorn_list_push_t(&vorn_procfs_entries, entry);
}

// Unlists an entry; open files keep their snapshot.
void vorn_procfs_unregister(vorn_procfs_entry_t entry) { vorn_list_remove_t(entry); }

VORN_MOD_INIT(procdir) {
  my_mod = mod;
  vorn_disk_dev_register(&proc_dev);
  vorn_fs_register(&procdir_fs);
}

VORN_MOD_FINI(procdir) {
  vorn_fs_unregister(&procdir_fs);
  vorn_disk_dev_unregister(&proc_dev);
}
