// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only XFS ("xfs"), versions 4 and 5 (metadata checksums): short-form,
// block, leaf and node directories, files mapped by extent lists or block-map
// B+trees, and symbolic links. Every operation mounts afresh from the
// superblock; an open file keeps its mount until it is closed.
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

using vorn::be16;
using vorn::be32;
using vorn::be64;
using vorn::le32;

// The superblock up to the incompatible feature flags.
struct xfs_sb {
  be32 magic;
  be32 blocksize;
  be64 dblocks;
  be64 rblocks;
  be64 rextents;
  uint8_t uuid[16];
  be64 logstart;
  be64 rootino;
  be64 rbmino;
  be64 rsumino;
  be32 rextsize;
  be32 agblocks;
  be32 agcount;
  be32 rbmblocks;
  be32 logblocks;
  be16 versionnum;
  be16 sectsize;
  be16 inodesize;
  be16 inopblock;
  char fname[12];
  uint8_t blocklog;
  uint8_t sectlog;
  uint8_t inodelog;
  uint8_t inopblog;
  uint8_t agblklog;
  uint8_t rextslog;
  uint8_t inprogress;
  uint8_t imax_pct;
  be64 icount;
  be64 ifree;
  be64 fdblocks;
  be64 frextents;
  be64 uquotino;
  be64 gquotino;
  be16 qflags;
  uint8_t flags;
  uint8_t shared_vn;
  be32 inoalignmt;
  be32 unit;
  be32 width;
  uint8_t dirblklog;
  uint8_t logsectlog;
  be16 logsectsize;
  be32 logsunit;
  be32 features2;
  be32 bad_features2;
  be32 features_compat;
  be32 features_ro_compat;
  be32 features_incompat;
  be32 features_log_incompat;
};
static_assert(sizeof(xfs_sb) == 224, "XFS superblock size");
// Version 5 metadata carries a CRC-32C of its block (the field itself taken as
// zero), stored little-endian, at a fixed offset per block type.
constexpr vorn_size_t SB_CRC_OFF = 224;      // over the superblock's sector
constexpr vorn_size_t INODE_CRC_OFF = 100;   // over the whole inode
constexpr vorn_size_t BMBT_CRC_OFF = 64;     // over the B+tree block
constexpr vorn_size_t DIR3_CRC_OFF = 4;      // over the directory block
constexpr vorn_size_t SYMLINK_CRC_OFF = 12;  // over the link's extent
constexpr vorn_size_t MIN_SECTLOG = 9;
constexpr vorn_size_t MAX_SECTLOG = 15;
static_assert(offsetof(xfs_sb, uuid) == 32 && offsetof(xfs_sb, rootino) == 56 &&
                  offsetof(xfs_sb, agblocks) == 84 && offsetof(xfs_sb, agcount) == 88 &&
                  offsetof(xfs_sb, versionnum) == 100 && offsetof(xfs_sb, fname) == 108 &&
                  offsetof(xfs_sb, blocklog) == 120 && offsetof(xfs_sb, inodelog) == 122 &&
                  offsetof(xfs_sb, inopblog) == 123 && offsetof(xfs_sb, agblklog) == 124 &&
                  offsetof(xfs_sb, dirblklog) == 192 && offsetof(xfs_sb, features2) == 200 &&
                  offsetof(xfs_sb, features_incompat) == 216,
              "XFS superblock layout");

// The inode core; the version 3 part (from crc on) exists only in version 3 inodes.
struct xfs_dinode {
  be16 magic;
  be16 mode;
  uint8_t version;
  uint8_t format;
  be16 onlink;
  be32 uid;
  be32 gid;
  be32 nlink;
  be16 projid_lo;
  be16 projid_hi;
  uint8_t pad[6];
  be16 flushiter;
  be64 atime;
  be64 mtime;
  be64 ctime;
  be64 size;
  be64 nblocks;
  be32 extsize;
  be32 nextents;
  be16 anextents;
  uint8_t forkoff;  // attribute fork offset in 8-byte units; 0: none
  uint8_t aformat;
  be32 dmevmask;
  be16 dmstate;
  be16 flags;
  be32 gen;
  be32 next_unlinked;
  be32 crc;
  be64 changecount;
  be64 lsn;
  be64 flags2;
  be32 cowextsize;
  uint8_t pad2[12];
  be64 crtime;
  be64 ino;
  uint8_t uuid[16];
};
static_assert(sizeof(xfs_dinode) == 176, "XFS inode core size");
static_assert(offsetof(xfs_dinode, mtime) == 40 && offsetof(xfs_dinode, size) == 56 &&
                  offsetof(xfs_dinode, nextents) == 76 && offsetof(xfs_dinode, forkoff) == 82 &&
                  offsetof(xfs_dinode, crc) == 100 && offsetof(xfs_dinode, flags2) == 120,
              "XFS inode core layout");
constexpr vorn_size_t DFORK_V2 = 100;  // data fork of inode versions 1 and 2
constexpr vorn_size_t DFORK_V3 = sizeof(xfs_dinode);

// Header of a block-map B+tree block; version 5 adds 48 bytes of owner and
// checksum fields before the keys or records.
struct xfs_btree_lblock {
  be32 magic;
  be16 level;
  be16 numrecs;
  be64 leftsib;
  be64 rightsib;
};
static_assert(sizeof(xfs_btree_lblock) == 24, "XFS long B+tree block header size");
constexpr vorn_size_t BMBT_HDR_V4 = 24;
constexpr vorn_size_t BMBT_HDR_V5 = 72;

// Root of the block-map B+tree in the inode's data fork.
struct xfs_bmdr_block {
  be16 level;
  be16 numrecs;
};
static_assert(sizeof(xfs_bmdr_block) == 4, "XFS in-inode B+tree root size");

struct xfs_bmbt_rec {
  be64 l0;
  be64 l1;
};
static_assert(sizeof(xfs_bmbt_rec) == 16, "XFS extent record size");

// The count and stale count at the very end of a single-block directory.
struct xfs_dir2_block_tail {
  be32 count;
  be32 stale;
};
static_assert(sizeof(xfs_dir2_block_tail) == 8, "XFS directory block tail size");
constexpr vorn_size_t DIR_HDR_V4 = 16;  // magic and three best-free records
constexpr vorn_size_t DIR_HDR_V5 = 64;  // with checksum, owner and padding

