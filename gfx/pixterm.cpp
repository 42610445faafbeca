// SPDX-License-Identifier: GPL-3.0-or-later
// pixterm: the output terminal "pixterm", text drawn with bitmap fonts in a
// graphics mode. Characters live in a grid of cells; a changed cell is drawn
// into an off-screen text layer (indexed colour with transparency, so that a
// background picture shows through) and its rectangle joins the dirty
// region, which refresh copies to the screen over the background. Scrolling
// is remembered and done once per refresh.

#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/term.h>
#include <vorn/cxx/cpp.h>
#include <vorn/mod/font.h>
#include <vorn/mod/pixterm.h>
#include <vorn/mod/video.h>

struct vorn_video_bitmap *vorn_pixterm_background;
void (*vorn_pixterm_decorator_hook)(void);

namespace {

constexpr int cursor_height = 2;
constexpr int default_border = 10;

struct cell {
  struct vorn_unicode_glyph code;  // base 0: empty
  vorn_video_color_t fg, bg;       // colours of the text layer
};

// All zero is empty, so that the module's state needs no constructor.
struct dirty_rect {
  int left, top, right, bottom;  // screen coordinates, right/bottom exclusive
  bool set;
  bool empty() const { return !set; }
};

struct state {
  bool active;
  struct vorn_framebuf_render_target *target;  // the screen (null: the display)
  int x, y, width, height;                     // the window
  int border;
  int text_w, text_h;  // the window inset by the border
  vorn_font_t font;
  int cell_w, cell_h, ascent;
  int columns, rows;
  cell *cells;
  int cur_x, cur_y;
  bool cursor_on;
  uint8_t current_color;
  vorn_video_color_t fg, bg;  // mapped in the text layer
  int pending_scroll;
  struct vorn_framebuf_render_target *text_layer;
  vorn_video_color_t screen_bg;  // mapped on the screen
  dirty_rect dirty;
  bool repaint_all;
  bool call_decorator;
  bool double_buffering;
  unsigned screen_w, screen_h;
};

state st;

cell *cell_at(int col, int row) { return &st.cells[(vorn_size_t)row * st.columns + col]; }

void free_code(struct vorn_unicode_glyph *g) {
  if (g->ncomb > VORN_UNICODE_GLYPH_INLINE_COMBINING)
    vorn_free(g->combining_ptr);
  vorn_memset(g, 0, sizeof(*g));
}

void clear_cell(cell *c) {
  free_code(&c->code);
  c->fg = st.fg;
  c->bg = st.bg;
}

// Copies the character with its combining marks; an extended list that
// cannot be copied leaves the marks out.
void copy_code(struct vorn_unicode_glyph *dst, const struct vorn_unicode_glyph *src) {
  *dst = *src;
  if (src->ncomb > VORN_UNICODE_GLYPH_INLINE_COMBINING) {
    dst->combining_ptr = vorn::zalloc_array<uint32_t>(src->ncomb);
    if (!dst->combining_ptr) {
      vorn_errno = VORN_ERR_NONE;  // the base character alone is still shown
      dst->ncomb = 0;
      return;
    }
    vorn_memmove(dst->combining_ptr, src->combining_ptr, src->ncomb * sizeof(uint32_t));
  }
}

void add_dirty(int x, int y, int w, int h) {
  if (st.repaint_all) {
    st.repaint_all = false;
    st.call_decorator = true;
    add_dirty(st.x, st.y, st.width, st.height);
  }
  if (w <= 0 || h <= 0)
    return;
  if (st.dirty.empty()) {
    st.dirty = {x, y, x + w, y + h, true};
    return;
  }
  if (x < st.dirty.left)
    st.dirty.left = x;
  if (y < st.dirty.top)
    st.dirty.top = y;
  if (x + w > st.dirty.right)
    st.dirty.right = x + w;
  if (y + h > st.dirty.bottom)
    st.dirty.bottom = y + h;
}

// Cells the character covers: its composed advance over the cell width,
// rounded up, at least 1.
int char_cells(const struct vorn_unicode_glyph *c) {
  int dw = vorn_font_get_constructed_device_width(st.font, c);
  if (dw <= 0 || st.cell_w <= 0)
    return 1;
  return (dw + st.cell_w - 1) / st.cell_w;
}

// Draws one cell into the text layer and marks it dirty.
void draw_cell(int col, int row) {
  cell *c = cell_at(col, row);
  if (!c->code.base)
    return;
  struct vorn_font_glyph *glyph = vorn_font_construct_glyph(st.font, &c->code);
  if (!glyph)
    return;  // no glyph: skipped
  int w = st.cell_w * char_cells(&c->code);
  if (col * st.cell_w + w > st.text_w)
    w = st.text_w - col * st.cell_w;
  int px = col * st.cell_w, py = row * st.cell_h;
  (void)vorn_video_set_active_render_target(st.text_layer);  // created with the window
  (void)vorn_video_fill_rect(c->bg, px, py, w, st.cell_h);  // clipped by the layer
  (void)vorn_font_draw_glyph(glyph, c->fg, px, py + st.ascent);  // a bad glyph draws nothing
  (void)vorn_video_set_active_render_target(st.target);
  add_dirty(st.x + st.border + px, st.y + st.border + py, w, st.cell_h);
}

// Shows or hides the cursor bar in its cell.
void draw_cursor(bool show) {
  if (st.cur_x >= st.columns || st.cur_y >= st.rows)
    return;
  int top = st.ascent < st.cell_h - cursor_height ? st.ascent : st.cell_h - cursor_height;
  if (top < 0)
    top = 0;
  int px = st.cur_x * st.cell_w, py = st.cur_y * st.cell_h;
  cell *c = cell_at(st.cur_x, st.cur_y);
  (void)vorn_video_set_active_render_target(st.text_layer);
  // Hidden: the bar's pixels go back to the cell's background, then the
  // character is drawn again over them.
  (void)vorn_video_fill_rect(show ? st.fg : (c->code.base ? c->bg : st.bg), px, py + top,
                             st.cell_w, cursor_height);
  (void)vorn_video_set_active_render_target(st.target);
  add_dirty(st.x + st.border + px, st.y + st.border + py + top, st.cell_w, cursor_height);
  if (!show)
    draw_cell(st.cur_x, st.cur_y);
}

void scroll_grid() {
  for (int i = 0; i < st.columns; i++)
    free_code(&cell_at(i, 0)->code);
  vorn_memmove(st.cells, cell_at(0, 1), (vorn_size_t)(st.rows - 1) * st.columns * sizeof(cell));
  for (int i = 0; i < st.columns; i++) {
    cell *c = cell_at(i, st.rows - 1);
    vorn_memset(&c->code, 0, sizeof(c->code));
    c->fg = st.fg;
    c->bg = st.bg;
  }
  st.pending_scroll++;
}

void next_row() {
  if (st.cur_y + 1 < st.rows)
    st.cur_y++;
  else
    scroll_grid();
}

void map_colors() {
  (void)vorn_video_set_active_render_target(st.text_layer);
  st.fg = vorn_video_map_color(st.current_color & 0x0f);
  st.bg = (st.current_color >> 4) ? vorn_video_map_color(st.current_color >> 4)
                                   : vorn_video_map_rgba(0, 0, 0, 0);
  (void)vorn_video_set_active_render_target(st.target);
  st.screen_bg = vorn_video_map_color((vorn_term_normal_color >> 4) & 0x0f);
}

void free_window() {
  if (st.cells) {
    for (int i = 0; i < st.columns * st.rows; i++)
      free_code(&st.cells[i].code);
    vorn_free(st.cells);
    st.cells = nullptr;
  }
  if (st.text_layer) {
    (void)vorn_video_delete_render_target(st.text_layer);  // frees memory only
    st.text_layer = nullptr;
  }
  st.columns = st.rows = 0;
}

// Copies the dirty region to the screen: the background (picture where it
// reaches, colour elsewhere), then the text layer blended over it.
void repaint(const dirty_rect &r) {
  if (r.empty())
    return;
  if (st.call_decorator && vorn_pixterm_decorator_hook) {
    st.call_decorator = false;
    vorn_pixterm_decorator_hook();
  }
  (void)vorn_video_set_active_render_target(st.target);
  (void)vorn_video_set_viewport(st.x, st.y, st.width, st.height);
  int x = r.left - st.x, y = r.top - st.y, w = r.right - r.left, h = r.bottom - r.top;
  (void)vorn_video_fill_rect(st.screen_bg, x, y, w, h);
  if (vorn_pixterm_background) {
    (void)vorn_video_blit_bitmap(vorn_pixterm_background, VORN_VIDEO_BLIT_REPLACE, x, y, x, y,
                                 w, h);
  }
  // The text layer sits at the border's offset in the window (a window too
  // small for one cell has none).
  if (st.text_layer)
    (void)vorn_video_blit_render_target(st.text_layer, VORN_VIDEO_BLIT_BLEND, x, y, x - st.border,
                                      y - st.border, w, h);
}

void refresh_now() {
  if (!st.active)
    return;
  if (st.pending_scroll) {
    int n = st.pending_scroll < st.rows ? st.pending_scroll : st.rows;
    int dy = -n * st.cell_h;
    if (!vorn_pixterm_background) {
      // Straight on the screen, so that only the new rows need drawing.
      (void)vorn_video_set_active_render_target(st.target);
      (void)vorn_video_set_viewport(st.x + st.border, st.y + st.border, st.text_w, st.text_h);
      (void)vorn_video_scroll(st.screen_bg, 0, dy);
      if (st.double_buffering) {
        (void)vorn_video_swap_buffers();
        (void)vorn_video_scroll(st.screen_bg, 0, dy);
      }
    }
    (void)vorn_video_set_active_render_target(st.text_layer);
    (void)vorn_video_set_viewport(0, 0, st.text_w, st.text_h);
    (void)vorn_video_scroll(vorn_video_map_rgba(0, 0, 0, 0), 0, dy);
    (void)vorn_video_set_active_render_target(st.target);
    if (vorn_pixterm_background)
      add_dirty(st.x, st.y, st.width, st.height);
    st.pending_scroll = 0;
    for (int row = st.rows - n; row < st.rows; row++)
      for (int col = 0; col < st.columns; col++)
        draw_cell(col, row);
    if (st.cursor_on)
      draw_cursor(true);
  }
  // A scheduled repaint waits for the next drawn cell: the graphical menu
  // schedules one when it draws over the window, and the window is painted
  // again only when the terminal shows text there.
  dirty_rect r = st.dirty;
  repaint(r);
  st.dirty = dirty_rect();
  (void)vorn_video_swap_buffers();
  if (st.double_buffering)
    repaint(r);
  (void)vorn_video_set_viewport(0, 0, st.screen_w, st.screen_h);
}

// ---- terminal operations ----

void term_putchar(vorn_term_output_t, const struct vorn_unicode_glyph *c) {
  if (!st.active || !st.columns || !st.rows)
    return;
  if (st.cursor_on)
    draw_cursor(false);
  switch (c->base) {
    case 7:
      break;
    case '\r':
      st.cur_x = 0;
      break;
    case '\b':
      if (st.cur_x > 0)
        st.cur_x--;
      break;
    case '\n':
      next_row();
      break;
    default: {
      int w = char_cells(c);
      if (w > st.columns)
        w = st.columns;
      if (st.cur_x + w > st.columns) {
        st.cur_x = 0;
        next_row();
      }
      cell *dst = cell_at(st.cur_x, st.cur_y);
      free_code(&dst->code);
      copy_code(&dst->code, c);
      dst->fg = st.fg;
      dst->bg = st.bg;
      for (int i = 1; i < w; i++)
        clear_cell(cell_at(st.cur_x + i, st.cur_y));
      draw_cell(st.cur_x, st.cur_y);
      st.cur_x += w;
      if (st.cur_x >= st.columns) {
        st.cur_x = 0;
        next_row();
      }
    }
  }
  if (st.cursor_on)
    draw_cursor(true);
}

vorn_size_t term_getcharwidth(vorn_term_output_t, const struct vorn_unicode_glyph *c) {
  return st.active ? char_cells(c) : 1;
}

struct vorn_term_coordinate term_getwh(vorn_term_output_t) {
  return {(uint16_t)st.columns, (uint16_t)st.rows};
}

struct vorn_term_coordinate term_getxy(vorn_term_output_t) {
  return {(uint16_t)st.cur_x, (uint16_t)st.cur_y};
}

void term_gotoxy(vorn_term_output_t, struct vorn_term_coordinate pos) {
  if (!st.active || pos.x >= st.columns || pos.y >= st.rows)
    return;
  if (st.cursor_on)
    draw_cursor(false);
  st.cur_x = pos.x;
  st.cur_y = pos.y;
  if (st.cursor_on)
    draw_cursor(true);
}

void term_cls(vorn_term_output_t) {
  if (!st.active)
    return;
  for (int i = 0; i < st.columns * st.rows; i++)
    clear_cell(&st.cells[i]);
  if (st.text_layer) {
    (void)vorn_video_set_active_render_target(st.text_layer);
    (void)vorn_video_set_viewport(0, 0, st.text_w, st.text_h);
    (void)vorn_video_fill_rect(vorn_video_map_rgba(0, 0, 0, 0), 0, 0, st.text_w, st.text_h);
    (void)vorn_video_set_active_render_target(st.target);
  }
  st.pending_scroll = 0;
  st.cur_x = st.cur_y = 0;
  st.repaint_all = true;
  if (st.cursor_on)
    draw_cursor(true);
  refresh_now();
}

void term_setcolorstate(vorn_term_output_t, vorn_term_color_state_t state) {
  switch (state) {
    case VORN_TERM_COLOR_STANDARD:
      st.current_color = 0x07;
      break;
    case VORN_TERM_COLOR_NORMAL:
      st.current_color = vorn_term_normal_color;
      break;
    case VORN_TERM_COLOR_HIGHLIGHT:
      st.current_color = vorn_term_highlight_color;
      break;
    default:
      return;
  }
  if (st.active)
    map_colors();
}

void term_setcursor(vorn_term_output_t, int on) {
  if (!st.active || st.cursor_on == (on != 0))
    return;
  st.cursor_on = on != 0;
  draw_cursor(st.cursor_on);
}

void term_refresh(vorn_term_output_t) { refresh_now(); }

vorn_err_t set_screen_window(int border) {
  vorn_pixterm_decorator_hook = nullptr;
  return vorn_pixterm_set_window(VORN_VIDEO_RENDER_TARGET_DISPLAY, 0, 0, st.screen_w,
                                 st.screen_h, st.double_buffering, st.font, border);
}

// Without a theme the menu asks for the whole screen again.
vorn_err_t term_fullscreen(void) {
  if (!st.active)
    return vorn_error(VORN_ERR_BAD_DEVICE, N_("no video mode activated"));
  vorn_pixterm_background = nullptr;
  VORN_TRY(set_screen_window(default_border));
  refresh_now();
  return VORN_ERR_NONE;
}

vorn_err_t term_init(vorn_term_output_t) {
  const char *modes = vorn_env_get("gfxmode");
  vorn::heap_ptr<char> list(modes && *modes ? vorn_xasprintf("%s;auto", modes)
                                            : vorn_strdup("auto"));
  if (!list)
    return vorn_errno;
  VORN_TRY(vorn_video_set_mode(list.get(), VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0));
  struct vorn_video_mode_info info;
  vorn_err_t err = vorn_video_get_info(&info);
  if (err != VORN_ERR_NONE) {
    (void)vorn_video_restore();  // the mode error is the one reported
    return err;
  }
  st.screen_w = info.width;
  st.screen_h = info.height;
  st.double_buffering = (info.mode_type & VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED) &&
                        !(info.mode_type & VORN_VIDEO_MODE_TYPE_UPDATING_SWAP);
  st.target = VORN_VIDEO_RENDER_TARGET_DISPLAY;
  st.screen_bg = vorn_video_map_color((vorn_term_normal_color >> 4) & 0x0f);
  (void)vorn_video_fill_rect(st.screen_bg, 0, 0, info.width, info.height);
  (void)vorn_video_swap_buffers();
  if (st.double_buffering) {
    (void)vorn_video_fill_rect(st.screen_bg, 0, 0, info.width, info.height);
    (void)vorn_video_swap_buffers();
  }
  const char *name = vorn_env_get("pixterm_font");
  if (!vorn_font_list) {
    (void)vorn_video_restore();  // back to the mode before, the font error stands
    return vorn_error(VORN_ERR_BAD_FONT, N_("no font loaded"));
  }
  st.font = vorn_font_get(name ? name : "");
  st.active = true;
  err = set_screen_window(default_border);
  if (err != VORN_ERR_NONE) {
    st.active = false;
    free_window();
    (void)vorn_video_restore();  // the window error is the one reported
    return err;
  }
  return VORN_ERR_NONE;
}

vorn_err_t term_fini(vorn_term_output_t) {
  if (!st.active)
    return VORN_ERR_NONE;
  free_window();
  st.active = false;
  vorn_pixterm_decorator_hook = nullptr;
  vorn_pixterm_background = nullptr;
  return vorn_video_restore();
}

struct vorn_term_output pixterm_output = {
    .name = "pixterm",
    .init = term_init,
    .fini = term_fini,
    .putchar = term_putchar,
    .getcharwidth = term_getcharwidth,
    .getwh = term_getwh,
    .getxy = term_getxy,
    .gotoxy = term_gotoxy,
    .cls = term_cls,
    .setcolorstate = term_setcolorstate,
    .setcursor = term_setcursor,
    .refresh = term_refresh,
    .fullscreen = term_fullscreen,
    .flags = VORN_TERM_CODE_TYPE_VISUAL_GLYPHS,
};

}  // namespace

