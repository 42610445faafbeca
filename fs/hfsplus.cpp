// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only HFS+ and HFSX ("hfsplus"), also inside an HFS wrapper. Files are
// found through the catalog B-tree, their data through the fork's first eight
// extents and the extents-overflow B-tree. Names match without regard to ASCII
// case unless the volume is a case-sensitive HFSX volume. Every operation
// mounts afresh; an open file keeps its mount until it is closed.
#include <vorn/cxx/utf16.h>
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/file.h>
#include <vorn/mod/hfsplus.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/pathwalk.h>

// Decompression hooks; no module of the system sets them.
vorn_err_t (*vorn_hfsplus_open_compressed)(struct vorn_hfsplus_file *node);
vorn_ssize_t (*vorn_hfsplus_read_compressed)(struct vorn_hfsplus_file *node, vorn_off_t pos,
                                             vorn_size_t len, char *buf);

namespace {

using vorn::be16;
using vorn::be32;
using vorn::be64;

// The fields of an HFS Master Directory Block that locate an embedded volume.
struct hfs_mdb {
  be16 signature;  // "BD"
  uint8_t unused1[18];
  be32 alloc_block_size;  // bytes
  uint8_t unused2[4];
  be16 first_alloc_block;  // in 512-byte sectors
  uint8_t unused3[94];
  be16 embed_signature;    // "H+" when an HFS+ volume is embedded
  be16 embed_start_block;  // allocation block of the wrapper where it starts
  be16 embed_block_count;
};
static_assert(sizeof(hfs_mdb) == 130, "HFS master directory block size");
static_assert(offsetof(hfs_mdb, alloc_block_size) == 20 &&
                  offsetof(hfs_mdb, first_alloc_block) == 28 &&
                  offsetof(hfs_mdb, embed_signature) == 124 &&
                  offsetof(hfs_mdb, embed_start_block) == 126,
              "HFS master directory block layout");

struct extent_rec {
  be32 start;
  be32 count;
};
static_assert(sizeof(extent_rec) == 8, "HFS+ extent size");

struct fork_data {
  be64 logical_size;
  be32 clump_size;
  be32 total_blocks;
  extent_rec extents[VORN_HFSPLUS_FORK_EXTENTS];
};
static_assert(sizeof(fork_data) == 80 && offsetof(fork_data, extents) == 16, "HFS+ fork layout");

struct volume_header {
  be16 signature;  // "H+" or "HX"
  be16 version;
  be32 attributes;
  be32 last_mounted_version;
  be32 journal_info_block;
  be32 create_date;
  be32 modify_date;
  be32 backup_date;
  be32 checked_date;
  be32 file_count;
  be32 folder_count;
  be32 block_size;
  be32 total_blocks;
  be32 free_blocks;
  be32 next_allocation;
  be32 rsrc_clump_size;
  be32 data_clump_size;
  be32 next_catalog_id;
  be32 write_count;
  be64 encodings_bitmap;
  be32 finder_info[6];
  be64 volume_id;  // the last two finder information words
  fork_data allocation_file;
  fork_data extents_file;
  fork_data catalog_file;
  fork_data attributes_file;
  fork_data startup_file;
};
static_assert(sizeof(volume_header) == 512, "HFS+ volume header size");
static_assert(offsetof(volume_header, modify_date) == 20 &&
                  offsetof(volume_header, block_size) == 40 &&
                  offsetof(volume_header, volume_id) == 104 &&
                  offsetof(volume_header, extents_file) == 192 &&
                  offsetof(volume_header, catalog_file) == 272 &&
                  offsetof(volume_header, attributes_file) == 352,
              "HFS+ volume header layout");

struct node_descriptor {
  be32 next;
  be32 prev;
  int8_t kind;
  uint8_t height;
  be16 num_records;
  be16 reserved;
};
static_assert(sizeof(node_descriptor) == 14, "HFS+ node descriptor size");

// The header record of a B-tree, right after node 0's descriptor.
struct btree_header {
  be16 depth;
  be32 root;
  be32 leaf_records;
  be32 first_leaf;
  be32 last_leaf;
  be16 node_size;
  be16 max_key_length;
  be32 total_nodes;
  be32 free_nodes;
  be16 reserved1;
  be32 clump_size;
  uint8_t btree_type;
  uint8_t key_compare_type;
  be32 attributes;
};
static_assert(sizeof(btree_header) == 42, "HFS+ B-tree header size");
static_assert(offsetof(btree_header, root) == 2 && offsetof(btree_header, node_size) == 18 &&
                  offsetof(btree_header, key_compare_type) == 37,
              "HFS+ B-tree header layout");

// A catalog key; the name's UTF-16 units follow.
struct catalog_key {
  be16 key_length;  // bytes after this field
  be32 parent;
  be16 name_length;  // in UTF-16 units
};
static_assert(sizeof(catalog_key) == 8, "HFS+ catalog key size");

struct extents_key {
  be16 key_length;
  uint8_t fork_type;
  uint8_t pad;
  be32 file_id;
  be32 start_block;
};
static_assert(sizeof(extents_key) == 12, "HFS+ extents key size");

// Folder records end after the common part; file records carry both forks.
struct catalog_common {
  be16 type;
  be16 flags;
  be32 valence;
  be32 id;
  be32 create_date;
  be32 content_mod_date;
  be32 attribute_mod_date;
  be32 access_date;
  be32 backup_date;
  be32 owner_id;
  be32 group_id;
  uint8_t admin_flags;
  uint8_t owner_flags;
  be16 file_mode;
  be32 special;
  uint8_t user_info[16];
  uint8_t finder_info[16];
  be32 text_encoding;
  be32 reserved;
};
static_assert(sizeof(catalog_common) == 88, "HFS+ folder record size");
static_assert(offsetof(catalog_common, id) == 8 && offsetof(catalog_common, content_mod_date) == 16 &&
                  offsetof(catalog_common, file_mode) == 42,
              "HFS+ catalog record layout");

struct catalog_file {
  catalog_common common;
  fork_data data_fork;
  fork_data resource_fork;
};
static_assert(sizeof(catalog_file) == 248 && offsetof(catalog_file, data_fork) == 88 &&
                  offsetof(catalog_file, resource_fork) == 168,
              "HFS+ file record layout");

struct catalog_thread {
  be16 type;
  be16 reserved;
  be32 parent;
};
static_assert(sizeof(catalog_thread) == 8, "HFS+ thread record size");

constexpr uint16_t SIG_HFS = 0x4244;    // "BD"
constexpr uint16_t SIG_HFSPLUS = 0x482b;  // "H+"
constexpr uint16_t SIG_HFSX = 0x4858;   // "HX"

constexpr int8_t NODE_LEAF = -1;
constexpr int8_t NODE_INDEX = 0;

constexpr uint16_t REC_FOLDER = 1;
constexpr uint16_t REC_FILE = 2;
constexpr uint16_t REC_FOLDER_THREAD = 3;

constexpr uint32_t ID_ROOT_PARENT = 1;
constexpr uint32_t ID_ROOT_FOLDER = 2;
constexpr uint32_t ID_EXTENTS_FILE = 3;
constexpr uint32_t ID_CATALOG_FILE = 4;
constexpr uint32_t ID_ATTRIBUTES_FILE = 8;

constexpr uint8_t FORK_DATA = 0;
constexpr uint8_t FORK_RESOURCE = 0xff;
constexpr uint8_t COMPARE_BINARY = 0xbc;

constexpr uint16_t MODE_TYPE_MASK = 0xf000;
constexpr uint16_t MODE_REGULAR = 0x8000;
constexpr uint16_t MODE_SYMLINK = 0xa000;

// Seconds from 1904-01-01 to 1970-01-01.
constexpr uint32_t HFS_EPOCH_OFFSET = 2082844800u;
// The format's smallest node size; a smaller one cannot hold real records.
constexpr uint32_t MIN_NODE_SIZE = 512;
// Link targets are paths; a data fork longer than this is no link target.
constexpr uint64_t MAX_LINK_SIZE = 65536;

// Search keys, matched by the comparisons below.
struct catalog_search_key {
  uint32_t parent;
  const uint16_t *name;
  vorn_size_t namelen;
};
struct extents_search_key {
  uint8_t fork_type;
  uint32_t file_id;
  uint32_t start;
};

vorn_dl_t my_mod;

vorn_pathwalk_node_t as_walk(vorn_hfsplus_file *n) { return (vorn_pathwalk_node_t)(void *)n; }
vorn_hfsplus_file *as_hfs(vorn_pathwalk_node_t n) { return (vorn_hfsplus_file *)(void *)n; }

vorn_err_t not_hfsplus() { return vorn_error(VORN_ERR_BAD_FS, N_("not a HFS+ filesystem")); }

vorn_err_t bad_record() { return vorn_error(VORN_ERR_BAD_FS, N_("invalid HFS+ btree record")); }

// On-disk dates count from 1904; the conversion wraps in 32 bits.
int32_t unix_time(uint32_t hfs_date) { return (int32_t)(hfs_date - HFS_EPOCH_OFFSET); }

void copy_extents(vorn_hfsplus_extent *out, const extent_rec *in) {
  for (int i = 0; i < VORN_HFSPLUS_FORK_EXTENTS; i++) {
    out[i].start = in[i].start;
    out[i].count = in[i].count;
  }
}

// ---- B-tree nodes -------------------------------------------------------------

// Where record i of a node starts. Offsets that would point into or past the
// end of the node fall back to the start of the node, so that every record
// key can be read; its extent is checked by record_key().
uint32_t record_offset(const uint8_t *node, uint32_t nodesize, unsigned i) {
  uint64_t slot = 2 * ((uint64_t)i + 1);
  if (slot > nodesize)
    slot = 2;
  uint32_t off = ((const be16 *)(const void *)(node + nodesize - slot))->get();
  if (off > nodesize - sizeof(node_descriptor))
    off = 0;
  return off;
}

// The key of record i (from its length field on, *size bytes), checked to lie
// inside the node.
vorn_err_t record_key(const uint8_t *node, uint32_t nodesize, unsigned i, const uint8_t **key,
                      uint32_t *size) {
  uint32_t off = record_offset(node, nodesize, i);
  // At least a descriptor's worth of bytes follows off: the length is inside.
  uint32_t len = ((const be16 *)(const void *)(node + off))->get();
  if ((uint64_t)off + 2 + len > nodesize)
    return bad_record();
  *key = node + off;
  *size = 2 + len;
  return VORN_ERR_NONE;
}

// A view of the data of a leaf record: after the key, at an even offset.
vorn::bytes record_data(const uint8_t *node, uint32_t nodesize, const uint8_t *key,
                        uint32_t key_size) {
  uint64_t off = (uint64_t)(key - node) + key_size;
  off += off & 1;
  return vorn::bytes(node, nodesize).from((vorn_size_t)off);
}

int compare_u32(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Catalog order: parent, then the name's units over the shorter length, then
// the shorter name first.
int cmp_catkey(const uint8_t *record_key, vorn_size_t key_size, const void *search_key) {
  const catalog_search_key *s = (const catalog_search_key *)search_key;
  if (key_size < sizeof(catalog_key)) {
    bad_record();
    return 0;
  }
  const catalog_key *k = (const catalog_key *)(const void *)record_key;
  if (int c = compare_u32(k->parent, s->parent))
    return c;
  vorn_size_t n = k->name_length;
  if (sizeof(catalog_key) + 2 * (uint64_t)n > key_size) {
    bad_record();
    return 0;
  }
  const be16 *units = (const be16 *)(const void *)(record_key + sizeof(catalog_key));
  vorn_size_t common = n < s->namelen ? n : s->namelen;
  for (vorn_size_t i = 0; i < common; i++) {
    uint16_t a = units[i], b = s->name[i];
    if (a != b)
      return a < b ? -1 : 1;
  }
  return n < s->namelen ? -1 : n > s->namelen ? 1 : 0;
}

// The parent alone: finds the first record of a folder's children.
int cmp_catkey_parent(const uint8_t *record_key, vorn_size_t key_size, const void *search_key) {
  const catalog_search_key *s = (const catalog_search_key *)search_key;
  if (key_size < sizeof(catalog_key)) {
    bad_record();
    return 0;
  }
  return compare_u32(((const catalog_key *)(const void *)record_key)->parent, s->parent);
}

// Extents order: file, fork type, first block.
int cmp_extkey(const uint8_t *record_key, vorn_size_t key_size, const void *search_key) {
  const extents_search_key *s = (const extents_search_key *)search_key;
  if (key_size < sizeof(extents_key)) {
    bad_record();
    return 0;
  }
  const extents_key *k = (const extents_key *)(const void *)record_key;
  if (int c = compare_u32(k->file_id, s->file_id))
    return c;
  if (k->fork_type != s->fork_type)
    return k->fork_type < s->fork_type ? -1 : 1;
  return compare_u32(k->start_block, s->start);
}

// Detects a walk over node links that comes back to a node: the node number
// is remembered at step counts 0, 1, 2, 4, 8, ..., so a cycle is met within a
// few times its length.
struct loop_guard {
  uint32_t saved;
  uint64_t steps = 0;
  explicit loop_guard(uint32_t first) : saved(first - 1) {}
  bool step(uint32_t node) {
    if (node == saved)
      return false;
    if ((steps & (steps - 1)) == 0)
      saved = node;
    steps++;
    return true;
  }
};

vorn_err_t btree_loop() { return vorn_error(VORN_ERR_BAD_FS, N_("HFS+ btree loop")); }

vorn_ssize_t read_fork(vorn_hfsplus_file *node, vorn_disk_read_hook_t hook, void *hook_data,
                       vorn_off_t pos, vorn_size_t len, char *buf);

// Node n of a tree, whole, into buf (nodesize bytes).
vorn_err_t read_node(vorn_hfsplus_btree *tree, uint32_t n, uint8_t *buf) {
  uint64_t pos = (uint64_t)n * tree->nodesize;
  vorn_ssize_t got = read_fork(&tree->file, nullptr, nullptr, pos, tree->nodesize, (char *)buf);
  if (got < 0 || (uint64_t)got != tree->nodesize)
    return vorn_error(VORN_ERR_BAD_FS, N_("couldn't read i-node"));
  return VORN_ERR_NONE;
}

// The search, also giving the leaf's node number (for walking on from it).
vorn_err_t btree_search(vorn_hfsplus_btree *tree, const void *key, vorn_hfsplus_compare_t compare,
                        uint8_t **node_out, unsigned *record_out, uint32_t *number_out) {
  *node_out = nullptr;
  // Root 0 is the header node: the tree is empty.
  if (tree->nodesize == 0 || tree->root == 0)
    return VORN_ERR_NONE;
  const uint32_t nodesize = tree->nodesize;
  if (nodesize < MIN_NODE_SIZE)
    return not_hfsplus();
  vorn::heap_ptr<uint8_t> node((uint8_t *)vorn_malloc(nodesize));
  if (!node)
    return vorn_errno;

  uint32_t current = tree->root;
  loop_guard guard(current);
  for (;;) {
    if (!guard.step(current))
      return btree_loop();
    VORN_TRY(read_node(tree, current, node.get()));
    const node_descriptor *desc = (const node_descriptor *)(const void *)node.get();
    const int8_t kind = desc->kind;
    if (kind != NODE_LEAF && kind != NODE_INDEX)
      return VORN_ERR_NONE;
    const unsigned count = desc->num_records;
    bool have_child = false;
    uint32_t child = 0;
    for (unsigned i = 0; i < count; i++) {
      const uint8_t *k;
      uint32_t ks;
      VORN_TRY(record_key(node.get(), nodesize, i, &k, &ks));
      // The comparison reports a malformed key through the error state; an
      // error pending from before is kept as it was.
      const vorn_err_t pending = vorn_errno;
      vorn_errno = VORN_ERR_NONE;
      int c = compare(k, ks, key);
      if (vorn_errno)
        return vorn_errno;
      vorn_errno = pending;
      if (kind == NODE_LEAF) {
        if (c == 0) {
          *record_out = i;
          if (number_out)
            *number_out = current;
          *node_out = node.release();
          return VORN_ERR_NONE;
        }
        continue;
      }
      if (c > 0)
        break;
      // In index nodes the child's number follows the key directly.
      const be32 *ptr = vorn::bytes(node.get(), nodesize).at<be32>((vorn_size_t)(k - node.get()) + ks);
      if (!ptr)
        return bad_record();
      child = *ptr;
      have_child = true;
    }
    if (kind == NODE_LEAF || !have_child)
      return VORN_ERR_NONE;
    current = child;
  }
}

// ---- block mapping and reading -----------------------------------------------

vorn_err_t no_block(const vorn_hfsplus_file *node, uint64_t block) {
  return vorn_error(VORN_ERR_READ_ERROR,
                    N_("no block found for the file id 0x%x and the block offset 0x%x"),
                    (unsigned)node->file_id, (unsigned)block);
}

// The volume block that holds fork block `block`, and how many blocks of the
// same extent run on from it (at least one). The fork's own eight extents
// come first; further ones are in the extents-overflow tree, keyed by the fork
// block they begin at.
vorn_err_t map_block(vorn_hfsplus_file *node, uint64_t block, uint64_t *volume_block,
                     uint64_t *run) {
  const uint8_t fork_type = node->compressed ? FORK_RESOURCE : FORK_DATA;
  const vorn_hfsplus_extent *ext = node->compressed ? node->resource_extents : node->extents;
  uint64_t first = 0;  // fork block where ext begins
  if (node->overflow_cached == fork_type + 1 && block >= node->overflow_first) {
    ext = node->overflow;
    first = node->overflow_first;
  }
  // Every pass covers at least one more block or fails, and forks have at
  // most 2^32 blocks: the loop ends.
  for (;;) {
    uint64_t covered = first;
    for (int i = 0; i < VORN_HFSPLUS_FORK_EXTENTS; i++) {
      uint64_t count = ext[i].count;
      if (block - covered < count) {
        *volume_block = (uint64_t)ext[i].start + (block - covered);
        *run = count - (block - covered);
        return VORN_ERR_NONE;
      }
      covered += count;
    }
    if (node->file_id == ID_EXTENTS_FILE)
      return vorn_error(VORN_ERR_READ_ERROR, N_("extra extents found in an extend overflow file"));
    if (covered > UINT32_MAX)
      return no_block(node, block);

    extents_search_key key = {fork_type, node->file_id, (uint32_t)covered};
    uint8_t *raw = nullptr;
    unsigned rec = 0;
    vorn_err_t err =
        btree_search(&node->data->extoverflow_tree, &key, cmp_extkey, &raw, &rec, nullptr);
    vorn::heap_ptr<uint8_t> found(raw);
    if (err || !found)
      return no_block(node, block);
    const uint32_t nodesize = node->data->extoverflow_tree.nodesize;
    const uint8_t *k;
    uint32_t ks;
    VORN_TRY(record_key(found.get(), nodesize, rec, &k, &ks));
    using extent_list = extent_rec[VORN_HFSPLUS_FORK_EXTENTS];
    const extent_list *list = record_data(found.get(), nodesize, k, ks).at<extent_list>(0);
    if (!list)
      return bad_record();
    // A record that adds no block would be found again and again.
    uint64_t total = 0;
    for (int i = 0; i < VORN_HFSPLUS_FORK_EXTENTS; i++)
      total += (*list)[i].count;
    if (total == 0)
      return no_block(node, block);
    copy_extents(node->overflow, *list);
    node->overflow_cached = fork_type + 1;
    node->overflow_first = (uint32_t)covered;
    ext = node->overflow;
    first = covered;
  }
}

// Reads a whole run of contiguous blocks with one disk request where it can.
vorn_ssize_t read_fork(vorn_hfsplus_file *node, vorn_disk_read_hook_t hook, void *hook_data,
                       vorn_off_t pos, vorn_size_t len, char *buf) {
  if (pos > node->size) {
    vorn_set_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read past the end of file"));
    return -1;
  }
  if (len > node->size - pos)
    len = (vorn_size_t)(node->size - pos);
  vorn_hfsplus_data *data = node->data;
  vorn_disk_t disk = data->disk;
  const unsigned log2bs = data->log2blksize;
  const uint64_t bs = (uint64_t)1 << log2bs;

  vorn_size_t done = 0;
  while (done < len) {
    const uint64_t p = pos + done;
    const uint64_t block = p >> log2bs;
    const uint64_t in_block = p & (bs - 1);
    uint64_t vblock = 0, run = 0;
    if (map_block(node, block, &vblock, &run))
      return -1;
    // Block 0 holds the volume's boot blocks and header, never file data: it
    // stands for a hole and reads as zeros, one block at a time.
    uint64_t avail = (vblock == 0 ? 1 : run) * bs - in_block;  // run < 2^32, bs <= 2^31
    vorn_size_t piece = len - done;
    if (piece > avail)
      piece = (vorn_size_t)avail;
    if (vblock == 0) {
      vorn_memset(buf + done, 0, piece);
    } else {
      vorn_disk_addr_t sector;
      if (vblock > (UINT64_MAX >> (log2bs - VORN_DISK_SECTOR_BITS)) ||
          !vorn::add_ok<vorn_disk_addr_t>(vblock << (log2bs - VORN_DISK_SECTOR_BITS),
                                          data->embedded_offset, &sector)) {
        vorn_set_error(VORN_ERR_OUT_OF_RANGE, N_("block %llu out of range"),
                   (unsigned long long)vblock);
        return -1;
      }
      disk->read_hook = hook;
      disk->read_hook_data = hook_data;
      vorn_err_t err = vorn_disk_read(disk, sector, in_block, piece, buf + done);
      disk->read_hook = nullptr;
      disk->read_hook_data = nullptr;
      if (err)
        return -1;
    }
    done += piece;
  }
  return (vorn_ssize_t)len;
}

// ---- mount --------------------------------------------------------------------

void init_special_file(vorn_hfsplus_file *f, vorn_hfsplus_data *data, const fork_data &fork,
                       uint32_t id) {
  vorn_memset(f, 0, sizeof(*f));
  f->data = data;
  copy_extents(f->extents, fork.extents);
  f->size = fork.logical_size;
  f->file_id = id;
}

// Reads a tree's header record: root node, node size, compare type.
vorn_err_t read_tree_header(vorn_hfsplus_btree *tree, uint8_t *compare_type) {
  btree_header hdr;
  vorn_ssize_t got =
      read_fork(&tree->file, nullptr, nullptr, sizeof(node_descriptor), sizeof(hdr), (char *)&hdr);
  if (got < 0)
    return vorn_errno;
  if ((vorn_size_t)got != sizeof(hdr) || hdr.node_size < MIN_NODE_SIZE)
    return not_hfsplus();
  tree->root = hdr.root;
  tree->nodesize = hdr.node_size;
  if (compare_type)
    *compare_type = hdr.key_compare_type;
  return VORN_ERR_NONE;
}

vorn_err_t mount_into(vorn_disk_t disk, vorn_hfsplus_data *data) {
  union {
    hfs_mdb mdb;
    volume_header vh;
    uint8_t raw[512];
  } u;
  static_assert(sizeof(u) == 512, "one sector");
  VORN_TRY(vorn_disk_read(disk, 2, 0, sizeof(u), u.raw));

  vorn_disk_addr_t embedded = 0;
  if (u.mdb.signature == SIG_HFS) {
    // An HFS wrapper: the HFS+ volume sits in its allocation blocks.
    const uint32_t abs = u.mdb.alloc_block_size;
    if (u.mdb.embed_signature != SIG_HFSPLUS || abs == 0 || abs % VORN_DISK_SECTOR_SIZE)
      return not_hfsplus();
    embedded = (uint64_t)u.mdb.embed_start_block.get() * (abs / VORN_DISK_SECTOR_SIZE) +
               u.mdb.first_alloc_block.get();
    VORN_TRY(vorn_disk_read(disk, embedded + 2, 0, sizeof(u), u.raw));
  }

  const uint16_t sig = u.vh.signature;
  const uint32_t bs = u.vh.block_size;
  if ((sig != SIG_HFSPLUS && sig != SIG_HFSX) || bs < VORN_DISK_SECTOR_SIZE || (bs & (bs - 1)))
    return not_hfsplus();

  vorn_memmove(data->volume_header, u.raw, sizeof(u.raw));
  data->disk = disk;
  data->log2blksize = (unsigned)__builtin_ctz(bs);
  data->embedded_offset = embedded;
  init_special_file(&data->catalog_tree.file, data, u.vh.catalog_file, ID_CATALOG_FILE);
  init_special_file(&data->extoverflow_tree.file, data, u.vh.extents_file, ID_EXTENTS_FILE);
  init_special_file(&data->attr_tree.file, data, u.vh.attributes_file, ID_ATTRIBUTES_FILE);

  // The extents tree first: the catalog's own blocks may continue in it.
  VORN_TRY(read_tree_header(&data->extoverflow_tree, nullptr));
  uint8_t compare_type = 0;
  VORN_TRY(read_tree_header(&data->catalog_tree, &compare_type));
  data->case_sensitive = sig == SIG_HFSX && compare_type == COMPARE_BINARY;
  // A volume need not have an attributes file.
  if (read_tree_header(&data->attr_tree, nullptr) != VORN_ERR_NONE) {
    vorn_errno = VORN_ERR_NONE;
    data->attr_tree.root = 0;
    data->attr_tree.nodesize = 0;
  }

  vorn_memset(&data->dirroot, 0, sizeof(data->dirroot));
  data->dirroot.data = data;
  data->dirroot.file_id = ID_ROOT_FOLDER;
  return VORN_ERR_NONE;
}

vorn_hfsplus_data *mount(vorn_disk_t disk) {
  vorn::heap_ptr<vorn_hfsplus_data> data((vorn_hfsplus_data *)vorn_zalloc(sizeof(vorn_hfsplus_data)));
  if (!data)
    return nullptr;
  vorn_err_t err = mount_into(disk, data.get());
  if (err) {
    // A disk too small for the structures it claims is no HFS+ volume.
    if (err == VORN_ERR_OUT_OF_RANGE)
      not_hfsplus();
    return nullptr;
  }
  return data.release();
}

const volume_header &header(const vorn_hfsplus_data *data) {
  return *(const volume_header *)(const void *)data->volume_header;
}

// ---- names --------------------------------------------------------------------

// UTF-16 units (big-endian, as stored) to a new UTF-8 string; an unpaired
// surrogate becomes "?". With slash_to_colon a stored "/" shows as ":" (the
// separator of the volume's own paths), since "/" separates our paths.
char *utf16_to_utf8(const be16 *units, vorn_size_t n, bool slash_to_colon) {
  vorn_size_t size;
  if (!vorn::mul_ok(n, vorn::utf8_per_utf16_unit, &size) ||
      !vorn::add_ok<vorn_size_t>(size, 1, &size)) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
    return nullptr;
  }
  char *out = (char *)vorn_malloc(size);
  if (!out)
    return nullptr;
  auto map = [slash_to_colon](uint32_t c) {
    return slash_to_colon && c == '/' ? (uint32_t)':' : c;
  };
  auto unit = [units](vorn_size_t i) { return (uint32_t)units[i]; };
  *vorn::utf16_to_utf8(out, n, unit, false, map) = 0;
  return out;
}

bool has_nul_unit(const be16 *units, vorn_size_t n) {
  for (vorn_size_t i = 0; i < n; i++)
    if (units[i] == 0)
      return true;
  return false;
}

// ---- path walk ----------------------------------------------------------------

vorn_hfsplus_file *new_node(vorn_hfsplus_data *data, uint32_t id) {
  vorn_hfsplus_file *n = (vorn_hfsplus_file *)vorn_zalloc(sizeof(*n));
  if (!n)
    return nullptr;
  n->data = data;
  n->file_id = id;
  return n;
}

// One catalog record of a listing: reports it unless it is skipped. 0 goes
// on, anything else ends the listing (with the error set when it failed).
int list_record(vorn_hfsplus_file *dir, const uint8_t *node, uint32_t nodesize,
                const uint8_t *key, uint32_t key_size, vorn_pathwalk_iterate_dir_hook_t hook,
                void *hook_data) {
  vorn_hfsplus_data *data = dir->data;
  vorn::bytes rec = record_data(node, nodesize, key, key_size);
  const be16 *type_field = rec.at<be16>(0);
  if (!type_field) {
    bad_record();
    return 1;
  }
  const uint16_t type = *type_field;

  if (type == REC_FOLDER_THREAD) {
    if (dir->file_id == ID_ROOT_FOLDER)
      return 0;
    const catalog_thread *t = rec.at<catalog_thread>(0);
    if (!t) {
      bad_record();
      return 1;
    }
    vorn_hfsplus_file *up = new_node(data, t->parent);
    if (!up)
      return 1;
    return hook("..", PATHWALK_TYPE_DIRECTORY, as_walk(up), hook_data);
  }
  if (type != REC_FOLDER && type != REC_FILE)
    return 0;

  vorn_pathwalk_filetype_t ftype;
  const catalog_common *common;
  const catalog_file *file = nullptr;
  if (type == REC_FOLDER) {
    common = rec.at<catalog_common>(0);
    ftype = PATHWALK_TYPE_DIRECTORY;
  } else {
    file = rec.at<catalog_file>(0);
    common = file ? &file->common : nullptr;
    ftype = PATHWALK_TYPE_UNKNOWN;
  }
  if (!common) {
    bad_record();
    return 1;
  }
  if (file) {
    switch (common->file_mode & MODE_TYPE_MASK) {
      case MODE_REGULAR:
        ftype = PATHWALK_TYPE_REGULAR;
        break;
      case MODE_SYMLINK:
        ftype = PATHWALK_TYPE_SYMLINK;
        break;
      default:
        return 0;
    }
  }

  // key_size covers the name: cmp_catkey checked it for the first record,
  // and the caller checks it for every record.
  const vorn_size_t namelen = ((const catalog_key *)(const void *)key)->name_length;
  const be16 *units = (const be16 *)(const void *)(key + sizeof(catalog_key));
  if (has_nul_unit(units, namelen))
    return 0;
  vorn::heap_ptr<char> name(utf16_to_utf8(units, namelen, true));
  if (!name)
    return 1;
  if (!data->case_sensitive)
    ftype = (vorn_pathwalk_filetype_t)(ftype | PATHWALK_CASE_INSENSITIVE);

  vorn_hfsplus_file *n = new_node(data, common->id);
  if (!n)
    return 1;
  n->mtime = unix_time(common->content_mod_date);
  if (file) {
    copy_extents(n->extents, file->data_fork.extents);
    copy_extents(n->resource_extents, file->resource_fork.extents);
    n->size = file->data_fork.logical_size;
    n->resource_size = file->resource_fork.logical_size;
  }
  return hook(name.get(), ftype, as_walk(n), hook_data);
}

// Lists "." and then the folder's catalog records, which begin with its
// thread record and run on through the following leaves. Errors are left in
// the error state for the caller.
int iterate_dir(vorn_pathwalk_node_t dirnode, vorn_pathwalk_iterate_dir_hook_t hook,
                void *hook_data) {
  vorn_hfsplus_file *dir = as_hfs(dirnode);
  vorn_hfsplus_data *data = dir->data;
  vorn_hfsplus_btree *tree = &data->catalog_tree;

  vorn_hfsplus_file *self = (vorn_hfsplus_file *)vorn_malloc(sizeof(*self));
  if (!self)
    return 0;
  *self = *dir;
  if (hook(".", PATHWALK_TYPE_DIRECTORY, as_walk(self), hook_data))
    return 1;

  catalog_search_key key = {dir->file_id, nullptr, 0};
  uint8_t *raw = nullptr;
  unsigned first = 0;
  uint32_t number = 0;
  if (btree_search(tree, &key, cmp_catkey, &raw, &first, &number) || !raw)
    return 0;
  vorn::heap_ptr<uint8_t> node(raw);
  const uint32_t nodesize = tree->nodesize;

  loop_guard guard(number);
  if (!guard.step(number))
    return 0;
  for (;;) {
    const node_descriptor *desc = (const node_descriptor *)(const void *)node.get();
    const unsigned count = desc->num_records;
    for (unsigned i = first; i < count; i++) {
      const uint8_t *k;
      uint32_t ks;
      if (record_key(node.get(), nodesize, i, &k, &ks))
        return 0;
      if (ks < sizeof(catalog_key)) {
        bad_record();
        return 0;
      }
      const catalog_key *ck = (const catalog_key *)(const void *)k;
      if (ck->parent != dir->file_id)
        return 0;
      if (sizeof(catalog_key) + 2 * (uint64_t)ck->name_length > ks) {
        bad_record();
        return 0;
      }
      if (int r = list_record(dir, node.get(), nodesize, k, ks, hook, hook_data))
        return vorn_errno ? 0 : r;
    }
    const uint32_t next = desc->next;
    if (next == 0)
      return 0;
    if (!guard.step(next)) {
      btree_loop();
      return 0;
    }
    if (read_node(tree, next, node.get()))
      return 0;
    first = 0;
  }
}

char *read_symlink(vorn_pathwalk_node_t walk_node) {
  vorn_hfsplus_file *node = as_hfs(walk_node);
  if (node->size > MAX_LINK_SIZE) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("symbolic link too long"));
    return nullptr;
  }
  vorn::heap_ptr<char> target((char *)vorn_malloc((vorn_size_t)node->size + 1));
  if (!target)
    return nullptr;
  vorn_ssize_t got =
      read_fork(node, nullptr, nullptr, 0, (vorn_size_t)node->size, target.get());
  if (got < 0 || (uint64_t)got != node->size)
    return nullptr;
  target[(vorn_size_t)node->size] = 0;
  return target.release();
}