// Header of each remote symbolic-link block on version 5 volumes.
struct xfs_dsymlink_hdr {
  be32 magic;
  be32 offset;
  be32 bytes;
  be32 crc;
  uint8_t uuid[16];
  be64 owner;
  be64 blkno;
  be64 lsn;
};
static_assert(sizeof(xfs_dsymlink_hdr) == 56, "XFS symbolic link block header size");

constexpr uint32_t SB_MAGIC = 0x58465342;         // "XFSB"
constexpr uint16_t INODE_MAGIC = 0x494e;          // "IN"
constexpr uint32_t BMAP_MAGIC = 0x424d4150;       // "BMAP"
constexpr uint32_t BMAP_CRC_MAGIC = 0x424d4133;   // "BMA3"
constexpr uint32_t DIR2_BLOCK_MAGIC = 0x58443242;  // "XD2B"
constexpr uint32_t DIR2_DATA_MAGIC = 0x58443244;   // "XD2D"
constexpr uint32_t DIR3_BLOCK_MAGIC = 0x58444233;  // "XDB3"
constexpr uint32_t DIR3_DATA_MAGIC = 0x58444433;   // "XDD3"
constexpr uint32_t SYMLINK_MAGIC = 0x58534c4d;     // "XSLM"

constexpr uint16_t VERSION_NUMBITS = 0x000f;
constexpr uint16_t VERSION_SHAREDBIT = 0x0200;
constexpr uint16_t VERSION_DIRV2BIT = 0x2000;
constexpr uint16_t VERSION_BORGBIT = 0x4000;
constexpr uint16_t VERSION_MOREBITSBIT = 0x8000;
constexpr uint32_t FEAT2_LAZYSBCOUNT = 0x2;
constexpr uint32_t FEAT2_ATTR2 = 0x8;
constexpr uint32_t FEAT2_PROJID32 = 0x80;
constexpr uint32_t FEAT2_FTYPE = 0x200;
constexpr uint32_t FEAT2_KNOWN = FEAT2_LAZYSBCOUNT | FEAT2_ATTR2 | FEAT2_PROJID32 | FEAT2_FTYPE;
constexpr uint32_t INCOMPAT_FTYPE = 0x1;
constexpr uint32_t INCOMPAT_SPINODES = 0x2;
constexpr uint32_t INCOMPAT_META_UUID = 0x4;
// Large timestamps change only the inode's time fields, which are decoded below.
constexpr uint32_t INCOMPAT_BIGTIME = 0x8;
constexpr uint32_t INCOMPAT_KNOWN =
    INCOMPAT_FTYPE | INCOMPAT_SPINODES | INCOMPAT_META_UUID | INCOMPAT_BIGTIME;
constexpr uint64_t DIFLAG2_BIGTIME = 0x8;
// A large timestamp counts nanoseconds from 2^31 seconds before 1970.
constexpr uint64_t BIGTIME_EPOCH_OFFSET = 1ULL << 31;

enum : uint8_t { FMT_LOCAL = 1, FMT_EXTENTS = 2, FMT_BTREE = 3 };
constexpr uint16_t MODE_FMT = 0xf000;
constexpr uint16_t MODE_DIR = 0x4000;
constexpr uint16_t MODE_LNK = 0xa000;
constexpr uint16_t MODE_REG = 0x8000;

// The largest block (and directory block) the format allows: 64 KiB.
constexpr unsigned MAX_BLOCKLOG = 16;
constexpr unsigned MIN_INODELOG = 8;
constexpr unsigned MAX_INODELOG = 11;
// Directory entries live in the first 32 GiB of a directory; its leaf and
// free-space index blocks follow above.
constexpr uint64_t DIR_DATA_SPACE = 1ULL << 35;
// Deeper than any block map of 2^54 file blocks can be.
constexpr unsigned MAX_BMBT_LEVELS = 16;
// A symbolic link target is at most this long.
constexpr uint64_t SYMLINK_MAXLEN = 1024;

// Mount record.
struct vorn_xfs_data {
  xfs_sb sb;
  vorn_disk_t disk;
  unsigned blocklog;
  unsigned dirblklog;  // log2 of filesystem blocks per directory block
  unsigned inodelog;
  unsigned inopblog;
  unsigned agblklog;
  uint32_t agblocks;
  uint32_t agcount;
  uint64_t max_blocks;  // no volume holds more blocks than this
  bool has_ftype;
  bool has_crc;
};

// A pathwalk node: one inode of a mount. The inode's bytes follow the record
// in the same allocation, so the walk frees a node with one vorn_free.
struct vorn_xfs_node {
  vorn_xfs_data *data;
  uint64_t ino;
  bool inode_read;
};

// An open file: the mount and the file's node.
struct xfs_open_file {
  vorn_xfs_data *data;
  vorn_xfs_node *node;
};

vorn_dl_t my_mod;

vorn_pathwalk_node_t as_walk(vorn_xfs_node *n) { return (vorn_pathwalk_node_t)(void *)n; }
vorn_xfs_node *as_xfs(vorn_pathwalk_node_t n) { return (vorn_xfs_node *)(void *)n; }

vorn_size_t inode_size(const vorn_xfs_data *data) { return (vorn_size_t)1 << data->inodelog; }
uint64_t block_size(const vorn_xfs_data *data) { return (uint64_t)1 << data->blocklog; }
vorn_size_t dir_block_size(const vorn_xfs_data *data) {
  return (vorn_size_t)1 << (data->blocklog + data->dirblklog);
}

uint8_t *inode_bytes(vorn_xfs_node *n) { return (uint8_t *)(n + 1); }
const xfs_dinode *dinode(vorn_xfs_node *n) { return (const xfs_dinode *)(void *)inode_bytes(n); }

vorn_err_t not_xfs() { return vorn_error(VORN_ERR_BAD_FS, N_("not a XFS filesystem")); }
vorn_err_t corrupt_dir() { return vorn_error(VORN_ERR_BAD_FS, N_("corrupt XFS directory")); }

// True when the CRC-32C of block, with the four bytes at off taken as zero,
// equals the little-endian value stored there.
bool crc_ok(vorn::bytes block, vorn_size_t off) {
  const le32 *stored = block.at<le32>(off);
  if (!stored)
    return false;
  static const uint8_t zero[4] = {};
  uint32_t c = vorn_getcrc32c(0, block.data(), off);
  c = vorn_getcrc32c(c, zero, sizeof(zero));
  c = vorn_getcrc32c(c, block.data() + off + 4, block.size() - off - 4);
  return c == stored->get();
}

