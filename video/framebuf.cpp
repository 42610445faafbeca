// SPDX-License-Identifier: GPL-3.0-or-later
// framebuf: the software renderer behind every display adapter. Everything is
// drawn by the processor into plain memory: the display target (over the
// visible memory, or over an off-screen copy of it whose dirty rows are
// copied out on swap) or an off-screen render target. Clipping happens once
// per operation; the inner loops then run over rectangles known to fit.

#include <vorn/mod/framebuf.h>
#include <vorn/mod/video.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>

// The standard colours: entries 0-15 the console colours, then a colour cube
// of eight reds and greens and four blues without the combinations that are
// (nearly) console colours already.
const struct vorn_video_palette_data vorn_framebufstd_colors[VORN_FRAMEBUF_STD_COLORS] = {
    {0x00, 0x00, 0x00, 0xff}, {0x00, 0x00, 0xa8, 0xff}, {0x00, 0xa8, 0x00, 0xff}, {0x00, 0xa8, 0xa8, 0xff},
    {0xa8, 0x00, 0x00, 0xff}, {0xa8, 0x00, 0xa8, 0xff}, {0xa8, 0x54, 0x00, 0xff}, {0xa8, 0xa8, 0xa8, 0xff},
    {0x54, 0x54, 0x54, 0xff}, {0x54, 0x54, 0xfe, 0xff}, {0x54, 0xfe, 0x54, 0xff}, {0x54, 0xfe, 0xfe, 0xff},
    {0xfe, 0x54, 0x54, 0xff}, {0xfe, 0x54, 0xfe, 0xff}, {0xfe, 0xfe, 0x54, 0xff}, {0xfe, 0xfe, 0xfe, 0xff},
    {0x00, 0x00, 0x55, 0xff}, {0x00, 0x00, 0xff, 0xff}, {0x00, 0x24, 0x00, 0xff}, {0x00, 0x24, 0x55, 0xff},
    {0x00, 0x24, 0xaa, 0xff}, {0x00, 0x24, 0xff, 0xff}, {0x00, 0x48, 0x00, 0xff}, {0x00, 0x48, 0x55, 0xff},
    {0x00, 0x48, 0xaa, 0xff}, {0x00, 0x48, 0xff, 0xff}, {0x00, 0x6c, 0x00, 0xff}, {0x00, 0x6c, 0x55, 0xff},
    {0x00, 0x6c, 0xaa, 0xff}, {0x00, 0x6c, 0xff, 0xff}, {0x00, 0x90, 0x00, 0xff}, {0x00, 0x90, 0x55, 0xff},
    {0x00, 0x90, 0xaa, 0xff}, {0x00, 0x90, 0xff, 0xff}, {0x00, 0xb4, 0x55, 0xff}, {0x00, 0xb4, 0xff, 0xff},
    {0x00, 0xd8, 0x00, 0xff}, {0x00, 0xd8, 0x55, 0xff}, {0x00, 0xd8, 0xaa, 0xff}, {0x00, 0xd8, 0xff, 0xff},
    {0x00, 0xfc, 0x00, 0xff}, {0x00, 0xfc, 0x55, 0xff}, {0x00, 0xfc, 0xaa, 0xff}, {0x00, 0xfc, 0xff, 0xff},
    {0x24, 0x00, 0x00, 0xff}, {0x24, 0x00, 0x55, 0xff}, {0x24, 0x00, 0xaa, 0xff}, {0x24, 0x00, 0xff, 0xff},
    {0x24, 0x24, 0x00, 0xff}, {0x24, 0x24, 0x55, 0xff}, {0x24, 0x24, 0xaa, 0xff}, {0x24, 0x24, 0xff, 0xff},
    {0x24, 0x48, 0x00, 0xff}, {0x24, 0x48, 0x55, 0xff}, {0x24, 0x48, 0xaa, 0xff}, {0x24, 0x48, 0xff, 0xff},
    {0x24, 0x6c, 0x00, 0xff}, {0x24, 0x6c, 0x55, 0xff}, {0x24, 0x6c, 0xaa, 0xff}, {0x24, 0x6c, 0xff, 0xff},
    {0x24, 0x90, 0x00, 0xff}, {0x24, 0x90, 0x55, 0xff}, {0x24, 0x90, 0xaa, 0xff}, {0x24, 0x90, 0xff, 0xff},
    {0x24, 0xb4, 0x00, 0xff}, {0x24, 0xb4, 0x55, 0xff}, {0x24, 0xb4, 0xaa, 0xff}, {0x24, 0xb4, 0xff, 0xff},
    {0x24, 0xd8, 0x00, 0xff}, {0x24, 0xd8, 0x55, 0xff}, {0x24, 0xd8, 0xaa, 0xff}, {0x24, 0xd8, 0xff, 0xff},
    {0x24, 0xfc, 0x00, 0xff}, {0x24, 0xfc, 0x55, 0xff}, {0x24, 0xfc, 0xaa, 0xff}, {0x24, 0xfc, 0xff, 0xff},
    {0x48, 0x00, 0x00, 0xff}, {0x48, 0x00, 0x55, 0xff}, {0x48, 0x00, 0xaa, 0xff}, {0x48, 0x00, 0xff, 0xff},
    {0x48, 0x24, 0x00, 0xff}, {0x48, 0x24, 0x55, 0xff}, {0x48, 0x24, 0xaa, 0xff}, {0x48, 0x24, 0xff, 0xff},
    {0x48, 0x48, 0x00, 0xff}, {0x48, 0x48, 0xaa, 0xff}, {0x48, 0x6c, 0x00, 0xff}, {0x48, 0x6c, 0x55, 0xff},
    {0x48, 0x6c, 0xaa, 0xff}, {0x48, 0x6c, 0xff, 0xff}, {0x48, 0x90, 0x00, 0xff}, {0x48, 0x90, 0x55, 0xff},
    {0x48, 0x90, 0xaa, 0xff}, {0x48, 0x90, 0xff, 0xff}, {0x48, 0xb4, 0x00, 0xff}, {0x48, 0xb4, 0x55, 0xff},
    {0x48, 0xb4, 0xaa, 0xff}, {0x48, 0xb4, 0xff, 0xff}, {0x48, 0xd8, 0x00, 0xff}, {0x48, 0xd8, 0x55, 0xff},
    {0x48, 0xd8, 0xaa, 0xff}, {0x48, 0xd8, 0xff, 0xff}, {0x48, 0xfc, 0x00, 0xff}, {0x48, 0xfc, 0xaa, 0xff},
    {0x6c, 0x00, 0x00, 0xff}, {0x6c, 0x00, 0x55, 0xff}, {0x6c, 0x00, 0xaa, 0xff}, {0x6c, 0x00, 0xff, 0xff},
    {0x6c, 0x24, 0x00, 0xff}, {0x6c, 0x24, 0x55, 0xff}, {0x6c, 0x24, 0xaa, 0xff}, {0x6c, 0x24, 0xff, 0xff},
    {0x6c, 0x48, 0x00, 0xff}, {0x6c, 0x48, 0x55, 0xff}, {0x6c, 0x48, 0xaa, 0xff}, {0x6c, 0x48, 0xff, 0xff},
    {0x6c, 0x6c, 0x00, 0xff}, {0x6c, 0x6c, 0x55, 0xff}, {0x6c, 0x6c, 0xaa, 0xff}, {0x6c, 0x6c, 0xff, 0xff},
    {0x6c, 0x90, 0x00, 0xff}, {0x6c, 0x90, 0x55, 0xff}, {0x6c, 0x90, 0xaa, 0xff}, {0x6c, 0x90, 0xff, 0xff},
    {0x6c, 0xb4, 0x00, 0xff}, {0x6c, 0xb4, 0x55, 0xff}, {0x6c, 0xb4, 0xaa, 0xff}, {0x6c, 0xb4, 0xff, 0xff},
    {0x6c, 0xd8, 0x00, 0xff}, {0x6c, 0xd8, 0x55, 0xff}, {0x6c, 0xd8, 0xaa, 0xff}, {0x6c, 0xd8, 0xff, 0xff},
    {0x6c, 0xfc, 0x00, 0xff}, {0x6c, 0xfc, 0x55, 0xff}, {0x6c, 0xfc, 0xaa, 0xff}, {0x6c, 0xfc, 0xff, 0xff},
    {0x90, 0x00, 0x00, 0xff}, {0x90, 0x00, 0x55, 0xff}, {0x90, 0x00, 0xaa, 0xff}, {0x90, 0x00, 0xff, 0xff},
    {0x90, 0x24, 0x00, 0xff}, {0x90, 0x24, 0x55, 0xff}, {0x90, 0x24, 0xaa, 0xff}, {0x90, 0x24, 0xff, 0xff},
    {0x90, 0x48, 0x00, 0xff}, {0x90, 0x48, 0x55, 0xff}, {0x90, 0x48, 0xaa, 0xff}, {0x90, 0x48, 0xff, 0xff},
    {0x90, 0x6c, 0x00, 0xff}, {0x90, 0x6c, 0x55, 0xff}, {0x90, 0x6c, 0xaa, 0xff}, {0x90, 0x6c, 0xff, 0xff},
    {0x90, 0x90, 0x00, 0xff}, {0x90, 0x90, 0x55, 0xff}, {0x90, 0x90, 0xaa, 0xff}, {0x90, 0x90, 0xff, 0xff},
    {0x90, 0xb4, 0x00, 0xff}, {0x90, 0xb4, 0x55, 0xff}, {0x90, 0xb4, 0xaa, 0xff}, {0x90, 0xb4, 0xff, 0xff},
    {0x90, 0xd8, 0x00, 0xff}, {0x90, 0xd8, 0x55, 0xff}, {0x90, 0xd8, 0xaa, 0xff}, {0x90, 0xd8, 0xff, 0xff},
    {0x90, 0xfc, 0x00, 0xff}, {0x90, 0xfc, 0x55, 0xff}, {0x90, 0xfc, 0xaa, 0xff}, {0x90, 0xfc, 0xff, 0xff},
    {0xb4, 0x00, 0x55, 0xff}, {0xb4, 0x00, 0xff, 0xff}, {0xb4, 0x24, 0x00, 0xff}, {0xb4, 0x24, 0x55, 0xff},
    {0xb4, 0x24, 0xaa, 0xff}, {0xb4, 0x24, 0xff, 0xff}, {0xb4, 0x48, 0x55, 0xff}, {0xb4, 0x48, 0xaa, 0xff},
    {0xb4, 0x48, 0xff, 0xff}, {0xb4, 0x6c, 0x00, 0xff}, {0xb4, 0x6c, 0x55, 0xff}, {0xb4, 0x6c, 0xaa, 0xff},
    {0xb4, 0x6c, 0xff, 0xff}, {0xb4, 0x90, 0x00, 0xff}, {0xb4, 0x90, 0x55, 0xff}, {0xb4, 0x90, 0xaa, 0xff},
    {0xb4, 0x90, 0xff, 0xff}, {0xb4, 0xb4, 0x00, 0xff}, {0xb4, 0xb4, 0x55, 0xff}, {0xb4, 0xb4, 0xff, 0xff},
    {0xb4, 0xd8, 0x00, 0xff}, {0xb4, 0xd8, 0x55, 0xff}, {0xb4, 0xd8, 0xaa, 0xff}, {0xb4, 0xd8, 0xff, 0xff},
    {0xb4, 0xfc, 0x00, 0xff}, {0xb4, 0xfc, 0x55, 0xff}, {0xb4, 0xfc, 0xaa, 0xff}, {0xb4, 0xfc, 0xff, 0xff},
    {0xd8, 0x00, 0x00, 0xff}, {0xd8, 0x00, 0x55, 0xff}, {0xd8, 0x00, 0xaa, 0xff}, {0xd8, 0x00, 0xff, 0xff},
    {0xd8, 0x24, 0x00, 0xff}, {0xd8, 0x24, 0x55, 0xff}, {0xd8, 0x24, 0xaa, 0xff}, {0xd8, 0x24, 0xff, 0xff},
    {0xd8, 0x48, 0x00, 0xff}, {0xd8, 0x48, 0x55, 0xff}, {0xd8, 0x48, 0xaa, 0xff}, {0xd8, 0x48, 0xff, 0xff},
    {0xd8, 0x6c, 0x00, 0xff}, {0xd8, 0x6c, 0x55, 0xff}, {0xd8, 0x6c, 0xaa, 0xff}, {0xd8, 0x6c, 0xff, 0xff},
    {0xd8, 0x90, 0x00, 0xff}, {0xd8, 0x90, 0x55, 0xff}, {0xd8, 0x90, 0xaa, 0xff}, {0xd8, 0x90, 0xff, 0xff},
    {0xd8, 0xb4, 0x00, 0xff}, {0xd8, 0xb4, 0x55, 0xff}, {0xd8, 0xb4, 0xaa, 0xff}, {0xd8, 0xb4, 0xff, 0xff},
    {0xd8, 0xd8, 0x00, 0xff}, {0xd8, 0xd8, 0x55, 0xff}, {0xd8, 0xd8, 0xaa, 0xff}, {0xd8, 0xd8, 0xff, 0xff},
    {0xd8, 0xfc, 0x00, 0xff}, {0xd8, 0xfc, 0x55, 0xff}, {0xd8, 0xfc, 0xaa, 0xff}, {0xd8, 0xfc, 0xff, 0xff},
    {0xfc, 0x00, 0x00, 0xff}, {0xfc, 0x00, 0x55, 0xff}, {0xfc, 0x00, 0xaa, 0xff}, {0xfc, 0x00, 0xff, 0xff},
    {0xfc, 0x24, 0x00, 0xff}, {0xfc, 0x24, 0x55, 0xff}, {0xfc, 0x24, 0xaa, 0xff}, {0xfc, 0x24, 0xff, 0xff},
    {0xfc, 0x48, 0x00, 0xff}, {0xfc, 0x48, 0xaa, 0xff}, {0xfc, 0x6c, 0x00, 0xff}, {0xfc, 0x6c, 0x55, 0xff},
    {0xfc, 0x6c, 0xaa, 0xff}, {0xfc, 0x6c, 0xff, 0xff}, {0xfc, 0x90, 0x00, 0xff}, {0xfc, 0x90, 0x55, 0xff},
    {0xfc, 0x90, 0xaa, 0xff}, {0xfc, 0x90, 0xff, 0xff}, {0xfc, 0xb4, 0x00, 0xff}, {0xfc, 0xb4, 0x55, 0xff},
    {0xfc, 0xb4, 0xaa, 0xff}, {0xfc, 0xb4, 0xff, 0xff}, {0xfc, 0xd8, 0x00, 0xff}, {0xfc, 0xd8, 0x55, 0xff},
    {0xfc, 0xd8, 0xaa, 0xff}, {0xfc, 0xd8, 0xff, 0xff}, {0xfc, 0xfc, 0x00, 0xff}, {0xfc, 0xfc, 0xaa, 0xff},
};

