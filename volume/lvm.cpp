// SPDX-License-Identifier: GPL-3.0-or-later
// LVM2 physical volumes with text metadata ("lvm"): the label in one of the
// first four sectors leads to the physical volume header, which leads to the
// metadata area, a circular buffer holding the volume group's description as
// text. That text is parsed into a tree (sections, numbers, strings, lists)
// and the group, its members and its logical volumes are built from it.
//
// Everything read from the disk is untrusted: the metadata area is bounded in
// size, the text is copied out of the circular buffer piece by piece within
// what was read, and every number is checked for range before it is used.
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/arraydisk.h>

namespace {

using vorn::le32;
using vorn::le64;

constexpr vorn_size_t ID_LEN = 32;          // physical volume UUID characters
constexpr vorn_size_t ID_STRLEN = 38;       // with the six dashes
constexpr uint64_t MDA_HEADER_SIZE = 512;
// Metadata areas are 1 MiB by default; larger ones are refused rather than
// read into memory whole.
constexpr uint64_t MAX_MDA_SIZE = 16ULL << 20;
// Bounds on what the text may describe.
constexpr int MAX_NESTING = 32;
constexpr uint64_t MAX_NODES_PER_SEGMENT = 256;
constexpr uint64_t MAX_SEGMENTS = 65536;

struct label_header {
  char id[8];  // "LABELONE"
  le64 sector;
  le32 crc;
  le32 offset;  // of the physical volume header within this sector
  char type[8];  // "LVM2 001"
};
static_assert(sizeof(label_header) == 32, "LVM label");

struct disk_locn {
  le64 offset;
  le64 size;
};

struct pv_header {
  char uuid[ID_LEN];
  le64 device_size;
  disk_locn areas[3];  // data area, terminator, first metadata area
};
static_assert(sizeof(pv_header) == 88, "LVM physical volume header");

struct mda_header {
  le32 checksum;
  char magic[16];  // " LVM2 x[5A%r0N*>"
  le32 version;
  le64 start;
  le64 size;
  le64 text_offset;  // the first raw location: the current metadata
  le64 text_size;
};
static_assert(sizeof(mda_header) == 56, "LVM metadata area header");

// ---- the text format ---------------------------------------------------------

enum value_kind { V_SECTION, V_NUMBER, V_STRING, V_LIST };

// A node of the parsed text: a section (children), an assignment of a number,
// a string or a list (children: the list's items, unnamed).
struct value {
  value_kind kind;
  const char *name;  // not terminated; name_len bytes
  vorn_size_t name_len;
  int64_t number;
  bool number_ok;  // the number fit in 64 bits
  const char *str;  // string contents, escapes still in place
  vorn_size_t str_len;
  value *child;
  value *next;
};

class parser {
 public:
  parser(const char *p, vorn_size_t n) : p_(p), end_(p + n) {}
  ~parser() {
    while (pool_) {
      block *b = pool_;
      pool_ = b->next;
      vorn_free(b);
    }
  }
  parser(const parser &) = delete;
  parser &operator=(const parser &) = delete;

  // The whole text as one section; null (error set) when it is malformed.
  value *parse() {
    value *root = make(V_SECTION);
    if (!root || !body(root, 0, true))
      return nullptr;
    return root;
  }

 private:
  struct block {
    block *next;
    unsigned used;
    value items[128];
  };

  value *make(value_kind k) {
    if (!pool_ || pool_->used == 128) {
      block *b = (block *)vorn_zalloc(sizeof(block));
      if (!b)
        return nullptr;
      b->next = pool_;
      pool_ = b;
    }
    value *v = &pool_->items[pool_->used++];
    v->kind = k;
    return v;
  }

  bool fail() {
    vorn_set_error(VORN_ERR_BAD_DEVICE, N_("malformed LVM metadata"));
    return false;
  }