// A version 5 metadata block whose checksum does not match: damage that must
// not be read as good data.
vorn_err_t bad_crc(const char *what) {
  return vorn_error(VORN_ERR_BAD_FS, N_("XFS %s checksum mismatch"), what);
}

vorn_xfs_node *new_node(vorn_xfs_data *data, uint64_t ino) {
  vorn_xfs_node *n = (vorn_xfs_node *)vorn_malloc(sizeof(vorn_xfs_node) + inode_size(data));
  if (!n)
    return nullptr;
  n->data = data;
  n->ino = ino;
  n->inode_read = false;
  return n;
}

// Reads inode ino into the node and checks its magic, version and fork offset.
vorn_err_t read_inode(vorn_xfs_node *node) {
  vorn_xfs_data *data = node->data;
  const uint64_t ino = node->ino;
  const unsigned shift = data->agblklog + data->inopblog;
  const uint64_t ag = ino >> shift;
  const uint64_t agbno = (ino & ((1ULL << shift) - 1)) >> data->inopblog;
  const unsigned offset = (unsigned)((ino & ((1ULL << data->inopblog) - 1)) << data->inodelog);
  if (ag >= data->agcount || agbno >= data->agblocks)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid XFS inode number %llu"),
                      (unsigned long long)ino);
  // The mount checked that every block of the volume, in sectors, fits in 64 bits.
  const uint64_t sector = (ag * data->agblocks + agbno) << (data->blocklog - VORN_DISK_SECTOR_BITS);
  vorn_dprintf("xfs", "Reading inode (%lu) - %lu, %d\n", (unsigned long)ino,
               (unsigned long)sector, (int)offset);
  VORN_TRY(vorn_disk_read(data->disk, sector, offset, inode_size(data), inode_bytes(node)));

  const xfs_dinode *di = dinode(node);
  if (di->magic != INODE_MAGIC)
    return vorn_error(VORN_ERR_BAD_FS, N_("not a correct XFS inode"));
  // Version 5 volumes hold only version 3 inodes; older ones versions 1 and 2.
  bool good_version = data->has_crc ? di->version == 3 : di->version == 1 || di->version == 2;
  vorn_size_t fork = di->version == 3 ? DFORK_V3 : DFORK_V2;
  if (!good_version || fork >= inode_size(data) ||
      (vorn_size_t)di->forkoff * 8 > inode_size(data) - fork)
    return vorn_error(VORN_ERR_BAD_FS, N_("not a correct XFS inode"));
  if (data->has_crc && !crc_ok(vorn::bytes(inode_bytes(node), inode_size(data)), INODE_CRC_OFF))
    return bad_crc("inode");
  node->inode_read = true;
  return VORN_ERR_NONE;
}

// The data fork of a read inode.
vorn::bytes data_fork(vorn_xfs_node *node) {
  const xfs_dinode *di = dinode(node);
  vorn_size_t start = di->version == 3 ? DFORK_V3 : DFORK_V2;
  vorn_size_t len = di->forkoff ? (vorn_size_t)di->forkoff * 8 : inode_size(node->data) - start;
  return vorn::bytes(inode_bytes(node) + start, len);
}

// The modification time in Unix seconds, clamped to what 32 bits hold.
int32_t inode_mtime(vorn_xfs_node *node) {
  const xfs_dinode *di = dinode(node);
  uint64_t raw = di->mtime;
  int64_t secs;
  if (di->version == 3 && (di->flags2 & DIFLAG2_BIGTIME))
    secs = (int64_t)(raw / 1000000000ULL) - (int64_t)BIGTIME_EPOCH_OFFSET;
  else
    secs = (int32_t)(uint32_t)(raw >> 32);
  if (secs > INT32_MAX)
    return INT32_MAX;
  if (secs < INT32_MIN)
    return INT32_MIN;
  return (int32_t)secs;
}

vorn_pathwalk_filetype_t inode_type(vorn_xfs_node *node) {
  switch (dinode(node)->mode & MODE_FMT) {
    case MODE_DIR:
      return PATHWALK_TYPE_DIRECTORY;
    case MODE_LNK:
      return PATHWALK_TYPE_SYMLINK;
    case MODE_REG:
      return PATHWALK_TYPE_REGULAR;
    default:
      return PATHWALK_TYPE_UNKNOWN;
  }
}

// ---- block mapping ---------------------------------------------------------

struct extent {
  uint64_t offset;  // first file block
  uint64_t block;   // first filesystem block (group << agblklog | block in group)
  uint64_t count;
  bool unwritten;
};

extent decode_extent(const xfs_bmbt_rec &rec) {
  uint64_t l0 = rec.l0, l1 = rec.l1;
  extent e;
  e.unwritten = (l0 >> 63) != 0;
  e.offset = (l0 & ((1ULL << 63) - 1)) >> 9;
  e.block = (l0 & 0x1ff) << 43 | l1 >> 21;
  e.count = l1 & ((1ULL << 21) - 1);
  return e;
}

// From the asked file block on: `count` blocks that either read as zeros
// (a hole or an unwritten extent) or lie at consecutive linear blocks from
// `block` on.
struct run {
  uint64_t count;
  uint64_t block;
  bool zero;
};

// The linear block of filesystem block fsb, checking that count blocks from
// it stay inside its allocation group.
vorn_err_t to_linear(const vorn_xfs_data *data, uint64_t fsb, uint64_t count, uint64_t *linear) {
  uint64_t ag = fsb >> data->agblklog;
  uint64_t agbno = fsb & ((1ULL << data->agblklog) - 1);
  if (ag >= data->agcount || agbno >= data->agblocks || count > data->agblocks - agbno)
    return vorn_error(VORN_ERR_BAD_FS, N_("XFS block %llu out of range"),
                      (unsigned long long)fsb);
  *linear = ag * data->agblocks + agbno;
  return VORN_ERR_NONE;
}

