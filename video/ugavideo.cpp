// SPDX-License-Identifier: GPL-3.0-or-later
// ugavideo ("EFI UGA driver"): the UGA Draw protocol of older firmware as a
// display adapter. UGA has no frame buffer to write to and cannot list its
// modes: drawing goes to a 32-bit BGRA shadow buffer, and a swap hands the
// rows drawn since the last one to the protocol's Blt. A mode of a given
// size is asked for with SetMode at 32 bits; "auto" keeps the firmware's.

#include <vorn/mod/framebuf.h>
#include <vorn/mod/video.h>
#include <vorn/efi/efi.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>

#include "video/efi_graphics.h"
#include "video/dirty_rows.h"

namespace {

vorn_efi_guid_t uga_guid = VORN_EFI_UGA_DRAW_GUID;

struct uga_state {
  struct vorn_efi_uga_draw *uga;
  uint32_t *shadow;
  struct vorn_framebuf_render_target *target;
  struct vorn_video_mode_info mode_info;
  unsigned dirty_first, dirty_last;
};
uga_state us;

bool current_mode(uint32_t *w, uint32_t *h, uint32_t *depth) {
  uint32_t refresh = 0;
  return vorn_efi_call(us.uga->get_mode, us.uga, w, h, depth, &refresh) == VORN_EFI_SUCCESS;
}

void release(void) {
  if (us.target)
    (void)vorn_framebuf_delete_render_target(us.target);  // ours, never fails
  us.target = nullptr;
  vorn_free(us.shadow);
  us.shadow = nullptr;
}

vorn_err_t uga_init(void) {
  release();
  return vorn_framebuf_init();
}

vorn_err_t uga_fini(void) {
  release();
  return vorn_framebuf_fini();
}

// Notes rows y .. y + height - 1 of the display's viewport as drawn.
void mark_rows(int64_t y, uint64_t height) {
  vorn_video_mark_dirty_rows(us.target, &us.dirty_first, &us.dirty_last, y, height);
}

using drawing = vorn_video_shadow_ops<mark_rows>;

vorn_err_t uga_swap_buffers(void) {
  if (!us.shadow)
    return VORN_ERR_NONE;
  unsigned first = us.dirty_first, last = us.dirty_last, w = us.mode_info.width;
  if (last > us.mode_info.height)
    last = us.mode_info.height;
  us.dirty_first = us.mode_info.height;
  us.dirty_last = 0;
  if (first >= last)
    return VORN_ERR_NONE;
  vorn_efi_status_t st = vorn_efi_call(
      us.uga->blt, us.uga, us.shadow, (uint32_t)VORN_EFI_UGA_BLT_BUFFER_TO_VIDEO,
      (vorn_efi_uintn_t)0, (vorn_efi_uintn_t)first, (vorn_efi_uintn_t)0,
      (vorn_efi_uintn_t)first, (vorn_efi_uintn_t)w, (vorn_efi_uintn_t)(last - first),
      (vorn_efi_uintn_t)w * 4);
  if (st != VORN_EFI_SUCCESS)
    return vorn_error(VORN_ERR_IO, "UGA Blt failed");
  return VORN_ERR_NONE;
}

vorn_err_t uga_setup(unsigned width, unsigned height, uint32_t mode_type, uint32_t mode_mask) {
  if (mode_mask & VORN_VIDEO_MODE_TYPE_DEPTH_MASK) {
    unsigned depth =
        (mode_type & VORN_VIDEO_MODE_TYPE_DEPTH_MASK) >> VORN_VIDEO_MODE_TYPE_DEPTH_POS;
    if (depth != 32)
      return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "no matching mode found");
  }
  uint32_t cw = 0, ch = 0, cd = 0;
  if (!current_mode(&cw, &ch, &cd))
    return vorn_error(VORN_ERR_BAD_DEVICE, "UGA GetMode failed");
  if (!(width == 0 && height == 0) && (width != cw || height != ch || cd != 32)) {
    if (vorn_efi_call(us.uga->set_mode, us.uga, (uint32_t)width, (uint32_t)height, (uint32_t)32,
                      (uint32_t)60) != VORN_EFI_SUCCESS)
      return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "no matching mode found");
    cw = width;
    ch = height;
  }
  if (cw == 0 || ch == 0 || cw > 0x4000 || ch > 0x4000)
    return vorn_error(VORN_ERR_BAD_DEVICE, "invalid UGA mode");

  struct vorn_video_mode_info &mi = us.mode_info;
  mi = {};
  mi.width = cw;
  mi.height = ch;
  mi.mode_type = VORN_VIDEO_MODE_TYPE_RGB | VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED |
                 VORN_VIDEO_MODE_TYPE_UPDATING_SWAP | (32u << VORN_VIDEO_MODE_TYPE_DEPTH_POS);
  mi.bpp = 32;
  mi.bytes_per_pixel = 4;
  mi.pitch = cw * 4;
  mi.number_of_colors = 256;
  mi.red_mask_size = mi.green_mask_size = mi.blue_mask_size = mi.reserved_mask_size = 8;
  mi.red_field_pos = 16;
  mi.green_field_pos = 8;
  mi.blue_field_pos = 0;
  mi.reserved_field_pos = 24;
  mi.blit_format = vorn_video_get_blit_format(&mi);

  release();
  us.shadow = (uint32_t *)vorn_malloc((vorn_size_t)cw * ch * 4);
  if (!us.shadow)
    return vorn_errno;
  if (vorn_framebuf_create_render_target_from_pointer(&us.target, &mi, us.shadow) !=
          VORN_ERR_NONE ||
      vorn_framebuf_set_active_render_target(us.target) != VORN_ERR_NONE) {
    release();
    return vorn_errno;
  }
  if (vorn_framebuf_set_palette(0, VORN_FRAMEBUF_CONSOLE_COLORS, vorn_framebufstd_colors) !=
      VORN_ERR_NONE) {
    us.target = nullptr;  // the renderer dropped its state with the palette
    release();
    return vorn_errno;
  }
  us.dirty_first = 0;
  us.dirty_last = ch;
  return uga_swap_buffers();
}