  void skip_blank() {
    while (p_ < end_) {
      if (*p_ == '#') {
        while (p_ < end_ && *p_ != '\n')
          p_++;
      } else if (vorn_isspace(*p_) || *p_ == 0) {
        p_++;
      } else {
        break;
      }
    }
  }

  static bool name_char(char c) {
    return vorn_isalpha(c) || vorn_isdigit(c) || c == '_' || c == '-' || c == '.' || c == '+';
  }

  bool number(value *v) {
    bool neg = false;
    if (p_ < end_ && *p_ == '-') {
      neg = true;
      p_++;
    }
    if (p_ >= end_ || !vorn_isdigit(*p_))
      return fail();
    uint64_t n = 0;
    bool ok = true;
    while (p_ < end_ && vorn_isdigit(*p_)) {
      if (!vorn::mul_ok<uint64_t>(n, 10, &n) || !vorn::add_ok<uint64_t>(n, (uint64_t)(*p_ - '0'), &n))
        ok = false;
      p_++;
    }
    // Fractions (lvm writes none that matter here) are skipped.
    if (p_ < end_ && *p_ == '.') {
      p_++;
      while (p_ < end_ && vorn_isdigit(*p_))
        p_++;
    }
    if (n > (uint64_t)INT64_MAX)
      ok = false;
    v->kind = V_NUMBER;
    v->number_ok = ok;
    v->number = ok ? (neg ? -(int64_t)n : (int64_t)n) : 0;
    return true;
  }

  bool string(value *v) {
    p_++;  // the opening quote
    const char *s = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ == '\\' && p_ + 1 < end_)
        p_++;
      p_++;
    }
    if (p_ >= end_)
      return fail();  // unterminated
    v->kind = V_STRING;
    v->str = s;
    v->str_len = (vorn_size_t)(p_ - s);
    p_++;
    return true;
  }

  bool scalar(value *v) {
    if (p_ < end_ && *p_ == '"')
      return string(v);
    return number(v);
  }

  bool list(value *v, int depth) {
    p_++;  // '['
    v->kind = V_LIST;
    value **tail = &v->child;
    for (;;) {
      skip_blank();
      if (p_ >= end_)
        return fail();
      if (*p_ == ']') {
        p_++;
        return true;
      }
      value *item = make(V_NUMBER);
      if (!item)
        return false;
      if (*p_ == '[') {
        // Lists of lists do not occur in LVM metadata; a bounded depth
        // keeps a crafted one from exhausting the stack.
        if (depth >= MAX_NESTING || !list(item, depth + 1))
          return depth >= MAX_NESTING ? fail() : false;
      } else if (!scalar(item)) {
        return false;
      }
      *tail = item;
      tail = &item->next;
      skip_blank();
      if (p_ < end_ && *p_ == ',')
        p_++;
    }
  }

  // Entries up to the closing brace (or the end of the text at the top).
  bool body(value *section, int depth, bool top) {
    value **tail = &section->child;
    for (;;) {
      skip_blank();
      if (p_ >= end_)
        return top ? true : fail();
      if (*p_ == '}') {
        if (top)
          return fail();
        p_++;
        return true;
      }
      const char *name = p_;
      while (p_ < end_ && name_char(*p_))
        p_++;
      if (p_ == name)
        return fail();
      value *v = make(V_SECTION);
      if (!v)
        return false;
      v->name = name;
      v->name_len = (vorn_size_t)(p_ - name);
      skip_blank();
      if (p_ >= end_)
        return fail();
      if (*p_ == '{') {
        p_++;
        if (depth >= MAX_NESTING)
          return fail();
        if (!body(v, depth + 1, false))
          return false;
      } else if (*p_ == '=') {
        p_++;
        skip_blank();
        if (p_ >= end_)
          return fail();
        if (*p_ == '[') {
          if (!list(v, depth + 1))
            return false;
        } else if (!scalar(v)) {
          return false;
        }
      } else {
        return fail();
      }
      *tail = v;
      tail = &v->next;
    }
  }

  const char *p_;
  const char *end_;
  block *pool_ = nullptr;
};