// Finds file block fb among extent records sorted by file offset; blocks at
// or beyond `bound` belong to later records elsewhere in the tree.
vorn_err_t search_extents(const vorn_xfs_data *data, vorn::record_array<xfs_bmbt_rec> recs,
                          uint64_t fb, uint64_t bound, run *r) {
  const uint64_t n = recs.size();
  // lo: how many records start at or before fb.
  uint64_t lo = 0, hi = n;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (decode_extent(*recs.at(mid)).offset <= fb)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo > 0) {
    extent e = decode_extent(*recs.at(lo - 1));
    uint64_t into = fb - e.offset;
    if (into < e.count) {
      r->count = e.count - into;
      r->zero = e.unwritten;
      r->block = 0;
      if (!e.unwritten) {
        uint64_t start;
        VORN_TRY(to_linear(data, e.block, e.count, &start));
        r->block = start + into;
      }
      return VORN_ERR_NONE;
    }
  }
  uint64_t next = bound;
  if (lo < n) {
    uint64_t off = decode_extent(*recs.at(lo)).offset;
    if (off < next)
      next = off;
  }
  r->count = next - fb;  // next > fb: every record counted in lo starts at or before fb
  r->block = 0;
  r->zero = true;
  return VORN_ERR_NONE;
}

// How many of the keys are not above fb.
uint64_t keys_not_above(vorn::record_array<be64> keys, uint64_t fb) {
  uint64_t lo = 0, hi = keys.size();
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (keys.at(mid)->get() <= fb)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

vorn_err_t bad_bmap_node() {
  return vorn_error(VORN_ERR_BAD_FS, N_("not a correct XFS BMAP node"));
}

// The numrecs keys and pointers of a B+tree node in b: the keys from byte 0,
// the pointers after room for maxrecs keys.
bool node_arrays(vorn::bytes b, uint64_t numrecs, uint64_t maxrecs, vorn::record_array<be64> *keys,
                 vorn::record_array<be64> *ptrs) {
  return numrecs <= maxrecs && vorn::array_of(b, 0, numrecs, keys) &&
         vorn::array_of(b, maxrecs * sizeof(be64), numrecs, ptrs);
}

// Walks the block-map B+tree from its root in the data fork down to the leaf
// that holds file block fb.
vorn_err_t map_btree(vorn_xfs_node *node, uint64_t fb, run *r) {
  vorn_xfs_data *data = node->data;
  const vorn::bytes fork = data_fork(node);
  const xfs_bmdr_block *root = fork.at<xfs_bmdr_block>(0);
  if (!root)
    return bad_bmap_node();
  const vorn::bytes root_recs = fork.from(sizeof(xfs_bmdr_block));
  const uint64_t root_max = root_recs.size() / 16;
  unsigned level = root->level;
  vorn::record_array<be64> keys, ptrs;
  if (level == 0 || level > MAX_BMBT_LEVELS ||
      !node_arrays(root_recs, root->numrecs, root_max, &keys, &ptrs))
    return bad_bmap_node();

  const vorn_size_t bs = (vorn_size_t)block_size(data);
  const vorn_size_t hdr = data->has_crc ? BMBT_HDR_V5 : BMBT_HDR_V4;
  const uint64_t block_max = (bs - hdr) / 16;
  vorn::heap_ptr<uint8_t> blk((uint8_t *)vorn_malloc(bs));
  if (!blk)
    return vorn_errno;
  const vorn::bytes block(blk.get(), bs);

  uint64_t bound = UINT64_MAX;
  // Each step goes down one level, so the walk ends after at most `level` reads.
  for (;;) {
    const uint64_t n = keys.size();
    uint64_t i = keys_not_above(keys, fb);
    if (i == 0) {
      uint64_t next = n > 0 ? keys.at(0)->get() : bound;
      if (next > bound)
        next = bound;
      r->count = next - fb;
      r->block = 0;
      r->zero = true;
      return VORN_ERR_NONE;
    }
    if (i < n) {
      uint64_t k = keys.at(i)->get();
      if (k < bound)
        bound = k;
    }
    uint64_t child;
    VORN_TRY(to_linear(data, ptrs.at(i - 1)->get(), 1, &child));
    VORN_TRY(vorn_disk_read(data->disk, child << (data->blocklog - VORN_DISK_SECTOR_BITS), 0, bs,
                            blk.get()));
    const xfs_btree_lblock *h = block.at<xfs_btree_lblock>(0);
    if (h->magic != (data->has_crc ? BMAP_CRC_MAGIC : BMAP_MAGIC))
      return bad_bmap_node();
    if (data->has_crc && !crc_ok(block, BMBT_CRC_OFF))
      return bad_crc("BMAP node");
    if (h->level + 1U != level || h->numrecs > block_max)
      return bad_bmap_node();
    level = h->level;
    const vorn::bytes recs = block.from(hdr);
    if (level == 0) {
      vorn::record_array<xfs_bmbt_rec> leaf;
      if (!vorn::array_of(recs, 0, h->numrecs, &leaf))
        return bad_bmap_node();
      return search_extents(data, leaf, fb, bound, r);
    }
    if (!node_arrays(recs, h->numrecs, block_max, &keys, &ptrs))
      return bad_bmap_node();
  }
}

// The run of file block fb of an extent-list or B+tree inode.
vorn_err_t map_block(vorn_xfs_node *node, uint64_t fb, run *r) {
  const xfs_dinode *di = dinode(node);
  switch (di->format) {
    case FMT_EXTENTS: {
      vorn::record_array<xfs_bmbt_rec> recs;
      if (!vorn::array_of(data_fork(node), 0, di->nextents, &recs))
        return vorn_error(VORN_ERR_BAD_FS, N_("invalid XFS extent count %llu"),
                          (unsigned long long)di->nextents.get());
      return search_extents(node->data, recs, fb, UINT64_MAX, r);
    }
    case FMT_BTREE:
      return map_btree(node, fb, r);
    default:
      return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("XFS does not support inode format %d yet"),
                        (int)di->format);
  }
}

// The run of file block fb for the shared block reader.
vorn_err_t map_run(vorn_pathwalk_node_t node, uint64_t fb, vorn_pathwalk_run *out) {
  run r;
  VORN_TRY(map_block(as_xfs(node), fb, &r));
  out->block = r.block;
  out->count = r.count;
  out->zero = r.zero;
  return VORN_ERR_NONE;
}

