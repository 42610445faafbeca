// SPDX-License-Identifier: GPL-3.0-or-later
// picmenu: the boot menu drawn as a themed graphical screen. Normal mode
// calls vorn_picmenu_try_hook as a menu is about to be shown; the hook loads
// the theme named by "theme" (cached while the theme and the screen size
// stay), draws it and registers a menu viewer that follows the selection
// and the countdown.

#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/cxx/cpp.h>
#include <vorn/mod/menu.h>
#include <vorn/mod/picmenu.h>
#include <vorn/mod/video.h>

#include "gfx/gui.h"

namespace {

struct vorn_picmenu_view *cached_view;

void viewer_set_chosen(int entry, void *data) {
  vorn_picmenu_set_chosen_entry(entry, (struct vorn_picmenu_view *)data);
}
void viewer_print_timeout(int timeout, void *data) {
  vorn_picmenu_print_timeout(timeout, (struct vorn_picmenu_view *)data);
}
void viewer_clear_timeout(void *data) {
  vorn_picmenu_clear_timeout((struct vorn_picmenu_view *)data);
}
// The view stays cached for the next menu; only its menu is forgotten.
void viewer_fini(void *data) { ((struct vorn_picmenu_view *)data)->menu = nullptr; }

vorn_err_t try_hook(int entry, vorn_menu_t menu, int nested) {
  const char *theme = vorn_env_get("theme");
  if (!theme)
    return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("variable `%s' isn't set"), "theme");
  struct vorn_video_mode_info info;
  VORN_TRY(vorn_video_get_info(&info));
  vorn::heap_ptr<char> path;
  if (theme[0] == '/' || theme[0] == '(') {
    path.reset(vorn_strdup(theme));
  } else {
    const char *prefix = vorn_env_get("prefix");
    if (!prefix)
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("variable `%s' isn't set"), "prefix");
    path.reset(vorn_xasprintf("%s/themes/%s", prefix, theme));
  }
  if (!path)
    return vorn_errno;
  struct vorn_picmenu_view *v = cached_view;
  if (!v || vorn_strcmp(v->theme_path, path.get()) != 0 || v->screen.width != (int)info.width ||
      v->screen.height != (int)info.height) {
    vorn_picmenu_view_destroy(cached_view);
    cached_view = nullptr;
    v = vorn_picmenu_view_new(path.get(), info.width, info.height);
    if (!v)
      return vorn_errno;
    cached_view = v;
  }
  v->selected = entry;
  v->menu = menu;
  v->nested = nested;
  v->first_timeout = -1;
  v->double_buffering = (info.mode_type & VORN_VIDEO_MODE_TYPE_DOUBLE_BUFFERED) &&
                        !(info.mode_type & VORN_VIDEO_MODE_TYPE_UPDATING_SWAP);
  (void)vorn_video_set_viewport(0, 0, info.width, info.height);  // the whole screen
  if (v->double_buffering) {
    (void)vorn_video_swap_buffers();
    (void)vorn_video_set_viewport(0, 0, info.width, info.height);
  }
  VORN_TRY(vorn_picmenu_view_draw(v));
  auto *viewer = (struct vorn_menu_viewer *)vorn_zalloc(sizeof(struct vorn_menu_viewer));
  if (!viewer)
    return vorn_errno;
  viewer->data = v;
  viewer->set_chosen_entry = viewer_set_chosen;
  viewer->print_timeout = viewer_print_timeout;
  viewer->clear_timeout = viewer_clear_timeout;
  viewer->fini = viewer_fini;
  vorn_menu_register_viewer(viewer);
  return VORN_ERR_NONE;
}

}  // namespace

VORN_MOD_INIT(picmenu) { vorn_picmenu_try_hook = try_hook; }

VORN_MOD_FINI(picmenu) {
  vorn_picmenu_try_hook = nullptr;
  vorn_picmenu_view_destroy(cached_view);
  cached_view = nullptr;
}
