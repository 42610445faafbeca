// SPDX-License-Identifier: GPL-3.0-or-later
// Linux md RAID members with the 0.90 superblock ("mdsuper09"): 4 KiB at the
// last 64 KiB boundary of the device, before which the member's data lies
// from sector 0.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/arraydisk.h>

namespace {

using vorn::le32;

constexpr uint32_t MD_MAGIC = 0xa92b4efc;
constexpr unsigned SB_WORDS = 1024;

// Word numbers of the fields used.
enum {
  W_MAGIC = 0,
  W_MAJOR = 1,
  W_MINOR = 2,
  W_UUID0 = 5,
  W_LEVEL = 7,
  W_SIZE = 8,        // KiB each member gives the array
  W_RAID_DISKS = 10,
  W_MD_MINOR = 11,
  W_UUID1 = 13,
  W_UUID2 = 14,
  W_UUID3 = 15,
  W_LAYOUT = 64,
  W_CHUNK = 65,      // bytes
  W_THIS_DISK = 992, // this member's descriptor: number, major, minor, raid_disk, state
};

vorn_arraydisk_vg *md09_detect(vorn_disk_t disk, vorn_arraydisk_pvid *id,
                               vorn_disk_addr_t *start_sector) {
  uint64_t size = vorn_disk_get_size(disk);
  if (size == VORN_DISK_SIZE_UNKNOWN || size < 128)
    return nullptr;
  vorn_disk_addr_t sector = (size & ~(uint64_t)127) - 128;
  vorn::heap_ptr<le32> sb((le32 *)vorn_malloc(SB_WORDS * sizeof(le32)));
  if (!sb)
    return nullptr;
  if (vorn_disk_read(disk, sector, 0, SB_WORDS * sizeof(le32), sb.get()) != VORN_ERR_NONE) {
    vorn_errno = VORN_ERR_NONE;
    return nullptr;
  }
  if (sb[W_MAGIC] != MD_MAGIC || sb[W_MAJOR] != 0 || sb[W_MINOR] != 90)
    return nullptr;
  uint64_t member_size = (uint64_t)sb[W_SIZE].get() * 2;
  if (member_size >= size)
    return nullptr;
  int level = (int)sb[W_LEVEL].get();
  if (level == -4)  // multipath: every member holds all the data
    level = 1;
  if (level != 0 && level != 1 && level != 4 && level != 5 && level != 6 && level != 10) {
    vorn_set_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("unsupported RAID level: %d"), level);
    return nullptr;
  }
  // The member's role is the raid_disk of its descriptor: the descriptor's
  // number only equals it until a member has been replaced.
  uint32_t number = sb[W_THIS_DISK], role = sb[W_THIS_DISK + 3];
  if (number == 0xffff || number == 0xfffe || role >= sb[W_RAID_DISKS])
    return nullptr;  // a spare
  uint32_t members = sb[W_RAID_DISKS];
  if (members == 0 || members > 1024) {
    vorn_set_error(VORN_ERR_BAD_DEVICE, N_("invalid md member count %u"), members);
    return nullptr;
  }
  uint8_t *uuid = (uint8_t *)vorn_malloc(16);
  if (!uuid)
    return nullptr;
  const unsigned words[4] = {W_UUID0, W_UUID1, W_UUID2, W_UUID3};
  for (unsigned i = 0; i < 4; i++) {
    uint32_t w = sb[words[i]];
    uuid[4 * i] = (uint8_t)(w >> 24);
    uuid[4 * i + 1] = (uint8_t)(w >> 16);
    uuid[4 * i + 2] = (uint8_t)(w >> 8);
    uuid[4 * i + 3] = (uint8_t)w;
  }
  char name[24];
  vorn_snprintf(name, sizeof(name), "md%u", (unsigned)sb[W_MD_MINOR].get());
  id->uuid = nullptr;
  id->uuidlen = 0;
  id->id = role;
  *start_sector = 0;
  return vorn_arraydisk_make_raid(16, uuid, members, name, member_size ? member_size : sector,
                                  sb[W_CHUNK] / 512, (int)sb[W_LAYOUT].get(), level);
}

vorn_arraydisk_driver md09_driver = {
    .next = nullptr,
    .prev = nullptr,
    .name = "mdsuper09",
    // The superblock at the last 64 KiB boundary.
    .detect = md09_detect,
};

}  // namespace

VORN_MOD_INIT(mdsuper09) { vorn_arraydisk_driver_register(&md09_driver); }
VORN_MOD_FINI(mdsuper09) { vorn_arraydisk_driver_unregister(&md09_driver); }
