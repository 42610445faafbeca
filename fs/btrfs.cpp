// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only Btrfs ("btrfs"): single- and multi-device volumes (single, DUP,
// RAID0, RAID1, RAID10, RAID5 and RAID6 chunks, degraded where the profile
// allows), subvolumes, symbolic links, inline, regular, preallocated, sparse
// and compressed (zlib, LZO, zstd) extents. Every operation mounts afresh from
// the newest superblock copy; an open file keeps its mount until it is closed.
// Member devices other than the one mounted are found by scanning every
// device for the same filesystem UUID.
#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/mod/deflate.h>
#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/file.h>
#include <vorn/mod/lzo.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/optcmd.h>
#include <vorn/partition.h>
#include <vorn/mod/raid6.h>
#include <vorn/cxx/storage.h>
#include <vorn/mod/zstd.h>

// CRC-32C (Castagnoli), continuing from seed (0 starts afresh); Btrfs hashes
// directory entry names with it.
VORN_API uint32_t vorn_getcrc32c(uint32_t seed, const void *data, vorn_size_t size);

namespace {

using vorn::le16;
using vorn::le32;
using vorn::le64;

// ---- on-disk structures ------------------------------------------------------

struct disk_key {
  le64 objectid;
  uint8_t type;
  le64 offset;
};
// The packed size, 8 + 1 + 8 bytes, shows that le64 adds no padding or alignment. The parsers rely
// on this when they overlay these structures on item data at whatever byte offset it falls.
static_assert(sizeof(disk_key) == 17, "btrfs key size");

// The copy inside the superblock describes the device it was read from. devid is the number by
// which chunk stripes name that device, and total_bytes tells mount() how far out a further
// superblock copy can lie.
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

// The fixed fields end at byte 811 and the system chunk array takes the remaining 2048, giving
// 2859 bytes. root and chunk_root are logical addresses, so even these two tree roots are mapped
// through find_chunk before they can be read.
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
  // Size of a tree block. load_node allocates and reads exactly this much, and mount() accepts
  // only powers of two from 4096 to 65536.
  le32 nodesize;
  le32 leafsize;
  le32 stripesize;
  // Bytes in use at the front of sys_chunk_array. mount() refuses a value above 2048, and
  // find_chunk depends on that check because it walks the array up to this length.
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
  // Takes the place of fsid in tree node headers when INCOMPAT_METADATA_UUID is set. Member
  // devices are still matched by fsid.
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

// Starts every tree block. The entries follow directly at byte 101: leaf_item records at level 0,
// key_ptr records above it. nritems counts them in both cases.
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

// Entry of an inner node. The descent takes the last entry whose key is not above the wanted one,
// so the key acts as the lower bound of the subtree at blockptr.
struct key_ptr {
  disk_key key;
  le64 blockptr;
  le64 generation;
};
static_assert(sizeof(key_ptr) == 33, "btrfs key pointer size");

// num_stripes chunk_stripe records follow directly, so an item with two stripes takes 48 + 2 * 32
// = 112 bytes. The item's key offset is the logical address at which the chunk starts.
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

// offset is a byte position on the device devid. read_stripe adds the position within the stripe
// to it to get the physical address.
struct chunk_stripe {
  le64 devid;
  le64 offset;
  uint8_t dev_uuid[16];
};
static_assert(sizeof(chunk_stripe) == 32, "btrfs stripe size");

// Followed by name_len bytes of name and then data_len bytes of data. Several such records can sit
// back to back in one item, so a walk steps by 30 + name_len + data_len.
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
  // Size 160, so the fields after it start there and bytenr falls at 176. The inode itself is not
  // used when the tree is located: subvol_tree takes bytenr and level.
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

// Shared by KEY_ROOT_REF and KEY_ROOT_BACKREF items, with the name right after it. dirid is the
// directory inside the parent subvolume's tree that holds the entry, so it has to be resolved in
// the parent's tree and not in the child's.
struct root_ref {
  le64 dirid;
  le64 sequence;
  le16 name_len;
};
static_assert(sizeof(root_ref) == 18, "btrfs root reference size");

// Followed by name_len bytes of name. The parent directory is not in the record: it is the offset
// of the item's key, which is how dir_path climbs.
struct inode_ref {
  le64 index;
  le16 name_len;
};
static_assert(sizeof(inode_ref) == 10, "btrfs inode reference size");

// An item may end after the type byte plus inline data, so the fields from disk_bytenr on may be
// read only once parse_extent has seen a non-inline type and a full 53 bytes.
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

constexpr uint64_t ROOT_TREE_ID = 1;
constexpr uint64_t CHUNK_TREE_ID = 3;
constexpr uint64_t FS_TREE_ID = 5;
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
// The mask is wider than the profiles that read_logical_at handles. A chunk with one of the other
// bits set reaches the default case there and is refused, where a narrower mask would let it pass
// for a plain single chunk.
constexpr uint64_t CHUNK_PROFILES = 0xfff8;  // the profile bits this format defines

constexpr uint64_t INCOMPAT_METADATA_UUID = 0x400;

constexpr uint8_t EXTENT_INLINE = 0;
constexpr uint8_t EXTENT_REGULAR = 1;
constexpr uint8_t EXTENT_PREALLOC = 2;

constexpr uint8_t COMPRESS_NONE = 0;
constexpr uint8_t COMPRESS_ZLIB = 1;
constexpr uint8_t COMPRESS_LZO = 2;
constexpr uint8_t COMPRESS_ZSTD = 3;

constexpr unsigned MAX_LEVELS = 8;
// Chunk-tree lookups made while mapping a chunk-tree node: a well-formed volume
// keeps the chunk tree in the system chunks of the superblock and needs none.
constexpr unsigned MAX_NESTING = 4;
// Counted over a whole path walk, not by nesting. find_path compares after incrementing, so 31
// links are followed and the 32nd is an error.
constexpr unsigned MAX_SYMLINKS = 32;
// A target must be shorter than this: read_symlink refuses a size of 4096 itself.
constexpr uint64_t MAX_SYMLINK_SIZE = 4096;
// Linux writes no compressed extent larger than this on disk.
constexpr uint64_t MAX_COMPRESSED_EXTENT = 128 * 1024;
// Degraded RAID5/6 reads rebuild at most this much at a time.
constexpr vorn_size_t RECOVER_PIECE = 64 * 1024;
// Slots are refilled in turn, so a cached chunk lasts until eight later misses have been stored.
constexpr unsigned CHUNK_CACHE_SIZE = 8;
// A read returns its byte count as a signed size.
constexpr vorn_size_t MAX_READ = (vorn_size_t)1 << 62;
// Bounds for walks over parent links (directory paths, subvolume nesting).
constexpr unsigned MAX_PATH_DEPTH = 1024;
constexpr unsigned MAX_SUBVOL_DEPTH = 64;
// Counted across the whole recursion of list_children, so root references that form a loop end in
// an error as well.
constexpr unsigned MAX_SUBVOLS_LISTED = 65536;

const char MAGIC[8] = {'_', 'B', 'H', 'R', 'f', 'S', '_', 'M'};
// Superblock copies, in 512-byte sectors: 64 KiB, 64 MiB, 256 GiB, 1 PiB.
const uint64_t SUPERBLOCK_SECTORS[] = {128, 131072, 536870912, 2199023255552ULL};

// ---- keys and trees -----------------------------------------------------------

struct key {
  // Host-order form of disk_key. The order of the fields is also the sort order used by key_cmp.
  uint64_t objectid;
  uint8_t type;
  uint64_t offset;
};

key make_key(const disk_key &k) { return key{k.objectid.get(), k.type, k.offset.get()}; }

// Compares objectid, then type, then offset, all unsigned. Items of one object therefore lie
// together, grouped by type: {256, 0x54, 900} comes before {256, 0x6c, 0}, although its offset is
// larger.
int key_cmp(const key &a, const key &b) {
  if (a.objectid != b.objectid)
    return a.objectid < b.objectid ? -1 : 1;
  if (a.type != b.type)
    return a.type < b.type ? -1 : 1;
  if (a.offset != b.offset)
    return a.offset < b.offset ? -1 : 1;
  return 0;
}

// A tree: its root node, the root's level and the tree's id.
struct tree {
  // Logical address of the root node. Together with the level it is enough to start a descent,
  // since load_node checks both against the node's own header.
  uint64_t addr;
  uint8_t level;
  uint64_t id;
};

// A position in a filesystem tree: an object of a subvolume.
struct fs_pos {
  tree t;
  uint64_t objectid;
};

// The table holds one entry per devid, including devices that were not found. A null device makes
// later lookups fail at once instead of scanning again.
struct member {
  uint64_t devid;
  vorn_device_t device;  // null: looked for and not found
  bool owned;            // opened by the scan (the mounted device is not)
};

// Owns a copy of the chunk item. The chunk_view built from it points into that copy and is valid
// only until the slot is refilled.
struct chunk_cache_entry {
  uint64_t start;
  uint64_t length;
  uint8_t *item;  // chunk item and stripes
  uint32_t size;
};

// The last extent item read, for the next read of the same file.
struct extent_cache {
  // Cleared before a new search and set last, so an error on the way leaves no half-filled entry
  // that could match.
  bool valid;
  // Part of the cache key along with inode, because inode numbers repeat between subvolumes: the
  // root directory is 256 in each.
  uint64_t tree_addr;
  uint64_t inode;
  uint64_t start;
  uint64_t end;
  uint8_t *item;
  uint32_t size;
};

// Mount record.
struct vorn_btrfs_data {
  // The newest copy found by mount(), not necessarily the first one on the device.
  superblock sb;
  uint8_t header_fsid[16];  // what tree node headers carry
  uint32_t nodesize;
  member *devs;
  vorn_size_t ndevs;
  vorn_size_t devs_cap;
  bool have_root;
  // Set by select_root, which the directory and open operations call before resolve().
  fs_pos root;  // the start of paths: the default or selected subvolume
  // The open file.
  tree file_tree;
  // Valid after btrfs_open has filled in both this and file_tree; btrfs_read has no other link
  // from the file to its extents.
  uint64_t file_inode;
  extent_cache extent;
  chunk_cache_entry chunks[CHUNK_CACHE_SIZE];
  unsigned next_chunk_slot;
};

vorn_dl_t my_mod;

vorn_err_t not_btrfs() { return vorn_error(VORN_ERR_BAD_FS, N_("not a Btrfs filesystem")); }

// ---- CRC-32C ------------------------------------------------------------------

struct crc_table {
  // Filled at compile time, one entry per byte value, so the checksum loop needs a single lookup
  // per byte.
  uint32_t v[256];
};
constexpr crc_table make_crc32c_table() {
  crc_table t = {};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    // Shifts right, low bit first, so the polynomial constant is in its bit-reversed form. The
    // matching update in vorn_getcrc32c also shifts right; the two have to agree.
    for (int k = 0; k < 8; k++)
      c = (c & 1) ? (c >> 1) ^ 0x82f63b78 : c >> 1;
    t.v[i] = c;
  }
  return t;
}
constexpr crc_table crc32c_table = make_crc32c_table();

// The key offset of a directory item: the raw CRC-32C register after the name,
// started from ~1.
uint64_t name_hash(const char *name, vorn_size_t len) {
  // Seed 1 makes vorn_getcrc32c start from the register ~1, and the outer ~ cancels the inversion
  // it applies on return. lookup_entry uses the result as a key offset, so another seed or a
  // missing inversion would make names impossible to find.
  return (uint64_t)(uint32_t)~vorn_getcrc32c(1, name, len);
}

}  // namespace

