// SPDX-License-Identifier: GPL-3.0-or-later
// Multi-device volumes ("arraydisk"): md RAID arrays and LVM logical volumes
// assembled from members found on other disks and partitions. Metadata readers
// (lvm, mdsuper09, mdsuper1x) register detectors on vorn_arraydisk_list; the
// core scans every disk with them, collects the members of each group, and
// serves each readable volume as a disk of the driver "arraydisk" (id 4),
// named md/NAME, mduuid/UUID, lvm/VG-LV or lvmid/VGUUID/LVUUID. Reads only:
// nothing is ever written to a member.
//
// All sector values are 512-byte units.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/disk.h>

struct vorn_arraydisk_vg;
struct vorn_arraydisk_lv;
struct vorn_arraydisk_pv;

// Segment types (the md level where there is one).
enum {
  VORN_ARRAYDISK_STRIPED = 0,
  VORN_ARRAYDISK_MIRROR = 1,
  VORN_ARRAYDISK_RAID4 = 4,
  VORN_ARRAYDISK_RAID5 = 5,
  VORN_ARRAYDISK_RAID6 = 6,
  VORN_ARRAYDISK_RAID10 = 10,
};

// RAID4/5/6 layout bits.
enum {
  VORN_RAID_LAYOUT_RIGHT_MASK = 1,      // parity moves forward row by row
  VORN_RAID_LAYOUT_SYMMETRIC_MASK = 2,  // data starts after the parity chunk
  VORN_RAID_LAYOUT_MUL_FROM_POS = 4,    // RAID6 Q coefficients from the data position
  VORN_RAID_LAYOUT_LEFT_ASYMMETRIC = 0,
  VORN_RAID_LAYOUT_RIGHT_ASYMMETRIC = VORN_RAID_LAYOUT_RIGHT_MASK,
  VORN_RAID_LAYOUT_LEFT_SYMMETRIC = VORN_RAID_LAYOUT_SYMMETRIC_MASK,
  VORN_RAID_LAYOUT_RIGHT_SYMMETRIC = VORN_RAID_LAYOUT_RIGHT_MASK | VORN_RAID_LAYOUT_SYMMETRIC_MASK,
};

// RAID10 layout: bits 0-7 near copies, 8-15 far copies, nonzero bits 16 and up
// select the offset layout (md's own encoding).
#define VORN_RAID10_NEAR(layout) ((unsigned)(layout) & 0xff)
#define VORN_RAID10_FAR(layout) (((unsigned)(layout) >> 8) & 0xff)
#define VORN_RAID10_OFFSET(layout) (((unsigned)(layout) >> 16) != 0)

// Identity of a member: a UUID (bytes, uuidlen > 0) or, when uuidlen is 0, an
// integer (md: the member's role number).
struct vorn_arraydisk_pvid {
  uint8_t *uuid;  // owned
  vorn_size_t uuidlen;
  uint64_t id;
};

// A member (physical volume) of a group.
struct vorn_arraydisk_pv {
  struct vorn_arraydisk_pvid id;
  char *name;                   // owned; how the metadata refers to it, or null
  vorn_disk_t disk;             // the whole disk holding it once found, else null
  uint64_t part_start;          // absolute start of the partition holding it (0: whole disk)
  uint64_t part_size;           // size of the device holding it
  uint64_t start_sector;        // absolute sector on disk where its data starts
  struct vorn_arraydisk_pv *next;
  void *internal_id;            // reader-private
};

// One member of a segment: a physical volume, another logical volume of the
// same group (LVM mirror legs and RAID images), or nothing.
struct vorn_arraydisk_node {
  uint64_t start;  // sectors from the start of the member's data
  char *name;      // owned, or null
  struct vorn_arraydisk_pv *pv;
  struct vorn_arraydisk_lv *lv;
};

// A run of extents of a volume, mapped onto its nodes.
struct vorn_arraydisk_segment {
  uint64_t start_extent;
  uint64_t extent_count;
  unsigned type;              // VORN_ARRAYDISK_*
  int layout;                 // see the layout bits above
  uint64_t raid_member_size;  // sectors per member (RAID10 far layout)
  unsigned node_count;
  unsigned node_alloc;
  struct vorn_arraydisk_node *nodes;  // owned array of node_alloc
  unsigned stripe_size;       // sectors per chunk
};

// A logical volume: what a disk of this driver reads.
struct vorn_arraydisk_lv {
  char *fullname;  // owned device name (md/0, lvm/vg-lv), or null
  char *idname;    // owned identity name (mduuid/..., lvmid/.../...), or null
  char *name;      // owned name inside the metadata, or null
  int number;      // disk id, in registration order from 0
  unsigned segment_count;
  unsigned segment_alloc;
  uint64_t size;   // sectors
  int became_readable_at;  // insertion counter when it first became readable; 0 before
  int scanned;     // scanned for volumes nested in it
  int visible;     // offered by disk iteration
  struct vorn_arraydisk_segment *segments;  // owned array of segment_alloc
  struct vorn_arraydisk_vg *vg;
  struct vorn_arraydisk_lv *next;
  char *internal_id;  // reader-private, owned
  // Why the volume is never readable (a kind the reader does not serve, such
  // as LVM thin volumes and snapshots), owned, or null. Such a volume has no
  // segments; opening it reports this.
  char *unsupported;
};

