// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only FAT12, FAT16 and FAT32 ("fat"), with long (VFAT) names matched
// without regard to ASCII case. Every operation mounts afresh from the boot
// sector; an open file keeps its mount until it is closed.
#include <vorn/cxx/utf16.h>
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/pathwalk.h>

namespace {

using vorn::le16;
using vorn::le32;

// The boot sector up to the end of the FAT32 extension.
struct fat_bpb {
  uint8_t jmp[3];
  uint8_t oem_name[8];
  le16 bytes_per_sector;
  uint8_t sectors_per_cluster;
  le16 reserved_sectors;
  uint8_t num_fats;
  le16 root_entries;
  le16 total_sectors16;
  uint8_t media;
  le16 sectors_per_fat16;
  le16 sectors_per_track;
  le16 num_heads;
  le32 hidden_sectors;
  le32 total_sectors32;
  union {
    struct {
      uint8_t drive;
      uint8_t reserved;
      uint8_t boot_sig;
      le32 serial;
      uint8_t label[11];
      uint8_t fs_type[8];
    } VORN_PACKED fat12;
    struct {
      le32 sectors_per_fat32;
      le16 extended_flags;
      le16 version;
      le32 root_cluster;
      le16 fsinfo_sector;
      le16 backup_boot_sector;
      uint8_t reserved[12];
      uint8_t drive;
      uint8_t reserved1;
      uint8_t boot_sig;
      le32 serial;
      uint8_t label[11];
      uint8_t fs_type[8];
    } VORN_PACKED fat32;
  } ext;
};
static_assert(sizeof(fat_bpb) == 90, "FAT boot sector size");
static_assert(offsetof(fat_bpb, bytes_per_sector) == 11 &&
                  offsetof(fat_bpb, sectors_per_cluster) == 13 &&
                  offsetof(fat_bpb, reserved_sectors) == 14 && offsetof(fat_bpb, num_fats) == 16 &&
                  offsetof(fat_bpb, root_entries) == 17 &&
                  offsetof(fat_bpb, total_sectors16) == 19 && offsetof(fat_bpb, media) == 21 &&
                  offsetof(fat_bpb, sectors_per_fat16) == 22 &&
                  offsetof(fat_bpb, total_sectors32) == 32 && offsetof(fat_bpb, ext) == 36,
              "FAT boot sector layout");
static_assert(offsetof(fat_bpb, ext.fat12.serial) == 39 &&
                  offsetof(fat_bpb, ext.fat32.extended_flags) == 40 &&
                  offsetof(fat_bpb, ext.fat32.version) == 42 &&
                  offsetof(fat_bpb, ext.fat32.root_cluster) == 44 &&
                  offsetof(fat_bpb, ext.fat32.serial) == 67,
              "FAT boot sector extension layout");

struct fat_dir_entry {
  uint8_t name[11];  // 8 + 3, space padded
  uint8_t attr;
  uint8_t nt_reserved;
  uint8_t ctime_tenth;
  le16 ctime;
  le16 cdate;
  le16 adate;
  le16 first_cluster_high;
  le16 mtime;
  le16 mdate;
  le16 first_cluster_low;
  le32 file_size;
};
static_assert(sizeof(fat_dir_entry) == 32, "FAT directory entry size");
static_assert(offsetof(fat_dir_entry, attr) == 11 &&
                  offsetof(fat_dir_entry, first_cluster_high) == 20 &&
                  offsetof(fat_dir_entry, first_cluster_low) == 26 &&
                  offsetof(fat_dir_entry, file_size) == 28,
              "FAT directory entry layout");

struct fat_long_entry {
  uint8_t sequence;  // bit 6: last piece; bits 0-5: piece number from 1
  le16 name1[5];
  uint8_t attr;  // 0x0f
  uint8_t type;
  uint8_t checksum;  // of the short name
  le16 name2[6];
  le16 first_cluster;
  le16 name3[2];
};
static_assert(sizeof(fat_long_entry) == 32, "FAT long-name entry size");
static_assert(offsetof(fat_long_entry, name1) == 1 && offsetof(fat_long_entry, checksum) == 13 &&
                  offsetof(fat_long_entry, name2) == 14 && offsetof(fat_long_entry, name3) == 28,
              "FAT long-name entry layout");

constexpr uint8_t ATTR_READ_ONLY = 0x01;
constexpr uint8_t ATTR_HIDDEN = 0x02;
constexpr uint8_t ATTR_SYSTEM = 0x04;
constexpr uint8_t ATTR_VOLUME_ID = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;
constexpr uint8_t ATTR_LONG_NAME = ATTR_READ_ONLY | ATTR_HIDDEN | ATTR_SYSTEM | ATTR_VOLUME_ID;
constexpr uint8_t ATTR_RESERVED = 0xc0;

constexpr uint8_t DIRENT_END = 0x00;
constexpr uint8_t DIRENT_DELETED = 0xe5;
constexpr uint8_t DIRENT_E5 = 0x05;  // stands for a name beginning with 0xe5

constexpr uint32_t NO_CLUSTER = 0xffffffff;  // FAT12/16 root directory; no cached position
// A volume with fewer data clusters than this is FAT12.
constexpr uint32_t FAT12_MAX_DATA_CLUSTERS = 4084;
// The format allows no directory larger than 65536 entries; a longer one has a
// cluster chain that runs in a circle.
constexpr uint64_t MAX_DIR_SIZE = 65536 * 32;
constexpr unsigned LFN_PIECES = 64;
constexpr unsigned LFN_PIECE_UNITS = 13;

// Mount record; sector values are 512-byte units, 64 bits wide so that large
// logical sectors cannot overflow them.
struct vorn_fat_data {
  uint32_t logical_sector_shift;  // log2(bytes per sector) - 9
  uint64_t num_sectors;
  uint64_t fat_sector;
  uint64_t sectors_per_fat;
  uint32_t fat_size;      // 12, 16 or 32
  uint32_t root_cluster;  // NO_CLUSTER for FAT12/16
  uint64_t root_sector;
  uint64_t num_root_sectors;
  uint32_t cluster_shift;  // log2 of 512-byte units per cluster
  uint32_t cluster_eof_mark;
  uint64_t cluster_sector;  // first data sector
  uint32_t num_clusters;    // data clusters + 2
  uint32_t uuid;
};

// A pathwalk node: one file or directory of a mount.
struct vorn_fat_node {
  vorn_disk_t disk;
  vorn_fat_data *data;
  uint8_t attr;
  uint32_t file_size;
  uint32_t file_cluster;
  uint32_t cur_cluster_num;  // chain index of cur_cluster, NO_CLUSTER when none
  uint32_t cur_cluster;
};

vorn_dl_t my_mod;

vorn_pathwalk_node_t as_walk(vorn_fat_node *n) { return (vorn_pathwalk_node_t)(void *)n; }
vorn_fat_node *as_fat(vorn_pathwalk_node_t n) { return (vorn_fat_node *)(void *)n; }

int log2_exact(uint32_t v) {
  if (v == 0 || (v & (v - 1)))
    return -1;
  return __builtin_ctz(v);
}

vorn_err_t not_fat() { return vorn_error(VORN_ERR_BAD_FS, N_("not a FAT filesystem")); }

vorn_fat_data *reject() {
  vorn_set_error(VORN_ERR_BAD_FS, N_("not a FAT filesystem"));
  return nullptr;
}

// Reads and checks the boot sector and the first FAT entry.
vorn_fat_data *mount(vorn_disk_t disk) {
  fat_bpb bpb;
  if (vorn_disk_read(disk, 0, 0, sizeof(bpb), &bpb))
    return reject();
  vorn::heap_ptr<vorn_fat_data> data((vorn_fat_data *)vorn_zalloc(sizeof(vorn_fat_data)));
  if (!data)
    return nullptr;

  int lss = log2_exact(bpb.bytes_per_sector);
  if (lss < 9 || lss > 15)
    return reject();
  const unsigned shift = (unsigned)lss - 9;
  data->logical_sector_shift = shift;
  int spc = log2_exact(bpb.sectors_per_cluster);
  if (spc < 0 || spc > 25)
    return reject();
  data->cluster_shift = (uint32_t)spc + shift;

  // 16- and 32-bit values shifted by at most 6: no overflow in 64 bits.
  data->fat_sector = (uint64_t)bpb.reserved_sectors.get() << shift;
  if (data->fat_sector == 0)
    return reject();
  uint32_t spf = bpb.sectors_per_fat16 ? bpb.sectors_per_fat16.get()
                                       : bpb.ext.fat32.sectors_per_fat32.get();
  data->sectors_per_fat = (uint64_t)spf << shift;
  if (data->sectors_per_fat == 0)
    return reject();
  uint32_t total = bpb.total_sectors16 ? bpb.total_sectors16.get() : bpb.total_sectors32.get();
  data->num_sectors = (uint64_t)total << shift;
  if (data->num_sectors == 0 || bpb.num_fats == 0)
    return reject();

  data->root_sector = data->fat_sector + bpb.num_fats * data->sectors_per_fat;
  data->num_root_sectors =
      (((uint64_t)bpb.root_entries.get() * sizeof(fat_dir_entry) + bpb.bytes_per_sector - 1) >>
       lss)
      << shift;
  data->cluster_sector = data->root_sector + data->num_root_sectors;
  if (data->cluster_sector >= data->num_sectors)
    return reject();
  uint64_t clusters = ((data->num_sectors - data->cluster_sector) >> data->cluster_shift) + 2;
  if (clusters <= 2 || clusters > 0xffffffffULL)
    return reject();
  data->num_clusters = (uint32_t)clusters;

  if (bpb.sectors_per_fat16 == 0) {
    data->fat_size = 32;
    data->cluster_eof_mark = 0x0ffffff8;
    data->root_cluster = bpb.ext.fat32.root_cluster;
    uint16_t flags = bpb.ext.fat32.extended_flags;
    if (flags & 0x80) {
      // Mirroring is off: only the named FAT is kept up to date.
      unsigned active = flags & 0xf;
      if (active >= bpb.num_fats)
        return reject();
      data->fat_sector += active * data->sectors_per_fat;
    }
    if (bpb.root_entries != 0 || bpb.ext.fat32.version != 0)
      return reject();
  } else {
    data->root_cluster = NO_CLUSTER;
    if (data->num_clusters - 2 <= FAT12_MAX_DATA_CLUSTERS) {
      data->fat_size = 12;
      data->cluster_eof_mark = 0x0ff8;
    } else {
      data->fat_size = 16;
      data->cluster_eof_mark = 0xfff8;
    }
  }

  if (data->fat_sector >= data->num_sectors)
    return reject();
  uint8_t first_raw[4];
  if (vorn_disk_read(disk, data->fat_sector, 0, sizeof(first_raw), first_raw))
    return reject();
  uint32_t first = (uint32_t)first_raw[0] | (uint32_t)first_raw[1] << 8 |
                   (uint32_t)first_raw[2] << 16 | (uint32_t)first_raw[3] << 24;
  uint32_t magic;
  switch (data->fat_size) {
    case 32:
      first &= 0x0fffffff;
      magic = 0x0fffff00;
      break;
    case 16:
      first &= 0xffff;
      magic = 0xff00;
      break;
    default:
      first &= 0x0fff;
      magic = 0x0f00;
      break;
  }
  // The first entry repeats the media byte; bit 3 of it is not compared.
  if ((first | 8) != (magic | bpb.media | 8))
    return reject();

  data->uuid = data->fat_size == 32 ? bpb.ext.fat32.serial.get() : bpb.ext.fat12.serial.get();
  return data.release();
}

vorn_fat_node *new_node(vorn_disk_t disk, vorn_fat_data *data, uint8_t attr, uint32_t size,
                        uint32_t cluster) {
  vorn_fat_node *n = (vorn_fat_node *)vorn_malloc(sizeof(*n));
  if (!n)
    return nullptr;
  n->disk = disk;
  n->data = data;
  n->attr = attr;
  n->file_size = size;
  n->file_cluster = cluster;
  n->cur_cluster_num = NO_CLUSTER;
  n->cur_cluster = 0;
  return n;
}

// The FAT entry of cluster c, or -1 with the error set.
vorn_err_t next_cluster(vorn_fat_node *node, uint32_t c, uint32_t *next) {
  vorn_fat_data *data = node->data;
  uint64_t off;
  unsigned width;
  switch (data->fat_size) {
    case 32:
      off = (uint64_t)c * 4;
      width = 4;
      break;
    case 16:
      off = (uint64_t)c * 2;
      width = 2;
      break;
    default:
      off = (uint64_t)c + c / 2;
      width = 2;
      break;
  }
  if (!vorn::range_ok(off, width, data->sectors_per_fat << VORN_DISK_SECTOR_BITS))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid cluster %u"), c);
  uint8_t raw[4] = {};
  VORN_TRY(vorn_disk_read(node->disk, data->fat_sector, off, width, raw));
  uint32_t v = (uint32_t)raw[0] | (uint32_t)raw[1] << 8 | (uint32_t)raw[2] << 16 |
               (uint32_t)raw[3] << 24;
  switch (data->fat_size) {
    case 32:
      // The top four bits of a FAT32 entry are reserved.
      v &= 0x0fffffff;
      break;
    case 16:
      v &= 0xffff;
      break;
    default:
      if (c & 1)
        v >>= 4;
      v &= 0x0fff;
      break;
  }
  vorn_dprintf("fat", "fat_size=%d, next_cluster=%u\n", (int)data->fat_size, v);
  *next = v;
  return VORN_ERR_NONE;
}

bool valid_cluster(const vorn_fat_data *data, uint32_t c) {
  return c >= 2 && c < data->num_clusters;
}

// Reads up to len bytes at offset of the node's data; a chain that ends early
// gives a short count. -1 on error.
vorn_ssize_t read_node(vorn_fat_node *node, vorn_off_t offset, vorn_size_t len, char *buf,
                       vorn_disk_read_hook_t hook, void *hook_data) {
  vorn_fat_data *data = node->data;
  vorn_disk_t disk = node->disk;

  if (node->file_cluster == NO_CLUSTER) {
    // The FAT12/16 root directory is a fixed region before the data area.
    uint64_t size = data->num_root_sectors << VORN_DISK_SECTOR_BITS;
    if (offset >= size)
      return 0;
    if (len > size - offset)
      len = (vorn_size_t)(size - offset);
    vorn_err_t err =
        vorn::disk_read_hooked(disk, hook, hook_data, data->root_sector, offset, len, buf);
    return err ? -1 : (vorn_ssize_t)len;
  }

  const uint64_t cluster_size = (uint64_t)VORN_DISK_SECTOR_SIZE << data->cluster_shift;
  uint64_t index = offset >> (data->cluster_shift + VORN_DISK_SECTOR_BITS);
  uint64_t in_cluster = offset & (cluster_size - 1);
  // No chain is longer than the volume has data clusters; one that goes on
  // runs in a circle.
  const uint64_t max_index = data->num_clusters - 2;

  if (node->cur_cluster_num == NO_CLUSTER || index < node->cur_cluster_num) {
    node->cur_cluster_num = 0;
    node->cur_cluster = node->file_cluster;
  }

  vorn_size_t done = 0;
  while (len > 0) {
    while (node->cur_cluster_num < index) {
      if (!valid_cluster(data, node->cur_cluster)) {
        vorn_set_error(VORN_ERR_BAD_FS, N_("invalid cluster %u"), node->cur_cluster);
        return -1;
      }
      uint32_t next = 0;
      if (next_cluster(node, node->cur_cluster, &next))
        return -1;
      if (next >= data->cluster_eof_mark)
        return (vorn_ssize_t)done;
      if (!valid_cluster(data, next)) {
        vorn_set_error(VORN_ERR_BAD_FS, N_("invalid cluster %u"), next);
        return -1;
      }
      // A cluster that names itself would repeat its bytes for the rest of
      // the file; a longer circle ends at the bound below.
      if (next == node->cur_cluster || node->cur_cluster_num + 1 >= max_index) {
        vorn_set_error(VORN_ERR_BAD_FS, N_("cluster chain loops"));
        return -1;
      }
      node->cur_cluster = next;
      node->cur_cluster_num++;
    }
    if (!valid_cluster(data, node->cur_cluster)) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("invalid cluster %u"), node->cur_cluster);
      return -1;
    }