uint32_t vorn_getcrc32c(uint32_t seed, const void *data, vorn_size_t size) {
  const uint8_t *p = (const uint8_t *)data;
  // The seed is inverted on entry and the register on exit. The two cancel when a result is passed
  // back as seed, so hashing "ab" and then "cd" gives the same value as hashing "abcd" at once.
  uint32_t c = ~seed;
  for (vorn_size_t i = 0; i < size; i++)
    c = crc32c_table.v[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return ~c;
}

namespace {

// ---- devices ------------------------------------------------------------------

void free_mount(vorn_btrfs_data *d) {
  if (!d)
    return;
  for (vorn_size_t i = 0; i < d->ndevs; i++)
    if (d->devs[i].owned && d->devs[i].device)
      (void)vorn_device_close(d->devs[i].device);
  vorn_free(d->devs);
  for (unsigned i = 0; i < CHUNK_CACHE_SIZE; i++)
    vorn_free(d->chunks[i].item);
  vorn_free(d->extent.item);
  vorn_free(d);
}

// Frees the mount on every early return. A function that wants to keep the mount, as mount() and
// btrfs_open do on success, calls release() as the last step that concerns it.
struct mount_deleter {
  vorn_btrfs_data *p;
  explicit mount_deleter(vorn_btrfs_data *d) : p(d) {}
  ~mount_deleter() { free_mount(p); }
  mount_deleter(const mount_deleter &) = delete;
  mount_deleter &operator=(const mount_deleter &) = delete;
  vorn_btrfs_data *release() {
    vorn_btrfs_data *r = p;
    p = nullptr;
    return r;
  }
};

// On success the table takes over an owned device; on failure the caller still has it. Growth may
// move the array, so a member pointer obtained earlier must not be used after this call.
vorn_err_t add_member(vorn_btrfs_data *d, uint64_t devid, vorn_device_t device, bool owned) {
  if (d->ndevs == d->devs_cap) {
    // Starts with 16 entries and doubles from there. The byte count is checked for overflow before
    // the reallocation.
    vorn_size_t cap = d->devs_cap ? d->devs_cap * 2 : 16, bytes;
    if (!vorn::mul_ok(cap, (vorn_size_t)sizeof(member), &bytes))
      return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    member *n = (member *)vorn_realloc(d->devs, bytes);
    if (!n)
      return vorn_errno;
    d->devs = n;
    d->devs_cap = cap;
  }
  d->devs[d->ndevs++] = member{devid, device, owned};
  return VORN_ERR_NONE;
}

member *find_member(vorn_btrfs_data *d, uint64_t devid) {
  for (vorn_size_t i = 0; i < d->ndevs; i++)
    if (d->devs[i].devid == devid)
      return &d->devs[i];
  return nullptr;
}

// Looks at the first copy alone, which is enough to learn a candidate's fsid and devid. The buffer
// is overwritten even when the result is an error.
vorn_err_t read_primary_superblock(vorn_disk_t disk, superblock *sb) {
  VORN_TRY(vorn_disk_read(disk, SUPERBLOCK_SECTORS[0], 0, sizeof(*sb), sb));
  if (vorn_memcmp(sb->magic, MAGIC, sizeof(MAGIC)) != 0)
    return not_btrfs();
  return VORN_ERR_NONE;
}

struct scan_ctx {
  vorn_btrfs_data *data;
  uint64_t wanted;
  bool found;
};

// Device walk: keeps every member of this filesystem not yet known; stops at
// the one looked for.
int scan_device(const char *name, void *hook_data) {
  scan_ctx *ctx = (scan_ctx *)hook_data;
  vorn::unique_device dev(vorn_device_open(name));
  // A device that cannot be opened or read is no reason to stop the walk, so the error is cleared
  // and 0 returned to continue with the next one. The same goes for the other failures below.
  if (!dev || !dev->disk) {
    vorn_errno = VORN_ERR_NONE;
    return 0;
  }
  vorn::heap_ptr<superblock> sb((superblock *)vorn_malloc(sizeof(superblock)));
  if (!sb || read_primary_superblock(dev->disk, sb.get()) ||
      vorn_memcmp(sb->fsid, ctx->data->sb.fsid, 16) != 0) {
    vorn_errno = VORN_ERR_NONE;
    return 0;
  }
  uint64_t devid = sb->dev_item.devid;
  // The first device seen with a given devid wins. A second one is closed again when dev goes out
  // of scope.
  if (find_member(ctx->data, devid))
    return 0;
  vorn_dprintf("btrfs", "found member device %lu on %s\n", devid, name);
  if (add_member(ctx->data, devid, dev.get(), true)) {
    vorn_errno = VORN_ERR_NONE;
    return 0;
  }
  // The table owns the device from here on, so it must not be closed at the end of the function.
  // Members other than the wanted one are kept too, which saves a scan when a later stripe needs
  // them.
  dev.release();
  if (devid == ctx->wanted) {
    ctx->found = true;
    return 1;
  }
  return 0;
}

// The disk of member devid, scanning every device when it is not known yet;
// null when it is missing.
vorn_disk_t member_disk(vorn_btrfs_data *d, uint64_t devid) {
  member *m = find_member(d, devid);
  if (!m) {
    scan_ctx ctx = {d, devid, false};
    {
      vorn::error_guard guard;
      (void)vorn_device_iterate(scan_device, &ctx);
      vorn_errno = VORN_ERR_NONE;
    }
    if (!ctx.found) {
      vorn_dprintf("btrfs", "couldn't find a necessary member device of multi-device "
                            "filesystem\n");
      // Records the device as missing. Without this entry each stripe on the absent device would
      // start another scan of all devices.
      if (add_member(d, devid, nullptr, false))
        return nullptr;
    }
    // Looked up again because the scan or add_member may have moved the table.
    m = find_member(d, devid);
  }
  return m && m->device ? m->device->disk : nullptr;
}

// ---- chunk mapping and logical reads -----------------------------------------

// A chunk item and its stripes, validated.
struct chunk_view {
  // Logical start address. c and stripes point into the superblock or a cache slot and are not
  // copies, so a view must not be kept across further calls of find_chunk.
  uint64_t start;
  const chunk_item *c;
  const chunk_stripe *stripes;
  unsigned nstripes;
};

vorn_err_t parse_chunk(uint64_t start, vorn::bytes item, chunk_view *out, uint32_t *total) {
  const chunk_item *c = item.at<chunk_item>(0);
  if (!c)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
  // A stripe count of 0 is taken as 1, so callers can divide by nstripes without a check.
  unsigned ns = c->num_stripes ? c->num_stripes.get() : 1;
  vorn_size_t need = sizeof(chunk_item) + (vorn_size_t)ns * sizeof(chunk_stripe);
  // The stripes must lie wholly inside the item, which lets read_stripe check nothing but the
  // index. A length of 0 is refused because such a chunk could cover no address.
  if (!item.has(0, need) || c->length == 0)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
  out->start = start;
  out->c = c;
  out->stripes = (const chunk_stripe *)(const void *)(item.data() + sizeof(chunk_item));
  out->nstripes = ns;
  *total = (uint32_t)need;
  return VORN_ERR_NONE;
}

bool chunk_covers(uint64_t start, uint64_t length, uint64_t addr) {
  // Compares the distance from start instead of computing start + length, which could wrap for a
  // chunk near the top of the address space.
  return addr >= start && addr - start < length;
}

struct cursor;
vorn_err_t lower_bound(cursor *c, const tree &t, const key &want, bool *positioned);
vorn_err_t cursor_item(cursor *c, key *k, vorn::bytes *data);

// Declared early because the calls form a ring: find_chunk searches the chunk tree with
// lower_bound, which loads nodes through read_logical, which needs find_chunk again. The depth
// argument is what ends it.
vorn_err_t find_chunk(vorn_btrfs_data *d, uint64_t addr, unsigned depth, chunk_view *out);

// Tree cursor: the path from the root to a leaf slot. Items come out in
// strictly increasing key order, so a damaged tree that points back to nodes
// already seen ends in an error rather than going round.
struct cursor {
  vorn_btrfs_data *data;
  unsigned depth;  // mapping nesting of the reads made through this cursor
  int top;         // level of the root; -1 before the first descent
  // One buffer per level, allocated when a node of that level is first loaded and reused
  // afterwards. Loading another node of the same level overwrites it.
  uint8_t *node[MAX_LEVELS];
  uint32_t nitems[MAX_LEVELS];
  // The leaf slot is -1 when the cursor stands before the first item; cursor_item must not be
  // called in that state.
  int slot[MAX_LEVELS];
  bool have_last;
  key last;

  cursor(vorn_btrfs_data *d, unsigned nesting) : data(d), depth(nesting), top(-1), have_last(false) {
    for (unsigned i = 0; i < MAX_LEVELS; i++) {
      node[i] = nullptr;
      nitems[i] = 0;
      slot[i] = 0;
    }
    last = key{0, 0, 0};
  }
  ~cursor() {
    for (unsigned i = 0; i < MAX_LEVELS; i++)
      vorn_free(node[i]);
  }
  cursor(const cursor &) = delete;
  cursor &operator=(const cursor &) = delete;
};

// Reads `size` bytes of the chunk's logical range from one stripe at byte
// offset `off` within that stripe. Missing devices and failed reads are errors.
vorn_err_t read_stripe(vorn_btrfs_data *d, const chunk_view &ch, unsigned stripe, uint64_t off,
                       void *buf, vorn_size_t size, vorn_disk_read_hook_t hook, void *hook_data) {
  if (stripe >= ch.nstripes)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid stripe %u"), stripe);
  const chunk_stripe &s = ch.stripes[stripe];
  uint64_t phys;
  if (!vorn::add_ok(s.offset.get(), off, &phys))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid stripe offset"));
  vorn_disk_t disk = member_disk(d, s.devid);
  if (!disk)
    return vorn_error(VORN_ERR_READ_ERROR,
                      N_("couldn't find a necessary member device of multi-device filesystem"));
  // The hook belongs to the disk, not to the call, so it is set just for this read and cleared
  // afterwards even on failure. Otherwise later tree reads on the same disk would be reported to
  // the file's hook.
  disk->read_hook = hook;
  disk->read_hook_data = hook_data;
  vorn_err_t err = vorn_disk_read(disk, 0, phys, size, buf);
  disk->read_hook = nullptr;
  disk->read_hook_data = nullptr;
  return err;
}

struct raid56_row {
  vorn_btrfs_data *data;
  const chunk_view *chunk;
  // Number of the full stripe within the chunk. It decides how far the data and parity positions
  // are rotated.
  uint64_t row;
  uint64_t off;  // within each stripe
  unsigned nstripes;
};

unsigned row_stripe(const raid56_row &r, unsigned index) {
  // Data and parity shift by one device with each row. With 4 stripes and row 3 of a RAID6 chunk,
  // data 0 and 1 are on stripes 3 and 0, P (index 2) on 1 and Q (index 3) on 2.
  return (unsigned)((index + r.row) % r.nstripes);
}

// Reads stripe `index` of the row in data order (data, then P, then Q).
vorn_err_t read_row_stripe(void *ctx, unsigned index, void *buf, vorn_size_t size) {
  raid56_row *r = (raid56_row *)ctx;
  unsigned phys = row_stripe(*r, index);
  uint64_t devid = phys < r->chunk->nstripes ? r->chunk->stripes[phys].devid.get() : 0;
  // Tested before the read so that an absent device and a failed read give different debug
  // messages. Both are errors to the rebuild code.
  if (!member_disk(r->data, devid)) {
    vorn_dprintf("btrfs", "stripe %lu FAILED (dev ID %lx)\n", (unsigned long)phys,
                 (unsigned long)devid);
    return vorn_error(VORN_ERR_READ_ERROR, N_("missing stripe"));
  }
  vorn_err_t err = read_stripe(r->data, *r->chunk, phys, r->off, buf, size, nullptr, nullptr);
  if (err)
    vorn_dprintf("btrfs", "stripe %lu READ FAILED (dev ID %lx)\n", (unsigned long)phys,
                 (unsigned long)devid);
  else
    vorn_dprintf("btrfs", "stripe %lu OK (dev ID %lx)\n", (unsigned long)phys,
                 (unsigned long)devid);
  return err;
}

// Rebuilds data stripe `want` of a RAID5 row: the XOR of every other stripe.
vorn_err_t recover_raid5(raid56_row &r, unsigned want, uint8_t *buf, vorn_size_t size) {
  vorn::heap_ptr<uint8_t> tmp((uint8_t *)vorn_malloc(size ? size : 1));
  if (!tmp)
    return vorn_errno;
  // The buffer is the accumulator of the XOR and has to start at zero. With data bytes 0x5a and
  // 0x3c the parity is 0x66; if the first is lost, 0x3c ^ 0x66 gives 0x5a back.
  vorn_memset(buf, 0, size);
  for (unsigned i = 0; i < r.nstripes; i++) {
    // want and i both count in data order, with parity as the last index. read_row_stripe turns
    // them into positions on the devices, so no rotation is applied here.
    if (i == want)
      continue;
    if (read_row_stripe(&r, i, tmp.get(), size)) {
      // Replaces the error of the single read with one that says what it means: RAID5 can make up
      // for one lost stripe, and this is the second.
      vorn_errno = VORN_ERR_NONE;
      return vorn_error(VORN_ERR_READ_ERROR, N_("too many missing RAID5 stripes"));
    }
    for (vorn_size_t k = 0; k < size; k++)
      buf[k] ^= tmp[k];
  }
  return VORN_ERR_NONE;
}

vorn_err_t read_logical_at(vorn_btrfs_data *d, uint64_t addr, uint8_t *buf, vorn_size_t size,
                           unsigned depth, vorn_disk_read_hook_t hook, void *hook_data);

// Reads [addr, addr + size) of the filesystem's logical address space; the
// range is cut at chunk and stripe boundaries and each piece read with one
// disk read (from another copy, or rebuilt from parity, when one fails).
vorn_err_t read_logical(vorn_btrfs_data *d, uint64_t addr, void *buf, vorn_size_t size,
                        unsigned depth, vorn_disk_read_hook_t hook = nullptr,
                        void *hook_data = nullptr) {
  return read_logical_at(d, addr, (uint8_t *)buf, size, depth, hook, hook_data);
}

vorn_err_t read_logical_at(vorn_btrfs_data *d, uint64_t addr, uint8_t *buf, vorn_size_t size,
                           unsigned depth, vorn_disk_read_hook_t hook, void *hook_data) {
  while (size > 0) {
    chunk_view ch;
    VORN_TRY(find_chunk(d, addr, depth, &ch));
    const uint64_t off = addr - ch.start;
    const uint64_t length = ch.c->length;
    const uint64_t type = ch.c->type;
    const uint64_t L = ch.c->stripe_len ? ch.c->stripe_len.get() : 512;
    const unsigned S = ch.nstripes;
    const unsigned T = ch.c->sub_stripes ? ch.c->sub_stripes.get() : 1;
    // find_chunk returned a chunk that covers addr, so this is at least 1. The cases below only
    // shorten it to the end of a stripe unit, which also leaves at least one byte, so each round
    // makes progress.
    uint64_t piece = length - off;  // to the end of the chunk at most
    unsigned first = 0, copies = 1;
    uint64_t in_stripe = 0;
    int nparity = 0;
    uint64_t row = 0, data_index = 0;

    switch (type & CHUNK_PROFILES) {
      case 0: {
        // The stripes of a single chunk lie end to end, each with an equal share. For length 3000
        // and 2 stripes the share is 1500, so offset 2000 is byte 500 of stripe 1.
        uint64_t per = length / S;
        if (per == 0)
          per = 512;
        uint64_t s = off / per;
        // The division can leave a tail that belongs to no stripe: length 7 over 2 stripes gives
        // shares of 3, and offset 6 would be in stripe 2.
        if (s >= S)
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
        first = (unsigned)s;
        in_stripe = off % per;
        if (per - in_stripe < piece)
          piece = per - in_stripe;
        break;
      }
      case CHUNK_DUP:
      case CHUNK_RAID1:
        // Each copy holds the whole chunk, so the offset needs no conversion and one read may run
        // to the end of the chunk.
        in_stripe = off;
        copies = S < 2 ? S : 2;
        break;
      case CHUNK_RAID0: {
        // Stripe units go round the devices. With L = 65536, S = 3 and offset 300000 the unit is 4
        // and the rest 37856: device stripe 4 % 3 = 1, row 4 / 3 = 1, position 65536 + 37856 =
        // 103392, and 27680 bytes remain in the unit.
        uint64_t nr = off / L;
        first = (unsigned)(nr % S);
        uint64_t row0 = nr / S;
        if (!vorn::mul_ok(row0, L, &in_stripe) || !vorn::add_ok(in_stripe, off % L, &in_stripe))
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
        if (L - off % L < piece)
          piece = L - off % L;
        break;
      }
      case CHUNK_RAID10: {
        if (T > S)
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
        // Stripes come in groups of T copies, and units go round the groups. With S = 4 and T = 2,
        // unit 5 belongs to group 5 % 2 = 1, whose copies are stripes 2 and 3, in row 5 / 2 = 2.
        unsigned groups = S / T;
        uint64_t nr = off / L;
        first = (unsigned)(nr % groups) * T;
        uint64_t row0 = nr / groups;
        if (!vorn::mul_ok(row0, L, &in_stripe) || !vorn::add_ok(in_stripe, off % L, &in_stripe))
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
        copies = T;
        if (L - off % L < piece)
          piece = L - off % L;
        break;
      }
      case CHUNK_RAID5:
      case CHUNK_RAID6: {
        nparity = (type & CHUNK_RAID5) ? 1 : 2;
        // There must be at least one data stripe, as S - nparity is a divisor just below.
        if (S <= (unsigned)nparity)
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
        uint64_t nr = off / L;
        // data_index counts within the row's data, before rotation. With L = 65536, S = 3 and
        // RAID5, offset 200000 is in unit 3: data index 1 of row 1, on device stripe (1 + 1) % 3 =
        // 2 at 65536 + 3392 = 68928.
        data_index = nr % (S - nparity);
        row = nr / (S - nparity);
        first = (unsigned)((data_index + row) % S);
        if (!vorn::mul_ok(row, L, &in_stripe) || !vorn::add_ok(in_stripe, off % L, &in_stripe))
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
        if (L - off % L < piece)
          piece = L - off % L;
        break;
      }
      default:
        return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("unsupported RAID flags %lx"),
                          (unsigned long)(type & CHUNK_PROFILES));
    }
    if (piece > size)
      piece = size;

    vorn_err_t err = VORN_ERR_NONE;
    if (nparity == 0) {
      // Mirrored profiles try each copy in turn.
      if (copies == 0)
        return vorn_error(VORN_ERR_BAD_FS, N_("invalid chunk item"));
      for (unsigned i = 0; i < copies; i++) {
        // Drops the error of the copy tried before, so that a good second copy does not leave one
        // behind. If no copy can be read, the error of the last attempt is returned.
        vorn_errno = VORN_ERR_NONE;
        err = read_stripe(d, ch, first + i, in_stripe, buf, (vorn_size_t)piece, hook, hook_data);
        if (!err)
          break;
        vorn_dprintf("btrfs", "copy %u of chunk %lx failed\n", i, ch.start);
      }
    } else {
      // The data stripe is tried first; the rest of the row is read only if that fails. The
      // rebuild covers the same piece from its beginning, so whatever a failed read left in the
      // buffer is overwritten.
      err = read_stripe(d, ch, first, in_stripe, buf, (vorn_size_t)piece, hook, hook_data);
      if (err) {
        vorn_errno = VORN_ERR_NONE;
        // in_stripe is the same on each device of a row, which is why one offset serves data and
        // parity alike.
        raid56_row r = {d, &ch, row, in_stripe, S};
        for (uint64_t done = 0; done < piece;) {
          // Keeps the scratch memory small: a piece of 150000 bytes is rebuilt as 65536, 65536 and
          // 18928.
          vorn_size_t n = (vorn_size_t)(piece - done < RECOVER_PIECE ? piece - done : RECOVER_PIECE);
          r.off = in_stripe + done;
          if (nparity == 1)
            err = recover_raid5(r, (unsigned)data_index, buf + done, n);
          else
            err = vorn_raid6_recover_gen(&r, S, (unsigned)data_index, buf + done, n,
                                         read_row_stripe);
          if (err)
            break;
          done += n;
        }
      }
    }
    if (err)
      return err;
    buf += piece;
    addr += piece;
    size -= (vorn_size_t)piece;
  }
  return VORN_ERR_NONE;
}

// ---- tree nodes and searches ---------------------------------------------------

// Reads and checks the node at addr, expected at `level`, into the cursor.
vorn_err_t load_node(cursor *c, uint64_t addr, unsigned level) {
  vorn_btrfs_data *d = c->data;
  // The buffer stays with the cursor and is overwritten by the next node of this level. Item data
  // handed out by cursor_item points into the level 0 buffer and becomes stale then.
  if (!c->node[level]) {
    c->node[level] = (uint8_t *)vorn_malloc(d->nodesize);
    if (!c->node[level])
      return vorn_errno;
  }
  uint8_t *n = c->node[level];
  VORN_TRY(read_logical(d, addr, n, d->nodesize, c->depth));
  const node_header *h = (const node_header *)(const void *)n;
  // The header names the block's own logical address. A mismatch means that the mapping or the
  // pointer led to some other block.
  if (h->bytenr != addr)
    return vorn_error(VORN_ERR_BAD_FS, N_("header bytenr is not equal node addr"));
  if (vorn_memcmp(h->fsid, d->header_fsid, 16) != 0)
    return vorn_error(VORN_ERR_BAD_FS, N_("header uuid doesn't match sblock uuid"));
  // The level indexes the cursor's arrays and decides how the entries are read, so it must be the
  // one the parent implied. Going down one level at a time also bounds the descent.
  if (h->level != level)
    return vorn_error(VORN_ERR_BAD_FS, N_("node at %lx has level %u, expected %u"), addr,
                      (unsigned)h->level, level);
  uint32_t n_items = h->nritems;
  vorn_size_t per = level ? sizeof(key_ptr) : sizeof(leaf_item);
  // After this check node_key and child_addr can index any slot below nritems without leaving the
  // buffer. With a node size of 16384, a leaf can hold (16384 - 101) / 25 = 651 items and an inner
  // node 493 pointers.
  if (n_items > (d->nodesize - sizeof(node_header)) / per)
    return vorn_error(VORN_ERR_BAD_FS, N_("node at %lx has too many items"), addr);
  // Only a tree's root may be empty; elsewhere an empty node would let a walk
  // descend without ever reaching an item.
  if (n_items == 0 && (int)level != c->top)
    return vorn_error(VORN_ERR_BAD_FS, N_("empty node at %lx"), addr);
  c->nitems[level] = n_items;
  return VORN_ERR_NONE;
}

// The slot must be below nitems of that level; it is not checked again here.
key node_key(const cursor *c, unsigned level, uint32_t slot) {
  const uint8_t *n = c->node[level] + sizeof(node_header);
  if (level)
    return make_key(((const key_ptr *)(const void *)n)[slot].key);
  return make_key(((const leaf_item *)(const void *)n)[slot].key);
}

uint64_t child_addr(const cursor *c, unsigned level, uint32_t slot) {
  const uint8_t *n = c->node[level] + sizeof(node_header);
  return ((const key_ptr *)(const void *)n)[slot].blockptr;
}

// Index of the last entry with a key <= want, or -1.
int last_le(const cursor *c, unsigned level, const key &want) {
  // Binary search that remembers the last match. For keys 10, 20, 30 and want 25 it tests 20
  // (found = 1), then 30, and returns 1; for want 5 it returns -1.
  int lo = 0, hi = (int)c->nitems[level] - 1, found = -1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    if (key_cmp(node_key(c, level, (uint32_t)mid), want) <= 0) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// The key the cursor stands on must follow the one before it.
vorn_err_t check_order(cursor *c) {
  // Since each step must give a greater key than the one before, a loop in the node pointers
  // cannot keep a walk going. Every move of the cursor onto an item has to pass through here.
  key k = node_key(c, 0, (uint32_t)c->slot[0]);
  if (c->have_last && key_cmp(k, c->last) <= 0)
    return vorn_error(VORN_ERR_BAD_FS, N_("tree keys out of order"));
  c->last = k;
  c->have_last = true;
  return VORN_ERR_NONE;
}

// Descends to the item with the greatest key <= want. *positioned is false
// when every item is greater (the cursor then stands before the first one, and
// cursor_next moves to it).
vorn_err_t lower_bound(cursor *c, const tree &t, const key &want, bool *positioned) {
  *positioned = false;
  // Checked before anything is loaded, because the level indexes the cursor's arrays of MAX_LEVELS
  // entries.
  if (t.level >= MAX_LEVELS)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid tree level %u"), (unsigned)t.level);
  c->top = t.level;
  // A new search may land before the old position, so the order check starts afresh.
  c->have_last = false;
  uint64_t addr = t.addr;
  bool before = false;
  for (int level = t.level; level >= 0; level--) {
    VORN_TRY(load_node(c, addr, (unsigned)level));
    int s = before ? -1 : last_le(c, (unsigned)level, want);
    if (level > 0) {
      // The first key is already greater than the wanted one. The path follows the leftmost
      // children from here, and the leaf slot is forced to -1 so that cursor_next yields the first
      // item of the tree.
      if (s < 0) {
        before = true;
        s = 0;
      }
      c->slot[level] = s;
      addr = child_addr(c, (unsigned)level, (uint32_t)s);
    } else {
      c->slot[0] = s;
    }
  }
  // Also the outcome for an empty root leaf. cursor_next then finds no slot 0 either and reports
  // the end of the tree.
  if (c->slot[0] < 0)
    return VORN_ERR_NONE;
  VORN_TRY(check_order(c));
  *positioned = true;
  return VORN_ERR_NONE;
}

// Moves to the next item; *more is false at the end of the tree.
vorn_err_t cursor_next(cursor *c, bool *more) {
  *more = false;
  if (c->top < 0)
    return VORN_ERR_NONE;
  // A slot of -1 becomes 0 here, which is how a cursor left before the first item by lower_bound
  // gets onto it.
  if (c->slot[0] + 1 < (int)c->nitems[0]) {
    c->slot[0]++;
    VORN_TRY(check_order(c));
    *more = true;
    return VORN_ERR_NONE;
  }
  int level = 1;
  // Climbs to the lowest level that has an entry to the right. If there is none the slots are left
  // alone, so another call reports the end again.
  while (level <= c->top && c->slot[level] + 1 >= (int)c->nitems[level])
    level++;
  if (level > c->top)
    return VORN_ERR_NONE;
  c->slot[level]++;
  // Goes down the leftmost path below the new entry. load_node refuses empty nodes below the root,
  // so slot 0 exists at each level it reaches.
  for (; level > 0; level--) {
    VORN_TRY(load_node(c, child_addr(c, (unsigned)level, (uint32_t)c->slot[level]),
                       (unsigned)level - 1));
    c->slot[level - 1] = 0;
  }
  VORN_TRY(check_order(c));
  *more = true;
  return VORN_ERR_NONE;
}

// The item the cursor stands on.
vorn_err_t cursor_item(cursor *c, key *k, vorn::bytes *data) {
  // Call this only when the cursor stands on an item, that is after positioned or more came back
  // true. The data is a view into the leaf buffer and ends with the next move to another leaf or
  // with the cursor.
  const uint8_t *n = c->node[0];
  const leaf_item &it = ((const leaf_item *)(const void *)(n + sizeof(node_header)))[c->slot[0]];
  vorn::bytes body(n + sizeof(node_header), c->data->nodesize - sizeof(node_header));
  bool ok;
  *data = body.sub(it.offset, it.size, &ok);
  if (!ok)
    return vorn_error(VORN_ERR_BAD_FS, N_("item data outside of its node"));
  *k = make_key(it.key);
  return VORN_ERR_NONE;
}

// Finds the item with exactly key want (offset ignored when any_offset: the
// one with the greatest offset), copying its data. *found false when absent.
vorn_err_t find_item(vorn_btrfs_data *d, const tree &t, const key &want, bool any_offset,
                     vorn::heap_ptr<uint8_t> *out, vorn_size_t *size, bool *found,
                     key *found_key = nullptr, unsigned depth = 0) {
  *found = false;
  cursor c(d, depth);
  key k = want;
  if (any_offset)
    k.offset = ~(uint64_t)0;
  bool pos;
  VORN_TRY(lower_bound(&c, t, k, &pos));
  if (!pos)
    return VORN_ERR_NONE;
  key got;
  vorn::bytes data;
  VORN_TRY(cursor_item(&c, &got, &data));
  // lower_bound stops at the nearest smaller key when the wanted one is absent. That is a normal
  // miss, reported through *found and not as an error.
  if (got.objectid != want.objectid || got.type != want.type ||
      (!any_offset && got.offset != want.offset))
    return VORN_ERR_NONE;
  // The data is copied because the cursor frees its leaf on return. An empty item still gets one
  // byte, so a null pointer can only mean a failed allocation.
  uint8_t *copy = (uint8_t *)vorn_malloc(data.size() ? data.size() : 1);
  if (!copy)
    return vorn_errno;
  vorn_memmove(copy, data.data(), data.size());
  out->reset(copy);
  *size = data.size();
  *found = true;
  if (found_key)
    *found_key = got;
  return VORN_ERR_NONE;
}

// Chunk covering addr: the superblock's system chunks, the cache, then the chunk tree.
vorn_err_t find_chunk(vorn_btrfs_data *d, uint64_t addr, unsigned depth, chunk_view *out) {
  // Searched first and without reading from disk. These entries let the chunk tree itself be
  // mapped, so the recursion has a place to end.
  vorn::bytes arr(d->sb.sys_chunk_array, d->sb.sys_chunk_array_size);
  for (vorn_size_t pos = 0; pos < arr.size();) {
    const disk_key *k = arr.at<disk_key>(pos);
    if (!k || k->type != KEY_CHUNK_ITEM)
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid system chunk array"));
    uint32_t total;
    VORN_TRY(parse_chunk(k->offset, arr.from(pos + sizeof(disk_key)), out, &total));
    if (chunk_covers(out->start, out->c->length, addr))
      return VORN_ERR_NONE;
    // Keys and chunk items alternate without gaps. An entry with two stripes takes 17 + 48 + 64 =
    // 129 bytes.
    pos += sizeof(disk_key) + total;
  }
  for (unsigned i = 0; i < CHUNK_CACHE_SIZE; i++) {
    const chunk_cache_entry &e = d->chunks[i];
    if (e.item && chunk_covers(e.start, e.length, addr)) {
      uint32_t total;
      return parse_chunk(e.start, vorn::bytes(e.item, e.size), out, &total);
    }
  }
  // Each search of the chunk tree reads its nodes at one depth more. If those nodes are themselves
  // mapped by the chunk tree, a circular mapping would recurse without end but for this limit.
  if (depth >= MAX_NESTING)
    return vorn_error(VORN_ERR_BAD_FS, N_("too deep btrfs virtual nesting"));
  tree chunk_tree = {d->sb.chunk_root, d->sb.chunk_root_level, CHUNK_TREE_ID};
  vorn::heap_ptr<uint8_t> item;
  vorn_size_t size = 0;
  bool found;
  key k;
  {
    cursor c(d, depth + 1);
    bool pos;
    // Chunk items are keyed by logical start address, so the greatest key not above addr is the
    // one chunk that can cover it.
    VORN_TRY(lower_bound(&c, chunk_tree, key{FIRST_CHUNK_TREE_OBJECTID, KEY_CHUNK_ITEM, addr},
                         &pos));
    found = false;
    if (pos) {
      vorn::bytes data;
      VORN_TRY(cursor_item(&c, &k, &data));
      if (k.objectid == FIRST_CHUNK_TREE_OBJECTID && k.type == KEY_CHUNK_ITEM) {
        item.reset((uint8_t *)vorn_malloc(data.size() ? data.size() : 1));
        if (!item)
          return vorn_errno;
        vorn_memmove(item.get(), data.data(), data.size());
        size = data.size();
        found = true;
      }
    }
  }
  uint32_t total;
  if (!found)
    return vorn_error(VORN_ERR_BAD_FS, N_("couldn't find the chunk descriptor"));
  VORN_TRY(parse_chunk(k.offset, vorn::bytes(item.get(), size), out, &total));
  // The nearest chunk below addr may end before it. The address then lies in a gap between chunks
  // and has no mapping.
  if (!chunk_covers(out->start, out->c->length, addr))
    return vorn_error(VORN_ERR_BAD_FS, N_("couldn't find the chunk descriptor"));
  // The slot is chosen only now because nested lookups during the search may have stored chunks
  // and advanced the counter.
  chunk_cache_entry &e = d->chunks[d->next_chunk_slot];
  d->next_chunk_slot = (d->next_chunk_slot + 1) % CHUNK_CACHE_SIZE;
  vorn_free(e.item);
  e.start = out->start;
  e.length = out->c->length;
  e.size = total;
  e.item = item.release();
  // Parsed from the cache slot, which owns the item from here on, so the view stays usable after
  // this function returns.
  return parse_chunk(e.start, vorn::bytes(e.item, e.size), out, &total);
}

// ---- mounting -------------------------------------------------------------------

// Reads the superblock copies and keeps the newest; sets up the member table.
vorn_btrfs_data *mount(vorn_device_t device) {
  if (!device || !device->disk) {
    not_btrfs();
    return nullptr;
  }
  vorn_disk_t disk = device->disk;
  vorn_btrfs_data *raw = (vorn_btrfs_data *)vorn_zalloc(sizeof(vorn_btrfs_data));
  if (!raw)
    return nullptr;
  mount_deleter d(raw);
  vorn::heap_ptr<superblock> sb((superblock *)vorn_malloc(sizeof(superblock)));
  if (!sb)
    return nullptr;

  bool have = false;
  uint64_t limit = 0;
  for (unsigned i = 0; i < VORN_ARRAY_SIZE(SUPERBLOCK_SECTORS); i++) {
    uint64_t sector = SUPERBLOCK_SECTORS[i];
    if (i > 0 && (sector >= (limit >> VORN_DISK_SECTOR_BITS)))
      break;
    vorn_err_t err = vorn_disk_read(disk, sector, 0, sizeof(superblock), sb.get());
    if (err || vorn_memcmp(sb->magic, MAGIC, sizeof(MAGIC)) != 0) {
      vorn_errno = VORN_ERR_NONE;
      break;
    }
    // A copy left behind by another filesystem does not count.
    if (have && vorn_memcmp(sb->fsid, d.p->sb.fsid, 16) != 0)
      break;
    if (!have || sb->generation > d.p->sb.generation)
      vorn_memmove(&d.p->sb, sb.get(), sizeof(superblock));
    have = true;
    limit = sb->dev_item.total_bytes;
  }
  if (!have) {
    not_btrfs();
    return nullptr;
  }
  superblock &s = d.p->sb;
  uint32_t ns = s.nodesize;
  if (ns < 4096 || ns > 65536 || (ns & (ns - 1)) || s.sys_chunk_array_size > SYS_CHUNK_ARRAY_MAX ||
      s.root_level >= MAX_LEVELS || s.chunk_root_level >= MAX_LEVELS) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("invalid Btrfs superblock"));
    return nullptr;
  }
  d.p->nodesize = ns;
  vorn_memmove(d.p->header_fsid,
               (s.incompat_flags & INCOMPAT_METADATA_UUID) ? s.metadata_uuid : s.fsid, 16);
  if (add_member(d.p, s.dev_item.devid, device, false))
    return nullptr;
  return d.release();
}

