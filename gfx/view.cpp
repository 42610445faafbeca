// SPDX-License-Identifier: GPL-3.0-or-later
// The graphical menu's view: a theme file applied to a screen (global
// properties, the component tree), drawing and redrawing regions, the
// terminal window and the countdown notifications.

#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/cxx/cpp.h>
#include <vorn/mod/picmenu.h>
#include <vorn/mod/pixterm.h>

#include "gfx/gui.h"

using namespace picmenu;

namespace {

const char default_font[] = "Unknown Regular 16";

bool is(const char *a, const char *b) { return vorn_strcmp(a, b) == 0; }

// The view whose terminal box the decorator draws.
struct vorn_picmenu_view *term_view;

void clear_desktop(struct vorn_picmenu_view *v) {
  if (v->scaled_desktop_image != v->desktop_image)
    vorn_video_bitmap_destroy(v->scaled_desktop_image);
  v->scaled_desktop_image = nullptr;
}

// ---- global properties ----

vorn_err_t enum_value(const char *value, const char *const *names, int n, int *out,
                      const char *fail) {
  for (int i = 0; i < n; i++)
    if (is(value, names[i])) {
      *out = i;
      return VORN_ERR_NONE;
    }
  return vorn_error(VORN_ERR_BAD_ARGUMENT, fail, value);
}

vorn_err_t term_dimension(const theme_doc *doc, const theme_prop *p, dimension *out) {
  if (parse_dimension(p->value, out) != VORN_ERR_NONE)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("%s:%u:%u invalid dimension `%s'"), doc->file,
                      p->line, p->col, p->value);
  return VORN_ERR_NONE;
}

vorn_err_t apply_global(struct vorn_picmenu_view *v, const theme_doc *doc, const theme_prop *p) {
  const char *n = p->name, *val = p->value;
  if (is(n, "title-font")) {
    v->title_font = vorn_font_get(val);
  } else if (is(n, "message-font")) {
    v->message_font = vorn_font_get(val);
  } else if (is(n, "terminal-font")) {
    VORN_TRY(set_string(&v->terminal_font_name, val));
  } else if (is(n, "title-color")) {
    VORN_TRY(parse_color_prop(val, &v->title_color));
  } else if (is(n, "message-color")) {
    VORN_TRY(parse_color_prop(val, &v->message_color));
  } else if (is(n, "message-bg-color")) {
    VORN_TRY(parse_color_prop(val, &v->message_bg_color));
  } else if (is(n, "desktop-color")) {
    VORN_TRY(parse_color_prop(val, &v->desktop_color));
  } else if (is(n, "desktop-image")) {
    vorn::heap_ptr<char> path(theme_file(v->theme_dir, val));
    if (!path)
      return vorn_errno;
    struct vorn_video_bitmap *b = nullptr;
    if (vorn_video_bitmap_load(&b, path.get()) == VORN_ERR_NONE) {
      clear_desktop(v);
      vorn_video_bitmap_destroy(v->desktop_image);
      v->desktop_image = b;
    } else {
      vorn_errno = VORN_ERR_NONE;  // the desktop colour shows instead
    }
  } else if (is(n, "desktop-image-scale-method")) {
    static const char *const names[] = {"stretch", "crop", "padding", "fitwidth", "fitheight"};
    VORN_TRY(enum_value(val, names, 5, &v->scale_method, N_("Unsupported scale method: %s")));
  } else if (is(n, "desktop-image-h-align")) {
    static const char *const names[] = {"left", "center", "right"};
    VORN_TRY(enum_value(val, names, 3, &v->h_align,
                        N_("Unsupported horizontal align method: %s")));
  } else if (is(n, "desktop-image-v-align")) {
    static const char *const names[] = {"top", "center", "bottom"};
    VORN_TRY(enum_value(val, names, 3, &v->v_align, N_("Unsupported vertical align method: %s")));
  } else if (is(n, "terminal-box")) {
    VORN_TRY(recreate_box(&v->terminal_box, val, v->theme_dir));
  } else if (is(n, "terminal-border")) {
    int64_t b;
    VORN_TRY(parse_number(val, 0, 1024, &b));
    v->terminal_border = (int32_t)b;
  } else if (is(n, "terminal-left")) {
    VORN_TRY(term_dimension(doc, p, &v->term_left));
  } else if (is(n, "terminal-top")) {
    VORN_TRY(term_dimension(doc, p, &v->term_top));
  } else if (is(n, "terminal-width")) {
    VORN_TRY(term_dimension(doc, p, &v->term_width));
  } else if (is(n, "terminal-height")) {
    VORN_TRY(term_dimension(doc, p, &v->term_height));
  } else if (is(n, "title-text")) {
    VORN_TRY(set_string(&v->title_text, val));
  } else {
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("%s:%u:%u unknown property `%s'"), doc->file,
                      p->line, p->col, n);
  }
  return VORN_ERR_NONE;
}

