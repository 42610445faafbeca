// SPDX-License-Identifier: GPL-3.0-or-later
// Multi-device volumes ("arraydisk"): the metadata readers registered on
// vorn_arraydisk_list are offered every disk and partition; the members they
// recognise are collected into groups, and each logical volume whose group
// has enough members is served as a disk of the driver "arraydisk", reads
// mapped onto its members as its RAID level says. Nothing is ever written.
//
// Everything taken from metadata is bounded here as well as in the readers:
// a volume is at most VORN_DISK_MAX_SECTORS long, every sector sum is checked,
// and volumes used as members of other volumes are followed to a fixed depth,
// so crafted metadata ends in an error, never a loop or an overrun.
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/partition.h>
#include <vorn/mod/arraydisk.h>
#include <vorn/mod/raid6.h>

vorn_arraydisk_driver_t vorn_arraydisk_list;
vorn_raid5_recover_func_t vorn_raid5_recover_func;
vorn_raid6_recover_func_t vorn_raid6_recover_func;

namespace {

vorn_arraydisk_vg *array_list;
int inserts;          // the insertion counter: only grows
int next_lv_number;   // disk ids of volumes: only grow
int scan_depth;       // nesting of disk scans
unsigned open_count;  // volumes open as disks
vorn_dl_t my_mod;

// How deep volumes may stand on volumes (LVM mirror legs on RAID images and
// the like); deeper chains, and cycles, are refused.
constexpr int MAX_NODE_DEPTH = 8;
// Nested disk scans and the rounds of scanning new volumes.
constexpr int MAX_SCAN_DEPTH = 100;
constexpr int MAX_SCAN_ROUNDS = 100;

bool is_own_name(const char *name) {
  return vorn_strncmp(name, "md", 2) == 0 || vorn_strncmp(name, "lvm/", 4) == 0 ||
         vorn_strncmp(name, "lvmid/", 6) == 0 || vorn_strncmp(name, "ldm/", 4) == 0;
}

bool same_id(const vorn_arraydisk_pvid &a, const vorn_arraydisk_pvid &b) {
  if (a.uuidlen != 0 || b.uuidlen != 0)
    return a.uuidlen == b.uuidlen && a.uuid && b.uuid && vorn_memcmp(a.uuid, b.uuid, a.uuidlen) == 0;
  return a.id == b.id;
}

// ---- readability -----------------------------------------------------------

bool lv_readable(const vorn_arraydisk_lv *lv, bool easy, int depth);

bool node_present(const vorn_arraydisk_node &node, bool easy, int depth) {
  if (node.pv)
    return node.pv->disk != nullptr;
  if (node.lv)
    return depth < MAX_NODE_DEPTH && lv_readable(node.lv, easy, depth + 1);
  return false;
}

// RAID10 copies: near, or far when near is 1.
unsigned raid10_copies(int layout) {
  unsigned n = VORN_RAID10_NEAR(layout);
  return n == 1 ? VORN_RAID10_FAR(layout) : n;
}

// Strict: enough members to read every sector (with recovery where the level
// has it). Easy: every member present, which is when a scan for the volume
// can stop: a mirror found with one copy would have no copy to fall back on.
bool lv_readable(const vorn_arraydisk_lv *lv, bool easy, int depth) {
  if (lv->unsupported || lv->segment_count == 0)
    return false;
  for (unsigned s = 0; s < lv->segment_count; s++) {
    const vorn_arraydisk_segment &seg = lv->segments[s];
    unsigned n = seg.node_count, need;
    switch (seg.type) {
      case VORN_ARRAYDISK_STRIPED:
        need = n;
        break;
      case VORN_ARRAYDISK_MIRROR:
        need = easy ? n : 1;
        break;
      case VORN_ARRAYDISK_RAID4:
      case VORN_ARRAYDISK_RAID5:
        need = easy ? n : n - 1;
        break;
      case VORN_ARRAYDISK_RAID6:
        need = easy ? n : n - 2;
        break;
      case VORN_ARRAYDISK_RAID10: {
        unsigned copies = raid10_copies(seg.layout);
        need = easy || copies == 0 || copies > n ? n : n - copies + 1;
        break;
      }
      default:
        return false;
    }
    unsigned have = 0;
    for (unsigned i = 0; i < n && have < need; i++)
      if (node_present(seg.nodes[i], easy, depth))
        have++;
    if (have < need)
      return false;
  }
  return true;
}

// ---- reading ---------------------------------------------------------------

vorn_err_t read_lv(vorn_arraydisk_lv *lv, vorn_disk_addr_t sector, vorn_size_t count, char *buf,
                   int depth);

vorn_err_t read_node(vorn_arraydisk_node *node, vorn_disk_addr_t sector, vorn_size_t count,
                     char *buf, int depth) {
  vorn_disk_addr_t at;
  vorn_size_t bytes;
  if (!vorn::add_ok<uint64_t>(sector, node->start, &at) ||
      !vorn::mul_ok<vorn_size_t>(count, VORN_DISK_SECTOR_SIZE, &bytes))
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("attempt to read outside of a volume"));
  if (node->pv) {
    vorn_arraydisk_pv *pv = node->pv;
    if (!pv->disk)
      return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("physical volume %s not found"),
                        pv->name ? pv->name : "(unnamed)");
    // Within the device that holds the member: data that metadata places past
    // its end belongs to someone else.
    uint64_t abs, end_rel;
    if (!vorn::add_ok<uint64_t>(at, pv->start_sector, &abs) || abs < pv->part_start ||
        !vorn::add_ok<uint64_t>(abs - pv->part_start, count, &end_rel) ||
        (pv->part_size != VORN_DISK_SIZE_UNKNOWN && end_rel > pv->part_size))
      return vorn_error(VORN_ERR_OUT_OF_RANGE,
                        N_("attempt to read outside of physical volume %s"),
                        pv->name ? pv->name : "(unnamed)");
    return vorn_disk_read(pv->disk, abs, 0, bytes, buf);
  }
  if (node->lv) {
    if (depth >= MAX_NODE_DEPTH)
      return vorn_error(VORN_ERR_BAD_DEVICE, N_("volumes nested too deeply"));
    return read_lv(node->lv, at, count, buf, depth + 1);
  }
  return VORN_ERR_NONE;
}