// ---- operations -----------------------------------------------------------------

// Frees a walk result unless it is the mount's root node.
void free_found(vorn_hfsplus_data *data, vorn_hfsplus_file *node) {
  if (node != &data->dirroot)
    vorn_free(node);
}

// Mounts the device and finds path as expecttype. On success *data and *node
// belong to the caller (the node may be the mount's root node).
vorn_err_t mount_and_find(vorn_device_t device, const char *path,
                          vorn_pathwalk_filetype_t expecttype, vorn_hfsplus_data **data_out,
                          vorn_hfsplus_file **node_out) {
  if (!device->disk)
    return not_hfsplus();
  vorn::heap_ptr<vorn_hfsplus_data> data(mount(device->disk));
  if (!data)
    return vorn_errno;
  vorn_pathwalk_node_t found = nullptr;
  VORN_TRY(vorn_pathwalk_find_file(path, as_walk(&data->dirroot), &found, iterate_dir,
                                   read_symlink, expecttype));
  *node_out = as_hfs(found);
  *data_out = data.release();
  return VORN_ERR_NONE;
}

struct dir_ctx {
  vorn_fs_dir_hook_t hook;
  void *hook_data;
};

int dir_hook(const char *name, vorn_pathwalk_filetype_t type, vorn_pathwalk_node_t node,
             void *data) {
  dir_ctx *ctx = (dir_ctx *)data;
  const vorn_hfsplus_file *n = as_hfs(node);
  vorn_dirhook_info info = {};
  info.dir = (type & ~PATHWALK_CASE_INSENSITIVE) == PATHWALK_TYPE_DIRECTORY;
  info.mtimeset = 1;
  info.mtime = n->mtime;
  info.case_insensitive = (type & PATHWALK_CASE_INSENSITIVE) != 0;
  info.inodeset = 1;
  info.inode = n->file_id;
  vorn_free(node);
  return ctx->hook(name, &info, ctx->hook_data);
}