// ---- components ----

component *new_component(node_type t) {
  switch (t) {
    case node_type::label:
      return label_new();
    case node_type::image:
      return image_new();
    case node_type::vbox:
      return vbox_new();
    case node_type::hbox:
      return hbox_new();
    case node_type::canvas:
      return canvas_new();
    case node_type::progress_bar:
      return progress_bar_new();
    case node_type::circular_progress:
      return circular_progress_new();
    case node_type::boot_menu:
      return list_new();
  }
  return nullptr;
}

vorn_err_t set_prop(component *c, const char *name, const char *value) {
  if (!c->ops->set_property)
    return is(name, "id") ? set_string(&c->id, value) : VORN_ERR_NONE;
  return c->ops->set_property(c, name, value);
}

vorn_err_t build(struct vorn_picmenu_view *v, const theme_doc *doc, const theme_node *n,
                 component *parent) {
  for (; n; n = n->next) {
    component *c = new_component(n->type);
    if (!c)
      return vorn_errno;
    container_add(parent, c);  // freed with the tree from here on
    c->view = v;
    VORN_TRY(set_prop(c, "theme_dir", v->theme_dir));
    VORN_TRY(set_prop(c, "theme_path", v->theme_path));
    for (const theme_prop *p = n->props; p; p = p->next) {
      dimension *d = is(p->name, "left")    ? &c->req_x
                     : is(p->name, "top")    ? &c->req_y
                     : is(p->name, "width")  ? &c->req_w
                     : is(p->name, "height") ? &c->req_h
                                             : nullptr;
      vorn_err_t err;
      if (d)
        err = parse_dimension(p->value, d);
      else
        err = set_prop(c, p->name, p->value);
      if (err != VORN_ERR_NONE) {
        // The message gains the place in the file.
        char msg[VORN_MAX_ERRMSG];
        const char *m = vorn_errmsg;
        const char *text = vorn_strchr(m, ':') ? vorn_strchr(vorn_strchr(m, ':') + 1, ':') : nullptr;
        vorn_snprintf(msg, sizeof(msg), "%s", text ? text + 1 : m);
        return vorn_error(err, "%s:%u:%u %s", doc->file, p->line, p->col, msg);
      }
    }
    VORN_TRY(build(v, doc, n->children, c));
  }
  return VORN_ERR_NONE;
}

void close_file(struct vorn_file *f) {
  (void)vorn_file_close(f);  // read-only: nothing to lose on close
}

// Reads the whole theme file (refusing the absurdly large).
vorn_err_t read_theme(const char *path, char **text, vorn_size_t *size) {
  vorn_file_t f = vorn_file_open(path, VORN_FILE_TYPE_THEME);
  if (!f)
    return vorn_errno;
  vorn::scoped<struct vorn_file, close_file> hold(f);
  if (f->size > (1u << 20))
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("%s: theme file too large"), path);
  vorn_size_t n = (vorn_size_t)f->size;
  char *buf = (char *)vorn_malloc(n + 1);
  if (!buf)
    return vorn_errno;
  vorn_ssize_t got = vorn_file_read(f, buf, n);
  if (got < 0 || (vorn_size_t)got != n) {
    vorn_free(buf);
    if (!vorn_errno)
      vorn_set_error(VORN_ERR_FILE_READ_ERROR, N_("premature end of file %s"), path);
    return vorn_errno;
  }
  buf[n] = '\0';
  *text = buf;
  *size = n;
  return VORN_ERR_NONE;
}

void place_terminal(struct vorn_picmenu_view *v) {
  int W = v->screen.width, H = v->screen.height;
  int l = resolve_dimension(v->term_left, W), t = resolve_dimension(v->term_top, H);
  int w = resolve_dimension(v->term_width, W), h = resolve_dimension(v->term_height, H);
  v->terminal = rect{l < 0 ? 0 : l, t < 0 ? 0 : t, w < 0 ? 0 : w, h < 0 ? 0 : h};
}