bool moves_on(vorn_err_t e) { return e == VORN_ERR_UNKNOWN_DEVICE || e == VORN_ERR_READ_ERROR; }

// Striped (several nodes), mirror and RAID10: the copies of each chunk are
// tried in turn until one reads.
vorn_err_t read_copies(vorn_arraydisk_lv *lv, vorn_arraydisk_segment *seg, uint64_t s,
                       vorn_size_t count, char *buf, int depth) {
  const uint64_t z = seg->stripe_size, N = seg->node_count;
  uint64_t near = 1, far = 1, ofs = 1, far_ofs = 0;
  if (seg->type == VORN_ARRAYDISK_MIRROR) {
    near = N;
  } else if (seg->type == VORN_ARRAYDISK_RAID10) {
    near = VORN_RAID10_NEAR(seg->layout);
    far = VORN_RAID10_FAR(seg->layout);
    if (VORN_RAID10_OFFSET(seg->layout)) {
      ofs = far;
      far_ofs = 1;
    } else {
      far_ofs = seg->raid_member_size / (far * z);
    }
    far_ofs *= z;
  }
  (void)lv;
  while (count > 0) {
    // Each chunk is placed from its own number: nothing carries over from the
    // previous chunk, so a layout quirk cannot shift the chunks after it.
    uint64_t chunk = s / z, b = s % z;
    uint64_t row = (chunk * near) / N * ofs * z;
    unsigned disk = (unsigned)((chunk * near) % N);
    vorn_size_t piece = (vorn_size_t)(z - b < count ? z - b : count);
    vorn_err_t err = VORN_ERR_NONE;
    bool done = false;
    for (uint64_t i = 0; i < near && !done; i++) {
      // The far copies of a near copy each lie on the next member.
      for (uint64_t j = 0; j < far && !done; j++) {
        unsigned k = (unsigned)((disk + i + j) % N);
        vorn_errno = VORN_ERR_NONE;  // a failed copy before this one does not count
        err = read_node(&seg->nodes[k], row + j * far_ofs + b, piece, buf, depth);
        if (err == VORN_ERR_NONE)
          done = true;
        else if (!moves_on(err))
          return err;
      }
    }
    if (!done)  // the last copy's error stands
      return err != VORN_ERR_NONE
                 ? err
                 : vorn_error(VORN_ERR_READ_ERROR, N_("no copy of sector %llu can be read"),
                              (unsigned long long)s);
    buf += piece << VORN_DISK_SECTOR_BITS;
    s += piece;
    count -= piece;
  }
  return VORN_ERR_NONE;
}

// RAID4/5/6: where chunk number `chunk` lies (member index), the row's P
// member, and the member sector of the row.
void parity_place(const vorn_arraydisk_segment *seg, uint64_t chunk, unsigned *disk_out,
                  unsigned *p_out, uint64_t *row_start) {
  const unsigned N = seg->node_count, n = seg->type / 3;
  uint64_t row = chunk / (N - n);
  unsigned disk = (unsigned)(chunk % (N - n));
  unsigned p;
  if (seg->type == VORN_ARRAYDISK_RAID4) {
    p = N - n;
  } else {
    p = (unsigned)(row % N);
    if (!(seg->layout & VORN_RAID_LAYOUT_RIGHT_MASK))
      p = N - 1 - p;
    if (seg->layout & VORN_RAID_LAYOUT_SYMMETRIC_MASK) {
      disk += p + n;
    } else {
      unsigned q = p + n - 1;
      if (q >= N)
        q -= N;
      if (disk >= p)
        disk += n;
      else if (disk >= q)
        disk += q + 1;
    }
    if (disk >= N)
      disk -= N;
  }
  *disk_out = disk;
  *p_out = p;
  *row_start = row * seg->stripe_size;
}

