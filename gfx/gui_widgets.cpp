// SPDX-License-Identifier: GPL-3.0-or-later
// The leaf components of the graphical menu: label, image, progress bar and
// circular progress. Labels, bars and circles with the id "__timeout__"
// follow the menu's countdown.

#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/cxx/cpp.h>
#include <vorn/mod/trig.h>

#include "gfx/gui.h"

namespace picmenu {

namespace {

const char default_font[] = "Unknown Regular 16";
constexpr vorn_video_rgba_color_t black = {0, 0, 0, 255};

bool is(const char *a, const char *b) { return vorn_strcmp(a, b) == 0; }

// Properties every leaf takes the same way; VORN_ERR_NONE with *handled
// false when the name is not one of them.
vorn_err_t common_property(component *c, const char *name, const char *value, bool *handled) {
  *handled = true;
  if (is(name, "id"))
    return set_string(&c->id, value);
  *handled = false;
  return VORN_ERR_NONE;
}

// ---- label ----

struct label {
  component base;
  char *tmpl;  // the text as given (placeholders expanded)
  char *text;  // what is shown
  vorn_font_t font;
  vorn_video_rgba_color_t color;
  int align;  // 0 left, 1 centre, 2 right
  bool visible;
};

void label_destroy(component *c) {
  label *l = (label *)c;
  vorn_free(l->tmpl);
  vorn_free(l->text);
}

void label_paint(component *c, const paint_ctx &ctx) {
  label *l = (label *)c;
  if (!l->visible || !l->text)
    return;
  int w = text_width(l->font, l->text);
  int x = 0;
  if (l->align == 1)
    x = (c->bounds.width - w) / 2;
  else if (l->align == 2)
    x = c->bounds.width - w;
  if (x < 0)
    x = 0;
  draw_text(ctx, l->font, l->text, x, vorn_font_get_ascent(l->font), l->color);
}

void label_minimal(component *c, int *w, int *h) {
  label *l = (label *)c;
  *w = text_width(l->font, l->text);
  *h = vorn_font_get_ascent(l->font) + vorn_font_get_descent(l->font);
}

vorn_err_t label_property(component *c, const char *name, const char *value) {
  label *l = (label *)c;
  bool handled;
  VORN_TRY(common_property(c, name, value, &handled));
  if (handled)
    return VORN_ERR_NONE;
  if (is(name, "text")) {
    VORN_TRY(set_string(&l->tmpl, expand_placeholder(value)));
    return set_string(&l->text, l->tmpl);
  }
  if (is(name, "font")) {
    l->font = vorn_font_get(value);
    return VORN_ERR_NONE;
  }
  if (is(name, "color"))
    return parse_color_prop(value, &l->color);
  if (is(name, "align")) {
    if (is(value, "left"))
      l->align = 0;
    else if (is(value, "center"))
      l->align = 1;
    else if (is(value, "right"))
      l->align = 2;
    else
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Unsupported label align: %s"), value);
    return VORN_ERR_NONE;
  }
  if (is(name, "visible")) {
    l->visible = !is(value, "false");
    return VORN_ERR_NONE;
  }
  return VORN_ERR_NONE;  // theme_dir, theme_path and properties of other themes
}

const component_ops label_ops = {
    .type = "label",
    .container = false,
    .destroy = label_destroy,
    .paint = label_paint,
    .get_minimal_size = label_minimal,
    .set_property = label_property,
    .layout = nullptr,
};

// ---- image ----

struct image {
  component base;
  char *theme_dir;
  struct vorn_video_bitmap *raw;
  struct vorn_video_bitmap *scaled;
};

void image_destroy(component *c) {
  image *i = (image *)c;
  vorn_free(i->theme_dir);
  if (i->scaled != i->raw)
    vorn_video_bitmap_destroy(i->scaled);
  vorn_video_bitmap_destroy(i->raw);
}

void image_rescale(image *i) {
  int w = i->base.bounds.width, h = i->base.bounds.height;
  if (!i->raw || w <= 0 || h <= 0)
    return;
  if (i->scaled && (int)i->scaled->mode_info.width == w && (int)i->scaled->mode_info.height == h)
    return;
  if (i->scaled != i->raw)
    vorn_video_bitmap_destroy(i->scaled);
  i->scaled = nullptr;
  if ((int)i->raw->mode_info.width == w && (int)i->raw->mode_info.height == h) {
    i->scaled = i->raw;
    return;
  }
  struct vorn_video_bitmap *s = nullptr;
  if (vorn_video_bitmap_create_scaled(&s, w, h, i->raw, VORN_VIDEO_BITMAP_SCALE_METHOD_BEST) !=
      VORN_ERR_NONE) {
    vorn_errno = VORN_ERR_NONE;  // an image that cannot be scaled is not shown
    return;
  }
  i->scaled = s;
}

void image_layout(component *c) { image_rescale((image *)c); }

void image_paint(component *c, const paint_ctx &ctx) { blit(ctx, ((image *)c)->scaled, 0, 0); }

void image_minimal(component *c, int *w, int *h) {
  image *i = (image *)c;
  *w = i->raw ? (int)i->raw->mode_info.width : 0;
  *h = i->raw ? (int)i->raw->mode_info.height : 0;
}

vorn_err_t image_property(component *c, const char *name, const char *value) {
  image *i = (image *)c;
  bool handled;
  VORN_TRY(common_property(c, name, value, &handled));
  if (handled)
    return VORN_ERR_NONE;
  if (is(name, "theme_dir"))
    return set_string(&i->theme_dir, value);
  if (is(name, "file")) {
    if (!i->theme_dir)
      return vorn_error(VORN_ERR_BUG, N_("unspecified theme_dir"));
    vorn::heap_ptr<char> path(theme_file(i->theme_dir, value));
    if (!path)
      return vorn_errno;
    struct vorn_video_bitmap *b = nullptr;
    if (vorn_video_bitmap_load(&b, path.get()) != VORN_ERR_NONE) {
      vorn_errno = VORN_ERR_NONE;  // a missing picture leaves the rest of the theme
      return VORN_ERR_NONE;
    }
    if (i->scaled != i->raw)
      vorn_video_bitmap_destroy(i->scaled);
    vorn_video_bitmap_destroy(i->raw);
    i->raw = b;
    i->scaled = nullptr;
    image_rescale(i);
  }
  return VORN_ERR_NONE;
}

const component_ops image_ops = {
    .type = "image",
    .container = false,
    .destroy = image_destroy,
    .paint = image_paint,
    .get_minimal_size = image_minimal,
    .set_property = image_property,
    .layout = image_layout,
};

// ---- progress bar ----

struct progress_bar {
  component base;
  char *tmpl;
  vorn_font_t font;
  vorn_video_rgba_color_t text_color, border_color, bg_color, fg_color;
  char *bar_pattern, *highlight_pattern, *theme_dir;
  box *bar_box, *highlight_box;
  bool boxes_stale;
  bool highlight_overlay;
  bool visible;
  int start, current, end;
};

void progress_destroy(component *c) {
  progress_bar *p = (progress_bar *)c;
  vorn_free(p->tmpl);
  vorn_free(p->bar_pattern);
  vorn_free(p->highlight_pattern);
  vorn_free(p->theme_dir);
  destroy_box(p->bar_box);
  destroy_box(p->highlight_box);
}

bool progress_pixmaps(progress_bar *p) {
  if (p->boxes_stale) {
    p->boxes_stale = false;
    if (recreate_box(&p->bar_box, p->bar_pattern, p->theme_dir) != VORN_ERR_NONE ||
        recreate_box(&p->highlight_box, p->highlight_pattern, p->theme_dir) != VORN_ERR_NONE)
      vorn_errno = VORN_ERR_NONE;  // drawn with the colours instead
  }
  return p->bar_box && p->highlight_box && p->bar_box->has_pixmaps() &&
         p->highlight_box->has_pixmaps();
}

void progress_paint(component *c, const paint_ctx &ctx) {
  progress_bar *p = (progress_bar *)c;
  if (!p->visible)
    return;
  int w = c->bounds.width, h = c->bounds.height;
  int range = p->end - p->start;
  int done = range > 0 ? (int)((int64_t)(p->current - p->start) * w / range) : 0;
  if (done < 0)
    done = 0;
  if (done > w)
    done = w;
  if (progress_pixmaps(p)) {
    box *bar = p->bar_box, *hl = p->highlight_box;
    bar->content_w = w - bar->left_pad() - bar->right_pad();
    bar->content_h = h - bar->top_pad() - bar->bottom_pad();
    bar->draw(ctx, bar->left_pad(), bar->top_pad());
    int inner = bar->content_w > 0 ? bar->content_w : 0;
    int hw = range > 0 ? (int)((int64_t)(p->current - p->start) * inner / range) : 0;
    hl->content_w = hw - hl->left_pad() - hl->right_pad();
    hl->content_h = bar->content_h - hl->top_pad() - hl->bottom_pad();
    if (hl->content_w > 0 && hl->content_h > 0)
      hl->draw(ctx, bar->left_pad() + hl->left_pad(), bar->top_pad() + hl->top_pad());
  } else {
    // A one-pixel border, the track, then the part that has elapsed.
    fill(ctx, 0, 0, w, h, p->border_color);
    fill(ctx, 1, 1, w - 2, h - 2, p->bg_color);
    int fw = done - 2 > w - 2 ? w - 2 : done - 2;
    if (fw > 0)
      fill(ctx, 1, 1, fw, h - 2, p->fg_color);
  }
  if (p->tmpl && p->tmpl[0]) {
    vorn::heap_ptr<char> text(format_seconds(p->tmpl, p->end - p->current));
    if (text) {
      int tw = text_width(p->font, text.get());
      int asc = vorn_font_get_ascent(p->font), desc = vorn_font_get_descent(p->font);
      draw_text(ctx, p->font, text.get(), (w - tw) / 2, (h - asc - desc) / 2 + asc,
                p->text_color);
    } else {
      vorn_errno = VORN_ERR_NONE;  // the bar is still shown
    }
  }
}

void progress_minimal(component *c, int *w, int *h) {
  progress_bar *p = (progress_bar *)c;
  int tw = 0;
  if (p->tmpl && p->tmpl[0]) {
    vorn::heap_ptr<char> text(format_seconds(p->tmpl, 99));
    tw = text ? text_width(p->font, text.get()) : 0;
  }
  *w = tw + text_width(p->font, "XXXXXXXXXX");
  *h = vorn_font_get_ascent(p->font) + vorn_font_get_descent(p->font);
  if (progress_pixmaps(p)) {
    *w += p->bar_box->left_pad() + p->bar_box->right_pad();
    *h += p->bar_box->top_pad() + p->bar_box->bottom_pad();
  } else {
    *w += 2;
    *h += 2;
  }
  if (*w < 200)
    *w = 200;
  if (*h < 28)
    *h = 28;
}

vorn_err_t progress_property(component *c, const char *name, const char *value) {
  progress_bar *p = (progress_bar *)c;
  bool handled;
  VORN_TRY(common_property(c, name, value, &handled));
  if (handled)
    return VORN_ERR_NONE;
  if (is(name, "text"))
    return set_string(&p->tmpl, expand_placeholder(value));
  if (is(name, "font")) {
    p->font = vorn_font_get(value);
    return VORN_ERR_NONE;
  }
  if (is(name, "text_color"))
    return parse_color_prop(value, &p->text_color);
  if (is(name, "border_color"))
    return parse_color_prop(value, &p->border_color);
  if (is(name, "bg_color"))
    return parse_color_prop(value, &p->bg_color);
  if (is(name, "fg_color"))
    return parse_color_prop(value, &p->fg_color);
  if (is(name, "bar_style")) {
    p->boxes_stale = true;
    return set_string(&p->bar_pattern, value);
  }
  if (is(name, "highlight_style")) {
    p->boxes_stale = true;
    return set_string(&p->highlight_pattern, value);
  }
  if (is(name, "highlight_overlay")) {
    p->highlight_overlay = is(value, "true");
    return VORN_ERR_NONE;
  }
  if (is(name, "theme_dir")) {
    p->boxes_stale = true;
    return set_string(&p->theme_dir, value);
  }
  return VORN_ERR_NONE;
}

const component_ops progress_ops = {
    .type = "progress_bar",
    .container = false,
    .destroy = progress_destroy,
    .paint = progress_paint,
    .get_minimal_size = progress_minimal,
    .set_property = progress_property,
    .layout = nullptr,
};

// ---- circular progress ----

struct circular {
  component base;
  int num_ticks;
  int start_angle;  // 1/256 turns
  bool ticks_disappear;
  char *center_file, *tick_file, *theme_dir;
  struct vorn_video_bitmap *center, *tick;
  bool bitmaps_stale;
  bool visible;
  int start, current, end;
};

void circular_destroy(component *c) {
  circular *p = (circular *)c;
  vorn_free(p->center_file);
  vorn_free(p->tick_file);
  vorn_free(p->theme_dir);
  vorn_video_bitmap_destroy(p->center);
  vorn_video_bitmap_destroy(p->tick);
}

struct vorn_video_bitmap *load_quietly(const char *dir, const char *name) {
  if (!name || !dir)
    return nullptr;
  vorn::heap_ptr<char> path(theme_file(dir, name));
  struct vorn_video_bitmap *b = nullptr;
  if (!path || vorn_video_bitmap_load(&b, path.get()) != VORN_ERR_NONE)
    vorn_errno = VORN_ERR_NONE;  // missing pictures are silently absent
  return b;
}

void circular_paint(component *c, const paint_ctx &ctx) {
  circular *p = (circular *)c;
  if (!p->visible)
    return;
  if (p->bitmaps_stale) {
    p->bitmaps_stale = false;
    vorn_video_bitmap_destroy(p->center);
    vorn_video_bitmap_destroy(p->tick);
    p->center = load_quietly(p->theme_dir, p->center_file);
    p->tick = load_quietly(p->theme_dir, p->tick_file);
  }
  int w = c->bounds.width, h = c->bounds.height;
  if (p->center)
    blit(ctx, p->center, (w - (int)p->center->mode_info.width) / 2,
         (h - (int)p->center->mode_info.height) / 2);
  if (p->num_ticks <= 0)
    return;
  int tw = p->tick ? (int)p->tick->mode_info.width : 6;
  int th = p->tick ? (int)p->tick->mode_info.height : 6;
  int radius = (w < h ? w : h) / 2 - (tw > th ? tw : th) / 2 - 1;
  if (radius < 1)
    return;
  int range = p->end - p->start;
  int lit = range > 0 ? (int)((int64_t)(p->current - p->start) * p->num_ticks / range) : 0;
  for (int i = 0; i < p->num_ticks; i++) {
    // Ticks already passed disappear, or only those still to come are drawn.
    bool shown = p->ticks_disappear ? i >= lit : i < lit;
    if (!shown)
      continue;
    int angle = p->start_angle + i * VORN_TRIG_ANGLE_MAX / p->num_ticks;
    int x = w / 2 + radius * vorn_trig_cos(angle) / VORN_TRIG_FRACTION_SCALE - tw / 2;
    int y = h / 2 + radius * vorn_trig_sin(angle) / VORN_TRIG_FRACTION_SCALE - th / 2;
    if (p->tick)
      blit(ctx, p->tick, x, y);
    else
      fill(ctx, x, y, tw, th, vorn_video_rgba_color_t{200, 200, 200, 255});
  }
}

vorn_err_t circular_property(component *c, const char *name, const char *value) {
  circular *p = (circular *)c;
  bool handled;
  VORN_TRY(common_property(c, name, value, &handled));
  if (handled)
    return VORN_ERR_NONE;
  if (is(name, "num_ticks")) {
    int64_t n;
    VORN_TRY(parse_number(value, 0, 1024, &n));
    p->num_ticks = (int)n;
    return VORN_ERR_NONE;
  }
  if (is(name, "start_angle"))
    return parse_angle(value, &p->start_angle);
  if (is(name, "ticks_disappear")) {
    p->ticks_disappear = !is(value, "false");
    return VORN_ERR_NONE;
  }
  if (is(name, "center_bitmap")) {
    p->bitmaps_stale = true;
    return set_string(&p->center_file, value);
  }
  if (is(name, "tick_bitmap")) {
    p->bitmaps_stale = true;
    return set_string(&p->tick_file, value);
  }
  if (is(name, "theme_dir")) {
    p->bitmaps_stale = true;
    return set_string(&p->theme_dir, value);
  }
  return VORN_ERR_NONE;
}

const component_ops circular_ops = {
    .type = "circular_progress",
    .container = false,
    .destroy = circular_destroy,
    .paint = circular_paint,
    .get_minimal_size = nullptr,
    .set_property = circular_property,
    .layout = nullptr,
};

template <typename T> T *alloc(const component_ops *ops) {
  T *t = (T *)vorn_zalloc(sizeof(T));
  if (t)
    component_init(&t->base, ops);
  return t;
}

}  // namespace

component *label_new() {
  label *l = alloc<label>(&label_ops);
  if (!l)
    return nullptr;
  l->font = vorn_font_get(default_font);
  l->color = black;
  l->visible = true;
  return &l->base;
}

component *image_new() {
  image *i = alloc<image>(&image_ops);
  return i ? &i->base : nullptr;
}

component *progress_bar_new() {
  progress_bar *p = alloc<progress_bar>(&progress_ops);
  if (!p)
    return nullptr;
  p->font = vorn_font_get(default_font);
  p->text_color = black;
  p->border_color = black;
  p->bg_color = {128, 128, 128, 255};
  p->fg_color = {200, 200, 200, 255};
  p->highlight_overlay = true;
  p->visible = true;
  p->boxes_stale = true;
  return &p->base;
}

component *circular_progress_new() {
  circular *p = alloc<circular>(&circular_ops);
  if (!p)
    return nullptr;
  p->num_ticks = 64;
  p->start_angle = -64;
  p->visible = true;
  return &p->base;
}

bool component_wants_timeout(component *c) {
  return c->id && vorn_strcmp(c->id, "__timeout__") == 0 &&
         (c->ops == &label_ops || c->ops == &progress_ops || c->ops == &circular_ops);
}

void timeout_notify_component(component *c, const timeout_notify &n) {
  if (c->ops == &label_ops) {
    label *l = (label *)c;
    l->visible = n.visible != 0;
    char *text = format_seconds(l->tmpl && l->tmpl[0] ? l->tmpl : "%d", -n.current);
    if (!text) {
      vorn_errno = VORN_ERR_NONE;  // the old text stays
      return;
    }
    vorn_free(l->text);
    l->text = text;
  } else if (c->ops == &progress_ops) {
    progress_bar *p = (progress_bar *)c;
    p->visible = n.visible != 0;
    p->start = n.start;
    p->current = n.current;
    p->end = n.end;
  } else if (c->ops == &circular_ops) {
    circular *p = (circular *)c;
    p->visible = n.visible != 0;
    p->start = n.start;
    p->current = n.current;
    p->end = n.end;
  }
}

}  // namespace picmenu
