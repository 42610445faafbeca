// SPDX-License-Identifier: GPL-3.0-or-later
// Read-only ISO 9660 ("iso9660") for CD and DVD images: Rock Ridge names,
// types and symbolic links where the root directory announces them, else
// Joliet names from a supplementary descriptor, else the plain names matched
// without regard to ASCII case. Files of several extents read as one. Every
// operation mounts afresh; an open file keeps its mount until it is closed.
#include <vorn/cxx/utf16.h>
#include <vorn/cxx/cpp.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/pathwalk.h>

namespace {

using vorn::be16;
using vorn::be32;
using vorn::le16;
using vorn::le32;

constexpr uint32_t BLOCK_SIZE = 2048;
constexpr unsigned BLOCK_SECTOR_SHIFT = 2;  // 2048-byte blocks in 512-byte units
constexpr uint32_t FIRST_DESCRIPTOR = 16;
// A volume descriptor set longer than this has no terminator worth waiting for.
constexpr uint32_t MAX_DESCRIPTORS = 256;
// Continuation areas followed for one record: more means the chain runs in a
// circle. Real images use one or two, each within one block; a much larger
// area is damage, and its size must not decide how much is allocated.
constexpr unsigned MAX_CONTINUATIONS = 32;
constexpr uint32_t MAX_CONTINUATION_SIZE = 65536;
constexpr uint32_t FIRST_EXTENTS = 8;

constexpr uint8_t DESC_PRIMARY = 1;
constexpr uint8_t DESC_SUPPLEMENTARY = 2;
constexpr uint8_t DESC_TERMINATOR = 255;

constexpr uint8_t FLAG_HIDDEN = 0x01;
constexpr uint8_t FLAG_DIRECTORY = 0x02;
constexpr uint8_t FLAG_MULTI_EXTENT = 0x80;

// Recording date of a directory record.
struct iso_record_date {
  uint8_t year;  // since 1900
  uint8_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
  int8_t offset;  // time zone, 15-minute units east of UTC
};
static_assert(sizeof(iso_record_date) == 7, "recording date size");

// The fixed part of a directory record; the name, a pad byte after a name of
// even length and the system use area follow.
struct iso_dirent {
  uint8_t len;
  uint8_t ext_attr_len;
  le32 first_block;
  be32 first_block_be;
  le32 size;
  be32 size_be;
  iso_record_date date;
  uint8_t flags;
  uint8_t unit_size;
  uint8_t interleave_gap;
  le16 volume_seq;
  be16 volume_seq_be;
  uint8_t name_len;
};
static_assert(sizeof(iso_dirent) == 33, "directory record size");
static_assert(offsetof(iso_dirent, first_block) == 2 && offsetof(iso_dirent, size) == 10 &&
                  offsetof(iso_dirent, date) == 18 && offsetof(iso_dirent, flags) == 25 &&
                  offsetof(iso_dirent, name_len) == 32,
              "directory record layout");

// The head of every system use entry; the entry's data follows.
struct susp_header {
  uint8_t sig[2];
  uint8_t len;  // of the whole entry
  uint8_t version;
};
static_assert(sizeof(susp_header) == 4, "system use entry header size");

// "SP": system use sharing is in use; skip bytes precede the entries of
// every other record.
struct susp_sp {
  susp_header h;
  uint8_t check[2];
  uint8_t skip;
};
static_assert(sizeof(susp_sp) == 7, "SP entry size");

// "CE": the entries go on in a continuation area.
struct susp_ce {
  susp_header h;
  le32 block;
  be32 block_be;
  le32 offset;
  be32 offset_be;
  le32 size;
  be32 size_be;
};
static_assert(sizeof(susp_ce) == 28 && offsetof(susp_ce, offset) == 12 &&
                  offsetof(susp_ce, size) == 20,
              "CE entry layout");

// "PX": POSIX attributes, the file mode first.
struct rr_px {
  susp_header h;
  le32 mode;
};
static_assert(sizeof(rr_px) == 8, "PX entry head size");

// "NM" (a name) and "SL" (a link's components) begin with a flags byte.
struct rr_flagged {
  susp_header h;
  uint8_t flags;
};
static_assert(sizeof(rr_flagged) == 5, "NM and SL entry head size");

// One component of an "SL" entry; its content follows.
struct rr_sl_component {
  uint8_t flags;
  uint8_t len;
};

// Volume modification date: ASCII digits and the time zone.
struct iso_volume_date {
  uint8_t year[4];
  uint8_t month[2];
  uint8_t day[2];
  uint8_t hour[2];
  uint8_t minute[2];
  uint8_t second[2];
  uint8_t hundredths[2];
  int8_t offset;
};
static_assert(sizeof(iso_volume_date) == 17, "volume date size");

// A volume descriptor up to the end of the modification date.
struct iso_voldesc {
  uint8_t type;
  uint8_t magic[5];  // "CD001"
  uint8_t version;
  uint8_t unused1;
  uint8_t system_id[32];
  uint8_t volume_id[32];  // Joliet: 16 UTF-16 big-endian units
  uint8_t unused2[8];
  le32 volume_blocks;
  be32 volume_blocks_be;
  uint8_t escape[32];  // supplementary descriptors: the character set
  uint8_t unused3[36];
  iso_dirent root;
  uint8_t root_name;
  uint8_t unused4[623];
  iso_volume_date created;
  iso_volume_date modified;
};
static_assert(sizeof(iso_voldesc) == 847, "volume descriptor size");
static_assert(offsetof(iso_voldesc, volume_id) == 40 && offsetof(iso_voldesc, escape) == 88 &&
                  offsetof(iso_voldesc, root) == 156 && offsetof(iso_voldesc, created) == 813 &&
                  offsetof(iso_voldesc, modified) == 830,
              "volume descriptor layout");

// Mount record.
struct vorn_iso9660_data {
  iso_voldesc voldesc;  // the descriptor in use
  vorn_disk_t disk;
  bool rockridge;
  uint32_t susp_skip;  // bytes before the system use entries of every record
  bool joliet;
  struct vorn_iso9660_node *node;  // of the open file
};

// A pathwalk node: the file's directory records, one per extent (the first is
// the file's own), then its link target as a NUL-terminated string. One heap
// block, so that the walk can free it with vorn_free.
struct vorn_iso9660_node {
  vorn_iso9660_data *data;
  uint32_t count;  // records in use
  uint32_t alloc;  // records allocated
  bool has_symlink;
};

vorn_dl_t my_mod;

vorn_pathwalk_node_t as_walk(vorn_iso9660_node *n) { return (vorn_pathwalk_node_t)(void *)n; }
vorn_iso9660_node *as_iso(vorn_pathwalk_node_t n) { return (vorn_iso9660_node *)(void *)n; }

iso_dirent *records(vorn_iso9660_node *n) { return (iso_dirent *)(void *)(n + 1); }
char *link_target(vorn_iso9660_node *n) { return (char *)(records(n) + n->count); }

vorn_err_t not_iso() { return vorn_error(VORN_ERR_BAD_FS, N_("not a ISO9660 filesystem")); }
vorn_err_t bad_record() { return vorn_error(VORN_ERR_BAD_FS, N_("invalid directory record")); }
vorn_err_t bad_entry() { return vorn_error(VORN_ERR_BAD_FS, N_("invalid system use entry")); }

// The entry's signature is sig; false when it is too short to have one.
bool sig_is(vorn::bytes e, const char *sig) {
  const susp_header *h = e.at<susp_header>(0);
  return h && h->sig[0] == (uint8_t)sig[0] && h->sig[1] == (uint8_t)sig[1];
}

// ---- text --------------------------------------------------------------------

// A growing NUL-terminated string on the heap.
struct text {
  char *s = nullptr;
  vorn_size_t len = 0;
  vorn_size_t cap = 0;