// Reads exactly len bytes at pos of the node's data (the caller keeps them
// inside the data); holes and unwritten extents read as zeros. Runs of
// consecutive blocks go to the disk in one request.
vorn_err_t read_range(vorn_xfs_node *node, uint64_t pos, vorn_size_t len, char *buf,
                      vorn_disk_read_hook_t hook, void *hook_data) {
  return vorn_pathwalk_read_runs(node->data->disk, as_walk(node), hook, hook_data, pos, len, buf,
                                 map_run, node->data->blocklog);
}

// Reads len bytes at pos of the node's data, of which the first filesize bytes
// count. Returns the bytes read or -1.
vorn_ssize_t read_data(vorn_xfs_node *node, uint64_t pos, vorn_size_t len, char *buf,
                       vorn_disk_read_hook_t hook, void *hook_data, uint64_t filesize) {
  if (pos > filesize) {
    vorn_set_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read past the end of file"));
    return -1;
  }
  if (len > filesize - pos)
    len = (vorn_size_t)(filesize - pos);
  if (read_range(node, pos, len, buf, hook, hook_data))
    return -1;
  return (vorn_ssize_t)len;
}

// ---- directories -----------------------------------------------------------

// A listing in progress: every function below returns an error, and sets
// `stopped` when the hook asked to end the listing.
struct iter_ctx {
  vorn_pathwalk_iterate_dir_hook_t hook;
  void *hook_data;
  bool stopped;
};

// Passes one entry to the hook with a node of its own. An entry whose inode
// cannot be read is left out, with its error printed.
vorn_err_t report(vorn_xfs_data *data, const char *name, uint64_t ino, iter_ctx *ctx) {
  vorn::heap_ptr<vorn_xfs_node> n(new_node(data, ino));
  if (!n)
    return VORN_ERR_OUT_OF_MEMORY;
  if (read_inode(n.get())) {
    vorn_print_error();
    return VORN_ERR_NONE;
  }
  const vorn_pathwalk_filetype_t type = inode_type(n.get());
  if (ctx->hook(name, type, as_walk(n.release()), ctx->hook_data))
    ctx->stopped = true;
  return VORN_ERR_NONE;
}

// An inode number of 4 or 8 bytes.
bool read_ino(vorn::reader &r, bool wide, uint64_t *ino) {
  if (wide)
    return r.value<be64>(ino);
  uint32_t v = 0;
  if (!r.value<be32>(&v))
    return false;
  *ino = v;
  return true;
}

// Short-form directory: the entries are in the inode; "." and ".." are not stored.
vorn_err_t list_shortform(vorn_xfs_node *dir, iter_ctx *ctx) {
  vorn_xfs_data *data = dir->data;
  vorn::reader r(data_fork(dir));
  uint8_t count = 0, i8count = 0;
  uint64_t parent = 0;
  if (!r.u8(&count) || !r.u8(&i8count) || !read_ino(r, i8count != 0, &parent))
    return corrupt_dir();
  VORN_TRY(report(data, ".", dir->ino, ctx));
  if (ctx->stopped)
    return VORN_ERR_NONE;
  VORN_TRY(report(data, "..", parent, ctx));

  char name[256];
  for (unsigned i = 0; i < count && !ctx->stopped; i++) {
    // name length, offset tag (2), name, file type, inode number
    uint8_t namelen = 0;
    vorn::bytes raw;
    uint64_t ino = 0;
    if (!r.u8(&namelen) || namelen == 0 || !r.skip(2) || !r.take(namelen, &raw) ||
        (data->has_ftype && !r.skip(1)) || !read_ino(r, i8count != 0, &ino))
      return corrupt_dir();
    vorn_memmove(name, raw.data(), namelen);
    name[namelen] = 0;
    VORN_TRY(report(data, name, ino, ctx));
  }
  return VORN_ERR_NONE;
}

// The entries of one directory data block. In a single-block directory the
// block ends with the leaf entries and the count-and-stale tail; data blocks
// of larger directories hold entries up to their end.
vorn_err_t list_data_block(vorn_xfs_node *dir, vorn::bytes blk, iter_ctx *ctx) {
  vorn_xfs_data *data = dir->data;
  const vorn_size_t dbs = blk.size();
  const vorn_size_t hdr = data->has_crc ? DIR_HDR_V5 : DIR_HDR_V4;
  const be32 *magic_field = blk.at<be32>(0);
  const xfs_dir2_block_tail *tail =
      dbs >= hdr + sizeof(xfs_dir2_block_tail)
          ? blk.at<xfs_dir2_block_tail>(dbs - sizeof(xfs_dir2_block_tail))
          : nullptr;
  if (!magic_field || !tail)
    return corrupt_dir();
  const uint32_t magic = *magic_field;
  const bool single = magic == (data->has_crc ? DIR3_BLOCK_MAGIC : DIR2_BLOCK_MAGIC);
  if (!single && magic != (data->has_crc ? DIR3_DATA_MAGIC : DIR2_DATA_MAGIC))
    return vorn_error(VORN_ERR_BAD_FS, N_("not a correct XFS directory block"));
  if (data->has_crc && !crc_ok(blk, DIR3_CRC_OFF))
    return bad_crc("directory block");

  vorn_size_t end = dbs;
  uint64_t entries = UINT64_MAX;
  if (single) {
    const uint64_t count = tail->count, stale = tail->stale;
    if (count > (dbs - hdr - sizeof(*tail)) / 8 || stale > count)
      return corrupt_dir();
    end = dbs - sizeof(*tail) - (vorn_size_t)count * 8;
    entries = count - stale;
  }

  const vorn_size_t ftype = data->has_ftype ? 1 : 0;
  char name[256];
  vorn::reader r(blk.sub(0, end));
  if (!r.seek(hdr))
    return corrupt_dir();
  while (entries > 0 && !r.at_end() && !ctx->stopped) {
    const vorn_size_t start = r.pos();
    uint16_t freetag = 0;
    if (r.remaining() < 8 || !r.value<be16>(&freetag))
      return corrupt_dir();
    if (freetag == 0xffff) {
      // unused space: tag, length, ..., a copy of its offset at its end
      uint16_t len = 0;
      if (!r.value<be16>(&len) || len < 8 || (len & 7) || !r.seek(start) || !r.skip(len))
        return corrupt_dir();
      continue;
    }
    // inode number (8), name length (1), name, file type, tag (2); 8-byte aligned
    uint64_t ino = 0;
    uint8_t namelen = 0;
    vorn::bytes raw;
    if (!r.seek(start) || !r.value<be64>(&ino) || !r.u8(&namelen) || namelen == 0 ||
        !r.take(namelen, &raw))
      return corrupt_dir();
    const vorn_size_t entsize = (namelen + 11 + ftype + 7) & ~(vorn_size_t)7;
    if (!r.seek(start) || !r.skip(entsize))
      return corrupt_dir();
    vorn_memmove(name, raw.data(), namelen);
    name[namelen] = 0;
    VORN_TRY(report(data, name, ino, ctx));
    entries--;
  }
  return VORN_ERR_NONE;
}

