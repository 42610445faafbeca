// SPDX-License-Identifier: GPL-3.0-or-later
// Bitmap fonts in the PF2 format (module font): loading, the list of loaded
// fonts, glyph lookup with fallback, glyphs composed with combining marks and
// drawing through the video layer. Commands loadfont and lsfonts.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/term.h>
#include <vorn/mod/video.h>

// A loaded font; its fields are private to the font module (use the getters).
struct vorn_font;
typedef struct vorn_font *vorn_font_t;

// One glyph: width x height pixels, placed with its bottom row offset_y above
// the baseline (downwards negative) and offset_x right of the pen, which then
// advances by device_width. The bitmap holds width * height bits, rows from the
// top, packed with no fill at row ends, most significant bit first:
// (width * height + 7) / 8 bytes.
struct vorn_font_glyph {
  struct vorn_font *font;
  uint16_t width;
  uint16_t height;
  int16_t offset_x;
  int16_t offset_y;
  int16_t device_width;
  uint8_t bitmap[];
};

// The loaded fonts, newest first.
struct vorn_font_node {
  struct vorn_font_node *next;
  vorn_font_t value;
};
VORN_API struct vorn_font_node *vorn_font_list;

// Prepares the null font and the replacement glyph (once; the module's
// initialiser calls it).
VORN_API void vorn_font_loader_init(void);

// Loads a PF2 font and puts it at the head of the list. A name beginning with
// "/", "+" or "(" is a file name; another names "$prefix/fonts/NAME.pf2".
// Null with the error set (the list unchanged) on failure.
VORN_API vorn_font_t vorn_font_load(const char *name);

// Takes a font off the list and frees it with its glyphs (for tools and
// tests that load many fonts; glyphs of the font must no longer be in use).
VORN_API void vorn_font_unload(vorn_font_t font);

// The loaded font of that name, else the newest loaded font, else the null
// font ("<No Font>", no glyphs). Never null.
VORN_API vorn_font_t vorn_font_get(const char *name);

VORN_API const char *vorn_font_get_name(vorn_font_t font);
VORN_API int vorn_font_get_max_char_width(vorn_font_t font);
VORN_API int vorn_font_get_ascent(vorn_font_t font);
VORN_API int vorn_font_get_descent(vorn_font_t font);
// Height of the lower-case letters: the glyph "x" when the font has one, else
// half the ascent.
VORN_API int vorn_font_get_xheight(vorn_font_t font);
VORN_API int vorn_font_get_leading(vorn_font_t font);
// Line height: ascent + descent.
VORN_API int vorn_font_get_height(vorn_font_t font);
// Sum of the composed advances of a UTF-8 string.
VORN_API int vorn_font_get_string_width(vorn_font_t font, const char *str);

// The font's own glyph for code (with contextual form bits 30-31 tried first,
// then the plain code), or null. Glyphs are read from the file on first use;
// a font whose file fails to read is removed from the list.
VORN_API struct vorn_font_glyph *vorn_font_get_glyph(vorn_font_t font, uint32_t code);
// The glyph from font, else from the loaded font most like it; null when no
// font has it.
VORN_API struct vorn_font_glyph *vorn_font_get_glyph_with_fallback(vorn_font_t font, uint32_t code);
// Advance of the character with its combining marks as construct_glyph lays it out.
VORN_API int vorn_font_get_constructed_device_width(vorn_font_t font,
                                                    const struct vorn_unicode_glyph *glyph_id);
// The glyph of a character with its combining marks, mirroring and form:
// the base glyph itself when there is nothing to compose, else a glyph in a
// scratch buffer of the module valid until the next call; the replacement
// glyph when no font has the base. Never null.
VORN_API struct vorn_font_glyph *vorn_font_construct_glyph(vorn_font_t font,
                                                           const struct vorn_unicode_glyph *glyph_id);
// Draws the glyph's set pixels in colour (a native colour of the active render
// target) with its left edge at x + offset_x and the baseline at y.
VORN_API vorn_err_t vorn_font_draw_glyph(struct vorn_font_glyph *glyph, vorn_video_color_t color,
                                         int left_x, int baseline_y);
