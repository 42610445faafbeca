// SPDX-License-Identifier: GPL-3.0-or-later
// PF2 bitmap fonts: loading, the list of loaded fonts, glyph lookup with
// fallback to the most similar font, characters composed with combining marks,
// and drawing glyphs through the video layer. Commands loadfont and lsfonts.

#include <vorn/mod/font.h>
#include <vorn/mod/readahead.h>
#include <vorn/mod/unicode.h>
#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>

// One entry of the character index: the glyph is read on first use.
struct char_index_entry {
  uint32_t code;
  uint8_t storage_flags;
  uint32_t offset;
  struct vorn_font_glyph *glyph;
};

struct vorn_font {
  char *name;
  uint16_t point_size;
  uint16_t weight;  // 100 normal, 200 bold, 0 other
  uint16_t max_char_width;
  uint16_t max_char_height;
  uint16_t ascent;
  uint16_t descent;
  uint16_t leading;
  vorn_file_t file;  // open for lazy glyph loading
  char_index_entry *char_index;
  uint32_t num_chars;
  uint16_t *bmp_idx;  // entry number per code U+0000-U+FFFF, 0xFFFF: absent
};

struct vorn_font_node *vorn_font_list;

namespace {

constexpr uint32_t FORM_MASK = 0xc0000000u;  // contextual form bits of index codes
constexpr uint32_t ENTRY_SIZE = 9;
constexpr uint16_t NO_ENTRY = 0xffff;

constexpr uint32_t tag(const char (&s)[5]) {
  return (uint32_t)(uint8_t)s[0] << 24 | (uint32_t)(uint8_t)s[1] << 16 |
         (uint32_t)(uint8_t)s[2] << 8 | (uint8_t)s[3];
}

vorn_font null_font;
bool loader_ready;

// The replacement glyph: a framed question mark, 8x16.
alignas(vorn_font_glyph) uint8_t unknown_storage[sizeof(vorn_font_glyph) + 16];
vorn_font_glyph *unknown_glyph() { return (vorn_font_glyph *)unknown_storage; }
constexpr uint8_t unknown_bits[16] = {0x7c, 0x82, 0xba, 0xaa, 0xaa, 0x8a, 0x9a, 0x92,
                                      0x92, 0x92, 0x92, 0x82, 0x92, 0x82, 0x7c, 0x00};

// Scratch space of composed glyphs (valid until the next composition).
vorn_font_glyph *scratch;
vorn_size_t scratch_size;

vorn_err_t format_error(const char *msg) { return vorn_error(VORN_ERR_BAD_FONT, "%s", msg); }

void free_font(vorn_font *f) {
  if (!f)
    return;
  if (f->file)
    (void)vorn_file_close(f->file);  // read-only file: nothing to lose
  if (f->char_index) {
    for (uint32_t i = 0; i < f->num_chars; i++)
      vorn_free(f->char_index[i].glyph);
  }
  vorn_free(f->char_index);
  vorn_free(f->bmp_idx);
  vorn_free(f->name);
  vorn_free(f);
}

using unique_font = vorn::scoped<vorn_font, free_font>;

vorn_err_t read_exact(vorn_file_t file, void *buf, vorn_size_t len) {
  vorn_ssize_t n = vorn_file_read(file, buf, len);
  if (n < 0)
    return vorn_errno ? vorn_errno : format_error(N_("font file format error"));
  if ((vorn_size_t)n != len)
    return format_error(N_("font file format error: unexpected end of file"));
  return VORN_ERR_NONE;
}

// A section's length bytes must be in the file: nothing is allocated for
// more than the file holds.
bool fits_file(vorn_file_t file, uint32_t len) {
  return vorn::range_ok((uint64_t)vorn_file_tell(file), len, (uint64_t)vorn_file_size(file));
}

vorn_err_t read_u16_section(vorn_file_t file, uint32_t section, uint32_t len, uint16_t *out) {
  if (len != 2)
    return vorn_error(VORN_ERR_BAD_FONT,
                      N_("font file format error: section %c%c%c%c length is %d but should be 2"),
                      (char)(section >> 24), (char)(section >> 16), (char)(section >> 8),
                      (char)section, (int)len);
  vorn::be16 v;
  VORN_TRY(read_exact(file, &v, 2));
  *out = v.get();
  return VORN_ERR_NONE;
}

vorn_err_t read_char_index(vorn_font *f, uint32_t len) {
  if (len % ENTRY_SIZE != 0)
    return vorn_error(VORN_ERR_BAD_FONT,
                      N_("font file format error: character index length %d is not a multiple of "
                         "the entry size %d"),
                      (int)len, (int)ENTRY_SIZE);
  if (!fits_file(f->file, len))
    return format_error(N_("font file format error: unexpected end of file"));
  vorn_free(f->char_index);
  f->char_index = nullptr;
  f->num_chars = 0;
  uint32_t n = len / ENTRY_SIZE;
  vorn::heap_ptr<uint8_t> raw((uint8_t *)vorn_malloc(len ? len : 1));
  if (!raw)
    return vorn_errno;
  VORN_TRY(read_exact(f->file, raw.get(), len));
  f->char_index = vorn::zalloc_array<char_index_entry>(n ? n : 1);
  if (!f->char_index)
    return vorn_errno;
  if (!f->bmp_idx) {
    f->bmp_idx = vorn::zalloc_array<uint16_t>(0x10000);
    if (!f->bmp_idx)
      return vorn_errno;
  }
  memset(f->bmp_idx, 0xff, 0x10000 * sizeof(uint16_t));
  vorn::reader r(vorn::bytes(raw.get(), len));
  for (uint32_t i = 0; i < n; i++) {
    uint32_t code = 0, offset = 0;
    uint8_t flags = 0;
    if (!r.value<vorn::be32>(&code) || !r.u8(&flags) || !r.value<vorn::be32>(&offset))
      return format_error(N_("font file format error"));
    if (i > 0 && code <= f->char_index[i - 1].code)
      return vorn_error(VORN_ERR_BAD_FONT, N_("font characters not in ascending order: %u <= %u"),
                        code, f->char_index[i - 1].code);
    f->char_index[i] = {code, flags, offset, nullptr};
    f->num_chars = i + 1;
    if (code <= 0xffff && i < NO_ENTRY)
      f->bmp_idx[code] = (uint16_t)i;
  }
  return VORN_ERR_NONE;
}

vorn_err_t parse_font(vorn_font *f) {
  struct {
    vorn::be32 tag;
    vorn::be32 len;
  } hdr;
  static_assert(sizeof(hdr) == 8, "section header");
  if (read_exact(f->file, &hdr, 8) != VORN_ERR_NONE || hdr.tag.get() != tag("FILE"))
    return format_error(N_("font file format error: 1st section must be FILE"));
  if (hdr.len.get() != 4)
    return vorn_error(VORN_ERR_BAD_FONT,
                      N_("font file format error (file type ID length is %d but should be 4)"),
                      (int)hdr.len.get());
  uint8_t magic[4];
  VORN_TRY(read_exact(f->file, magic, 4));
  if (memcmp(magic, "PFF2", 4) != 0)
    return vorn_error(VORN_ERR_BAD_FONT, N_("invalid font magic %x %x %x %x"), magic[0], magic[1],
                      magic[2], magic[3]);
  for (;;) {
    vorn_ssize_t got = vorn_file_read(f->file, &hdr, 8);
    if (got == 0)
      break;  // end of the file
    if (got != 8)
      return format_error(N_("font file format error: unexpected end of file"));
    uint32_t t = hdr.tag.get(), len = hdr.len.get();
    if (t == tag("DATA"))
      break;
    switch (t) {
      case tag("NAME"): {
        if (!fits_file(f->file, len))
          return format_error(N_("font file format error: unexpected end of file"));
        vorn::heap_ptr<char> name((char *)vorn_malloc((vorn_size_t)len + 1));
        if (!name)
          return vorn_errno;
        VORN_TRY(read_exact(f->file, name.get(), len));
        name[len] = '\0';
        vorn_free(f->name);
        f->name = name.release();
        break;
      }
      case tag("PTSZ"): VORN_TRY(read_u16_section(f->file, t, len, &f->point_size)); break;
      case tag("MAXW"): VORN_TRY(read_u16_section(f->file, t, len, &f->max_char_width)); break;
      case tag("MAXH"): VORN_TRY(read_u16_section(f->file, t, len, &f->max_char_height)); break;
      case tag("ASCE"): VORN_TRY(read_u16_section(f->file, t, len, &f->ascent)); break;
      case tag("DESC"): VORN_TRY(read_u16_section(f->file, t, len, &f->descent)); break;
      case tag("WEIG"): {
        char w[8] = {};
        if (len < sizeof(w) && fits_file(f->file, len)) {
          VORN_TRY(read_exact(f->file, w, len));
          f->weight = vorn_strcmp(w, "normal") == 0 ? 100 : vorn_strcmp(w, "bold") == 0 ? 200 : 0;
        } else if (vorn_file_seek(f->file, vorn_file_tell(f->file) + len) == (vorn_off_t)-1) {
          return format_error(N_("font file format error: unexpected end of file"));
        }
        break;
      }
      case tag("CHIX"): VORN_TRY(read_char_index(f, len)); break;
      default:
        if (!fits_file(f->file, len) ||
            vorn_file_seek(f->file, vorn_file_tell(f->file) + len) == (vorn_off_t)-1)
          return format_error(N_("font file format error: unexpected end of file"));
        break;
    }
  }
  if (!f->name) {
    vorn_dprintf("font", "Font has no name.\n");
    f->name = vorn_strdup("Unknown");
    if (!f->name)
      return vorn_errno;
  }
  if (!f->max_char_width || !f->max_char_height || !f->num_chars || !f->ascent || !f->descent)
    return format_error(N_("invalid font file: missing some required data"));
  f->leading = 1;
  return VORN_ERR_NONE;
}

// Removes a font from the list (its glyphs stay valid for whoever holds them).
void unlist_font(vorn_font *f) {
  for (vorn_font_node **p = &vorn_font_list; *p; p = &(*p)->next) {
    if ((*p)->value == f) {
      vorn_font_node *n = *p;
      *p = n->next;
      vorn_free(n);
      return;
    }
  }
}

char_index_entry *find_entry(vorn_font *f, uint32_t code) {
  if (!f->char_index)
    return nullptr;
  if (code <= 0xffff) {
    uint16_t i = f->bmp_idx ? f->bmp_idx[code] : NO_ENTRY;
    return i == NO_ENTRY || i >= f->num_chars ? nullptr : &f->char_index[i];
  }
  uint32_t lo = 0, hi = f->num_chars;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (f->char_index[mid].code == code)
      return &f->char_index[mid];
    if (f->char_index[mid].code < code)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

// Reads the glyph of an index entry; null on a read failure (error set).
vorn_font_glyph *load_glyph(vorn_font *f, char_index_entry *e) {
  if (e->glyph)
    return e->glyph;
  if (!f->file)
    return nullptr;
  struct {
    vorn::be16 width, height, offset_x, offset_y, device_width;
  } gh;
  static_assert(sizeof(gh) == 10, "glyph header");
  if (vorn_file_seek(f->file, e->offset) == (vorn_off_t)-1 ||
      read_exact(f->file, &gh, sizeof(gh)) != VORN_ERR_NONE) {
    vorn_set_error(VORN_ERR_BAD_FONT, N_("font file format error: glyph out of the file"));
    return nullptr;
  }
  uint32_t w = gh.width.get(), h = gh.height.get();
  uint64_t len = ((uint64_t)w * h + 7) / 8;
  // The bitmap must be in the file before anything is allocated for it.
  if (!fits_file(f->file, (uint32_t)len) || len > 0xffffffffu) {
    vorn_set_error(VORN_ERR_BAD_FONT, N_("font file format error: glyph out of the file"));
    return nullptr;
  }
  vorn::heap_ptr<vorn_font_glyph> g(
      (vorn_font_glyph *)vorn_zalloc(sizeof(vorn_font_glyph) + (vorn_size_t)len));
  if (!g)
    return nullptr;
  g->font = f;
  g->width = (uint16_t)w;
  g->height = (uint16_t)h;
  g->offset_x = (int16_t)gh.offset_x.get();
  g->offset_y = (int16_t)gh.offset_y.get();
  g->device_width = (int16_t)gh.device_width.get();
  if (read_exact(f->file, g->bitmap, (vorn_size_t)len) != VORN_ERR_NONE)
    return nullptr;
  e->glyph = g.release();
  return e->glyph;
}

int abs_diff(int a, int b) { return a > b ? a - b : b - a; }

// How unlike the wanted font a candidate is (lower is better).
int fallback_score(const vorn_font *want, const vorn_font *f) {
  int s = 0;
  s += (want->ascent && f->ascent) ? 8 * abs_diff(want->ascent, f->ascent) : 50;
  s += (want->max_char_height && f->max_char_height)
           ? 8 * abs_diff(want->max_char_height, f->max_char_height)
           : 50;
  if (want->weight != f->weight)
    s += 5;
  return s;
}

// --- composition ---

struct box {
  int x0, y0, x1, y1;  // x right from the pen, y up from the baseline; [x0, x1) x [y0, y1)
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  void add(const box &o) {
    if (o.empty())
      return;
    if (empty()) {
      *this = o;
      return;
    }
    x0 = o.x0 < x0 ? o.x0 : x0;
    y0 = o.y0 < y0 ? o.y0 : y0;
    x1 = o.x1 > x1 ? o.x1 : x1;
    y1 = o.y1 > y1 ? o.y1 : y1;
  }
};

bool is_above_class(uint8_t c) {
  return c == 214 || c == 230 || c == 234;
}
bool is_below_class(uint8_t c) {
  return c == 202 || c == 220 || c == 233 || c == 240;
}

uint32_t form_bits(const vorn_unicode_glyph *id) {
  return (uint32_t)(id->attributes & (VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_PREV |
                                      VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_NEXT))
         << 29;
}

// Where a mark goes relative to the box of what is placed so far.
box place_mark(const box &b, const vorn_font_glyph *m, uint8_t cls, int gap) {
  int w = m->width, h = m->height;
  int cx = b.x0 + ((b.x1 - b.x0) - w) / 2;  // centred on the box
  box r;
  if (cls == 1) {  // overlay
    r.x0 = cx;
    r.y0 = b.y0 + ((b.y1 - b.y0) - h) / 2;
  } else if (is_above_class(cls)) {
    r.x0 = cx;
    r.y0 = m->offset_y > b.y1 ? m->offset_y : b.y1 + gap;
  } else if (is_below_class(cls)) {
    r.x0 = cx;
    r.y0 = m->offset_y + h < b.y0 ? m->offset_y : b.y0 - gap - h;
  } else if (cls == 216 || cls == 232) {  // (attached) above right
    r.x0 = b.x1;
    r.y0 = b.y1 + (cls == 232 ? gap : 0);
  } else if (cls == 212 || cls == 228) {  // (attached) above left
    r.x0 = b.x0 - w;
    r.y0 = b.y1 + (cls == 228 ? gap : 0);
  } else if (cls == 204 || cls == 222) {  // (attached) below right
    r.x0 = b.x1;
    r.y0 = b.y0 - h - (cls == 222 ? gap : 0);
  } else if (cls == 200 || cls == 218) {  // (attached) below left
    r.x0 = b.x0 - w;
    r.y0 = b.y0 - h - (cls == 218 ? gap : 0);
  } else if (cls == 208 || cls == 224) {  // (attached) left
    r.x0 = b.x0 - w - (cls == 224 ? gap : 0);
    r.y0 = m->offset_y;
  } else if (cls == 210 || cls == 226) {  // (attached) right
    r.x0 = b.x1 + (cls == 226 ? gap : 0);
    r.y0 = m->offset_y;
  } else {
    // Other classes (fixed positions, not reordered marks): where the
    // font itself puts them relative to the pen.
    r.x0 = m->offset_x;
    r.y0 = m->offset_y;
  }
  r.x1 = r.x0 + w;
  r.y1 = r.y0 + h;
  return r;
}

bool get_bit(const vorn_font_glyph *g, unsigned x, unsigned y) {
  vorn_size_t n = (vorn_size_t)y * g->width + x;
  return (g->bitmap[n / 8] >> (7 - n % 8)) & 1;
}

void set_bit(vorn_font_glyph *g, unsigned x, unsigned y) {
  vorn_size_t n = (vorn_size_t)y * g->width + x;
  g->bitmap[n / 8] |= (uint8_t)(0x80 >> (n % 8));
}

// ORs src into dst with src's box r and dst's box d (both in baseline coordinates).
void blit_glyph(vorn_font_glyph *dst, const box &d, const vorn_font_glyph *src, const box &r,
                bool mirror) {
  for (unsigned y = 0; y < src->height; y++)
    for (unsigned x = 0; x < src->width; x++) {
      if (!get_bit(src, mirror ? src->width - 1 - x : x, y))
        continue;
      int bx = r.x0 + (int)x - d.x0;
      int by = d.y1 - (r.y1 - (int)y);  // rows from the top of d
      if (bx >= 0 && by >= 0 && bx < d.x1 - d.x0 && by < d.y1 - d.y0)
        set_bit(dst, (unsigned)bx, (unsigned)by);
    }
}

struct mark_slot {
  vorn_font_glyph *glyph;
  box at;
};

// Lays the character out; when draw, composes it into the scratch glyph.
// Returns the composed glyph (draw) or the base glyph, and the advance.
vorn_font_glyph *compose(vorn_font_t font, const vorn_unicode_glyph *id, bool draw,
                         int *device_width) {
  uint32_t base = id->base & 0x1fffff;
  const uint32_t *comb = vorn_unicode_glyph_combining(id);
  if (id->ncomb > 0 && (base == 'i' || base == 'j') &&
      is_above_class(vorn_unicode_get_comb_type(comb[0])))
    base = base == 'i' ? 0x131 : 0x237;
  uint32_t form = form_bits(id);
  vorn_font_glyph *bg = vorn_font_get_glyph_with_fallback(font, base | form);
  if (!bg && form)
    bg = vorn_font_get_glyph_with_fallback(font, base);
  if (!bg) {
    *device_width = unknown_glyph()->device_width;
    return unknown_glyph();
  }
  bool mirror = id->attributes & VORN_UNICODE_GLYPH_ATTRIBUTE_MIRROR;
  if (id->ncomb == 0 && !mirror && !form) {
    *device_width = bg->device_width;
    return bg;
  }
  int dw = bg->device_width;
  box base_box = {bg->offset_x, bg->offset_y, bg->offset_x + bg->width, bg->offset_y + bg->height};
  box bounds = base_box;
  int gap = vorn_font_get_height(bg->font) / 16 + 1;
  // Marks are placed one after another against the growing box; at most
  // ncomb (255) of them.
  mark_slot marks[256];
  unsigned nmarks = 0;
  for (unsigned i = 0; i < id->ncomb; i++) {
    if (comb[i] == 0x34f)  // combining grapheme joiner: nothing to draw
      continue;
    vorn_font_glyph *m = vorn_font_get_glyph_with_fallback(bg->font, comb[i]);
    if (!m)
      continue;
    box at = place_mark(bounds.empty() ? base_box : bounds, m, vorn_unicode_get_comb_type(comb[i]),
                        gap);
    bounds.add(at);
    if (m->device_width > dw)
      dw = m->device_width;
    marks[nmarks++] = {m, at};
  }
  *device_width = dw;
  if (!draw)
    return bg;
  int64_t w = bounds.empty() ? 0 : bounds.x1 - bounds.x0, h = bounds.empty() ? 0 : bounds.y1 - bounds.y0;
  // Glyph sizes are 16-bit; a layout beyond that keeps the base alone.
  if (w > 0xffff || h > 0xffff)
    return bg;
  vorn_size_t need = sizeof(vorn_font_glyph) + (vorn_size_t)((w * h + 7) / 8);
  if (need > scratch_size) {
    vorn_font_glyph *s = (vorn_font_glyph *)vorn_realloc(scratch, need);
    if (!s)
      return bg;
    scratch = s;
    scratch_size = need;
  }
  memset(scratch, 0, need);
  scratch->font = bg->font;
  scratch->width = (uint16_t)w;
  scratch->height = (uint16_t)h;
  scratch->offset_x = (int16_t)bounds.x0;
  scratch->offset_y = (int16_t)bounds.y0;
  scratch->device_width = (int16_t)dw;
  if (w && h) {
    blit_glyph(scratch, bounds, bg, base_box, mirror);
    for (unsigned i = 0; i < nmarks; i++)
      blit_glyph(scratch, bounds, marks[i].glyph, marks[i].at, false);
  }
  return scratch;
}

// --- commands ---

vorn_err_t cmd_loadfont(struct vorn_command *, int argc, char **argv) {
  if (argc == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("filename expected"));
  for (int i = 0; i < argc; i++)
    if (!vorn_font_load(argv[i]))
      return vorn_errno ? vorn_errno : vorn_error(VORN_ERR_BAD_FONT, N_("invalid font"));
  return VORN_ERR_NONE;
}

vorn_err_t cmd_lsfonts(struct vorn_command *, int, char **) {
  vorn_printf("%s\n", _("Loaded fonts:"));
  for (vorn_font_node *n = vorn_font_list; n; n = n->next)
    vorn_printf("%s\n", n->value->name);
  return VORN_ERR_NONE;
}

vorn_command_t cmd_load, cmd_list;

}  // namespace

VORN_API void vorn_font_loader_init(void) {
  if (loader_ready)
    return;
  null_font = {};
  null_font.name = (char *)"<No Font>";
  null_font.max_char_width = 8;
  null_font.max_char_height = 16;
  null_font.ascent = 13;
  null_font.descent = 3;
  null_font.leading = 1;
  unknown_glyph()->font = &null_font;
  unknown_glyph()->width = 8;
  unknown_glyph()->height = 16;
  unknown_glyph()->offset_x = 0;
  unknown_glyph()->offset_y = -3;
  unknown_glyph()->device_width = 8;
  memcpy(unknown_glyph()->bitmap, unknown_bits, sizeof(unknown_bits));
  loader_ready = true;
}

VORN_API vorn_font_t vorn_font_load(const char *name) {
  if (!name || !*name) {
    vorn_set_error(VORN_ERR_BAD_ARGUMENT, N_("filename expected"));
    return nullptr;
  }
  vorn::heap_ptr<char> path;
  if (name[0] == '/' || name[0] == '+' || name[0] == '(') {
    path.reset(vorn_strdup(name));
  } else {
    const char *prefix = vorn_env_get("prefix");
    if (!prefix) {
      vorn_set_error(VORN_ERR_FILE_NOT_FOUND, N_("variable `%s' isn't set"), "prefix");
      return nullptr;
    }
    path.reset(vorn_xasprintf("%s/fonts/%s.pf2", prefix, name));
  }
  if (!path)
    return nullptr;
  vorn_file_t file = vorn_buffile_open(path.get(), VORN_FILE_TYPE_FONT, 1024);
  if (!file)
    return nullptr;
  unique_font f((vorn_font *)vorn_zalloc(sizeof(vorn_font)));
  if (!f) {
    (void)vorn_file_close(file);  // out of memory already reported
    return nullptr;
  }
  f->file = file;
  if (parse_font(f.get()) != VORN_ERR_NONE)
    return nullptr;
  vorn_font_node *node = (vorn_font_node *)vorn_zalloc(sizeof(vorn_font_node));
  if (!node)
    return nullptr;
  node->value = f.release();
  node->next = vorn_font_list;
  vorn_font_list = node;
  return node->value;
}

VORN_API void vorn_font_unload(vorn_font_t font) {
  if (!font || font == &null_font)
    return;
  unlist_font(font);
  if (scratch && scratch->font == font)
    scratch->font = nullptr;
  free_font(font);
}

VORN_API vorn_font_t vorn_font_get(const char *name) {
  for (vorn_font_node *n = vorn_font_list; n; n = n->next)
    if (name && vorn_strcmp(n->value->name, name) == 0)
      return n->value;
  if (vorn_font_list)
    return vorn_font_list->value;
  vorn_font_loader_init();
  return &null_font;
}

VORN_API const char *vorn_font_get_name(vorn_font_t font) { return font->name; }
VORN_API int vorn_font_get_max_char_width(vorn_font_t font) { return font->max_char_width; }
VORN_API int vorn_font_get_ascent(vorn_font_t font) { return font->ascent; }
VORN_API int vorn_font_get_descent(vorn_font_t font) { return font->descent; }
VORN_API int vorn_font_get_leading(vorn_font_t font) { return font->leading; }
VORN_API int vorn_font_get_height(vorn_font_t font) { return font->ascent + font->descent; }

VORN_API int vorn_font_get_xheight(vorn_font_t font) {
  vorn_font_glyph *g = vorn_font_get_glyph(font, 'x');
  return g ? g->height : font->ascent / 2;
}

VORN_API struct vorn_font_glyph *vorn_font_get_glyph(vorn_font_t font, uint32_t code) {
  if (!font)
    return nullptr;
  char_index_entry *e = find_entry(font, code);
  if (!e && (code & FORM_MASK))
    e = find_entry(font, code & ~FORM_MASK);
  if (!e)
    return nullptr;
  if (e->glyph)
    return e->glyph;
  vorn_error_push();
  vorn_font_glyph *g = load_glyph(font, e);
  if (!g) {
    // The file is broken: later lookups fall back to other fonts. The
    // read error stays the current one.
    unlist_font(font);
    vorn_err_t err = vorn_errno;
    char msg[VORN_MAX_ERRMSG];
    memcpy(msg, vorn_errmsg, sizeof(msg));
    (void)vorn_error_pop();  // balances the push; the read error replaces the old one
    (void)vorn_error(err ? err : VORN_ERR_BAD_FONT, "%s", msg);  // reported through the slot
    return nullptr;
  }
  (void)vorn_error_pop();  // restores the error from before the lookup
  return g;
}

VORN_API struct vorn_font_glyph *vorn_font_get_glyph_with_fallback(vorn_font_t font, uint32_t code) {
  if (font) {
    vorn_font_glyph *g = vorn_font_get_glyph(font, code);
    if (g)
      return g;
  }
  vorn_font_glyph *best = nullptr;
  int best_score = 10000;
  for (vorn_font_node *n = vorn_font_list, *next; n; n = next) {
    next = n->next;  // a broken font unlists itself during the lookup
    if (n->value == font)
      continue;
    vorn_font_glyph *g = vorn_font_get_glyph(n->value, code);
    if (!g)
      continue;
    if (!font)
      return g;
    int s = fallback_score(font, n->value);
    if (s < best_score) {
      best_score = s;
      best = g;
    }
  }
  return best;
}

VORN_API int vorn_font_get_constructed_device_width(vorn_font_t font,
                                                    const struct vorn_unicode_glyph *glyph_id) {
  int dw;
  (void)compose(font, glyph_id, false, &dw);  // only the advance is wanted
  return dw;
}

VORN_API struct vorn_font_glyph *vorn_font_construct_glyph(vorn_font_t font,
                                                           const struct vorn_unicode_glyph *glyph_id) {
  vorn_font_loader_init();
  int dw;
  return compose(font, glyph_id, true, &dw);
}

VORN_API int vorn_font_get_string_width(vorn_font_t font, const char *str) {
  int width = 0;
  const uint8_t *p = (const uint8_t *)str;
  while (*p) {
    // UTF-8: a malformed sequence counts as one replacement character.
    uint32_t c = *p++;
    unsigned more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
    if (c >= 0x80 && more == 0) {
      c = 0xfffd;
    } else if (more) {
      c &= 0x3f >> more;
      for (; more && (*p & 0xc0) == 0x80; more--)
        c = c << 6 | (*p++ & 0x3f);
      if (more)
        c = 0xfffd;
    }
    vorn_unicode_glyph g = {};
    g.base = c;
    width += vorn_font_get_constructed_device_width(font, &g);
  }
  return width;
}

VORN_API vorn_err_t vorn_font_draw_glyph(struct vorn_font_glyph *glyph, vorn_video_color_t color,
                                         int left_x, int baseline_y) {
  if (!glyph || glyph->width == 0 || glyph->height == 0)
    return VORN_ERR_NONE;
  vorn_video_bitmap b = {};
  vorn_video_mode_info &mi = b.mode_info;
  mi.width = glyph->width;
  mi.height = glyph->height;
  mi.mode_type = VORN_VIDEO_MODE_TYPE_1BIT_BITMAP;
  mi.blit_format = VORN_VIDEO_BLIT_FORMAT_1BIT_PACKED;
  mi.bpp = 1;
  mi.bytes_per_pixel = 0;
  mi.pitch = glyph->width;
  mi.number_of_colors = 2;
  mi.bg_red = mi.bg_green = mi.bg_blue = mi.bg_alpha = 0;  // clear bits leave the target alone
  VORN_TRY(vorn_video_unmap_color(color, &mi.fg_red, &mi.fg_green, &mi.fg_blue, &mi.fg_alpha));
  b.data = glyph->bitmap;
  return vorn_video_blit_bitmap(&b, VORN_VIDEO_BLIT_BLEND, left_x + glyph->offset_x,
                                baseline_y - glyph->offset_y - glyph->height, 0, 0, glyph->width,
                                glyph->height);
}

VORN_MOD_INIT(font) {
  vorn_font_loader_init();
  cmd_load = vorn_register_command("loadfont", cmd_loadfont, N_("FILE..."),
                                   N_("Specify one or more font files to load."));
  cmd_list = vorn_register_command("lsfonts", cmd_lsfonts, nullptr, N_("List the loaded fonts."));
}

VORN_MOD_FINI(font) {
  vorn_unregister_command(cmd_load);
  vorn_unregister_command(cmd_list);
  cmd_load = cmd_list = nullptr;
}
