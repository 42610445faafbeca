// SPDX-License-Identifier: GPL-3.0-or-later
// Linux md RAID members with a version 1 superblock ("mdsuper1x"): 1.0 keeps
// it near the end of the device, 1.1 at its start and 1.2 4 KiB in. Each
// member is handed to the array core with its role and where its data starts.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/arraydisk.h>

namespace {

using vorn::le16;
using vorn::le32;
using vorn::le64;

constexpr uint32_t MD_MAGIC = 0xa92b4efc;
// Roles at and above this mark spares, faulty and journal devices.
constexpr unsigned MAX_ROLE = 0xff00;

// The first 256 bytes of the superblock; the role table follows at 256.
struct sb1 {
  le32 magic;
  le32 major_version;
  le32 feature_map;
  le32 pad0;
  uint8_t set_uuid[16];
  char set_name[32];
  le64 ctime;
  le32 level;
  le32 layout;
  le64 size;        // sectors each member gives the array (0: the data size)
  le32 chunksize;   // sectors
  le32 raid_disks;
  le32 bitmap_offset;
  le32 new_level;
  le64 reshape_position;
  le32 delta_disks;
  le32 new_layout;
  le32 new_chunk;
  le32 new_offset;
  le64 data_offset;  // 128
  le64 data_size;
  le64 super_offset;
  le64 recovery_offset;
  le32 dev_number;   // 160
  le32 cnt_corrected_read;
  uint8_t device_uuid[16];
  uint8_t devflags;
  uint8_t bblog_shift;
  le16 bblog_size;
  le32 bblog_offset;
  le64 utime;
  le64 events;
  le64 resync_offset;
  le32 sb_csum;
  le32 max_dev;      // 220
  uint8_t pad3[32];
};
static_assert(sizeof(sb1) == 256, "md 1.x superblock");
static_assert(__builtin_offsetof(sb1, level) == 72 && __builtin_offsetof(sb1, data_offset) == 128 &&
                  __builtin_offsetof(sb1, dev_number) == 160 &&
                  __builtin_offsetof(sb1, max_dev) == 220,
              "md 1.x superblock offsets");

vorn_arraydisk_vg *md1x_detect(vorn_disk_t disk, vorn_arraydisk_pvid *id,
                               vorn_disk_addr_t *start_sector) {
  uint64_t size = vorn_disk_get_size(disk);
  for (int minor = 0; minor < 3; minor++) {
    vorn_disk_addr_t sector;
    if (minor == 0) {
      if (size == VORN_DISK_SIZE_UNKNOWN || size < 16)
        continue;
      sector = (size - 16) & ~(uint64_t)7;
    } else {
      sector = minor == 1 ? 0 : 8;
    }
    sb1 sb;
    if (vorn_disk_read(disk, sector, 0, sizeof(sb), &sb) != VORN_ERR_NONE) {
      vorn_errno = VORN_ERR_NONE;  // too small to hold one: not an md member
      return nullptr;
    }
    if (sb.magic != MD_MAGIC || sb.super_offset != sector)
      continue;
    if (sb.major_version != 1)
      return nullptr;
    int level = (int)sb.level.get();
    if (level == -4)  // multipath: every member holds all the data
      level = 1;
    if (level != 0 && level != 1 && level != 4 && level != 5 && level != 6 && level != 10) {
      vorn_set_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("Unsupported RAID level: %d"), level);
      return nullptr;
    }
    uint32_t dev_number = sb.dev_number;
    if (dev_number >= sb.max_dev)
      return nullptr;  // a spare
    le16 role;
    if (vorn_disk_read(disk, sector, 256 + 2 * (uint64_t)dev_number, sizeof(role), &role) !=
        VORN_ERR_NONE)
      return nullptr;  // the read error stands
    unsigned r = role;
    if (r >= sb.raid_disks || r >= MAX_ROLE)
      return nullptr;  // a spare, a faulty or a journal device
    // A member that ends before its own data does is damaged.
    uint64_t member_size = sb.size ? sb.size.get() : sb.data_size.get();
    uint64_t data_end;
    if (!vorn::add_ok<uint64_t>(sb.data_offset, member_size, &data_end) ||
        (size != VORN_DISK_SIZE_UNKNOWN && data_end > size)) {
      vorn_set_error(VORN_ERR_BAD_DEVICE, N_("md member data lies outside its device"));
      return nullptr;
    }
    if (sb.raid_disks == 0 || sb.raid_disks > 1024) {
      vorn_set_error(VORN_ERR_BAD_DEVICE, N_("invalid md member count %u"),
                     (unsigned)sb.raid_disks.get());
      return nullptr;
    }
    uint8_t *uuid = (uint8_t *)vorn_malloc(16);
    char *name = vorn_strndup(sb.set_name, sizeof(sb.set_name));
    if (!uuid || !name) {
      vorn_free(uuid);
      vorn_free(name);
      return nullptr;
    }
    vorn_memmove(uuid, sb.set_uuid, 16);
    id->uuid = nullptr;
    id->uuidlen = 0;
    id->id = r;
    *start_sector = sb.data_offset;
    vorn_arraydisk_vg *vg = vorn_arraydisk_make_raid(16, uuid, sb.raid_disks, name, member_size,
                                                     sb.chunksize, (int)sb.layout.get(), level);
    vorn_free(name);
    return vg;
  }
  return nullptr;
}

vorn_arraydisk_driver md1x_driver = {
    .next = nullptr,
    .prev = nullptr,
    .name = "mdsuper1x",
    // Tries the 1.0, 1.1 and 1.2 superblock places in turn.
    .detect = md1x_detect,
};

}  // namespace

VORN_MOD_INIT(mdsuper1x) { vorn_arraydisk_driver_register(&md1x_driver); }
VORN_MOD_FINI(mdsuper1x) { vorn_arraydisk_driver_unregister(&md1x_driver); }