namespace {

using target_t = struct vorn_framebuf_render_target;
using blit_info = struct vorn_framebuf_blit_info;
using mode_info_t = struct vorn_video_mode_info;

// A range of rows [first, last) drawn since the last update; empty when
// first = height and last = 0.
struct dirty_range {
  int first;
  int last;
};

struct framebuf_state {
  target_t *render_target;  // where drawing goes
  target_t *back_target;    // the display target
  struct vorn_video_palette_data *palette;
  unsigned palette_size;
  void *pages[2];
  int displayed_page;
  int render_page;
  vorn_framebuf_set_page_t set_page;
  void *offscreen_buffer;
  vorn_err_t (*update_screen)(void);
  dirty_range current_dirty;
  dirty_range previous_dirty;
};

// Zero-initialised: no constructor runs at load time.
framebuf_state fb;

// A rectangle inside a target that drawing is clipped to.
struct frame_rect {
  unsigned x, y, width, height;
};

void empty_dirty(dirty_range *d) {
  d->first = fb.back_target ? (int)fb.back_target->mode_info.height : 0;
  d->last = 0;
}

void mark_dirty(int y, unsigned height) {
  if (!fb.render_target || fb.render_target != fb.back_target)
    return;
  int end = (int)((int64_t)y + height);
  if (y < fb.current_dirty.first)
    fb.current_dirty.first = y;
  if (end > fb.current_dirty.last)
    fb.current_dirty.last = end;
}

// Channel packing. Mask sizes above 8 (deep-colour firmware modes) widen
// the 8-bit channel instead of shifting by a negative count.
uint32_t pack_channel(uint8_t v, uint32_t size, uint32_t pos) {
  if (size == 0 || pos >= 32)
    return 0;
  uint32_t c = size <= 8 ? (uint32_t)v >> (8 - size) : (uint32_t)v << (size - 8);
  uint32_t mask = size >= 32 ? 0xffffffffu : ((1u << size) - 1);
  return (c & mask) << pos;
}

uint8_t unpack_channel(uint32_t color, uint32_t size, uint32_t pos) {
  if (pos >= 32)
    return 0xff;
  uint32_t mask = size >= 32 ? 0xffffffffu : ((1u << size) - 1);
  uint32_t c = (color >> pos) & mask;
  if (size >= 8)
    return (uint8_t)(c >> (size - 8));
  // Widen to 8 bits, filling the freed low bits with ones.
  return (uint8_t)((c << (8 - size)) | ((1u << (8 - size)) - 1));
}

vorn_video_color_t map_rgb_for(const mode_info_t *mi, uint8_t r, uint8_t g, uint8_t b) {
  if (mi->mode_type & VORN_VIDEO_MODE_TYPE_INDEX_COLOR) {
    unsigned n = fb.palette_size;
    if (mi->number_of_colors < n)
      n = mi->number_of_colors;
    unsigned best = 0;
    uint32_t best_dist = 0xffffffffu;
    for (unsigned i = 0; i < n; i++) {
      int dr = (int)fb.palette[i].r - r, dg = (int)fb.palette[i].g - g,
          db = (int)fb.palette[i].b - b;
      uint32_t dist = (uint32_t)(dr * dr + dg * dg + db * db);
      if (dist < best_dist) {
        best = i;
        best_dist = dist;
        if (dist == 0)
          break;
      }
    }
    return best;
  }
  if (mi->mode_type & VORN_VIDEO_MODE_TYPE_1BIT_BITMAP)
    return (r == mi->fg_red && g == mi->fg_green && b == mi->fg_blue) ? 1 : 0;
  return pack_channel(r, mi->red_mask_size, mi->red_field_pos) |
         pack_channel(g, mi->green_mask_size, mi->green_field_pos) |
         pack_channel(b, mi->blue_mask_size, mi->blue_field_pos) |
         pack_channel(255, mi->reserved_mask_size, mi->reserved_field_pos);
}

vorn_video_color_t map_rgba_for(const mode_info_t *mi, uint8_t r, uint8_t g, uint8_t b,
                                uint8_t a) {
  if (mi->mode_type & VORN_VIDEO_MODE_TYPE_INDEX_COLOR) {
    if ((mi->mode_type & VORN_VIDEO_MODE_TYPE_ALPHA) && a == 0)
      return 0xf0;
    return map_rgb_for(mi, r, g, b);
  }
  if (mi->mode_type & VORN_VIDEO_MODE_TYPE_1BIT_BITMAP)
    return (r == mi->fg_red && g == mi->fg_green && b == mi->fg_blue && a == mi->fg_alpha) ? 1
                                                                                        : 0;
  return pack_channel(r, mi->red_mask_size, mi->red_field_pos) |
         pack_channel(g, mi->green_mask_size, mi->green_field_pos) |
         pack_channel(b, mi->blue_mask_size, mi->blue_field_pos) |
         pack_channel(a, mi->reserved_mask_size, mi->reserved_field_pos);
}

vorn_video_color_t map_color_for(const mode_info_t *mi, uint32_t index) {
  if (index >= fb.palette_size)
    return 0;
  if (mi->mode_type & VORN_VIDEO_MODE_TYPE_INDEX_COLOR)
    return index;
  return map_rgb_for(mi, fb.palette[index].r, fb.palette[index].g, fb.palette[index].b);
}

void unmap_for(const mode_info_t *mi, vorn_video_color_t color, uint8_t *r, uint8_t *g,
               uint8_t *b, uint8_t *a) {
  if (mi->mode_type & VORN_VIDEO_MODE_TYPE_INDEX_COLOR) {
    if (((mi->mode_type & VORN_VIDEO_MODE_TYPE_ALPHA) && color == 0xf0) || color >= 256 ||
        color >= fb.palette_size) {
      *r = *g = *b = *a = 0;
      return;
    }
    *r = fb.palette[color].r;
    *g = fb.palette[color].g;
    *b = fb.palette[color].b;
    *a = fb.palette[color].a;
    return;
  }
  if (mi->mode_type & VORN_VIDEO_MODE_TYPE_1BIT_BITMAP) {
    if (color & 1) {
      *r = mi->fg_red, *g = mi->fg_green, *b = mi->fg_blue, *a = mi->fg_alpha;
    } else {
      *r = mi->bg_red, *g = mi->bg_green, *b = mi->bg_blue, *a = mi->bg_alpha;
    }
    return;
  }
  *r = unpack_channel(color, mi->red_mask_size, mi->red_field_pos);
  *g = unpack_channel(color, mi->green_mask_size, mi->green_field_pos);
  *b = unpack_channel(color, mi->blue_mask_size, mi->blue_field_pos);
  *a = mi->reserved_mask_size ? unpack_channel(color, mi->reserved_mask_size,
                                               mi->reserved_field_pos)
                              : 255;
}

// Division by 255 without dividing: (fg * a + bg * (255 - a)) / 255.
uint8_t mix(uint8_t bg, uint8_t fg, uint8_t a) {
  uint32_t s = (uint32_t)fg * a + (uint32_t)bg * (255u - a);
  uint32_t h = s >> 8, l = s & 0xff;
  return (uint8_t)(h + (h + l >= 255 ? 1 : 0));
}

// Address of pixel (x, y) in a layout that is not packed bits.
inline uint8_t *pixel_address(const blit_info *bi, unsigned x, unsigned y) {
  return (uint8_t *)bi->data + (vorn_size_t)y * bi->mode_info->pitch +
         (vorn_size_t)x * bi->mode_info->bytes_per_pixel;
}

bool is_32bpp_format(uint32_t f) {
  return f == VORN_VIDEO_BLIT_FORMAT_RGBA_8888 || f == VORN_VIDEO_BLIT_FORMAT_BGRA_8888;
}

}  // namespace