tree root_tree(const vorn_btrfs_data *d) {
  return tree{d->sb.root, d->sb.root_level, ROOT_TREE_ID};
}

// The tree of subvolume id, from its root item.
vorn_err_t subvol_tree(vorn_btrfs_data *d, uint64_t id, tree *out, bool *found) {
  vorn::heap_ptr<uint8_t> item;
  vorn_size_t size;
  // The key offset of a root item is not known here, so the item with the greatest one for this id
  // is used.
  VORN_TRY(find_item(d, root_tree(d), key{id, KEY_ROOT_ITEM, 0}, true, &item, &size, found));
  if (!*found)
    return VORN_ERR_NONE;
  const root_item *r = vorn::bytes(item.get(), size).at<root_item>(0);
  // The level is checked here because a tree built from it is handed straight to cursors. A root
  // item shorter than the structure is refused as well.
  if (!r || r->level >= MAX_LEVELS)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid root item of subvolume %lu"), id);
  *out = tree{r->bytenr, r->level, id};
  return VORN_ERR_NONE;
}

// A directory entry: where it points and what it is.
struct entry {
  key location;
  uint8_t type;
};

// Looks name up among the directory items of dir in tree t.
vorn_err_t lookup_entry(vorn_btrfs_data *d, const tree &t, uint64_t dir, const char *name,
                        vorn_size_t len, entry *out, bool *found) {
  *found = false;
  vorn::heap_ptr<uint8_t> item;
  vorn_size_t size;
  bool have;
  VORN_TRY(find_item(d, t, key{dir, KEY_DIR_ITEM, name_hash(name, len)}, false, &item, &size,
                     &have));
  if (!have)
    return VORN_ERR_NONE;
  // Names with the same hash share the item, one entry after the other.
  vorn::bytes b(item.get(), size);
  for (vorn_size_t pos = 0; pos < b.size();) {
    const dir_item *di = b.at<dir_item>(pos);
    // The lengths stay 0 when the record does not fit, and the check below then reports the bad
    // item before pos is used again.
    vorn_size_t nl = di ? di->name_len.get() : 0, dl = di ? di->data_len.get() : 0;
    if (!di || !b.has(pos + sizeof(dir_item), nl + dl))
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid directory item"));
    // A matching hash is not proof of a matching name, so the bytes are compared too. If no record
    // matches, *found stays false and no error is set.
    if (nl == len && vorn_memcmp(b.data() + pos + sizeof(dir_item), name, len) == 0) {
      out->location = make_key(di->location);
      out->type = di->type;
      *found = true;
      return VORN_ERR_NONE;
    }
    pos += sizeof(dir_item) + nl + dl;
  }
  return VORN_ERR_NONE;
}