vorn_err_t uga_get_info_and_fini(struct vorn_video_mode_info *, void **) {
  // No memory an operating system could draw to.
  return vorn_error(VORN_ERR_BAD_DEVICE, "the video mode has no frame buffer");
}

vorn_err_t uga_set_active_render_target(struct vorn_framebuf_render_target *target) {
  return vorn_framebuf_set_active_render_target(
      target == VORN_VIDEO_RENDER_TARGET_DISPLAY ? us.target : target);
}

vorn_err_t uga_get_active_render_target(struct vorn_framebuf_render_target **target) {
  VORN_TRY(vorn_framebuf_get_active_render_target(target));
  if (*target == us.target)
    *target = VORN_VIDEO_RENDER_TARGET_DISPLAY;
  return VORN_ERR_NONE;
}

// UGA cannot list its modes: the current one is all there is to show.
void uga_iterate(int (*hook)(const struct vorn_video_mode_info *info, void *hook_arg),
                 void *hook_arg) {
  uint32_t w, h, d;
  if (!current_mode(&w, &h, &d))
    return;
  struct vorn_video_mode_info mi = {};
  mi.width = w;
  mi.height = h;
  mi.mode_type = VORN_VIDEO_MODE_TYPE_RGB;
  mi.bpp = d;
  mi.bytes_per_pixel = (d + 7) / 8;
  mi.pitch = w * mi.bytes_per_pixel;
  mi.red_mask_size = mi.green_mask_size = mi.blue_mask_size = mi.reserved_mask_size = 8;
  mi.red_field_pos = 16;
  mi.green_field_pos = 8;
  mi.reserved_field_pos = 24;
  mi.blit_format = vorn_video_get_blit_format(&mi);
  (void)hook(&mi, hook_arg);  // one mode: nothing follows either way
}

struct vorn_video_adapter uga_adapter = {
    .next = nullptr,
    .prev = nullptr,
    .name = "EFI UGA driver",
    .id = VORN_VIDEO_DRIVER_EFI_UGA,
    .priority = 8,
    .init = uga_init,
    .fini = uga_fini,
    .setup = uga_setup,
    .get_info = vorn_framebuf_get_info,
    .get_info_and_fini = uga_get_info_and_fini,
    .set_palette = vorn_framebuf_set_palette,
    .get_palette = vorn_framebuf_get_palette,
    .set_viewport = vorn_framebuf_set_viewport,
    .get_viewport = vorn_framebuf_get_viewport,
    .set_region = vorn_framebuf_set_region,
    .get_region = vorn_framebuf_get_region,
    .set_area_status = vorn_framebuf_set_area_status,
    .get_area_status = vorn_framebuf_get_area_status,
    .map_color = vorn_framebuf_map_color,
    .map_rgb = vorn_framebuf_map_rgb,
    .map_rgba = vorn_framebuf_map_rgba,
    .unmap_color = vorn_framebuf_unmap_color,
    .fill_rect = drawing::fill_rect,
    .blit_bitmap = drawing::blit_bitmap,
    .blit_render_target = drawing::blit_render_target,
    .scroll = drawing::scroll,
    .swap_buffers = uga_swap_buffers,
    .create_render_target = vorn_framebuf_create_render_target,
    .delete_render_target = vorn_framebuf_delete_render_target,
    .set_active_render_target = uga_set_active_render_target,
    .get_active_render_target = uga_get_active_render_target,
    .get_edid = nullptr,
    .iterate = uga_iterate,
};

bool registered;

}  // namespace

VORN_MOD_INIT(ugavideo) {
  us = uga_state{};
  us.uga = (struct vorn_efi_uga_draw *)vorn_efi_locate_protocol(&uga_guid, nullptr);
  vorn_errno = VORN_ERR_NONE;
  uint32_t w, h, d;
  if (!us.uga || !current_mode(&w, &h, &d)) {
    vorn_dprintf("video", "UGA: no usable screen\n");
    return;
  }
  vorn_video_register(&uga_adapter);
  registered = true;
}

VORN_MOD_FINI(ugavideo) {
  if (registered)
    vorn_video_unregister(&uga_adapter);
  registered = false;
  us = uga_state{};
}