    uint64_t sector = data->cluster_sector +
                      ((uint64_t)(node->cur_cluster - 2) << data->cluster_shift);
    vorn_size_t piece = (vorn_size_t)(cluster_size - in_cluster);
    if (piece > len)
      piece = len;
    // Clusters that follow each other on the disk go out as one request: the
    // chain is walked ahead while the next cluster is the adjacent one.
    while (piece < len && node->cur_cluster_num + 1 < max_index) {
      uint32_t next = 0;
      if (next_cluster(node, node->cur_cluster, &next))
        return -1;
      if (next != node->cur_cluster + 1 || !valid_cluster(data, next))
        break;
      node->cur_cluster = next;
      node->cur_cluster_num++;
      piece += (vorn_size_t)(len - piece < cluster_size ? len - piece : cluster_size);
    }
    vorn_err_t err =
        vorn::disk_read_hooked(disk, hook, hook_data, sector, in_cluster, piece, buf + done);
    if (err)
      return -1;
    done += piece;
    len -= piece;
    in_cluster = 0;
    index = node->cur_cluster_num + 1;
  }
  return (vorn_ssize_t)done;
}

// Directory iteration, one entry at a time.
struct dir_iter {
  vorn_fat_node *dir;
  uint64_t offset;
  // Long-name assembly: pieces seen so far, the one expected next, checksum.
  unsigned slots;
  unsigned expect;
  uint8_t checksum;
  uint16_t units[LFN_PIECES * LFN_PIECE_UNITS];
  char name[LFN_PIECES * LFN_PIECE_UNITS * 3 + 1];
  fat_dir_entry entry;
};

