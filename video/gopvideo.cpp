// SPDX-License-Identifier: GPL-3.0-or-later
// gopvideo ("EFI GOP driver"): the firmware's Graphics Output Protocol as a
// display adapter. Drawing goes to a 32-bit BGRA shadow buffer on the heap;
// swapping copies it to the firmware's frame buffer in the firmware's own
// pixel layout, or hands it to the protocol's Blt when the mode has no
// frame buffer (a "blit only" mode).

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

vorn_efi_guid_t gop_guid = VORN_EFI_GOP_GUID;
vorn_efi_guid_t edid_active_guid = VORN_EFI_EDID_ACTIVE_GUID;
vorn_efi_guid_t edid_discovered_guid = VORN_EFI_EDID_DISCOVERED_GUID;
const vorn_efi_guid_t apple_nvram_guid = VORN_EFI_APPLE_NVRAM_GUID;

struct gop_state {
  struct vorn_efi_gop *gop;
  vorn_efi_handle_t handle;
  bool have_restore_mode;
  uint32_t restore_mode;        // the firmware's mode before our first change
  uint32_t *shadow;             // width x height BGRA pixels, or null
  struct vorn_framebuf_render_target *target;
  struct vorn_video_mode_info mode_info;  // what drawing sees
  bool direct;                  // drawing into the firmware's frame buffer itself
  // Rows [dirty_first, dirty_last) of the shadow drawn since the last swap.
  unsigned dirty_first, dirty_last;
};
gop_state gs;

// Bits of a firmware mode: 32 for the byte layouts and blit-only modes; for
// bit masks the highest bit of their union plus one, provided that they do
// not overlap; 0 for anything else (unusable).
unsigned firmware_depth(const struct vorn_efi_gop_mode_info *mi) {
  switch (mi->pixel_format) {
    case VORN_EFI_GOT_RGBA8:
    case VORN_EFI_GOT_BGRA8:
    case VORN_EFI_GOT_BLT_ONLY:
      return 32;
    case VORN_EFI_GOT_BITMASK: {
      const auto &m = mi->pixel_bitmask;
      if ((m.r & m.g) || (m.r & m.b) || (m.r & m.a) || (m.g & m.b) || (m.g & m.a) ||
          (m.b & m.a))
        return 0;
      uint32_t all = m.r | m.g | m.b | m.a;
      if (!all)
        return 0;
      return 32 - (unsigned)__builtin_clz(all);
    }
    default:
      return 0;
  }
}

// The firmware's pixels are written through the frame buffer, except for
// blit-only modes and modes whose frame buffer is missing or too small for
// the rows the mode describes (those are drawn through Blt, which the
// firmware bounds itself).
bool has_frame_buffer(void) {
  const struct vorn_efi_gop_mode *m = gs.gop->mode;
  const struct vorn_efi_gop_mode_info *fi = m->info;
  if (fi->pixel_format == VORN_EFI_GOT_BLT_ONLY || m->fb_base == 0 ||
      fi->pixels_per_scanline < fi->width)
    return false;
  unsigned depth = firmware_depth(fi);
  uint64_t need = (uint64_t)fi->pixels_per_scanline * fi->height * ((depth + 7) / 8);
  return m->fb_size == 0 || m->fb_size >= need;
}

// Mask size and position of a contiguous mask (0, 0 for none).
void mask_field(uint32_t mask, uint32_t *size, uint32_t *pos) {
  if (!mask) {
    *size = *pos = 0;
    return;
  }
  *pos = (uint32_t)__builtin_ctz(mask);
  uint32_t n = 0;
  for (uint32_t m = mask >> *pos; m & 1; m >>= 1)
    n++;
  *size = n;
}

