// SPDX-License-Identifier: GPL-3.0-or-later
// The boot menu component of the graphical menu (the list of entries with
// their icons, the selection and a scroll bar) and the icon manager that
// finds an entry's icon by its classes.

#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/cxx/cpp.h>

#include "gfx/gui.h"

namespace picmenu {

// ---- icons ----

struct icon_entry {
  icon_entry *next;
  char *name;
  struct vorn_video_bitmap *bitmap;  // null: the class has no icon
};

struct icon_manager {
  char *theme_icon_dir;  // "DIR/icons/" beside the theme file
  int width, height;
  icon_entry *cache;
};

icon_manager *icon_manager_new() {
  icon_manager *m = (icon_manager *)vorn_zalloc(sizeof(icon_manager));
  if (m) {
    m->width = 32;
    m->height = 32;
  }
  return m;
}

void icon_manager_clear_cache(icon_manager *m) {
  icon_entry *e = m->cache;
  while (e) {
    icon_entry *next = e->next;
    vorn_free(e->name);
    vorn_video_bitmap_destroy(e->bitmap);
    vorn_free(e);
    e = next;
  }
  m->cache = nullptr;
}

void icon_manager_destroy(icon_manager *m) {
  if (!m)
    return;
  icon_manager_clear_cache(m);
  vorn_free(m->theme_icon_dir);
  vorn_free(m);
}

void icon_manager_set_theme_path(icon_manager *m, const char *path) {
  icon_manager_clear_cache(m);
  vorn_free(m->theme_icon_dir);
  m->theme_icon_dir = nullptr;
  if (!path)
    return;
  const char *slash = vorn_strrchr(path, '/');
  vorn::heap_ptr<char> dir(vorn_strndup(path, slash ? (vorn_size_t)(slash - path + 1) : 0));
  m->theme_icon_dir = dir ? vorn_xasprintf("%sicons/", dir.get()) : nullptr;
  if (!m->theme_icon_dir)
    vorn_errno = VORN_ERR_NONE;  // entries are shown without icons
}

void icon_manager_set_icon_size(icon_manager *m, int w, int h) {
  if (w == m->width && h == m->height)
    return;
  icon_manager_clear_cache(m);
  m->width = w;
  m->height = h;
}

namespace {

// A class name becomes a file name: it must not leave the icon folder.
bool safe_class(const char *name) {
  if (!name[0] || vorn_strchr(name, '/') || vorn_strchr(name, ')') || vorn_strchr(name, '('))
    return false;
  return vorn_strcmp(name, ".") != 0 && vorn_strcmp(name, "..") != 0;
}

struct vorn_video_bitmap *load_icon(icon_manager *m, const char *dir, const char *cls) {
  if (!dir)
    return nullptr;
  vorn::heap_ptr<char> path(vorn_xasprintf("%s%s%s.png", dir,
                                           dir[0] && dir[vorn_strlen(dir) - 1] == '/' ? "" : "/",
                                           cls));
  struct vorn_video_bitmap *raw = nullptr;
  if (!path || vorn_video_bitmap_load(&raw, path.get()) != VORN_ERR_NONE)
    return nullptr;
  if ((int)raw->mode_info.width == m->width && (int)raw->mode_info.height == m->height)
    return raw;
  struct vorn_video_bitmap *scaled = nullptr;
  (void)vorn_video_bitmap_create_scaled(&scaled, m->width, m->height, raw,
                                        VORN_VIDEO_BITMAP_SCALE_METHOD_BEST);  // null on failure
  vorn_video_bitmap_destroy(raw);
  return scaled;
}

}  // namespace

struct vorn_video_bitmap *icon_manager_get_icon(icon_manager *m, vorn_menu_entry_t entry) {
  if (m->width <= 0 || m->height <= 0)
    return nullptr;
  vorn::error_guard keep;  // loading errors are cleared, the caller's stays
  for (struct vorn_menu_entry_class *c = entry->classes; c; c = c->next) {
    if (!c->name || !safe_class(c->name))
      continue;
    icon_entry *e;
    for (e = m->cache; e; e = e->next)
      if (vorn_strcmp(e->name, c->name) == 0)
        break;
    if (!e) {
      e = (icon_entry *)vorn_zalloc(sizeof(icon_entry));
      if (!e)
        return nullptr;
      e->name = vorn_strdup(c->name);
      if (!e->name) {
        vorn_free(e);
        return nullptr;
      }
      e->bitmap = load_icon(m, m->theme_icon_dir, c->name);
      if (!e->bitmap)
        e->bitmap = load_icon(m, vorn_env_get("icondir"), c->name);
      vorn_errno = VORN_ERR_NONE;
      e->next = m->cache;
      m->cache = e;
    }
    if (e->bitmap)
      return e->bitmap;
  }
  return nullptr;
}

// ---- the boot menu ----

namespace {

struct list {
  component base;
  vorn_font_t item_font, selected_font;  // null selected: inherit
  vorn_video_rgba_color_t item_color, selected_color;
  bool selected_color_inherit;
  int icon_w, icon_h, item_h, item_pad, icon_space, item_spacing;
  bool visible;
  char *menu_pattern, *item_pattern, *selected_pattern, *theme_dir;
  char *frame_pattern, *thumb_pattern;
  box *menu_box, *item_box, *selected_box, *frame_box, *thumb_box;
  bool boxes_stale, scroll_boxes_stale;
  bool scrollbar;
  bool thumb_overlay;
  int sb_width, sb_slice;  // slice: 0 west, 1 centre, 2 east
  int sb_left, sb_right, sb_top, sb_bottom;
  int first_shown;
  icon_manager *icons;
};

bool is(const char *a, const char *b) { return vorn_strcmp(a, b) == 0; }

void list_destroy(component *c) {
  list *l = (list *)c;
  char *strings[] = {l->menu_pattern, l->item_pattern,  l->selected_pattern,
                     l->theme_dir,    l->frame_pattern, l->thumb_pattern};
  for (char *s : strings)
    vorn_free(s);
  box *boxes[] = {l->menu_box, l->item_box, l->selected_box, l->frame_box, l->thumb_box};
  for (box *b : boxes)
    destroy_box(b);
  icon_manager_destroy(l->icons);
}

bool refresh_boxes(list *l) {
  if (l->boxes_stale) {
    l->boxes_stale = false;
    vorn::error_guard keep;  // a box that does not load is drawn empty
    (void)recreate_box(&l->menu_box, l->menu_pattern, l->theme_dir);
    (void)recreate_box(&l->item_box, l->item_pattern, l->theme_dir);
    (void)recreate_box(&l->selected_box,
                       l->selected_pattern ? l->selected_pattern : l->item_pattern, l->theme_dir);
  }
  if (l->scroll_boxes_stale) {
    l->scroll_boxes_stale = false;
    vorn::error_guard keep;
    (void)recreate_box(&l->frame_box, l->frame_pattern, l->theme_dir);
    (void)recreate_box(&l->thumb_box, l->thumb_pattern, l->theme_dir);
  }
  return l->menu_box && l->item_box && l->selected_box;
}

int max_i(int a, int b) { return a > b ? a : b; }

int visible_count(list *l) {
  int boxpad = max_i(l->item_box->top_pad() + l->item_box->bottom_pad(),
                     l->selected_box->top_pad() + l->selected_box->bottom_pad());
  int step = l->item_h + l->item_spacing;
  if (step <= 0)
    return 1;
  int n = (l->base.bounds.height + l->item_spacing - 2 * l->item_pad - l->menu_box->top_pad() -
           l->menu_box->bottom_pad() - boxpad) /
          step;
  return n < 1 ? 1 : n;
}

void list_paint(component *c, const paint_ctx &ctx) {
  list *l = (list *)c;
  struct vorn_picmenu_view *view = c->view;
  if (!l->visible || !view || !view->menu || !refresh_boxes(l))
    return;
  int entries = view->menu->size;
  int shown = visible_count(l);
  int selected = view->selected;
  int w = c->bounds.width, h = c->bounds.height;
  box *mb = l->menu_box;

  bool scroll = l->scrollbar && entries > shown;
  if (scroll) {
    bool ok = l->frame_box && l->thumb_box && l->frame_box->has_pixmaps() &&
              l->thumb_box->has_pixmaps() &&
              l->frame_box->left_pad() + l->frame_box->right_pad() <= l->sb_width &&
              l->frame_box->top_pad() + l->frame_box->bottom_pad() <= h;
    if (!ok) {
      l->scrollbar = false;  // for good: the theme's bar cannot be drawn
      scroll = false;
    }
  }
  int sb_room = scroll ? l->sb_width + l->sb_left + l->sb_right : 0;
  // The menu box around the content.
  mb->content_w = w - mb->left_pad() - mb->right_pad();
  mb->content_h = h - mb->top_pad() - mb->bottom_pad();
  mb->draw(ctx, mb->left_pad(), mb->top_pad());

  int content_x = mb->left_pad() + l->item_pad;
  int content_y = mb->top_pad() + l->item_pad;
  int content_w = mb->content_w - 2 * l->item_pad;
  int sb_x = 0;
  if (scroll) {
    if (l->sb_slice == 0) {
      sb_x = content_x + l->sb_left;
      content_x += sb_room;
      content_w -= sb_room;
    } else if (l->sb_slice == 1) {
      sb_x = content_x + content_w - l->sb_width - l->sb_right;
      content_w -= sb_room;
    } else {
      sb_x = w - mb->right_pad() - l->sb_width - l->sb_right;
      content_w -= sb_room;
    }
  }

  // Keep the selection in view, moving the first shown entry no more than needed.
  if (selected < l->first_shown)
    l->first_shown = selected;
  if (selected >= l->first_shown + shown)
    l->first_shown = selected - shown + 1;
  if (l->first_shown < 0)
    l->first_shown = 0;

  icon_manager_set_icon_size(l->icons, l->icon_w, l->icon_h);
  vorn_font_t sel_font = l->selected_font ? l->selected_font : l->item_font;
  vorn_video_rgba_color_t sel_color = l->selected_color_inherit ? l->item_color : l->selected_color;
  int y = content_y;
  vorn_menu_entry_t e = vorn_menu_get_entry(view->menu, l->first_shown);
  for (int i = 0; i < shown && e; i++, e = e->next) {
    int idx = l->first_shown + i;
    bool sel = idx == selected;
    box *ib = sel ? l->selected_box : l->item_box;
    ib->content_w = content_w - ib->left_pad() - ib->right_pad();
    ib->content_h = l->item_h - ib->top_pad() - ib->bottom_pad();
    ib->draw(ctx, content_x + ib->left_pad(), y + ib->top_pad());
    int x = content_x + ib->left_pad();
    struct vorn_video_bitmap *icon = icon_manager_get_icon(l->icons, e);
    if (icon)
      blit(ctx, icon, x, y + (l->item_h - (int)icon->mode_info.height) / 2);
    x += l->icon_w + l->icon_space;
    vorn_font_t f = sel ? sel_font : l->item_font;
    int asc = vorn_font_get_ascent(f), desc = vorn_font_get_descent(f);
    paint_ctx text = ctx;
    text.clip = ctx.clip.intersect(rect{ctx.ox + x, ctx.oy + y,
                                        content_x + ib->left_pad() + ib->content_w - x, l->item_h});
    draw_text(text, f, e->title, x, y + (l->item_h - asc - desc) / 2 + asc,
              sel ? sel_color : l->item_color);
    y += l->item_h + l->item_spacing;
  }

  if (scroll) {
    box *fb = l->frame_box, *tb = l->thumb_box;
    int track_y = content_y + l->sb_top;
    int track_h = mb->content_h - 2 * l->item_pad - l->sb_top - l->sb_bottom;
    fb->content_w = l->sb_width - fb->left_pad() - fb->right_pad();
    fb->content_h = track_h - fb->top_pad() - fb->bottom_pad();
    fb->draw(ctx, sb_x + fb->left_pad(), track_y + fb->top_pad());
    int track = fb->content_h;
    int thumb = (int)((int64_t)shown * track / entries) + 1;
    int min_thumb = tb->top_pad() + tb->bottom_pad();
    int off;
    if (thumb < min_thumb) {
      thumb = min_thumb;
      off = entries > shown ? (int)((int64_t)(track - thumb) * l->first_shown / (entries - shown))
                            : 0;
    } else {
      off = (int)((int64_t)l->first_shown * track / entries);
    }
    int inset = l->thumb_overlay ? 0 : fb->left_pad();
    tb->content_w = l->sb_width - (l->thumb_overlay ? 0 : fb->left_pad() + fb->right_pad()) -
                    tb->left_pad() - tb->right_pad();
    tb->content_h = thumb - tb->top_pad() - tb->bottom_pad();
    tb->draw(ctx, sb_x + inset + tb->left_pad(), track_y + fb->top_pad() + off + tb->top_pad());
  }
}

vorn_err_t number(const char *value, int *out) {
  int64_t n;
  vorn_err_t err = parse_number(value, -65536, 65536, &n);
  if (err == VORN_ERR_NONE || err == VORN_ERR_OUT_OF_RANGE)
    *out = (int)n;  // clamped, and the overflow reported
  return err;
}

vorn_err_t list_property(component *c, const char *name, const char *value) {
  list *l = (list *)c;
  if (is(name, "id"))
    return set_string(&c->id, value);
  if (is(name, "item_font")) {
    l->item_font = vorn_font_get(value);
    return VORN_ERR_NONE;
  }
  if (is(name, "selected_item_font")) {
    l->selected_font = is(value, "inherit") ? nullptr : vorn_font_get(value);
    return VORN_ERR_NONE;
  }
  if (is(name, "item_color"))
    return parse_color_prop(value, &l->item_color);
  if (is(name, "selected_item_color")) {
    if (is(value, "inherit")) {
      l->selected_color_inherit = true;
      return VORN_ERR_NONE;
    }
    VORN_TRY(parse_color_prop(value, &l->selected_color));
    l->selected_color_inherit = false;
    return VORN_ERR_NONE;
  }
  struct {
    const char *name;
    int *slot;
  } const numbers[] = {
      {"icon_width", &l->icon_w},      {"icon_height", &l->icon_h},
      {"item_height", &l->item_h},     {"item_padding", &l->item_pad},
      {"item_icon_space", &l->icon_space}, {"item_spacing", &l->item_spacing},
      {"scrollbar_width", &l->sb_width}, {"scrollbar_left_pad", &l->sb_left},
      {"scrollbar_right_pad", &l->sb_right}, {"scrollbar_top_pad", &l->sb_top},
      {"scrollbar_bottom_pad", &l->sb_bottom},
  };
  for (const auto &n : numbers)
    if (is(name, n.name))
      return number(value, n.slot);
  struct {
    const char *name;
    char **slot;
    bool scroll;
  } const patterns[] = {
      {"menu_pixmap_style", &l->menu_pattern, false},
      {"item_pixmap_style", &l->item_pattern, false},
      {"selected_item_pixmap_style", &l->selected_pattern, false},
      {"scrollbar_frame", &l->frame_pattern, true},
      {"scrollbar_thumb", &l->thumb_pattern, true},
      {"theme_dir", &l->theme_dir, false},
  };
  for (const auto &p : patterns) {
    if (is(name, p.name)) {
      if (p.slot == &l->selected_pattern && is(value, "inherit")) {
        vorn_free(l->selected_pattern);
        l->selected_pattern = nullptr;
      } else {
        VORN_TRY(set_string(p.slot, value));
      }
      if (p.scroll || p.slot == &l->theme_dir)
        l->scroll_boxes_stale = true;
      if (!p.scroll)
        l->boxes_stale = true;
      return VORN_ERR_NONE;
    }
  }
  if (is(name, "visible")) {
    l->visible = !is(value, "false");
    return VORN_ERR_NONE;
  }
  if (is(name, "theme_path")) {
    // The icon folder follows the theme file.
    icon_manager_set_theme_path(l->icons, value);
    return VORN_ERR_NONE;
  }
  if (is(name, "scrollbar")) {
    l->scrollbar = !is(value, "false");
    return VORN_ERR_NONE;
  }
  if (is(name, "scrollbar_thumb_overlay")) {
    l->thumb_overlay = is(value, "true");
    return VORN_ERR_NONE;
  }
  if (is(name, "scrollbar_slice")) {
    if (is(value, "west"))
      l->sb_slice = 0;
    else if (is(value, "center"))
      l->sb_slice = 1;
    else if (is(value, "east"))
      l->sb_slice = 2;
    else
      return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("Unsupported scrollbar slice: %s"), value);
    return VORN_ERR_NONE;
  }
  return VORN_ERR_NONE;  // theme_path and properties of other themes
}

const component_ops list_ops = {
    .type = "list",
    .container = false,
    .destroy = list_destroy,
    .paint = list_paint,
    .get_minimal_size = nullptr,
    .set_property = list_property,
    .layout = nullptr,
};

}  // namespace

component *list_new() {
  list *l = (list *)vorn_zalloc(sizeof(list));
  if (!l)
    return nullptr;
  component_init(&l->base, &list_ops);
  l->icons = icon_manager_new();
  if (!l->icons) {
    vorn_free(l);
    return nullptr;
  }
  l->item_font = vorn_font_get("Unknown Regular 16");
  l->item_color = {0, 0, 0, 255};
  l->selected_color_inherit = true;
  l->icon_w = l->icon_h = 32;
  l->item_h = 42;
  l->item_pad = 14;
  l->icon_space = 4;
  l->item_spacing = 16;
  l->visible = true;
  l->scrollbar = true;
  l->sb_width = 16;
  l->sb_slice = 2;
  l->sb_left = 2;
  l->boxes_stale = l->scroll_boxes_stale = true;
  return &l->base;
}

}  // namespace picmenu