vorn_err_t hfsplus_dir(vorn_device_t device, const char *path, vorn_fs_dir_hook_t hook,
                       void *hook_data) {
  vorn::module_ref ref(my_mod);
  vorn_hfsplus_data *raw_data;
  vorn_hfsplus_file *dir;
  VORN_TRY(mount_and_find(device, path, PATHWALK_TYPE_DIRECTORY, &raw_data, &dir));
  vorn::heap_ptr<vorn_hfsplus_data> data(raw_data);
  dir_ctx ctx = {hook, hook_data};
  iterate_dir(as_walk(dir), dir_hook, &ctx);
  free_found(data.get(), dir);
  return vorn_errno;
}

vorn_err_t open_file(vorn_file_t file, const char *name) {
  vorn_hfsplus_data *raw_data;
  vorn_hfsplus_file *raw_node;
  VORN_TRY(mount_and_find(file->device, name, PATHWALK_TYPE_REGULAR, &raw_data, &raw_node));
  vorn::heap_ptr<vorn_hfsplus_data> data(raw_data);
  vorn::heap_ptr<vorn_hfsplus_file> node(raw_node);  // a regular file: never the root
  if (vorn_hfsplus_open_compressed) {
    vorn_err_t err = vorn_hfsplus_open_compressed(node.get());
    if (err) {
      vorn_free(node->cbuf);
      vorn_free(node->compress_index);
      return err;
    }
  }
  data->opened_file = *node;
  data->file = file;
  file->size = data->opened_file.size;
  file->data = data.release();
  return VORN_ERR_NONE;
}