// The layout of a firmware mode's frame buffer as mode information.
void firmware_layout(const struct vorn_efi_gop_mode_info *fi, struct vorn_video_mode_info *mi) {
  *mi = {};
  mi->width = fi->width;
  mi->height = fi->height;
  mi->mode_type = VORN_VIDEO_MODE_TYPE_RGB;
  mi->number_of_colors = 256;
  switch (fi->pixel_format) {
    case VORN_EFI_GOT_RGBA8:
      mi->red_field_pos = 0, mi->green_field_pos = 8, mi->blue_field_pos = 16;
      mi->reserved_field_pos = 24;
      mi->red_mask_size = mi->green_mask_size = mi->blue_mask_size = 8;
      mi->reserved_mask_size = 8;
      mi->bpp = 32;
      break;
    case VORN_EFI_GOT_BITMASK:
      mask_field(fi->pixel_bitmask.r, &mi->red_mask_size, &mi->red_field_pos);
      mask_field(fi->pixel_bitmask.g, &mi->green_mask_size, &mi->green_field_pos);
      mask_field(fi->pixel_bitmask.b, &mi->blue_mask_size, &mi->blue_field_pos);
      mask_field(fi->pixel_bitmask.a, &mi->reserved_mask_size, &mi->reserved_field_pos);
      mi->bpp = firmware_depth(fi);
      break;
    default:
      mi->red_field_pos = 16, mi->green_field_pos = 8, mi->blue_field_pos = 0;
      mi->reserved_field_pos = 24;
      mi->red_mask_size = mi->green_mask_size = mi->blue_mask_size = 8;
      mi->reserved_mask_size = 8;
      mi->bpp = 32;
      break;
  }
  mi->bytes_per_pixel = (mi->bpp + 7) / 8;
  mi->pitch = fi->pixels_per_scanline * mi->bytes_per_pixel;
  mi->blit_format = vorn_video_get_blit_format(mi);
}

