// SPDX-License-Identifier: GPL-3.0-or-later
// videotest: sets a mode and draws a test picture until a key is pressed.

#include <vorn/mod/video.h>
#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/term.h>

namespace {

// A picture that shows every drawing path: the 16 console colours as bars,
// a grey ramp through map_rgb, a frame of single-pixel lines at the edges,
// and a half-transparent square from an off-screen target blended on top.
vorn_err_t draw_test_picture(void) {
  struct vorn_video_mode_info mi;
  VORN_TRY(vorn_video_get_info(&mi));
  unsigned w = mi.width, h = mi.height;
  VORN_TRY(vorn_video_fill_rect(vorn_video_map_color(1), 0, 0, w, h));
  for (unsigned i = 0; i < 16; i++)
    VORN_TRY(vorn_video_fill_rect(vorn_video_map_color(i), (int)(i * w / 16), 0,
                                  (i + 1) * w / 16 - i * w / 16, h / 4));
  for (unsigned x = 0; x < w; x++) {
    uint8_t v = (uint8_t)(x * 255 / (w > 1 ? w - 1 : 1));
    VORN_TRY(vorn_video_fill_rect(vorn_video_map_rgb(v, v, v), (int)x, (int)(h / 4), 1, h / 8));
  }
  vorn_video_color_t white = vorn_video_map_rgb(255, 255, 255);
  VORN_TRY(vorn_video_fill_rect(white, 0, 0, w, 1));
  VORN_TRY(vorn_video_fill_rect(white, 0, (int)h - 1, w, 1));
  VORN_TRY(vorn_video_fill_rect(white, 0, 0, 1, h));
  VORN_TRY(vorn_video_fill_rect(white, (int)w - 1, 0, 1, h));

  unsigned side = h / 4;
  struct vorn_framebuf_render_target *square = nullptr;
  VORN_TRY(vorn_video_create_render_target(&square, side, side,
                                           VORN_VIDEO_MODE_TYPE_RGB | VORN_VIDEO_MODE_TYPE_ALPHA));
  vorn_err_t err = vorn_video_set_active_render_target(square);
  if (err == VORN_ERR_NONE)
    err = vorn_video_fill_rect(vorn_video_map_rgba(255, 0, 0, 128), 0, 0, side, side);
  vorn_err_t back = vorn_video_set_active_render_target(VORN_VIDEO_RENDER_TARGET_DISPLAY);
  if (err == VORN_ERR_NONE)
    err = back;
  if (err == VORN_ERR_NONE)
    err = vorn_video_blit_render_target(square, VORN_VIDEO_BLIT_BLEND, (int)(w / 2 - side / 2),
                                        (int)(h / 2), 0, 0, side, side);
  (void)vorn_video_delete_render_target(square);  // a target of ours; the error above matters
  VORN_TRY(err);
  return vorn_video_swap_buffers();
}

vorn_err_t cmd_videotest(vorn_command_t, int argc, char **argv) {
  char *modes = nullptr;
  if (argc > 0) {
    modes = vorn_strdup(argv[0]);
  } else {
    const char *gfxmode = vorn_env_get("gfxmode");
    modes = gfxmode && *gfxmode ? vorn_xasprintf("%s;auto", gfxmode) : vorn_strdup("auto");
  }
  if (!modes)
    return vorn_errno;
  vorn_err_t err = vorn_video_set_mode(modes, VORN_VIDEO_MODE_TYPE_PURE_TEXT, 0);
  vorn_free(modes);
  VORN_TRY(err);
  err = draw_test_picture();
  if (err == VORN_ERR_NONE)
    (void)vorn_getkey();  // any key ends the test
  vorn_err_t restored = vorn_video_restore();
  VORN_TRY(err);
  return restored;
}

vorn_command_t cmd_test;

}  // namespace

VORN_MOD_INIT(videotest) {
  cmd_test = vorn_register_command("videotest", cmd_videotest, N_("[MODE-LIST]"),
                                   N_("Draw a test picture in a video mode until a key is pressed."));
}

VORN_MOD_FINI(videotest) {
  if (cmd_test)
    vorn_unregister_command(cmd_test);
  cmd_test = nullptr;
}