vorn_video_color_t vorn_framebuf_get_pixel(const struct vorn_framebuf_blit_info *source,
                                           unsigned x, unsigned y) {
  const mode_info_t *mi = source->mode_info;
  switch (mi->bpp) {
    case 1: {
      if (mi->blit_format != VORN_VIDEO_BLIT_FORMAT_1BIT_PACKED)
        return 0;
      vorn_size_t bit = (vorn_size_t)y * mi->width + x;
      uint8_t byte = ((const uint8_t *)source->data)[bit / 8];
      return (byte >> (7 - bit % 8)) & 1;
    }
    case 8:
      return *pixel_address(source, x, y);
    case 15:
    case 16: {
      uint16_t v;
      memcpy(&v, pixel_address(source, x, y), 2);
      return v;
    }
    case 24: {
      const uint8_t *p = pixel_address(source, x, y);
      return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16);
    }
    case 32: {
      uint32_t v;
      memcpy(&v, pixel_address(source, x, y), 4);
      return v;
    }
    default:
      return 0;
  }
}

void vorn_framebuf_set_pixel(struct vorn_framebuf_blit_info *target, unsigned x, unsigned y,
                             vorn_video_color_t color) {
  const mode_info_t *mi = target->mode_info;
  switch (mi->bpp) {
    case 1: {
      if (mi->blit_format != VORN_VIDEO_BLIT_FORMAT_1BIT_PACKED)
        return;
      vorn_size_t bit = (vorn_size_t)y * mi->width + x;
      uint8_t *p = (uint8_t *)target->data + bit / 8;
      uint8_t m = (uint8_t)(0x80 >> (bit % 8));
      *p = (uint8_t)((color & 1) ? (*p | m) : (*p & ~m));
      return;
    }
    case 8:
      *pixel_address(target, x, y) = (uint8_t)color;
      return;
    case 15:
    case 16: {
      uint16_t v = (uint16_t)color;
      memcpy(pixel_address(target, x, y), &v, 2);
      return;
    }
    case 24: {
      uint8_t *p = pixel_address(target, x, y);
      p[0] = (uint8_t)color;
      p[1] = (uint8_t)(color >> 8);
      p[2] = (uint8_t)(color >> 16);
      return;
    }
    case 32:
      memcpy(pixel_address(target, x, y), &color, 4);
      return;
    default:
      return;
  }
}

