// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only ext2, ext3 and ext4 ("ext2"): block groups with 32- and 64-byte
// descriptors (also in meta block groups), classic indirect block maps and
// extent trees, linear directory scans (hashed directories read as plain ones),
// fast and slow symbolic links. The journal is never read. Every operation
// mounts afresh from the superblock; an open file keeps its mount until closed.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/crc32c.h>
#include <vorn/mod/pathwalk.h>

namespace {

using vorn::le16;
using vorn::le32;

// The superblock up to the journal backup, as read from byte 1024 of the volume.
struct ext2_super {
  le32 inodes_count;
  le32 blocks_count;
  le32 reserved_blocks_count;
  le32 free_blocks_count;
  le32 free_inodes_count;
  le32 first_data_block;
  le32 log_block_size;  // block size is 1024 << this
  le32 log_cluster_size;
  le32 blocks_per_group;
  le32 clusters_per_group;
  le32 inodes_per_group;
  le32 mount_time;
  le32 write_time;
  le16 mount_count;
  le16 max_mount_count;
  le16 magic;
  le16 state;
  le16 errors;
  le16 minor_revision;
  le32 last_check;
  le32 check_interval;
  le32 creator_os;
  le32 revision;
  le16 default_resuid;
  le16 default_resgid;
  // Revision 1 (dynamic) fields.
  le32 first_inode;
  le16 inode_size;
  le16 block_group;
  le32 feature_compat;
  le32 feature_incompat;
  le32 feature_ro_compat;
  uint8_t uuid[16];
  char volume_name[16];
  char last_mounted[64];
  le32 algorithm_usage_bitmap;
  uint8_t prealloc_blocks;
  uint8_t prealloc_dir_blocks;
  le16 reserved_gdt_blocks;
  uint8_t journal_uuid[16];
  le32 journal_inode;
  le32 journal_device;
  le32 last_orphan;
  le32 hash_seed[4];
  uint8_t default_hash_version;
  uint8_t journal_backup_type;
  le16 desc_size;
  le32 default_mount_options;
  le32 first_meta_bg;
  le32 mkfs_time;
  le32 journal_blocks[17];
};
static_assert(sizeof(ext2_super) == 336, "ext2 superblock size");
// The whole superblock, read when metadata checksums are on.
constexpr vorn_size_t SUPERBLOCK_SIZE = 1024;
constexpr vorn_size_t SB_CHECKSUM_TYPE_OFF = 0x175;
constexpr vorn_size_t SB_CHECKSUM_SEED_OFF = 0x270;
constexpr vorn_size_t SB_CHECKSUM_OFF = 0x3fc;
constexpr uint8_t CHECKSUM_TYPE_CRC32C = 1;
static_assert(offsetof(ext2_super, first_data_block) == 20 &&
                  offsetof(ext2_super, log_block_size) == 24 &&
                  offsetof(ext2_super, blocks_per_group) == 32 &&
                  offsetof(ext2_super, inodes_per_group) == 40 &&
                  offsetof(ext2_super, write_time) == 48 && offsetof(ext2_super, magic) == 56 &&
                  offsetof(ext2_super, revision) == 76 && offsetof(ext2_super, inode_size) == 88 &&
                  offsetof(ext2_super, feature_incompat) == 96 &&
                  offsetof(ext2_super, feature_ro_compat) == 100 &&
                  offsetof(ext2_super, uuid) == 104 && offsetof(ext2_super, volume_name) == 120 &&
                  offsetof(ext2_super, desc_size) == 254 &&
                  offsetof(ext2_super, first_meta_bg) == 260,
              "ext2 superblock layout");

// A group descriptor; the upper half exists only with 64-byte descriptors.
struct ext2_group_desc {
  le32 block_bitmap;
  le32 inode_bitmap;
  le32 inode_table;
  le16 free_blocks_count;
  le16 free_inodes_count;
  le16 used_dirs_count;
  le16 flags;
  le32 exclude_bitmap;
  le16 block_bitmap_csum;
  le16 inode_bitmap_csum;
  le16 itable_unused;
  le16 checksum;
  le32 block_bitmap_hi;
  le32 inode_bitmap_hi;
  le32 inode_table_hi;
  uint8_t rest[20];
};
static_assert(sizeof(ext2_group_desc) == 64, "ext2 group descriptor size");
static_assert(offsetof(ext2_group_desc, inode_table) == 8 &&
                  offsetof(ext2_group_desc, inode_table_hi) == 40,
              "ext2 group descriptor layout");

constexpr unsigned DIRECT_BLOCKS = 12;
constexpr unsigned BLOCK_AREA = 60;  // bytes of block map in the inode

// The first 128 bytes of an inode.
struct ext2_inode {
  le16 mode;
  le16 uid;
  le32 size;
  le32 access_time;
  le32 change_time;
  le32 modify_time;
  le32 delete_time;
  le16 gid;
  le16 links_count;
  le32 blocks_count;
  le32 flags;
  le32 os1;
  union {
    le32 blocks[DIRECT_BLOCKS + 3];  // direct, indirect, double, triple
    uint8_t raw[BLOCK_AREA];         // extent tree root or fast link target
  } block;
  le32 generation;
  le32 file_acl;
  le32 size_high;
  le32 fragment_address;
  uint8_t os2[12];
};
static_assert(sizeof(ext2_inode) == 128, "ext2 inode size");
// Inode checksum: low half in the first 128 bytes, high half after the
// extra-size field when the inode has room for it.
constexpr vorn_size_t INODE_CSUM_LO_OFF = 0x7c;
constexpr vorn_size_t INODE_EXTRA_ISIZE_OFF = 0x80;
constexpr vorn_size_t INODE_CSUM_HI_OFF = 0x82;
constexpr vorn_size_t GROUP_DESC_CSUM_OFF = 0x1e;
static_assert(offsetof(ext2_inode, size) == 4 && offsetof(ext2_inode, modify_time) == 16 &&
                  offsetof(ext2_inode, flags) == 32 && offsetof(ext2_inode, block) == 40 &&
                  offsetof(ext2_inode, size_high) == 108,
              "ext2 inode layout");

struct extent_header {
  le16 magic;
  le16 entries;
  le16 max_entries;
  le16 depth;  // 0: the entries are extents
  le32 generation;
};
struct extent_index {
  le32 first_block;
  le32 child_lo;
  le16 child_hi;
  le16 unused;
};
struct extent_leaf {
  le32 first_block;
  le16 length;  // above 32768: an unwritten extent of (length - 32768) blocks
  le16 start_hi;
  le32 start_lo;
};
static_assert(sizeof(extent_header) == 12 && sizeof(extent_index) == 12 &&
                  sizeof(extent_leaf) == 12,
              "ext4 extent node entry size");
static_assert(offsetof(extent_header, entries) == 2 && offsetof(extent_header, depth) == 6 &&
                  offsetof(extent_index, child_lo) == 4 && offsetof(extent_index, child_hi) == 8 &&
                  offsetof(extent_leaf, length) == 4 && offsetof(extent_leaf, start_hi) == 6 &&
                  offsetof(extent_leaf, start_lo) == 8,
              "ext4 extent node layout");

struct dir_entry_head {
  le32 inode;  // 0: unused entry
  le16 rec_len;
  uint8_t name_len;
  uint8_t file_type;
};
static_assert(sizeof(dir_entry_head) == 8 && offsetof(dir_entry_head, rec_len) == 4 &&
                  offsetof(dir_entry_head, name_len) == 6,
              "ext2 directory entry layout");

constexpr uint16_t EXT2_MAGIC = 0xef53;
constexpr uint32_t SUPERBLOCK_SECTOR = 1024 >> VORN_DISK_SECTOR_BITS;
constexpr uint32_t MAX_LOG_BLOCK_SIZE = 16;  // the field is below this
constexpr uint32_t ROOT_INODE = 2;
constexpr uint32_t REVISION_0_INODE_SIZE = 128;

constexpr uint32_t INCOMPAT_FILETYPE = 0x0002;
constexpr uint32_t INCOMPAT_RECOVER = 0x0004;
constexpr uint32_t INCOMPAT_META_BG = 0x0010;
constexpr uint32_t INCOMPAT_EXTENTS = 0x0040;
constexpr uint32_t INCOMPAT_64BIT = 0x0080;
constexpr uint32_t INCOMPAT_MMP = 0x0100;
constexpr uint32_t INCOMPAT_FLEX_BG = 0x0200;
constexpr uint32_t INCOMPAT_CSUM_SEED = 0x2000;
constexpr uint32_t INCOMPAT_ENCRYPT = 0x10000;
// What this driver reads. A pending journal recovery is ignored: the volume is
// read as it stands. Encrypted files, directories and links are refused one by
// one. A stored checksum seed only changes how metadata checksums start.
constexpr uint32_t INCOMPAT_SUPPORTED = INCOMPAT_FILETYPE | INCOMPAT_RECOVER | INCOMPAT_META_BG |
                                        INCOMPAT_EXTENTS | INCOMPAT_64BIT | INCOMPAT_MMP |
                                        INCOMPAT_FLEX_BG | INCOMPAT_CSUM_SEED | INCOMPAT_ENCRYPT;
static_assert(~INCOMPAT_SUPPORTED == 0xfffedc29u, "accepted incompatible features");
constexpr uint32_t RO_COMPAT_SPARSE_SUPER = 0x0001;
constexpr uint32_t RO_COMPAT_METADATA_CSUM = 0x0400;

constexpr uint32_t INODE_FLAG_ENCRYPT = 0x800;
constexpr uint32_t INODE_FLAG_INDEX = 0x1000;  // hashed directory
constexpr uint32_t INODE_FLAG_EXTENTS = 0x80000;

constexpr uint16_t MODE_TYPE = 0xf000;
constexpr uint16_t MODE_DIRECTORY = 0x4000;
constexpr uint16_t MODE_SYMLINK = 0xa000;
constexpr uint16_t MODE_REGULAR = 0x8000;

constexpr uint8_t FT_REGULAR = 1;
constexpr uint8_t FT_DIRECTORY = 2;
constexpr uint8_t FT_SYMLINK = 7;

constexpr uint16_t EXTENT_MAGIC = 0xf30a;
// The format allows at most five levels below the root; with every level one
// lower than its parent, a tree whose index points back up cannot loop.
constexpr uint16_t MAX_EXTENT_DEPTH = 5;
constexpr uint32_t MAX_INIT_EXTENT_LENGTH = 32768;

// The tools keep link targets shorter than the block area in the inode; a
// target of 60 bytes or more lives in a data block.
constexpr uint32_t FAST_LINK_LIMIT = BLOCK_AREA;

struct vorn_ext2_data;

// A pathwalk node: one inode of a mount.
struct vorn_ext2_node {
  vorn_ext2_data *data;
  ext2_inode inode;
  uint32_t ino;
  bool inode_read;
  // The extent found last, so that sequential reads need no tree walk.
  bool have_extent;
  bool extent_unwritten;
  uint32_t extent_first;
  uint32_t extent_length;
  uint64_t extent_start;
};

// Mount record: the superblock and what is derived from it.
struct vorn_ext2_data {
  ext2_super sb;
  vorn_disk_t disk;
  unsigned log_desc_size;   // log2 of the group descriptor size in bytes
  unsigned log_block_size;  // log2 of the block size in bytes
  uint32_t inode_size;
  bool csum;           // metadata_csum: superblock, descriptors, inodes, blocks
  uint32_t csum_seed;  // CRC-32C register every metadata checksum starts from
  vorn_ext2_node root;
  vorn_ext2_node *inode;  // the open file's node
  vorn_ext2_node file;
  char *tree_block;  // one block for extent tree nodes below the root, when needed
};

vorn_dl_t my_mod;

vorn_pathwalk_node_t as_walk(vorn_ext2_node *n) { return (vorn_pathwalk_node_t)(void *)n; }
vorn_ext2_node *as_ext2(vorn_pathwalk_node_t n) { return (vorn_ext2_node *)(void *)n; }

uint64_t block_size(const vorn_ext2_data *d) { return (uint64_t)1 << d->log_block_size; }

vorn_err_t invalid_extent() { return vorn_error(VORN_ERR_BAD_FS, N_("invalid extent")); }

// The CRC-32C register as ext4 keeps it (no inversion at the end), continued
// from crc over n bytes.
uint32_t ext4_crc(uint32_t crc, const void *p, vorn_size_t n) {
  return ~vorn_getcrc32c(~crc, p, n);
}
uint32_t ext4_crc_le32(uint32_t crc, uint32_t v) {
  vorn::le32 x;
  x.set(v);
  return ext4_crc(crc, &x, sizeof(x));
}

// A metadata block whose checksum does not match: damage, never data.
vorn_err_t bad_csum(const char *what) {
  return vorn_error(VORN_ERR_BAD_FS, N_("ext4 %s checksum mismatch"), what);
}

// The checksum register of an inode's own metadata (extent blocks, directory
// blocks): the volume's seed over the inode number and generation.
uint32_t inode_seed(const vorn_ext2_data *d, uint32_t ino, uint32_t generation) {
  return ext4_crc_le32(ext4_crc_le32(d->csum_seed, ino), generation);
}

// Frees a mount record and what it holds.
void unmount(vorn_ext2_data *d) {
  if (!d)
    return;
  vorn_free(d->tree_block);
  vorn_free(d);
}
using unique_mount = vorn::scoped<vorn_ext2_data, unmount>;

// The 512-byte sector of filesystem block blk.
vorn_err_t block_sector(const vorn_ext2_data *d, uint64_t blk, vorn_disk_addr_t *sector) {
  const unsigned shift = d->log_block_size - VORN_DISK_SECTOR_BITS;
  if (blk > (UINT64_MAX >> shift))
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("block %llu out of range"),
                      (unsigned long long)blk);
  *sector = blk << shift;
  return VORN_ERR_NONE;
}

