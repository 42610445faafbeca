// SPDX-License-Identifier: GPL-3.0-or-later
// Video core ("video"): the registered display adapters, the choice of a
// video mode from a mode-list string and the drawing entry points that every
// drawing module (fonts, pictures, the graphical terminal and menu) calls.
// Each entry point forwards to the active adapter; without one it fails with
// "no video mode activated" (the colour mappings return 0).
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

// Mode type bits.
#define VORN_VIDEO_MODE_TYPE_RGB 0x00000001
#define VORN_VIDEO_MODE_TYPE_INDEX_COLOR 0x00000002
#define VORN_VIDEO_MODE_TYPE_1BIT_BITMAP 0x00000004
#define VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED 0x00000010
#define VORN_VIDEO_MODE_TYPE_ALPHA 0x00000020
#define VORN_VIDEO_MODE_TYPE_PURE_TEXT 0x00000040
#define VORN_VIDEO_MODE_TYPE_UPDATING_SWAP 0x00000080
// The colour depth in bits per pixel lives in bits 8-15.
#define VORN_VIDEO_MODE_TYPE_COLOR_MASK 0x0000000F
#define VORN_VIDEO_MODE_TYPE_DEPTH_MASK 0x0000FF00
#define VORN_VIDEO_MODE_TYPE_DEPTH_POS 8

// How pixels of a mode, bitmap or render target are laid out; the renderer
// picks its fast paths by these.
enum vorn_video_blit_format {
  VORN_VIDEO_BLIT_FORMAT_RGBA = 0,           // any other layout with a reserved channel
  VORN_VIDEO_BLIT_FORMAT_RGBA_8888 = 1,      // 32 bpp, red at 0, green 8, blue 16
  VORN_VIDEO_BLIT_FORMAT_BGRA_8888 = 2,      // 32 bpp, red at 16, green 8, blue 0
  VORN_VIDEO_BLIT_FORMAT_RGB = 3,            // any other layout without a reserved channel
  VORN_VIDEO_BLIT_FORMAT_RGB_888 = 4,        // 24 bpp, red at 0, green 8, blue 16
  VORN_VIDEO_BLIT_FORMAT_BGR_888 = 5,        // 24 bpp, red at 16, green 8, blue 0
  VORN_VIDEO_BLIT_FORMAT_RGB_565 = 6,        // 16 bpp, red at 0, blue at 11
  VORN_VIDEO_BLIT_FORMAT_BGR_565 = 7,        // 16 bpp, red at 11, blue at 0
  VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR = 8,     // 8 bits per pixel or fewer, but not 1
  VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR_ALPHA = 9,  // 8 bpp, 16 colours, 0xF0 transparent
  VORN_VIDEO_BLIT_FORMAT_1BIT_PACKED = 10,   // 1 bpp, packed without row padding
};

// Blit operations.
enum vorn_video_blit_operator {
  VORN_VIDEO_BLIT_REPLACE = 0,
  VORN_VIDEO_BLIT_BLEND = 1,
};

// A colour in an adapter's or render target's own layout.
typedef uint32_t vorn_video_color_t;

// One palette entry (also how colours are given in red, green, blue, alpha).
struct vorn_video_palette_data {
  uint8_t r;
  uint8_t g;
  uint8_t b;
  uint8_t a;
};

// What a mode (or a bitmap, or a render target) looks like.
struct vorn_video_mode_info {
  uint32_t width;
  uint32_t height;
  uint32_t mode_type;       // VORN_VIDEO_MODE_TYPE_*
  uint32_t bpp;             // bits per pixel
  uint32_t bytes_per_pixel;
  uint32_t pitch;           // bytes from one row to the next
  uint32_t number_of_colors;  // palette entries
  uint32_t mode_number;     // the adapter's own number; drawing never uses it
  uint32_t blit_format;     // enum vorn_video_blit_format
  uint32_t red_mask_size;
  uint32_t red_field_pos;
  uint32_t green_mask_size;
  uint32_t green_field_pos;
  uint32_t blue_mask_size;
  uint32_t blue_field_pos;
  uint32_t reserved_mask_size;
  uint32_t reserved_field_pos;
  // The colours of clear and set bits of a 1-bit bitmap.
  uint8_t bg_red, bg_green, bg_blue, bg_alpha;
  uint8_t fg_red, fg_green, fg_blue, fg_alpha;
};