// The default subvolume: the root tree's "default" entry.
vorn_err_t default_root(vorn_btrfs_data *d, fs_pos *out) {
  entry e;
  bool found;
  VORN_TRY(lookup_entry(d, root_tree(d), d->sb.root_dir_objectid, "default", 7, &e, &found));
  if (!found)
    return vorn_error(VORN_ERR_BAD_FS, N_("no root"));
  // The entry's location names a tree, not an inode: its objectid is the id of the default
  // subvolume.
  VORN_TRY(subvol_tree(d, e.location.objectid, &out->t, &found));
  if (!found)
    return vorn_error(VORN_ERR_BAD_FS, N_("no root"));
  out->objectid = FIRST_FREE_OBJECTID;
  return VORN_ERR_NONE;
}

vorn_err_t top_level_root(vorn_btrfs_data *d, fs_pos *out) {
  bool found;
  VORN_TRY(subvol_tree(d, FS_TREE_ID, &out->t, &found));
  if (!found)
    return vorn_error(VORN_ERR_BAD_FS, N_("no root"));
  out->objectid = FIRST_FREE_OBJECTID;
  return VORN_ERR_NONE;
}

vorn_err_t read_inode(vorn_btrfs_data *d, const tree &t, uint64_t ino, inode_item *out) {
  vorn::heap_ptr<uint8_t> item;
  vorn_size_t size;
  bool found;
  VORN_TRY(find_item(d, t, key{ino, KEY_INODE_ITEM, 0}, false, &item, &size, &found));
  const inode_item *ii = found ? vorn::bytes(item.get(), size).at<inode_item>(0) : nullptr;
  // Covers both an absent item and one shorter than inode_item. Callers thus never see a partly
  // filled inode.
  if (!ii)
    return vorn_error(VORN_ERR_BAD_FS, N_("inode not found"));
  vorn_memmove(out, ii, sizeof(*out));
  return VORN_ERR_NONE;
}

