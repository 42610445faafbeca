// SPDX-License-Identifier: GPL-3.0-or-later
// Drawing helpers of the graphical menu (clipped fills, blits and text),
// styled boxes, and the property helpers its components share.

#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/cxx/cpp.h>

#include "gfx/gui.h"

namespace picmenu {

rect rect::intersect(const rect &o) const {
  int l = x > o.x ? x : o.x, t = y > o.y ? y : o.y;
  int r = x + width < o.x + o.width ? x + width : o.x + o.width;
  int b = y + height < o.y + o.height ? y + height : o.y + o.height;
  if (r <= l || b <= t)
    return rect{};
  return rect{l, t, r - l, b - t};
}

namespace {

// Makes the clip rectangle the viewport; false when nothing can be drawn.
bool enter(const paint_ctx &ctx) {
  if (ctx.clip.empty())
    return false;
  return vorn_video_set_viewport(ctx.clip.x, ctx.clip.y, ctx.clip.width, ctx.clip.height) ==
         VORN_ERR_NONE;
}

// Decodes one UTF-8 sequence; malformed bytes come out as U+FFFD one by one.
uint32_t next_code(const char **p) {
  const uint8_t *s = (const uint8_t *)*p;
  uint32_t c = s[0];
  int n = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
  if (n < 0) {
    (*p)++;
    return 0xfffd;
  }
  c &= n == 0 ? 0x7f : (0x3f >> n);
  for (int i = 1; i <= n; i++) {
    if ((s[i] & 0xc0) != 0x80) {
      *p += i;
      return 0xfffd;
    }
    c = (c << 6) | (s[i] & 0x3f);
  }
  *p += n + 1;
  return c;
}

}  // namespace

void fill(const paint_ctx &ctx, int x, int y, int w, int h, vorn_video_rgba_color_t c) {
  if (w <= 0 || h <= 0 || !enter(ctx))
    return;
  vorn_video_color_t v = vorn_video_map_rgba(c.r, c.g, c.b, c.a);
  // Clipped by the viewport; nothing to report when it is off-screen.
  (void)vorn_video_fill_rect(v, ctx.ox + x - ctx.clip.x, ctx.oy + y - ctx.clip.y, w, h);
}

void blit(const paint_ctx &ctx, struct vorn_video_bitmap *b, int x, int y) {
  if (!b || !enter(ctx))
    return;
  (void)vorn_video_blit_bitmap(b, VORN_VIDEO_BLIT_BLEND, ctx.ox + x - ctx.clip.x,
                               ctx.oy + y - ctx.clip.y, 0, 0, b->mode_info.width,
                               b->mode_info.height);  // clipped like a fill
}

int text_width(vorn_font_t font, const char *text) {
  return text ? vorn_font_get_string_width(font, text) : 0;
}

int draw_text(const paint_ctx &ctx, vorn_font_t font, const char *text, int x, int y,
              vorn_video_rgba_color_t c) {
  if (!text || !enter(ctx))
    return x;
  vorn_video_color_t v = vorn_video_map_rgba(c.r, c.g, c.b, c.a);
  const char *p = text;
  while (*p) {
    struct vorn_unicode_glyph g = {};
    g.base = next_code(&p);
    struct vorn_font_glyph *glyph = vorn_font_construct_glyph(font, &g);
    if (!glyph)
      continue;
    (void)vorn_font_draw_glyph(glyph, v, ctx.ox + x - ctx.clip.x,
                               ctx.oy + y - ctx.clip.y);  // clipped by the viewport
    x += glyph->device_width;
  }
  return x;
}

// ---- styled boxes ----

namespace {

enum { NW, N, NE, E, SE, S, SW, W, C };
const char *const part_names[9] = {"nw", "n", "ne", "e", "se", "s", "sw", "w", "c"};

int bw(const box *b, int i) { return b->parts[i] ? (int)b->parts[i]->mode_info.width : 0; }
int bh(const box *b, int i) { return b->parts[i] ? (int)b->parts[i]->mode_info.height : 0; }

// Tiles a part over a rectangle (edges and centre repeat their picture).
void tile(const paint_ctx &ctx, struct vorn_video_bitmap *b, int x, int y, int w, int h) {
  if (!b || w <= 0 || h <= 0)
    return;
  int pw = b->mode_info.width, ph = b->mode_info.height;
  if (pw <= 0 || ph <= 0)
    return;
  paint_ctx inner = ctx;
  inner.clip = ctx.clip.intersect(rect{ctx.ox + x, ctx.oy + y, w, h});
  if (inner.clip.empty())
    return;
  // Only the tiles that meet the clip are drawn.
  int x0 = x + ((inner.clip.x - ctx.ox - x) / pw) * pw;
  int y0 = y + ((inner.clip.y - ctx.oy - y) / ph) * ph;
  for (int ty = y0; ty < y + h && ctx.oy + ty < inner.clip.y + inner.clip.height; ty += ph)
    for (int tx = x0; tx < x + w && ctx.ox + tx < inner.clip.x + inner.clip.width; tx += pw)
      blit(inner, b, tx, ty);
}

}  // namespace

int box::left_pad() const { return bw(this, W); }
int box::top_pad() const { return bh(this, N); }
int box::right_pad() const { return bw(this, E); }
int box::bottom_pad() const { return bh(this, S); }

bool box::has_pixmaps() const {
  for (auto *p : parts)
    if (p)
      return true;
  return false;
}

void box::draw(const paint_ctx &ctx, int x, int y) const {
  int l = left_pad(), t = top_pad(), r = right_pad(), b = bottom_pad();
  int w = content_w, h = content_h;
  tile(ctx, parts[C], x, y, w, h);
  tile(ctx, parts[N], x, y - t, w, t);
  tile(ctx, parts[S], x, y + h, w, b);
  tile(ctx, parts[W], x - l, y, l, h);
  tile(ctx, parts[E], x + w, y, r, h);
  if (parts[NW])
    blit(ctx, parts[NW], x - bw(this, NW), y - bh(this, NW));
  if (parts[NE])
    blit(ctx, parts[NE], x + w, y - bh(this, NE));
  if (parts[SE])
    blit(ctx, parts[SE], x + w, y + h);
  if (parts[SW])
    blit(ctx, parts[SW], x - bw(this, SW), y + h);
}

box *create_box(const char *prefix, const char *suffix) {
  box *b = (box *)vorn_zalloc(sizeof(box));
  if (!b)
    return nullptr;
  if (!prefix || !suffix)
    return b;
  for (int i = 0; i < 9; i++) {
    vorn::heap_ptr<char> name(vorn_xasprintf("%s%s%s", prefix, part_names[i], suffix));
    if (!name) {
      destroy_box(b);
      return nullptr;
    }
    // A part that does not load stays empty.
    auto r = vorn::capture_error([&] {
      struct vorn_video_bitmap *bm = nullptr;
      (void)vorn_video_bitmap_load(&bm, name.get());  // a missing part is allowed
      return bm;
    });
    b->parts[i] = r.ok() ? r.value() : nullptr;
  }
  return b;
}

void destroy_box(box *b) {
  if (!b)
    return;
  for (auto *p : b->parts)
    vorn_video_bitmap_destroy(p);
  vorn_free(b);
}

vorn_err_t recreate_box(box **slot, const char *pattern, const char *theme_dir) {
  box *nb;
  if (!pattern) {
    nb = create_box(nullptr, nullptr);
  } else {
    if (!theme_dir)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("styled box missing theme directory"));
    const char *star = vorn_strchr(pattern, '*');
    if (!star)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("missing `*' in box pixmap pattern `%s'"),
                        pattern);
    vorn::heap_ptr<char> head(vorn_strndup(pattern, star - pattern));
    if (!head)
      return vorn_errno;
    vorn::heap_ptr<char> prefix(vorn_xasprintf("%s%s", theme_dir, head.get()));
    if (!prefix)
      return vorn_errno;
    nb = create_box(prefix.get(), star + 1);
  }
  if (!nb)
    return vorn_errno;
  destroy_box(*slot);
  *slot = nb;
  return VORN_ERR_NONE;
}