// Finds a usable EDID block: the firmware's EDID protocols on the screen's
// handle, then Apple's "agp-internal-edid" variable.
vorn_err_t read_edid(struct vorn_video_edid_info *out) {
  vorn_efi_guid_t *guids[] = {&edid_active_guid, &edid_discovered_guid};
  for (vorn_efi_guid_t *g : guids) {
    auto *p = (struct vorn_efi_edid_protocol *)vorn_efi_open_protocol(
        gs.handle, g, VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (p && p->edid && p->size_of_edid >= sizeof(*out)) {
      memcpy(out, p->edid, sizeof(*out));
      return VORN_ERR_NONE;
    }
  }
  vorn_errno = VORN_ERR_NONE;
  vorn_size_t size = 0;
  void *data = vorn_efi_get_variable("agp-internal-edid", &apple_nvram_guid, &size);
  if (data && size >= sizeof(*out)) {
    memcpy(out, data, sizeof(*out));
    vorn_free(data);
    return VORN_ERR_NONE;
  }
  vorn_free(data);
  return vorn_error(VORN_ERR_BAD_DEVICE, "EDID information not available");
}

vorn_err_t gop_get_edid(struct vorn_video_edid_info *edid_info) { return read_edid(edid_info); }

// The largest mode to choose automatically: the display's preferred one.
void auto_limit(unsigned *w, unsigned *h) {
  struct vorn_video_edid_info edid;
  *w = 800;
  *h = 600;
  unsigned pw, ph;
  if (read_edid(&edid) == VORN_ERR_NONE && vorn_video_edid_checksum(&edid) == VORN_ERR_NONE &&
      vorn_video_edid_preferred_mode(&edid, &pw, &ph) == VORN_ERR_NONE && pw <= 4095 &&
      ph <= 4095) {
    *w = pw;
    *h = ph;
  }
  vorn_errno = VORN_ERR_NONE;
}

bool size_matches(const struct vorn_efi_gop_mode_info *mi, unsigned width, unsigned height) {
  return (width == 0 && height == 0) || (mi->width == width && mi->height == height);
}

vorn_err_t gop_init(void) {
  gs.shadow = nullptr;
  gs.target = nullptr;
  return vorn_framebuf_init();
}

void release(void) {
  if (gs.target)
    (void)vorn_framebuf_delete_render_target(gs.target);  // ours, never fails
  gs.target = nullptr;
  vorn_free(gs.shadow);
  gs.shadow = nullptr;
}

vorn_err_t gop_fini(void) {
  release();
  return vorn_framebuf_fini();
}

// Notes rows y .. y + height - 1 of the display's viewport as drawn.
void mark_rows(int64_t y, uint64_t height) {
  vorn_video_mark_dirty_rows(gs.target, &gs.dirty_first, &gs.dirty_last, y, height);
}

using drawing = vorn_video_shadow_ops<mark_rows>;

// Copies the rows of the shadow drawn since the last swap to the screen, in
// the firmware's layout.
vorn_err_t gop_swap_buffers(void) {
  if (gs.direct || !gs.shadow)
    return VORN_ERR_NONE;
  const struct vorn_efi_gop_mode_info *fi = gs.gop->mode->info;
  unsigned w = gs.mode_info.width;
  unsigned first = gs.dirty_first, last = gs.dirty_last;
  if (last > gs.mode_info.height)
    last = gs.mode_info.height;
  gs.dirty_first = gs.mode_info.height;
  gs.dirty_last = 0;
  if (first >= last)
    return VORN_ERR_NONE;
  if (!has_frame_buffer()) {
    vorn_efi_status_t st =
        vorn_efi_call(gs.gop->blt, gs.gop, gs.shadow, (uint32_t)VORN_EFI_BLT_BUFFER_TO_VIDEO,
                      (vorn_efi_uintn_t)0, (vorn_efi_uintn_t)first, (vorn_efi_uintn_t)0,
                      (vorn_efi_uintn_t)first, (vorn_efi_uintn_t)w,
                      (vorn_efi_uintn_t)(last - first), (vorn_efi_uintn_t)w * 4);
    if (st != VORN_EFI_SUCCESS)
      return vorn_error(VORN_ERR_IO, "GOP Blt failed");
    return VORN_ERR_NONE;
  }
  struct vorn_video_mode_info fw;
  firmware_layout(fi, &fw);
  auto *base = (uint8_t *)(uintptr_t)gs.gop->mode->fb_base;
  for (unsigned y = first; y < last; y++) {
    const uint32_t *src = gs.shadow + (vorn_size_t)y * w;
    if (fi->pixel_format == VORN_EFI_GOT_BGRA8) {
      memcpy(base + (vorn_size_t)y * fw.pitch, src, (vorn_size_t)w * 4);
      continue;
    }
    uint8_t *row = base + (vorn_size_t)y * fw.pitch;
    for (unsigned x = 0; x < w; x++) {
      uint32_t p = src[x];
      uint8_t r = (uint8_t)(p >> 16), g = (uint8_t)(p >> 8), b = (uint8_t)p;
      uint32_t v;
      if (fi->pixel_format == VORN_EFI_GOT_RGBA8) {
        v = r | (uint32_t)g << 8 | (uint32_t)b << 16;
      } else {
        // Channels wider than 8 bits repeat their top bits below.
        auto chan = [](uint8_t c, uint32_t size, uint32_t pos) -> uint32_t {
          if (size == 0 || size > 16 || pos >= 32)
            return 0;
          uint32_t wide = size <= 8 ? (uint32_t)c >> (8 - size)
                                    : ((uint32_t)c << (size - 8)) | ((uint32_t)c >> (16 - size));
          return wide << pos;
        };
        v = chan(r, fw.red_mask_size, fw.red_field_pos) |
            chan(g, fw.green_mask_size, fw.green_field_pos) |
            chan(b, fw.blue_mask_size, fw.blue_field_pos);
      }
      // Little-endian, as many bytes as the layout's pixels take.
      uint8_t *out = row + (vorn_size_t)x * fw.bytes_per_pixel;
      for (unsigned k = 0; k < fw.bytes_per_pixel; k++)
        out[k] = (uint8_t)(v >> (8 * k));
    }
  }
  return VORN_ERR_NONE;
}

vorn_err_t gop_setup(unsigned width, unsigned height, uint32_t mode_type, uint32_t mode_mask) {
  unsigned depth = 0;
  if (mode_mask & VORN_VIDEO_MODE_TYPE_DEPTH_MASK)
    depth = (mode_type & VORN_VIDEO_MODE_TYPE_DEPTH_MASK) >> VORN_VIDEO_MODE_TYPE_DEPTH_POS;
  struct vorn_efi_gop_mode *m = gs.gop->mode;
  bool keep = m->info && firmware_depth(m->info) && size_matches(m->info, width, height) &&
              (depth == 0 || depth == firmware_depth(m->info));
  if (keep) {
    vorn_dprintf("video", "GOP: keeping mode %d\n", (int)m->mode);
  } else {
    unsigned lw = 0xffffffffu, lh = 0xffffffffu;
    if (width == 0 && height == 0)
      auto_limit(&lw, &lh);
    vorn_dprintf("video", "GOP: %d modes detected\n", (int)m->max_mode);
    bool found = false;
    uint32_t best = 0;
    uint64_t best_product = 0;
    for (uint32_t i = 0; i < m->max_mode; i++) {
      struct vorn_efi_gop_mode_info *info = nullptr;
      vorn_efi_uintn_t size = 0;
      if (vorn_efi_call(gs.gop->query_mode, gs.gop, i, &size, &info) != VORN_EFI_SUCCESS ||
          !info)
        continue;
      struct vorn_efi_gop_mode_info mi = {};
      memcpy(&mi, info, size < sizeof(mi) ? size : sizeof(mi));
      (void)vorn_efi_call(vorn_efi_bs()->free_pool, info);  // the firmware's pool; nothing to do if it fails
      vorn_dprintf("video", "GOP: mode %d: %dx%d\n", (int)i, (int)mi.width, (int)mi.height);
      if (mi.width > lw || mi.height > lh) {
        vorn_dprintf("video", "GOP: mode %d: too large\n", (int)i);
        continue;
      }
      unsigned d = firmware_depth(&mi);
      if (!d) {
        vorn_dprintf("video", "GOP: mode %d: incompatible pixel mode\n", (int)i);
        continue;
      }
      if (!size_matches(&mi, width, height) || (depth && depth != d)) {
        vorn_dprintf("video", "GOP: mode %d: rejected\n", (int)i);
        continue;
      }
      uint64_t product = (uint64_t)mi.width * mi.height * d;
      if (!found || product > best_product) {
        found = true;
        best = i;
        best_product = product;
      }
    }
    if (!found) {
      vorn_dprintf("video", "GOP: no mode found\n");
      return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "no matching mode found");
    }
    if (best != m->mode) {
      uint32_t before = m->mode;
      if (vorn_efi_call(gs.gop->set_mode, gs.gop, best) != VORN_EFI_SUCCESS)
        return vorn_error(VORN_ERR_BAD_DEVICE, "couldn't set mode %d", (int)best);
      if (!gs.have_restore_mode) {
        gs.have_restore_mode = true;
        gs.restore_mode = before;
      }
    }
  }

  const struct vorn_efi_gop_mode_info *fi = gs.gop->mode->info;
  if (!fi || fi->width == 0 || fi->height == 0 || fi->width > 0x4000 || fi->height > 0x4000)
    return vorn_error(VORN_ERR_BAD_DEVICE, "invalid GOP mode");
  struct vorn_video_mode_info &mi = gs.mode_info;
  mi = {};
  mi.width = fi->width;
  mi.height = fi->height;
  // The depth bits carry the screen's own depth, the one a mode list names.
  uint32_t screen_depth = (uint32_t)firmware_depth(fi) << VORN_VIDEO_MODE_TYPE_DEPTH_POS;
  mi.mode_type = VORN_VIDEO_MODE_TYPE_RGB | VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED |
                 VORN_VIDEO_MODE_TYPE_UPDATING_SWAP | screen_depth;
  mi.bpp = 32;
  mi.bytes_per_pixel = 4;
  mi.pitch = fi->width * 4;
  mi.number_of_colors = 256;
  mi.red_mask_size = mi.green_mask_size = mi.blue_mask_size = mi.reserved_mask_size = 8;
  mi.red_field_pos = 16;
  mi.green_field_pos = 8;
  mi.blue_field_pos = 0;
  mi.reserved_field_pos = 24;
  mi.mode_number = gs.gop->mode->mode;
  mi.blit_format = vorn_video_get_blit_format(&mi);

  release();
  gs.direct = false;
  gs.shadow = (uint32_t *)vorn_malloc((vorn_size_t)mi.width * mi.height * 4);
  void *buffer = gs.shadow;
  if (!gs.shadow) {
    vorn_dprintf("video", "GOP: couldn't allocate shadow\n");
    vorn_errno = VORN_ERR_NONE;
    if (!has_frame_buffer())
      return vorn_error(VORN_ERR_OUT_OF_MEMORY, "no memory for the screen's off-screen buffer");
    // Straight into the frame buffer, in its own layout.
    firmware_layout(fi, &mi);
    mi.mode_type |= screen_depth;
    gs.direct = true;
    buffer = (void *)(uintptr_t)gs.gop->mode->fb_base;
  }
  if (vorn_framebuf_create_render_target_from_pointer(&gs.target, &mi, buffer) !=
      VORN_ERR_NONE) {
    vorn_dprintf("video", "GOP: Couldn't create FB target\n");
    release();
    return vorn_errno;
  }
  if (vorn_framebuf_set_active_render_target(gs.target) != VORN_ERR_NONE) {
    vorn_dprintf("video", "GOP: Couldn't set FB target\n");
    release();
    return vorn_errno;
  }
  if (vorn_framebuf_set_palette(0, VORN_FRAMEBUF_CONSOLE_COLORS, vorn_framebufstd_colors) !=
      VORN_ERR_NONE) {
    vorn_dprintf("video", "GOP: Couldn't set palette\n");
    gs.target = nullptr;  // the renderer dropped its state with the palette
    release();
    return vorn_errno;
  }
  // The screen starts as the cleared shadow shows it.
  gs.dirty_first = 0;
  gs.dirty_last = mi.height;
  VORN_TRY(gop_swap_buffers());
  vorn_dprintf("video", "GOP: Success\n");
  return VORN_ERR_NONE;
}