// Reads len bytes from offset bytes into filesystem block blk (onwards).
vorn_err_t read_block(const vorn_ext2_data *d, uint64_t blk, uint64_t offset, vorn_size_t len,
                      void *buf) {
  vorn_disk_addr_t sector = 0;
  VORN_TRY(block_sector(d, blk, &sector));
  return vorn_disk_read(d->disk, sector, offset, len, buf);
}

// True when group holds a superblock backup (and so its descriptor copy).
bool group_has_super(const vorn_ext2_data *d, uint64_t group) {
  if (!(d->sb.feature_ro_compat & RO_COMPAT_SPARSE_SUPER) || group <= 1)
    return true;
  static const uint64_t bases[] = {3, 5, 7};
  for (uint64_t base : bases) {
    uint64_t g = group;
    while (g % base == 0)
      g /= base;
    if (g == 1)
      return true;
  }
  return false;
}

vorn_err_t bad_inode(uint32_t ino) {
  return vorn_error(VORN_ERR_BAD_FS, N_("invalid inode number %u"), ino);
}

// Reads the first 128 bytes of inode ino.
vorn_err_t read_inode(vorn_ext2_data *d, uint32_t ino, ext2_inode *out) {
  const ext2_super &sb = d->sb;
  // Numbers count from 1; an entry naming inode 0 or one past the table is damage.
  if (ino == 0 || ino > sb.inodes_count)
    return bad_inode(ino);
  const uint32_t ipg = sb.inodes_per_group;
  const uint64_t group = (ino - 1) / ipg;
  const uint64_t index = (ino - 1) % ipg;

  // The descriptor: in the blocks after the superblock, or with meta block
  // groups in the first group of its meta group (after its superblock backup).
  const uint64_t offset = group << d->log_desc_size;
  uint64_t desc_block = offset >> d->log_block_size;
  if ((sb.feature_incompat & INCOMPAT_META_BG) && desc_block >= sb.first_meta_bg) {
    uint64_t first, start;
    if (!vorn::mul_ok(desc_block, block_size(d) >> d->log_desc_size, &first) ||
        !vorn::mul_ok(first, (uint64_t)sb.blocks_per_group, &start))
      return bad_inode(ino);
    desc_block = start + (group_has_super(d, first) ? 1 : 0);
  } else {
    desc_block += 1;
  }
  uint64_t abs_block;
  if (!vorn::add_ok(desc_block, (uint64_t)sb.first_data_block, &abs_block))
    return bad_inode(ino);
  ext2_group_desc desc = {};
  const vorn_size_t desc_len = d->log_desc_size >= 6 ? sizeof(desc) : (vorn_size_t)1
                                                                          << d->log_desc_size;
  if (d->csum) {
    // The checksum covers the whole descriptor, also beyond the fields read.
    const vorn_size_t full = (vorn_size_t)1 << d->log_desc_size;
    vorn::heap_ptr<uint8_t> raw((uint8_t *)vorn_malloc(full));
    if (!raw)
      return VORN_ERR_OUT_OF_MEMORY;
    VORN_TRY(read_block(d, abs_block, offset & (block_size(d) - 1), full, raw.get()));
    static const uint8_t zero[2] = {};
    uint32_t c = ext4_crc_le32(d->csum_seed, (uint32_t)group);
    c = ext4_crc(c, raw.get(), GROUP_DESC_CSUM_OFF);
    c = ext4_crc(c, zero, sizeof(zero));
    c = ext4_crc(c, raw.get() + GROUP_DESC_CSUM_OFF + 2, full - GROUP_DESC_CSUM_OFF - 2);
    vorn_memmove(&desc, raw.get(), desc_len);
    if ((c & 0xffff) != desc.checksum)
      return bad_csum("group descriptor");
  } else {
    VORN_TRY(read_block(d, abs_block, offset & (block_size(d) - 1), desc_len, &desc));
  }

  uint64_t table = desc.inode_table;
  if (d->log_desc_size >= 6)
    table |= (uint64_t)desc.inode_table_hi << 32;
  const uint64_t per_block = block_size(d) / d->inode_size;
  uint64_t blk;
  if (!vorn::add_ok(table, index / per_block, &blk))
    return bad_inode(ino);
  const uint64_t in_block = (index % per_block) * d->inode_size;
  if (!d->csum)
    return read_block(d, blk, in_block, sizeof(*out), out);

  // The checksum covers the whole inode, with its two halves taken as zero.
  const vorn_size_t isz = d->inode_size;
  vorn::heap_ptr<uint8_t> raw((uint8_t *)vorn_malloc(isz));
  if (!raw)
    return VORN_ERR_OUT_OF_MEMORY;
  VORN_TRY(read_block(d, blk, in_block, isz, raw.get()));
  vorn_memmove(out, raw.get(), sizeof(*out));
  static const uint8_t zero[2] = {};
  const uint8_t *p = raw.get();
  uint32_t c = inode_seed(d, ino, out->generation);
  c = ext4_crc(c, p, INODE_CSUM_LO_OFF);
  c = ext4_crc(c, zero, sizeof(zero));
  c = ext4_crc(c, p + INODE_CSUM_LO_OFF + 2, sizeof(ext2_inode) - INODE_CSUM_LO_OFF - 2);
  uint32_t stored = (uint32_t)p[INODE_CSUM_LO_OFF] | (uint32_t)p[INODE_CSUM_LO_OFF + 1] << 8;
  bool has_hi = false;
  if (isz > sizeof(ext2_inode)) {
    const uint32_t extra = (uint32_t)p[INODE_EXTRA_ISIZE_OFF] | p[INODE_EXTRA_ISIZE_OFF + 1] << 8;
    if (extra > isz - sizeof(ext2_inode))
      return bad_csum("inode");
    c = ext4_crc(c, p + sizeof(ext2_inode), INODE_CSUM_HI_OFF - sizeof(ext2_inode));
    vorn_size_t rest = INODE_CSUM_HI_OFF;
    has_hi = sizeof(ext2_inode) + extra >= INODE_CSUM_HI_OFF + 2;
    if (has_hi) {
      c = ext4_crc(c, zero, sizeof(zero));
      stored |= ((uint32_t)p[INODE_CSUM_HI_OFF] | (uint32_t)p[INODE_CSUM_HI_OFF + 1] << 8) << 16;
      rest += 2;
    }
    c = ext4_crc(c, p + rest, isz - rest);
  }
  if (!has_hi)
    c &= 0xffff;
  if (c != stored)
    return bad_csum("inode");
  return VORN_ERR_NONE;
}