// ---- property helpers ----

vorn_err_t parse_color_prop(const char *value, vorn_video_rgba_color_t *out) {
  return vorn_video_parse_color(value, out);
}

vorn_err_t set_string(char **slot, const char *value) {
  char *copy = vorn_strdup(value);
  if (!copy)
    return vorn_errno;
  vorn_free(*slot);
  *slot = copy;
  return VORN_ERR_NONE;
}

const char *expand_placeholder(const char *value) {
  struct {
    const char *key, *text;
  } const table[] = {
      {"@KEYMAP_LONG@",
       N_("Press enter to boot the selected OS, `e' to edit the commands before booting or `c' "
          "for a command-line. ESC to return previous menu.")},
      {"@KEYMAP_MIDDLE@",
       N_("Press enter to boot the selected OS, `e' to edit the commands before booting or `c' "
          "for a command-line.")},
      {"@KEYMAP_SHORT@", N_("enter: boot, `e': options, `c': cmd-line")},
      {"@TIMEOUT_NOTIFICATION_LONG@",
       N_("The highlighted entry will be executed automatically in %ds.")},
      {"@TIMEOUT_NOTIFICATION_MIDDLE@", N_("%ds remaining.")},
      {"@TIMEOUT_NOTIFICATION_SHORT@", N_("%ds")},
  };
  for (const auto &t : table)
    if (vorn_strcmp(value, t.key) == 0)
      return _(t.text);
  return value;
}

char *format_seconds(const char *tmpl, int seconds) {
  // The template comes from the theme: only one "%d" is formatted, every
  // other "%" is kept as it stands, so a theme cannot name other arguments.
  vorn_size_t n = vorn_strlen(tmpl);
  char *out = (char *)vorn_malloc(n + 24);
  if (!out)
    return nullptr;
  char *o = out;
  bool done = false;
  for (const char *p = tmpl; *p; p++) {
    if (!done && p[0] == '%' && p[1] == 'd') {
      o += vorn_snprintf(o, 24, "%d", seconds);
      p++;
      done = true;
    } else if (p[0] == '%' && p[1] == '%') {
      *o++ = '%';
      p++;
    } else {
      *o++ = *p;
    }
  }
  *o = '\0';
  return out;
}

char *theme_file(const char *theme_dir, const char *name) {
  if (!theme_dir)
    return nullptr;
  return vorn_xasprintf("%s%s", theme_dir, name);
}

}  // namespace picmenu