vorn_err_t read_parity(vorn_arraydisk_segment *seg, uint64_t s, vorn_size_t count, char *buf,
                       int depth) {
  const uint64_t z = seg->stripe_size;
  while (count > 0) {
    uint64_t chunk = s / z, b = s % z, start;
    unsigned disk, p;
    parity_place(seg, chunk, &disk, &p, &start);
    vorn_size_t piece = (vorn_size_t)(z - b < count ? z - b : count);
    vorn_err_t err = read_node(&seg->nodes[disk], start + b, piece, buf, depth);
    if (err != VORN_ERR_NONE) {
      if (!moves_on(err))
        return err;
      vorn_errno = VORN_ERR_NONE;
      if (seg->type == VORN_ARRAYDISK_RAID6) {
        if (!vorn_raid6_recover_func)
          return vorn_error(VORN_ERR_BAD_DEVICE, N_("module `%s' isn't loaded"), "raid6rec");
        VORN_TRY(vorn_raid6_recover_func(seg, disk, p, buf, start + b,
                                         piece << VORN_DISK_SECTOR_BITS));
      } else {
        if (!vorn_raid5_recover_func)
          return vorn_error(VORN_ERR_BAD_DEVICE, N_("module `%s' isn't loaded"), "raid5rec");
        VORN_TRY(vorn_raid5_recover_func(seg, disk, buf, start + b,
                                         piece << VORN_DISK_SECTOR_BITS));
      }
    }
    buf += piece << VORN_DISK_SECTOR_BITS;
    s += piece;
    count -= piece;
  }
  return VORN_ERR_NONE;
}

vorn_err_t read_segment(vorn_arraydisk_lv *lv, vorn_arraydisk_segment *seg, uint64_t s,
                        vorn_size_t count, char *buf, int depth) {
  switch (seg->type) {
    case VORN_ARRAYDISK_STRIPED:
      if (seg->node_count == 1)
        return read_node(&seg->nodes[0], s, count, buf, depth);
      [[fallthrough]];
    case VORN_ARRAYDISK_MIRROR:
    case VORN_ARRAYDISK_RAID10:
      return read_copies(lv, seg, s, count, buf, depth);
    case VORN_ARRAYDISK_RAID4:
    case VORN_ARRAYDISK_RAID5:
    case VORN_ARRAYDISK_RAID6:
      return read_parity(seg, s, count, buf, depth);
    default:
      return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("unsupported RAID level %d"), seg->type);
  }
}

vorn_err_t read_lv(vorn_arraydisk_lv *lv, vorn_disk_addr_t sector, vorn_size_t count, char *buf,
                   int depth) {
  const uint64_t es = lv->vg->extent_size;
  while (count > 0) {
    uint64_t extent = sector / es;
    vorn_arraydisk_segment *seg = nullptr;
    for (unsigned i = 0; i < lv->segment_count; i++) {
      vorn_arraydisk_segment *c = &lv->segments[i];
      if (c->start_extent <= extent && extent - c->start_extent < c->extent_count) {
        seg = c;
        break;
      }
    }
    if (!seg)
      return vorn_error(VORN_ERR_READ_ERROR, N_("incorrect segment"));
    // Registration checked that these products fit.
    uint64_t seg_start = seg->start_extent * es, seg_end = seg_start + seg->extent_count * es;
    uint64_t n = seg_end - sector < count ? seg_end - sector : count;
    VORN_TRY(read_segment(lv, seg, sector - seg_start, (vorn_size_t)n, buf, depth));
    buf += n << VORN_DISK_SECTOR_BITS;
    sector += n;
    count -= (vorn_size_t)n;
  }
  return VORN_ERR_NONE;
}

// ---- scanning --------------------------------------------------------------

int scan_disk(const char *name, bool own);