  text() = default;
  text(const text &) = delete;
  text &operator=(const text &) = delete;
  ~text() { vorn_free(s); }

  bool append(const void *p, vorn_size_t n) {
    vorn_size_t need;
    if (!vorn::add_ok(len, n, &need) || !vorn::add_ok(need, (vorn_size_t)1, &need)) {
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
      return false;
    }
    if (need > cap) {
      vorn_size_t c = cap ? cap : 32;
      while (c < need)
        if (!vorn::mul_ok(c, (vorn_size_t)2, &c)) {
          vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
          return false;
        }
      char *t = (char *)vorn_realloc(s, c);
      if (!t)
        return false;
      s = t;
      cap = c;
    }
    if (n)
      vorn_memmove(s + len, p, n);
    len += n;
    s[len] = 0;
    return true;
  }
  bool append(const char *str) { return append(str, vorn_strlen(str)); }
  bool set(const char *str) {
    len = 0;
    return append(str);
  }
  bool ends_with_slash() const { return len > 0 && s[len - 1] == '/'; }
  char *release() {
    char *r = s;
    s = nullptr;
    len = cap = 0;
    return r;
  }
};

// The UTF-16 big-endian units of raw (an odd last byte is no unit) to UTF-8;
// a pair of surrogates is one character, an unpaired surrogate becomes "?".
// Null with the error set on failure.
char *utf16be_to_utf8(vorn::bytes raw) {
  vorn::record_array<be16> units;
  if (!vorn::array_of(raw, 0, raw.size() / 2, &units)) {
    vorn_set_error(VORN_ERR_BUG, N_("UTF-16 name outside its record"));
    return nullptr;
  }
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
  auto unit = [&units](vorn_size_t i) { return (uint32_t)units.at(i)->get(); };
  *vorn::utf16_to_utf8(out, n, unit) = 0;
  return out;
}

// ---- dates -------------------------------------------------------------------

// Unix seconds of a calendar date, false when a field is out of range or the
// time does not fit in 32 signed bits.
bool unix_time(int year, int month, int day, int hour, int minute, int second, int64_t *out) {
  static const uint8_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1901 || year > 2038 || month < 1 || month > 12)
    return false;
  int last = month_days[month - 1] + (month == 2 && year % 4 == 0 ? 1 : 0);
  if (day < 1 || day > last || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60)
    return false;
  // Days since 1970-01-01, counting years from March so that the leap day
  // comes last.
  int64_t y = month <= 2 ? year - 1 : year;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = (month + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  int64_t t = days * 86400 + hour * 3600 + minute * 60 + second;
  if (t < INT32_MIN || t > INT32_MAX)
    return false;
  *out = t;
  return true;
}

// The local time less the zone offset, false when it does not fit.
bool apply_offset(int64_t t, int8_t offset, int32_t *out) {
  t -= (int64_t)offset * 900;
  if (t < INT32_MIN || t > INT32_MAX)
    return false;
  *out = (int32_t)t;
  return true;
}

bool record_time(const iso_record_date &d, int32_t *out) {
  int64_t t;
  return unix_time(d.year + 1900, d.month, d.day, d.hour, d.minute, d.second, &t) &&
         apply_offset(t, d.offset, out);
}

// Decimal digits; -1 when one is not a digit.
int digits(const uint8_t *p, int n) {
  int v = 0;
  for (int i = 0; i < n; i++) {
    if (!vorn_isdigit(p[i]))
      return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

bool volume_time(const iso_volume_date &d, int32_t *out) {
  int64_t t;
  return unix_time(digits(d.year, 4), digits(d.month, 2), digits(d.day, 2), digits(d.hour, 2),
                   digits(d.minute, 2), digits(d.second, 2), &t) &&
         apply_offset(t, d.offset, out);
}

bool date_is_empty(const iso_volume_date &d) {
  const uint8_t *p = d.year;
  for (int i = 0; i < 16; i++)
    if (p[i])
      return false;
  return true;
}

// ---- reading -----------------------------------------------------------------

uint64_t node_size(vorn_iso9660_node *node) {
  uint64_t size = 0;
  iso_dirent *r = records(node);
  for (uint32_t i = 0; i < node->count; i++)
    size += r[i].size;  // at most 2^32 records of 32-bit sizes: no overflow
  return size;
}

// Reads len bytes at offset of the node's data, across its extents in order;
// each piece of an extent is one disk read.
vorn_err_t read_node(vorn_iso9660_node *node, uint64_t offset, vorn_size_t len, void *buf) {
  iso_dirent *r = records(node);
  uint32_t i = 0;
  while (i < node->count && offset >= r[i].size) {
    offset -= r[i].size;
    i++;
  }
  char *out = (char *)buf;
  while (len > 0) {
    if (i >= node->count)
      return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("read out of range"));
    uint64_t avail = r[i].size - offset;
    vorn_size_t piece = avail < len ? (vorn_size_t)avail : len;
    if (piece) {
      uint64_t sector = (uint64_t)r[i].first_block.get() << BLOCK_SECTOR_SHIFT;
      VORN_TRY(vorn_disk_read(node->data->disk, sector, offset, piece, out));
    }
    out += piece;
    len -= piece;
    offset = 0;
    i++;
  }
  return VORN_ERR_NONE;
}

vorn_iso9660_node *new_node(vorn_iso9660_data *data, const iso_dirent &first) {
  vorn_iso9660_node *n = (vorn_iso9660_node *)vorn_malloc(sizeof(vorn_iso9660_node) +
                                                          FIRST_EXTENTS * sizeof(iso_dirent));
  if (!n)
    return nullptr;
  n->data = data;
  n->count = 1;
  n->alloc = FIRST_EXTENTS;
  n->has_symlink = false;
  records(n)[0] = first;
  return n;
}

vorn_size_t node_bytes(uint32_t alloc) {
  return sizeof(vorn_iso9660_node) + (vorn_size_t)alloc * sizeof(iso_dirent);
}

// One more extent; the record array doubles when it is full.
vorn_err_t add_extent(vorn::heap_ptr<vorn_iso9660_node> &node, const iso_dirent &rec) {
  if (node->count == node->alloc) {
    uint32_t alloc;
    vorn_size_t bytes;
    if (!vorn::mul_ok(node->alloc, (uint32_t)2, &alloc) ||
        !vorn::mul_ok((vorn_size_t)alloc, (vorn_size_t)sizeof(iso_dirent), &bytes) ||
        !vorn::add_ok(bytes, (vorn_size_t)sizeof(vorn_iso9660_node), &bytes))
      return bad_record();
    vorn_iso9660_node *n = (vorn_iso9660_node *)vorn_realloc(node.get(), bytes);
    if (!n)
      return vorn_errno;
    node.release();
    node.reset(n);
    node->alloc = alloc;
  }
  records(node.get())[node->count++] = rec;
  return VORN_ERR_NONE;
}

// Stores the link target after the records in use.
vorn_err_t set_link(vorn::heap_ptr<vorn_iso9660_node> &node, const char *target,
                    vorn_size_t len) {
  vorn_size_t need;
  if (!vorn::add_ok(node_bytes(node->count), len, &need) ||
      !vorn::add_ok(need, (vorn_size_t)1, &need))
    return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("out of memory"));
  if (need > node_bytes(node->alloc)) {
    vorn_iso9660_node *n = (vorn_iso9660_node *)vorn_realloc(node.get(), need);
    if (!n)
      return vorn_errno;
    node.release();
    node.reset(n);
  }
  // No record is added after the link, so the array ends where it is used.
  node->alloc = node->count;
  vorn_memmove(link_target(node.get()), target, len);
  link_target(node.get())[len] = 0;
  node->has_symlink = true;
  return VORN_ERR_NONE;
}

// ---- system use entries ------------------------------------------------------

enum class walk_step { next, stop, fail };
typedef walk_step (*susp_hook_t)(vorn::bytes entry, void *data);

// Walks the system use entries of an area, following continuation areas ("CE")
// up to MAX_CONTINUATIONS deep. Every entry handed to the hook lies wholly
// inside its area and is at least 4 bytes long.
vorn_err_t susp_iterate(vorn_iso9660_data *data, vorn::bytes area, susp_hook_t hook,
                        void *hook_data) {
  vorn::heap_ptr<uint8_t> cont;
  unsigned followed = 0;
  vorn::reader r(area);
  // Fewer than 4 bytes left hold no entry (a pad byte keeps records of even
  // length).
  while (r.remaining() >= sizeof(susp_header)) {
    const susp_header *h = area.at<susp_header>(r.pos());
    if (h->len == 0 || (h->sig[0] == 'S' && h->sig[1] == 'T'))
      return VORN_ERR_NONE;
    vorn::bytes e;
    if (h->len < sizeof(susp_header) || !r.take(h->len, &e))
      return bad_entry();
    if (sig_is(e, "CE")) {
      const susp_ce *ce = e.at<susp_ce>(0);
      if (!ce)
        return bad_entry();
      if (++followed > MAX_CONTINUATIONS)
        return vorn_error(VORN_ERR_BAD_FS, N_("too many continuation areas"));
      const uint32_t size = ce->size;
      if (size > MAX_CONTINUATION_SIZE)
        return vorn_error(VORN_ERR_BAD_FS, N_("invalid continuation area"));
      vorn::heap_ptr<uint8_t> next((uint8_t *)vorn_malloc(size ? size : 1));
      if (!next)
        return vorn_errno;
      if (size)
        VORN_TRY(vorn_disk_read(data->disk, (uint64_t)ce->block.get() << BLOCK_SECTOR_SHIFT,
                                ce->offset, size, next.get()));
      cont = static_cast<vorn::heap_ptr<uint8_t> &&>(next);
      area = vorn::bytes(cont.get(), size);
      r = vorn::reader(area);
      continue;
    }
    switch (hook(e, hook_data)) {
      case walk_step::next:
        break;
      case walk_step::stop:
        return VORN_ERR_NONE;
      case walk_step::fail:
        return vorn_errno ? vorn_errno : bad_entry();
    }
  }
  return VORN_ERR_NONE;
}

walk_step er_hook(vorn::bytes entry, void *data) {
  if (!sig_is(entry, "ER"))
    return walk_step::next;
  *(bool *)data = true;
  return walk_step::stop;
}

// Looks for Rock Ridge in the system use area of the root's own record.
vorn_err_t detect_rock_ridge(vorn_iso9660_data *data) {
  data->rockridge = false;
  data->susp_skip = 0;
  uint64_t sector = (uint64_t)data->voldesc.root.first_block.get() << BLOCK_SECTOR_SHIFT;
  iso_dirent dot;
  if (vorn_disk_read(data->disk, sector, 0, sizeof(dot), &dot))
    return not_iso();
  unsigned off = sizeof(dot) + dot.name_len + (dot.name_len % 2 == 0 ? 1 : 0);
  if (dot.len < off)
    return not_iso();
  unsigned size = dot.len - off;
  if (size == 0)
    return VORN_ERR_NONE;
  uint8_t buf[256];
  if (vorn_disk_read(data->disk, sector, off, size, buf))
    return not_iso();
  vorn::bytes area(buf, size);
  const susp_sp *sp = area.at<susp_sp>(0);
  if (!sig_is(area, "SP") || !sp || sp->h.len < sizeof(susp_sp))
    return VORN_ERR_NONE;
  data->susp_skip = sp->skip;
  bool found = false;
  VORN_TRY(susp_iterate(data, area, er_hook, &found));
  data->rockridge = found;
  return VORN_ERR_NONE;
}

bool is_joliet(const iso_voldesc &vd) {
  return vd.escape[0] == 0x25 && vd.escape[1] == 0x2f &&
         (vd.escape[2] == 0x40 || vd.escape[2] == 0x43 || vd.escape[2] == 0x45);
}

vorn_iso9660_data *mount(vorn_disk_t disk) {
  vorn::heap_ptr<vorn_iso9660_data> data(
      (vorn_iso9660_data *)vorn_zalloc(sizeof(vorn_iso9660_data)));
  if (!data)
    return nullptr;
  data->disk = disk;
  bool copied = false;
  for (uint32_t n = 0;; n++) {
    if (n >= MAX_DESCRIPTORS) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("not a ISO9660 filesystem"));
      return nullptr;
    }
    iso_voldesc vd;
    uint64_t sector = (uint64_t)(FIRST_DESCRIPTOR + n) << BLOCK_SECTOR_SHIFT;
    if (vorn_disk_read(disk, sector, 0, sizeof(vd), &vd) ||
        vorn_memcmp(vd.magic, "CD001", 5) != 0) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("not a ISO9660 filesystem"));
      return nullptr;
    }
    bool take = vd.type == DESC_PRIMARY ||
                (vd.type == DESC_SUPPLEMENTARY && !data->rockridge && is_joliet(vd));
    if (take) {
      data->voldesc = vd;
      if (vd.type == DESC_SUPPLEMENTARY)
        data->joliet = true;
      if (detect_rock_ridge(data.get()))
        return nullptr;
      copied = true;
    }
    if (vd.type == DESC_TERMINATOR)
      break;
  }
  // A set of nothing but a terminator describes no directory tree.
  if (!copied) {
    vorn_set_error(VORN_ERR_BAD_FS, N_("not a ISO9660 filesystem"));
    return nullptr;
  }
  return data.release();
}