bool is(const value *v, const char *name) {
  vorn_size_t n = vorn_strlen(name);
  return v->name && v->name_len == n && vorn_memcmp(v->name, name, n) == 0;
}

const value *find(const value *section, const char *name, value_kind kind) {
  if (!section)
    return nullptr;
  for (const value *v = section->child; v; v = v->next)
    if (v->kind == kind && is(v, name))
      return v;
  return nullptr;
}

// A non-negative number no larger than max.
bool get_number(const value *section, const char *name, uint64_t max, uint64_t *out) {
  const value *v = find(section, name, V_NUMBER);
  if (!v || !v->number_ok || v->number < 0 || (uint64_t)v->number > max)
    return false;
  *out = (uint64_t)v->number;
  return true;
}

bool str_is(const value *v, const char *s) {
  vorn_size_t n = vorn_strlen(s);
  return v && v->kind == V_STRING && v->str_len == n && vorn_memcmp(v->str, s, n) == 0;
}

bool list_has(const value *list, const char *s) {
  if (!list)
    return false;
  for (const value *v = list->child; v; v = v->next)
    if (str_is(v, s))
      return true;
  return false;
}

char *dup_name(const value *v) { return vorn_strndup(v->name, v->name_len); }

// Exactly n bytes: UUIDs are compared by length, and a NUL inside one must
// not make its copy shorter than that.
uint8_t *dup_bytes(const char *p, vorn_size_t n) {
  uint8_t *out = (uint8_t *)vorn_malloc(n ? n : 1);
  if (out)
    vorn_memmove(out, p, n);
  return out;
}

char *dup_str(const value *v) {
  // Names in LVM metadata never hold escapes; one that does matches nothing.
  return vorn_strndup(v->str, v->str_len);
}

// name with every "-" doubled, as device names show it.
char *double_dashes(const char *s, vorn_size_t n) {
  vorn_size_t dashes = 0;
  for (vorn_size_t i = 0; i < n; i++)
    dashes += s[i] == '-';
  char *out = (char *)vorn_malloc(n + dashes + 1);
  if (!out)
    return nullptr;
  char *o = out;
  for (vorn_size_t i = 0; i < n; i++) {
    *o++ = s[i];
    if (s[i] == '-')
      *o++ = '-';
  }
  *o = 0;
  return out;
}

// ---- building the group --------------------------------------------------------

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

void free_group(vorn_arraydisk_vg *vg) {
  while (vg->lvs) {
    vorn_arraydisk_lv *lv = vg->lvs;
    vg->lvs = lv->next;
    free_lv(lv);
  }
  while (vg->pvs) {
    vorn_arraydisk_pv *pv = vg->pvs;
    vg->pvs = pv->next;
    vorn_free(pv->id.uuid);
    vorn_free(pv->name);
    vorn_free(pv->internal_id);
    vorn_free(pv);
  }
  vorn_free(vg->uuid);
  vorn_free(vg->name);
  vorn_free(vg);
}

struct group_holder {
  vorn_arraydisk_vg *vg;
  ~group_holder() {
    if (vg)
      free_group(vg);
  }
};

bool fail_meta(const char *what) {
  vorn_set_error(VORN_ERR_BAD_DEVICE, N_("invalid LVM metadata: %s"), what);
  return false;
}

