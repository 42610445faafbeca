// SPDX-License-Identifier: GPL-3.0-or-later
// video: the registered display adapters, the choice of a mode from a
// mode-list string, and the drawing entry points, which forward to the active
// adapter. Without an active adapter the system is in text mode and every
// drawing call fails with "no video mode activated".

#include <vorn/mod/video.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>

vorn_video_adapter_t vorn_video_adapter_list;
vorn_video_adapter_t vorn_video_adapter_active;

namespace {

vorn_err_t no_mode(void) {
  return vorn_error(VORN_ERR_BAD_DEVICE, "no video mode activated");
}

// A request (mask, value) accepts a mode type when the masked bits agree.
bool type_matches(uint32_t type, uint32_t mask, uint32_t value) {
  return (type & mask) == (value & mask);
}

// Finalises the active adapter; its error is of no interest to the caller,
// which is about to choose another mode.
void drop_active(void) {
  if (!vorn_video_adapter_active)
    return;
  if (vorn_video_adapter_active->fini)
    (void)vorn_video_adapter_active->fini();  // leaving the mode regardless
  vorn_video_adapter_active = nullptr;
  vorn_errno = VORN_ERR_NONE;
}

// Whether the active mode (or text mode) already satisfies the request.
bool keep_current(uint32_t mask, uint32_t value) {
  if (!vorn_video_adapter_active)
    return !((mask & VORN_VIDEO_MODE_TYPE_PURE_TEXT) && !(value & VORN_VIDEO_MODE_TYPE_PURE_TEXT));
  struct vorn_video_mode_info info;
  if (vorn_video_adapter_active->get_info(&info) != VORN_ERR_NONE) {
    vorn_errno = VORN_ERR_NONE;
    return false;
  }
  return type_matches(info.mode_type, mask, value);
}

// Tries every adapter, in priority order, for one mode.
bool try_adapters(unsigned width, unsigned height, uint32_t mask, uint32_t value) {
  for (vorn_video_adapter_t a = vorn_video_adapter_list; a; a = a->next) {
    if (a->init && a->init() != VORN_ERR_NONE) {
      vorn_errno = VORN_ERR_NONE;
      continue;
    }
    struct vorn_video_mode_info info;
    if (a->setup(width, height, value, mask) == VORN_ERR_NONE &&
        a->get_info(&info) == VORN_ERR_NONE) {
      uint32_t type = info.mode_type;
      // A graphics mode must not be refused by the mask; a pure-text result
      // only where the request allows text.
      bool text = type & VORN_VIDEO_MODE_TYPE_PURE_TEXT;
      bool ok = text ? type_matches(type, mask, value)
                     : type_matches(type, mask & ~VORN_VIDEO_MODE_TYPE_PURE_TEXT, value);
      if (ok) {
        vorn_video_adapter_active = a;
        return true;
      }
    }
    vorn_errno = VORN_ERR_NONE;
    if (a->fini)
      (void)a->fini();  // the adapter did not give us a mode; leave it
    vorn_errno = VORN_ERR_NONE;
  }
  return false;
}

bool is_sep(char c) { return c == ',' || c == ';'; }

}  // namespace

void vorn_video_register(vorn_video_adapter_t adapter) {
  vorn_video_adapter_t *p = &vorn_video_adapter_list;
  while (*p && (*p)->priority > adapter->priority)
    p = &(*p)->next;
  adapter->next = *p;
  adapter->prev = p;
  if (*p)
    (*p)->prev = &adapter->next;
  *p = adapter;
}

void vorn_video_unregister(vorn_video_adapter_t adapter) {
  if (adapter == vorn_video_adapter_active)
    drop_active();
  if (!adapter->prev)
    return;
  *adapter->prev = adapter->next;
  if (adapter->next)
    adapter->next->prev = adapter->prev;
  adapter->next = nullptr;
  adapter->prev = nullptr;
}

