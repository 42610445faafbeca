// SPDX-License-Identifier: GPL-3.0-or-later
// Terminal selection ("terminal"): which module provides a terminal name.
#pragma once

#include <vorn/types.h>

struct vorn_term_autoload {
  struct vorn_term_autoload *next;
  char *name;     // a trailing "*" matches any suffix
  char *modname;
};
// Newest first; filled by normal mode from terminal.lst.
VORN_API struct vorn_term_autoload *vorn_term_input_autoload;
VORN_API struct vorn_term_autoload *vorn_term_output_autoload;
