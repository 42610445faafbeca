// SPDX-License-Identifier: GPL-3.0-or-later
// Internals of the Btrfs driver shared between its files: the mount record,
// keys and trees, the tree cursor, and the functions each file provides. None
// of this is exported: the module's only global names are vorn_ ones.
#pragma once

#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/device.h>
#include <vorn/file.h>
#include <vorn/types.h>

#include "fs/btrfs/format.h"

namespace btrfs {

constexpr unsigned MAX_LEVELS = 8;
// Chunk-tree lookups made while mapping a chunk-tree node: a well-formed volume
// keeps the chunk tree in the system chunks of the superblock and needs none.
constexpr unsigned MAX_NESTING = 4;
constexpr unsigned MAX_SYMLINKS = 32;
constexpr uint64_t MAX_SYMLINK_SIZE = 4096;
// Linux writes no compressed extent larger than this on disk.
constexpr uint64_t MAX_COMPRESSED_EXTENT = 128 * 1024;
// Degraded RAID5/6 reads rebuild at most this much at a time.
constexpr vorn_size_t RECOVER_PIECE = 64 * 1024;
constexpr unsigned CHUNK_CACHE_SIZE = 8;
constexpr unsigned NODE_CACHE_SIZE = 16;
// Copies tried when a block fails its checksum (DUP, RAID1 and RAID10 keep two).
constexpr int MAX_COPIES = 4;
// A read returns its byte count as a signed size.
constexpr vorn_size_t MAX_READ = (vorn_size_t)1 << 62;
// Bounds for walks over parent links (directory paths, subvolume nesting).
constexpr unsigned MAX_PATH_DEPTH = 1024;
constexpr unsigned MAX_SUBVOL_DEPTH = 64;
constexpr unsigned MAX_SUBVOLS_LISTED = 65536;


// ---- keys and trees -----------------------------------------------------------

struct key {
  uint64_t objectid;
  uint8_t type;
  uint64_t offset;
};

inline key make_key(const disk_key &k) { return key{k.objectid.get(), k.type, k.offset.get()}; }

inline int key_cmp(const key &a, const key &b) {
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
  uint64_t addr;
  uint8_t level;
  uint64_t id;
};

// A position in a filesystem tree: an object of a subvolume.
struct fs_pos {
  tree t;
  uint64_t objectid;
};

struct member {
  uint64_t devid;
  vorn_device_t device;  // null: looked for and not found
  bool owned;            // opened by the scan (the mounted device is not)
};

struct chunk_cache_entry {
  uint64_t start;
  uint64_t length;
  uint8_t *item;  // chunk item and stripes
  uint32_t size;
};

// The last extent item read, for the next read of the same file.
struct extent_cache {
  bool valid;
  uint64_t tree_addr;
  uint64_t inode;
  uint64_t start;
  uint64_t end;
  uint8_t *item;
  uint32_t size;
};

// A tree block read and checked before.
struct node_cache_entry {
  uint64_t addr;
  uint8_t *buf;  // nodesize bytes; null while the slot is unused
};

// The checksum item last used, or a gap between items: the checksums of the
// data sectors at [start, end), none when item is null.
struct csum_cache {
  bool valid;
  uint64_t start;
  uint64_t end;
  uint8_t *item;
  uint32_t size;
};

// Mount record.
struct vorn_btrfs_data {
  superblock sb;
  uint8_t header_fsid[16];  // what tree node headers carry
  uint32_t nodesize;
  member *devs;
  vorn_size_t ndevs;
  vorn_size_t devs_cap;
  bool have_root;
  fs_pos root;  // the start of paths: the default or selected subvolume
  // The open file.
  tree file_tree;
  uint64_t file_inode;
  extent_cache extent;
  chunk_cache_entry chunks[CHUNK_CACHE_SIZE];
  unsigned next_chunk_slot;
  // Checksums: verified when the volume's type is CRC-32C.
  bool verify_csums;
  uint32_t sectorsize;
  bool file_datasum;  // the open file's extents have data checksums
  bool csum_tree_known;
  bool have_csum_tree;
  tree csum_tree;
  csum_cache csums;
  uint8_t *sector_buf;  // one sector, for checking the edges of a read
  // Tree blocks read last: searches start at the same root and inner nodes.
  node_cache_entry nodes[NODE_CACHE_SIZE];
  unsigned next_node_slot;
};

// The module, for references held while an operation runs.
extern vorn_dl_t my_mod;

// Holds a module reference for the length of one operation.
struct op_ref {
  op_ref() { vorn_dl_ref(my_mod); }
  ~op_ref() { vorn_dl_unref(my_mod); }
  op_ref(const op_ref &) = delete;
  op_ref &operator=(const op_ref &) = delete;
};

inline vorn_err_t not_btrfs() { return vorn_error(VORN_ERR_BAD_FS, N_("not a Btrfs filesystem")); }

// ---- volume.cpp: mounting and member devices ------------------------------------

// Reads the superblock copies and keeps the newest; sets up the member table.
// Null with the error set when the device holds no usable Btrfs volume.
vorn_btrfs_data *mount(vorn_device_t device);
void free_mount(vorn_btrfs_data *d);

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

// The disk of member devid, scanning every device when it is not known yet;
// null when it is missing.
vorn_disk_t member_disk(vorn_btrfs_data *d, uint64_t devid);

tree root_tree(const vorn_btrfs_data *d);
// The tree of subvolume id, from its root item; *found false when it has none.
vorn_err_t subvol_tree(vorn_btrfs_data *d, uint64_t id, tree *out, bool *found);

// ---- chunks.cpp: chunk map, RAID profiles and RAID5/6 recovery ------------------

// A chunk item and its stripes, validated.
struct chunk_view {
  uint64_t start;
  const chunk_item *c;
  const chunk_stripe *stripes;
  unsigned nstripes;
};

// Reads [addr, addr + size) of the filesystem's logical address space; the
// range is cut at chunk and stripe boundaries and each piece read with one
// disk read (from another copy, or rebuilt from parity, when one fails).
// `depth` counts the chunk-tree lookups this read is nested in. `mirror` -1
// reads the first copy that can be read; 0, 1, ... read only that copy of
// mirrored chunks (an error when there is no such copy; chunks with one copy
// have only copy 0).
vorn_err_t read_logical(vorn_btrfs_data *d, uint64_t addr, void *buf, vorn_size_t size,
                        unsigned depth, vorn_disk_read_hook_t hook = nullptr,
                        void *hook_data = nullptr, int mirror = -1);

// ---- csum.cpp: tree-block and data checksums --------------------------------------

// Whether the node at n (nodesize bytes) carries the checksum of its contents.
bool node_csum_ok(const vorn_btrfs_data *d, const uint8_t *n);
// Reads [addr, addr + size) of file data as read_logical does and, when check
// is set, verifies every sector that has a checksum item, trying the other
// copies on a mismatch. A mismatch in every copy is an error naming file_off,
// the file offset of addr (of the extent, for compressed data).
vorn_err_t read_data(vorn_btrfs_data *d, uint64_t addr, uint8_t *buf, vorn_size_t size,
                     vorn_disk_read_hook_t hook, void *hook_data, bool check,
                     uint64_t file_off, bool compressed);

#ifdef VORN_UNIT_TEST
// Host builds only: the fuzz target turns checksum verification off, so that
// mutated metadata and data reach the parsers and decoders behind the checks.
extern bool test_skip_checksums;
#endif

// ---- tree.cpp: B-tree nodes, searches and iteration ------------------------------

// Tree cursor: the path from the root to a leaf slot. Items come out in
// strictly increasing key order, so a damaged tree that points back to nodes
// already seen ends in an error rather than going round.
struct cursor {
  vorn_btrfs_data *data;
  unsigned depth;  // mapping nesting of the reads made through this cursor
  int top;         // level of the root; -1 before the first descent
  uint8_t *node[MAX_LEVELS];
  uint32_t nitems[MAX_LEVELS];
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

// Descends to the item with the greatest key <= want. *positioned is false
// when every item is greater (the cursor then stands before the first one, and
// cursor_next moves to it).
vorn_err_t lower_bound(cursor *c, const tree &t, const key &want, bool *positioned);
// Moves to the next item; *more is false at the end of the tree.
vorn_err_t cursor_next(cursor *c, bool *more);
// The item the cursor stands on.
vorn_err_t cursor_item(cursor *c, key *k, vorn::bytes *data);
// Finds the item with exactly key want (offset ignored when any_offset: the
// one with the greatest offset), copying its data. *found false when absent.
vorn_err_t find_item(vorn_btrfs_data *d, const tree &t, const key &want, bool any_offset,
                     vorn::heap_ptr<uint8_t> *out, vorn_size_t *size, bool *found,
                     key *found_key = nullptr, unsigned depth = 0);

// ---- extent.cpp: file extents and the decompressors ------------------------------

// Reads len bytes at pos of file (t, ino) of size fsize; the byte count, or -1.
// Data checksums are verified when datasum is set (the inode is not NODATASUM).
vorn_ssize_t read_file(vorn_btrfs_data *d, const tree &t, uint64_t ino, uint64_t fsize,
                       uint64_t pos, char *buf, vorn_size_t len, vorn_disk_read_hook_t hook,
                       void *hook_data, bool datasum);

// ---- path.cpp: names, paths, subvolume selection, directory listing ------------

// A directory entry: where it points and what it is.
struct entry {
  key location;
  uint8_t type;
};

// Looks name up among the directory items of dir in tree t.
vorn_err_t lookup_entry(vorn_btrfs_data *d, const tree &t, uint64_t dir, const char *name,
                        vorn_size_t len, entry *out, bool *found);
vorn_err_t read_inode(vorn_btrfs_data *d, const tree &t, uint64_t ino, inode_item *out);
// Looks a subvolume path up from the default subvolume, then from the top
// level; the result must be a subvolume's root directory.
vorn_err_t find_subvol(vorn_btrfs_data *d, const char *path, fs_pos *out);
// Sets the start of paths: the default subvolume, or the one the variables select.
vorn_err_t select_root(vorn_btrfs_data *d);
// Resolves a path of an operation: below a registered mount point it starts at
// that subvolume (the longest matching directory wins). *type is the directory
// item type of what was found (FT_DIR for a subvolume or the root).
vorn_err_t resolve(vorn_btrfs_data *d, vorn_device_t device, const char *path, fs_pos *out,
                   uint8_t *type);
// Calls hook for every entry of directory dir (with the modification time of
// its inode where that can be read) until the hook asks to stop.
vorn_err_t list_dir(vorn_btrfs_data *d, const fs_pos &dir, vorn_fs_dir_hook_t hook,
                    void *hook_data);
// "hd0" or "hd0,gpt2" for an open device.
char *device_name(vorn_device_t device);
// The path with runs of "/" folded and no "/" at the end.
char *normalize_path(const char *path);

// Subvolume mount points registered by btrfs-mount-subvol.
struct mount_point {
  mount_point *next;
  char *device;  // "hd0,gpt2"
  char *dir;     // "/boot", no trailing "/"
  uint64_t subvol;
};

extern mount_point *mount_points;
extern char *selected_subvol;        // btrfs_subvol
extern uint64_t selected_subvolid;   // btrfs_subvolid; 0 when none

// ---- commands.cpp ------------------------------------------------------------------

void register_commands();
void unregister_commands();

}  // namespace btrfs