// Directory in directory blocks (extent list or B+tree): every mapped data
// block below the directory's size; unmapped blocks are skipped.
vorn_err_t list_blocks(vorn_xfs_node *dir, iter_ctx *ctx) {
  vorn_xfs_data *data = dir->data;
  const vorn_size_t dbs = dir_block_size(data);
  uint64_t size = dinode(dir)->size;
  if (size > DIR_DATA_SPACE)
    size = DIR_DATA_SPACE;
  const uint64_t nblocks = size >> (data->blocklog + data->dirblklog);
  vorn::heap_ptr<uint8_t> blk((uint8_t *)vorn_malloc(dbs));
  if (!blk)
    return VORN_ERR_OUT_OF_MEMORY;
  // A directory has no more blocks than the volume: more means the block map
  // names the same blocks again and again.
  uint64_t budget = data->max_blocks;
  for (uint64_t b = 0; b < nblocks && !ctx->stopped;) {
    const uint64_t fb = b << data->dirblklog;
    run r;
    VORN_TRY(map_block(dir, fb, &r));
    if (r.zero) {
      // skip to the directory block that holds the next mapped block
      uint64_t left = (nblocks << data->dirblklog) - fb;
      if (r.count >= left)
        return VORN_ERR_NONE;
      b = (fb + r.count + ((1ULL << data->dirblklog) - 1)) >> data->dirblklog;
      continue;
    }
    const uint64_t per = 1ULL << data->dirblklog;
    if (budget < per)
      return vorn_error(VORN_ERR_BAD_FS, N_("XFS directory block map loops"));
    budget -= per;
    // b * dbs + dbs <= size: the block lies inside the directory.
    VORN_TRY(read_range(dir, b * dbs, dbs, (char *)blk.get(), nullptr, nullptr));
    VORN_TRY(list_data_block(dir, vorn::bytes(blk.get(), dbs), ctx));
    b++;
  }
  return VORN_ERR_NONE;
}

// Lists a directory: the hook gets every entry with a node whose inode is read.
vorn_err_t list_dir(vorn_xfs_node *dir, iter_ctx *ctx) {
  switch (dinode(dir)->format) {
    case FMT_LOCAL:
      return list_shortform(dir, ctx);
    case FMT_EXTENTS:
    case FMT_BTREE:
      return list_blocks(dir, ctx);
    default:
      return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("XFS does not support inode format %d yet"),
                        (int)dinode(dir)->format);
  }
}

// The walk's form of list_dir: 1 when the hook stopped the listing, 0 at its
// end, -1 on an error (recorded).
int iterate_dir(vorn_pathwalk_node_t dirnode, vorn_pathwalk_iterate_dir_hook_t hook,
                void *hook_data) {
  iter_ctx ctx = {hook, hook_data, false};
  if (list_dir(as_xfs(dirnode), &ctx))
    return -1;
  return ctx.stopped ? 1 : 0;
}

// ---- symbolic links --------------------------------------------------------

char *invalid_symlink() {
  vorn_set_error(VORN_ERR_BAD_FS, N_("invalid symlink"));
  return nullptr;
}

// The link target: in the inode, or in remote blocks (on version 5 volumes
// each extent of them starts with a header of its own).
char *read_symlink(vorn_pathwalk_node_t walknode) {
  vorn_xfs_node *node = as_xfs(walknode);
  vorn_xfs_data *data = node->data;
  const xfs_dinode *di = dinode(node);
  const int64_t size = (int64_t)di->size.get();
  if (size < 0 || (uint64_t)size > SYMLINK_MAXLEN)
    return invalid_symlink();
  const vorn_size_t len = (vorn_size_t)size;

  if (di->format == FMT_LOCAL) {
    vorn::bytes fork = data_fork(node);
    if (len > fork.size())
      return invalid_symlink();
    return vorn_strndup((const char *)fork.data(), len);
  }
  if (di->format != FMT_EXTENTS)
    return nullptr;

  vorn::heap_ptr<char> target((char *)vorn_malloc(len + 1));
  if (!target)
    return nullptr;
  if (!data->has_crc) {
    if (read_data(node, 0, len, target.get(), nullptr, nullptr, len) != (vorn_ssize_t)len)
      return nullptr;
  } else {
    // Each extent of the link holds a header, then its share of the target.
    const uint64_t bs = block_size(data);
    const uint64_t hdr = sizeof(xfs_dsymlink_hdr);
    vorn::heap_ptr<char> buf((char *)vorn_malloc((vorn_size_t)(2 * bs + SYMLINK_MAXLEN)));
    if (!buf)
      return nullptr;
    uint64_t fb = 0;
    for (vorn_size_t done = 0; done < len;) {
      run r;
      if (map_block(node, fb, &r))
        return nullptr;
      if (r.zero)
        return invalid_symlink();
      // Only the blocks that hold the rest of the target are read.
      uint64_t need = (len - done + hdr + bs - 1) >> data->blocklog;
      // The checksum covers the whole extent, which holds no more than that.
      if (r.count > need)
        return invalid_symlink();
      const uint64_t blocks = r.count;
      vorn_size_t bytes = (vorn_size_t)(blocks << data->blocklog);
      if (vorn_disk_read(data->disk, r.block << (data->blocklog - VORN_DISK_SECTOR_BITS), 0, bytes,
                         buf.get()))
        return nullptr;
      const xfs_dsymlink_hdr *h = (const xfs_dsymlink_hdr *)(const void *)buf.get();
      if (h->magic != SYMLINK_MAGIC)
        return invalid_symlink();
      if (!crc_ok(vorn::bytes(buf.get(), bytes), SYMLINK_CRC_OFF)) {
        vorn_set_error(VORN_ERR_BAD_FS, N_("XFS %s checksum mismatch"), "symbolic link block");
        return nullptr;
      }
      vorn_size_t piece = bytes - (vorn_size_t)hdr;
      if (piece > len - done)
        piece = len - done;
      vorn_memmove(target.get() + done, buf.get() + hdr, piece);
      done += piece;
      fb += blocks;
    }
  }
  target[len] = 0;
  return target.release();
}