// ---- directories -------------------------------------------------------------

// What the Rock Ridge entries of one record say.
struct rr_info {
  text name;
  bool has_name = false;
  int type = -1;  // a pathwalk type, -1 when the entries gave none
  text link;
  bool has_link = false;
  bool link_sep = false;  // the next link component needs a "/" before it
};

walk_step rr_append_link(rr_info *rr, const char *piece, vorn_size_t len) {
  if (rr->link_sep && !rr->link.append("/", 1))
    return walk_step::fail;
  return rr->link.append(piece, len) ? walk_step::next : walk_step::fail;
}

// The components of one "SL" entry, joined with "/" to what earlier ones gave.
walk_step rr_symlink(rr_info *rr, vorn::bytes e) {
  rr->has_link = true;
  if (!rr->link.append("", 0))
    return walk_step::fail;
  vorn::reader r(e);
  if (!r.skip(sizeof(rr_flagged)))
    return walk_step::next;
  while (!r.at_end()) {
    const rr_sl_component *c = r.read<rr_sl_component>();
    vorn::bytes content;
    if (!c || !r.take(c->len, &content)) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("invalid symbolic link component"));
      return walk_step::fail;
    }
    const char *text = (const char *)content.data();
    walk_step step = walk_step::next;
    switch (c->flags & 0x1e) {
      case 0:
        step = rr_append_link(rr, text, content.size());
        // A component continued in the next one is joined without "/".
        rr->link_sep = !(c->flags & 1);
        break;
      case 2:
        step = rr_append_link(rr, ".", 1);
        rr->link_sep = true;
        break;
      case 4:
        step = rr_append_link(rr, "..", 2);
        rr->link_sep = true;
        break;
      case 8:
        if (!rr->link.ends_with_slash() && !rr->link.append("/", 1))
          step = walk_step::fail;
        rr->link_sep = false;
        break;
      default:
        break;
    }
    if (step == walk_step::fail)
      return step;
  }
  return walk_step::next;
}