// Offers one device (a whole disk or a partition of it) to the detectors.
void scan_device(vorn_disk_t disk, const char *name) {
  vorn_dprintf("arraydisk", "Scanning for ARRAYDISK devices on disk %s\n", name);
  uint64_t start = disk->partition ? vorn_partition_get_start(disk->partition) : 0;
  uint64_t size = vorn_disk_get_size(disk);
  for (vorn_arraydisk_vg *vg = array_list; vg; vg = vg->next)
    for (vorn_arraydisk_pv *pv = vg->pvs; pv; pv = pv->next)
      if (pv->disk && pv->disk->id == disk->id && pv->disk->dev->id == disk->dev->id &&
          pv->part_start == start && pv->part_size == size)
        return;

  for (vorn_arraydisk_driver *d = vorn_arraydisk_list; d; d = d->next) {
    vorn_arraydisk_pvid id = {nullptr, 0, 0};
    vorn_disk_addr_t data_start = ~(vorn_disk_addr_t)0;
    vorn_arraydisk_vg *vg = d->detect(disk, &id, &data_start);
    if (vorn_errno != VORN_ERR_NONE) {
      vorn_print_error();
      vg = nullptr;
    }
    if (!vg)
      continue;
    vorn_dprintf("arraydisk", "Inserting %s (+%lld,%lld) into %s (%s)\n", name, (long long)start,
                 (long long)size, vg->name ? vg->name : "(unnamed)", d->name);
    vorn_arraydisk_pv *pv = vg->pvs;
    while (pv && !same_id(pv->id, id))
      pv = pv->next;
    if (!pv)
      return;
    if (pv->disk && size <= pv->part_size)
      return;
    // The member's disk is held open for the rest of the run, as the whole
    // disk: reads add the partition's start themselves.
    vorn_disk_t whole = vorn_disk_open(disk->name);
    if (!whole) {
      vorn_print_error();
      return;
    }
    if (pv->disk)
      vorn_disk_close(pv->disk);
    pv->disk = whole;
    pv->start_sector -= pv->part_start;
    pv->part_start = start;
    pv->part_size = size;
    if (data_start != ~(vorn_disk_addr_t)0)
      pv->start_sector = data_start;
    pv->start_sector += pv->part_start;
    for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next)
      if (lv->fullname && !lv->became_readable_at && lv_readable(lv, false, 0))
        lv->became_readable_at = ++inserts;
    return;
  }
}

int scan_partition(vorn_disk_t disk, const vorn_partition_t p, void *data) {
  const char *name = (const char *)data;
  vorn_partition *saved = disk->partition;
  disk->partition = p;
  vorn::heap_ptr<char> pname(vorn_partition_get_name(p));
  vorn::heap_ptr<char> full(pname ? vorn_xasprintf("%s,%s", name, pname.get()) : nullptr);
  vorn_errno = VORN_ERR_NONE;
  scan_device(disk, full ? full.get() : name);
  disk->partition = saved;
  return 0;
}

int scan_disk(const char *name, bool own) {
  if (is_own_name(name) && !own)
    return 0;
  if (scan_depth >= MAX_SCAN_DEPTH)
    return 0;
  scan_depth++;
  vorn_disk_t disk = vorn_disk_open(name);
  if (!disk) {
    vorn_errno = VORN_ERR_NONE;
    scan_depth--;
    return 0;
  }
  scan_device(disk, name);
  (void)vorn_partition_iterate(disk, scan_partition, (void *)name);
  vorn_errno = VORN_ERR_NONE;  // a partition table that does not read is no array
  vorn_disk_close(disk);
  scan_depth--;
  return 0;
}

vorn_arraydisk_lv *find_lv(const char *name, bool easy) {
  for (vorn_arraydisk_vg *vg = array_list; vg; vg = vg->next)
    for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next)
      if (((lv->fullname && vorn_strcmp(lv->fullname, name) == 0) ||
           (lv->idname && vorn_strcmp(lv->idname, name) == 0)) &&
          lv_readable(lv, easy, 0))
        return lv;
  return nullptr;
}

struct scan_want {
  const char *name;  // stop when this volume has become readable, or null
};

int scan_until_found(const char *name, void *data) {
  scan_want *want = (scan_want *)data;
  (void)scan_disk(name, false);
  return want->name && find_lv(want->name, true) != nullptr;
}

extern vorn_disk_dev arraydisk_dev;

// Scans every disk of the other drivers, then the volumes that became
// readable, for volumes standing on volumes (LVM on md, md on LVM).
vorn_err_t scan_all(const char *name) {
  scan_want want = {name};
  bool found = false;
  for (int pull = 0; pull < VORN_DISK_PULL_MAX && !found; pull++)
    for (vorn_disk_dev *dev = vorn_disk_dev_list; dev && !found; dev = dev->next)
      if (dev != &arraydisk_dev && dev->iterate &&
          dev->iterate(scan_until_found, &want, (vorn_disk_pull_t)pull))
        found = true;

  for (int round = 0; round < MAX_SCAN_ROUNDS; round++) {
    bool any = false;
    for (vorn_arraydisk_vg *vg = array_list; vg; vg = vg->next)
      for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next)
        if (lv->fullname && lv->became_readable_at && !lv->scanned) {
          lv->scanned = 1;
          any = true;
          (void)scan_disk(lv->fullname, true);
        }
    if (!any)
      return VORN_ERR_NONE;
  }
  return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("ARRAYDISK scan depth exceeded"));
}

// ---- registration ----------------------------------------------------------