void vorn_framebuf_unmap_color_int(const struct vorn_framebuf_blit_info *source,
                                   vorn_video_color_t color, uint8_t *red, uint8_t *green,
                                   uint8_t *blue, uint8_t *alpha) {
  unmap_for(source->mode_info, color, red, green, blue, alpha);
}

void vorn_framebuf_fill_dispatch(struct vorn_framebuf_blit_info *target, vorn_video_color_t color,
                                 int x, int y, unsigned width, unsigned height) {
  const mode_info_t *mi = target->mode_info;
  for (unsigned j = 0; j < height; j++) {
    unsigned row = (unsigned)y + j;
    switch (mi->bytes_per_pixel) {
      case 1:
        memset(pixel_address(target, (unsigned)x, row), (int)(uint8_t)color, width);
        break;
      case 2: {
        uint16_t v = (uint16_t)color;
        uint8_t *p = pixel_address(target, (unsigned)x, row);
        for (unsigned i = 0; i < width; i++, p += 2)
          memcpy(p, &v, 2);
        break;
      }
      case 3: {
        uint8_t *p = pixel_address(target, (unsigned)x, row);
        for (unsigned i = 0; i < width; i++, p += 3) {
          p[0] = (uint8_t)color;
          p[1] = (uint8_t)(color >> 8);
          p[2] = (uint8_t)(color >> 16);
        }
        break;
      }
      case 4: {
        uint8_t *p = pixel_address(target, (unsigned)x, row);
        for (unsigned i = 0; i < width; i++, p += 4)
          memcpy(p, &color, 4);
        break;
      }
      default:
        for (unsigned i = 0; i < width; i++)
          vorn_framebuf_set_pixel(target, (unsigned)x + i, row, color);
        break;
    }
  }
}

namespace {

// The per-pixel path: unmap with the source's layout, map for the target.
void blit_generic(blit_info *dst, blit_info *src, enum vorn_video_blit_operator oper, int x,
                  int y, unsigned width, unsigned height, int ox, int oy) {
  const mode_info_t *dmi = dst->mode_info;
  for (unsigned j = 0; j < height; j++)
    for (unsigned i = 0; i < width; i++) {
      uint8_t r, g, b, a;
      unmap_for(src->mode_info, vorn_framebuf_get_pixel(src, (unsigned)ox + i, (unsigned)oy + j),
                &r, &g, &b, &a);
      unsigned dx = (unsigned)x + i, dy = (unsigned)y + j;
      if (oper == VORN_VIDEO_BLIT_REPLACE) {
        vorn_framebuf_set_pixel(dst, dx, dy, map_rgba_for(dmi, r, g, b, a));
        continue;
      }
      if (a == 0)
        continue;
      if (a == 255) {
        vorn_framebuf_set_pixel(dst, dx, dy, map_rgba_for(dmi, r, g, b, 255));
        continue;
      }
      uint8_t tr, tg, tb, ta;
      unmap_for(dmi, vorn_framebuf_get_pixel(dst, dx, dy), &tr, &tg, &tb, &ta);
      vorn_framebuf_set_pixel(dst, dx, dy,
                              map_rgba_for(dmi, mix(tr, r, a), mix(tg, g, a), mix(tb, b, a), a));
    }
}

// Rows of identical layout.
void blit_row_copy(blit_info *dst, blit_info *src, int x, int y, unsigned width,
                   unsigned height, int ox, int oy) {
  vorn_size_t n = (vorn_size_t)width * dst->mode_info->bytes_per_pixel;
  for (unsigned j = 0; j < height; j++)
    memmove(pixel_address(dst, (unsigned)x, (unsigned)y + j),
            pixel_address(src, (unsigned)ox, (unsigned)oy + j), n);
}

// RGBA images onto BGRA screens (swap set: red and blue change places) or
// onto RGBA targets: replace keeps alpha, blend mixes per channel with the
// result carrying the source alpha.
void blit_rgba_to_32(blit_info *dst, blit_info *src, enum vorn_video_blit_operator oper, int x,
                     int y, unsigned width, unsigned height, int ox, int oy, bool swap) {
  for (unsigned j = 0; j < height; j++) {
    const uint8_t *s = pixel_address(src, (unsigned)ox, (unsigned)oy + j);
    uint8_t *d = pixel_address(dst, (unsigned)x, (unsigned)y + j);
    for (unsigned i = 0; i < width; i++, s += 4, d += 4) {
      uint8_t r = s[0], g = s[1], b = s[2], a = s[3];
      if (oper == VORN_VIDEO_BLIT_BLEND) {
        if (a == 0)
          continue;
        if (a != 255) {
          r = mix(d[swap ? 2 : 0], r, a);
          g = mix(d[1], g, a);
          b = mix(d[swap ? 0 : 2], b, a);
        }
      }
      d[0] = swap ? b : r;
      d[1] = g;
      d[2] = swap ? r : b;
      d[3] = a;
    }
  }
}

// The indexed-alpha text layer: a table of the 16 colours in the target's
// layout; 0xF0 is transparent (skipped when blending).
void blit_index_alpha(blit_info *dst, blit_info *src, enum vorn_video_blit_operator oper, int x,
                      int y, unsigned width, unsigned height, int ox, int oy) {
  const mode_info_t *dmi = dst->mode_info;
  vorn_video_color_t table[16];
  for (unsigned i = 0; i < 16; i++)
    table[i] = map_color_for(dmi, i);
  vorn_video_color_t transparent = map_rgba_for(dmi, 0, 0, 0, 0);
  for (unsigned j = 0; j < height; j++) {
    const uint8_t *s = pixel_address(src, (unsigned)ox, (unsigned)oy + j);
    for (unsigned i = 0; i < width; i++) {
      uint8_t v = s[i];
      if (v == 0xf0) {
        if (oper == VORN_VIDEO_BLIT_REPLACE)
          vorn_framebuf_set_pixel(dst, (unsigned)x + i, (unsigned)y + j, transparent);
        continue;
      }
      vorn_framebuf_set_pixel(dst, (unsigned)x + i, (unsigned)y + j, table[v & 0xf]);
    }
  }
}

// 1-bit glyphs: set bits take the foreground colour, clear bits the
// background colour. Blending lets the chosen colour's alpha decide, mixing
// each field of the target's layout (16-bit fields as they are).
void blit_1bit(blit_info *dst, blit_info *src, enum vorn_video_blit_operator oper, int x, int y,
               unsigned width, unsigned height, int ox, int oy) {
  const mode_info_t *smi = src->mode_info, *dmi = dst->mode_info;
  vorn_video_color_t fg =
      map_rgba_for(dmi, smi->fg_red, smi->fg_green, smi->fg_blue, smi->fg_alpha);
  vorn_video_color_t bg =
      map_rgba_for(dmi, smi->bg_red, smi->bg_green, smi->bg_blue, smi->bg_alpha);
  const uint32_t sizes[4] = {dmi->red_mask_size, dmi->green_mask_size, dmi->blue_mask_size,
                             dmi->reserved_mask_size};
  const uint32_t poss[4] = {dmi->red_field_pos, dmi->green_field_pos, dmi->blue_field_pos,
                            dmi->reserved_field_pos};
  bool with_alpha = is_32bpp_format(dmi->blit_format);
  for (unsigned j = 0; j < height; j++)
    for (unsigned i = 0; i < width; i++) {
      bool set = vorn_framebuf_get_pixel(src, (unsigned)ox + i, (unsigned)oy + j) & 1;
      vorn_video_color_t c = set ? fg : bg;
      unsigned dx = (unsigned)x + i, dy = (unsigned)y + j;
      if (oper == VORN_VIDEO_BLIT_REPLACE) {
        vorn_framebuf_set_pixel(dst, dx, dy, c);
        continue;
      }
      uint8_t a = set ? smi->fg_alpha : smi->bg_alpha;
      if (a == 0)
        continue;
      if (a == 255) {
        vorn_framebuf_set_pixel(dst, dx, dy, c);
        continue;
      }
      vorn_video_color_t t = vorn_framebuf_get_pixel(dst, dx, dy), out = 0;
      for (int k = 0; k < 3; k++) {
        if (sizes[k] == 0 || sizes[k] > 8 || poss[k] >= 32)
          continue;
        uint32_t m = (1u << sizes[k]) - 1;
        uint8_t tv = (uint8_t)((t >> poss[k]) & m), cv = (uint8_t)((c >> poss[k]) & m);
        out |= ((uint32_t)mix(tv, cv, a) & m) << poss[k];
      }
      if (with_alpha)
        out |= (uint32_t)a << dmi->reserved_field_pos;
      vorn_framebuf_set_pixel(dst, dx, dy, out);
    }
}

bool bytes_1_to_4(const mode_info_t *mi) {
  return mi->bytes_per_pixel >= 1 && mi->bytes_per_pixel <= 4;
}

}  // namespace