walk_step rr_hook(vorn::bytes e, void *data) {
  rr_info *rr = (rr_info *)data;
  if (sig_is(e, "NM")) {
    const rr_flagged *nm = e.at<rr_flagged>(0);
    if (!nm)
      return walk_step::next;
    bool ok;
    if (nm->flags & 2)
      ok = rr->name.set(".");
    else if (nm->flags & 4)
      ok = rr->name.set("..");
    else
      ok = rr->name.append(e.data() + sizeof(rr_flagged), e.size() - sizeof(rr_flagged));
    rr->has_name = true;
    return ok ? walk_step::next : walk_step::fail;
  }
  if (sig_is(e, "PX")) {
    const rr_px *px = e.at<rr_px>(0);
    if (!px)
      return walk_step::next;
    switch (px->mode & 0xf000) {
      case 0x8000:
        rr->type = PATHWALK_TYPE_REGULAR;
        break;
      case 0xa000:
        rr->type = PATHWALK_TYPE_SYMLINK;
        break;
      case 0x4000:
        rr->type = PATHWALK_TYPE_DIRECTORY;
        break;
      default:
        break;
    }
    return walk_step::next;
  }
  if (sig_is(e, "SL")) {
    if (e.size() < sizeof(rr_flagged))
      return walk_step::next;
    return rr_symlink(rr, e);
  }
  return walk_step::next;
}