// The terminal's window, checked once per view against the font's size.
void check_sanity(struct vorn_picmenu_view *v, vorn_font_t font) {
  struct vorn_font_glyph *m = vorn_font_get_glyph(font, 'M');
  int mw = m ? m->device_width : 8;
  int fh = vorn_font_get_height(font);
  int border = v->terminal_border;
  int W = v->screen.width, H = v->screen.height;
  auto min_w = [&] { return (m ? 80 * mw : 640) + 2 * border; };
  auto min_h = [&] { return 24 * fh + 2 * border; };
  rect &r = v->terminal;
  if (border > 3) {
    if (W <= min_w() || H <= min_h()) {
      border = 3;
      v->terminal_border = 3;
    }
    r = r.intersect(v->screen);
    if (r.width < min_w()) {
      r.width = min_w() < W ? min_w() : W;
      r.x = (W - r.width) / 2;
    }
    if (r.height < min_h()) {
      r.height = min_h() < H ? min_h() : H;
      r.y = (H - r.height) / 2;
    }
  } else {
    r = rect{border * 3 / 2, border * 3 / 2, W - 6 * border, H - 6 * border};
  }
  if (r.x + r.width > W)
    r.x = W - r.width > 0 ? W - r.width : 0;
  if (r.y + r.height > H)
    r.y = H - r.height > 0 ? H - r.height : 0;
}

void draw_terminal_box() {
  struct vorn_picmenu_view *v = term_view;
  if (!v || !v->terminal_box)
    return;
  box *b = v->terminal_box;
  b->content_w = v->terminal.width;
  b->content_h = v->terminal.height;
  paint_ctx ctx{0, 0, v->screen};
  (void)vorn_video_set_active_render_target(VORN_VIDEO_RENDER_TARGET_DISPLAY);
  b->draw(ctx, v->terminal.x, v->terminal.y);
  (void)vorn_video_set_viewport(0, 0, v->screen.width, v->screen.height);
}

struct notify_arg {
  struct vorn_picmenu_view *view;
  timeout_notify n;
  rect region;  // what the notified components cover
};

void notify_one(component *c, void *data) {
  notify_arg *a = (notify_arg *)data;
  if (!component_wants_timeout(c))
    return;
  timeout_notify_component(c, a->n);
  rect r = screen_rect(c);
  if (a->region.empty()) {
    a->region = r;
  } else {
    int l = a->region.x < r.x ? a->region.x : r.x, t = a->region.y < r.y ? a->region.y : r.y;
    int rr = a->region.x + a->region.width > r.x + r.width ? a->region.x + a->region.width
                                                            : r.x + r.width;
    int bb = a->region.y + a->region.height > r.y + r.height ? a->region.y + a->region.height
                                                              : r.y + r.height;
    a->region = rect{l, t, rr - l, bb - t};
  }
}

// The screen rectangles of the boot menus (a theme has one or a few).
struct rect_list {
  rect r[8];
  int n;
};
void collect_list(component *c, void *data) {
  rect_list *l = (rect_list *)data;
  if (vorn_strcmp(c->ops->type, "list") == 0 && l->n < 8)
    l->r[l->n++] = screen_rect(c);
}

void set_view(component *c, void *data) { c->view = (struct vorn_picmenu_view *)data; }

void notify(struct vorn_picmenu_view *v, const timeout_notify &n) {
  if (!v->canvas)
    return;
  notify_arg a{v, n, rect{}};
  iterate_recursively(v->canvas, notify_one, &a);
  if (a.region.empty())
    return;
  vorn_picmenu_view_redraw(v, a.region.x, a.region.y, a.region.width, a.region.height);
  (void)vorn_video_swap_buffers();
  if (v->double_buffering) {
    vorn_picmenu_view_redraw(v, a.region.x, a.region.y, a.region.width, a.region.height);
    (void)vorn_video_swap_buffers();
  }
}

}  // namespace