// The nodes of a segment from a list of names: every `step`th string from
// the `first` (stripes: name, extent, name, extent ...; mirrors: name, 0 ...;
// raids: meta, image, meta, image ...). Numbers count only as the extent that
// follows a stripe's name.
bool add_nodes(vorn_arraydisk_segment *seg, const value *list, unsigned count, unsigned first,
               unsigned step, bool with_extent, uint64_t extent_size) {
  seg->nodes = vorn::zalloc_array<vorn_arraydisk_node>(count);
  if (!seg->nodes)
    return false;
  seg->node_alloc = count;
  unsigned index = 0, taken = 0;
  for (const value *v = list ? list->child : nullptr; v && taken < count; v = v->next) {
    if (v->kind != V_STRING)
      continue;
    if (index++ < first || (index - 1 - first) % step != 0)
      continue;
    vorn_arraydisk_node &node = seg->nodes[taken];
    node.name = dup_str(v);
    if (!node.name)
      return false;
    if (with_extent) {
      const value *e = v->next;
      uint64_t start;
      if (!e || e->kind != V_NUMBER || !e->number_ok || e->number < 0 ||
          !vorn::mul_ok<uint64_t>((uint64_t)e->number, extent_size, &start) ||
          start > VORN_DISK_MAX_SECTORS)
        return fail_meta("bad stripe start");
      node.start = start;
    }
    taken++;
  }
  if (taken != count)
    return fail_meta("fewer members than the count says");
  seg->node_count = count;
  return true;
}

// One segment; false with an error for a malformed one, false without one
// (*skip set) for a type this reader does not serve.
bool build_segment(vorn_arraydisk_lv *lv, vorn_arraydisk_segment *seg, const value *s,
                   uint64_t extent_size, bool pvmove, bool *skip) {
  uint64_t start, count;
  if (!get_number(s, "start_extent", VORN_DISK_MAX_SECTORS, &start) ||
      !get_number(s, "extent_count", VORN_DISK_MAX_SECTORS, &count))
    return fail_meta("segment without its extents");
  seg->start_extent = start;
  seg->extent_count = count;
  const value *type = find(s, "type", V_STRING);
  uint64_t n, stripe = 0;
  if (str_is(type, "striped")) {
    if (!get_number(s, "stripe_count", MAX_NODES_PER_SEGMENT, &n) || n == 0)
      return fail_meta("bad stripe count");
    if (n > 1 && !get_number(s, "stripe_size", 1U << 30, &stripe))
      return fail_meta("bad stripe size");
    seg->type = VORN_ARRAYDISK_STRIPED;
    seg->stripe_size = (unsigned)stripe;
    return add_nodes(seg, find(s, "stripes", V_LIST), (unsigned)n, 0, 1, true, extent_size);
  }
  if (str_is(type, "mirror")) {
    if (!get_number(s, "mirror_count", MAX_NODES_PER_SEGMENT, &n) || n == 0)
      return fail_meta("bad mirror count");
    seg->type = VORN_ARRAYDISK_MIRROR;
    // While a move is in progress only the first leg is known to be whole.
    if (pvmove)
      n = 1;
    return add_nodes(seg, find(s, "mirrors", V_LIST), (unsigned)n, 0, 1, false, extent_size);
  }
  if (type && type->kind == V_STRING && type->str_len == 5 &&
      vorn_memcmp(type->str, "raid", 4) == 0) {
    char level = type->str[4];
    if (level != '1' && level != '4' && level != '5' && level != '6') {
      *skip = true;
      return false;
    }
    if (!get_number(s, "device_count", MAX_NODES_PER_SEGMENT, &n) || n == 0)
      return fail_meta("bad device count");
    if (level != '1' && !get_number(s, "stripe_size", 1U << 30, &stripe))
      return fail_meta("bad stripe size");
    seg->stripe_size = (unsigned)stripe;
    switch (level) {
      case '1':
        seg->type = VORN_ARRAYDISK_MIRROR;
        break;
      case '4':
        seg->type = VORN_ARRAYDISK_RAID4;
        seg->layout = 0;
        break;
      case '5':
        seg->type = VORN_ARRAYDISK_RAID5;
        seg->layout = VORN_RAID_LAYOUT_LEFT_SYMMETRIC;
        break;
      default:
        seg->type = VORN_ARRAYDISK_RAID6;
        seg->layout = VORN_RAID_LAYOUT_RIGHT_ASYMMETRIC | VORN_RAID_LAYOUT_MUL_FROM_POS;
        break;
    }
    if (!add_nodes(seg, find(s, "raids", V_LIST), (unsigned)n, 1, 2, false, extent_size))
      return false;
    if (seg->type == VORN_ARRAYDISK_RAID4 && n > 1) {
      // lvm keeps the parity image first; the core wants it last.
      vorn_arraydisk_node first = seg->nodes[0];
      vorn_memmove(&seg->nodes[0], &seg->nodes[1], (vorn_size_t)(n - 1) * sizeof(seg->nodes[0]));
      seg->nodes[n - 1] = first;
    }
    return true;
  }
  (void)lv;
  *skip = true;
  return false;
}