// The listed form of a plain name: version cut off, lower case, without a
// trailing ".".
char *plain_name(vorn::bytes raw) {
  char *name = vorn_strndup((const char *)raw.data(), raw.size());
  if (!name)
    return nullptr;
  char *semi = vorn_strrchr(name, ';');
  if (semi)
    *semi = 0;
  vorn_size_t len = vorn_strlen(name);
  for (vorn_size_t i = 0; i < len; i++)
    name[i] = (char)vorn_tolower((unsigned char)name[i]);
  if (len > 0 && name[len - 1] == '.')
    name[len - 1] = 0;
  return name;
}

char *joliet_name(vorn::bytes raw) {
  char *name = utf16be_to_utf8(raw);
  if (!name)
    return nullptr;
  char *semi = vorn_strrchr(name, ';');
  if (semi)
    *semi = 0;
  return name;
}

// A file being listed: its node, how it is named and its link target, which
// joins the node once the node has all its extents.
struct listed {
  vorn::heap_ptr<vorn_iso9660_node> node;
  vorn::heap_ptr<char> name;
  int type = PATHWALK_TYPE_UNKNOWN;
  vorn::heap_ptr<char> link;
  vorn_size_t link_len = 0;
};

// Starts an entry from its first record.
vorn_err_t begin_entry(vorn_iso9660_data *data, vorn::bytes rec, listed *out) {
  vorn::reader r(rec);
  const iso_dirent *dp = r.read<iso_dirent>();
  vorn::bytes raw;
  if (!dp || !r.take(dp->name_len, &raw))
    return bad_record();
  const iso_dirent &d = *dp;
  rr_info rr;
  if (data->rockridge) {
    vorn_size_t off = sizeof(iso_dirent) + d.name_len + (d.name_len % 2 == 0 ? 1 : 0) +
                      data->susp_skip;
    vorn::bytes area;
    if (off < rec.size() && rec.sub_checked(off, rec.size() - off, &area))
      VORN_TRY(susp_iterate(data, area, rr_hook, &rr));
  }

  int type = rr.type;
  if (type < 0)
    type = (d.flags & (FLAG_HIDDEN | FLAG_DIRECTORY)) == FLAG_DIRECTORY ? PATHWALK_TYPE_DIRECTORY
                                                                        : PATHWALK_TYPE_REGULAR;
  char *name;
  uint8_t first = 0xff;
  const bool special = raw.size() == 1 && raw.byte_at(0, &first) && first <= 1;
  if (rr.has_name) {
    name = rr.name.s ? rr.name.release() : vorn_strdup("");
  } else if (special) {
    // The records of the directory itself and of its parent.
    name = vorn_strdup(first == 0 ? "." : "..");
  } else if (!data->joliet) {
    name = plain_name(raw);
    type |= PATHWALK_CASE_INSENSITIVE;
  } else {
    name = joliet_name(raw);
  }
  if (!name)
    return vorn_errno;
  out->name.reset(name);
  out->type = type;
  out->node.reset(new_node(data, d));
  if (!out->node)
    return vorn_errno;
  out->link.reset();
  out->link_len = 0;
  if (rr.has_link) {
    out->link_len = rr.link.len;
    out->link.reset(rr.link.s ? rr.link.release() : vorn_strdup(""));
    if (!out->link)
      return vorn_errno;
  }
  return VORN_ERR_NONE;
}