enum vorn_video_blit_format vorn_video_get_blit_format(
    const struct vorn_video_mode_info *mi) {
  if ((mi->mode_type & VORN_VIDEO_MODE_TYPE_1BIT_BITMAP) || mi->bpp == 1)
    return VORN_VIDEO_BLIT_FORMAT_1BIT_PACKED;
  if (mi->mode_type & VORN_VIDEO_MODE_TYPE_INDEX_COLOR) {
    if (mi->bpp <= 8)
      return VORN_VIDEO_BLIT_FORMAT_INDEXCOLOR;
  }
  bool rgb888 = mi->red_mask_size == 8 && mi->green_mask_size == 8 && mi->blue_mask_size == 8 &&
                mi->green_field_pos == 8;
  if (mi->bpp == 32 && rgb888) {
    if (mi->red_field_pos == 0 && mi->blue_field_pos == 16)
      return VORN_VIDEO_BLIT_FORMAT_RGBA_8888;
    if (mi->red_field_pos == 16 && mi->blue_field_pos == 0)
      return VORN_VIDEO_BLIT_FORMAT_BGRA_8888;
  }
  if (mi->bpp == 24 && rgb888) {
    if (mi->red_field_pos == 0 && mi->blue_field_pos == 16)
      return VORN_VIDEO_BLIT_FORMAT_RGB_888;
    if (mi->red_field_pos == 16 && mi->blue_field_pos == 0)
      return VORN_VIDEO_BLIT_FORMAT_BGR_888;
  }
  if (mi->bpp == 16 && mi->red_mask_size == 5 && mi->green_mask_size == 6 &&
      mi->blue_mask_size == 5 && mi->green_field_pos == 5) {
    if (mi->red_field_pos == 0 && mi->blue_field_pos == 11)
      return VORN_VIDEO_BLIT_FORMAT_RGB_565;
    if (mi->red_field_pos == 11 && mi->blue_field_pos == 0)
      return VORN_VIDEO_BLIT_FORMAT_BGR_565;
  }
  return mi->reserved_mask_size ? VORN_VIDEO_BLIT_FORMAT_RGBA : VORN_VIDEO_BLIT_FORMAT_RGB;
}

vorn_err_t vorn_video_set_mode(const char *modestring, uint32_t modemask, uint32_t modevalue) {
  if (vorn_video_adapter_active && vorn_video_adapter_active->id == VORN_VIDEO_DRIVER_KEEP_ALWAYS)
    return VORN_ERR_NONE;
  if (!modestring)
    modestring = "auto";
  char *list = vorn_strdup(modestring);
  if (!list)
    return vorn_errno;
  struct list_owner {
    char *p;
    ~list_owner() { vorn_free(p); }
  } owner{list};

  char *cur = list;
  if (vorn_strncmp(list, "keep", 4) == 0 && (list[4] == 0 || is_sep(list[4]))) {
    if (keep_current(modemask, modevalue))
      return VORN_ERR_NONE;
    if (list[4] == 0)
      return vorn_error(VORN_ERR_BAD_ARGUMENT, "no suitable video mode found");
    cur = list + 5;
  }

  drop_active();

  bool text_excluded =
      (modemask & VORN_VIDEO_MODE_TYPE_PURE_TEXT) && !(modevalue & VORN_VIDEO_MODE_TYPE_PURE_TEXT);
  while (*cur) {
    while (vorn_isspace(*cur))
      cur++;
    char *end = cur;
    while (*end && !is_sep(*end))
      end++;
    char saved = *end;
    *end = 0;
    char *entry = cur;
    cur = saved ? end + 1 : end;
    if (*entry == 0)
      continue;

    unsigned width = 0, height = 0;
    uint32_t mask = modemask, value = modevalue;
    if (vorn_strcmp(entry, "text") == 0) {
      if (text_excluded)
        continue;
      return VORN_ERR_NONE;
    }
    if (vorn_strcmp(entry, "auto") != 0) {
      const char *p = entry;
      unsigned long long v[3] = {0, 0, 0};
      int n = 0;
      bool bad = false;
      for (;;) {
        const char *e;
        vorn_errno = VORN_ERR_NONE;
        v[n] = vorn_strtoull(p, &e, 0);
        if (e == p || vorn_errno != VORN_ERR_NONE || v[n] > 0xffffffffULL) {
          bad = true;
          break;
        }
        n++;
        p = e;
        if (*p == 0)
          break;
        if (*p != 'x' || n == 3) {
          bad = true;
          break;
        }
        p++;
      }
      if (bad || n < 2) {
        vorn_errno = VORN_ERR_NONE;
        return vorn_error(VORN_ERR_BAD_ARGUMENT, "invalid video mode specification `%s'", entry);
      }
      width = (unsigned)v[0];
      height = (unsigned)v[1];
      if (n == 3) {
        if (v[2] > 0xff)
          return vorn_error(VORN_ERR_BAD_ARGUMENT, "invalid video mode specification `%s'",
                            entry);
        uint32_t depth = (uint32_t)v[2];
        if ((modemask & VORN_VIDEO_MODE_TYPE_DEPTH_MASK) &&
            ((modevalue & VORN_VIDEO_MODE_TYPE_DEPTH_MASK) >> VORN_VIDEO_MODE_TYPE_DEPTH_POS) !=
                depth)
          continue;
        value = (value & ~VORN_VIDEO_MODE_TYPE_DEPTH_MASK) |
                (depth << VORN_VIDEO_MODE_TYPE_DEPTH_POS);
        mask |= VORN_VIDEO_MODE_TYPE_DEPTH_MASK;
      }
    }
    if (try_adapters(width, height, mask, value))
      return VORN_ERR_NONE;
  }
  return vorn_error(VORN_ERR_BAD_ARGUMENT, "no suitable video mode found");
}