uint8_t short_name_checksum(const uint8_t *name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; i++)
    sum = (uint8_t)(((sum & 1) << 7 | sum >> 1) + name[i]);
  return sum;
}

// UTF-16 units up to the first NUL to UTF-8; unpaired surrogates become "?".
void utf16_to_utf8(char *out, const uint16_t *in, vorn_size_t n) {
  *vorn::utf16_to_utf8(out, n, [in](vorn_size_t i) { return in[i]; }, true) = 0;
}

// The 8.3 name as listed: a label as stored without trailing spaces, other
// names lower-cased with "." before a non-empty extension.
void short_name(char *out, const fat_dir_entry &e) {
  auto trimmed = [](const uint8_t *p, int n) {
    int len = 0;
    while (len < n && p[len])
      len++;
    while (len > 0 && p[len - 1] == ' ')
      len--;
    return len;
  };
  if (e.attr & ATTR_VOLUME_ID) {
    int n = trimmed(e.name, 11);
    vorn_memmove(out, e.name, (vorn_size_t)n);
    out[n] = 0;
    return;
  }
  int base = trimmed(e.name, 8);
  for (int i = 0; i < base; i++)
    *out++ = (char)vorn_tolower(e.name[i]);
  // A NUL in the base ends the whole name.
  for (int i = 0; i < 8; i++)
    if (e.name[i] == 0) {
      *out = 0;
      return;
    }
  int ext = trimmed(e.name + 8, 3);
  if (ext > 0) {
    *out++ = '.';
    for (int i = 0; i < ext; i++)
      *out++ = (char)vorn_tolower(e.name[8 + i]);
  }
  *out = 0;
}

