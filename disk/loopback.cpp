// SPDX-License-Identifier: GPL-3.0-or-later
// Loopback devices ("loopback"): the command `loopback` binds a device name to
// an image file, and the disk driver "loopback" serves that disk's sectors from
// the file, so that partition tables and filesystems inside images read like
// those on real disks.
//
// Every binding has its own disk id, never reused, because the disk cache keys
// blocks by (driver, disk id, sector): a name bound to a new file must not be
// served the old file's cached blocks. A binding that is deleted or replaced
// while disks are still open on it (a file inside it, a volume built on it)
// stays alive until the last of them is closed; those disks keep reading the
// file they were opened on.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/optcmd.h>
#include <vorn/cxx/storage.h>

namespace {

// A device name bound to an open image file.
struct binding {
  binding *next;      // list of current bindings, newest first
  char *name;         // owned
  vorn_file_t file;   // owned
  unsigned long id;   // disk id, from next_id
  unsigned open;      // disks currently open on this binding
  bool listed;        // still reachable by name
};

binding *bindings;
unsigned long next_id;
vorn_dl_t my_mod;

// Largest read handed to the driver: 16384 cache blocks (512 MiB).
constexpr unsigned MAX_AGGLOMERATE = 16384;

binding *find(const char *name) {
  for (binding *b = bindings; b; b = b->next)
    if (vorn_strcmp(b->name, name) == 0)
      return b;
  return nullptr;
}

void destroy(binding *b) {
  (void)vorn_file_close(b->file);
  vorn_free(b->name);
  vorn_free(b);
}

// The link that points at b, a listed binding.
binding **link_of(binding *b) {
  binding **link = &bindings;
  while (*link != b)
    link = &(*link)->next;
  return link;
}

// Takes b off the list, putting replacement (or nothing) in its place; frees b
// unless a disk still uses it, in which case the last close does.
void retire(binding *b, binding *replacement) {
  binding **link = link_of(b);
  if (replacement) {
    replacement->next = b->next;
    *link = replacement;
  } else {
    *link = b->next;
  }
  b->next = nullptr;
  b->listed = false;
  if (b->open == 0)
    destroy(b);
}

const struct vorn_arg_option options[] = {
    {"delete", 'd', 0, N_("Delete the specified loopback drive."), nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

enum { OPT_DELETE };

vorn_err_t cmd_loopback(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("device name required"));

  if (ctxt->state[OPT_DELETE].set) {
    binding *b = find(argv[0]);
    if (!b)
      return vorn_error(VORN_ERR_BAD_DEVICE, N_("device not found"));
    retire(b, nullptr);
    return VORN_ERR_NONE;
  }

  if (argc < 2)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("filename expected"));

  // The image is read as stored: a compressed image is not unpacked.
  vorn::unique_file file(
      vorn_file_open(argv[1], VORN_FILE_TYPE_LOOPBACK | VORN_FILE_TYPE_NO_DECOMPRESS));
  if (!file)
    return vorn_errno;

  binding *b = (binding *)vorn_zalloc(sizeof(*b));
  if (!b)
    return vorn_errno;
  b->name = vorn_strdup(argv[0]);
  if (!b->name) {
    vorn_free(b);
    return vorn_errno;
  }
  b->file = file.release();
  b->id = next_id++;
  b->listed = true;

  // Rebinding a name keeps its place in the list but not its id.
  binding *old = find(argv[0]);
  if (old) {
    retire(old, b);
  } else {
    b->next = bindings;
    bindings = b;
  }
  return VORN_ERR_NONE;
}

vorn_optcmd_t cmd;

// ---- the disk driver ----------------------------------------------------------

int loopback_iterate(vorn_disk_dev_iterate_hook_t hook, void *hook_data, vorn_disk_pull_t pull) {
  if (pull != VORN_DISK_PULL_NONE)
    return 0;
  for (binding *b = bindings; b; b = b->next)
    if (hook(b->name, hook_data))
      return 1;
  return 0;
}

vorn_err_t loopback_open(const char *name, vorn_disk_t disk) {
  binding *b = find(name);
  if (!b)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("can't open device"));
  uint64_t size = b->file->size;
  // Whole sectors; a partial last sector reads with zeros after the file's end.
  disk->total_sectors = size == VORN_DISK_SIZE_UNKNOWN
                            ? VORN_DISK_SIZE_UNKNOWN
                            : (size >> VORN_DISK_SECTOR_BITS) +
                                  ((size & (VORN_DISK_SECTOR_SIZE - 1)) != 0);
  disk->max_agglomerate = MAX_AGGLOMERATE;
  disk->id = b->id;
  disk->data = b;
  b->open++;
  // The disk's operations live in this module: keep it while the disk is open.
  vorn_dl_ref(my_mod);
  return VORN_ERR_NONE;
}

