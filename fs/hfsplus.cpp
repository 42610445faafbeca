// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only HFS+ and HFSX ("hfsplus"), also inside an HFS wrapper. Files are
// found through the catalog B-tree, their data through the fork's first eight
// extents and the extents-overflow B-tree. Names match in composed or
// decomposed form, and without regard to ASCII case unless the volume is a
// case-sensitive HFSX volume. Every operation mounts afresh; an open file
// keeps its mount until it is closed.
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

#include "fs/hfsplus_decomp.h"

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

// A node read whole: its descriptor's fields and the offsets of its records,
// which fill the end of the node, the first record's last.
struct btree_node {
  vorn::bytes b;
  int8_t kind = 0;
  uint32_t next = 0;
  unsigned count = 0;
  vorn::record_array<be16> offsets;
};

vorn::result<btree_node> parse_node(const uint8_t *buf, uint32_t nodesize) {
  btree_node n;
  n.b = vorn::bytes(buf, nodesize);
  vorn::reader r(n.b);
  const node_descriptor *desc = r.read<node_descriptor>();
  if (!desc)
    return bad_record();
  n.kind = desc->kind;
  n.next = desc->next;
  n.count = desc->num_records;
  const vorn_size_t table = 2 * (vorn_size_t)n.count;
  if (table > nodesize - sizeof(node_descriptor) || !r.seek(nodesize - table) ||
      !r.array(n.count, &n.offsets))
    return bad_record();
  return n;
}

// The key of record i (i < count), from its length field on, checked to lie
// after the descriptor and inside the node.
vorn::result<vorn::bytes> record_key(const btree_node &n, unsigned i) {
  const be16 *slot = n.offsets.at(n.count - 1 - (vorn_size_t)i);
  if (!slot || i >= n.count)
    return bad_record();
  const uint16_t off = *slot;
  vorn::reader r(n.b);
  uint16_t len = 0;
  vorn::bytes key;
  if (off < sizeof(node_descriptor) || !r.seek(off) || !r.value<be16>(&len) || !r.seek(off) ||
      !r.take(2 + (vorn_size_t)len, &key))
    return bad_record();
  return key;
}

// A view of the data of a leaf record: after the key, at an even offset; an
// empty view when nothing follows the key.
vorn::bytes record_data(const btree_node &n, vorn::bytes key) {
  vorn_size_t off = (vorn_size_t)(key.data() - n.b.data()) + key.size();
  off += off & 1;
  return n.b.from(off);
}