// ---- extents ----------------------------------------------------------------------

// Decoders of compressed extents: each produces out_len bytes of the decoded
// extent after skipping `skip` decoded bytes, and returns how many it produced
// (fewer at the end of the data) or -1 with the error set.
typedef vorn_ssize_t (*decode_fn)(const uint8_t *in, vorn_size_t in_len, uint64_t skip,
                                  uint8_t *out, vorn_size_t out_len);

// zlib streams, through the gzip filter's inflate.
vorn_ssize_t decode_zlib(const uint8_t *in, vorn_size_t in_len, uint64_t skip, uint8_t *out,
                         vorn_size_t out_len) {
  return vorn_zlib_decompress((const char *)in, in_len, skip, (char *)out, out_len);
}

// LZO: a total length, then segments of a length and LZO1X data decoding to
// one 4 KiB page each (the last may be shorter). A segment header never
// crosses a 4 KiB boundary of the compressed data: it moves to the next one.
constexpr vorn_size_t LZO_PAGE = 4096;
// The most LZO1X can grow one page.
constexpr uint32_t LZO_MAX_SEGMENT = LZO_PAGE + LZO_PAGE / 16 + 64 + 3;

vorn_ssize_t decode_lzo(const uint8_t *in, vorn_size_t in_len, uint64_t skip, uint8_t *out,
                        vorn_size_t out_len) {
  vorn::bytes data(in, in_len);
  const le32 *total_p = data.at<le32>(0);
  // total counts its own 4 bytes and is the limit for everything below. The compressed extent may
  // be longer because of padding, but not shorter.
  if (!total_p || *total_p < 4 || *total_p > in_len)
    return -1;
  const vorn_size_t total = *total_p;
  vorn::heap_ptr<uint8_t> page((uint8_t *)vorn_malloc(LZO_PAGE));
  if (!page)
    return -1;
  vorn_size_t pos = 4, done = 0;
  while (done < out_len) {
    // Fewer than 4 bytes are left before the boundary, so the header was moved. At position 4093
    // the next header is at 4096; at 4092 it just fits and stays.
    if (LZO_PAGE - pos % LZO_PAGE < 4)
      pos += LZO_PAGE - pos % LZO_PAGE;
    // The data ends before the request is met. The short count goes back to decode(), which turns
    // it into an error.
    if (pos + 4 > total)
      break;
    uint32_t seg = *data.at<le32>(pos);
    pos += 4;
    // seg > total - pos keeps the decompressor's input inside the extent. pos is not above total
    // here, so the subtraction cannot wrap.
    if (seg > LZO_MAX_SEGMENT || seg > total - pos)
      return -1;
    // Every segment but the last is a whole page: pages before the wanted
    // bytes need no decoding.
    if (skip >= LZO_PAGE) {
      // With skip = 10000, two segments are passed over undecoded, leaving 1808. The third is
      // decoded and copied from byte 1808, which gives up to 2288 bytes.
      skip -= LZO_PAGE;
      pos += seg;
      continue;
    }
    vorn_size_t n = LZO_PAGE;
    if (vorn_lzo1x_decompress(in + pos, seg, page.get(), &n) != 0)
      return -1;
    pos += seg;
    // The last page can be shorter than 4096, so the wanted start may still lie past its end.
    if (skip >= n) {
      skip -= n;
      continue;
    }
    vorn_size_t take = n - (vorn_size_t)skip;
    if (take > out_len - done)
      take = out_len - done;
    vorn_memmove(out + done, page.get() + skip, take);
    done += take;
    // The bytes to skip lie in front of the first page that is copied; later pages are used from
    // their start.
    skip = 0;
  }
  return (vorn_ssize_t)done;
}

// One zstd frame. The decoder needs room for the whole frame: it goes
// straight into the caller's buffer when that is the start of the extent and
// at least the largest extent, else through a scratch buffer of that size.
constexpr vorn_size_t ZSTD_SCRATCH = 128 * 1024;

vorn_ssize_t decode_zstd(const uint8_t *in, vorn_size_t in_len, uint64_t skip, uint8_t *out,
                         vorn_size_t out_len) {
  struct dctx_owner {
    vorn_zstd_dctx_t p;
    ~dctx_owner() { vorn_zstd_free_dctx(p); }
  } dctx{vorn_zstd_create_dctx()};
  if (!dctx.p) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("failed to create a zstd context"));
    return -1;
  }
  if (skip == 0 && out_len >= ZSTD_SCRATCH) {
    vorn_ssize_t n = vorn_zstd_decompress(dctx.p, out, out_len, in, in_len);
    if (n < 0)
      vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("zstd data corrupted"));
    return n;
  }
  vorn::heap_ptr<uint8_t> scratch((uint8_t *)vorn_malloc(ZSTD_SCRATCH));
  if (!scratch) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("failed allocate a zstd buffer"));
    return -1;
  }
  vorn_ssize_t n = vorn_zstd_decompress(dctx.p, scratch.get(), ZSTD_SCRATCH, in, in_len);
  if (n < 0) {
    vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("zstd data corrupted"));
    return -1;
  }
  if (skip >= (uint64_t)n)
    return 0;
  vorn_size_t take = (vorn_size_t)n - (vorn_size_t)skip;
  if (take > out_len)
    take = out_len;
  vorn_memmove(out, scratch.get() + skip, take);
  return (vorn_ssize_t)take;
}

// Indexed by the compression byte of the extent, so the order must follow the COMPRESS_ constants.
// Entry 0 is null: uncompressed data must not be sent to decode().
const decode_fn decoders[] = {nullptr, decode_zlib, decode_lzo, decode_zstd};

vorn_err_t decode(uint8_t type, const uint8_t *in, vorn_size_t in_len, uint64_t skip, uint8_t *out,
                  vorn_size_t out_len) {
  // type has to be 1 to 3. parse_extent refuses larger values before an extent is cached, and
  // read_file handles COMPRESS_NONE itself.
  vorn_ssize_t n = decoders[type](in, in_len, skip, out, out_len);
  // decode_lzo returns -1 on damaged data without setting an error, so a general one is supplied
  // when none is set.
  if (n < 0)
    return vorn_errno ? vorn_errno : vorn_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("bad compressed data"));
  // The caller asked for bytes that the extent claims to contain, so a short result means damaged
  // data and not the end of the file.
  if ((vorn_size_t)n < out_len)
    return vorn_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("premature end of compressed"));
  return VORN_ERR_NONE;
}

// Validates an extent data item and works out the file range it covers.
vorn_err_t parse_extent(const key &k, vorn::bytes item, uint64_t *end) {
  if (!item.has(0, EXTENT_INLINE_HEADER))
    return vorn_error(VORN_ERR_BAD_FS, N_("extent descriptor is too short"));
  // Only the fields of the inline header are read before the size is checked.
  const file_extent *fe = (const file_extent *)(const void *)item.data();
  if (fe->encryption)
    return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("encryption not supported"));
  if (fe->compression > COMPRESS_ZSTD)
    return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("compression type 0x%x not supported"),
                      (unsigned)fe->compression);
  if (fe->other_encoding)
    return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("encoding not supported"));
  uint64_t len;
  switch (fe->type) {
    case EXTENT_INLINE:
      // ram_bytes is the decoded size, so the range is right for compressed inline data too.
      // Whether the stored bytes suffice is checked when they are read.
      len = fe->ram_bytes;
      break;
    case EXTENT_REGULAR:
    case EXTENT_PREALLOC:
      if (!item.has(0, sizeof(file_extent)))
        return vorn_error(VORN_ERR_BAD_FS, N_("extent descriptor is too short"));
      len = fe->num_bytes;
      break;
    default:
      return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("unsupported extent type 0x%x"),
                        (unsigned)fe->type);
  }
  // The key offset is the extent's position in the file. An end that wraps around would make the
  // range tests in find_extent meaningless.
  if (!vorn::add_ok(k.offset, len, end))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid extent"));
  return VORN_ERR_NONE;
}

// Caches the extent of file (t, ino) covering pos. *hole_end is set instead
// when no extent covers it: the hole (files without hole items) runs to the
// next extent, or to the end of the file when there is none.
vorn_err_t find_extent(vorn_btrfs_data *d, const tree &t, uint64_t ino, uint64_t pos,
                       bool *in_hole, uint64_t *hole_end) {
  extent_cache &ec = d->extent;
  *in_hole = false;
  // Sequential reads mostly stop here: a file read in small blocks searches the tree again only
  // when it leaves the extent.
  if (ec.valid && ec.tree_addr == t.addr && ec.inode == ino && pos >= ec.start && pos < ec.end)
    return VORN_ERR_NONE;
  ec.valid = false;
  cursor c(d, 0);
  const key want = {ino, KEY_EXTENT_DATA, pos};
  bool at;
  // Extents are keyed by file position, so the greatest key not above pos is the candidate. It may
  // also be an item of another type or inode, or an extent that ends before pos.
  VORN_TRY(lower_bound(&c, t, want, &at));
  if (at) {
    key k;
    vorn::bytes item;
    VORN_TRY(cursor_item(&c, &k, &item));
    if (k.objectid == ino && k.type == KEY_EXTENT_DATA) {
      uint64_t end = 0;
      VORN_TRY(parse_extent(k, item, &end));
      if (pos < end) {
        uint8_t *copy = (uint8_t *)vorn_realloc(ec.item, item.size() ? item.size() : 1);
        if (!copy)
          return vorn_errno;
        // The item is copied out of the cursor's leaf, which is freed on return, while the cached
        // extent serves later reads too.
        vorn_memmove(copy, item.data(), item.size());
        ec.item = copy;
        ec.size = (uint32_t)item.size();
        ec.tree_addr = t.addr;
        ec.inode = ino;
        ec.start = k.offset;
        ec.end = end;
        ec.valid = true;
        return VORN_ERR_NONE;
      }
    }
  }
  // A hole: find where the next extent of this file starts.
  *in_hole = true;
  *hole_end = ~(uint64_t)0;
  for (;;) {
    bool more;
    VORN_TRY(cursor_next(&c, &more));
    if (!more)
      return VORN_ERR_NONE;
    key k;
    vorn::bytes item;
    VORN_TRY(cursor_item(&c, &k, &item));
    // Steps over an item at or before pos, which was already examined above, so that a hole end is
    // always beyond pos and the reader advances.
    if (key_cmp(k, want) <= 0)
      continue;
    // The first later item decides. If it belongs to something else, this file has no further
    // extents and the hole stays unbounded; read_file cuts it to the bytes wanted.
    if (k.objectid == ino && k.type == KEY_EXTENT_DATA)
      *hole_end = k.offset;
    return VORN_ERR_NONE;
  }
}