void loopback_close(vorn_disk_t disk) {
  binding *b = (binding *)disk->data;
  disk->data = nullptr;
  if (b && --b->open == 0 && !b->listed)
    destroy(b);
  vorn_dl_unref(my_mod);
}

vorn_err_t loopback_read(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count,
                         char *buf) {
  binding *b = (binding *)disk->data;
  vorn_file_t file = b->file;
  uint64_t pos, len;
  if (!vorn::mul_ok<uint64_t>(sector, VORN_DISK_SECTOR_SIZE, &pos) ||
      !vorn::mul_ok<uint64_t>(count, VORN_DISK_SECTOR_SIZE, &len))
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read or write outside of disk `%s'"),
                      disk->name);

  // What the file holds of [pos, pos + len); the rest reads as zeros.
  uint64_t avail = pos < file->size ? file->size - pos : 0;
  uint64_t want = len < avail ? len : avail;
  if (want > 0) {
    if (vorn_file_seek(file, pos) == (vorn_off_t)-1)
      return vorn_errno;
    uint64_t done = 0;
    while (done < want) {
      vorn_ssize_t n = vorn_file_read(file, buf + done, (vorn_size_t)(want - done));
      if (n < 0)
        return vorn_errno ? vorn_errno
                          : vorn_error(VORN_ERR_READ_ERROR, N_("read error on `%s'"), disk->name);
      if (n == 0)
        break;
      done += (uint64_t)n;
    }
    // A file that ends early reads as zeros too.
    want = done;
  }
  vorn_memset(buf + want, 0, (vorn_size_t)(len - want));
  return VORN_ERR_NONE;
}

vorn_err_t loopback_write(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count,
                          const char *buf) {
  return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("loopback write is not supported"));
}

vorn_disk_dev loopback_dev = {
    .name = "loopback",
    .id = VORN_DISK_DEVICE_LOOPBACK_ID,
    // The bound names, with the fixed disks.
    .iterate = loopback_iterate,
    // Finds the binding by name and pins it while the disk is open.
    .open = loopback_open,
    // Unpins the binding; frees it when it was deleted or replaced meanwhile.
    .close = loopback_close,
    // Reads the image file, zeros past its end.
    .read = loopback_read,
    // Images are read-only.
    .write = loopback_write,
    .next = nullptr,
};

}  // namespace

VORN_MOD_INIT(loopback) {
  my_mod = mod;
  cmd = vorn_register_optcmd("loopback", cmd_loopback, 0, N_("[-d] DEVICENAME FILE."),
                             N_("Make a virtual drive from a file."), options);
  vorn_disk_dev_register(&loopback_dev);
}

VORN_MOD_FINI(loopback) {
  if (cmd)
    vorn_unregister_optcmd(cmd);
  cmd = nullptr;
  vorn_disk_dev_unregister(&loopback_dev);
  // Open loop disks hold module references, so none is open from outside;
  // only the files of bindings may still hold disks on other bindings. Free
  // the bindings no disk uses, one at a time (still listed, so that closing a
  // file frees nothing behind the walk), until none is left.
  for (;;) {
    binding **link = &bindings;
    while (*link && (*link)->open != 0)
      link = &(*link)->next;
    binding *b = *link;
    if (!b)
      break;
    *link = b->next;
    destroy(b);
  }
  // A later load counts ids from 0 again: drop the cached blocks of this
  // load's disks so that they are never served for the next load's.
  for (vorn_disk_cache &slot : vorn_disk_cache_table) {
    if (slot.dev_id == VORN_DISK_DEVICE_LOOPBACK_ID && slot.data && !slot.lock) {
      vorn_free(slot.data);
      slot.data = nullptr;
    }
  }
}
