// SPDX-License-Identifier: GPL-3.0-or-later
// The firmware block-device driver "efidisk": every Block I/O handle the
// firmware offers is classified as a hard disk, floppy or CD-ROM (partition
// handles the firmware exposes on top of a disk are folded into their disk),
// named hd0, fd0, cd0, ... by its place in a sorted list, and read and written
// through the firmware.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/efi/api.h>
#include <vorn/efi/disk.h>
#include <vorn/efi/efi.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/partition.h>
#include <vorn/cxx/storage.h>

#include "kern/kern.h"

namespace {

struct efidisk_data {
  vorn_efi_handle_t handle;
  vorn_efi_device_path_t *device_path;       // owned by the firmware
  vorn_efi_device_path_t *last_device_path;  // null once naming has used the record
  vorn_efi_block_io_t *block_io;
  efidisk_data *next;
};

// The sorted lists that give disks their numbers, built once at start-up.
efidisk_data *hd_devices;
efidisk_data *fd_devices;
efidisk_data *cd_devices;

// A network boot program's pseudo disk: no storage behind it.
constexpr uint32_t PXE_MEDIA_ID = 0x69505845;

// ACPI HIDs of floppy controllers and drives (PNP0604, PNP0700, PNP0701).
constexpr uint32_t FLOPPY_HIDS[] = {0x060441D0, 0x070041D0, 0x070141D1};

// Device paths come from the firmware and are trusted no further than this:
// a walk ends in failure at a node shorter than its own header or after this
// many nodes, instead of looping or running off.
constexpr unsigned MAX_PATH_NODES = 1024;

unsigned node_len(const vorn_efi_device_path_t *dp) { return VORN_EFI_DEVICE_PATH_LENGTH(dp); }

bool is_media(const vorn_efi_device_path_t *dp, uint8_t subtype) {
  return VORN_EFI_DEVICE_PATH_TYPE(dp) == VORN_EFI_MEDIA_DEVICE_PATH_TYPE &&
         VORN_EFI_DEVICE_PATH_SUBTYPE(dp) == subtype;
}

// Hard-drive and CD-ROM nodes: the partition start and size (device sectors)
// at node offsets 8 and 16.
bool is_partition_node(const vorn_efi_device_path_t *dp) {
  return (is_media(dp, VORN_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE) ||
          is_media(dp, VORN_EFI_CDROM_DEVICE_PATH_SUBTYPE)) &&
         node_len(dp) >= 24;
}

uint64_t node_u64(const vorn_efi_device_path_t *dp, unsigned off) {
  uint64_t v;
  memcpy(&v, (const char *)dp + off, sizeof(v));
  return v;
}

uint32_t node_u32(const vorn_efi_device_path_t *dp, unsigned off) {
  uint32_t v;
  memcpy(&v, (const char *)dp + off, sizeof(v));
  return v;
}

// The last node before the end-of-entire-path node; null when the path is
// empty or malformed.
vorn_efi_device_path_t *last_node(vorn_efi_device_path_t *dp) {
  vorn_efi_device_path_t *last = nullptr;
  for (unsigned i = 0; i < MAX_PATH_NODES; i++) {
    if (node_len(dp) < sizeof(vorn_efi_device_path_t))
      return nullptr;
    if (VORN_EFI_END_ENTIRE_DEVICE_PATH(dp))
      return last;
    last = dp;
    dp = VORN_EFI_NEXT_DEVICE_PATH(dp);
  }
  return nullptr;
}

void set_end_node(vorn_efi_device_path_t *dp) {
  dp->type = VORN_EFI_END_DEVICE_PATH_TYPE;
  dp->subtype = VORN_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE;
  dp->length[0] = sizeof(vorn_efi_device_path_t);
  dp->length[1] = 0;
}

vorn_efi_guid_t block_io_guid = VORN_EFI_BLOCK_IO_GUID;

void free_devices(efidisk_data *devices) {
  while (devices) {
    efidisk_data *next = devices->next;
    vorn_free(devices);
    devices = next;
  }
}

// Every usable Block I/O handle, most recently found first.
efidisk_data *make_devices() {
  vorn_efi_uintn_t num_handles = 0;
  vorn_efi_handle_t *handles =
      vorn_efi_locate_handle(VORN_EFI_BY_PROTOCOL, &block_io_guid, nullptr, &num_handles);
  if (!handles)
    return nullptr;

  efidisk_data *devices = nullptr;
  for (vorn_efi_uintn_t i = 0; i < num_handles; i++) {
    vorn_efi_device_path_t *dp = vorn_efi_get_device_path(handles[i]);
    if (!dp)
      continue;
    vorn_efi_device_path_t *ldp = last_node(dp);
    if (!ldp)
      continue;
    vorn_efi_block_io_t *bio = (vorn_efi_block_io_t *)vorn_efi_open_protocol(
        handles[i], &block_io_guid, VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (!bio || !bio->media)
      continue;
    if (bio->media->media_id == PXE_MEDIA_ID && bio->media->block_size == 1)
      continue;

    efidisk_data *d = (efidisk_data *)vorn_malloc(sizeof(*d));
    if (!d) {
      vorn_errno = VORN_ERR_NONE;
      break;
    }
    d->handle = handles[i];
    d->device_path = dp;
    d->last_device_path = ldp;
    d->block_io = bio;
    d->next = devices;
    devices = d;
  }
  vorn_free(handles);
  return devices;
}

// A private copy of dp without its last node; null on failure.
vorn_efi_device_path_t *path_without_last(vorn_efi_device_path_t *dp) {
  vorn_efi_device_path_t *copy = vorn_efi_duplicate_device_path(dp);
  if (!copy)
    return nullptr;
  vorn_efi_device_path_t *ldp = last_node(copy);
  if (!ldp) {
    vorn_free(copy);
    return nullptr;
  }
  set_end_node(ldp);
  return copy;
}

// The first other record whose path is d's path without its last node.
efidisk_data *find_parent(efidisk_data *devices, efidisk_data *d) {
  vorn_efi_device_path_t *dp = path_without_last(d->device_path);
  if (!dp) {
    vorn_errno = VORN_ERR_NONE;
    return nullptr;
  }
  efidisk_data *parent;
  for (parent = devices; parent; parent = parent->next)
    if (parent != d && vorn_efi_compare_device_paths(parent->device_path, dp) == 0)
      break;
  vorn_free(dp);
  return parent;
}

// Inserts a copy of d into a list sorted by last node, then by whole path; a
// device already listed is not added twice.
void add_device(efidisk_data **list, efidisk_data *d) {
  efidisk_data **prev = list;
  efidisk_data *cur;
  for (cur = *list; cur; prev = &cur->next, cur = cur->next) {
    int ret = vorn_efi_compare_device_paths(cur->last_device_path, d->last_device_path);
    if (ret == 0)
      ret = vorn_efi_compare_device_paths(cur->device_path, d->device_path);
    if (ret == 0)
      return;
    if (ret > 0)
      break;
  }
  efidisk_data *copy = (efidisk_data *)vorn_malloc(sizeof(*copy));
  if (!copy) {
    vorn_errno = VORN_ERR_NONE;
    return;
  }
  *copy = *d;
  copy->next = cur;
  *prev = copy;
}

bool is_floppy_node(const vorn_efi_device_path_t *dp) {
  if (VORN_EFI_DEVICE_PATH_TYPE(dp) != VORN_EFI_ACPI_DEVICE_PATH_TYPE ||
      VORN_EFI_DEVICE_PATH_SUBTYPE(dp) != VORN_EFI_ACPI_DEVICE_PATH_SUBTYPE || node_len(dp) < 8)
    return false;
  uint32_t hid = node_u32(dp, 4);
  for (uint32_t f : FLOPPY_HIDS)
    if (hid == f)
      return true;
  return false;
}

bool is_duplicate_vendor_node(const vorn_efi_device_path_t *dp) {
  static const vorn_efi_guid_t apple = VORN_EFI_VENDOR_APPLE_GUID;
  return is_media(dp, VORN_EFI_VENDOR_MEDIA_DEVICE_PATH_SUBTYPE) && node_len(dp) == 20 &&
         vorn_efi_guid_equal((const vorn_efi_guid_t *)((const char *)dp + 4), &apple);
}

void name_devices(efidisk_data *devices) {
  // Partitions and CD-ROM boot images the firmware exposes: their parent is
  // the disk; they never become disks of their own.
  for (efidisk_data *d = devices; d; d = d->next) {
    vorn_efi_device_path_t *ldp = d->last_device_path;
    if (!ldp || VORN_EFI_DEVICE_PATH_TYPE(ldp) != VORN_EFI_MEDIA_DEVICE_PATH_TYPE)
      continue;
    bool hard_drive = VORN_EFI_DEVICE_PATH_SUBTYPE(ldp) == VORN_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE;
    bool cdrom = VORN_EFI_DEVICE_PATH_SUBTYPE(ldp) == VORN_EFI_CDROM_DEVICE_PATH_SUBTYPE;
    if (!hard_drive && !cdrom)
      continue;
    efidisk_data *parent = find_parent(devices, d);
    if (!parent)
      continue;
    if (find_parent(devices, parent) || !parent->last_device_path) {
      d->last_device_path = nullptr;
      continue;
    }
    add_device(hard_drive ? &hd_devices : &cd_devices, parent);
    parent->last_device_path = nullptr;
    d->last_device_path = nullptr;
  }

  for (efidisk_data *d = devices; d; d = d->next) {
    vorn_efi_device_path_t *ldp = d->last_device_path;
    if (!ldp)
      continue;
    if (is_duplicate_vendor_node(ldp) && find_parent(devices, d))
      continue;
    if (is_floppy_node(ldp))
      add_device(&fd_devices, d);
    else if (d->block_io->media->read_only && d->block_io->media->block_size > 512)
      add_device(&cd_devices, d);
    else
      add_device(&hd_devices, d);
  }
}

efidisk_data *nth_device(efidisk_data *list, unsigned long n) {
  for (; list && n; n--)
    list = list->next;
  return list;
}

int iterate_list(efidisk_data *list, const char *prefix, vorn_disk_dev_iterate_hook_t hook,
                 void *hook_data) {
  int i = 0;
  for (efidisk_data *d = list; d; d = d->next, i++) {
    char name[16];
    vorn_snprintf(name, sizeof(name), "%s%d", prefix, i);
    vorn_dprintf("efidisk", "iterating %s\n", name);
    if (hook(name, hook_data))
      return 1;
  }
  return 0;
}

int efidisk_iterate(vorn_disk_dev_iterate_hook_t hook, void *hook_data, vorn_disk_pull_t pull) {
  switch (pull) {
    case VORN_DISK_PULL_NONE:
      return iterate_list(hd_devices, "hd", hook, hook_data);
    case VORN_DISK_PULL_REMOVABLE:
      if (iterate_list(fd_devices, "fd", hook, hook_data))
        return 1;
      return iterate_list(cd_devices, "cd", hook, hook_data);
    default:
      return 0;
  }
}

vorn_err_t efidisk_open(const char *name, vorn_disk_t disk) {
  vorn_dprintf("efidisk", "opening %s\n", name);

  efidisk_data *list;
  if (name[0] == 'h' && name[1] == 'd')
    list = hd_devices;
  else if (name[0] == 'f' && name[1] == 'd')
    list = fd_devices;
  else if (name[0] == 'c' && name[1] == 'd')
    list = cd_devices;
  else
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("not a efidisk"));
  // The rest must be a plain decimal number: "hd0\,x" is some other driver's.
  const char *end = name + 2;
  unsigned long num = 0;
  if (vorn_isdigit((unsigned char)name[2])) {
    vorn_err_t saved = vorn_errno;
    vorn_errno = VORN_ERR_NONE;
    num = vorn_strtoul(name + 2, &end, 10);
    if (vorn_errno != VORN_ERR_NONE)
      end = name + 2;  // too large: no disk of ours
    vorn_errno = saved;
  }
  if (end == name + 2 || *end)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("not a efidisk"));