vorn_err_t hfsplus_open(vorn_file_t file, const char *name) {
  vorn_dl_ref(my_mod);
  vorn_err_t err = open_file(file, name);
  if (err)
    vorn_dl_unref(my_mod);
  return err;
}

vorn_ssize_t hfsplus_read(vorn_file_t file, char *buf, vorn_size_t len) {
  vorn_hfsplus_data *data = (vorn_hfsplus_data *)file->data;
  data->file = file;
  if (vorn_hfsplus_read_compressed && data->opened_file.compressed)
    return vorn_hfsplus_read_compressed(&data->opened_file, file->offset, len, buf);
  return read_fork(&data->opened_file, file->read_hook, file->read_hook_data, file->offset, len,
                   buf);
}

vorn_err_t hfsplus_close(vorn_file_t file) {
  vorn_hfsplus_data *data = (vorn_hfsplus_data *)file->data;
  if (data) {
    vorn_free(data->opened_file.cbuf);
    vorn_free(data->opened_file.compress_index);
    vorn_free(data);
  }
  file->data = nullptr;
  vorn_dl_unref(my_mod);
  return VORN_ERR_NONE;
}

// The label is the root folder's name: the one record whose parent is the
// root's parent.
vorn_err_t hfsplus_label(vorn_device_t device, char **label) {
  vorn::module_ref ref(my_mod);
  *label = nullptr;
  if (!device->disk)
    return not_hfsplus();
  vorn::heap_ptr<vorn_hfsplus_data> data(mount(device->disk));
  if (!data)
    return vorn_errno;
  catalog_search_key key = {ID_ROOT_PARENT, nullptr, 0};
  uint8_t *raw = nullptr;
  unsigned rec = 0;
  VORN_TRY(btree_search(&data->catalog_tree, &key, cmp_catkey_parent, &raw, &rec, nullptr));
  vorn::heap_ptr<uint8_t> node(raw);
  if (!node)
    return VORN_ERR_NONE;
  const uint32_t nodesize = data->catalog_tree.nodesize;
  const uint8_t *k;
  uint32_t ks;
  VORN_TRY(record_key(node.get(), nodesize, rec, &k, &ks));
  const vorn_size_t namelen = ((const catalog_key *)(const void *)k)->name_length;
  if (sizeof(catalog_key) + 2 * (uint64_t)namelen > ks)
    return bad_record();
  const be16 *units = (const be16 *)(const void *)(k + sizeof(catalog_key));
  if (has_nul_unit(units, namelen))
    return VORN_ERR_NONE;
  *label = utf16_to_utf8(units, namelen, false);
  return *label ? VORN_ERR_NONE : vorn_errno;
}