vorn_err_t validate_lv(vorn_arraydisk_lv *lv, int depth) {
  if (depth > MAX_NODE_DEPTH)
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid volume"));
  if (!lv->vg || lv->vg->extent_size == 0 || lv->size > VORN_DISK_MAX_SECTORS ||
      lv->segment_count > lv->segment_alloc || (lv->segment_count && !lv->segments))
    return vorn_error(VORN_ERR_BAD_FS, N_("invalid volume"));
  const uint64_t es = lv->vg->extent_size;
  for (unsigned s = 0; s < lv->segment_count; s++) {
    vorn_arraydisk_segment &seg = lv->segments[s];
    if ((seg.type == VORN_ARRAYDISK_MIRROR ||
         (seg.type == VORN_ARRAYDISK_STRIPED && seg.node_count == 1)) &&
        seg.stripe_size == 0)
      seg.stripe_size = 64;
    // Every sector of the segment must be addressable without overflow.
    uint64_t first, len, end;
    if (!vorn::mul_ok(seg.start_extent, es, &first) || !vorn::mul_ok(seg.extent_count, es, &len) ||
        !vorn::add_ok(first, len, &end) || end > VORN_DISK_MAX_SECTORS)
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid segment"));
    if (seg.stripe_size == 0 || seg.node_count == 0 || !seg.nodes ||
        seg.node_count > seg.node_alloc)
      return vorn_error(VORN_ERR_BAD_FS, N_("invalid segment"));
    switch (seg.type) {
      case VORN_ARRAYDISK_STRIPED:
      case VORN_ARRAYDISK_MIRROR:
        break;
      case VORN_ARRAYDISK_RAID4:
      case VORN_ARRAYDISK_RAID5:
        if (seg.node_count < 2)
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid segment"));
        break;
      case VORN_ARRAYDISK_RAID6:
        if (seg.node_count < 3)
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid segment"));
        break;
      case VORN_ARRAYDISK_RAID10: {
        unsigned near = VORN_RAID10_NEAR(seg.layout), far = VORN_RAID10_FAR(seg.layout);
        // Without a near and a far count no copy would be read at all.
        if (near == 0 || far == 0 || near > seg.node_count)
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid segment"));
        break;
      }
      default:
        return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("unsupported RAID level %d"),
                          (int)seg.type);
    }
    for (unsigned i = 0; i < seg.node_count; i++) {
      vorn_arraydisk_node &node = seg.nodes[i];
      if (!node.pv && !node.lv)
        return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("unknown node '%s'"),
                          node.name ? node.name : "");
      if (node.lv) {
        if (node.lv == lv)
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid volume"));
        VORN_TRY(validate_lv(node.lv, depth + 1));
      }
    }
  }
  return VORN_ERR_NONE;
}

// The largest N of registered volumes named base_N.
int largest_suffix(const char *base) {
  int largest = 0;
  vorn_size_t len = vorn_strlen(base);
  for (vorn_arraydisk_vg *vg = array_list; vg; vg = vg->next)
    for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next) {
      if (!lv->fullname || vorn_strncmp(lv->fullname, base, len) != 0 || lv->fullname[len] != '_')
        continue;
      const char *p = lv->fullname + len + 1;
      int n = 0;
      bool digits = *p != 0;
      for (; *p; p++) {
        if (!vorn_isdigit(*p) || n > 100000000) {
          digits = false;
          break;
        }
        n = n * 10 + (*p - '0');
      }
      if (digits && n > largest)
        largest = n;
    }
  return largest;
}

bool name_taken(const char *name) {
  for (vorn_arraydisk_vg *vg = array_list; vg; vg = vg->next)
    for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next)
      if (lv->fullname && vorn_strcmp(lv->fullname, name) == 0)
        return true;
  return false;
}

void free_lv(vorn_arraydisk_lv *lv) {
  for (unsigned s = 0; s < lv->segment_alloc && lv->segments; s++) {
    for (unsigned i = 0; i < lv->segments[s].node_alloc && lv->segments[s].nodes; i++)
      vorn_free(lv->segments[s].nodes[i].name);
    vorn_free(lv->segments[s].nodes);
  }
  vorn_free(lv->segments);
  vorn_free(lv->fullname);
  vorn_free(lv->idname);
  vorn_free(lv->name);
  vorn_free(lv->internal_id);
  vorn_free(lv->unsupported);
  vorn_free(lv);
}

// ---- the disk driver -------------------------------------------------------

int arraydisk_iterate(vorn_disk_dev_iterate_hook_t hook, void *hook_data, vorn_disk_pull_t pull) {
  if (pull == VORN_DISK_PULL_REMOVABLE)
    return 0;
  int since = 0;
  if (pull == VORN_DISK_PULL_RESCAN) {
    since = inserts;
    if (scan_all(nullptr) != VORN_ERR_NONE)
      vorn_print_error();
  }
  for (vorn_arraydisk_vg *vg = array_list; vg; vg = vg->next)
    for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next)
      if (lv->visible && lv->fullname && lv->became_readable_at > since &&
          lv_readable(lv, false, 0) && hook(lv->fullname, hook_data))
        return 1;
  return 0;
}