// Drops the segments of a volume that is not read.
vorn_arraydisk_lv *release_segments(vorn_arraydisk_lv *lv, bool *bad) {
  for (unsigned s = 0; s < lv->segment_alloc; s++) {
    for (unsigned i = 0; i < lv->segments[s].node_alloc && lv->segments[s].nodes; i++)
      vorn_free(lv->segments[s].nodes[i].name);
    vorn_free(lv->segments[s].nodes);
  }
  vorn_free(lv->segments);
  lv->segments = nullptr;
  lv->segment_count = lv->segment_alloc = 0;
  lv->size = 0;
  *bad = false;
  return lv;
}

// One logical volume. One of a kind that is not read (thin, snapshot, cache
// ...) is kept without segments and with the reason, so that the others stay
// usable and opening it says why it is not.
vorn_arraydisk_lv *build_lv(const value *l, const char *vg_name, vorn_size_t vg_name_len,
                            const char *vg_uuid, uint64_t extent_size, bool *bad) {
  *bad = true;
  const value *id = find(l, "id", V_STRING);
  if (!id || id->str_len != ID_STRLEN) {
    fail_meta("logical volume without an id");
    return nullptr;
  }
  const value *status = find(l, "status", V_LIST);
  bool pvmove = list_has(status, "PVMOVE");
  uint64_t segment_count;
  if (!get_number(l, "segment_count", MAX_SEGMENTS, &segment_count) || segment_count == 0) {
    fail_meta("bad segment count");
    return nullptr;
  }
  vorn_arraydisk_lv *lv = (vorn_arraydisk_lv *)vorn_zalloc(sizeof(*lv));
  if (!lv)
    return nullptr;
  lv->segments = vorn::zalloc_array<vorn_arraydisk_segment>((vorn_size_t)segment_count);
  lv->name = dup_name(l);
  vorn::heap_ptr<char> vgd(double_dashes(vg_name, vg_name_len));
  vorn::heap_ptr<char> lvd(double_dashes(l->name, l->name_len));
  vorn::heap_ptr<char> lvid(dup_str(id));
  if (lv->segments && vgd && lvd && lvid) {
    lv->segment_alloc = (unsigned)segment_count;
    lv->fullname = vorn_xasprintf("lvm/%s-%s", vgd.get(), lvd.get());
    lv->idname = vorn_xasprintf("lvmid/%s/%s", vg_uuid, lvid.get());
  }
  if (!lv->segments || !lv->name || !lv->fullname || !lv->idname) {
    *bad = true;
    goto out_free;
  }
  lv->visible = list_has(status, "VISIBLE");
  for (uint64_t i = 0; i < segment_count; i++) {
    char name[32];
    vorn_snprintf(name, sizeof(name), "segment%llu", (unsigned long long)i + 1);
    const value *s = find(l, name, V_SECTION);
    if (!s) {
      fail_meta("a segment is missing");
      goto out_free;
    }
    bool skip = false;
    if (!build_segment(lv, &lv->segments[i], s, extent_size, pvmove, &skip)) {
      lv->segment_count = (unsigned)i + 1;  // so that its nodes are freed
      if (!skip)
        goto out_free;
      // Kept, without segments, so that opening it says why it is not read.
      const value *type = find(s, "type", V_STRING);
      vorn::heap_ptr<char> t(type ? dup_str(type) : vorn_strdup("?"));
      if (!t)
        goto out_free;
      lv->unsupported = vorn_xasprintf("logical volumes of type %s are not supported", t.get());
      if (!lv->unsupported)
        goto out_free;
      vorn_dprintf("lvm", "%s: %s\n", lv->fullname, lv->unsupported);
      return release_segments(lv, bad);
    }
    lv->segment_count = (unsigned)i + 1;
    uint64_t sectors;
    if (!vorn::mul_ok(lv->segments[i].extent_count, extent_size, &sectors) ||
        !vorn::add_ok(lv->size, sectors, &lv->size) || lv->size > VORN_DISK_MAX_SECTORS) {
      fail_meta("logical volume too large");
      goto out_free;
    }
  }
  *bad = false;
  return lv;

out_free:
  free_lv(lv);
  return nullptr;
}

