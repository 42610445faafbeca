// SPDX-License-Identifier: GPL-3.0-or-later
// Frame-buffer renderer ("framebuf"): the software drawing that every
// display adapter uses. An adapter describes the visible memory with
// vorn_framebuf_setup (or a render target over its own buffer); its drawing
// operations are then these functions, which draw into plain memory. The
// functions have the signatures of the adapter operations (video.h) so that
// an adapter can point its record straight at them.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/mod/video.h>

// An off-screen (or on-screen) drawing surface. Its owner deletes it.
struct vorn_framebuf_render_target {
  struct vorn_video_mode_info mode_info;
  // Drawing origin and clip rectangle.
  struct {
    unsigned x, y, width, height;
  } viewport;
  // A second clip rectangle, in target coordinates.
  struct {
    unsigned x, y, width, height;
  } region;
  int area_enabled;
  // viewport AND region (derived), and where the region starts inside the
  // viewport.
  struct {
    unsigned x, y, width, height;
  } area;
  int area_offset_x;
  int area_offset_y;
  int is_allocated;  // deleting the target releases data
  void *data;        // pixel (x, y) at data + y * pitch + x * bytes_per_pixel
};

// A layout and its pixels, as the blit code sees targets and bitmaps alike.
struct vorn_framebuf_blit_info {
  struct vorn_video_mode_info *mode_info;
  void *data;
};

// Shows page n (0 or 1) of a page-flipping adapter.
typedef vorn_err_t (*vorn_framebuf_set_page_t)(int page);

// The standard 256 colours: the 16 console colours and a colour cube.
#define VORN_FRAMEBUF_STD_COLORS 256
#define VORN_FRAMEBUF_CONSOLE_COLORS 16
VORN_API const struct vorn_video_palette_data vorn_framebufstd_colors[VORN_FRAMEBUF_STD_COLORS];

// Forgets the targets, the palette and the page-switch function.
VORN_API vorn_err_t vorn_framebuf_init(void);
// Releases the off-screen buffer, the palette and the display target.
VORN_API vorn_err_t vorn_framebuf_fini(void);
// Chooses the buffering for the visible memory at page0 (page flipping
// through set_page with page1 when given, else a copied off-screen buffer,
// else drawing directly) and makes the display the active target. mode_info
// gains or loses the double-buffered and swap bits accordingly.
VORN_API vorn_err_t vorn_framebuf_setup(uint32_t mode_type, uint32_t mode_mask,
                                        struct vorn_video_mode_info *mode_info, void *page0_ptr,
                                        vorn_framebuf_set_page_t set_page, void *page1_ptr);
VORN_API vorn_err_t vorn_framebuf_get_info(struct vorn_video_mode_info *mode_info);
VORN_API vorn_err_t vorn_framebuf_get_info_and_fini(struct vorn_video_mode_info *mode_info,
                                                    void **framebuf);
VORN_API vorn_err_t vorn_framebuf_swap_buffers(void);
VORN_API vorn_err_t vorn_framebuf_set_palette(unsigned start, unsigned count,
                                              const struct vorn_video_palette_data *palette_data);
VORN_API vorn_err_t vorn_framebuf_get_palette(unsigned start, unsigned count,
                                              struct vorn_video_palette_data *palette_data);
VORN_API vorn_err_t vorn_framebuf_set_viewport(unsigned x, unsigned y, unsigned width,
                                               unsigned height);
VORN_API vorn_err_t vorn_framebuf_get_viewport(unsigned *x, unsigned *y, unsigned *width,
                                               unsigned *height);
VORN_API vorn_err_t vorn_framebuf_set_region(unsigned x, unsigned y, unsigned width,
                                             unsigned height);
VORN_API vorn_err_t vorn_framebuf_get_region(unsigned *x, unsigned *y, unsigned *width,
                                             unsigned *height);
VORN_API vorn_err_t vorn_framebuf_set_area_status(int area_status);
VORN_API vorn_err_t vorn_framebuf_get_area_status(int *area_status);
VORN_API vorn_video_color_t vorn_framebuf_map_color(uint32_t color_name);
VORN_API vorn_video_color_t vorn_framebuf_map_rgb(uint8_t red, uint8_t green, uint8_t blue);
VORN_API vorn_video_color_t vorn_framebuf_map_rgba(uint8_t red, uint8_t green, uint8_t blue,
                                                   uint8_t alpha);
VORN_API vorn_err_t vorn_framebuf_unmap_color(vorn_video_color_t color, uint8_t *red,
                                              uint8_t *green, uint8_t *blue, uint8_t *alpha);
// Unmaps a value of the layout of source (not of the active target).
VORN_API void vorn_framebuf_unmap_color_int(const struct vorn_framebuf_blit_info *source,
                                            vorn_video_color_t color, uint8_t *red,
                                            uint8_t *green, uint8_t *blue, uint8_t *alpha);
VORN_API vorn_err_t vorn_framebuf_fill_rect(vorn_video_color_t color, int x, int y,
                                            unsigned width, unsigned height);
VORN_API vorn_err_t vorn_framebuf_blit_bitmap(struct vorn_video_bitmap *bitmap,
                                              enum vorn_video_blit_operator oper, int x, int y,
                                              int offset_x, int offset_y, unsigned width,
                                              unsigned height);
VORN_API vorn_err_t vorn_framebuf_blit_render_target(struct vorn_framebuf_render_target *source,
                                                     enum vorn_video_blit_operator oper, int x,
                                                     int y, int offset_x, int offset_y,
                                                     unsigned width, unsigned height);
VORN_API vorn_err_t vorn_framebuf_scroll(vorn_video_color_t color, int dx, int dy);
VORN_API vorn_err_t vorn_framebuf_create_render_target(
    struct vorn_framebuf_render_target **result, unsigned width, unsigned height,
    unsigned int mode_type);
// A target over memory the caller keeps (its rows are cleared).
VORN_API vorn_err_t vorn_framebuf_create_render_target_from_pointer(
    struct vorn_framebuf_render_target **result, const struct vorn_video_mode_info *mode_info,
    void *ptr);
VORN_API vorn_err_t vorn_framebuf_delete_render_target(
    struct vorn_framebuf_render_target *target);
VORN_API vorn_err_t vorn_framebuf_set_active_render_target(
    struct vorn_framebuf_render_target *target);
VORN_API vorn_err_t vorn_framebuf_get_active_render_target(
    struct vorn_framebuf_render_target **target);

// The renderer's inner loops, for callers that prepared the clipping
// themselves: copies width x height pixels from source (x, y) to target
// (x, y); fills width x height pixels at (x, y) with a native value.
VORN_API void vorn_framebuf_dispatch_blit(struct vorn_framebuf_blit_info *target,
                                          struct vorn_framebuf_blit_info *source,
                                          enum vorn_video_blit_operator oper, int x, int y,
                                          unsigned width, unsigned height, int offset_x,
                                          int offset_y);
VORN_API void vorn_framebuf_fill_dispatch(struct vorn_framebuf_blit_info *target,
                                          vorn_video_color_t color, int x, int y,
                                          unsigned width, unsigned height);
// One pixel of a layout (depths 1, 8, 15, 16, 24, 32; others read 0).
VORN_API vorn_video_color_t vorn_framebuf_get_pixel(const struct vorn_framebuf_blit_info *source,
                                                    unsigned x, unsigned y);
VORN_API void vorn_framebuf_set_pixel(struct vorn_framebuf_blit_info *target, unsigned x,
                                      unsigned y, vorn_video_color_t color);