vorn_err_t vorn_video_restore(void) {
  if (vorn_video_adapter_active) {
    vorn_video_adapter_t a = vorn_video_adapter_active;
    vorn_video_adapter_active = nullptr;
    if (a->fini)
      return a->fini();
  }
  return VORN_ERR_NONE;
}

vorn_err_t vorn_video_get_info_and_fini(struct vorn_video_mode_info *mode_info, void **framebuf) {
  if (!vorn_video_adapter_active)
    return no_mode();
  vorn_video_adapter_t a = vorn_video_adapter_active;
  vorn_err_t err = a->get_info_and_fini(mode_info, framebuf);
  if (err != VORN_ERR_NONE) {
    vorn_video_adapter_active = nullptr;
    return err;
  }
  vorn_video_adapter_active = nullptr;
  return VORN_ERR_NONE;
}

int vorn_video_get_driver_id(void) {
  return vorn_video_adapter_active ? vorn_video_adapter_active->id : VORN_VIDEO_DRIVER_NONE;
}

// The forwarding entry points.
#define VORN_VIDEO_FORWARD(op, ...)           \
  do {                                        \
    if (!vorn_video_adapter_active)           \
      return no_mode();                       \
    return vorn_video_adapter_active->op(__VA_ARGS__); \
  } while (0)

