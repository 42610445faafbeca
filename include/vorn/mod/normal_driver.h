// SPDX-License-Identifier: GPL-3.0-or-later
// The normal-mode driver: entering normal mode, reading configuration lines,
// the command-line loop and the helpers other modules share (sizes, dates,
// colours).
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/term.h>
#include <vorn/file.h>
#include <vorn/mod/datetime.h>
#include <vorn/mod/script.h>

VORN_API int vorn_normal_exit_level;

VORN_API void vorn_enter_normal_mode(const char *config);
VORN_API void vorn_normal_execute(const char *config, int nested, int batch);
VORN_API vorn_err_t vorn_normal_parse_line(char *line, vorn_script_line_source getline,
                                           void *getline_data);
VORN_API void vorn_cmdline_run(int nested, int force_auth);
// One line without its end of line, or null at the end of the file.
VORN_API char *vorn_file_getline(vorn_file_t file);
VORN_API void vorn_cls(void);
VORN_API void vorn_normal_init_page(vorn_term_output_t term);
VORN_API void vorn_normal_print_device_info(const char *name);

typedef enum vorn_human_size_type {
  VORN_HUMAN_SIZE_NORMAL = 0,
  VORN_HUMAN_SIZE_SHORT = 1,
  VORN_HUMAN_SIZE_SPEED = 2,
} vorn_human_size_type_t;
// Static buffer, overwritten by the next call.
VORN_API const char *vorn_get_human_size(uint64_t size, vorn_human_size_type_t type);
VORN_API int vorn_get_weekday(const struct vorn_datetime *datetime);
VORN_API const char *vorn_get_weekday_name(const struct vorn_datetime *datetime);
VORN_API void vorn_unixtime2datetime(int32_t nix, struct vorn_datetime *datetime);
VORN_API vorn_err_t vorn_parse_color_name_pair(uint8_t *color, const char *name);