// Reads the node's inode unless that is done already.
vorn_err_t load_inode(vorn_ext2_node *n) {
  if (n->inode_read)
    return VORN_ERR_NONE;
  VORN_TRY(read_inode(n->data, n->ino, &n->inode));
  n->inode_read = true;
  return VORN_ERR_NONE;
}

// Checks an extent node in node[0, len) and returns its header.
const extent_header *extent_node(vorn::bytes node) {
  const extent_header *h = node.at<extent_header>(0);
  if (!h || h->magic != EXTENT_MAGIC ||
      h->entries > (node.size() - sizeof(extent_header)) / sizeof(extent_leaf)) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("invalid extent"));
    return nullptr;
  }
  return h;
}

// Maps file block f through the extent tree: *phys is the disk block (0 for
// a hole or an unwritten extent, which reads as zeros), *run how many blocks
// from f on map the same way.
vorn_err_t map_extent(vorn_ext2_node *n, uint64_t f, uint64_t *phys, uint64_t *run) {
  if (n->have_extent && f >= n->extent_first && f - n->extent_first < n->extent_length) {
    uint64_t into = f - n->extent_first;
    *phys = n->extent_unwritten ? 0 : n->extent_start + into;
    *run = n->extent_length - into;
    return VORN_ERR_NONE;
  }
  // A hole reaches to the next extent when the node shows it, else one block.
  *phys = 0;
  *run = 1;
  if (f > UINT32_MAX)
    return VORN_ERR_NONE;  // beyond the 32-bit block numbers of extents: a hole

  vorn_ext2_data *d = n->data;
  vorn::bytes node(n->inode.block.raw, BLOCK_AREA);
  const extent_header *h = extent_node(node);
  if (!h)
    return VORN_ERR_BAD_FS;
  unsigned depth = h->depth;
  if (depth > MAX_EXTENT_DEPTH)
    return invalid_extent();

  while (depth > 0) {
    const unsigned count = h->entries;
    const extent_index *chosen = nullptr;
    uint64_t next_first = 0;
    for (unsigned i = 0; i < count; i++) {
      const extent_index *e = node.at<extent_index>(sizeof(*h) + i * sizeof(*e));
      if (e->first_block <= f)
        chosen = e;
      else if (!next_first || e->first_block < next_first)
        next_first = e->first_block;
    }
    if (!chosen) {
      // Nothing before the first index entry: the file starts with a hole.
      if (next_first)
        *run = next_first - f;
      return VORN_ERR_NONE;
    }
    uint64_t child = (uint64_t)chosen->child_hi << 32 | chosen->child_lo;
    if (!d->tree_block) {
      d->tree_block = (char *)vorn_malloc((vorn_size_t)block_size(d));
      if (!d->tree_block)
        return vorn_errno;
    }
    if (read_block(d, child, 0, (vorn_size_t)block_size(d), d->tree_block))
      return invalid_extent();
    node = vorn::bytes(d->tree_block, (vorn_size_t)block_size(d));
    h = extent_node(node);
    if (!h)
      return VORN_ERR_BAD_FS;
    if (d->csum) {
      // The tail after room for max_entries entries holds the block's checksum.
      const vorn_size_t tail = sizeof(extent_header) + (vorn_size_t)h->max_entries * 12;
      const le32 *stored = node.at<le32>(tail);
      if (!stored ||
          ext4_crc(inode_seed(d, n->ino, n->inode.generation), node.data(), tail) != *stored)
        return bad_csum("extent block");
    }
    if (h->depth != depth - 1)
      return invalid_extent();
    depth--;
  }

  const unsigned count = h->entries;
  const extent_leaf *chosen = nullptr;
  uint64_t next_first = 0;
  for (unsigned i = 0; i < count; i++) {
    const extent_leaf *e = node.at<extent_leaf>(sizeof(*h) + i * sizeof(*e));
    if (e->first_block <= f)
      chosen = e;
    else if (!next_first || e->first_block < next_first)
      next_first = e->first_block;
  }
  if (chosen) {
    uint32_t length = chosen->length;
    bool unwritten = length > MAX_INIT_EXTENT_LENGTH;
    if (unwritten)
      length -= MAX_INIT_EXTENT_LENGTH;
    uint64_t into = f - chosen->first_block;
    if (into < length) {
      n->have_extent = true;
      n->extent_unwritten = unwritten;
      n->extent_first = chosen->first_block;
      n->extent_length = length;
      n->extent_start = (uint64_t)chosen->start_hi << 32 | chosen->start_lo;
      *phys = unwritten ? 0 : n->extent_start + into;
      *run = length - into;
      return VORN_ERR_NONE;
    }
  }
  if (next_first)
    *run = next_first - f;
  return VORN_ERR_NONE;
}