void vorn_framebuf_dispatch_blit(struct vorn_framebuf_blit_info *target,
                                 struct vorn_framebuf_blit_info *source,
                                 enum vorn_video_blit_operator oper, int x, int y,
                                 unsigned width, unsigned height, int offset_x, int offset_y) {
  uint32_t sf = source->mode_info->blit_format, tf = target->mode_info->blit_format;
  bool replace = oper == VORN_VIDEO_BLIT_REPLACE;
  if (sf == VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR_ALPHA && bytes_1_to_4(target->mode_info))
    return blit_index_alpha(target, source, oper, x, y, width, height, offset_x, offset_y);
  if (sf == VORN_VIDEO_BLIT_FORMAT_1BIT_PACKED) {
    if (replace ? bytes_1_to_4(target->mode_info)
                : (tf == VORN_VIDEO_BLIT_FORMAT_RGBA_8888 ||
                   tf == VORN_VIDEO_BLIT_FORMAT_BGRA_8888 ||
                   tf == VORN_VIDEO_BLIT_FORMAT_RGB_888 || tf == VORN_VIDEO_BLIT_FORMAT_BGR_888 ||
                   tf == VORN_VIDEO_BLIT_FORMAT_RGB_565 || tf == VORN_VIDEO_BLIT_FORMAT_BGR_565))
      return blit_1bit(target, source, oper, x, y, width, height, offset_x, offset_y);
  }
  if (replace && sf == tf &&
      (sf == VORN_VIDEO_BLIT_FORMAT_RGBA_8888 || sf == VORN_VIDEO_BLIT_FORMAT_BGRA_8888 ||
       sf == VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR))
    return blit_row_copy(target, source, x, y, width, height, offset_x, offset_y);
  if (replace && sf == VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR &&
      tf == VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR_ALPHA && target->mode_info->bytes_per_pixel == 1 &&
      source->mode_info->bytes_per_pixel == 1)
    return blit_row_copy(target, source, x, y, width, height, offset_x, offset_y);
  // 24-bit sources are opaque: blending them is replacing them.
  if (sf == VORN_VIDEO_BLIT_FORMAT_RGB_888 && tf == VORN_VIDEO_BLIT_FORMAT_RGB_888)
    return blit_row_copy(target, source, x, y, width, height, offset_x, offset_y);
  // The 32-bit fast loops store the alpha byte, so the target must have one at 24.
  bool alpha_at_24 = target->mode_info->reserved_mask_size == 8 &&
                     target->mode_info->reserved_field_pos == 24;
  if (sf == VORN_VIDEO_BLIT_FORMAT_RGBA_8888 && tf == VORN_VIDEO_BLIT_FORMAT_BGRA_8888 &&
      alpha_at_24)
    return blit_rgba_to_32(target, source, oper, x, y, width, height, offset_x, offset_y, true);
  if (sf == VORN_VIDEO_BLIT_FORMAT_RGBA_8888 && tf == VORN_VIDEO_BLIT_FORMAT_RGBA_8888 &&
      alpha_at_24 && !replace)
    return blit_rgba_to_32(target, source, oper, x, y, width, height, offset_x, offset_y, false);
  if (replace && sf == VORN_VIDEO_BLIT_FORMAT_RGBA_8888 &&
      tf == VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR) {
    // The palette index nearest to the colour, alpha ignored.
    for (unsigned j = 0; j < height; j++)
      for (unsigned i = 0; i < width; i++) {
        uint8_t r, g, b, a;
        unmap_for(source->mode_info,
                  vorn_framebuf_get_pixel(source, (unsigned)offset_x + i, (unsigned)offset_y + j),
                  &r, &g, &b, &a);
        vorn_framebuf_set_pixel(target, (unsigned)x + i, (unsigned)y + j,
                                map_rgb_for(target->mode_info, r, g, b));
      }
    return;
  }
  blit_generic(target, source, oper, x, y, width, height, offset_x, offset_y);
}