// Lists a directory: calls hook for every record (the records of a file of
// several extents make one entry); *stopped tells that the hook ended it.
vorn_err_t iterate(vorn_iso9660_node *dir, vorn_pathwalk_iterate_dir_hook_t hook,
                   void *hook_data, bool *stopped) {
  vorn_iso9660_data *data = dir->data;
  *stopped = false;
  const uint64_t total = node_size(dir);
  vorn::heap_ptr<uint8_t> block((uint8_t *)vorn_malloc(BLOCK_SIZE));
  if (!block)
    return vorn_errno;
  listed cur;
  bool more = false;  // cur awaits the next extent's record
  for (uint64_t start = 0; start < total; start += BLOCK_SIZE) {
    vorn_size_t n = total - start < BLOCK_SIZE ? (vorn_size_t)(total - start) : BLOCK_SIZE;
    VORN_TRY(read_node(dir, start, n, block.get()));
    const vorn::bytes view(block.get(), n);
    vorn::reader r(view);
    // Records do not cross block boundaries: a zero length, or too little
    // room for a record, ends the records of this block.
    while (r.remaining() >= sizeof(iso_dirent)) {
      const iso_dirent &d = *view.at<iso_dirent>(r.pos());
      if (d.len == 0)
        break;
      vorn::bytes rec;
      if (d.len < sizeof(iso_dirent) + d.name_len || !r.take(d.len, &rec))
        return bad_record();
      if (more)
        VORN_TRY(add_extent(cur.node, d));
      else
        VORN_TRY(begin_entry(data, rec, &cur));
      more = (d.flags & FLAG_MULTI_EXTENT) != 0;
      if (more)
        continue;
      if (cur.link) {
        VORN_TRY(set_link(cur.node, cur.link.get(), cur.link_len));
        cur.link.reset();
      }
      int r = hook(cur.name.get(), (vorn_pathwalk_filetype_t)cur.type, as_walk(cur.node.release()),
                   hook_data);
      cur.name.reset();
      if (r) {
        *stopped = true;
        return VORN_ERR_NONE;
      }
    }
  }
  // The last record announced an extent that the directory does not have.
  if (more)
    return bad_record();
  return VORN_ERR_NONE;
}