// Maps file block f through the direct and indirect block pointers.
vorn_err_t map_indirect(vorn_ext2_node *n, uint64_t f, uint64_t *phys) {
  if (f < DIRECT_BLOCKS) {
    *phys = n->inode.block.blocks[f];
    return VORN_ERR_NONE;
  }
  vorn_ext2_data *d = n->data;
  const unsigned log_per_block = d->log_block_size - 2;  // 4-byte entries
  uint64_t rest = f - DIRECT_BLOCKS;
  unsigned level = 1;
  for (;; level++) {
    if (level > 3)
      return vorn_error(VORN_ERR_BAD_FS, N_("ext2fs doesn't support quadruple indirect blocks"));
    const unsigned bits = log_per_block * level;
    if (bits >= 64 || rest < ((uint64_t)1 << bits))
      break;
    rest -= (uint64_t)1 << bits;
  }
  uint32_t ptr = n->inode.block.blocks[DIRECT_BLOCKS + level - 1];
  for (unsigned k = level; k-- > 0;) {
    if (ptr == 0)
      break;  // a hole at this level
    const uint64_t index = (rest >> (k * log_per_block)) & (((uint64_t)1 << log_per_block) - 1);
    le32 next;
    VORN_TRY(read_block(d, ptr, index * sizeof(next), sizeof(next), &next));
    ptr = next;
  }
  *phys = ptr;
  return VORN_ERR_NONE;
}