// Why a known volume cannot be opened: its kind, or the first missing member.
// Not "unknown device": the disk layer would try the next driver and report
// only that no driver knows the name.
vorn_err_t not_readable(const char *name) {
  for (vorn_arraydisk_vg *vg = array_list; vg; vg = vg->next)
    for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next) {
      if (!((lv->fullname && vorn_strcmp(lv->fullname, name) == 0) ||
            (lv->idname && vorn_strcmp(lv->idname, name) == 0)))
        continue;
      if (lv->unsupported)
        return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("%s: %s"), name, lv->unsupported);
      for (vorn_arraydisk_pv *pv = vg->pvs; pv; pv = pv->next)
        if (!pv->disk)
          return vorn_error(VORN_ERR_BAD_DEVICE,
                            N_("%s cannot be read: physical volume %s not found"), name,
                            pv->name ? pv->name : "(unnamed)");
    }
  return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("unknown ARRAYDISK device %s"), name);
}

vorn_err_t arraydisk_open(const char *name, vorn_disk_t disk) {
  if (!is_own_name(name))
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, N_("unknown ARRAYDISK device %s"), name);
  vorn_arraydisk_lv *lv = find_lv(name, false);
  if (!lv) {
    if (scan_all(name) != VORN_ERR_NONE)
      vorn_print_error();
    vorn_errno = VORN_ERR_NONE;
    lv = find_lv(name, false);
  }
  if (!lv)
    return not_readable(name);
  disk->id = (unsigned long)lv->number;
  disk->data = lv;
  disk->total_sectors = lv->size;
  disk->max_agglomerate = 32767;
  open_count++;
  vorn_dl_ref(my_mod);
  return VORN_ERR_NONE;
}

void arraydisk_close(vorn_disk_t disk) {
  (void)disk;
  open_count--;
  vorn_dl_unref(my_mod);
}

vorn_err_t arraydisk_read(vorn_disk_t disk, vorn_disk_addr_t sector, vorn_size_t count, char *buf) {
  return read_lv((vorn_arraydisk_lv *)disk->data, sector, count, buf, 0);
}

vorn_err_t arraydisk_write(vorn_disk_t, vorn_disk_addr_t, vorn_size_t, const char *) {
  return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("arraydisk writes are not supported"));
}

vorn_disk_dev arraydisk_dev = {
    .name = "arraydisk",
    .id = VORN_DISK_DEVICE_ARRAYDISK_ID,
    // Readable volumes; the rescan pull mode scans every other disk first.
    .iterate = arraydisk_iterate,
    // md..., lvm/..., lvmid/..., ldm/... names of readable volumes.
    .open = arraydisk_open,
    // Nothing is held per open disk but the module.
    .close = arraydisk_close,
    // Maps the sectors onto the members.
    .read = arraydisk_read,
    // Members are never written.
    .write = arraydisk_write,
    .next = nullptr,
};

// ---- RAID-6 recovery through raid6rec ---------------------------------------

struct raid6_row {
  vorn_arraydisk_segment *seg;
  unsigned map[258];  // stripe index (data order, then P, then Q) -> node index
  unsigned zero_p, zero_q;  // nodes that read as zeros among the data (none: node_count)
  unsigned ndata;           // data stripes: the indexes below P's
  vorn_disk_addr_t sector;
};

vorn_err_t raid6_read(void *data, unsigned index, void *buf, vorn_size_t size) {
  raid6_row *r = (raid6_row *)data;
  unsigned node = r->map[index];
  if (index < r->ndata && (node == r->zero_p || node == r->zero_q)) {
    vorn_memset(buf, 0, size);
    return VORN_ERR_NONE;
  }
  return vorn_arraydisk_read_node(&r->seg->nodes[node], r->sector,
                                  size >> VORN_DISK_SECTOR_BITS, (char *)buf);
}