// Reads len bytes at pos of file (t, ino) of size fsize; the byte count, or -1.
vorn_ssize_t read_file(vorn_btrfs_data *d, const tree &t, uint64_t ino, uint64_t fsize,
                       uint64_t pos, char *buf, vorn_size_t len, vorn_disk_read_hook_t hook,
                       void *hook_data) {
  if (pos >= fsize)
    return 0;
  if (len > fsize - pos)
    len = (vorn_size_t)(fsize - pos);
  if (len > MAX_READ)
    len = MAX_READ;
  uint8_t *out = (uint8_t *)buf;
  vorn_size_t done = 0;
  while (done < len) {
    const uint64_t cur = pos + done;
    const vorn_size_t want = len - done;
    bool hole;
    uint64_t hole_end;
    if (find_extent(d, t, ino, cur, &hole, &hole_end))
      return -1;
    if (hole) {
      uint64_t n = hole_end - cur;
      if (n > want)
        n = want;
      vorn_memset(out + done, 0, (vorn_size_t)n);
      done += (vorn_size_t)n;
      continue;
    }
    const extent_cache &ec = d->extent;
    vorn::bytes item(ec.item, ec.size);
    const file_extent *fe = (const file_extent *)(const void *)ec.item;
    const uint64_t in_ext = cur - ec.start;
    uint64_t n = ec.end - cur;
    if (n > want)
      n = want;
    uint8_t *dst = out + done;
    if (fe->type == EXTENT_INLINE) {
      vorn::bytes inl = item.from(EXTENT_INLINE_HEADER);
      if (fe->compression == COMPRESS_NONE) {
        if (!inl.has(in_ext, n)) {
          vorn_set_error(VORN_ERR_BAD_FS, N_("extent descriptor is too short"));
          return -1;
        }
        vorn_memmove(dst, inl.data() + in_ext, (vorn_size_t)n);
      } else if (decode(fe->compression, inl.data(), inl.size(), in_ext, dst, (vorn_size_t)n)) {
        return -1;
      }
    } else if (fe->type == EXTENT_PREALLOC || fe->disk_bytenr == 0) {
      // Holes and space reserved but never written read as zeros.
      vorn_memset(dst, 0, (vorn_size_t)n);
    } else if (fe->compression == COMPRESS_NONE) {
      uint64_t addr;
      if (!vorn::add_ok(fe->disk_bytenr.get(), fe->offset.get(), &addr) ||
          !vorn::add_ok(addr, in_ext, &addr)) {
        vorn_set_error(VORN_ERR_BAD_FS, N_("invalid extent"));
        return -1;
      }
      if (read_logical(d, addr, dst, (vorn_size_t)n, 0, hook, hook_data))
        return -1;
    } else {
      uint64_t clen = fe->disk_num_bytes;
      uint64_t skip;
      if (clen == 0 || clen > MAX_COMPRESSED_EXTENT ||
          !vorn::add_ok(fe->offset.get(), in_ext, &skip)) {
        vorn_set_error(VORN_ERR_BAD_COMPRESSED_DATA, N_("invalid compressed extent"));
        return -1;
      }
      // A compressed extent is read whole: the decoders need it from its start.
      vorn::heap_ptr<uint8_t> raw((uint8_t *)vorn_malloc((vorn_size_t)clen));
      if (!raw || read_logical(d, fe->disk_bytenr, raw.get(), (vorn_size_t)clen, 0, hook,
                               hook_data) ||
          decode(fe->compression, raw.get(), (vorn_size_t)clen, skip, dst, (vorn_size_t)n))
        return -1;
    }
    done += (vorn_size_t)n;
  }
  return (vorn_ssize_t)done;
}

// ---- paths --------------------------------------------------------------------------

// Directory (tree, object) stack of a path walk: ".." steps back along it.
struct pos_stack {
  fs_pos *v = nullptr;
  vorn_size_t n = 0, cap = 0;
  ~pos_stack() { vorn_free(v); }
  // p is copied in by value after a possible move of the array.
  vorn_err_t push(const fs_pos &p) {
    if (n == cap) {
      vorn_size_t c = cap ? cap * 2 : 16, bytes;
      if (!vorn::mul_ok(c, (vorn_size_t)sizeof(fs_pos), &bytes))
        return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
      fs_pos *nv = (fs_pos *)vorn_realloc(v, bytes);
      if (!nv)
        return vorn_errno;
      v = nv;
      cap = c;
    }
    v[n++] = p;
    return VORN_ERR_NONE;
  }
  // Needs at least one entry. find_path pushes the root first, and \"..\" does not remove the last
  // one.
  const fs_pos &top() const { return v[n - 1]; }
};

// Reads the target of symbolic link (t, ino) into a new string.
char *read_symlink(vorn_btrfs_data *d, const tree &t, uint64_t ino) {
  inode_item ii;
  if (read_inode(d, t, ino, &ii))
    return nullptr;
  uint64_t size = ii.size;
  if (size >= MAX_SYMLINK_SIZE) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("symlink too long"));
    return nullptr;
  }
  vorn::heap_ptr<char> target((char *)vorn_malloc((vorn_size_t)size + 1));
  if (!target)
    return nullptr;
  vorn_ssize_t n = read_file(d, t, ino, size, 0, target.get(), (vorn_size_t)size, nullptr, nullptr);
  if (n < 0)
    return nullptr;
  target[n] = 0;
  return target.release();
}

// Resolves path from root; *type is the dir item type of what was found
// (FT_DIR for a subvolume or the root). `shown` is the path for messages.
vorn_err_t find_path(vorn_btrfs_data *d, const char *path, const fs_pos &root, const char *shown,
                     fs_pos *out, uint8_t *type) {
  // Each entry holds its tree as well as its object, so \"..\" out of a subvolume's root directory
  // returns to the parent subvolume without a search.
  pos_stack stack;
  VORN_TRY(stack.push(root));
  uint8_t cur_type = FT_DIR;
  vorn::heap_ptr<char> work(vorn_strdup(path));
  if (!work)
    return vorn_errno;
  const char *p = work.get();
  unsigned links = 0;
  for (;;) {
    while (*p == '/')
      p++;
    if (!*p)
      break;
    const char *q = p;
    while (*q && *q != '/')
      q++;
    vorn_size_t len = (vorn_size_t)(q - p);
    // Tested when another component follows, so \"file/x\" and \"file/.\" fail, while \"file/\"
    // resolves to the file.
    if (cur_type != FT_DIR)
      return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("not a directory"));
    if (len == 1 && p[0] == '.') {
      p = q;
      continue;
    }
    if (len == 2 && p[0] == '.' && p[1] == '.') {
      // The root's parent is the root.
      if (stack.n > 1)
        stack.n--;
      p = q;
      continue;
    }
    const fs_pos here = stack.top();
    entry e;
    bool found;
    VORN_TRY(lookup_entry(d, here.t, here.objectid, p, len, &e, &found));
    if (!found)
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("file `%s' not found"), shown);
    fs_pos next;
    uint8_t next_type = e.type;
    // The entry leads into another subvolume: the walk goes on in that tree at its root directory.
    // Inode numbers of the old tree have no meaning there.
    if (e.location.type == KEY_ROOT_ITEM) {
      bool have;
      VORN_TRY(subvol_tree(d, e.location.objectid, &next.t, &have));
      if (!have)
        return vorn_error(VORN_ERR_BAD_FS, N_("can't find fs root for subvol %lu"),
                          e.location.objectid);
      next.objectid = FIRST_FREE_OBJECTID;
      next_type = FT_DIR;
    } else if (e.location.type == KEY_INODE_ITEM) {
      next.t = here.t;
      next.objectid = e.location.objectid;
    } else {
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid directory entry"));
    }
    if (next_type == FT_SYMLINK) {
      if (++links >= MAX_SYMLINKS)
        return vorn_error(VORN_ERR_SYMLINK_LOOP, N_("too deep nesting of symlinks"));
      // The link itself is not pushed, so a relative target is looked up from the directory that
      // holds the link.
      vorn::heap_ptr<char> target(read_symlink(d, next.t, next.objectid));
      if (!target)
        return vorn_errno;
      // The link is replaced by its target, followed by the rest of the path.
      char *joined = vorn_xasprintf("%s/%s", target.get(), q);
      if (!joined)
        return vorn_errno;
      // An absolute target starts at the root this walk was given, which is the subvolume's root
      // when the path lies below a registered mount point.
      if (target[0] == '/')
        stack.n = 1;
      // q points into the old string, so this has to come after joined was built. For a target
      // \"../b\" and the rest \"/c\" the walk goes on with \"../b//c\", and the double slash is
      // skipped.
      work.reset(joined);
      p = work.get();
      cur_type = FT_DIR;
      continue;
    }
    // Files are pushed as well as directories; the result is simply the top of the stack.
    VORN_TRY(stack.push(next));
    cur_type = next_type;
    p = q;
  }
  *out = stack.top();
  *type = cur_type;
  return VORN_ERR_NONE;
}

// ---- subvolume selection and mount points -----------------------------------------

struct mount_point {
  // Entries are kept for as long as the module is loaded and own both strings. They store a
  // subvolume id and not a tree address, so each lookup finds the current root.
  mount_point *next;
  char *device;  // "hd0,gpt2"
  char *dir;     // "/boot", no trailing "/"
  uint64_t subvol;
};

mount_point *mount_points;
// At most one of this and selected_subvolid is set: each write hook clears the other variable's
// selection.
char *selected_subvol;      // btrfs_subvol
uint64_t selected_subvolid;  // btrfs_subvolid; 0 when none
// What the variables' read hooks last made (btrfs_subvol, btrfs_subvolid).
char *subvol_text;
char *subvolid_text;

// "hd0" or "hd0,gpt2" for an open device.
char *device_name(vorn_device_t device) {
  vorn_disk_t disk = device->disk;
  if (!disk->partition)
    return vorn_strdup(disk->name);
  vorn::heap_ptr<char> part(vorn_partition_get_name(disk->partition));
  if (!part)
    return nullptr;
  return vorn_xasprintf("%s,%s", disk->name, part.get());
}

// The path with runs of "/" folded and no "/" at the end.
char *normalize_path(const char *path) {
  // Room for a leading \"/\" that the path may lack and for the terminator.
  char *out = (char *)vorn_malloc(vorn_strlen(path) + 2);
  if (!out)
    return nullptr;
  char *o = out;
  *o++ = '/';
  for (const char *p = path; *p; p++) {
    // o[-1] is valid from the first round because the output already starts with \"/\".
    // \"//boot//grub/\" becomes \"/boot/grub\", \"boot\" becomes \"/boot\" and an empty path
    // becomes \"/\".
    if (*p == '/' && o[-1] == '/')
      continue;
    *o++ = *p;
  }
  // The first \"/\" is kept, so the root stays \"/\".
  if (o > out + 1 && o[-1] == '/')
    o--;
  *o = 0;
  return out;
}

// Looks a subvolume path up from the default subvolume, then from the top
// level; the result must be a subvolume's root directory.
vorn_err_t find_subvol(vorn_btrfs_data *d, const char *path, fs_pos *out) {
  fs_pos start;
  VORN_TRY(default_root(d, &start));
  uint8_t type;
  vorn_err_t err = find_path(d, path, start, path, out, &type);
  // Only a missing file leads to the second attempt. Other errors, such as a damaged tree, are
  // returned as they are.
  if (err == VORN_ERR_FILE_NOT_FOUND) {
    vorn_errno = VORN_ERR_NONE;
    VORN_TRY(top_level_root(d, &start));
    err = find_path(d, path, start, path, out, &type);
    if (err == VORN_ERR_FILE_NOT_FOUND) {
      vorn_errno = VORN_ERR_NONE;
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("couldn't locate %s\n"), path);
    }
  }
  VORN_TRY(err);
  // FIRST_FREE_OBJECTID is the root directory of a tree, so an ordinary directory, with a
  // different object number, is refused.
  if (type != FT_DIR || out->objectid != FIRST_FREE_OBJECTID)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("%s: not a subvolume\n"), path);
  return VORN_ERR_NONE;
}

bool relative_paths() {
  const char *v = vorn_env_get("btrfs_relative_path");
  // Looks at the first character alone, so \"1\" and \"yes\" both switch it on. Without it the
  // selection variables have no effect on paths.
  return v && (v[0] == '1' || v[0] == 'y');
}

// Sets the start of paths: the default subvolume, or the one the variables select.
vorn_err_t select_root(vorn_btrfs_data *d) {
  if (relative_paths() && selected_subvol && *selected_subvol) {
    VORN_TRY(find_subvol(d, selected_subvol, &d->root));
  } else if (relative_paths() && selected_subvolid) {
    bool found;
    VORN_TRY(subvol_tree(d, selected_subvolid, &d->root.t, &found));
    if (!found)
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("can't find fs root for subvol %lu\n"),
                        (unsigned long)selected_subvolid);
    d->root.objectid = FIRST_FREE_OBJECTID;
  } else {
    VORN_TRY(default_root(d, &d->root));
  }
  d->have_root = true;
  return VORN_ERR_NONE;
}