// The disk block of file block f (0: reads as zeros) and the number of blocks
// from f on that map alike.
vorn_err_t map_block(vorn_ext2_node *n, uint64_t f, uint64_t *phys, uint64_t *run) {
  if (n->inode.flags & INODE_FLAG_EXTENTS)
    return map_extent(n, f, phys, run);
  *run = 1;
  return map_indirect(n, f, phys);
}

// Regular files use the 64-bit size; directories and links only the low half.
uint64_t node_size(const vorn_ext2_node *n) {
  uint64_t size = n->inode.size;
  if ((n->inode.mode & MODE_TYPE) == MODE_REGULAR)
    size |= (uint64_t)n->inode.size_high << 32;
  return size;
}

// The run of file block f for the shared block reader.
vorn_err_t map_run(vorn_pathwalk_node_t node, uint64_t f, vorn_pathwalk_run *r) {
  uint64_t phys = 0, run = 1;
  VORN_TRY(map_block(as_ext2(node), f, &phys, &run));
  r->block = phys;
  r->count = run;
  r->zero = phys == 0;
  return VORN_ERR_NONE;
}

// Reads exactly len bytes at pos of the node's data (its inode must be read;
// the caller keeps the range inside the data). Blocks that follow each other
// on the disk are read with one request; holes and unwritten extents read as
// zeros.
vorn_err_t read_range(vorn_ext2_node *n, uint64_t pos, vorn_size_t len, char *buf,
                      vorn_disk_read_hook_t hook, void *hook_data) {
  return vorn_pathwalk_read_runs(n->data->disk, as_walk(n), hook, hook_data, pos, len, buf, map_run,
                                 n->data->log_block_size);
}

// Reads len bytes at pos of the node's data of size bytes. Returns the length
// read or -1.
vorn_ssize_t read_data(vorn_ext2_node *n, uint64_t size, uint64_t pos, vorn_size_t len, char *buf,
                       vorn_disk_read_hook_t hook, void *hook_data) {
  if (pos > size) {
    vorn_set_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read past the end of file"));
    return -1;
  }
  if (len > size - pos)
    len = (vorn_size_t)(size - pos);
  if (read_range(n, pos, len, buf, hook, hook_data))
    return -1;
  return (vorn_ssize_t)len;
}

vorn_pathwalk_filetype_t type_of_mode(uint16_t mode) {
  switch (mode & MODE_TYPE) {
    case MODE_DIRECTORY:
      return PATHWALK_TYPE_DIRECTORY;
    case MODE_SYMLINK:
      return PATHWALK_TYPE_SYMLINK;
    case MODE_REGULAR:
      return PATHWALK_TYPE_REGULAR;
    default:
      return PATHWALK_TYPE_UNKNOWN;
  }
}

// A node for inode ino whose inode is not read yet.
vorn_ext2_node *new_node(vorn_ext2_data *d, uint32_t ino) {
  vorn_ext2_node *n = (vorn_ext2_node *)vorn_zalloc(sizeof(*n));
  if (!n)
    return nullptr;
  n->data = d;
  n->ino = ino;
  return n;
}