// Builds and registers the group the text describes.
vorn_arraydisk_vg *build_group(const value *vgsec, const char *vg_uuid) {
  group_holder g = {(vorn_arraydisk_vg *)vorn_zalloc(sizeof(vorn_arraydisk_vg))};
  if (!g.vg)
    return nullptr;
  vorn_arraydisk_vg *vg = g.vg;
  vg->name = dup_name(vgsec);
  vg->uuid = dup_bytes(vg_uuid, ID_STRLEN);
  vg->uuid_len = ID_STRLEN;
  if (!vg->name || !vg->uuid)
    return nullptr;
  uint64_t extent_size;
  if (!get_number(vgsec, "extent_size", 1ULL << 40, &extent_size) || extent_size == 0) {
    fail_meta("bad extent size");
    return nullptr;
  }
  vg->extent_size = extent_size;

  const value *pvs = find(vgsec, "physical_volumes", V_SECTION);
  vorn_arraydisk_pv **pv_tail = &vg->pvs;
  for (const value *p = pvs ? pvs->child : nullptr; p; p = p->next) {
    if (p->kind != V_SECTION)
      continue;
    const value *id = find(p, "id", V_STRING);
    uint64_t pe_start;
    if (!id || id->str_len != ID_STRLEN || !get_number(p, "pe_start", VORN_DISK_MAX_SECTORS, &pe_start)) {
      fail_meta("bad physical volume");
      return nullptr;
    }
    vorn_arraydisk_pv *pv = (vorn_arraydisk_pv *)vorn_zalloc(sizeof(*pv));
    if (!pv)
      return nullptr;
    *pv_tail = pv;
    pv_tail = &pv->next;
    pv->name = dup_name(p);
    pv->id.uuid = dup_bytes(id->str, ID_STRLEN);
    pv->id.uuidlen = ID_STRLEN;
    pv->start_sector = pe_start;
    if (!pv->name || !pv->id.uuid)
      return nullptr;
  }

  const value *lvs = find(vgsec, "logical_volumes", V_SECTION);
  vorn_arraydisk_lv **lv_tail = &vg->lvs;
  for (const value *l = lvs ? lvs->child : nullptr; l; l = l->next) {
    if (l->kind != V_SECTION)
      continue;
    bool bad;
    vorn_arraydisk_lv *lv = build_lv(l, vg->name, vorn_strlen(vg->name), vg_uuid, extent_size, &bad);
    if (!lv) {
      if (bad)
        return nullptr;
      continue;
    }
    lv->vg = vg;
    *lv_tail = lv;
    lv_tail = &lv->next;
  }

  // The copy-on-write store of a snapshot is listed as a plain volume, but
  // its bytes are the snapshot's exceptions, not a filesystem.
  for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next) {
    const value *l = lvs->child;
    while (l && !(l->kind == V_SECTION && vorn_strlen(lv->name) == l->name_len &&
                  vorn_memcmp(l->name, lv->name, l->name_len) == 0))
      l = l->next;
    for (const value *seg = l ? l->child : nullptr; seg; seg = seg->next) {
      const value *cow = seg->kind == V_SECTION && str_is(find(seg, "type", V_STRING), "snapshot")
                             ? find(seg, "cow_store", V_STRING)
                             : nullptr;
      for (vorn_arraydisk_lv *o = vg->lvs; cow && o; o = o->next)
        if (!o->unsupported && vorn_strlen(o->name) == cow->str_len &&
            vorn_memcmp(o->name, cow->str, cow->str_len) == 0) {
          bool unused;
          (void)release_segments(o, &unused);
          o->unsupported = vorn_strdup("snapshots are not supported");
          if (!o->unsupported)
            return nullptr;
        }
    }
  }

  // Each node is a member of that name, else a volume of that name.
  for (vorn_arraydisk_lv *lv = vg->lvs; lv; lv = lv->next)
    for (unsigned s = 0; s < lv->segment_count; s++)
      for (unsigned i = 0; i < lv->segments[s].node_count; i++) {
        vorn_arraydisk_node &node = lv->segments[s].nodes[i];
        for (vorn_arraydisk_pv *pv = vg->pvs; pv && !node.pv; pv = pv->next)
          if (vorn_strcmp(pv->name, node.name) == 0)
            node.pv = pv;
        for (vorn_arraydisk_lv *o = vg->lvs; o && !node.pv && !node.lv; o = o->next)
          if (vorn_strcmp(o->name, node.name) == 0)
            node.lv = o;
      }
  if (vorn_arraydisk_vg_register(vg) != VORN_ERR_NONE)
    return nullptr;
  g.vg = nullptr;  // the group list owns it now
  return vg;
}