vorn_err_t vorn_video_get_info(struct vorn_video_mode_info *mode_info) {
  VORN_VIDEO_FORWARD(get_info, mode_info);
}
vorn_err_t vorn_video_set_palette(unsigned start, unsigned count,
                                  const struct vorn_video_palette_data *palette_data) {
  VORN_VIDEO_FORWARD(set_palette, start, count, palette_data);
}
vorn_err_t vorn_video_get_palette(unsigned start, unsigned count,
                                  struct vorn_video_palette_data *palette_data) {
  VORN_VIDEO_FORWARD(get_palette, start, count, palette_data);
}
vorn_err_t vorn_video_set_viewport(unsigned x, unsigned y, unsigned width, unsigned height) {
  VORN_VIDEO_FORWARD(set_viewport, x, y, width, height);
}
vorn_err_t vorn_video_get_viewport(unsigned *x, unsigned *y, unsigned *width, unsigned *height) {
  VORN_VIDEO_FORWARD(get_viewport, x, y, width, height);
}
vorn_err_t vorn_video_set_region(unsigned x, unsigned y, unsigned width, unsigned height) {
  VORN_VIDEO_FORWARD(set_region, x, y, width, height);
}
vorn_err_t vorn_video_get_region(unsigned *x, unsigned *y, unsigned *width, unsigned *height) {
  VORN_VIDEO_FORWARD(get_region, x, y, width, height);
}
vorn_err_t vorn_video_set_area_status(int area_status) {
  VORN_VIDEO_FORWARD(set_area_status, area_status);
}
vorn_err_t vorn_video_get_area_status(int *area_status) {
  VORN_VIDEO_FORWARD(get_area_status, area_status);
}
vorn_video_color_t vorn_video_map_color(uint32_t color_name) {
  return vorn_video_adapter_active ? vorn_video_adapter_active->map_color(color_name) : 0;
}
vorn_video_color_t vorn_video_map_rgb(uint8_t red, uint8_t green, uint8_t blue) {
  return vorn_video_adapter_active ? vorn_video_adapter_active->map_rgb(red, green, blue) : 0;
}
vorn_video_color_t vorn_video_map_rgba(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
  return vorn_video_adapter_active ? vorn_video_adapter_active->map_rgba(red, green, blue, alpha)
                                   : 0;
}
vorn_err_t vorn_video_unmap_color(vorn_video_color_t color, uint8_t *red, uint8_t *green,
                                  uint8_t *blue, uint8_t *alpha) {
  VORN_VIDEO_FORWARD(unmap_color, color, red, green, blue, alpha);
}
vorn_err_t vorn_video_fill_rect(vorn_video_color_t color, int x, int y, unsigned width,
                                unsigned height) {
  VORN_VIDEO_FORWARD(fill_rect, color, x, y, width, height);
}
vorn_err_t vorn_video_blit_bitmap(struct vorn_video_bitmap *bitmap,
                                  enum vorn_video_blit_operator oper, int x, int y, int offset_x,
                                  int offset_y, unsigned width, unsigned height) {
  VORN_VIDEO_FORWARD(blit_bitmap, bitmap, oper, x, y, offset_x, offset_y, width, height);
}
vorn_err_t vorn_video_blit_render_target(struct vorn_framebuf_render_target *source,
                                         enum vorn_video_blit_operator oper, int x, int y,
                                         int offset_x, int offset_y, unsigned width,
                                         unsigned height) {
  VORN_VIDEO_FORWARD(blit_render_target, source, oper, x, y, offset_x, offset_y, width, height);
}
vorn_err_t vorn_video_scroll(vorn_video_color_t color, int dx, int dy) {
  VORN_VIDEO_FORWARD(scroll, color, dx, dy);
}
vorn_err_t vorn_video_swap_buffers(void) { VORN_VIDEO_FORWARD(swap_buffers); }
vorn_err_t vorn_video_create_render_target(struct vorn_framebuf_render_target **result,
                                           unsigned width, unsigned height,
                                           unsigned int mode_type) {
  VORN_VIDEO_FORWARD(create_render_target, result, width, height, mode_type);
}
vorn_err_t vorn_video_delete_render_target(struct vorn_framebuf_render_target *target) {
  VORN_VIDEO_FORWARD(delete_render_target, target);
}
vorn_err_t vorn_video_set_active_render_target(struct vorn_framebuf_render_target *target) {
  VORN_VIDEO_FORWARD(set_active_render_target, target);
}
vorn_err_t vorn_video_get_active_render_target(struct vorn_framebuf_render_target **target) {
  VORN_VIDEO_FORWARD(get_active_render_target, target);
}
vorn_err_t vorn_video_get_edid(struct vorn_video_edid_info *edid_info) {
  if (!vorn_video_adapter_active)
    return no_mode();
  if (!vorn_video_adapter_active->get_edid)
    return vorn_error(VORN_ERR_BAD_DEVICE, "EDID information not available");
  return vorn_video_adapter_active->get_edid(edid_info);
}

vorn_err_t vorn_video_edid_checksum(const struct vorn_video_edid_info *edid_info) {
  const uint8_t *p = (const uint8_t *)edid_info;
  uint8_t sum = 0;
  for (unsigned i = 0; i < sizeof(*edid_info); i++)
    sum = (uint8_t)(sum + p[i]);
  if (sum != 0)
    return vorn_error(VORN_ERR_BAD_DEVICE, "invalid EDID checksum %d", sum);
  return VORN_ERR_NONE;
}

vorn_err_t vorn_video_edid_preferred_mode(const struct vorn_video_edid_info *edid_info,
                                          unsigned *width, unsigned *height) {
  const uint8_t *t = edid_info->detailed_timings[0];
  if (edid_info->version == 1 &&
      (edid_info->feature_support & VORN_VIDEO_EDID_FEATURE_PREFERRED_TIMING_MODE) &&
      (t[0] | t[1]) != 0) {
    unsigned w = t[2] | ((unsigned)(t[4] & 0xf0) << 4);
    unsigned h = t[5] | ((unsigned)(t[7] & 0xf0) << 4);
    if (w && h) {
      *width = w;
      *height = h;
      return VORN_ERR_NONE;
    }
  }
  return vorn_error(VORN_ERR_BAD_DEVICE, "no preferred mode available");
}

VORN_MOD_INIT(video) {}

VORN_MOD_FINI(video) { drop_active(); }