namespace {

vorn_err_t no_target(void) {
  return vorn_error(VORN_ERR_BAD_DEVICE, "no render target active");
}

// The rectangle drawing is clipped to; with the area enabled the given
// coordinates lose the area offsets, so they stay relative to the viewport.
frame_rect drawing_frame(const target_t *t, int64_t *x, int64_t *y) {
  if (t->area_enabled) {
    *x -= t->area_offset_x;
    *y -= t->area_offset_y;
    return {t->area.x, t->area.y, t->area.width, t->area.height};
  }
  return {t->viewport.x, t->viewport.y, t->viewport.width, t->viewport.height};
}

void update_area(target_t *t) {
  const auto &v = t->viewport;
  const auto &r = t->region;
  t->area = {0, 0, 0, 0};
  t->area_offset_x = t->area_offset_y = 0;
  if (v.width == 0 || v.height == 0 || r.width == 0 || r.height == 0)
    return;
  uint64_t left = v.x > r.x ? v.x : r.x;
  uint64_t top = v.y > r.y ? v.y : r.y;
  uint64_t vr = (uint64_t)v.x + v.width, rr = (uint64_t)r.x + r.width;
  uint64_t vb = (uint64_t)v.y + v.height, rb = (uint64_t)r.y + r.height;
  uint64_t right = vr < rr ? vr : rr, bottom = vb < rb ? vb : rb;
  if (left >= right || top >= bottom)
    return;
  t->area = {(unsigned)left, (unsigned)top, (unsigned)(right - left), (unsigned)(bottom - top)};
  t->area_offset_x = r.x > v.x ? (int)(r.x - v.x) : 0;
  t->area_offset_y = r.y > v.y ? (int)(r.y - v.y) : 0;
}

// Clips (x, y, width, height) to the target: a start beyond the edge gives
// an empty rectangle at 0.
void clip_to_target(const target_t *t, unsigned *x, unsigned *y, unsigned *width,
                    unsigned *height) {
  if (*x > t->mode_info.width) {
    *x = 0;
    *width = 0;
  }
  if (*y > t->mode_info.height) {
    *y = 0;
    *height = 0;
  }
  if ((uint64_t)*x + *width > t->mode_info.width)
    *width = t->mode_info.width - *x;
  if ((uint64_t)*y + *height > t->mode_info.height)
    *height = t->mode_info.height - *y;
}

// Clipping of a blit of a source of src_w x src_h; false when nothing is
// left. On success the destination is (frame x + *x, frame y + *y) and the
// source (*ox, *oy), and *w x *h fits both.
bool clip_blit(const frame_rect &f, int64_t src_w, int64_t src_h, int64_t *x, int64_t *y,
               int64_t *ox, int64_t *oy, int64_t *w, int64_t *h) {
  int64_t fw = f.width, fh = f.height;
  if (fw == 0 || fh == 0 || *w == 0 || *h == 0)
    return false;
  if (*x >= fw || *x + *w < 0 || *y >= fh || *y + *h < 0)
    return false;
  if (*x + src_w < 0 || *y + src_h < 0)
    return false;
  if (*ox >= src_w || *ox + *w < 0 || *oy >= src_h || *oy + *h < 0)
    return false;
  if (*ox < 0) {
    *x -= *ox;
    *w += *ox;
    *ox = 0;
  }
  if (*oy < 0) {
    *y -= *oy;
    *h += *oy;
    *oy = 0;
  }
  if (*x >= 0) {
    if (*w > fw - *x)
      *w = fw - *x;
  } else {
    *w += *x;
    *ox -= *x;
    *x = 0;
    if (*w > fw)
      *w = fw;
  }
  if (*ox + *w > src_w)
    *w = src_w - *ox;
  if (*y >= 0) {
    if (*h > fh - *y)
      *h = fh - *y;
  } else {
    *h += *y;
    *oy -= *y;
    *y = 0;
    if (*h > fh)
      *h = fh;
  }
  if (*oy + *h > src_h)
    *h = src_h - *oy;
  return *w > 0 && *h > 0;
}

vorn_err_t blit_from(struct vorn_video_mode_info *smi, void *sdata,
                     enum vorn_video_blit_operator oper, int x, int y, int offset_x,
                     int offset_y, unsigned width, unsigned height) {
  target_t *t = fb.render_target;
  if (!t)
    return no_target();
  if (!sdata)
    return vorn_error(VORN_ERR_BUG, "invalid argument given");
  int64_t x64 = x, y64 = y, ox = offset_x, oy = offset_y, w = width, h = height;
  frame_rect f = drawing_frame(t, &x64, &y64);
  if (!clip_blit(f, smi->width, smi->height, &x64, &y64, &ox, &oy, &w, &h))
    return VORN_ERR_NONE;
  int dx = (int)(f.x + x64), dy = (int)(f.y + y64);
  mark_dirty(dy, (unsigned)h);
  blit_info dst = {&t->mode_info, t->data};
  blit_info src = {smi, sdata};
  vorn_framebuf_dispatch_blit(&dst, &src, oper, dx, dy, (unsigned)w, (unsigned)h, (int)ox,
                              (int)oy);
  return VORN_ERR_NONE;
}

// Makes a target record over memory that it does not own.
vorn_err_t make_target(target_t **result, const mode_info_t *mode_info, void *ptr) {
  auto *t = (target_t *)vorn_zalloc(sizeof(target_t));
  if (!t)
    return vorn_errno;
  t->mode_info = *mode_info;
  t->viewport = {0, 0, mode_info->width, mode_info->height};
  t->region = {0, 0, mode_info->width, mode_info->height};
  t->data = ptr;
  *result = t;
  return VORN_ERR_NONE;
}

// pitch x height, refused when it overflows.
bool buffer_size(const mode_info_t *mi, vorn_size_t *size) {
  return !__builtin_mul_overflow((vorn_size_t)mi->pitch, (vorn_size_t)mi->height, size);
}

vorn_err_t update_copy(void) {
  target_t *t = fb.back_target;
  int first = fb.current_dirty.first, last = fb.current_dirty.last;
  if (last > (int)t->mode_info.height)
    last = (int)t->mode_info.height;
  if (first < 0)
    first = 0;
  if (first < last) {
    vorn_size_t off = (vorn_size_t)first * t->mode_info.pitch;
    memcpy((uint8_t *)fb.pages[0] + off, (uint8_t *)fb.offscreen_buffer + off,
           (vorn_size_t)(last - first) * t->mode_info.pitch);
  }
  empty_dirty(&fb.current_dirty);
  return VORN_ERR_NONE;
}

vorn_err_t update_pages(void) {
  target_t *t = fb.back_target;
  int first = fb.current_dirty.first < fb.previous_dirty.first ? fb.current_dirty.first
                                                               : fb.previous_dirty.first;
  int last = fb.current_dirty.last > fb.previous_dirty.last ? fb.current_dirty.last
                                                            : fb.previous_dirty.last;
  if (last > (int)t->mode_info.height)
    last = (int)t->mode_info.height;
  if (first < 0)
    first = 0;
  if (first < last) {
    vorn_size_t off = (vorn_size_t)first * t->mode_info.pitch;
    memcpy((uint8_t *)fb.pages[fb.render_page] + off, (uint8_t *)fb.offscreen_buffer + off,
           (vorn_size_t)(last - first) * t->mode_info.pitch);
  }
  fb.previous_dirty = fb.current_dirty;
  empty_dirty(&fb.current_dirty);
  int tmp = fb.displayed_page;
  fb.displayed_page = fb.render_page;
  fb.render_page = tmp;
  vorn_err_t err = fb.set_page(fb.displayed_page);
  if (err != VORN_ERR_NONE) {
    fb.render_page = fb.displayed_page;
    fb.displayed_page = tmp;
    return err;
  }
  return VORN_ERR_NONE;
}

bool double_buffering_allowed(uint32_t mode_type, uint32_t mode_mask) {
  return !((mode_mask & VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED) &&
           !(mode_type & VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED));
}

constexpr uint32_t buffered_bits =
    VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED | VORN_VIDEO_MODE_TYPE_UPDATING_SWAP;

vorn_err_t setup_page_flipping(struct vorn_video_mode_info *mi, void *page0,
                               vorn_framebuf_set_page_t set_page, void *page1) {
  vorn_size_t size;
  if (!buffer_size(mi, &size) || !page1)
    return vorn_error(VORN_ERR_OUT_OF_RANGE, "no second page");
  mi->mode_type |= buffered_bits;
  void *buf = vorn_malloc(size ? size : 1);
  if (!buf)
    return vorn_errno;
  vorn_err_t err = vorn_framebuf_create_render_target_from_pointer(&fb.back_target, mi, buf);
  if (err != VORN_ERR_NONE) {
    vorn_free(buf);
    return err;
  }
  fb.offscreen_buffer = buf;
  fb.pages[0] = page0;
  fb.pages[1] = page1;
  fb.render_target = fb.back_target;
  empty_dirty(&fb.current_dirty);
  empty_dirty(&fb.previous_dirty);
  fb.displayed_page = 0;
  fb.render_page = 1;
  fb.set_page = set_page;
  fb.update_screen = update_pages;
  err = set_page(0);
  if (err != VORN_ERR_NONE) {
    vorn_free(fb.back_target);
    vorn_free(buf);
    fb.back_target = fb.render_target = nullptr;
    fb.offscreen_buffer = nullptr;
    fb.set_page = nullptr;
    fb.update_screen = nullptr;
    return err;
  }
  return VORN_ERR_NONE;
}

vorn_err_t setup_copy_buffering(struct vorn_video_mode_info *mi, void *page0) {
  vorn_size_t size;
  if (!buffer_size(mi, &size))
    return vorn_error(VORN_ERR_OUT_OF_RANGE, "frame buffer too large");
  mi->mode_type |= buffered_bits;
  void *buf = vorn_zalloc(size ? size : 1);
  if (!buf)
    return vorn_errno;
  vorn_err_t err = make_target(&fb.back_target, mi, buf);
  if (err != VORN_ERR_NONE) {
    vorn_free(buf);
    return err;
  }
  fb.offscreen_buffer = buf;
  fb.pages[0] = page0;
  fb.render_target = fb.back_target;
  fb.displayed_page = fb.render_page = 0;
  empty_dirty(&fb.current_dirty);
  fb.update_screen = update_copy;
  return VORN_ERR_NONE;
}

}  // namespace