int iterate_dir(vorn_pathwalk_node_t dir, vorn_pathwalk_iterate_dir_hook_t hook,
                void *hook_data) {
  bool stopped;
  if (iterate(as_iso(dir), hook, hook_data, &stopped))
    return 0;
  return stopped ? 1 : 0;
}

char *read_symlink(vorn_pathwalk_node_t node) {
  vorn_iso9660_node *n = as_iso(node);
  return vorn_strdup(n->has_symlink ? link_target(n) : "");
}

// ---- operations --------------------------------------------------------------

vorn_err_t mount_device(vorn_device_t device, vorn::heap_ptr<vorn_iso9660_data> &data) {
  if (!device->disk)
    return not_iso();
  data.reset(mount(device->disk));
  return data ? VORN_ERR_NONE : vorn_errno;
}

// Finds path as expecttype from the root; *node_out belongs to the caller.
vorn_err_t find(vorn_iso9660_data *data, const char *path, vorn_pathwalk_filetype_t expecttype,
                vorn_iso9660_node **node_out) {
  vorn::heap_ptr<vorn_iso9660_node> root(new_node(data, data->voldesc.root));
  if (!root)
    return vorn_errno;
  vorn_pathwalk_node_t found = nullptr;
  VORN_TRY(vorn_pathwalk_find_file(path, as_walk(root.get()), &found, iterate_dir, read_symlink,
                                   expecttype));
  if (found != as_walk(root.get()))
    root.reset(as_iso(found));
  *node_out = root.release();
  return VORN_ERR_NONE;
}

struct dir_ctx {
  vorn_fs_dir_hook_t hook;
  void *hook_data;
};

int dir_hook(const char *name, vorn_pathwalk_filetype_t type, vorn_pathwalk_node_t node,
             void *data) {
  dir_ctx *ctx = (dir_ctx *)data;
  vorn::heap_ptr<vorn_iso9660_node> n(as_iso(node));
  vorn_dirhook_info info = {};
  info.dir = (type & ~PATHWALK_CASE_INSENSITIVE) == PATHWALK_TYPE_DIRECTORY;
  info.case_insensitive = (type & PATHWALK_CASE_INSENSITIVE) != 0;
  int32_t t;
  if (record_time(records(n.get())[0].date, &t)) {
    info.mtimeset = 1;
    info.mtime = t;
  }
  return ctx->hook(name, &info, ctx->hook_data);
}