// The 12-byte entry that ends a directory leaf block on a volume with
// metadata checksums, holding the block's checksum.
struct dir_tail {
  le32 inode;  // 0
  le16 rec_len;  // 12
  uint8_t name_len;  // 0
  uint8_t file_type;  // 0xde
  le32 checksum;
};
static_assert(sizeof(dir_tail) == 12, "ext4 directory tail size");
constexpr uint8_t DIR_TAIL_TYPE = 0xde;

// The count and limit of a hashed-directory index block, and its tail.
struct dx_countlimit {
  le16 limit;
  le16 count;
};
struct dx_tail {
  le32 reserved;
  le32 checksum;
};
constexpr vorn_size_t DX_ENTRY_SIZE = 8;
constexpr vorn_size_t DX_ROOT_COUNT_OFF = 32;  // after ".", ".." and the root info
constexpr vorn_size_t DX_NODE_COUNT_OFF = 8;   // after an empty entry over the block
constexpr vorn_size_t DX_ROOT_INFO_OFF = 24;
constexpr uint8_t DX_ROOT_INFO_LEN = 8;

// Checks the checksum of an index block of a hashed directory: it covers the
// block up to the used index entries and the tail after room for all of them.
vorn_err_t check_dx_block(vorn_ext2_node *dir, vorn::bytes blk, bool root) {
  vorn_size_t count_off = DX_NODE_COUNT_OFF;
  if (root) {
    vorn::reader r(blk);
    uint32_t reserved = 0;
    uint8_t info_len = 0;
    if (!r.seek(DX_ROOT_INFO_OFF) || !r.value<le32>(&reserved) || !r.skip(1) ||
        !r.u8(&info_len) || reserved != 0 || info_len != DX_ROOT_INFO_LEN)
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid directory index"));
    count_off = DX_ROOT_COUNT_OFF;
  }
  const dx_countlimit *cl = blk.at<dx_countlimit>(count_off);
  if (!cl || cl->count > cl->limit)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid directory index"));
  const vorn_size_t tail_off = count_off + (vorn_size_t)cl->limit * DX_ENTRY_SIZE;
  const dx_tail *tail = blk.at<dx_tail>(tail_off);
  if (!tail)
    return bad_csum("directory index");
  static const uint8_t zero[4] = {};
  uint32_t c = ext4_crc(inode_seed(dir->data, dir->ino, dir->inode.generation), blk.data(),
                        count_off + (vorn_size_t)cl->count * DX_ENTRY_SIZE);
  c = ext4_crc(c, &tail->reserved, sizeof(tail->reserved));
  c = ext4_crc(c, zero, sizeof(zero));
  if (c != tail->checksum)
    return bad_csum("directory index");
  return VORN_ERR_NONE;
}

// Checks the checksum of directory block b on a volume with metadata
// checksums: a leaf block ends in a tail entry with it; the index blocks of a
// hashed directory (its first block, and blocks that are one empty entry)
// keep it after their index entries.
vorn_err_t check_dir_block(vorn_ext2_node *dir, vorn::bytes blk, uint64_t b) {
  if (!dir->data->csum)
    return VORN_ERR_NONE;
  const dir_entry_head *first = blk.at<dir_entry_head>(0);
  if (first && (dir->inode.flags & INODE_FLAG_INDEX) &&
      (b == 0 || (first->inode == 0 && first->rec_len == blk.size())))
    return check_dx_block(dir, blk, b == 0);
  const dir_tail *t =
      blk.size() >= sizeof(dir_tail) ? blk.at<dir_tail>(blk.size() - sizeof(dir_tail)) : nullptr;
  if (!t || t->inode != 0 || t->rec_len != sizeof(dir_tail) || t->name_len != 0 ||
      t->file_type != DIR_TAIL_TYPE)
    return bad_csum("directory block");
  if (ext4_crc(inode_seed(dir->data, dir->ino, dir->inode.generation), blk.data(),
               blk.size() - sizeof(dir_tail)) != t->checksum)
    return bad_csum("directory block");
  return VORN_ERR_NONE;
}

vorn_err_t invalid_dir_entry() {
  return vorn_error(VORN_ERR_BAD_FS, N_("invalid directory entry"));
}

// Calls hook for each used entry of the directory; *stopped tells whether the
// hook ended the listing. Each directory block is read (and its checksum
// checked) once; an entry's head and name lie inside one block, while its
// record length may lead anywhere further on.
vorn_err_t list_dir(vorn_ext2_node *dir, vorn_pathwalk_iterate_dir_hook_t hook, void *hook_data,
                    bool *stopped) {
  *stopped = false;
  VORN_TRY(load_inode(dir));
  if (dir->inode.flags & INODE_FLAG_ENCRYPT)
    return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("directory is encrypted"));
  vorn_ext2_data *d = dir->data;
  const unsigned lb = d->log_block_size;
  const uint64_t size = dir->inode.size;
  const uint64_t bs = block_size(d);
  vorn::heap_ptr<char> block((char *)vorn_malloc((vorn_size_t)bs));
  if (!block)
    return VORN_ERR_OUT_OF_MEMORY;
  uint64_t cached = UINT64_MAX;
  vorn::bytes blk;
  for (uint64_t pos = 0; pos < size;) {
    const uint64_t b = pos >> lb;
    if (b != cached) {
      const uint64_t start = b << lb;
      const vorn_size_t len = (vorn_size_t)(size - start < bs ? size - start : bs);
      cached = UINT64_MAX;
      VORN_TRY(read_range(dir, start, len, block.get(), nullptr, nullptr));
      blk = vorn::bytes(block.get(), len);
      VORN_TRY(check_dir_block(dir, blk, b));
      cached = b;
    }
    vorn::reader r(blk);
    const dir_entry_head *head = r.seek((vorn_size_t)(pos & (bs - 1))) ? r.read<dir_entry_head>()
                                                                      : nullptr;
    if (!head)
      return invalid_dir_entry();
    const uint16_t rec_len = head->rec_len;
    if (rec_len == 0)
      return VORN_ERR_NONE;
    if (rec_len < sizeof(*head))
      return invalid_dir_entry();
    pos += rec_len;
    if (head->inode == 0 || head->name_len == 0)
      continue;
    vorn::bytes raw;
    if (!r.take(head->name_len, &raw))
      return invalid_dir_entry();
    char name[256];
    vorn_memmove(name, raw.data(), raw.size());
    name[raw.size()] = 0;
    vorn::heap_ptr<vorn_ext2_node> n(new_node(d, head->inode));
    if (!n)
      return VORN_ERR_OUT_OF_MEMORY;
    vorn_pathwalk_filetype_t type;
    switch (head->file_type) {
      case FT_REGULAR:
        type = PATHWALK_TYPE_REGULAR;
        break;
      case FT_DIRECTORY:
        type = PATHWALK_TYPE_DIRECTORY;
        break;
      case FT_SYMLINK:
        type = PATHWALK_TYPE_SYMLINK;
        break;
      case 0:
        // No type in the entry (no filetype feature): the inode tells.
        VORN_TRY(load_inode(n.get()));
        type = type_of_mode(n->inode.mode);
        break;
      default:
        type = PATHWALK_TYPE_UNKNOWN;
        break;
    }
    if (hook(name, type, as_walk(n.release()), hook_data)) {
      *stopped = true;
      return VORN_ERR_NONE;
    }
  }
  return VORN_ERR_NONE;
}

