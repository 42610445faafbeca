// SPDX-License-Identifier: GPL-3.0-or-later
// The graphical menu's insides: rectangles, drawing helpers, styled boxes,
// the component tree and the view. Internal to the picmenu module.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/mod/bitmap.h>
#include <vorn/mod/font.h>
#include <vorn/mod/menu.h>
#include <vorn/mod/video.h>

#include "gfx/theme.h"

struct vorn_picmenu_view;

namespace picmenu {

struct rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool intersects(const rect &o) const {
    return !empty() && !o.empty() && x < o.x + o.width && o.x < x + width &&
           y < o.y + o.height && o.y < y + height;
  }
  rect intersect(const rect &o) const;
};

// Where drawing goes: the screen position of the current component's origin
// and the part of the screen that may be touched (the redraw region cut to
// every enclosing component).
struct paint_ctx {
  int ox, oy;
  rect clip;
};

// Drawing in component coordinates, clipped to ctx.clip.
void fill(const paint_ctx &ctx, int x, int y, int w, int h, vorn_video_rgba_color_t c);
void blit(const paint_ctx &ctx, struct vorn_video_bitmap *b, int x, int y);
// Text at baseline y; returns the pen position after it.
int draw_text(const paint_ctx &ctx, vorn_font_t font, const char *text, int x, int y,
              vorn_video_rgba_color_t c);
int text_width(vorn_font_t font, const char *text);

// A box of nine pictures: corners, edges and centre (nw n ne e se s sw w c).
// Empty boxes draw nothing and have no pads.
struct box {
  struct vorn_video_bitmap *parts[9];
  int content_w, content_h;
  int left_pad() const;
  int top_pad() const;
  int right_pad() const;
  int bottom_pad() const;
  bool has_pixmaps() const;
  // Draws the box with its content area at (x, y) (pads outside it).
  void draw(const paint_ctx &ctx, int x, int y) const;
};
// Loads prefix + part + suffix for every part; missing parts stay empty.
box *create_box(const char *prefix, const char *suffix);
void destroy_box(box *b);
// Re-creates *slot from a pattern "dir-relative/name_*.png"; a null pattern
// gives an empty box.
[[nodiscard]] vorn_err_t recreate_box(box **slot, const char *pattern, const char *theme_dir);

// ---- components ----

struct component;

struct component_ops {
  const char *type;  // "label", "canvas", ...
  bool container;
  void (*destroy)(component *self);
  void (*paint)(component *self, const paint_ctx &ctx);
  // Minimal width and height; null: none.
  void (*get_minimal_size)(component *self, int *w, int *h);
  vorn_err_t (*set_property)(component *self, const char *name, const char *value);
  // Containers place their children here after their own bounds change.
  void (*layout)(component *self);
};

struct component {
  const component_ops *ops;
  component *parent;
  component *next;      // sibling
  component *children;  // containers only
  dimension req_x, req_y, req_w, req_h;
  rect bounds;  // relative to the parent
  char *id;
  struct vorn_picmenu_view *view;
};

void component_init(component *c, const component_ops *ops);
void component_destroy(component *c);
void component_set_bounds(component *c, const rect &r);
void component_minimal_size(component *c, int *w, int *h);
void component_paint(component *c, const paint_ctx &ctx);
void container_add(component *parent, component *child);
// Walks the tree depth first, parents first.
void iterate_recursively(component *root, void (*fn)(component *c, void *data), void *data);
// The screen rectangle of a component.
rect screen_rect(component *c);

component *label_new();
component *image_new();
component *vbox_new();
component *hbox_new();
component *canvas_new();
component *progress_bar_new();
component *circular_progress_new();
component *list_new();

// Timeout notifications of components with id "__timeout__".
struct timeout_notify {
  int visible, start, current, end;
};
void timeout_notify_component(component *c, const timeout_notify &n);
bool component_wants_timeout(component *c);

// Icons of menu entries, by class.
struct icon_manager;
icon_manager *icon_manager_new();
void icon_manager_set_theme_path(icon_manager *m, const char *path);
void icon_manager_set_icon_size(icon_manager *m, int w, int h);
struct vorn_video_bitmap *icon_manager_get_icon(icon_manager *m, vorn_menu_entry_t entry);
void icon_manager_clear_cache(icon_manager *m);
void icon_manager_destroy(icon_manager *m);

// Shared property helpers.
[[nodiscard]] vorn_err_t parse_color_prop(const char *value, vorn_video_rgba_color_t *out);
[[nodiscard]] vorn_err_t set_string(char **slot, const char *value);
// The translation of the @...@ placeholders a label or progress bar may hold.
const char *expand_placeholder(const char *value);
// Formats a template with one %d (others are printed as they stand).
char *format_seconds(const char *tmpl, int seconds);
// theme_dir + name, or null without a theme directory.
char *theme_file(const char *theme_dir, const char *name);

}  // namespace picmenu

// The view: everything the drawn menu needs.
struct vorn_picmenu_view {
  picmenu::rect screen;
  bool need_to_check_sanity;
  picmenu::rect terminal;  // the requested window, then the one in use
  picmenu::dimension term_left, term_top, term_width, term_height;
  int32_t terminal_border;
  vorn_font_t title_font, message_font;
  char *terminal_font_name;
  vorn_video_rgba_color_t title_color, message_color, message_bg_color, desktop_color;
  struct vorn_video_bitmap *desktop_image;
  struct vorn_video_bitmap *scaled_desktop_image;
  int scale_method;  // selection: 0 stretch, else proportional
  int h_align, v_align;
  picmenu::box *terminal_box;
  char *title_text;
  char *progress_message_text;
  char *theme_path;
  char *theme_dir;
  picmenu::component *canvas;
  bool double_buffering;
  int selected;
  vorn_menu_t menu;
  int nested;
  int first_timeout;
  picmenu::rect progress_message_frame;
};