  efidisk_data *d = nth_device(list, num);
  if (!d)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("no such device"));

  disk->id = (num << 8) | (unsigned char)name[0];
  vorn_efi_block_io_media *m = d->block_io->media;
  vorn_dprintf("efidisk", "m = %p, last block = %llx, block size = %x, io align = %x\n",
               (void *)m, (unsigned long long)m->last_block, m->block_size, m->io_align);

  if (m->io_align & (m->io_align - 1))
    return vorn_error(VORN_ERR_IO, N_("invalid buffer alignment %d"), (int)m->io_align);
  disk->total_sectors =
      m->last_block == ~(uint64_t)0 ? VORN_DISK_SIZE_UNKNOWN : m->last_block + 1;
  disk->max_agglomerate = 20;

  if (m->block_size == 0 || (m->block_size & (m->block_size - 1)))
    return vorn_error(VORN_ERR_IO, N_("invalid sector size %d"), (int)m->block_size);
  unsigned log = 0;
  while ((1u << log) < m->block_size)
    log++;
  disk->log_sector_size = log;
  disk->data = d;
  vorn_dprintf("efidisk", "opening %s succeeded\n", name);
  return VORN_ERR_NONE;
}

void efidisk_close(vorn_disk_t disk) {
  vorn_dprintf("efidisk", "closing %s\n", disk->name);
}