// The next listed entry into it->entry and it->name; VORN_ERR_EOF at the end.
vorn_err_t dir_next(dir_iter *it) {
  for (;;) {
    if (it->offset >= MAX_DIR_SIZE)
      return vorn_error(VORN_ERR_BAD_FS, N_("directory too large"));
    fat_dir_entry &e = it->entry;
    vorn_ssize_t n = read_node(it->dir, it->offset, sizeof(e), (char *)&e, nullptr, nullptr);
    if (n < 0)
      return vorn_errno;
    it->offset += sizeof(e);
    if ((vorn_size_t)n < sizeof(e) || e.name[0] == DIRENT_END)
      return VORN_ERR_EOF;

    if (e.attr == ATTR_LONG_NAME) {
      const fat_long_entry &l = *(const fat_long_entry *)(const void *)&e;
      unsigned seq = l.sequence & 0x3f;
      if (l.sequence & 0x40) {
        it->slots = seq;
        it->expect = seq;
        it->checksum = l.checksum;
      } else if (it->expect == 0 || seq != it->expect || l.checksum != it->checksum) {
        it->slots = 0;
        it->expect = 0;
      }
      if (it->slots == 0 || seq == 0)
        continue;
      uint16_t *u = it->units + (seq - 1) * LFN_PIECE_UNITS;
      for (int i = 0; i < 5; i++)
        *u++ = l.name1[i];
      for (int i = 0; i < 6; i++)
        *u++ = l.name2[i];
      for (int i = 0; i < 2; i++)
        *u++ = l.name3[i];
      it->expect = seq - 1;
      continue;
    }

    // The long name applies only to the short entry right after its pieces.
    unsigned slots = it->slots, expect = it->expect;
    it->slots = 0;
    it->expect = 0;
    if (e.name[0] == DIRENT_DELETED || (e.attr & ATTR_RESERVED))
      continue;
    if (e.name[0] == DIRENT_E5)
      e.name[0] = DIRENT_DELETED;

    if (slots > 0 && expect == 0 && short_name_checksum(e.name) == it->checksum)
      utf16_to_utf8(it->name, it->units, slots * LFN_PIECE_UNITS);
    else
      short_name(it->name, e);
    return VORN_ERR_NONE;
  }
}