vorn_err_t iso9660_dir(vorn_device_t device, const char *path, vorn_fs_dir_hook_t hook,
                       void *hook_data) {
  vorn::module_ref ref(my_mod);
  vorn::heap_ptr<vorn_iso9660_data> data;
  VORN_TRY(mount_device(device, data));
  vorn_iso9660_node *raw;
  VORN_TRY(find(data.get(), path, PATHWALK_TYPE_DIRECTORY, &raw));
  vorn::heap_ptr<vorn_iso9660_node> dir(raw);
  dir_ctx ctx = {hook, hook_data};
  bool stopped;
  return iterate(dir.get(), dir_hook, &ctx, &stopped);
}

vorn_err_t iso9660_open(vorn_file_t file, const char *name) {
  vorn_dl_ref(my_mod);
  vorn::heap_ptr<vorn_iso9660_data> data;
  vorn_iso9660_node *node = nullptr;
  vorn_err_t err = mount_device(file->device, data);
  if (!err)
    err = find(data.get(), name, PATHWALK_TYPE_REGULAR, &node);
  if (err) {
    vorn_dl_unref(my_mod);
    return err;
  }
  data->node = node;
  file->size = (vorn_off_t)node_size(node);
  file->data = data.release();
  return VORN_ERR_NONE;
}

vorn_ssize_t iso9660_read(vorn_file_t file, char *buf, vorn_size_t len) {
  vorn_iso9660_data *data = (vorn_iso9660_data *)file->data;
  data->disk->read_hook = file->read_hook;
  data->disk->read_hook_data = file->read_hook_data;
  vorn_err_t err = read_node(data->node, file->offset, len, buf);
  data->disk->read_hook = nullptr;
  data->disk->read_hook_data = nullptr;
  return err ? -1 : (vorn_ssize_t)len;
}

vorn_err_t iso9660_close(vorn_file_t file) {
  vorn_iso9660_data *data = (vorn_iso9660_data *)file->data;
  if (data) {
    vorn_free(data->node);
    vorn_free(data);
  }
  file->data = nullptr;
  vorn_dl_unref(my_mod);
  return VORN_ERR_NONE;
}

// The volume identifier without its trailing spaces.
vorn_err_t iso9660_label(vorn_device_t device, char **label) {
  vorn::module_ref ref(my_mod);
  *label = nullptr;
  vorn::heap_ptr<vorn_iso9660_data> data;
  VORN_TRY(mount_device(device, data));
  const vorn::bytes id(data->voldesc.volume_id, sizeof(data->voldesc.volume_id));
  char *l = data->joliet ? utf16be_to_utf8(id) : vorn_strndup((const char *)id.data(), id.size());
  if (!l)
    return vorn_errno;
  vorn_size_t n = vorn_strlen(l);
  while (n > 0 && l[n - 1] == ' ')
    l[--n] = 0;
  *label = l;
  return VORN_ERR_NONE;
}

// The volume modification date's digits, grouped like a UUID.
vorn_err_t iso9660_uuid(vorn_device_t device, char **uuid) {
  vorn::module_ref ref(my_mod);
  *uuid = nullptr;
  vorn::heap_ptr<vorn_iso9660_data> data;
  VORN_TRY(mount_device(device, data));
  const iso_volume_date &m = data->voldesc.modified;
  if (date_is_empty(m))
    return vorn_error(VORN_ERR_BAD_NUMBER, N_("no creation date in filesystem to generate UUID"));
  const uint8_t *c = m.year;
  *uuid = vorn_xasprintf("%c%c%c%c-%c%c-%c%c-%c%c-%c%c-%c%c-%c%c", c[0], c[1], c[2], c[3], c[4],
                         c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
  return *uuid ? VORN_ERR_NONE : vorn_errno;
}

vorn_err_t iso9660_mtime(vorn_device_t device, int32_t *timebuf) {
  vorn::module_ref ref(my_mod);
  vorn::heap_ptr<vorn_iso9660_data> data;
  VORN_TRY(mount_device(device, data));
  const iso_volume_date &m = data->voldesc.modified;
  if (date_is_empty(m))
    return vorn_error(VORN_ERR_BAD_NUMBER, N_("empty date"));
  if (!volume_time(m, timebuf))
    return vorn_error(VORN_ERR_BAD_NUMBER, N_("incorrect date"));
  return VORN_ERR_NONE;
}

struct vorn_fs iso9660_fs = {
    .next = nullptr,
    .prev = nullptr,
    .name = "iso9660",
    .fs_dir = iso9660_dir,
    .fs_open = iso9660_open,
    .fs_read = iso9660_read,
    .fs_close = iso9660_close,
    .fs_label = iso9660_label,
    .fs_uuid = iso9660_uuid,
    .fs_mtime = iso9660_mtime,
};

}  // namespace

VORN_MOD_INIT(iso9660) {
  my_mod = mod;
  vorn_fs_register(&iso9660_fs);
}

VORN_MOD_FINI(iso9660) { vorn_fs_unregister(&iso9660_fs); }