// One firmware transfer of count device sectors, through an aligned bounce
// buffer when the caller's buffer does not meet the controller's alignment.
vorn_efi_status_t efidisk_transfer(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count,
                                   char *buf, bool write) {
  efidisk_data *d = (efidisk_data *)disk->data;
  vorn_efi_block_io_t *bio = d->block_io;
  vorn_size_t align = bio->media->io_align ? bio->media->io_align : 1;
  if (count > (~(vorn_size_t)0 >> disk->log_sector_size))
    return VORN_EFI_BAD_BUFFER_SIZE;
  vorn_size_t bytes = count << disk->log_sector_size;

  char *io = buf;
  if ((uintptr_t)buf & (align - 1)) {
    io = (char *)vorn_memalign(align, bytes);
    if (!io) {
      vorn_errno = VORN_ERR_NONE;
      return VORN_EFI_OUT_OF_RESOURCES;
    }
    if (write)
      memcpy(io, buf, bytes);
  }
  vorn_efi_status_t status =
      vorn_efi_call(write ? (void *)bio->write_blocks : (void *)bio->read_blocks, bio,
                    bio->media->media_id, sector, bytes, io);
  if (io != buf) {
    if (!write && status == VORN_EFI_SUCCESS)
      memcpy(buf, io, bytes);
    vorn_free(io);
  }
  return status;
}