dir_iter *dir_open(vorn_fat_node *dir) {
  dir_iter *it = (dir_iter *)vorn_malloc(sizeof(dir_iter));
  if (!it)
    return nullptr;
  it->dir = dir;
  it->offset = 0;
  it->slots = 0;
  it->expect = 0;
  it->checksum = 0;
  return it;
}

// Calls fn(it) for every listed entry of dir (it->entry, it->name); fn
// returns true to stop, or an error. The end of the directory is no error.
template <typename F> vorn_err_t walk_dir(vorn_fat_node *dir, F fn) {
  vorn::heap_ptr<dir_iter> it(dir_open(dir));
  if (!it)
    return VORN_ERR_OUT_OF_MEMORY;
  for (;;) {
    vorn_err_t err = dir_next(it.get());
    if (err == VORN_ERR_EOF)
      return VORN_ERR_NONE;
    VORN_TRY(err);
    vorn::result<bool> stop = fn(it.get());
    if (!stop.ok())
      return stop.error();
    if (stop.value())
      return VORN_ERR_NONE;
  }
}

uint32_t entry_cluster(const vorn_fat_data *data, const fat_dir_entry &e) {
  uint32_t c = (uint32_t)e.first_cluster_high.get() << 16 | e.first_cluster_low.get();
  // A directory at cluster 0 is the root (".." of a first-level directory); a
  // file at cluster 0 has no data and must not read the FAT12/16 root region.
  return c == 0 && (e.attr & ATTR_DIRECTORY) ? data->root_cluster : c;
}

