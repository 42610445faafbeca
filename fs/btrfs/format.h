// SPDX-License-Identifier: GPL-3.0-or-later
// Btrfs on-disk records (little-endian, packed) and the constants of the format
// that the driver reads. Only the fields that are read are named with care;
// the layout of each record is checked at compile time.
#pragma once

#include <vorn/cxx/cpp.h>
#include <vorn/types.h>

namespace btrfs {

using vorn::le16;
using vorn::le32;
using vorn::le64;

struct disk_key {
  le64 objectid;
  uint8_t type;
  le64 offset;
};
static_assert(sizeof(disk_key) == 17, "btrfs key size");

struct dev_item {
  le64 devid;
  le64 total_bytes;
  le64 bytes_used;
  le32 io_align;
  le32 io_width;
  le32 sector_size;
  le64 type;
  le64 generation;
  le64 start_offset;
  le32 dev_group;
  uint8_t seek_speed;
  uint8_t bandwidth;
  uint8_t uuid[16];
  uint8_t fsid[16];
};
static_assert(sizeof(dev_item) == 98, "btrfs device item size");

constexpr vorn_size_t SYS_CHUNK_ARRAY_MAX = 2048;

struct superblock {
  uint8_t csum[32];
  uint8_t fsid[16];
  le64 bytenr;
  le64 flags;
  uint8_t magic[8];
  le64 generation;
  le64 root;
  le64 chunk_root;
  le64 log_root;
  le64 log_root_transid;
  le64 total_bytes;
  le64 bytes_used;
  le64 root_dir_objectid;
  le64 num_devices;
  le32 sectorsize;
  le32 nodesize;
  le32 leafsize;
  le32 stripesize;
  le32 sys_chunk_array_size;
  le64 chunk_root_generation;
  le64 compat_flags;
  le64 compat_ro_flags;
  le64 incompat_flags;
  le16 csum_type;
  uint8_t root_level;
  uint8_t chunk_root_level;
  uint8_t log_root_level;
  struct dev_item dev_item;
  char label[256];
  le64 cache_generation;
  le64 uuid_tree_generation;
  uint8_t metadata_uuid[16];
  uint8_t reserved[224];
  uint8_t sys_chunk_array[SYS_CHUNK_ARRAY_MAX];
};
static_assert(sizeof(superblock) == 2859, "btrfs superblock size");
static_assert(offsetof(superblock, fsid) == 32 && offsetof(superblock, magic) == 64 &&
                  offsetof(superblock, generation) == 72 && offsetof(superblock, root) == 80 &&
                  offsetof(superblock, chunk_root) == 88 &&
                  offsetof(superblock, total_bytes) == 112 &&
                  offsetof(superblock, bytes_used) == 120 &&
                  offsetof(superblock, root_dir_objectid) == 128 &&
                  offsetof(superblock, num_devices) == 136 &&
                  offsetof(superblock, nodesize) == 148 &&
                  offsetof(superblock, sys_chunk_array_size) == 160 &&
                  offsetof(superblock, incompat_flags) == 188 &&
                  offsetof(superblock, root_level) == 198 && offsetof(superblock, dev_item) == 201 &&
                  offsetof(superblock, label) == 299 &&
                  offsetof(superblock, metadata_uuid) == 571 &&
                  offsetof(superblock, sys_chunk_array) == 811,
              "btrfs superblock layout");

struct node_header {
  uint8_t csum[32];
  uint8_t fsid[16];
  le64 bytenr;
  le64 flags;
  uint8_t chunk_tree_uuid[16];
  le64 generation;
  le64 owner;
  le32 nritems;
  uint8_t level;
};
static_assert(sizeof(node_header) == 101, "btrfs node header size");
static_assert(offsetof(node_header, bytenr) == 48 && offsetof(node_header, nritems) == 96,
              "btrfs node header layout");

struct leaf_item {
  disk_key key;
  le32 offset;  // of the data, from the end of the header
  le32 size;
};
static_assert(sizeof(leaf_item) == 25, "btrfs item size");

struct key_ptr {
  disk_key key;
  le64 blockptr;
  le64 generation;
};
static_assert(sizeof(key_ptr) == 33, "btrfs key pointer size");

struct chunk_item {
  le64 length;
  le64 owner;
  le64 stripe_len;
  le64 type;
  le32 io_align;
  le32 io_width;
  le32 sector_size;
  le16 num_stripes;
  le16 sub_stripes;
};
static_assert(sizeof(chunk_item) == 48, "btrfs chunk item size");

struct chunk_stripe {
  le64 devid;
  le64 offset;
  uint8_t dev_uuid[16];
};
static_assert(sizeof(chunk_stripe) == 32, "btrfs stripe size");

struct dir_item {
  disk_key location;
  le64 transid;
  le16 data_len;
  le16 name_len;
  uint8_t type;
};
static_assert(sizeof(dir_item) == 30, "btrfs directory item size");

struct timespec_disk {
  le64 sec;
  le32 nsec;
};

struct inode_item {
  le64 generation;
  le64 transid;
  le64 size;
  le64 nbytes;
  le64 block_group;
  le32 nlink;
  le32 uid;
  le32 gid;
  le32 mode;
  le64 rdev;
  le64 flags;
  le64 sequence;
  le64 reserved[4];
  timespec_disk atime;
  timespec_disk ctime;
  timespec_disk mtime;
  timespec_disk otime;
};
static_assert(sizeof(inode_item) == 160, "btrfs inode item size");
static_assert(offsetof(inode_item, size) == 16 && offsetof(inode_item, mtime) == 136,
              "btrfs inode item layout");

// The part of a root item that is read.
struct root_item {
  inode_item inode;
  le64 generation;
  le64 root_dirid;
  le64 bytenr;
  le64 byte_limit;
  le64 bytes_used;
  le64 last_snapshot;
  le64 flags;
  le32 refs;
  disk_key drop_progress;
  uint8_t drop_level;
  uint8_t level;
};
static_assert(sizeof(root_item) == 239, "btrfs root item size");
static_assert(offsetof(root_item, bytenr) == 176 && offsetof(root_item, level) == 238,
              "btrfs root item layout");

struct root_ref {
  le64 dirid;
  le64 sequence;
  le16 name_len;
};
static_assert(sizeof(root_ref) == 18, "btrfs root reference size");

struct inode_ref {
  le64 index;
  le16 name_len;
};
static_assert(sizeof(inode_ref) == 10, "btrfs inode reference size");

struct file_extent {
  le64 generation;
  le64 ram_bytes;
  uint8_t compression;
  uint8_t encryption;
  le16 other_encoding;
  uint8_t type;
  // Regular and preallocated extents only; inline data starts here instead.
  le64 disk_bytenr;
  le64 disk_num_bytes;
  le64 offset;
  le64 num_bytes;
};
static_assert(sizeof(file_extent) == 53, "btrfs extent data size");
constexpr vorn_size_t EXTENT_INLINE_HEADER = 21;
static_assert(offsetof(file_extent, disk_bytenr) == EXTENT_INLINE_HEADER, "btrfs extent layout");

constexpr uint8_t KEY_INODE_ITEM = 0x01;
constexpr uint8_t KEY_INODE_REF = 0x0c;
constexpr uint8_t KEY_DIR_ITEM = 0x54;
constexpr uint8_t KEY_EXTENT_DATA = 0x6c;
constexpr uint8_t KEY_ROOT_ITEM = 0x84;
constexpr uint8_t KEY_ROOT_BACKREF = 0x90;
constexpr uint8_t KEY_ROOT_REF = 0x9c;
constexpr uint8_t KEY_CHUNK_ITEM = 0xe4;
constexpr uint8_t KEY_EXTENT_CSUM = 0x80;

constexpr uint64_t ROOT_TREE_ID = 1;
constexpr uint64_t CHUNK_TREE_ID = 3;
constexpr uint64_t FS_TREE_ID = 5;
constexpr uint64_t CSUM_TREE_ID = 7;
// The object id of every checksum item: each holds the checksums of the data
// sectors from its key offset (a logical address) on, one after the other.
constexpr uint64_t EXTENT_CSUM_OBJECTID = (uint64_t)-10;
constexpr uint64_t FIRST_CHUNK_TREE_OBJECTID = 256;
constexpr uint64_t FIRST_FREE_OBJECTID = 256;  // every subvolume's root directory

constexpr uint8_t FT_REG_FILE = 1;
constexpr uint8_t FT_DIR = 2;
constexpr uint8_t FT_SYMLINK = 7;

constexpr uint64_t CHUNK_RAID0 = 0x08;
constexpr uint64_t CHUNK_RAID1 = 0x10;
constexpr uint64_t CHUNK_DUP = 0x20;
constexpr uint64_t CHUNK_RAID10 = 0x40;
constexpr uint64_t CHUNK_RAID5 = 0x80;
constexpr uint64_t CHUNK_RAID6 = 0x100;
constexpr uint64_t CHUNK_PROFILES = 0xfff8;  // the profile bits this format defines

constexpr uint64_t INCOMPAT_METADATA_UUID = 0x400;

// Superblock checksum types; tree blocks carry theirs in the first bytes of
// the node header, over the rest of the node.
constexpr uint16_t CSUM_TYPE_CRC32C = 0;
constexpr vorn_size_t CSUM_SIZE_CRC32C = 4;
constexpr vorn_size_t NODE_CSUM_SIZE = 32;

// Inode flags: no data checksums are kept for the inode's extents.
constexpr uint64_t INODE_NODATASUM = 0x1;

constexpr uint8_t EXTENT_INLINE = 0;
constexpr uint8_t EXTENT_REGULAR = 1;
constexpr uint8_t EXTENT_PREALLOC = 2;

constexpr uint8_t COMPRESS_NONE = 0;
constexpr uint8_t COMPRESS_ZLIB = 1;
constexpr uint8_t COMPRESS_LZO = 2;
constexpr uint8_t COMPRESS_ZSTD = 3;

constexpr char MAGIC[8] = {'_', 'B', 'H', 'R', 'f', 'S', '_', 'M'};
// Superblock copies, in 512-byte sectors: 64 KiB, 64 MiB, 256 GiB, 1 PiB.
constexpr uint64_t SUPERBLOCK_SECTORS[] = {128, 131072, 536870912, 2199023255552ULL};

}  // namespace btrfs