// ---- mount and operations --------------------------------------------------

// The checksum of a version 5 superblock covers its whole sector. False with
// the error set when it does not match or the sector cannot be read.
bool sb_crc_ok(vorn_disk_t disk, const xfs_sb &sb) {
  const uint16_t sectsize = sb.sectsize;
  if (sectsize < (1U << MIN_SECTLOG) || sectsize > (1U << MAX_SECTLOG) ||
      (sectsize & (sectsize - 1))) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("not a XFS filesystem"));
    return false;
  }
  vorn::heap_ptr<uint8_t> sector((uint8_t *)vorn_malloc(sectsize));
  if (!sector || vorn_disk_read(disk, 0, 0, sectsize, sector.get()))
    return false;
  if (!crc_ok(vorn::bytes(sector.get(), sectsize), SB_CRC_OFF)) {
    (void)bad_crc("superblock");  // recorded for the caller, which returns null
    return false;
  }
  return true;
}

// Reads and checks the superblock. The root inode is read by the caller.
vorn_xfs_data *mount(vorn_disk_t disk) {
  vorn::heap_ptr<vorn_xfs_data> data((vorn_xfs_data *)vorn_zalloc(sizeof(vorn_xfs_data)));
  if (!data)
    return nullptr;
  xfs_sb &sb = data->sb;
  vorn_dprintf("xfs", "Reading sb\n");
  if (vorn_disk_read(disk, 0, 0, sizeof(sb), &sb))
    return nullptr;
  vorn_dprintf("xfs", "Validating superblock\n");

  if (sb.magic != SB_MAGIC || sb.blocklog < 9 || sb.blocklog + sb.dirblklog >= 27) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("not a XFS filesystem"));
    return nullptr;
  }
  const uint16_t version = sb.versionnum;
  switch (version & VERSION_NUMBITS) {
    case 5:
      vorn_dprintf("xfs", "XFS v5 superblock detected\n");
      if (sb.features_incompat & ~INCOMPAT_KNOWN) {
        vorn_set_error(VORN_ERR_BAD_FS, N_("XFS filesystem has unsupported incompatible features"));
        return nullptr;
      }
      data->has_crc = true;
      data->has_ftype = (sb.features_incompat & INCOMPAT_FTYPE) != 0;
      if (!sb_crc_ok(disk, sb))
        return nullptr;
      break;
    case 4:
      vorn_dprintf("xfs", "XFS v4 superblock detected\n");
      if (!(version & VERSION_DIRV2BIT)) {
        vorn_set_error(VORN_ERR_BAD_FS, N_("XFS filesystem without V2 directories is unsupported"));
        return nullptr;
      }
      if ((version & (VERSION_SHAREDBIT | VERSION_BORGBIT)) ||
          ((version & VERSION_MOREBITSBIT) && (sb.features2 & ~FEAT2_KNOWN))) {
        vorn_set_error(VORN_ERR_BAD_FS, N_("XFS filesystem has unsupported version bits"));
        return nullptr;
      }
      data->has_ftype = (version & VERSION_MOREBITSBIT) && (sb.features2 & FEAT2_FTYPE);
      break;
    default:
      vorn_set_error(VORN_ERR_BAD_FS, N_("not a XFS filesystem"));
      return nullptr;
  }

  // The geometry every address computation relies on.
  const unsigned blocklog = sb.blocklog, inodelog = sb.inodelog;
  if (blocklog + sb.dirblklog > MAX_BLOCKLOG || sb.blocksize != (1U << blocklog) ||
      inodelog < MIN_INODELOG || inodelog > MAX_INODELOG || inodelog > blocklog ||
      sb.inopblog != blocklog - inodelog || sb.agblklog > 31 || sb.agblocks == 0 ||
      sb.agblocks > (1ULL << sb.agblklog) || sb.agcount == 0 ||
      (uint64_t)sb.agcount * sb.agblocks > (UINT64_MAX >> (blocklog - VORN_DISK_SECTOR_BITS))) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("not a XFS filesystem"));
    return nullptr;
  }
  data->disk = disk;
  data->blocklog = blocklog;
  data->dirblklog = sb.dirblklog;
  data->inodelog = inodelog;
  data->inopblog = sb.inopblog;
  data->agblklog = sb.agblklog;
  data->agblocks = sb.agblocks;
  data->agcount = sb.agcount;
  data->max_blocks = (uint64_t)sb.agcount * sb.agblocks;
  uint64_t disk_size = vorn_disk_get_size(disk);
  if (disk_size != VORN_DISK_SIZE_UNKNOWN &&
      (disk_size >> (blocklog - VORN_DISK_SECTOR_BITS)) < data->max_blocks)
    data->max_blocks = disk_size >> (blocklog - VORN_DISK_SECTOR_BITS);
  return data.release();
}

// Mounts and reads the root inode. A disk too small for the volume is not an
// XFS volume, so that probing goes on to the next driver.
vorn_err_t mount_root(vorn_disk_t disk, vorn_xfs_data **data_out, vorn_xfs_node **root_out) {
  vorn_err_t err;
  vorn::heap_ptr<vorn_xfs_data> data(mount(disk));
  if (!data) {
    err = vorn_errno;
  } else {
    vorn_dprintf("xfs", "Reading root ino %lu\n", (unsigned long)data->sb.rootino.get());
    vorn::heap_ptr<vorn_xfs_node> root(new_node(data.get(), data->sb.rootino));
    if (!root)
      return vorn_errno;
    err = read_inode(root.get());
    if (!err) {
      *data_out = data.release();
      *root_out = root.release();
      return VORN_ERR_NONE;
    }
  }
  if (err == VORN_ERR_OUT_OF_RANGE)
    return vorn_error(VORN_ERR_BAD_FS, N_("not an XFS filesystem"));
  return err;
}