// The walk's form of list_dir: 1 when the hook stopped the listing, 0 at its
// end, -1 on an error (recorded).
int iterate_dir(vorn_pathwalk_node_t dirnode, vorn_pathwalk_iterate_dir_hook_t hook,
                void *hook_data) {
  bool stopped = false;
  if (list_dir(as_ext2(dirnode), hook, hook_data, &stopped))
    return -1;
  return stopped ? 1 : 0;
}

// The link target as an owned string, or null with the error set.
char *read_symlink(vorn_pathwalk_node_t node) {
  vorn_ext2_node *n = as_ext2(node);
  if (load_inode(n))
    return nullptr;
  if (n->inode.flags & INODE_FLAG_ENCRYPT) {
    vorn_set_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("symlink is encrypted"));
    return nullptr;
  }
  const uint32_t size = n->inode.size;
  if (size < FAST_LINK_LIMIT)
    return vorn_strndup((const char *)n->inode.block.raw, size);
  // A slow link's target fills at most its one block.
  if (size > block_size(n->data)) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("invalid symbolic link size %u"), size);
    return nullptr;
  }
  vorn::heap_ptr<char> target((char *)vorn_malloc((vorn_size_t)size + 1));
  if (!target)
    return nullptr;
  if (read_data(n, size, 0, size, target.get(), nullptr, nullptr) < 0)
    return nullptr;
  target[size] = 0;
  return target.release();
}

// With metadata checksums: checks the whole superblock's checksum and sets
// the seed of every other checksum. False with the error set.
bool check_super(vorn_disk_t disk, vorn_ext2_data *d) {
  vorn::heap_ptr<uint8_t> raw((uint8_t *)vorn_malloc(SUPERBLOCK_SIZE));
  if (!raw || vorn_disk_read(disk, SUPERBLOCK_SECTOR, 0, SUPERBLOCK_SIZE, raw.get()))
    return false;
  const vorn::bytes sb(raw.get(), SUPERBLOCK_SIZE);
  uint8_t type = 0;
  const le32 *stored = sb.at<le32>(SB_CHECKSUM_OFF);
  if (!sb.byte_at(SB_CHECKSUM_TYPE_OFF, &type) || type != CHECKSUM_TYPE_CRC32C || !stored) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("unsupported ext4 checksum type %u"), (unsigned)type);
    return false;
  }
  if (ext4_crc(~0u, raw.get(), SB_CHECKSUM_OFF) != *stored) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("ext4 %s checksum mismatch"), "superblock");
    return false;
  }
  d->csum = true;
  if (d->sb.feature_incompat & INCOMPAT_CSUM_SEED)
    d->csum_seed = *sb.at<le32>(SB_CHECKSUM_SEED_OFF);
  else
    d->csum_seed = ext4_crc(~0u, d->sb.uuid, sizeof(d->sb.uuid));
  return true;
}

// Reads and checks the superblock and the root inode.
vorn_ext2_data *mount(vorn_disk_t disk) {
  unique_mount d((vorn_ext2_data *)vorn_zalloc(sizeof(vorn_ext2_data)));
  if (!d)
    return nullptr;
  vorn_err_t err = vorn_disk_read(disk, SUPERBLOCK_SECTOR, 0, sizeof(d->sb), &d->sb);
  if (err) {
    if (err == VORN_ERR_OUT_OF_RANGE)
      vorn_set_error(VORN_ERR_BAD_FS, N_("not an ext2 filesystem"));
    return nullptr;
  }
  const ext2_super &sb = d->sb;
  if (sb.magic != EXT2_MAGIC || sb.log_block_size >= MAX_LOG_BLOCK_SIZE ||
      sb.inodes_per_group == 0) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("not an ext2 filesystem"));
    return nullptr;
  }
  d->log_block_size = 10 + sb.log_block_size;
  d->inode_size = REVISION_0_INODE_SIZE;
  d->log_desc_size = 5;
  if (sb.revision >= 1) {
    d->inode_size = sb.inode_size;
    if (d->inode_size == 0 || d->inode_size > block_size(d.get())) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("not an ext2 filesystem"));
      return nullptr;
    }
    if (sb.feature_incompat & ~INCOMPAT_SUPPORTED) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("filesystem has unsupported incompatible features"));
      return nullptr;
    }
    const uint16_t ds = sb.desc_size;
    if ((sb.feature_incompat & INCOMPAT_64BIT) && ds != 0 && (ds & (ds - 1)) == 0 &&
        (ds & 0x1fe0))
      d->log_desc_size = (unsigned)__builtin_ctz(ds);
    if ((sb.feature_ro_compat & RO_COMPAT_METADATA_CSUM) && !check_super(disk, d.get()))
      return nullptr;
  }
  d->disk = disk;
  d->root.data = d.get();
  d->root.ino = ROOT_INODE;
  err = read_inode(d.get(), ROOT_INODE, &d->root.inode);
  if (err) {
    if (err == VORN_ERR_OUT_OF_RANGE)
      vorn_set_error(VORN_ERR_BAD_FS, N_("not an ext2 filesystem"));
    return nullptr;
  }
  d->root.inode_read = true;
  return d.release();
}

