// SPDX-License-Identifier: GPL-3.0-or-later
// videoinfo: the display adapters, the modes each offers and the active
// mode.

#include <vorn/mod/video.h>
#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/term.h>

namespace {

const char *blit_format_name(uint32_t f) {
  static const char *const names[] = {"RGBA",          "RGBA8888",   "BGRA8888", "RGB",
                                      "RGB888",        "BGR888",     "RGB565",   "BGR565",
                                      "indexed",       "indexed+alpha", "1-bit"};
  return f < sizeof(names) / sizeof(names[0]) ? names[f] : "unknown";
}

void print_mode(const struct vorn_video_mode_info *mi) {
  if (mi->bpp == 0) {
    vorn_printf("%ux%u (unusable pixel format)\n", mi->width, mi->height);
    return;
  }
  vorn_printf("%ux%ux%u %s", mi->width, mi->height, mi->bpp, blit_format_name(mi->blit_format));
  if (mi->mode_type & VORN_VIDEO_MODE_TYPE_RGB)
    vorn_printf(" mask %u/%u/%u/%u pos %u/%u/%u/%u", mi->red_mask_size, mi->green_mask_size,
                mi->blue_mask_size, mi->reserved_mask_size, mi->red_field_pos,
                mi->green_field_pos, mi->blue_field_pos, mi->reserved_field_pos);
  vorn_printf(", pitch %u\n", mi->pitch);
}

struct list_state {
  unsigned width, height;  // 0 x 0: every mode
  unsigned count;
};

int list_mode(const struct vorn_video_mode_info *mi, void *arg) {
  auto *st = (list_state *)arg;
  if (st->width && (mi->width != st->width || mi->height != st->height))
    return 0;
  st->count++;
  vorn_printf("  mode %u: ", mi->mode_number);
  print_mode(mi);
  return 0;
}

// "WxH" (a depth after a further "x" is ignored for listing).
bool parse_size(const char *s, unsigned *w, unsigned *h) {
  const char *e;
  vorn_errno = VORN_ERR_NONE;
  unsigned long a = vorn_strtoul(s, &e, 0);
  if (e == s || *e != 'x' || vorn_errno)
    return false;
  s = e + 1;
  unsigned long b = vorn_strtoul(s, &e, 0);
  if (e == s || (*e && *e != 'x') || vorn_errno || a == 0 || b == 0 || a > 0xffff || b > 0xffff)
    return false;
  *w = (unsigned)a;
  *h = (unsigned)b;
  return true;
}

vorn_err_t cmd_videoinfo(vorn_command_t, int argc, char **argv) {
  list_state st = {0, 0, 0};
  if (argc > 0 && !parse_size(argv[0], &st.width, &st.height)) {
    vorn_errno = VORN_ERR_NONE;
    return vorn_error(VORN_ERR_BAD_ARGUMENT, "invalid video mode specification `%s'", argv[0]);
  }
  vorn_video_adapter_t active = vorn_video_adapter_active;
  if (!vorn_video_adapter_list)
    vorn_printf("No video adapter found.\n");
  for (vorn_video_adapter_t a = vorn_video_adapter_list; a; a = a->next) {
    vorn_printf("Adapter `%s':\n", a->name);
    if (a == active) {
      struct vorn_video_mode_info mi;
      if (a->get_info(&mi) == VORN_ERR_NONE) {
        vorn_printf("  current mode: ");
        print_mode(&mi);
      }
      vorn_errno = VORN_ERR_NONE;
    } else if (a->init && a->init() != VORN_ERR_NONE) {
      vorn_printf("  cannot be initialised\n");
      vorn_errno = VORN_ERR_NONE;
      continue;
    }
    if (a->get_edid) {
      struct vorn_video_edid_info edid;
      unsigned pw, ph;
      if (a->get_edid(&edid) == VORN_ERR_NONE && vorn_video_edid_checksum(&edid) == VORN_ERR_NONE &&
          vorn_video_edid_preferred_mode(&edid, &pw, &ph) == VORN_ERR_NONE)
        vorn_printf("  preferred mode (EDID): %ux%u\n", pw, ph);
      vorn_errno = VORN_ERR_NONE;
    }
    if (a->iterate)
      a->iterate(list_mode, &st);
    else
      vorn_printf("  (this adapter does not list its modes)\n");
    if (a != active && a->fini)
      (void)a->fini();  // only looked at; nothing of it stays in use
    vorn_errno = VORN_ERR_NONE;
  }
  if (!active)
    vorn_printf("No video mode is active (text mode).\n");
  return VORN_ERR_NONE;
}

vorn_command_t cmd_info;

}  // namespace

VORN_MOD_INIT(videoinfo) {
  cmd_info = vorn_register_command("videoinfo", cmd_videoinfo, N_("[WxH]"),
                                   N_("List the video adapters and their modes."));
}

VORN_MOD_FINI(videoinfo) {
  if (cmd_info)
    vorn_unregister_command(cmd_info);
  cmd_info = nullptr;
}