vorn_err_t lookup_file(vorn_pathwalk_node_t dirnode, const char *name,
                       vorn_pathwalk_node_t *foundnode, vorn_pathwalk_filetype_t *foundtype) {
  vorn_fat_node *dir = as_fat(dirnode);
  *foundnode = nullptr;
  return walk_dir(dir, [&](dir_iter *it) -> vorn::result<bool> {
    const fat_dir_entry &e = it->entry;
    if ((e.attr & ATTR_VOLUME_ID) || vorn_strcasecmp(it->name, name) != 0)
      return false;
    vorn_fat_node *n = new_node(dir->disk, dir->data, e.attr, e.file_size,
                                entry_cluster(dir->data, e));
    if (!n)
      return VORN_ERR_OUT_OF_MEMORY;
    *foundnode = as_walk(n);
    *foundtype = (e.attr & ATTR_DIRECTORY) ? PATHWALK_TYPE_DIRECTORY : PATHWALK_TYPE_REGULAR;
    return true;
  });
}

// Mounts the device's disk and finds path as expecttype. On success *data and
// *node belong to the caller (the node may be the root node).
vorn_err_t mount_and_find(vorn_device_t device, const char *path,
                          vorn_pathwalk_filetype_t expecttype, vorn_fat_data **data_out,
                          vorn_fat_node **node_out) {
  if (!device->disk)
    return not_fat();
  vorn::heap_ptr<vorn_fat_data> data(mount(device->disk));
  if (!data)
    return vorn_errno;
  vorn::heap_ptr<vorn_fat_node> root(
      new_node(device->disk, data.get(), ATTR_DIRECTORY, 0, data->root_cluster));
  if (!root)
    return vorn_errno;
  vorn_pathwalk_node_t found = nullptr;
  VORN_TRY(vorn_pathwalk_find_file_lookup(path, as_walk(root.get()), &found, lookup_file,
                                          nullptr, expecttype));
  if (found != as_walk(root.get()))
    root.reset(as_fat(found));
  *node_out = root.release();
  *data_out = data.release();
  return VORN_ERR_NONE;
}