vorn_err_t vorn_pixterm_set_window(struct vorn_framebuf_render_target *target, int x, int y,
                                   int width, int height, int double_buffering, vorn_font_t font,
                                   int border) {
  if (!font)
    return vorn_error(VORN_ERR_BAD_FONT, N_("no font loaded"));
  free_window();
  if (border < 0)
    border = 0;
  if (width < 0)
    width = 0;
  if (height < 0)
    height = 0;
  st.target = target;
  st.x = x;
  st.y = y;
  st.width = width;
  st.height = height;
  st.border = border;
  st.double_buffering = double_buffering != 0;
  st.font = font;
  st.text_w = width - 2 * border > 0 ? width - 2 * border : 0;
  st.text_h = height - 2 * border > 0 ? height - 2 * border : 0;
  // The cell is as wide as the widest printable ASCII glyph.
  int cw = 0;
  for (uint32_t c = 0x20; c <= 0x7e; c++) {
    struct vorn_font_glyph *g = vorn_font_get_glyph(font, c);
    if (g && g->device_width > cw)
      cw = g->device_width;
  }
  st.cell_w = cw ? cw : 8;
  int ch = vorn_font_get_height(font);
  st.cell_h = ch > 0 ? ch : 16;
  st.ascent = vorn_font_get_ascent(font);
  st.columns = st.text_w / st.cell_w;
  st.rows = st.text_h / st.cell_h;
  if (st.columns > 0xffff)
    st.columns = 0xffff;
  if (st.rows > 0xffff)
    st.rows = 0xffff;
  if (st.columns && st.rows) {
    st.cells = vorn::zalloc_array<cell>((vorn_size_t)st.columns * st.rows);
    if (!st.cells) {
      st.columns = st.rows = 0;
      return vorn_errno;
    }
  }
  if (st.text_w && st.text_h) {
    vorn_err_t err = vorn_video_create_render_target(
        &st.text_layer, st.text_w, st.text_h,
        VORN_VIDEO_MODE_TYPE_INDEX_COLOR | VORN_VIDEO_MODE_TYPE_ALPHA);
    if (err != VORN_ERR_NONE) {
      free_window();
      return err;
    }
  }
  st.current_color = 0x07;
  map_colors();
  for (int i = 0; i < st.columns * st.rows; i++)
    clear_cell(&st.cells[i]);
  st.cur_x = st.cur_y = 0;
  st.cursor_on = true;
  st.pending_scroll = 0;
  st.dirty = dirty_rect();
  st.repaint_all = true;
  return VORN_ERR_NONE;
}

void vorn_pixterm_schedule_repaint(void) { st.repaint_all = true; }

void vorn_pixterm_video_update_color(void) {
  if (st.active)
    map_colors();
}

void vorn_pixterm_get_dimensions(unsigned *width, unsigned *height) {
  *width = st.active ? st.width : 0;
  *height = st.active ? st.height : 0;
}

VORN_MOD_INIT(pixterm) { vorn_term_register_output(&pixterm_output); }

VORN_MOD_FINI(pixterm) {
  vorn_term_unregister_output(&pixterm_output);
  (void)term_fini(&pixterm_output);  // the mode goes back to text either way
}