vorn_err_t gop_get_info(struct vorn_video_mode_info *mode_info) {
  return vorn_framebuf_get_info(mode_info);
}

vorn_err_t gop_get_info_and_fini(struct vorn_video_mode_info *mode_info, void **framebuf) {
  if (!has_frame_buffer()) {
    // A blit-only screen has no memory an operating system could draw to.
    return vorn_error(VORN_ERR_BAD_DEVICE, "the video mode has no frame buffer");
  }
  VORN_TRY(gop_swap_buffers());
  firmware_layout(gs.gop->mode->info, mode_info);
  *framebuf = (void *)(uintptr_t)gs.gop->mode->fb_base;
  return gop_fini();
}

vorn_err_t gop_set_active_render_target(struct vorn_framebuf_render_target *target) {
  // The display is our target over the shadow, not the renderer's own.
  return vorn_framebuf_set_active_render_target(
      target == VORN_VIDEO_RENDER_TARGET_DISPLAY ? gs.target : target);
}

vorn_err_t gop_get_active_render_target(struct vorn_framebuf_render_target **target) {
  VORN_TRY(vorn_framebuf_get_active_render_target(target));
  if (*target == gs.target)
    *target = VORN_VIDEO_RENDER_TARGET_DISPLAY;
  return VORN_ERR_NONE;
}