// Resolves a path of an operation: below a registered mount point it starts at
// that subvolume (the longest matching directory wins).
vorn_err_t resolve(vorn_btrfs_data *d, vorn_device_t device, const char *path, fs_pos *out,
                   uint8_t *type) {
  if (!path || path[0] != '/')
    return vorn_error(VORN_ERR_BAD_FILENAME, N_("invalid file name `%s'"), path ? path : "");
  // The selected or default root, used unless a mount point matches. select_root must have run
  // before.
  fs_pos start = d->root;
  const char *rest = path;
  if (mount_points) {
    vorn::heap_ptr<char> name(device_name(device));
    vorn::heap_ptr<char> norm(normalize_path(path));
    if (!name || !norm)
      return vorn_errno;
    mount_point *best = nullptr;
    vorn_size_t best_len = 0;
    for (mount_point *m = mount_points; m; m = m->next) {
      vorn_size_t l = vorn_strlen(m->dir);
      if (vorn_strcmp(m->device, name.get()) != 0 || vorn_strncmp(norm.get(), m->dir, l) != 0)
        continue;
      // The prefix must end at a path component: \"/boot\" matches \"/boot\" and \"/boot/grub\"
      // but not \"/bootx\". A directory of \"/\" has length 1 and matches everything on the
      // device.
      if (l > 1 && norm[l] != 0 && norm[l] != '/')
        continue;
      if (!best || l > best_len) {
        best = m;
        best_len = l;
      }
    }
    if (best) {
      bool found;
      // Looked up by id at the time of use; if the subvolume is gone, the operation fails and does
      // not fall back to the plain path.
      VORN_TRY(subvol_tree(d, best->subvol, &start.t, &found));
      if (!found)
        return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("can't find fs root for subvol %lu\n"),
                          (unsigned long)best->subvol);
      start.objectid = FIRST_FREE_OBJECTID;
      // The rest of the normalised path, looked up inside the subvolume.
      vorn::heap_ptr<char> sub(vorn_strdup(best_len > 1 ? norm.get() + best_len : norm.get()));
      if (!sub)
        return vorn_errno;
      return find_path(d, sub.get(), start, path, out, type);
    }
  }
  return find_path(d, rest, start, path, out, type);
}

// ---- filesystem operations -----------------------------------------------------------

// Holds a module reference for the length of one operation.
struct op_ref {
  op_ref() { vorn_dl_ref(my_mod); }
  ~op_ref() { vorn_dl_unref(my_mod); }
  op_ref(const op_ref &) = delete;
  op_ref &operator=(const op_ref &) = delete;
};

struct dir_ctx {
  vorn_btrfs_data *data;
  tree t;
  vorn_fs_dir_hook_t hook;
  void *hook_data;
};

// Calls the hook for each entry of one directory item; true when it asked to stop.
vorn_err_t list_item(dir_ctx *ctx, vorn::bytes b, bool *stop) {
  *stop = false;
  for (vorn_size_t pos = 0; pos < b.size();) {
    const dir_item *di = b.at<dir_item>(pos);
    vorn_size_t nl = di ? di->name_len.get() : 0, dl = di ? di->data_len.get() : 0;
    if (!di || !b.has(pos + sizeof(dir_item), nl + dl))
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid directory item"));
    vorn::heap_ptr<char> name(vorn_strndup((const char *)b.data() + pos + sizeof(dir_item), nl));
    if (!name)
      return vorn_errno;
    vorn_dirhook_info info = {};
    info.dir = di->type == FT_DIR;
    // The modification time comes from the entry's inode; an entry whose inode
    // cannot be read is listed without one.
    {
      vorn::error_guard guard;
      key loc = make_key(di->location);
      // Inode numbers count within one tree. An entry for a subvolume is therefore read as the
      // root directory of that subvolume's own tree.
      tree t = ctx->t;
      uint64_t ino = loc.objectid;
      bool ok = true;
      if (loc.type == KEY_ROOT_ITEM) {
        bool found;
        ok = subvol_tree(ctx->data, loc.objectid, &t, &found) == VORN_ERR_NONE && found;
        ino = FIRST_FREE_OBJECTID;
      } else if (loc.type != KEY_INODE_ITEM) {
        ok = false;
      }
      inode_item ii;
      if (ok && read_inode(ctx->data, t, ino, &ii) == VORN_ERR_NONE) {
        info.mtimeset = 1;
        info.mtime = (int32_t)ii.mtime.sec.get();
      }
      // Whatever went wrong with the inode must not make the listing fail.
      vorn_errno = VORN_ERR_NONE;
    }
    if (ctx->hook(name.get(), &info, ctx->hook_data)) {
      *stop = true;
      return VORN_ERR_NONE;
    }
    pos += sizeof(dir_item) + nl + dl;
  }
  return VORN_ERR_NONE;
}

vorn_err_t btrfs_dir(vorn_device_t device, const char *path, vorn_fs_dir_hook_t hook,
                     void *hook_data) {
  op_ref ref;
  mount_deleter d(mount(device));
  if (!d.p)
    return vorn_errno;
  // resolve() takes its start from the mount, so this has to come first.
  VORN_TRY(select_root(d.p));
  fs_pos dir;
  uint8_t type;
  VORN_TRY(resolve(d.p, device, path, &dir, &type));
  if (type != FT_DIR)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("not a directory"));
  dir_ctx ctx = {d.p, dir.t, hook, hook_data};
  cursor c(d.p, 0);
  bool at;
  // Offset 0 is the smallest hash, so the search ends on the directory's first item or on the one
  // just before it. Entries then come out in hash order, not by name.
  VORN_TRY(lower_bound(&c, dir.t, key{dir.objectid, KEY_DIR_ITEM, 0}, &at));
  for (;;) {
    if (at) {
      key k;
      vorn::bytes item;
      VORN_TRY(cursor_item(&c, &k, &item));
      // Keys are sorted, so once the walk is past this directory's entries none can follow. A
      // smaller key is the item before them and is passed over.
      if (k.objectid > dir.objectid || (k.objectid == dir.objectid && k.type > KEY_DIR_ITEM))
        break;
      if (k.objectid == dir.objectid && k.type == KEY_DIR_ITEM) {
        bool stop;
        VORN_TRY(list_item(&ctx, item, &stop));
        if (stop)
          break;
      }
    }
    VORN_TRY(cursor_next(&c, &at));
    if (!at)
      break;
  }
  return VORN_ERR_NONE;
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
  // Symbolic links were already followed by resolve(), so what is refused here is a directory or a
  // special file.
  if (type != FT_REG_FILE)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("not a regular file"));
  inode_item ii;
  VORN_TRY(read_inode(d.p, pos.t, pos.objectid, &ii));
  d.p->file_tree = pos.t;
  d.p->file_inode = pos.objectid;
  file->size = ii.size;
  // The open file owns the mount from here. Nothing after this can fail, so it cannot be left
  // without an owner.
  file->data = d.release();
  // A second reference that lasts until btrfs_close; the one held by ref ends when this function
  // returns.
  vorn_dl_ref(my_mod);
  return VORN_ERR_NONE;
}

vorn_ssize_t btrfs_read(vorn_file_t file, char *buf, vorn_size_t len) {
  vorn_btrfs_data *d = (vorn_btrfs_data *)file->data;
  return read_file(d, d->file_tree, d->file_inode, file->size, file->offset, buf, len,
                   file->read_hook, file->read_hook_data);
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

char *format_uuid(const uint8_t *u) {
  // Joins two bytes with the first as the high half, so the digits come out in the order the bytes
  // are stored: 0x12, 0x34 prints as 1234.
  auto w = [u](int i) { return (unsigned)(u[2 * i] << 8 | u[2 * i + 1]); };
  return vorn_xasprintf("%04x%04x-%04x-%04x-%04x-%04x%04x%04x", w(0), w(1), w(2), w(3), w(4),
                        w(5), w(6), w(7));
}

vorn_err_t btrfs_uuid(vorn_device_t device, char **uuid) {
  op_ref ref;
  *uuid = nullptr;
  mount_deleter d(mount(device));
  if (!d.p)
    return vorn_errno;
  *uuid = format_uuid(d.p->sb.fsid);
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

// ---- commands ---------------------------------------------------------------------------

// Opens DEVICE, given with or without parentheses.
vorn_device_t open_device_arg(const char *arg) {
  vorn_size_t len = vorn_strlen(arg);
  // \"(hd0)\" is opened as \"hd0\". A lone \"(\" fails the length test and is passed on unchanged.
  if (len >= 2 && arg[0] == '(' && arg[len - 1] == ')') {
    vorn::heap_ptr<char> name(vorn_strndup(arg + 1, len - 2));
    if (!name)
      return nullptr;
    return vorn_device_open(name.get());
  }
  return vorn_device_open(arg);
}

// Mounts DEVICE for a command; "failed to open fs" when it is no Btrfs.
vorn_btrfs_data *mount_arg(const char *arg, vorn::unique_device *dev) {
  dev->reset(open_device_arg(arg));
  if (!*dev)
    return nullptr;
  vorn_btrfs_data *d = mount(dev->get());
  if (!d) {
    vorn_errno = VORN_ERR_NONE;
    vorn_set_error(VORN_ERR_BAD_FS, N_("failed to open fs"));
  }
  return d;
}

vorn_err_t cmd_info(vorn_command_t, int argc, char **argv) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("device name required"));
  op_ref ref;
  vorn::unique_device dev;
  mount_deleter d(mount_arg(argv[0], &dev));
  if (!d.p)
    return vorn_errno;
  vorn::heap_ptr<char> label(vorn_strndup(d.p->sb.label, sizeof(d.p->sb.label)));
  vorn::heap_ptr<char> uuid(format_uuid(d.p->sb.fsid));
  if (!label || !uuid)
    return vorn_errno;
  vorn_printf(_("Label: '%s' "), label.get());
  vorn_printf(_(" uuid: %s\n\tTotal devices %lu FS bytes used %lu\n"), uuid.get(),
              (unsigned long)d.p->sb.num_devices.get(), (unsigned long)d.p->sb.bytes_used.get());
  return VORN_ERR_NONE;
}

// The path of directory dir inside tree t, from the tree's root, through the
// inode references; "" for the root itself, else "a/b/" (with the final "/").
char *dir_path(vorn_btrfs_data *d, const tree &t, uint64_t dir) {
  vorn::heap_ptr<char> path(vorn_strdup(""));
  if (!path)
    return nullptr;
  for (unsigned steps = 0; dir != FIRST_FREE_OBJECTID; steps++) {
    if (steps >= MAX_PATH_DEPTH) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("directory nesting too deep"));
      return nullptr;
    }
    cursor c(d, 0);
    bool at;
    if (lower_bound(&c, t, key{dir, KEY_INODE_REF, 0}, &at))
      return nullptr;
    key k = {0, 0, 0};
    vorn::bytes item;
    bool more = at;
    if (at && cursor_item(&c, &k, &item))
      return nullptr;
    if (!at || k.objectid != dir || k.type != KEY_INODE_REF) {
      if (cursor_next(&c, &more))
        return nullptr;
      if (more && cursor_item(&c, &k, &item))
        return nullptr;
    }
    if (!more || k.objectid != dir || k.type != KEY_INODE_REF) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("inode reference of %lu not found"), dir);
      return nullptr;
    }
    const inode_ref *r = item.at<inode_ref>(0);
    if (!r || !item.has(sizeof(inode_ref), r->name_len)) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("invalid inode reference"));
      return nullptr;
    }
    vorn::heap_ptr<char> name(
        vorn_strndup((const char *)item.data() + sizeof(inode_ref), r->name_len));
    if (!name)
      return nullptr;
    char *n = vorn_xasprintf("%s/%s", name.get(), path.get());
    if (!n)
      return nullptr;
    path.reset(n);
    if (k.offset == dir) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("directory is its own parent"));
      return nullptr;
    }
    dir = k.offset;
  }
  return path.release();
}

// Output of the subvolume commands: printed, or gathered for -o.
struct subvol_out {
  int format;  // 0 full, 1 path only, 2 id only
  bool collect;
  char *text = nullptr;
  ~subvol_out() { vorn_free(text); }
  vorn_err_t add(const char *line) {
    if (!collect) {
      vorn_printf("%s\n", line);
      return VORN_ERR_NONE;
    }
    // Lines are joined with a newline between them and none at the end. The old text is freed only
    // after the new one exists.
    char *n = text ? vorn_xasprintf("%s\n%s", text, line) : vorn_strdup(line);
    if (!n)
      return vorn_errno;
    vorn_free(text);
    text = n;
    return VORN_ERR_NONE;
  }
};

// Positions in ctxt->state, so the order has to match subvol_options.
enum { OPT_OUTPUT, OPT_PATH_ONLY, OPT_ID_ONLY };