// A volume group (LVM) or an array (md).
struct vorn_arraydisk_vg {
  uint8_t *uuid;  // owned; compared bytewise with its length
  vorn_size_t uuid_len;
  char *name;     // owned ("md/NAME" for md arrays), or null
  uint64_t extent_size;  // sectors per extent (1 for md arrays)
  struct vorn_arraydisk_pv *pvs;
  struct vorn_arraydisk_lv *lvs;
  struct vorn_arraydisk_vg *next;  // global group list, newest first
  void *driver;  // the detector that made it
};

// A metadata reader.
struct vorn_arraydisk_driver {
  struct vorn_arraydisk_driver *next;
  struct vorn_arraydisk_driver **prev;
  const char *name;
  // Examines disk (a whole disk or a partition). When it is a member of a
  // group it returns the group (registered, with its volumes), sets *id to
  // which member it is and *start_sector to where the member's data starts
  // (all ones: keep the value from the metadata). Not a member: null with no
  // error. The id's uuid stays owned by the reader's group: the core only
  // compares it.
  struct vorn_arraydisk_vg *(*detect)(vorn_disk_t disk, struct vorn_arraydisk_pvid *id,
                                      vorn_disk_addr_t *start_sector);
};
typedef struct vorn_arraydisk_driver *vorn_arraydisk_driver_t;

// Detectors, newest first.
VORN_API vorn_arraydisk_driver_t vorn_arraydisk_list;

VORN_API void vorn_arraydisk_driver_register(vorn_arraydisk_driver_t driver);
VORN_API void vorn_arraydisk_driver_unregister(vorn_arraydisk_driver_t driver);

// Rebuilds the `size` bytes at member sector `sector` of failed member index
// `failed` (a node index of seg) from the other members of the row, into buf.
// The hooks are null unless a recovery module ("raid5rec", "raid6rec") sets them.
typedef vorn_err_t (*vorn_raid5_recover_func_t)(struct vorn_arraydisk_segment *seg, unsigned failed,
                                                char *buf, vorn_disk_addr_t sector,
                                                vorn_size_t size);
// As above for RAID6; p is the node index of P in this row (Q follows it,
// modulo the node count).
typedef vorn_err_t (*vorn_raid6_recover_func_t)(struct vorn_arraydisk_segment *seg, unsigned failed,
                                                unsigned p, char *buf, vorn_disk_addr_t sector,
                                                vorn_size_t size);
VORN_API vorn_raid5_recover_func_t vorn_raid5_recover_func;
VORN_API vorn_raid6_recover_func_t vorn_raid6_recover_func;

// Reads count sectors at sector (relative to the node's data) of a node: its
// member's disk, its volume, or nothing for an empty node.
VORN_API VORN_NODISCARD vorn_err_t vorn_arraydisk_read_node(struct vorn_arraydisk_node *node,
                                                            vorn_disk_addr_t sector,
                                                            vorn_size_t count, char *buf);

// The registered group with this UUID, or null.
VORN_API struct vorn_arraydisk_vg *vorn_arraydisk_get_vg_by_uuid(vorn_size_t uuid_len,
                                                                 const uint8_t *uuid);

// Validates a complete group, numbers and names its volumes, and puts it on
// the group list (which then owns it).
VORN_API VORN_NODISCARD vorn_err_t vorn_arraydisk_vg_register(struct vorn_arraydisk_vg *vg);

// The md array with this UUID: the registered one (grown to the larger size,
// its member size shrunk to the smaller one) or a new one of `count` members
// with integer ids 0 .. count - 1, named "md/" and name without its host part
// (up to and including the first ':'). uuid is owned by the call (kept or
// freed). Null with an error for an unknown level or a size that does not fit.
VORN_API struct vorn_arraydisk_vg *vorn_arraydisk_make_raid(vorn_size_t uuid_len, uint8_t *uuid,
                                                            unsigned count, const char *name,
                                                            uint64_t member_size,
                                                            unsigned chunk_size, int layout,
                                                            int level);

// The group list, newest first (for tests and the `probe`-style commands).
VORN_API struct vorn_arraydisk_vg *vorn_arraydisk_vg_list(void);

// Frees every group, closing the members' disks, when no volume is open: for
// fuzz targets and tests, which meet many groups in one run. Error 13 (and
// nothing freed) while a volume is open.
VORN_API VORN_NODISCARD vorn_err_t vorn_arraydisk_forget_all(void);