vorn_err_t vorn_framebuf_init(void) {
  vorn_free(fb.palette);
  fb.palette = nullptr;
  fb.palette_size = 0;
  fb.render_target = fb.back_target = nullptr;
  fb.set_page = nullptr;
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_fini(void) {
  vorn_free(fb.offscreen_buffer);
  vorn_free(fb.palette);
  vorn_free(fb.back_target);
  fb = framebuf_state{};
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_setup(uint32_t mode_type, uint32_t mode_mask,
                               struct vorn_video_mode_info *mode_info, void *page0_ptr,
                               vorn_framebuf_set_page_t set_page, void *page1_ptr) {
  if (!mode_info || !page0_ptr)
    return vorn_error(VORN_ERR_BUG, "invalid argument given");
  fb.update_screen = nullptr;
  fb.set_page = nullptr;
  if (set_page && double_buffering_allowed(mode_type, mode_mask)) {
    if (setup_page_flipping(mode_info, page0_ptr, set_page, page1_ptr) == VORN_ERR_NONE)
      return VORN_ERR_NONE;
    mode_info->mode_type &= ~buffered_bits;
    vorn_errno = VORN_ERR_NONE;
  }
  if (double_buffering_allowed(mode_type, mode_mask)) {
    if (setup_copy_buffering(mode_info, page0_ptr) == VORN_ERR_NONE)
      return VORN_ERR_NONE;
    mode_info->mode_type &= ~buffered_bits;
    vorn_errno = VORN_ERR_NONE;
  }
  mode_info->mode_type &= ~VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED;
  fb.pages[0] = page0_ptr;
  fb.displayed_page = fb.render_page = 0;
  vorn_err_t err =
      vorn_framebuf_create_render_target_from_pointer(&fb.back_target, mode_info, page0_ptr);
  fb.render_target = fb.back_target;
  return err;
}

vorn_err_t vorn_framebuf_get_info(struct vorn_video_mode_info *mode_info) {
  if (!fb.render_target)
    return no_target();
  *mode_info = fb.render_target->mode_info;
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_get_info_and_fini(struct vorn_video_mode_info *mode_info,
                                           void **framebuf) {
  if (!fb.back_target)
    return no_target();
  *mode_info = fb.back_target->mode_info;
  // The operating system gets page 0 shown.
  if (fb.set_page && fb.displayed_page != 0)
    VORN_TRY(fb.update_screen());
  *framebuf = fb.pages[fb.displayed_page];
  return vorn_framebuf_fini();
}

vorn_err_t vorn_framebuf_swap_buffers(void) {
  if (fb.update_screen && fb.back_target)
    return fb.update_screen();
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_set_palette(unsigned start, unsigned count,
                                     const struct vorn_video_palette_data *palette_data) {
  unsigned end;
  if (__builtin_add_overflow(start, count, &end) || end > 0x10000)
    return vorn_error(VORN_ERR_OUT_OF_RANGE, "palette too large");
  if (fb.palette_size < end) {
    auto *p = (struct vorn_video_palette_data *)vorn_realloc(fb.palette, end * sizeof(*fb.palette));
    if (!p) {
      vorn_err_t err = vorn_errno;
      (void)vorn_framebuf_fini();  // the state is dropped as a whole; err is the news
      return err;
    }
    memset(p + fb.palette_size, 0, (end - fb.palette_size) * sizeof(*p));
    fb.palette = p;
    fb.palette_size = end;
  }
  if (count)
    memcpy(fb.palette + start, palette_data, count * sizeof(*palette_data));
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_get_palette(unsigned start, unsigned count,
                                     struct vorn_video_palette_data *palette_data) {
  for (unsigned i = 0; i < count && (uint64_t)start + i < fb.palette_size; i++)
    palette_data[i] = fb.palette[start + i];
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_set_viewport(unsigned x, unsigned y, unsigned width, unsigned height) {
  target_t *t = fb.render_target;
  if (!t)
    return no_target();
  clip_to_target(t, &x, &y, &width, &height);
  t->viewport = {x, y, width, height};
  if (t->area_enabled)
    update_area(t);
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_get_viewport(unsigned *x, unsigned *y, unsigned *width,
                                      unsigned *height) {
  target_t *t = fb.render_target;
  if (!t)
    return no_target();
  if (x)
    *x = t->viewport.x;
  if (y)
    *y = t->viewport.y;
  if (width)
    *width = t->viewport.width;
  if (height)
    *height = t->viewport.height;
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_set_region(unsigned x, unsigned y, unsigned width, unsigned height) {
  target_t *t = fb.render_target;
  if (!t)
    return no_target();
  clip_to_target(t, &x, &y, &width, &height);
  t->region = {x, y, width, height};
  update_area(t);
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_get_region(unsigned *x, unsigned *y, unsigned *width,
                                    unsigned *height) {
  target_t *t = fb.render_target;
  if (!t)
    return no_target();
  if (x)
    *x = t->region.x;
  if (y)
    *y = t->region.y;
  if (width)
    *width = t->region.width;
  if (height)
    *height = t->region.height;
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_set_area_status(int area_status) {
  target_t *t = fb.render_target;
  if (!t)
    return no_target();
  t->area_enabled = area_status == 1;
  if (t->area_enabled)
    update_area(t);
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_get_area_status(int *area_status) {
  target_t *t = fb.render_target;
  if (!t)
    return no_target();
  *area_status = t->area_enabled ? 1 : 0;
  return VORN_ERR_NONE;
}

vorn_video_color_t vorn_framebuf_map_color(uint32_t color_name) {
  return fb.render_target ? map_color_for(&fb.render_target->mode_info, color_name) : 0;
}

vorn_video_color_t vorn_framebuf_map_rgb(uint8_t red, uint8_t green, uint8_t blue) {
  return fb.render_target ? map_rgb_for(&fb.render_target->mode_info, red, green, blue) : 0;
}

vorn_video_color_t vorn_framebuf_map_rgba(uint8_t red, uint8_t green, uint8_t blue,
                                          uint8_t alpha) {
  return fb.render_target ? map_rgba_for(&fb.render_target->mode_info, red, green, blue, alpha)
                          : 0;
}

vorn_err_t vorn_framebuf_unmap_color(vorn_video_color_t color, uint8_t *red, uint8_t *green,
                                     uint8_t *blue, uint8_t *alpha) {
  if (!fb.render_target)
    return no_target();
  unmap_for(&fb.render_target->mode_info, color, red, green, blue, alpha);
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_fill_rect(vorn_video_color_t color, int x, int y, unsigned width,
                                   unsigned height) {
  target_t *t = fb.render_target;
  if (!t)
    return no_target();
  int64_t x64 = x, y64 = y, w = width, h = height;
  frame_rect f = drawing_frame(t, &x64, &y64);
  if (f.width == 0 || f.height == 0 || x64 >= f.width || x64 + w < 0 || y64 >= f.height ||
      y64 + h < 0)
    return VORN_ERR_NONE;
  if (x64 < 0) {
    w += x64;
    x64 = 0;
  }
  if (y64 < 0) {
    h += y64;
    y64 = 0;
  }
  if (x64 + w > f.width)
    w = f.width - x64;
  if (y64 + h > f.height)
    h = f.height - y64;
  if (w <= 0 || h <= 0)
    return VORN_ERR_NONE;
  int dy = (int)(f.y + y64);
  mark_dirty(dy, (unsigned)h);
  blit_info dst = {&t->mode_info, t->data};
  vorn_framebuf_fill_dispatch(&dst, color, (int)(f.x + x64), dy, (unsigned)w, (unsigned)h);
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_blit_bitmap(struct vorn_video_bitmap *bitmap,
                                     enum vorn_video_blit_operator oper, int x, int y,
                                     int offset_x, int offset_y, unsigned width,
                                     unsigned height) {
  if (!bitmap)
    return vorn_error(VORN_ERR_BUG, "invalid argument given");
  return blit_from(&bitmap->mode_info, bitmap->data, oper, x, y, offset_x, offset_y, width,
                   height);
}

vorn_err_t vorn_framebuf_blit_render_target(struct vorn_framebuf_render_target *source,
                                            enum vorn_video_blit_operator oper, int x, int y,
                                            int offset_x, int offset_y, unsigned width,
                                            unsigned height) {
  if (!source)
    return vorn_error(VORN_ERR_BUG, "invalid argument given");
  return blit_from(&source->mode_info, source->data, oper, x, y, offset_x, offset_y, width,
                   height);
}

vorn_err_t vorn_framebuf_scroll(vorn_video_color_t color, int dx, int dy) {
  target_t *t = fb.render_target;
  if (!t)
    return no_target();
  if (dx == 0 && dy == 0)
    return VORN_ERR_NONE;
  const auto v = t->viewport;
  mark_dirty((int)v.y, v.height);
  int64_t adx = dx < 0 ? -(int64_t)dx : dx, ady = dy < 0 ? -(int64_t)dy : dy;
  if (adx < v.width && ady < v.height) {
    unsigned w = (unsigned)(v.width - adx), h = (unsigned)(v.height - ady);
    unsigned sx = v.x + (unsigned)(dx < 0 ? adx : 0), sy = v.y + (unsigned)(dy < 0 ? ady : 0);
    unsigned tx = v.x + (unsigned)(dx > 0 ? adx : 0), ty = v.y + (unsigned)(dy > 0 ? ady : 0);
    blit_info bi = {&t->mode_info, t->data};
    vorn_size_t row = (vorn_size_t)w * t->mode_info.bytes_per_pixel;
    // Rows are moved in the order that reads each before it is overwritten;
    // memmove takes care of the overlap inside a row and of the widest unit.
    bool forwards = dy < 0 || (dy == 0 && dx < 0);
    for (unsigned k = 0; k < h; k++) {
      unsigned j = forwards ? k : h - 1 - k;
      memmove(pixel_address(&bi, tx, ty + j), pixel_address(&bi, sx, sy + j), row);
    }
  }
  // The uncovered strips, in viewport coordinates.
  if (dy > 0)
    VORN_TRY(vorn_framebuf_fill_rect(color, 0, 0, v.width, (unsigned)(ady < v.height ? ady
                                                                                     : v.height)));
  else if (dy < 0) {
    unsigned n = (unsigned)(ady < v.height ? ady : v.height);
    VORN_TRY(vorn_framebuf_fill_rect(color, 0, (int)(v.height - n), v.width, n));
  }
  if (dx > 0)
    VORN_TRY(vorn_framebuf_fill_rect(color, 0, 0, (unsigned)(adx < v.width ? adx : v.width),
                                     v.height));
  else if (dx < 0) {
    unsigned n = (unsigned)(adx < v.width ? adx : v.width);
    VORN_TRY(vorn_framebuf_fill_rect(color, (int)(v.width - n), 0, n, v.height));
  }
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_create_render_target(struct vorn_framebuf_render_target **result,
                                              unsigned width, unsigned height,
                                              unsigned int mode_type) {
  if (!result || width == 0 || height == 0)
    return vorn_error(VORN_ERR_BUG, "invalid argument given");
  mode_info_t mi{};
  mi.width = width;
  mi.height = height;
  if (mode_type == (VORN_VIDEO_MODE_TYPE_INDEX_COLOR | VORN_VIDEO_MODE_TYPE_ALPHA)) {
    mi.mode_type = mode_type;
    mi.bpp = 8;
    mi.bytes_per_pixel = 1;
    mi.number_of_colors = 16;
    mi.blit_format = VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR_ALPHA;
  } else {
    mi.mode_type = VORN_VIDEO_MODE_TYPE_RGB | VORN_VIDEO_MODE_TYPE_ALPHA;
    mi.bpp = 32;
    mi.bytes_per_pixel = 4;
    mi.number_of_colors = fb.palette_size;
    mi.blit_format = VORN_VIDEO_BLIT_FORMAT_RGBA_8888;
    mi.red_mask_size = mi.green_mask_size = mi.blue_mask_size = mi.reserved_mask_size = 8;
    mi.red_field_pos = 0;
    mi.green_field_pos = 8;
    mi.blue_field_pos = 16;
    mi.reserved_field_pos = 24;
  }
  vorn_size_t size;
  if (__builtin_mul_overflow(width, mi.bytes_per_pixel, &mi.pitch) ||
      !buffer_size(&mi, &size))
    return vorn_error(VORN_ERR_OUT_OF_RANGE, "render target too large");
  void *data = vorn_malloc(size);
  if (!data)
    return vorn_errno;
  memset(data, mi.blit_format == VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR_ALPHA ? 0xf0 : 0, size);
  target_t *t;
  vorn_err_t err = make_target(&t, &mi, data);
  if (err != VORN_ERR_NONE) {
    vorn_free(data);
    return err;
  }
  t->is_allocated = 1;
  *result = t;
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_create_render_target_from_pointer(
    struct vorn_framebuf_render_target **result, const struct vorn_video_mode_info *mode_info,
    void *ptr) {
  if (!result || !mode_info || !ptr)
    return vorn_error(VORN_ERR_BUG, "invalid argument given");
  VORN_TRY(make_target(result, mode_info, ptr));
  vorn_size_t row = (vorn_size_t)mode_info->width * mode_info->bytes_per_pixel;
  if (mode_info->bpp == 1)
    row = ((vorn_size_t)mode_info->width * mode_info->height + 7) / 8;
  for (unsigned y = 0; y < (mode_info->bpp == 1 ? 1u : mode_info->height); y++)
    memset((uint8_t *)ptr + (vorn_size_t)y * mode_info->pitch, 0, row);
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_delete_render_target(struct vorn_framebuf_render_target *target) {
  if (!target)
    return VORN_ERR_NONE;
  if (target == fb.render_target)
    fb.render_target = fb.back_target;
  if (target == fb.back_target)
    fb.render_target = fb.back_target = nullptr;
  if (target->is_allocated)
    vorn_free(target->data);
  vorn_free(target);
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_set_active_render_target(struct vorn_framebuf_render_target *target) {
  if (target == VORN_VIDEO_RENDER_TARGET_DISPLAY) {
    fb.render_target = fb.back_target;
    return VORN_ERR_NONE;
  }
  if (!target->data)
    return vorn_error(VORN_ERR_BUG, "invalid render target given");
  fb.render_target = target;
  return VORN_ERR_NONE;
}

vorn_err_t vorn_framebuf_get_active_render_target(struct vorn_framebuf_render_target **target) {
  *target = fb.render_target == fb.back_target ? VORN_VIDEO_RENDER_TARGET_DISPLAY
                                               : fb.render_target;
  return VORN_ERR_NONE;
}

VORN_MOD_INIT(framebuf) {}

VORN_MOD_FINI(framebuf) {}