vorn_err_t efidisk_read(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count, char *buf) {
  vorn_dprintf("efidisk", "reading 0x%lx sectors at the sector 0x%llx from %s\n",
               (unsigned long)count, (unsigned long long)sector, disk->name);
  vorn_efi_status_t status = efidisk_transfer(disk, sector, count, buf, false);
  if (status == VORN_EFI_NO_MEDIA)
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("no media in `%s'"), disk->name);
  if (status != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_READ_ERROR, N_("failure reading sector 0x%llx from `%s'"),
                      (unsigned long long)sector, disk->name);
  return VORN_ERR_NONE;
}

vorn_err_t efidisk_write(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count,
                         const char *buf) {
  vorn_dprintf("efidisk", "writing 0x%lx sectors at the sector 0x%llx to %s\n",
               (unsigned long)count, (unsigned long long)sector, disk->name);
  vorn_efi_status_t status = efidisk_transfer(disk, sector, count, (char *)buf, true);
  if (status == VORN_EFI_NO_MEDIA)
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("no media in `%s'"), disk->name);
  if (status != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_WRITE_ERROR, N_("failure writing sector 0x%llx to `%s'"),
                      (unsigned long long)sector, disk->name);
  return VORN_ERR_NONE;
}

struct vorn_disk_dev efidisk_dev = {
    .name = "efidisk",
    .id = VORN_DISK_DEVICE_EFIDISK_ID,
    .iterate = efidisk_iterate,
    .open = efidisk_open,
    .close = efidisk_close,
    .read = efidisk_read,
    .write = efidisk_write,
    .next = nullptr,
};

// The listed disk whose whole path equals dp, with its name.
efidisk_data *find_listed(const vorn_efi_device_path_t *dp, char *name, vorn_size_t name_size) {
  struct {
    efidisk_data *list;
    const char *prefix;
  } families[] = {{hd_devices, "hd"}, {fd_devices, "fd"}, {cd_devices, "cd"}};
  for (auto &f : families) {
    int i = 0;
    for (efidisk_data *d = f.list; d; d = d->next, i++)
      if (vorn_efi_compare_device_paths(d->device_path, dp) == 0) {
        vorn_snprintf(name, name_size, "%s%d", f.prefix, i);
        return d;
      }
  }
  return nullptr;
}

// Start and size of a partition node in 512-byte units; false on overflow.
bool node_range(const vorn_efi_device_path_t *node, unsigned block_size, uint64_t *start,
                uint64_t *size) {
  uint64_t factor = block_size / VORN_DISK_SECTOR_SIZE;
  return vorn::mul_ok(node_u64(node, 8), factor, start) &&
         vorn::mul_ok(node_u64(node, 16), factor, size);
}

struct find_partition_ctx {
  uint64_t start;
  uint64_t len;
  char *name;
};

