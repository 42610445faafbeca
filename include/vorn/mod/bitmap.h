// SPDX-License-Identifier: GPL-3.0-or-later
// In-memory pictures (module bitmap), the registry of picture readers (png,
// jpeg register theirs), scaling (module imgscale) and colour texts (module
// colornames).
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/mod/video.h>

// struct vorn_video_bitmap (video.h): bitmaps made here have rows pitch bytes
// apart with pitch = width * bytes per pixel (no padding) and own their pixels.

// Reads the picture file name into a new bitmap (*bitmap); on failure *bitmap
// is null and nothing is left allocated.
typedef vorn_err_t (*vorn_video_bitmap_reader_hook_t)(struct vorn_video_bitmap **bitmap,
                                                      const char *filename);

// A picture reader, chosen by the end of the file name.
struct vorn_video_bitmap_reader {
  const char *extension;  // with the dot, such as ".png"; compared ignoring case
  vorn_video_bitmap_reader_hook_t reader;
  struct vorn_video_bitmap_reader *next;
};
typedef struct vorn_video_bitmap_reader *vorn_video_bitmap_reader_t;

// Scale methods: nearest neighbour (fastest, nearest) or bilinear (best, bilinear).
enum vorn_video_bitmap_scale_method {
  VORN_VIDEO_BITMAP_SCALE_METHOD_FASTEST = 0,
  VORN_VIDEO_BITMAP_SCALE_METHOD_BEST = 1,
  VORN_VIDEO_BITMAP_SCALE_METHOD_NEAREST = 2,
  VORN_VIDEO_BITMAP_SCALE_METHOD_BILINEAR = 3,
};

// How vorn_video_imgscale_proportional keeps the proportions.
enum vorn_video_bitmap_selection_method {
  VORN_VIDEO_BITMAP_SELECTION_METHOD_STRETCH = 0,  // not accepted by the proportional scaler
  VORN_VIDEO_BITMAP_SELECTION_METHOD_CROP = 1,
  VORN_VIDEO_BITMAP_SELECTION_METHOD_PADDING = 2,
  VORN_VIDEO_BITMAP_SELECTION_METHOD_FITWIDTH = 3,
  VORN_VIDEO_BITMAP_SELECTION_METHOD_FITHEIGHT = 4,
};

enum vorn_video_bitmap_h_align {
  VORN_VIDEO_BITMAP_H_ALIGN_LEFT = 0,
  VORN_VIDEO_BITMAP_H_ALIGN_CENTER = 1,
  VORN_VIDEO_BITMAP_H_ALIGN_RIGHT = 2,
};

enum vorn_video_bitmap_v_align {
  VORN_VIDEO_BITMAP_V_ALIGN_TOP = 0,
  VORN_VIDEO_BITMAP_V_ALIGN_CENTER = 1,
  VORN_VIDEO_BITMAP_V_ALIGN_BOTTOM = 2,
};

// A colour as red, green, blue and alpha bytes (fields r, g, b, a).
typedef struct vorn_video_palette_data vorn_video_rgba_color_t;

// --- module bitmap ---

// Puts a reader at the head of the list (asked first) / takes it out.
VORN_API void vorn_video_bitmap_reader_register(vorn_video_bitmap_reader_t reader);
VORN_API void vorn_video_bitmap_reader_unregister(vorn_video_bitmap_reader_t reader);

// A new bitmap of width x height pixels, all bytes zero, in blit format 1
// (RGBA, red in the lowest byte), 4 (RGB, red first) or 8 (indexed). *bitmap
// is null after any failure; sizes whose pixel buffer would overflow fail
// before anything is allocated.
VORN_API vorn_err_t vorn_video_bitmap_create(struct vorn_video_bitmap **bitmap, unsigned int width,
                                             unsigned int height,
                                             enum vorn_video_blit_format blit_format);
// Releases the pixels and the record; null is allowed.
VORN_API void vorn_video_bitmap_destroy(struct vorn_video_bitmap *bitmap);
// Reads a picture file with the first reader whose extension ends the name
// (ignoring case). *bitmap is null after any failure.
VORN_API vorn_err_t vorn_video_bitmap_load(struct vorn_video_bitmap **bitmap, const char *filename);

static inline unsigned int vorn_video_bitmap_get_width(const struct vorn_video_bitmap *bitmap) {
  return bitmap ? bitmap->mode_info.width : 0;
}
static inline unsigned int vorn_video_bitmap_get_height(const struct vorn_video_bitmap *bitmap) {
  return bitmap ? bitmap->mode_info.height : 0;
}
// Copies the pixel layout of the bitmap into *mode_info.
VORN_API void vorn_video_bitmap_get_mode_info(const struct vorn_video_bitmap *bitmap,
                                              struct vorn_video_mode_info *mode_info);
// The pixels, or null for no bitmap.
VORN_API void *vorn_video_bitmap_get_data(struct vorn_video_bitmap *bitmap);

// --- module imgscale ---

// A new bitmap (*dst) of the source's format and width x height pixels with
// the whole source scaled into it by scale_method (enum above). *dst is null
// after any failure.
VORN_API vorn_err_t vorn_video_bitmap_create_scaled(struct vorn_video_bitmap **dst, int dst_width,
                                                    int dst_height, struct vorn_video_bitmap *src,
                                                    enum vorn_video_bitmap_scale_method scale_method);
// A new bitmap of exactly width x height holding the source scaled with its
// proportions kept: cropped, padded (the padding zero: transparent black in
// format 1) or fitted to one side, placed by the alignments.
VORN_API vorn_err_t vorn_video_imgscale_proportional(
    struct vorn_video_bitmap **dst, int dst_width, int dst_height, struct vorn_video_bitmap *src,
    enum vorn_video_bitmap_scale_method scale_method,
    enum vorn_video_bitmap_selection_method selection_method,
    enum vorn_video_bitmap_v_align v_align, enum vorn_video_bitmap_h_align h_align);

// --- module colornames ---

// The colour of an SVG 1.1 colour keyword ("aliceblue" ... "yellowgreen",
// case-sensitive); 1 when the name is known, else 0 (outputs untouched).
VORN_API int vorn_video_get_named_color(const char *name, vorn_video_rgba_color_t *color);
// Parses "#RGB", "#RGBA", "#RRGGBB", "#RRGGBBAA", "R,G,B[,A]" (numbers with
// automatic base) or a colour keyword, after leading white space. *color is
// written only on success; otherwise "invalid color specification `%s'"
// (VORN_ERR_BAD_ARGUMENT).
VORN_API vorn_err_t vorn_video_parse_color(const char *s, vorn_video_rgba_color_t *color);
