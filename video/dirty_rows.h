// SPDX-License-Identifier: GPL-3.0-or-later
// The rows of a display drawn since the last swap, for the adapters that draw
// into a shadow of the screen and copy only what changed (gopvideo, ugavideo).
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
