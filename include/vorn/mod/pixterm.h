// SPDX-License-Identifier: GPL-3.0-or-later
// The graphical terminal (module pixterm): the output terminal "pixterm" that
// draws text with bitmap fonts into a graphics mode, over a background colour
// or picture. The graphical menu places it in a window of its theme.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/mod/font.h>
#include <vorn/mod/video.h>

// A picture shown behind the text (null normally). Its owner sets it and
// clears it before freeing it; the terminal blends its text over it.
VORN_API struct vorn_video_bitmap *vorn_pixterm_background;
// Called before a repaint that covers the whole window when set (the
// graphical menu redraws its terminal box through it).
VORN_API void (*vorn_pixterm_decorator_hook)(void);

// (Re)makes the terminal for a window of the screen: x, y, width and height
// in pixels, text inset by border on every side, drawn in font. The grid is
// cleared and the whole window is repainted at the next refresh.
VORN_API vorn_err_t vorn_pixterm_set_window(struct vorn_framebuf_render_target *target, int x,
                                            int y, int width, int height, int double_buffering,
                                            vorn_font_t font, int border);
// Marks the whole window for repainting at the next refresh.
VORN_API void vorn_pixterm_schedule_repaint(void);
// Maps the colours again after the palette or the mode changed.
VORN_API void vorn_pixterm_video_update_color(void);
// The window's size in pixels (0 x 0 while the terminal is inactive).
VORN_API void vorn_pixterm_get_dimensions(unsigned *width, unsigned *height);
