// SPDX-License-Identifier: GPL-3.0-or-later
// The text menu and the menu entry editor.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/term.h>
#include <vorn/mod/menu.h>

struct vorn_term_screen_geometry {
  int num_entries;
  int first_entry_y;
  int first_entry_x;
  int entry_width;
  int timeout_y;
  int timeout_lines;
  int border;
  int right_margin;
};

VORN_API void vorn_menu_init_page(int nested, int edit, struct vorn_term_screen_geometry *geo,
                                  vorn_term_output_t term);
VORN_API vorn_err_t vorn_menu_try_text(vorn_term_output_t term, int entry, vorn_menu_t menu,
                                       int nested);
VORN_API void vorn_menu_entry_run(vorn_menu_entry_t entry);