vorn_err_t hfsplus_uuid(vorn_device_t device, char **uuid) {
  vorn::module_ref ref(my_mod);
  *uuid = nullptr;
  if (!device->disk)
    return not_hfsplus();
  vorn::heap_ptr<vorn_hfsplus_data> data(mount(device->disk));
  if (!data)
    return vorn_errno;
  *uuid = vorn_xasprintf("%016llx", (unsigned long long)header(data.get()).volume_id.get());
  return *uuid ? VORN_ERR_NONE : vorn_errno;
}

vorn_err_t hfsplus_mtime(vorn_device_t device, int32_t *tm) {
  vorn::module_ref ref(my_mod);
  *tm = 0;
  if (!device->disk)
    return not_hfsplus();
  vorn::heap_ptr<vorn_hfsplus_data> data(mount(device->disk));
  if (!data)
    return vorn_errno;
  *tm = unix_time(header(data.get()).modify_date);
  return VORN_ERR_NONE;
}

struct vorn_fs hfsplus_fs = {
    .next = nullptr,
    .prev = nullptr,
    .name = "hfsplus",
    .fs_dir = hfsplus_dir,
    .fs_open = hfsplus_open,
    .fs_read = hfsplus_read,
    .fs_close = hfsplus_close,
    .fs_label = hfsplus_label,
    .fs_uuid = hfsplus_uuid,
    .fs_mtime = hfsplus_mtime,
};

}  // namespace

// Finds the leaf record of a tree that compares equal to key.
vorn_err_t vorn_hfsplus_btree_search(struct vorn_hfsplus_btree *tree, const void *key,
                                     vorn_hfsplus_compare_t compare, uint8_t **node,
                                     unsigned *record) {
  return btree_search(tree, key, compare, node, record, nullptr);
}

// Reads from a file's fork through its extents.
vorn_ssize_t vorn_hfsplus_read_file(struct vorn_hfsplus_file *node,
                                    vorn_disk_read_hook_t read_hook, void *read_hook_data,
                                    vorn_off_t pos, vorn_size_t len, char *buf) {
  return read_fork(node, read_hook, read_hook_data, pos, len, buf);
}

VORN_MOD_INIT(hfsplus) {
  my_mod = mod;
  vorn_fs_register(&hfsplus_fs);
}

VORN_MOD_FINI(hfsplus) { vorn_fs_unregister(&hfsplus_fs); }