void gop_iterate(int (*hook)(const struct vorn_video_mode_info *info, void *hook_arg),
                 void *hook_arg) {
  for (uint32_t i = 0; i < gs.gop->mode->max_mode; i++) {
    struct vorn_efi_gop_mode_info *info = nullptr;
    vorn_efi_uintn_t size = 0;
    if (vorn_efi_call(gs.gop->query_mode, gs.gop, i, &size, &info) != VORN_EFI_SUCCESS || !info)
      continue;
    struct vorn_efi_gop_mode_info fi = {};
    memcpy(&fi, info, size < sizeof(fi) ? size : sizeof(fi));
    (void)vorn_efi_call(vorn_efi_bs()->free_pool, info);  // the firmware's pool
    struct vorn_video_mode_info mi;
    firmware_layout(&fi, &mi);
    mi.mode_number = i;
    if (!firmware_depth(&fi))
      mi.bpp = 0;
    if (hook(&mi, hook_arg))
      return;
  }
}

struct vorn_video_adapter gop_adapter = {
    .next = nullptr,
    .prev = nullptr,
    .name = "EFI GOP driver",
    .id = VORN_VIDEO_DRIVER_EFI_GOP,
    .priority = 10,
    .init = gop_init,
    .fini = gop_fini,
    .setup = gop_setup,
    .get_info = gop_get_info,
    .get_info_and_fini = gop_get_info_and_fini,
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
    .swap_buffers = gop_swap_buffers,
    .create_render_target = vorn_framebuf_create_render_target,
    .delete_render_target = vorn_framebuf_delete_render_target,
    .set_active_render_target = gop_set_active_render_target,
    .get_active_render_target = gop_get_active_render_target,
    .get_edid = gop_get_edid,
    .iterate = gop_iterate,
};

bool registered;

// The first handle whose current mode is usable.
bool find_gop(void) {
  vorn_efi_uintn_t n = 0;
  vorn_efi_handle_t *handles =
      vorn_efi_locate_handle(VORN_EFI_BY_PROTOCOL, &gop_guid, nullptr, &n);
  if (!handles || n == 0) {
    vorn_free(handles);
    vorn_errno = VORN_ERR_NONE;
    vorn_dprintf("video", "GOP: no handles\n");
    return false;
  }
  bool found = false;
  for (vorn_efi_uintn_t i = 0; i < n && !found; i++) {
    auto *gop = (struct vorn_efi_gop *)vorn_efi_open_protocol(handles[i], &gop_guid,
                                                              VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    if (!gop || !gop->mode || !gop->mode->info || !firmware_depth(gop->mode->info))
      continue;
    gs.gop = gop;
    gs.handle = handles[i];
    found = true;
  }
  vorn_free(handles);
  vorn_errno = VORN_ERR_NONE;
  vorn_dprintf("video", found ? "GOP: found usable mode\n" : "GOP: no usable mode\n");
  return found;
}

}  // namespace

VORN_MOD_INIT(gopvideo) {
  gs = gop_state{};
  if (find_gop()) {
    vorn_video_register(&gop_adapter);
    registered = true;
  }
}

VORN_MOD_FINI(gopvideo) {
  if (!registered)
    return;
  vorn_video_unregister(&gop_adapter);
  registered = false;
  if (gs.have_restore_mode && gs.gop)
    (void)vorn_efi_call(gs.gop->set_mode, gs.gop, gs.restore_mode);  // best effort on unload
  gs = gop_state{};
}