struct vorn_picmenu_view *vorn_picmenu_view_new(const char *theme_path, int width, int height) {
  auto *v = (struct vorn_picmenu_view *)vorn_zalloc(sizeof(struct vorn_picmenu_view));
  if (!v)
    return nullptr;
  v->screen = rect{0, 0, width, height};
  v->need_to_check_sanity = true;
  int tw = width * 7 / 10, th = height * 7 / 10;
  v->term_left = {(width - tw) / 2, 0};
  v->term_top = {(height - th) / 2, 0};
  v->term_width = {tw, 0};
  v->term_height = {th, 0};
  v->terminal_border = 3;
  v->title_font = vorn_font_get(default_font);
  v->message_font = vorn_font_get(default_font);
  v->title_color = {0, 0, 0, 255};
  v->message_color = {255, 255, 255, 255};
  v->message_bg_color = {0, 0, 0, 255};
  v->desktop_color = {255, 255, 255, 255};
  v->h_align = v->v_align = 1;
  v->first_timeout = -1;
  v->progress_message_frame = rect{width / 10, height - 160, width * 4 / 5, 50};
  v->terminal_font_name = vorn_strdup("Fixed 10");
  v->title_text = vorn_strdup(_("VORN Boot Menu"));
  v->terminal_box = create_box(nullptr, nullptr);
  if (!v->terminal_font_name || !v->title_text || !v->terminal_box ||
      vorn_picmenu_view_load_theme(v, theme_path) != VORN_ERR_NONE) {
    vorn_picmenu_view_destroy(v);
    return nullptr;
  }
  return v;
}

void vorn_picmenu_view_destroy(struct vorn_picmenu_view *v) {
  if (!v)
    return;
  if (term_view == v) {
    term_view = nullptr;
    vorn_pixterm_decorator_hook = nullptr;
  }
  if (vorn_pixterm_background == v->scaled_desktop_image && v->scaled_desktop_image)
    vorn_pixterm_background = nullptr;
  clear_desktop(v);
  vorn_video_bitmap_destroy(v->desktop_image);
  destroy_box(v->terminal_box);
  component_destroy(v->canvas);
  vorn_free(v->terminal_font_name);
  vorn_free(v->title_text);
  vorn_free(v->progress_message_text);
  vorn_free(v->theme_path);
  vorn_free(v->theme_dir);
  vorn_free(v);
}

vorn_err_t vorn_picmenu_view_load_theme(struct vorn_picmenu_view *v, const char *path) {
  VORN_TRY(set_string(&v->theme_path, path));
  const char *slash = vorn_strrchr(path, '/');
  vorn::heap_ptr<char> dir(vorn_strndup(path, slash ? (vorn_size_t)(slash - path + 1) : 0));
  if (!dir)
    return vorn_errno;
  vorn_free(v->theme_dir);
  v->theme_dir = dir.release();

  char *text;
  vorn_size_t size;
  VORN_TRY(read_theme(path, &text, &size));
  vorn::heap_ptr<char> hold(text);
  theme_doc *doc;
  VORN_TRY(parse_theme(text, size, path, &doc));
  vorn::scoped<theme_doc, free_theme> doc_hold(doc);

  for (const theme_prop *p = doc->globals; p; p = p->next)
    VORN_TRY(apply_global(v, doc, p));
  component *root = canvas_new();
  if (!root)
    return vorn_errno;
  root->view = v;
  vorn_err_t err = build(v, doc, doc->roots, root);
  if (err != VORN_ERR_NONE) {
    component_destroy(root);
    return err;
  }
  component_destroy(v->canvas);
  v->canvas = root;
  component_set_bounds(root, v->screen);
  place_terminal(v);
  return VORN_ERR_NONE;
}

void vorn_picmenu_view_redraw(struct vorn_picmenu_view *v, int x, int y, int width, int height) {
  rect region = rect{x, y, width, height}.intersect(v->screen);
  if (region.empty())
    return;
  if (region.intersects(v->terminal))
    vorn_pixterm_schedule_repaint();
  (void)vorn_video_set_active_render_target(VORN_VIDEO_RENDER_TARGET_DISPLAY);
  paint_ctx ctx{0, 0, region};
  if (v->scaled_desktop_image) {
    if (vorn_video_set_viewport(region.x, region.y, region.width, region.height) ==
        VORN_ERR_NONE)
      (void)vorn_video_blit_bitmap(v->scaled_desktop_image, VORN_VIDEO_BLIT_REPLACE, 0, 0,
                                   region.x, region.y, region.width,
                                   region.height);  // clipped to the picture
  } else {
    fill(ctx, region.x, region.y, region.width, region.height, v->desktop_color);
  }
  if (v->canvas)
    component_paint(v->canvas, ctx);
  if (v->title_text && v->title_text[0]) {
    int w = text_width(v->title_font, v->title_text);
    draw_text(ctx, v->title_font, v->title_text, (v->screen.width - w) / 2,
              vorn_font_get_ascent(v->title_font) + 40, v->title_color);
  }
  if (v->progress_message_text && region.intersects(v->progress_message_frame)) {
    rect f = v->progress_message_frame;
    fill(ctx, f.x - 1, f.y - 1, f.width + 2, f.height + 2, v->message_color);
    fill(ctx, f.x, f.y, f.width, f.height, v->message_bg_color);
    int w = text_width(v->message_font, v->progress_message_text);
    int asc = vorn_font_get_ascent(v->message_font);
    int h = asc + vorn_font_get_descent(v->message_font);
    draw_text(ctx, v->message_font, v->progress_message_text, f.x + (f.width - w) / 2,
              f.y + (f.height - h) / 2 + asc, v->message_color);
  }
  (void)vorn_video_set_viewport(0, 0, v->screen.width, v->screen.height);
}

