// SPDX-License-Identifier: GPL-3.0-or-later
// The graphical menu (module picmenu): a theme file drawn as the boot menu.
// Normal mode reaches it through vorn_picmenu_try_hook (menu.h); these are
// the view's own entry points, for tools and tests that draw a theme.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

struct vorn_picmenu_view;

// A view of the theme file at theme_path for a width x height screen; null
// with the error set when the theme does not load (its message names the
// file, line and column).
VORN_API struct vorn_picmenu_view *vorn_picmenu_view_new(const char *theme_path, int width,
                                                         int height);
VORN_API void vorn_picmenu_view_destroy(struct vorn_picmenu_view *view);
// Reads a theme file into the view (replacing its component tree).
VORN_API vorn_err_t vorn_picmenu_view_load_theme(struct vorn_picmenu_view *view,
                                                 const char *path);
// Draws the whole screen and places the graphical terminal in the theme.
VORN_API vorn_err_t vorn_picmenu_view_draw(struct vorn_picmenu_view *view);
// Draws again what lies in the rectangle (screen coordinates).
VORN_API void vorn_picmenu_view_redraw(struct vorn_picmenu_view *view, int x, int y, int width,
                                       int height);
// Draws the boot menus again (after the selection moved).
VORN_API void vorn_picmenu_redraw_menu(struct vorn_picmenu_view *view);
VORN_API void vorn_picmenu_set_chosen_entry(int entry, struct vorn_picmenu_view *view);
// The countdown: seconds left; cleared when a key stopped it.
VORN_API void vorn_picmenu_print_timeout(int seconds, struct vorn_picmenu_view *view);
VORN_API void vorn_picmenu_clear_timeout(struct vorn_picmenu_view *view);