// The Q coefficient of each data member: md counts the data members from the
// one after Q, round the array (2^0, 2^1 ...); with the "from position"
// layout bit (LVM's raid6_zr) a member's coefficient is 2 to the power of its
// own place in the array, P and Q counting as zero data where they stand.
vorn_err_t raid6_recover(vorn_arraydisk_segment *seg, unsigned failed, unsigned p, char *buf,
                         vorn_disk_addr_t sector, vorn_size_t size) {
  const unsigned N = seg->node_count;
  if (N < 3 || N > 255 || p >= N || failed >= N)
    return vorn_error(VORN_ERR_BAD_DEVICE, N_("invalid RAID-6 row"));
  vorn::heap_ptr<raid6_row> r((raid6_row *)vorn_zalloc(sizeof(raid6_row)));
  if (!r)
    return vorn_errno;
  r->seg = seg;
  r->sector = sector;
  r->zero_p = r->zero_q = N;
  const unsigned q = (p + 1) % N;
  if (failed == p || failed == q)
    return vorn_error(VORN_ERR_BAD_DEVICE, N_("invalid RAID-6 row"));
  if (seg->layout & VORN_RAID_LAYOUT_MUL_FROM_POS) {
    for (unsigned i = 0; i < N; i++)
      r->map[i] = i;
    r->zero_p = p;
    r->zero_q = q;
    r->map[N] = p;
    r->map[N + 1] = q;
    r->ndata = N;
    // Reads of the P and Q places as data give zeros; the real P and Q follow.
    return vorn_raid6_recover_gen(r.get(), N + 2, failed, buf, size, raid6_read);
  }
  unsigned k = 0, want = N;
  for (unsigned i = 0; i < N; i++) {
    unsigned node = (q + 1 + i) % N;
    if (node == p || node == q)
      continue;
    if (node == failed)
      want = k;
    r->map[k++] = node;
  }
  r->map[N - 2] = p;
  r->map[N - 1] = q;
  r->ndata = N - 2;
  return vorn_raid6_recover_gen(r.get(), N, want, buf, size, raid6_read);
}

}  // namespace

// ---- exported --------------------------------------------------------------

void vorn_arraydisk_driver_register(vorn_arraydisk_driver_t driver) {
  vorn_list_push_t(&vorn_arraydisk_list, driver);
}

void vorn_arraydisk_driver_unregister(vorn_arraydisk_driver_t driver) {
  vorn_list_remove_t(driver);
}

vorn_err_t vorn_arraydisk_read_node(vorn_arraydisk_node *node, vorn_disk_addr_t sector,
                                    vorn_size_t count, char *buf) {
  return read_node(node, sector, count, buf, 0);
}

vorn_arraydisk_vg *vorn_arraydisk_get_vg_by_uuid(vorn_size_t uuid_len, const uint8_t *uuid) {
  for (vorn_arraydisk_vg *vg = array_list; vg; vg = vg->next)
    if (vg->uuid_len == uuid_len && vorn_memcmp(vg->uuid, uuid, uuid_len) == 0)
      return vg;
  return nullptr;
}

vorn_arraydisk_vg *vorn_arraydisk_vg_list(void) { return array_list; }

vorn_err_t vorn_arraydisk_vg_register(vorn_arraydisk_vg *vg) {
  vorn_dprintf("arraydisk", "Found array %s\n", vg->name ? vg->name : "(unnamed)");
  for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next) {
    lv->vg = vg;
    VORN_TRY(validate_lv(lv, 0));
  }
  for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next) {
    lv->number = next_lv_number++;
    if (lv->fullname && name_taken(lv->fullname)) {
      char *renamed = vorn_xasprintf("%s_%d", lv->fullname, largest_suffix(lv->fullname) + 1);
      if (!renamed)
        return vorn_errno;
      vorn_free(lv->fullname);
      lv->fullname = renamed;
    }
  }
  vg->next = array_list;
  array_list = vg;
  return VORN_ERR_NONE;
}