vorn_err_t vorn_picmenu_view_draw(struct vorn_picmenu_view *v) {
  vorn_font_t font = vorn_font_get(v->terminal_font_name);
  if (!vorn_font_list)
    return vorn_error(VORN_ERR_BAD_FONT, N_("no font loaded"));
  if (v->need_to_check_sanity) {
    check_sanity(v, font);
    v->need_to_check_sanity = false;
  }
  term_view = v;
  VORN_TRY(vorn_pixterm_set_window(VORN_VIDEO_RENDER_TARGET_DISPLAY, v->terminal.x,
                                   v->terminal.y, v->terminal.width, v->terminal.height,
                                   v->double_buffering, font, v->terminal_border));
  vorn_pixterm_decorator_hook = draw_terminal_box;

  if (!v->scaled_desktop_image && v->desktop_image) {
    struct vorn_video_bitmap *s = nullptr;
    vorn_err_t err;
    if (v->scale_method == 0)
      err = vorn_video_bitmap_create_scaled(&s, v->screen.width, v->screen.height,
                                            v->desktop_image, VORN_VIDEO_BITMAP_SCALE_METHOD_BEST);
    else
      err = vorn_video_imgscale_proportional(
          &s, v->screen.width, v->screen.height, v->desktop_image,
          VORN_VIDEO_BITMAP_SCALE_METHOD_BEST,
          (enum vorn_video_bitmap_selection_method)v->scale_method,
          (enum vorn_video_bitmap_v_align)v->v_align, (enum vorn_video_bitmap_h_align)v->h_align);
    if (err == VORN_ERR_NONE)
      v->scaled_desktop_image = s;
    else
      vorn_errno = VORN_ERR_NONE;  // the desktop colour shows instead
  }
  vorn_pixterm_background = v->scaled_desktop_image;

  (void)vorn_video_set_active_render_target(VORN_VIDEO_RENDER_TARGET_DISPLAY);
  (void)vorn_video_set_viewport(0, 0, v->screen.width, v->screen.height);
  vorn_video_color_t black = vorn_video_map_rgb(0, 0, 0);
  (void)vorn_video_fill_rect(black, 0, 0, v->screen.width, v->screen.height);
  (void)vorn_video_swap_buffers();
  if (v->double_buffering)
    (void)vorn_video_fill_rect(black, 0, 0, v->screen.width, v->screen.height);
  if (v->canvas)
    iterate_recursively(v->canvas, set_view, v);
  vorn_picmenu_view_redraw(v, 0, 0, v->screen.width, v->screen.height);
  (void)vorn_video_swap_buffers();
  if (v->double_buffering) {
    vorn_picmenu_view_redraw(v, 0, 0, v->screen.width, v->screen.height);
    (void)vorn_video_swap_buffers();
  }
  return VORN_ERR_NONE;
}

void vorn_picmenu_redraw_menu(struct vorn_picmenu_view *v) {
  // Only the boot menus show the selection: their rectangles are drawn again.
  rect_list lists{};
  if (v->canvas)
    iterate_recursively(v->canvas, collect_list, &lists);
  for (int pass = 0; pass < (v->double_buffering ? 2 : 1); pass++) {
    for (int i = 0; i < lists.n; i++)
      vorn_picmenu_view_redraw(v, lists.r[i].x, lists.r[i].y, lists.r[i].width,
                               lists.r[i].height);
    (void)vorn_video_swap_buffers();
  }
}

void vorn_picmenu_set_chosen_entry(int entry, struct vorn_picmenu_view *v) {
  v->selected = entry;
  vorn_picmenu_redraw_menu(v);
}

void vorn_picmenu_print_timeout(int seconds, struct vorn_picmenu_view *v) {
  if (v->first_timeout < 0)
    v->first_timeout = seconds;
  notify(v, timeout_notify{1, -v->first_timeout, -seconds, 0});
}

void vorn_picmenu_clear_timeout(struct vorn_picmenu_view *v) {
  notify(v, timeout_notify{0, 1, 0, 0});
}