int compare_u32(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Catalog order: parent, then the name's units over the shorter length, then
// the shorter name first. A key too short for its name is an error.
vorn::result<int> cmp_catkey(vorn::bytes record_key, const catalog_search_key &s) {
  vorn::reader r(record_key);
  const catalog_key *k = r.read<catalog_key>();
  if (!k)
    return bad_record();
  if (int c = compare_u32(k->parent, s.parent))
    return c;
  vorn::record_array<be16> units;
  if (!r.array(k->name_length, &units))
    return bad_record();
  const vorn_size_t n = units.size();
  const vorn_size_t common = n < s.namelen ? n : s.namelen;
  for (vorn_size_t i = 0; i < common; i++) {
    const uint16_t a = *units.at(i), b = s.name[i];
    if (a != b)
      return a < b ? -1 : 1;
  }
  return n < s.namelen ? -1 : n > s.namelen ? 1 : 0;
}

// The parent alone: finds the first record of a folder's children.
vorn::result<int> cmp_catkey_parent(vorn::bytes record_key, const catalog_search_key &s) {
  const catalog_key *k = record_key.at<catalog_key>(0);
  if (!k)
    return bad_record();
  return compare_u32(k->parent, s.parent);
}

// Extents order: file, fork type, first block.
vorn::result<int> cmp_extkey(vorn::bytes record_key, const extents_search_key &s) {
  const extents_key *k = record_key.at<extents_key>(0);
  if (!k)
    return bad_record();
  if (int c = compare_u32(k->file_id, s.file_id))
    return c;
  if (k->fork_type != s.fork_type)
    return k->fork_type < s.fork_type ? -1 : 1;
  return compare_u32(k->start_block, s.start);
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

// The leaf record a search found: a heap copy of its node (the tree's node
// size), the record's index and the node's number. No match: buf is null.
struct leaf {
  vorn::heap_ptr<uint8_t> buf;
  unsigned record = 0;
  uint32_t number = 0;
};

// Finds the leaf record for which compare(key) gives 0. compare(key bytes)
// returns a vorn::result<int>: the record's order against the search key, or
// the error of a malformed key, which ends the search.
template <typename Compare>
vorn::result<leaf> btree_search(vorn_hfsplus_btree *tree, Compare compare) {
  leaf found;
  // Root 0 is the header node: the tree is empty.
  if (tree->nodesize == 0 || tree->root == 0)
    return static_cast<leaf &&>(found);
  const uint32_t nodesize = tree->nodesize;
  if (nodesize < MIN_NODE_SIZE)
    return not_hfsplus();
  vorn::heap_ptr<uint8_t> buf((uint8_t *)vorn_malloc(nodesize));
  if (!buf)
    return vorn_errno;

  uint32_t current = tree->root;
  loop_guard guard(current);
  for (;;) {
    if (!guard.step(current))
      return btree_loop();
    VORN_TRY(read_node(tree, current, buf.get()));
    VORN_TRY_RESULT(node, parse_node(buf.get(), nodesize));
    if (node.kind != NODE_LEAF && node.kind != NODE_INDEX)
      return static_cast<leaf &&>(found);
    bool have_child = false;
    uint32_t child = 0;
    for (unsigned i = 0; i < node.count; i++) {
      VORN_TRY_RESULT(key, record_key(node, i));
      VORN_TRY_RESULT(c, compare(key));
      if (node.kind == NODE_LEAF) {
        if (c == 0) {
          found.buf.reset(buf.release());
          found.record = i;
          found.number = current;
          return static_cast<leaf &&>(found);
        }
        continue;
      }
      if (c > 0)
        break;
      // In index nodes the child's number follows the key directly.
      vorn::reader r(node.b);
      if (!r.seek((vorn_size_t)(key.data() - node.b.data()) + key.size()) ||
          !r.value<be32>(&child))
        return bad_record();
      have_child = true;
    }
    if (node.kind == NODE_LEAF || !have_child)
      return static_cast<leaf &&>(found);
    current = child;
  }
}

// The node of a found leaf and the key of its record.
vorn_err_t found_record(const vorn_hfsplus_btree *tree, const leaf &l, btree_node *node,
                        vorn::bytes *key) {
  VORN_TRY_RESULT(n, parse_node(l.buf.get(), tree->nodesize));
  VORN_TRY_RESULT(k, record_key(n, l.record));
  *node = n;
  *key = k;
  return VORN_ERR_NONE;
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

    const extents_search_key key = {fork_type, node->file_id, (uint32_t)covered};
    vorn_hfsplus_btree *tree = &node->data->extoverflow_tree;
    auto found = btree_search(tree, [&key](vorn::bytes k) { return cmp_extkey(k, key); });
    if (!found.ok() || !found.value().buf)
      return no_block(node, block);
    btree_node leaf_node;
    vorn::bytes k;
    VORN_TRY(found_record(tree, found.value(), &leaf_node, &k));
    using extent_list = extent_rec[VORN_HFSPLUS_FORK_EXTENTS];
    const extent_list *list = record_data(leaf_node, k).at<extent_list>(0);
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
  // A volume need not have an attributes file: one that cannot be read is
  // left out, and its error with it.
  bool have_attributes;
  {
    vorn::error_guard keep;
    have_attributes = read_tree_header(&data->attr_tree, nullptr) == VORN_ERR_NONE;
  }
  if (!have_attributes) {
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
      vorn_set_error(VORN_ERR_BAD_FS, N_("not a HFS+ filesystem"));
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
char *utf16_to_utf8(vorn::record_array<be16> units, bool slash_to_colon) {
  const vorn_size_t n = units.size();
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
  auto unit = [&units](vorn_size_t i) { return (uint32_t)units.at(i)->get(); };
  *vorn::utf16_to_utf8(out, n, unit, false, map) = 0;
  return out;
}

bool has_nul_unit(vorn::record_array<be16> units) {
  for (const be16 &u : units)
    if (u == 0)
      return true;
  return false;
}

// The name units of a catalog key, checked to lie inside it.
vorn_err_t key_name(vorn::bytes key, const catalog_key **k, vorn::record_array<be16> *units) {
  vorn::reader r(key);
  *k = r.read<catalog_key>();
  if (!*k || !r.array((*k)->name_length, units))
    return bad_record();
  return VORN_ERR_NONE;
}

// ---- name lookup ----------------------------------------------------------------

// HFS+ stores names decomposed (its variant of canonical decomposition, see
// tools/gen-hfs-decomp.py), while a name typed or written in a configuration
// is usually composed. A looked-up name matches an entry when the two are
// equal as they stand or when their decomposed forms are.

constexpr uint32_t HANGUL_FIRST = 0xac00;
constexpr uint32_t HANGUL_COUNT = 11172;
constexpr uint32_t HANGUL_L = 0x1100;
constexpr uint32_t HANGUL_V = 0x1161;
constexpr uint32_t HANGUL_T = 0x11a7;
constexpr uint32_t HANGUL_V_COUNT = 21;
constexpr uint32_t HANGUL_T_COUNT = 28;
// Code points one character decomposes into, at most (the table's longest
// and a Hangul syllable's three).
constexpr vorn_size_t MAX_DECOMPOSITION = 4;
// Bytes of text that cannot be decoded stand for themselves as values above
// every code point, so that they match only the same bytes.
constexpr uint32_t RAW_BYTE = 0x110000;

const vorn_hfsplus_decomp_entry *find_decomposition(uint32_t c) {
  vorn_size_t lo = 0, hi = vorn_hfsplus_decomp_count;
  while (lo < hi) {
    vorn_size_t mid = lo + (hi - lo) / 2;
    const vorn_hfsplus_decomp_entry &e = vorn_hfsplus_decomp[mid];
    if (e.code == c)
      return &e;
    if (e.code < c)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

uint8_t combining_class(uint32_t c) {
  vorn_size_t lo = 0, hi = vorn_hfsplus_combining_count;
  while (lo < hi) {
    vorn_size_t mid = lo + (hi - lo) / 2;
    const vorn_hfsplus_combining_entry &e = vorn_hfsplus_combining[mid];
    if (e.code == c)
      return e.ccc;
    if (e.code < c)
      lo = mid + 1;
    else
      hi = mid;
  }
  return 0;
}

// The next code point of UTF-8 text; a byte that starts no well-formed
// sequence is RAW_BYTE plus its value.
uint32_t next_utf8(const uint8_t *&p, const uint8_t *end) {
  const uint8_t b = *p++;
  if (b < 0x80)
    return b;
  unsigned extra;
  uint32_t c, min;
  if (b >= 0xc2 && b <= 0xdf) {
    extra = 1, c = b & 0x1f, min = 0x80;
  } else if (b >= 0xe0 && b <= 0xef) {
    extra = 2, c = b & 0x0f, min = 0x800;
  } else if (b >= 0xf0 && b <= 0xf4) {
    extra = 3, c = b & 0x07, min = 0x10000;
  } else {
    return RAW_BYTE + b;
  }
  if ((vorn_size_t)(end - p) < extra)
    return RAW_BYTE + b;
  for (unsigned i = 0; i < extra; i++) {
    if ((p[i] & 0xc0) != 0x80)
      return RAW_BYTE + b;
    c = c << 6 | (p[i] & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
    return RAW_BYTE + b;
  p += extra;
  return c;
}

// A name as decomposed code points.
struct code_points {
  vorn::heap_ptr<uint32_t> c;
  vorn_size_t n = 0;
};

// Decomposes UTF-8 text: every character into its full decomposition, then
// each run of combining marks into canonical order (by combining class,
// keeping the order of marks of the same class).
vorn::result<code_points> decompose(const char *text) {
  const vorn_size_t len = vorn_strlen(text);
  code_points out;
  out.c.reset(vorn::zalloc_array<uint32_t>(len * MAX_DECOMPOSITION + 1));  // len < 2^60
  if (!out.c)
    return vorn_errno;
  uint32_t *o = out.c.get();
  const uint8_t *p = (const uint8_t *)text, *end = p + len;
  while (p < end) {
    const uint32_t c = next_utf8(p, end);
    if (c - HANGUL_FIRST < HANGUL_COUNT) {
      const uint32_t s = c - HANGUL_FIRST;
      *o++ = HANGUL_L + s / (HANGUL_V_COUNT * HANGUL_T_COUNT);
      *o++ = HANGUL_V + s % (HANGUL_V_COUNT * HANGUL_T_COUNT) / HANGUL_T_COUNT;
      if (s % HANGUL_T_COUNT)
        *o++ = HANGUL_T + s % HANGUL_T_COUNT;
    } else if (const vorn_hfsplus_decomp_entry *e = find_decomposition(c)) {
      for (unsigned i = 0; i < e->count; i++)
        *o++ = vorn_hfsplus_decomp_chars[e->first + i];
    } else {
      *o++ = c;
    }
  }
  out.n = (vorn_size_t)(o - out.c.get());
  // Insertion sort of the marks: runs are short and mostly in order already.
  uint32_t *c = out.c.get();
  for (vorn_size_t i = 1; i < out.n; i++) {
    const uint8_t cc = combining_class(c[i]);
    if (cc == 0)
      continue;
    const uint32_t v = c[i];
    vorn_size_t j = i;
    while (j > 0 && combining_class(c[j - 1]) > cc) {
      c[j] = c[j - 1];
      j--;
    }
    c[j] = v;
  }
  return static_cast<code_points &&>(out);
}

uint32_t fold_ascii(uint32_t c, bool fold) {
  return fold && c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

bool same_code_points(const code_points &a, const code_points &b, bool fold) {
  if (a.n != b.n)
    return false;
  for (vorn_size_t i = 0; i < a.n; i++)
    if (fold_ascii(a.c[i], fold) != fold_ascii(b.c[i], fold))
      return false;
  return true;
}

// Names equal byte for byte, with ASCII letters folded when fold is set.
bool same_text(const char *a, const char *b, bool fold) {
  for (;; a++, b++) {
    if (fold_ascii((unsigned char)*a, fold) != fold_ascii((unsigned char)*b, fold))
      return false;
    if (!*a)
      return true;
  }
}

// ASCII text equal to code points.
bool same_ascii(const char *a, const code_points &b, bool fold) {
  vorn_size_t i = 0;
  for (; *a; a++, i++)
    if (i == b.n || fold_ascii((unsigned char)*a, fold) != fold_ascii(b.c[i], fold))
      return false;
  return i == b.n;
}

bool is_ascii(const char *s) {
  for (; *s; s++)
    if ((unsigned char)*s >= 0x80)
      return false;
  return true;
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

// A listing hands its entries to a sink: sink.entry(name, type, node) owns the
// node and returns true to stop the listing.

// One catalog record of a listing: hands it to the sink unless it is skipped.
template <typename Sink>
vorn_err_t list_record(vorn_hfsplus_file *dir, const btree_node &node, vorn::bytes key,
                       const vorn::record_array<be16> &units, Sink &sink, bool *stop) {
  vorn_hfsplus_data *data = dir->data;
  const vorn::bytes rec = record_data(node, key);
  const be16 *type_field = rec.at<be16>(0);
  if (!type_field)
    return bad_record();
  const uint16_t type = *type_field;

  if (type == REC_FOLDER_THREAD) {
    if (dir->file_id == ID_ROOT_FOLDER)
      return VORN_ERR_NONE;
    const catalog_thread *t = rec.at<catalog_thread>(0);
    if (!t)
      return bad_record();
    vorn_hfsplus_file *up = new_node(data, t->parent);
    if (!up)
      return vorn_errno;
    *stop = sink.entry("..", PATHWALK_TYPE_DIRECTORY, up);
    return VORN_ERR_NONE;
  }
  if (type != REC_FOLDER && type != REC_FILE)
    return VORN_ERR_NONE;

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
  if (!common)
    return bad_record();
  if (file) {
    switch (common->file_mode & MODE_TYPE_MASK) {
      case MODE_REGULAR:
        ftype = PATHWALK_TYPE_REGULAR;
        break;
      case MODE_SYMLINK:
        ftype = PATHWALK_TYPE_SYMLINK;
        break;
      default:
        return VORN_ERR_NONE;
    }
  }

  if (has_nul_unit(units))
    return VORN_ERR_NONE;
  vorn::heap_ptr<char> name(utf16_to_utf8(units, true));
  if (!name)
    return vorn_errno;
  if (!data->case_sensitive)
    ftype = (vorn_pathwalk_filetype_t)(ftype | PATHWALK_CASE_INSENSITIVE);

  vorn_hfsplus_file *n = new_node(data, common->id);
  if (!n)
    return vorn_errno;
  n->mtime = unix_time(common->content_mod_date);
  if (file) {
    copy_extents(n->extents, file->data_fork.extents);
    copy_extents(n->resource_extents, file->resource_fork.extents);
    n->size = file->data_fork.logical_size;
    n->resource_size = file->resource_fork.logical_size;
  }
  *stop = sink.entry(name.get(), ftype, n);
  return VORN_ERR_NONE;
}

// Lists "." and then the folder's catalog records, which begin with its
// thread record and run on through the following leaves.
template <typename Sink> vorn_err_t list_dir(vorn_hfsplus_file *dir, Sink &sink) {
  vorn_hfsplus_data *data = dir->data;
  vorn_hfsplus_btree *tree = &data->catalog_tree;

  vorn_hfsplus_file *self = (vorn_hfsplus_file *)vorn_malloc(sizeof(*self));
  if (!self)
    return vorn_errno;
  *self = *dir;
  if (sink.entry(".", PATHWALK_TYPE_DIRECTORY, self))
    return VORN_ERR_NONE;

  const catalog_search_key key = {dir->file_id, nullptr, 0};
  VORN_TRY_RESULT(found, btree_search(tree, [&key](vorn::bytes k) { return cmp_catkey(k, key); }));
  if (!found.buf)
    return VORN_ERR_NONE;
  vorn::heap_ptr<uint8_t> buf(found.buf.release());
  const uint32_t nodesize = tree->nodesize;

  loop_guard guard(found.number);
  if (!guard.step(found.number))
    return btree_loop();
  for (unsigned first = found.record;; first = 0) {
    VORN_TRY_RESULT(node, parse_node(buf.get(), nodesize));
    for (unsigned i = first; i < node.count; i++) {
      VORN_TRY_RESULT(k, record_key(node, i));
      const catalog_key *ck;
      vorn::record_array<be16> units;
      if (!k.at<catalog_key>(0))
        return bad_record();
      if (k.at<catalog_key>(0)->parent != dir->file_id)
        return VORN_ERR_NONE;
      VORN_TRY(key_name(k, &ck, &units));
      bool stop = false;
      VORN_TRY(list_record(dir, node, k, units, sink, &stop));
      if (stop)
        return VORN_ERR_NONE;
    }
    if (node.next == 0)
      return VORN_ERR_NONE;
    if (!guard.step(node.next))
      return btree_loop();
    VORN_TRY(read_node(tree, node.next, buf.get()));
  }
}

// The path walk's lookup: the folder's entry whose name matches, as it
// stands or decomposed, exactly or (on case-insensitive volumes) with ASCII
// letters folded.
struct find_sink {
  const char *wanted;
  const code_points *wanted_decomposed;  // null when decomposing changes nothing
  vorn_hfsplus_file *found = nullptr;
  vorn_pathwalk_filetype_t type = PATHWALK_TYPE_UNKNOWN;
  vorn_err_t err = VORN_ERR_NONE;

  bool entry(const char *name, vorn_pathwalk_filetype_t t, vorn_hfsplus_file *n) {
    vorn::heap_ptr<vorn_hfsplus_file> node(n);
    const bool fold = (t & PATHWALK_CASE_INSENSITIVE) != 0;
    if ((t & ~PATHWALK_CASE_INSENSITIVE) == PATHWALK_TYPE_UNKNOWN)
      return false;
    bool match = same_text(name, wanted, fold);
    if (!match && wanted_decomposed && is_ascii(name)) {
      // ASCII decomposes to itself: no copy needed.
      match = same_ascii(name, *wanted_decomposed, fold);
    } else if (!match && wanted_decomposed) {
      auto d = decompose(name);
      if (!d.ok()) {
        err = d.error();
        return true;
      }
      match = same_code_points(d.value(), *wanted_decomposed, fold);
    }
    if (!match)
      return false;
    found = node.release();
    type = t;
    return true;
  }
};

vorn_err_t lookup_file(vorn_pathwalk_node_t dirnode, const char *name,
                       vorn_pathwalk_node_t *foundnode, vorn_pathwalk_filetype_t *foundtype) {
  *foundnode = nullptr;
  find_sink sink;
  sink.wanted = name;
  code_points decomposed;
  // ASCII text decomposes to itself.
  if (!is_ascii(name)) {
    VORN_TRY_RESULT(d, decompose(name));
    decomposed = static_cast<code_points &&>(d);
    sink.wanted_decomposed = &decomposed;
  } else {
    sink.wanted_decomposed = nullptr;
  }
  vorn_err_t err = list_dir(as_hfs(dirnode), sink);
  vorn::heap_ptr<vorn_hfsplus_file> found(sink.found);
  if (!err)
    err = sink.err;
  if (err)
    return err;
  *foundnode = as_walk(found.release());
  *foundtype = sink.type;
  return VORN_ERR_NONE;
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
  VORN_TRY(vorn_pathwalk_find_file_lookup(path, as_walk(&data->dirroot), &found, lookup_file,
                                          read_symlink, expecttype));
  *node_out = as_hfs(found);
  *data_out = data.release();
  return VORN_ERR_NONE;
}

// Hands the entries of a listing to the caller's hook.
struct dir_sink {
  vorn_fs_dir_hook_t hook;
  void *hook_data;

  bool entry(const char *name, vorn_pathwalk_filetype_t type, vorn_hfsplus_file *n) {
    vorn_dirhook_info info = {};
    info.dir = (type & ~PATHWALK_CASE_INSENSITIVE) == PATHWALK_TYPE_DIRECTORY;
    info.mtimeset = 1;
    info.mtime = n->mtime;
    info.case_insensitive = (type & PATHWALK_CASE_INSENSITIVE) != 0;
    info.inodeset = 1;
    info.inode = n->file_id;
    vorn_free(n);
    return hook(name, &info, hook_data) != 0;
  }
};

vorn_err_t hfsplus_dir(vorn_device_t device, const char *path, vorn_fs_dir_hook_t hook,
                       void *hook_data) {
  vorn::module_ref ref(my_mod);
  vorn_hfsplus_data *raw_data;
  vorn_hfsplus_file *dir;
  VORN_TRY(mount_and_find(device, path, PATHWALK_TYPE_DIRECTORY, &raw_data, &dir));
  vorn::heap_ptr<vorn_hfsplus_data> data(raw_data);
  dir_sink sink = {hook, hook_data};
  vorn_err_t err = list_dir(dir, sink);
  free_found(data.get(), dir);
  // A hook that stops the listing may leave its own error.
  return err ? err : vorn_errno;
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
  const catalog_search_key key = {ID_ROOT_PARENT, nullptr, 0};
  vorn_hfsplus_btree *tree = &data->catalog_tree;
  VORN_TRY_RESULT(found,
                  btree_search(tree, [&key](vorn::bytes k) { return cmp_catkey_parent(k, key); }));
  if (!found.buf)
    return VORN_ERR_NONE;
  btree_node node;
  vorn::bytes k;
  VORN_TRY(found_record(tree, found, &node, &k));
  const catalog_key *ck;
  vorn::record_array<be16> units;
  VORN_TRY(key_name(k, &ck, &units));
  if (has_nul_unit(units))
    return VORN_ERR_NONE;
  *label = utf16_to_utf8(units, false);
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
  *node = nullptr;
  auto order = [key, compare](vorn::bytes k) -> vorn::result<int> {
    int c = 0;
    if (vorn_err_t err = compare(k.data(), k.size(), key, &c))
      return err;
    return c;
  };
  VORN_TRY_RESULT(found, btree_search(tree, order));
  *record = found.record;
  *node = found.buf.release();
  return VORN_ERR_NONE;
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