vorn_err_t fat_dir(vorn_device_t device, const char *path, vorn_fs_dir_hook_t hook,
                   void *hook_data) {
  vorn::module_ref ref(my_mod);
  vorn_fat_data *raw_data;
  vorn_fat_node *raw_dir;
  VORN_TRY(mount_and_find(device, path, PATHWALK_TYPE_DIRECTORY, &raw_data, &raw_dir));
  vorn::heap_ptr<vorn_fat_data> data(raw_data);
  vorn::heap_ptr<vorn_fat_node> dir(raw_dir);

  return walk_dir(dir.get(), [&](dir_iter *it) -> vorn::result<bool> {
    if (it->entry.attr & ATTR_VOLUME_ID)
      return false;
    vorn_dirhook_info info = {};
    info.dir = (it->entry.attr & ATTR_DIRECTORY) != 0;
    info.case_insensitive = 1;
    return hook(it->name, &info, hook_data) != 0;
  });
}

vorn_err_t fat_open(vorn_file_t file, const char *name) {
  vorn_dl_ref(my_mod);
  vorn_fat_data *data;
  vorn_fat_node *node;
  vorn_err_t err = mount_and_find(file->device, name, PATHWALK_TYPE_REGULAR, &data, &node);
  if (err) {
    vorn_dl_unref(my_mod);
    return err;
  }
  file->data = node;
  file->size = node->file_size;
  return VORN_ERR_NONE;
}

vorn_ssize_t fat_read(vorn_file_t file, char *buf, vorn_size_t len) {
  vorn_fat_node *node = (vorn_fat_node *)file->data;
  return read_node(node, file->offset, len, buf, file->read_hook, file->read_hook_data);
}

vorn_err_t fat_close(vorn_file_t file) {
  vorn_fat_node *node = (vorn_fat_node *)file->data;
  if (node) {
    vorn_free(node->data);
    vorn_free(node);
  }
  file->data = nullptr;
  vorn_dl_unref(my_mod);
  return VORN_ERR_NONE;
}

vorn_err_t fat_label(vorn_device_t device, char **label) {
  vorn::module_ref ref(my_mod);
  *label = nullptr;
  vorn_fat_data *raw_data;
  vorn_fat_node *raw_root;
  VORN_TRY(mount_and_find(device, "/", PATHWALK_TYPE_DIRECTORY, &raw_data, &raw_root));
  vorn::heap_ptr<vorn_fat_data> data(raw_data);
  vorn::heap_ptr<vorn_fat_node> root(raw_root);

  return walk_dir(root.get(), [&](dir_iter *it) -> vorn::result<bool> {
    if ((it->entry.attr & ~ATTR_ARCHIVE) != ATTR_VOLUME_ID)
      return false;
    // The label is the 8.3 field itself, whatever long name precedes it.
    short_name(it->name, it->entry);
    *label = vorn_strdup(it->name);
    if (!*label)
      return VORN_ERR_OUT_OF_MEMORY;
    return true;
  });
}

vorn_err_t fat_uuid(vorn_device_t device, char **uuid) {
  vorn::module_ref ref(my_mod);
  *uuid = nullptr;
  if (!device->disk)
    return not_fat();
  vorn::heap_ptr<vorn_fat_data> data(mount(device->disk));
  if (!data)
    return vorn_errno;
  *uuid = vorn_xasprintf("%04X-%04X", (unsigned)(data->uuid >> 16),
                         (unsigned)(data->uuid & 0xffff));
  return *uuid ? VORN_ERR_NONE : vorn_errno;
}

struct vorn_fs fat_fs = {
    .next = nullptr,
    .prev = nullptr,
    .name = "fat",
    .fs_dir = fat_dir,
    .fs_open = fat_open,
    .fs_read = fat_read,
    .fs_close = fat_close,
    .fs_label = fat_label,
    .fs_uuid = fat_uuid,
    .fs_mtime = nullptr,
};

}  // namespace

VORN_MOD_INIT(fat) {
  my_mod = mod;
  vorn_fs_register(&fat_fs);
}

VORN_MOD_FINI(fat) { vorn_fs_unregister(&fat_fs); }