// A picture in memory: its layout and its pixels (pixel (x, y) at
// data + y * pitch + x * bytes_per_pixel; 1-bit bitmaps are packed, see
// VORN_VIDEO_BLIT_FORMAT_1BIT_PACKED). The bitmap module creates them.
struct vorn_video_bitmap {
  struct vorn_video_mode_info mode_info;
  void *data;
};

// An off-screen drawing surface of the frame-buffer renderer (framebuf.h);
// drawing modules only pass it around.
struct vorn_framebuf_render_target;

// The 128-byte EDID block of a display (only the fields this system reads
// are named).
struct vorn_video_edid_info {
  uint8_t header[8];
  uint8_t manufacturer_id[2];
  uint8_t product_id[2];
  uint8_t serial_number[4];
  uint8_t week_of_manufacture;
  uint8_t year_of_manufacture;
  uint8_t version;                  // byte 18
  uint8_t revision;
  uint8_t video_input_definition;
  uint8_t max_horizontal_image_size;
  uint8_t max_vertical_image_size;
  uint8_t display_gamma;
  uint8_t feature_support;          // byte 24; bit 1: the first timing is preferred
  uint8_t color_characteristics[10];
  uint8_t established_timings[3];
  uint8_t standard_timings[16];
  // Four 18-byte descriptors; the first is the detailed timing of the
  // preferred mode: pixel clock (2 bytes), horizontal active low byte,
  // blanking low byte, their high nibbles, vertical active low byte, ...
  uint8_t detailed_timings[4][18];  // byte 54
  uint8_t extension_flag;
  uint8_t checksum;
};
static_assert(sizeof(struct vorn_video_edid_info) == 128, "EDID block");
static_assert(__builtin_offsetof(struct vorn_video_edid_info, feature_support) == 24, "EDID");
static_assert(__builtin_offsetof(struct vorn_video_edid_info, detailed_timings) == 54, "EDID");

#define VORN_VIDEO_EDID_FEATURE_PREFERRED_TIMING_MODE 0x02

// Adapter ids (vorn_video_get_driver_id).
enum vorn_video_id {
  VORN_VIDEO_DRIVER_NONE = 0,
  VORN_VIDEO_DRIVER_EFI_GOP = 1,
  VORN_VIDEO_DRIVER_EFI_UGA = 2,
  VORN_VIDEO_DRIVER_BOCHS = 3,
  VORN_VIDEO_DRIVER_CIRRUS = 4,
  // An adapter of this id keeps whatever mode it has: vorn_video_set_mode
  // succeeds at once. None of this system's adapters uses it.
  VORN_VIDEO_DRIVER_KEEP_ALWAYS = 13,
};

// A display adapter: a plain record of operations, registered with
// vorn_video_register. The frame-buffer adapters point most operations
// straight at the vorn_framebuf_* functions.
struct vorn_video_adapter {
  struct vorn_video_adapter *next;
  struct vorn_video_adapter **prev;
  const char *name;
  int id;        // enum vorn_video_id
  int priority;  // higher is tried first