// Mounts the device's disk; a network device is no ext2 volume.
vorn_ext2_data *mount_device(vorn_device_t device) {
  if (!device->disk) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("not an ext2 filesystem"));
    return nullptr;
  }
  return mount(device->disk);
}

// Frees a node found by the walk unless it is the mount's root.
void release_node(vorn_ext2_data *d, vorn_ext2_node *n) {
  if (n && n != &d->root)
    vorn_free(n);
}

struct dir_ctx {
  vorn_fs_dir_hook_t hook;
  void *hook_data;
};

// Turns a walk entry into a listing entry with the time from its inode.
int dir_entry_hook(const char *name, vorn_pathwalk_filetype_t type, vorn_pathwalk_node_t node,
                   void *data) {
  dir_ctx *ctx = (dir_ctx *)data;
  vorn_ext2_node *n = as_ext2(node);
  vorn_dirhook_info info = {};
  info.dir = (type & ~PATHWALK_CASE_INSENSITIVE) == PATHWALK_TYPE_DIRECTORY;
  // The time is extra: an entry whose inode cannot be read is still listed,
  // and that failure leaves no error behind.
  bool have_inode;
  {
    vorn::error_guard keep;
    have_inode = load_inode(n) == VORN_ERR_NONE;
  }
  if (have_inode) {
    info.mtimeset = 1;
    info.mtime = (int32_t)n->inode.modify_time.get();
  }
  vorn_free(n);
  return ctx->hook(name, &info, ctx->hook_data);
}

vorn_err_t ext2_dir(vorn_device_t device, const char *path, vorn_fs_dir_hook_t hook,
                    void *hook_data) {
  vorn::module_ref ref(my_mod);
  unique_mount d(mount_device(device));
  if (!d)
    return vorn_errno;
  vorn_pathwalk_node_t found = nullptr;
  VORN_TRY(vorn_pathwalk_find_file(path, as_walk(&d->root), &found, iterate_dir, read_symlink,
                                   PATHWALK_TYPE_DIRECTORY));
  vorn_ext2_node *dir = as_ext2(found);
  dir_ctx ctx = {hook, hook_data};
  bool stopped = false;
  vorn_err_t err = list_dir(dir, dir_entry_hook, &ctx, &stopped);
  release_node(d.get(), dir);
  return err;
}

vorn_err_t ext2_open(vorn_file_t file, const char *name) {
  vorn::module_ref ref(my_mod);
  unique_mount d(mount_device(file->device));
  if (!d)
    return vorn_errno;
  vorn_pathwalk_node_t found = nullptr;
  VORN_TRY(vorn_pathwalk_find_file(name, as_walk(&d->root), &found, iterate_dir, read_symlink,
                                   PATHWALK_TYPE_REGULAR));
  vorn_ext2_node *n = as_ext2(found);
  vorn_err_t err = load_inode(n);
  if (!err && (n->inode.flags & INODE_FLAG_ENCRYPT))
    err = vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("file is encrypted"));
  if (!err) {
    d->file = *n;
    d->inode = &d->file;
  }
  release_node(d.get(), n);
  if (err)
    return err;
  // The open file keeps the mount and a module reference until it is closed.
  vorn_dl_ref(my_mod);
  file->size = node_size(d->inode);
  file->offset = 0;
  file->data = d.release();
  return VORN_ERR_NONE;
}

vorn_ssize_t ext2_read(vorn_file_t file, char *buf, vorn_size_t len) {
  vorn_ext2_data *d = (vorn_ext2_data *)file->data;
  return read_data(d->inode, node_size(d->inode), file->offset, len, buf, file->read_hook,
                   file->read_hook_data);
}

vorn_err_t ext2_close(vorn_file_t file) {
  unmount((vorn_ext2_data *)file->data);
  file->data = nullptr;
  vorn_dl_unref(my_mod);
  return VORN_ERR_NONE;
}

vorn_err_t ext2_label(vorn_device_t device, char **label) {
  vorn::module_ref ref(my_mod);
  *label = nullptr;
  unique_mount d(mount_device(device));
  if (!d)
    return vorn_errno;
  *label = vorn_strndup(d->sb.volume_name, sizeof(d->sb.volume_name));
  return *label ? VORN_ERR_NONE : vorn_errno;
}

vorn_err_t ext2_uuid(vorn_device_t device, char **uuid) {
  vorn::module_ref ref(my_mod);
  *uuid = nullptr;
  unique_mount d(mount_device(device));
  if (!d)
    return vorn_errno;
  *uuid = vorn::format_uuid(d->sb.uuid);
  return *uuid ? VORN_ERR_NONE : vorn_errno;
}

vorn_err_t ext2_mtime(vorn_device_t device, int32_t *timebuf) {
  vorn::module_ref ref(my_mod);
  *timebuf = 0;
  unique_mount d(mount_device(device));
  if (!d)
    return vorn_errno;
  *timebuf = (int32_t)d->sb.write_time.get();
  return VORN_ERR_NONE;
}

struct vorn_fs ext2_fs = {
    .next = nullptr,
    .prev = nullptr,
    .name = "ext2",
    .fs_dir = ext2_dir,
    .fs_open = ext2_open,
    .fs_read = ext2_read,
    .fs_close = ext2_close,
    .fs_label = ext2_label,
    .fs_uuid = ext2_uuid,
    .fs_mtime = ext2_mtime,
};

}  // namespace

VORN_MOD_INIT(ext2) {
  my_mod = mod;
  vorn_fs_register(&ext2_fs);
}

VORN_MOD_FINI(ext2) { vorn_fs_unregister(&ext2_fs); }