vorn_arraydisk_vg *vorn_arraydisk_make_raid(vorn_size_t uuid_len, uint8_t *uuid, unsigned count,
                                            const char *name, uint64_t member_size,
                                            unsigned chunk_size, int layout, int level) {
  vorn::heap_ptr<uint8_t> owned_uuid(uuid);
  uint64_t size;
  if (count == 0 || count > 1024 || uuid_len == 0) {
    vorn_set_error(VORN_ERR_BAD_DEVICE, N_("invalid RAID member count %u"), count);
    return nullptr;
  }
  switch (level) {
    case 1:
      size = member_size;
      break;
    case 0:
    case 4:
    case 5:
    case 6: {
      unsigned parity = (unsigned)level / 3;
      if (count <= parity || !vorn::mul_ok<uint64_t>(count - parity, member_size, &size)) {
        vorn_set_error(VORN_ERR_BAD_DEVICE, N_("invalid RAID array size"));
        return nullptr;
      }
      break;
    }
    case 10: {
      unsigned n = raid10_copies(layout);
      if (n == 0 || !vorn::mul_ok<uint64_t>(count, member_size, &size)) {
        vorn_set_error(VORN_ERR_BAD_DEVICE, N_("invalid RAID array size"));
        return nullptr;
      }
      size /= n;
      break;
    }
    default:
      vorn_set_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("unsupported RAID level %d"), level);
      return nullptr;
  }
  if (size > VORN_DISK_MAX_SECTORS) {
    vorn_set_error(VORN_ERR_BAD_DEVICE, N_("invalid RAID array size"));
    return nullptr;
  }

  vorn_arraydisk_vg *vg = vorn_arraydisk_get_vg_by_uuid(uuid_len, uuid);
  if (vg) {
    // The same array seen through another member: members of different sizes
    // leave the smallest usable.
    vorn_arraydisk_lv *lv = vg->lvs;
    if (lv && lv->segment_count == 1) {
      if (size > lv->size) {
        lv->size = size;
        lv->segments[0].extent_count = size;
      }
      if (member_size < lv->segments[0].raid_member_size)
        lv->segments[0].raid_member_size = member_size;
    }
    return vg;
  }

  const char *colon = name ? vorn_strchr(name, ':') : nullptr;
  const char *short_name = colon ? colon + 1 : (name ? name : "");
  vg = (vorn_arraydisk_vg *)vorn_zalloc(sizeof(*vg));
  if (!vg)
    return nullptr;
  vg->uuid = owned_uuid.release();
  vg->uuid_len = uuid_len;
  vg->extent_size = 1;
  vg->name = vorn_xasprintf("md/%s", short_name);
  vorn_arraydisk_lv *lv = (vorn_arraydisk_lv *)vorn_zalloc(sizeof(*lv));
  vorn_arraydisk_segment *seg = vorn::zalloc_array<vorn_arraydisk_segment>(1);
  vorn_arraydisk_node *nodes = vorn::zalloc_array<vorn_arraydisk_node>(count);
  char *hex = (char *)vorn_zalloc(uuid_len * 2 + 1);
  bool ok = vg->name && lv && seg && nodes && hex;
  for (vorn_size_t i = 0; ok && i < uuid_len; i++)
    vorn_snprintf(hex + 2 * i, 3, "%02x", vg->uuid[i]);
  if (ok) {
    lv->fullname = vorn_strdup(vg->name);
    lv->name = vorn_strdup(vg->name);
    lv->idname = vorn_xasprintf("mduuid/%s", hex);
    ok = lv->fullname && lv->name && lv->idname;
  }
  // Members in role order, so that each node is the member of that role.
  vorn_arraydisk_pv **tail = &vg->pvs;
  for (unsigned i = 0; ok && i < count; i++) {
    vorn_arraydisk_pv *pv = (vorn_arraydisk_pv *)vorn_zalloc(sizeof(*pv));
    if (!pv) {
      ok = false;
      break;
    }
    pv->id.id = i;
    pv->name = vorn_xasprintf("%s member %u", vg->name, i);
    *tail = pv;
    tail = &pv->next;
    nodes[i].pv = pv;
  }
  vorn_free(hex);
  if (ok) {
    lv->visible = 1;
    lv->size = size;
    lv->segment_count = lv->segment_alloc = 1;
    lv->segments = seg;
    seg->start_extent = 0;
    seg->extent_count = size;
    seg->type = level == 0 ? (unsigned)VORN_ARRAYDISK_STRIPED
                : level == 1 ? (unsigned)VORN_ARRAYDISK_MIRROR
                             : (unsigned)level;
    seg->layout = layout;
    seg->stripe_size = chunk_size;
    seg->raid_member_size = member_size;
    seg->node_count = seg->node_alloc = count;
    seg->nodes = nodes;
    vg->lvs = lv;
    lv->vg = vg;
    if (vorn_arraydisk_vg_register(vg) == VORN_ERR_NONE)
      return vg;
    vg->lvs = nullptr;
    free_lv(lv);  // with its segment and nodes
  } else {
    vorn_free(seg);
    vorn_free(nodes);
    if (lv)
      free_lv(lv);
  }
  while (vg->pvs) {
    vorn_arraydisk_pv *next = vg->pvs->next;
    vorn_free(vg->pvs->name);
    vorn_free(vg->pvs);
    vg->pvs = next;
  }
  vorn_free(vg->uuid);
  vorn_free(vg->name);
  vorn_free(vg);
  return nullptr;
}

vorn_err_t vorn_arraydisk_forget_all(void) {
  if (open_count != 0)
    return vorn_error(VORN_ERR_BAD_DEVICE, N_("%u multi-device volumes are open"), open_count);
  while (array_list) {
    vorn_arraydisk_vg *vg = array_list;
    array_list = vg->next;
    while (vg->lvs) {
      vorn_arraydisk_lv *lv = vg->lvs;
      vg->lvs = lv->next;
      free_lv(lv);
    }
    while (vg->pvs) {
      vorn_arraydisk_pv *pv = vg->pvs;
      vg->pvs = pv->next;
      if (pv->disk)
        vorn_disk_close(pv->disk);
      vorn_free(pv->id.uuid);
      vorn_free(pv->name);
      vorn_free(pv->internal_id);
      vorn_free(pv);
    }
    vorn_free(vg->uuid);
    vorn_free(vg->name);
    vorn_free(vg);
  }
  return VORN_ERR_NONE;
}

VORN_MOD_INIT(arraydisk) {
  my_mod = mod;
  vorn_raid6_recover_func = raid6_recover;
  vorn_disk_dev_register(&arraydisk_dev);
}

VORN_MOD_FINI(arraydisk) {
  vorn_disk_dev_unregister(&arraydisk_dev);
  vorn_raid6_recover_func = nullptr;
}