// The current metadata text of a metadata area read whole into area (size
// bytes): copied out of the circular buffer, which may wrap past its end back
// to just after the header. Owned, NUL-terminated; null with an error.
char *metadata_text(const uint8_t *area, uint64_t size, vorn_size_t *len_out) {
  const mda_header *h = (const mda_header *)area;
  if (vorn_memcmp(h->magic, " LVM2 x[5A%r0N*>", 16) != 0 || h->version != 1) {
    vorn_set_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("unknown LVM metadata header"));
    return nullptr;
  }
  uint64_t buf_size = h->size, off = h->text_offset, len = h->text_size;
  // The circular buffer is the area (header included); the text lies after
  // the header and is shorter than the space there.
  if (buf_size > size || buf_size <= MDA_HEADER_SIZE || off < MDA_HEADER_SIZE || off >= buf_size ||
      len == 0 || len > buf_size - MDA_HEADER_SIZE) {
    vorn_set_error(VORN_ERR_BAD_DEVICE, N_("LVM metadata text outside its area"));
    return nullptr;
  }
  char *text = (char *)vorn_malloc((vorn_size_t)len + 1);
  if (!text)
    return nullptr;
  uint64_t first = len < buf_size - off ? len : buf_size - off;
  vorn_memmove(text, area + off, (vorn_size_t)first);
  // The wrapped rest, from just after the header; the check above keeps it
  // inside the buffer and short of where the text began.
  vorn_memmove(text + first, area + MDA_HEADER_SIZE, (vorn_size_t)(len - first));
  text[len] = 0;
  *len_out = (vorn_size_t)len;
  return text;
}