  // Prepares the hardware or firmware interface before setup.
  vorn_err_t (*init)(void);
  // Returns to text mode and releases everything setup took.
  vorn_err_t (*fini)(void);
  // Chooses and sets a mode of width x height (0 x 0: the adapter's choice)
  // whose type satisfies (mode_type AND mode_mask) = (type AND mode_mask).
  vorn_err_t (*setup)(unsigned width, unsigned height, uint32_t mode_type, uint32_t mode_mask);
  // The mode information of the active render target.
  vorn_err_t (*get_info)(struct vorn_video_mode_info *mode_info);
  // The displayed mode and its frame buffer for an operating system; the
  // adapter is finalised without returning to text.
  vorn_err_t (*get_info_and_fini)(struct vorn_video_mode_info *mode_info, void **framebuf);
  vorn_err_t (*set_palette)(unsigned start, unsigned count,
                            const struct vorn_video_palette_data *palette_data);
  vorn_err_t (*get_palette)(unsigned start, unsigned count,
                            struct vorn_video_palette_data *palette_data);
  // The drawing origin and clip rectangle of the active target.
  vorn_err_t (*set_viewport)(unsigned x, unsigned y, unsigned width, unsigned height);
  vorn_err_t (*get_viewport)(unsigned *x, unsigned *y, unsigned *width, unsigned *height);
  // A second clip rectangle, used when the area is enabled.
  vorn_err_t (*set_region)(unsigned x, unsigned y, unsigned width, unsigned height);
  vorn_err_t (*get_region)(unsigned *x, unsigned *y, unsigned *width, unsigned *height);
  vorn_err_t (*set_area_status)(int area_status);
  vorn_err_t (*get_area_status)(int *area_status);
  vorn_video_color_t (*map_color)(uint32_t color_name);
  vorn_video_color_t (*map_rgb)(uint8_t red, uint8_t green, uint8_t blue);
  vorn_video_color_t (*map_rgba)(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
  vorn_err_t (*unmap_color)(vorn_video_color_t color, uint8_t *red, uint8_t *green,
                            uint8_t *blue, uint8_t *alpha);
  vorn_err_t (*fill_rect)(vorn_video_color_t color, int x, int y, unsigned width,
                          unsigned height);
  vorn_err_t (*blit_bitmap)(struct vorn_video_bitmap *bitmap, enum vorn_video_blit_operator oper,
                            int x, int y, int offset_x, int offset_y, unsigned width,
                            unsigned height);
  vorn_err_t (*blit_render_target)(struct vorn_framebuf_render_target *source,
                                   enum vorn_video_blit_operator oper, int x, int y,
                                   int offset_x, int offset_y, unsigned width, unsigned height);
  vorn_err_t (*scroll)(vorn_video_color_t color, int dx, int dy);
  // Shows what was drawn (copies dirty rows or flips pages).
  vorn_err_t (*swap_buffers)(void);
  vorn_err_t (*create_render_target)(struct vorn_framebuf_render_target **result, unsigned width,
                                     unsigned height, unsigned int mode_type);
  vorn_err_t (*delete_render_target)(struct vorn_framebuf_render_target *target);
  // Null selects the display.
  vorn_err_t (*set_active_render_target)(struct vorn_framebuf_render_target *target);
  vorn_err_t (*get_active_render_target)(struct vorn_framebuf_render_target **target);
  // The display's EDID block; adapters without one leave this null.
  vorn_err_t (*get_edid)(struct vorn_video_edid_info *edid_info);
  // Calls hook with each mode the adapter offers until it returns non-zero
  // (for listing; works after init without setup). May be null.
  void (*iterate)(int (*hook)(const struct vorn_video_mode_info *info, void *hook_arg),
                  void *hook_arg);
};
typedef struct vorn_video_adapter *vorn_video_adapter_t;

// The render target that stands for the display itself.
#define VORN_VIDEO_RENDER_TARGET_DISPLAY ((struct vorn_framebuf_render_target *)0)

// Registered adapters by descending priority, and the active one (null: text).
VORN_API vorn_video_adapter_t vorn_video_adapter_list;
VORN_API vorn_video_adapter_t vorn_video_adapter_active;

// Adds an adapter before the first one whose priority is not higher.
VORN_API void vorn_video_register(vorn_video_adapter_t adapter);
// Removes an adapter (finalising it first when it is the active one).
VORN_API void vorn_video_unregister(vorn_video_adapter_t adapter);

// The blit format that a mode information record describes.
VORN_API enum vorn_video_blit_format vorn_video_get_blit_format(
    const struct vorn_video_mode_info *mode_info);

// Sets a mode from a list such as "1024x768;auto", "keep,800x600", "text":
// entries separated by ',' or ';'; WxH or WxHxD, "auto", "text" and a
// leading "keep". The request (type mask, type value) bounds the mode type.
VORN_API vorn_err_t vorn_video_set_mode(const char *modestring, uint32_t modemask,
                                        uint32_t modevalue);
// Finalises the active adapter (back to text) and forgets it.
VORN_API vorn_err_t vorn_video_restore(void);
// The displayed mode and frame buffer for an operating system; the adapter
// is finalised without going back to text.
VORN_API vorn_err_t vorn_video_get_info_and_fini(struct vorn_video_mode_info *mode_info,
                                                 void **framebuf);
// Id of the active adapter (enum vorn_video_id), 0 in text mode.
VORN_API int vorn_video_get_driver_id(void);

VORN_API vorn_err_t vorn_video_get_info(struct vorn_video_mode_info *mode_info);
VORN_API vorn_err_t vorn_video_set_palette(unsigned start, unsigned count,
                                           const struct vorn_video_palette_data *palette_data);
VORN_API vorn_err_t vorn_video_get_palette(unsigned start, unsigned count,
                                           struct vorn_video_palette_data *palette_data);
VORN_API vorn_err_t vorn_video_set_viewport(unsigned x, unsigned y, unsigned width,
                                            unsigned height);
VORN_API vorn_err_t vorn_video_get_viewport(unsigned *x, unsigned *y, unsigned *width,
                                            unsigned *height);
VORN_API vorn_err_t vorn_video_set_region(unsigned x, unsigned y, unsigned width, unsigned height);
VORN_API vorn_err_t vorn_video_get_region(unsigned *x, unsigned *y, unsigned *width,
                                          unsigned *height);
VORN_API vorn_err_t vorn_video_set_area_status(int area_status);
VORN_API vorn_err_t vorn_video_get_area_status(int *area_status);
// Native colour of a palette index / of a colour; 0 without a mode.
VORN_API vorn_video_color_t vorn_video_map_color(uint32_t color_name);
VORN_API vorn_video_color_t vorn_video_map_rgb(uint8_t red, uint8_t green, uint8_t blue);
VORN_API vorn_video_color_t vorn_video_map_rgba(uint8_t red, uint8_t green, uint8_t blue,
                                                uint8_t alpha);
VORN_API vorn_err_t vorn_video_unmap_color(vorn_video_color_t color, uint8_t *red,
                                           uint8_t *green, uint8_t *blue, uint8_t *alpha);
VORN_API vorn_err_t vorn_video_fill_rect(vorn_video_color_t color, int x, int y, unsigned width,
                                         unsigned height);
VORN_API vorn_err_t vorn_video_blit_bitmap(struct vorn_video_bitmap *bitmap,
                                           enum vorn_video_blit_operator oper, int x, int y,
                                           int offset_x, int offset_y, unsigned width,
                                           unsigned height);
VORN_API vorn_err_t vorn_video_blit_render_target(struct vorn_framebuf_render_target *source,
                                                  enum vorn_video_blit_operator oper, int x,
                                                  int y, int offset_x, int offset_y,
                                                  unsigned width, unsigned height);
VORN_API vorn_err_t vorn_video_scroll(vorn_video_color_t color, int dx, int dy);
VORN_API vorn_err_t vorn_video_swap_buffers(void);
VORN_API vorn_err_t vorn_video_create_render_target(struct vorn_framebuf_render_target **result,
                                                    unsigned width, unsigned height,
                                                    unsigned int mode_type);
VORN_API vorn_err_t vorn_video_delete_render_target(struct vorn_framebuf_render_target *target);
VORN_API vorn_err_t vorn_video_set_active_render_target(
    struct vorn_framebuf_render_target *target);
VORN_API vorn_err_t vorn_video_get_active_render_target(
    struct vorn_framebuf_render_target **target);
// The active adapter's EDID block.
VORN_API vorn_err_t vorn_video_get_edid(struct vorn_video_edid_info *edid_info);

// EDID helpers: the block sums to 0 modulo 256; the preferred mode's size.
VORN_API vorn_err_t vorn_video_edid_checksum(const struct vorn_video_edid_info *edid_info);
VORN_API vorn_err_t vorn_video_edid_preferred_mode(const struct vorn_video_edid_info *edid_info,
                                                   unsigned *width, unsigned *height);
