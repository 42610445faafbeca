// SPDX-License-Identifier: GPL-3.0-or-later
// The rows of a display drawn since the last swap, for the adapters that draw
// into a shadow of the screen and copy only what changed (gopvideo, ugavideo),
// and their drawing operations, which note the rows before framebuf draws.
#pragma once

#include <vorn/mod/framebuf.h>

// Widens [*first, *last) by rows y .. y + height - 1 of the display target's
// viewport (drawing coordinates are relative to it), as far as they lie in
// it. Drawing into other render targets changes nothing on the screen.
static inline void vorn_video_mark_dirty_rows(struct vorn_framebuf_render_target *display,
                                              unsigned *first_row, unsigned *last_row,
                                              int64_t y, uint64_t height) {
  struct vorn_framebuf_render_target *t = nullptr;
  if (!display || vorn_framebuf_get_active_render_target(&t) != VORN_ERR_NONE || t != display)
    return;
  int64_t top = (int64_t)t->viewport.y, bottom = top + t->viewport.height;
  int64_t first = top + y, last = top + y + (int64_t)height;
  if (first < top)
    first = top;
  if (last > bottom)
    last = bottom;
  if (first >= last)
    return;
  if ((unsigned)first < *first_row)
    *first_row = (unsigned)first;
  if ((unsigned)last > *last_row)
    *last_row = (unsigned)last;
}

// framebuf's drawing operations with the rows they touch noted first by
// Mark(y, height), the adapter's own call of vorn_video_mark_dirty_rows.
template <void (*Mark)(int64_t y, uint64_t height)> struct vorn_video_shadow_ops {
  static vorn_err_t fill_rect(vorn_video_color_t color, int x, int y, unsigned width,
                              unsigned height) {
    Mark(y, height);
    return vorn_framebuf_fill_rect(color, x, y, width, height);
  }
  static vorn_err_t blit_bitmap(struct vorn_video_bitmap *bitmap,
                                enum vorn_video_blit_operator oper, int x, int y, int offset_x,
                                int offset_y, unsigned width, unsigned height) {
    Mark(y, height);
    return vorn_framebuf_blit_bitmap(bitmap, oper, x, y, offset_x, offset_y, width, height);
  }
  static vorn_err_t blit_render_target(struct vorn_framebuf_render_target *source,
                                       enum vorn_video_blit_operator oper, int x, int y,
                                       int offset_x, int offset_y, unsigned width,
                                       unsigned height) {
    Mark(y, height);
    return vorn_framebuf_blit_render_target(source, oper, x, y, offset_x, offset_y, width,
                                            height);
  }
  static vorn_err_t scroll(vorn_video_color_t color, int dx, int dy) {
    Mark(0, 0xffffffffu);
    return vorn_framebuf_scroll(color, dx, dy);
  }
};