// Mounts the device and finds path as expecttype. On success the caller owns
// *data, *root and *found (which may be the root node itself).
vorn_err_t mount_and_find(vorn_device_t device, const char *path,
                          vorn_pathwalk_filetype_t expecttype, vorn_xfs_data **data_out,
                          vorn_xfs_node **root_out, vorn_xfs_node **found_out) {
  if (!device->disk)
    return not_xfs();
  vorn_xfs_data *raw_data;
  vorn_xfs_node *raw_root;
  VORN_TRY(mount_root(device->disk, &raw_data, &raw_root));
  vorn::heap_ptr<vorn_xfs_data> data(raw_data);
  vorn::heap_ptr<vorn_xfs_node> root(raw_root);
  vorn_pathwalk_node_t found = nullptr;
  VORN_TRY(vorn_pathwalk_find_file(path, as_walk(root.get()), &found, iterate_dir, read_symlink,
                                   expecttype));
  *found_out = as_xfs(found);
  *root_out = root.release();
  *data_out = data.release();
  return VORN_ERR_NONE;
}

struct dir_ctx {
  vorn_fs_dir_hook_t hook;
  void *hook_data;
};

int dir_hook(const char *name, vorn_pathwalk_filetype_t type, vorn_pathwalk_node_t walknode,
             void *hook_data) {
  dir_ctx *ctx = (dir_ctx *)hook_data;
  vorn::heap_ptr<vorn_xfs_node> node(as_xfs(walknode));
  vorn_dirhook_info info = {};
  info.dir = (type & ~PATHWALK_CASE_INSENSITIVE) == PATHWALK_TYPE_DIRECTORY;
  if (node->inode_read) {
    info.mtimeset = 1;
    info.mtime = inode_mtime(node.get());
  }
  return ctx->hook(name, &info, ctx->hook_data);
}

vorn_err_t xfs_dir(vorn_device_t device, const char *path, vorn_fs_dir_hook_t hook,
                   void *hook_data) {
  vorn::module_ref ref(my_mod);
  vorn_xfs_data *raw_data;
  vorn_xfs_node *raw_root, *found;
  VORN_TRY(mount_and_find(device, path, PATHWALK_TYPE_DIRECTORY, &raw_data, &raw_root, &found));
  vorn::heap_ptr<vorn_xfs_data> data(raw_data);
  vorn::heap_ptr<vorn_xfs_node> root(raw_root);
  vorn::heap_ptr<vorn_xfs_node> dir(found != raw_root ? found : nullptr);
  dir_ctx dctx = {hook, hook_data};
  iter_ctx ctx = {dir_hook, &dctx, false};
  return list_dir(found, &ctx);
}

vorn_err_t xfs_open(vorn_file_t file, const char *name) {
  vorn_dl_ref(my_mod);
  vorn_xfs_data *raw_data;
  vorn_xfs_node *raw_root, *found;
  vorn_err_t err =
      mount_and_find(file->device, name, PATHWALK_TYPE_REGULAR, &raw_data, &raw_root, &found);
  if (err) {
    vorn_dl_unref(my_mod);
    return err;
  }
  vorn::heap_ptr<vorn_xfs_data> data(raw_data);
  vorn::heap_ptr<vorn_xfs_node> node(found);
  if (found != raw_root)
    vorn_free(raw_root);
  // The walk reads the inode of every node it returns.
  const int64_t size = (int64_t)dinode(node.get())->size.get();
  xfs_open_file *of = size < 0 ? nullptr : (xfs_open_file *)vorn_malloc(sizeof(xfs_open_file));
  if (!of) {
    if (size < 0)
      vorn_set_error(VORN_ERR_BAD_FS, N_("invalid XFS file size"));
    vorn_dl_unref(my_mod);
    return vorn_errno;
  }
  of->data = data.release();
  of->node = node.release();
  file->data = of;
  file->size = (vorn_off_t)size;
  return VORN_ERR_NONE;
}

vorn_ssize_t xfs_read(vorn_file_t file, char *buf, vorn_size_t len) {
  xfs_open_file *of = (xfs_open_file *)file->data;
  return read_data(of->node, file->offset, len, buf, file->read_hook, file->read_hook_data,
                   file->size);
}

vorn_err_t xfs_close(vorn_file_t file) {
  xfs_open_file *of = (xfs_open_file *)file->data;
  if (of) {
    vorn_free(of->node);
    vorn_free(of->data);
    vorn_free(of);
  }
  file->data = nullptr;
  vorn_dl_unref(my_mod);
  return VORN_ERR_NONE;
}

vorn_err_t xfs_label(vorn_device_t device, char **label) {
  vorn::module_ref ref(my_mod);
  *label = nullptr;
  if (!device->disk)
    return not_xfs();
  vorn_xfs_data *raw_data;
  vorn_xfs_node *raw_root;
  VORN_TRY(mount_root(device->disk, &raw_data, &raw_root));
  vorn::heap_ptr<vorn_xfs_data> data(raw_data);
  vorn::heap_ptr<vorn_xfs_node> root(raw_root);
  *label = vorn_strndup(data->sb.fname, sizeof(data->sb.fname));
  return *label ? VORN_ERR_NONE : vorn_errno;
}

vorn_err_t xfs_uuid(vorn_device_t device, char **uuid) {
  vorn::module_ref ref(my_mod);
  *uuid = nullptr;
  if (!device->disk)
    return not_xfs();
  vorn_xfs_data *raw_data;
  vorn_xfs_node *raw_root;
  VORN_TRY(mount_root(device->disk, &raw_data, &raw_root));
  vorn::heap_ptr<vorn_xfs_data> data(raw_data);
  vorn::heap_ptr<vorn_xfs_node> root(raw_root);
  *uuid = vorn::format_uuid(data->sb.uuid);
  return *uuid ? VORN_ERR_NONE : vorn_errno;
}

struct vorn_fs xfs_fs = {
    .next = nullptr,
    .prev = nullptr,
    .name = "xfs",
    .fs_dir = xfs_dir,
    .fs_open = xfs_open,
    .fs_read = xfs_read,
    .fs_close = xfs_close,
    .fs_label = xfs_label,
    .fs_uuid = xfs_uuid,
    .fs_mtime = nullptr,
};

}  // namespace

VORN_MOD_INIT(xfs) {
  my_mod = mod;
  vorn_fs_register(&xfs_fs);
}

VORN_MOD_FINI(xfs) { vorn_fs_unregister(&xfs_fs); }