vorn_arraydisk_vg *lvm_detect(vorn_disk_t disk, vorn_arraydisk_pvid *id,
                              vorn_disk_addr_t *start_sector) {
  uint8_t sector[VORN_DISK_SECTOR_SIZE];
  const label_header *lh = nullptr;
  for (unsigned s = 0; s < 4; s++) {
    if (vorn_disk_read(disk, s, 0, sizeof(sector), sector) != VORN_ERR_NONE) {
      vorn_errno = VORN_ERR_NONE;
      return nullptr;
    }
    const label_header *c = (const label_header *)sector;
    if (vorn_memcmp(c->id, "LABELONE", 8) == 0 && vorn_memcmp(c->type, "LVM2 001", 8) == 0) {
      lh = c;
      break;
    }
  }
  if (!lh)
    return nullptr;
  uint32_t pvh_off = lh->offset;
  if (!vorn::range_ok(pvh_off, sizeof(pv_header), sizeof(sector))) {
    vorn_set_error(VORN_ERR_BAD_DEVICE, N_("invalid LVM label"));
    return nullptr;
  }
  const pv_header *pvh = (const pv_header *)(sector + pvh_off);
  if (pvh->areas[1].offset != 0) {
    vorn_set_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("we don't support multiple LVM data areas"));
    return nullptr;
  }
  char pv_id[ID_STRLEN + 1];
  for (vorn_size_t i = 0, j = 0; i < ID_LEN; i++) {
    pv_id[j++] = pvh->uuid[i];
    if (i == 5 || i == 9 || i == 13 || i == 17 || i == 21 || i == 25)
      pv_id[j++] = '-';
  }
  pv_id[ID_STRLEN] = 0;

  uint64_t mda_off = pvh->areas[2].offset, mda_size = pvh->areas[2].size;
  if (mda_size < MDA_HEADER_SIZE || mda_size > MAX_MDA_SIZE) {
    vorn_set_error(VORN_ERR_BAD_DEVICE, N_("invalid LVM metadata area size %llu"),
                   (unsigned long long)mda_size);
    return nullptr;
  }
  vorn::heap_ptr<uint8_t> area((uint8_t *)vorn_malloc((vorn_size_t)mda_size));
  if (!area)
    return nullptr;
  if (vorn_disk_read(disk, 0, mda_off, (vorn_size_t)mda_size, area.get()) != VORN_ERR_NONE)
    return nullptr;
  vorn_size_t len;
  vorn::heap_ptr<char> text(metadata_text(area.get(), mda_size, &len));
  if (!text)
    return nullptr;
  area.reset();

  parser p(text.get(), len);
  value *root = p.parse();
  if (!root)
    return nullptr;
  // The group is the first section of the text.
  const value *vgsec = root->child;
  while (vgsec && vgsec->kind != V_SECTION)
    vgsec = vgsec->next;
  if (!vgsec)
    return nullptr;  // not a description of a group
  const value *vg_id = find(vgsec, "id", V_STRING);
  if (!vg_id || vg_id->str_len != ID_STRLEN) {
    vorn_set_error(VORN_ERR_BAD_DEVICE, N_("invalid LVM metadata: %s"), "group without an id");
    return nullptr;
  }
  char vg_uuid[ID_STRLEN + 1];
  vorn_memmove(vg_uuid, vg_id->str, ID_STRLEN);
  vg_uuid[ID_STRLEN] = 0;

  vorn_arraydisk_vg *vg = vorn_arraydisk_get_vg_by_uuid(ID_STRLEN, (const uint8_t *)vg_uuid);
  if (!vg)
    vg = build_group(vgsec, vg_uuid);
  if (!vg)
    return nullptr;
  // The core compares the id and keeps nothing of it: a member of this
  // group with the same UUID holds the bytes for as long as the group lives.
  for (vorn_arraydisk_pv *pv = vg->pvs; pv; pv = pv->next)
    if (pv->id.uuidlen == ID_STRLEN && vorn_memcmp(pv->id.uuid, pv_id, ID_STRLEN) == 0) {
      id->uuid = pv->id.uuid;
      id->uuidlen = ID_STRLEN;
      *start_sector = ~(vorn_disk_addr_t)0;  // pe_start stands
      return vg;
    }
  return nullptr;  // not a member the group lists
}

vorn_arraydisk_driver lvm_driver = {
    .next = nullptr,
    .prev = nullptr,
    .name = "lvm",
    // An LVM2 label in the first four sectors, and its text metadata.
    .detect = lvm_detect,
};

}  // namespace

VORN_MOD_INIT(lvm) { vorn_arraydisk_driver_register(&lvm_driver); }
VORN_MOD_FINI(lvm) { vorn_arraydisk_driver_unregister(&lvm_driver); }