const struct vorn_arg_option subvol_options[] = {
    {"output", 'o', 0, N_("Output to a variable instead of the console."), N_("VARNAME"),
     ARG_TYPE_STRING},
    {"path-only", 'p', 0, N_("Show only the path of the subvolume."), nullptr, ARG_TYPE_NONE},
    {"id-only", 'n', 0, N_("Show only the id of the subvolume."), nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

int output_format(vorn_optcmd_context_t ctxt) {
  // The path form wins when both options are given.
  if (ctxt->state[OPT_PATH_ONLY].set)
    return 1;
  if (ctxt->state[OPT_ID_ONLY].set)
    return 2;
  return 0;
}

struct list_state {
  vorn_btrfs_data *data;
  subvol_out *out;
  unsigned listed;
};

// Lists the subvolumes below parent (whose path, "" or "a/b/", is prefix).
vorn_err_t list_children(list_state *st, uint64_t parent, const char *prefix, unsigned depth) {
  // Bounds the recursion, in which every level keeps a cursor with its own node buffers.
  if (depth >= MAX_SUBVOL_DEPTH)
    return vorn_error(VORN_ERR_BAD_FS, N_("subvolume nesting too deep"));
  vorn_btrfs_data *d = st->data;
  tree parent_tree;
  bool found;
  // Directory numbers in the root references belong to the parent's tree, so it is located once
  // for all its children.
  VORN_TRY(subvol_tree(d, parent, &parent_tree, &found));
  if (!found)
    return vorn_error(VORN_ERR_BAD_FS, N_("can't find fs root for subvol %lu"), parent);
  cursor c(d, 0);
  bool at;
  // Root references are keyed by parent id, type and child id. Starting at offset 0, the walk
  // meets the children of one parent in order of their ids.
  VORN_TRY(lower_bound(&c, root_tree(d), key{parent, KEY_ROOT_REF, 0}, &at));
  for (;;) {
    if (at) {
      key k;
      vorn::bytes item;
      VORN_TRY(cursor_item(&c, &k, &item));
      if (k.objectid > parent || (k.objectid == parent && k.type > KEY_ROOT_REF))
        break;
      if (k.objectid == parent && k.type == KEY_ROOT_REF) {
        if (++st->listed > MAX_SUBVOLS_LISTED)
          return vorn_error(VORN_ERR_BAD_FS, N_("too many subvolumes"));
        const root_ref *r = item.at<root_ref>(0);
        if (!r || !item.has(sizeof(root_ref), r->name_len))
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid root reference"));
        vorn::heap_ptr<char> dpath(dir_path(d, parent_tree, r->dirid));
        if (!dpath)
          return vorn_errno;
        vorn::heap_ptr<char> name(
            vorn_strndup((const char *)item.data() + sizeof(root_ref), r->name_len));
        if (!name)
          return vorn_errno;
        // For prefix \"a/\", directory path \"x/\" and name \"snap\" this gives \"a/x/snap\". Both
        // leading parts are empty or end in \"/\", so no separator is added.
        vorn::heap_ptr<char> path(vorn_xasprintf("%s%s%s", prefix, dpath.get(), name.get()));
        if (!path)
          return vorn_errno;
        vorn::heap_ptr<char> line(
            st->out->format == 1   ? vorn_xasprintf("%s", path.get())
            : st->out->format == 2 ? vorn_xasprintf("ID %lu", (unsigned long)k.offset)
                                   : vorn_xasprintf("ID %lu path %s", (unsigned long)k.offset,
                                                    path.get()));
        if (!line)
          return vorn_errno;
        VORN_TRY(st->out->add(line.get()));
        vorn::heap_ptr<char> child_prefix(vorn_xasprintf("%s/", path.get()));
        if (!child_prefix)
          return vorn_errno;
        // The cursor keeps its place while the child's subvolumes are listed.
        VORN_TRY(list_children(st, k.offset, child_prefix.get(), depth + 1));
      }
    }
    VORN_TRY(cursor_next(&c, &at));
    if (!at)
      break;
  }
  return VORN_ERR_NONE;
}

vorn_err_t finish_output(vorn_optcmd_context_t ctxt, subvol_out &out) {
  if (!out.collect)
    return VORN_ERR_NONE;
  // A volume without subvolumes still sets the variable, to an empty text, so an old value does
  // not remain.
  return vorn_env_set(ctxt->state[OPT_OUTPUT].arg, out.text ? out.text : "");
}

vorn_err_t cmd_list_subvols(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("device name required"));
  op_ref ref;
  vorn::unique_device dev;
  mount_deleter d(mount_arg(argv[0], &dev));
  if (!d.p)
    return vorn_errno;
  subvol_out out;
  out.format = output_format(ctxt);
  out.collect = ctxt->state[OPT_OUTPUT].set;
  list_state st = {d.p, &out, 0};
  // Starts at the top-level tree, so the default or selected subvolume has no influence on the
  // list.
  VORN_TRY(list_children(&st, FS_TREE_ID, "", 0));
  return finish_output(ctxt, out);
}

// The path of subvolume id from the top level, through the root back references.
char *subvol_path(vorn_btrfs_data *d, uint64_t id) {
  vorn::heap_ptr<char> path(vorn_strdup(""));
  if (!path)
    return nullptr;
  for (unsigned steps = 0; id != FS_TREE_ID; steps++) {
    if (steps >= MAX_SUBVOL_DEPTH) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("subvolume nesting too deep"));
      return nullptr;
    }
    cursor c(d, 0);
    bool at;
    if (lower_bound(&c, root_tree(d), key{id, KEY_ROOT_BACKREF, 0}, &at))
      return nullptr;
    key k = {0, 0, 0};
    vorn::bytes item;
    bool more = at;
    if (at && cursor_item(&c, &k, &item))
      return nullptr;
    if (!at || k.objectid != id || k.type != KEY_ROOT_BACKREF) {
      if (cursor_next(&c, &more))
        return nullptr;
      if (more && cursor_item(&c, &k, &item))
        return nullptr;
    }
    if (!more || k.objectid != id || k.type != KEY_ROOT_BACKREF) {
      vorn_set_error(VORN_ERR_FILE_NOT_FOUND, N_("can't find root backrefs"));
      return nullptr;
    }
    const root_ref *r = item.at<root_ref>(0);
    if (!r || !item.has(sizeof(root_ref), r->name_len)) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("invalid root reference"));
      return nullptr;
    }
    tree parent_tree;
    bool found;
    if (subvol_tree(d, k.offset, &parent_tree, &found))
      return nullptr;
    if (!found) {
      vorn_set_error(VORN_ERR_FILE_NOT_FOUND, N_("can't find root backrefs"));
      return nullptr;
    }
    vorn::heap_ptr<char> dpath(dir_path(d, parent_tree, r->dirid));
    if (!dpath)
      return nullptr;
    vorn::heap_ptr<char> name(
        vorn_strndup((const char *)item.data() + sizeof(root_ref), r->name_len));
    if (!name)
      return nullptr;
    char *n = vorn_xasprintf("%s%s%s%s", dpath.get(), name.get(), *path ? "/" : "", path.get());
    if (!n)
      return nullptr;
    path.reset(n);
    id = k.offset;
  }
  return path.release();
}

vorn_err_t cmd_get_default(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("device name required"));
  op_ref ref;
  vorn::unique_device dev;
  mount_deleter d(mount_arg(argv[0], &dev));
  if (!d.p)
    return vorn_errno;
  entry e;
  bool found;
  // Reads the entry itself, as default_root does, because the id is wanted here and not the tree.
  VORN_TRY(lookup_entry(d.p, root_tree(d.p), d.p->sb.root_dir_objectid, "default", 7, &e, &found));
  if (!found)
    return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("file not found"));
  uint64_t id = e.location.objectid;
  vorn::heap_ptr<char> path(subvol_path(d.p, id));
  if (!path)
    return vorn_errno;
  subvol_out out;
  out.format = output_format(ctxt);
  out.collect = ctxt->state[OPT_OUTPUT].set;
  vorn::heap_ptr<char> line(out.format == 1   ? vorn_xasprintf("/%s", path.get())
                            : out.format == 2 ? vorn_xasprintf("%lu", (unsigned long)id)
                                              : vorn_xasprintf("%lu /%s", (unsigned long)id,
                                                               path.get()));
  if (!line)
    return vorn_errno;
  VORN_TRY(out.add(line.get()));
  return finish_output(ctxt, out);
}

vorn_err_t cmd_mount_subvol(vorn_command_t, int argc, char **argv) {
  if (argc < 3)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("required <dev> <dir> and <subvol>"));
  op_ref ref;
  vorn::unique_device dev;
  mount_deleter d(mount_arg(argv[0], &dev));
  if (!d.p)
    return vorn_errno;
  VORN_TRY(select_root(d.p));
  vorn::heap_ptr<char> dir(normalize_path(argv[1]));
  if (!dir)
    return vorn_errno;
  fs_pos pos;
  uint8_t type;
  // Checks that the directory exists and is one. The lookup goes through the mount points
  // registered so far, so a directory inside a mounted subvolume is accepted.
  VORN_TRY(resolve(d.p, dev.get(), dir.get(), &pos, &type));
  if (type != FT_DIR)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("not a directory"));
  fs_pos sub;
  VORN_TRY(find_subvol(d.p, argv[2], &sub));
  vorn::heap_ptr<char> name(device_name(dev.get()));
  if (!name)
    return vorn_errno;
  // Mounting on the same directory again changes the subvolume of the existing entry, so a device
  // and directory pair appears once in the list.
  for (mount_point *m = mount_points; m; m = m->next)
    if (vorn_strcmp(m->device, name.get()) == 0 && vorn_strcmp(m->dir, dir.get()) == 0) {
      m->subvol = sub.t.id;
      return VORN_ERR_NONE;
    }
  mount_point *m = (mount_point *)vorn_malloc(sizeof(mount_point));
  if (!m)
    return vorn_errno;
  // Ownership moves to the list only after the allocation succeeded; on the failure above both
  // strings are still freed by their holders.
  m->device = name.release();
  m->dir = dir.release();
  m->subvol = sub.t.id;
  m->next = mount_points;
  mount_points = m;
  return VORN_ERR_NONE;
}

// ---- variables ---------------------------------------------------------------------------

// Keeps what a read hook returns in the variable's own slot. The text stays
// where it is until the selection changes, so a value read stays valid as long
// as that of a plain variable does.
const char *keep_var_text(char **slot, char *text) {
  // Takes ownership of text in all cases. A failed allocation is shown as an empty value, with its
  // error cleared so that reading a variable does not raise one.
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
  // Each variable reflects a selection made through the other: with id 257 selected, btrfs_subvol
  // reads \"subvolid:257\", and with path \"home\" selected, btrfs_subvolid reads \"subvol:home\".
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
  // Both copies are made before the selection is touched, so a failure leaves the old one in
  // force.
  if ((*val && !copy) || !stored) {
    vorn_free(copy);
    vorn_free(stored);
    return nullptr;
  }
  vorn_free(selected_subvol);
  selected_subvol = copy;
  // The later write wins: setting a path drops a selected id. An empty value therefore clears
  // both.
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

vorn_command_t cmd_info_rec, cmd_mount_rec;
vorn_optcmd_t cmd_list_rec, cmd_default_rec;

}  // namespace

VORN_MOD_INIT(btrfs) {
  my_mod = mod;
  vorn_fs_register(&btrfs_fs);
  cmd_info_rec = vorn_register_command("btrfs-info", cmd_info, N_("DEVICE"),
                                       N_("Print BtrFS info about DEVICE."));
  cmd_mount_rec = vorn_register_command("btrfs-mount-subvol", cmd_mount_subvol,
                                        N_("DEVICE DIRECTORY SUBVOL"),
                                        N_("Set btrfs DEVICE the DIRECTORY a mountpoint of SUBVOL."));
  cmd_list_rec = vorn_register_optcmd("btrfs-list-subvols", cmd_list_subvols, 0,
                                      N_("[-p|-n] [-o var] DEVICE"),
                                      N_("Print list of BtrFS subvolumes on DEVICE."),
                                      subvol_options);
  cmd_default_rec = vorn_register_optcmd("btrfs-get-default-subvol", cmd_get_default, 0,
                                         N_("[-p|-n] [-o var] DEVICE"),
                                         N_("Print default BtrFS subvolume on DEVICE."),
                                         subvol_options);
  // Values set before the module was loaded take effect as if set now.
  const char *v = vorn_env_get("btrfs_subvol");
  // Read before the hooks are registered: afterwards a read would go through them and show the
  // still empty selection. A path takes precedence over an id, as only one can be selected.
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
  // The hooks were removed just above because they read the globals freed below; commands and the
  // filesystem go next, as they use the mount point list.
  vorn_unregister_optcmd(cmd_default_rec);
  vorn_unregister_optcmd(cmd_list_rec);
  vorn_unregister_command(cmd_mount_rec);
  vorn_unregister_command(cmd_info_rec);
  vorn_fs_unregister(&btrfs_fs);
  while (mount_points) {
    mount_point *m = mount_points;
    // The next entry is taken before this one is freed.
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
