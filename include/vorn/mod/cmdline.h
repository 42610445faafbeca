// SPDX-License-Identifier: GPL-3.0-or-later
// The command-line editor, its history and Tab completion.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>

// A heap UTF-8 line, or null when the user pressed Escape.
VORN_API char *vorn_cmdline_get(const char *prompt);
VORN_API vorn_err_t vorn_set_history(int newsize);

typedef enum vorn_completion_type {
  VORN_COMPLETION_TYPE_COMMAND = 0,
  VORN_COMPLETION_TYPE_DEVICE = 1,
  VORN_COMPLETION_TYPE_PARTITION = 2,
  VORN_COMPLETION_TYPE_FILE = 3,
  VORN_COMPLETION_TYPE_ARGUMENT = 4,
} vorn_completion_type_t;
typedef void (*vorn_completion_hook_t)(const char *item, vorn_completion_type_t type, int count);
// The text to insert at the cursor (heap), or null; *restore is set when a
// listing was shown.
VORN_API char *vorn_normal_do_completion(char *buf, int *restore, vorn_completion_hook_t hook);