int find_partition_hook(vorn_disk_t, const vorn_partition_t p, void *data) {
  find_partition_ctx *ctx = (find_partition_ctx *)data;
  if (vorn_partition_get_start(p) != ctx->start || p->len != ctx->len)
    return 0;
  ctx->name = vorn_partition_get_name(p);
  return 1;
}

}  // namespace

// Builds the disk lists from the firmware's handles and registers the driver
// (also when there is no disk at all).
void vorn_efidisk_init(void) {
  efidisk_data *devices = make_devices();
  name_devices(devices);
  free_devices(devices);
  vorn_disk_dev_register(&efidisk_dev);
}

// Forgets every disk and unregisters the driver (when leaving for good).
void vorn_efidisk_fini(void) {
  free_devices(hd_devices);
  free_devices(fd_devices);
  free_devices(cd_devices);
  hd_devices = fd_devices = cd_devices = nullptr;
  vorn_disk_dev_unregister(&efidisk_dev);
}

// The device name ("hd0", "hd0,gpt1", "cd0") of a firmware handle, such as the
// one the kernel image was loaded from; null when it is none of our disks.
char *vorn_efidisk_get_device_name(vorn_efi_handle_t handle) {
  vorn_efi_device_path_t *dp = vorn_efi_get_device_path(handle);
  if (!dp)
    return nullptr;
  vorn_efi_device_path_t *ldp = last_node(dp);
  if (!ldp)
    return nullptr;

  char disk_name[16];
  if (!is_partition_node(ldp)) {
    if (!find_listed(dp, disk_name, sizeof(disk_name)))
      return nullptr;
    return vorn_strdup(disk_name);
  }

  // The disk is the path with every trailing partition node removed.
  vorn::heap_ptr<vorn_efi_device_path_t> stripped(vorn_efi_duplicate_device_path(dp));
  if (!stripped)
    return nullptr;
  for (vorn_efi_device_path_t *n = last_node(stripped.get());
       n && (is_media(n, VORN_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE) ||
             is_media(n, VORN_EFI_CDROM_DEVICE_PATH_SUBTYPE));
       n = last_node(stripped.get()))
    set_end_node(n);

  if (!find_listed(stripped.get(), disk_name, sizeof(disk_name)))
    return nullptr;
  vorn_dprintf("efidisk", "getting disk for %s\n", disk_name);
  vorn::unique_disk disk(vorn_disk_open(disk_name));
  if (!disk)
    return nullptr;

  uint64_t start, size;
  unsigned block_size = 1u << disk->log_sector_size;
  if (!node_range(ldp, block_size, &start, &size))
    return vorn_strdup(disk_name);
  if (start == 0 && size == vorn_disk_get_size(disk.get()))
    return vorn_strdup(disk_name);

  find_partition_ctx ctx = {start, size, nullptr};
  (void)vorn_partition_iterate(disk.get(), find_partition_hook, &ctx);
  vorn_errno = VORN_ERR_NONE;
  if (!ctx.name)
    return vorn_strdup(disk_name);
  char *full = vorn_xasprintf("%s,%s", disk_name, ctx.name);
  vorn_free(ctx.name);
  return full;
}

// The firmware handle behind an open disk of this driver: the disk's own, or
// for a partition of a hard disk the handle the firmware made for it.
vorn_efi_handle_t vorn_efidisk_get_device_handle(vorn_disk_t disk) {
  if (disk->dev != &efidisk_dev)
    return nullptr;
  efidisk_data *d = (efidisk_data *)disk->data;
  if (disk->name[0] != 'h' || !disk->partition)
    return d->handle;

  uint64_t part_start = vorn_partition_get_start(disk->partition);
  uint64_t part_len = disk->partition->len;
  vorn_efi_handle_t found = nullptr;
  efidisk_data *devices = make_devices();
  for (efidisk_data *c = devices; c && !found; c = c->next) {
    vorn_efi_device_path_t *ldp = c->last_device_path;
    if (!is_media(ldp, VORN_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE) || node_len(ldp) < 24)
      continue;
    vorn_efi_device_path_t *parent = path_without_last(c->device_path);
    if (!parent) {
      vorn_errno = VORN_ERR_NONE;
      continue;
    }
    bool child = vorn_efi_compare_device_paths(parent, d->device_path) == 0;
    vorn_free(parent);
    uint64_t start, size;
    if (child && node_range(ldp, d->block_io->media->block_size, &start, &size) &&
        start == part_start && size == part_len)
      found = c->handle;
  }
  free_devices(devices);
  return found;
}
