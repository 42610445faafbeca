// SPDX-License-Identifier: GPL-3.0-or-later
// Normal mode: menus and contexts, the driver, the text menu and editor, the
// command line, authentication, and Unicode-aware terminal output.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/term.h>
#include <vorn/file.h>
#include <vorn/datetime.h>
#include <vorn/script.h>

// ---- Menus and contexts ----------------------------------------------------

struct vorn_bls_entry;

struct vorn_menu_entry_class {
  char *name;
  struct vorn_menu_entry_class *next;
};

struct vorn_menu_entry {
  const char *title;
  const char *id;  // --id, or a copy of the title
  int restricted;  // 1 when the entry has a user list (also an empty one)
  const char *users;  // comma-separated; "" superusers only; null anyone
  struct vorn_menu_entry_class *classes;
  const char *sourcecode;  // prefix and body
  int argc;
  char **args;  // title first, null-terminated
  int hotkey;  // key code, 0 for none
  int submenu;
  struct vorn_menu_entry *next;
  struct vorn_bls_entry *bls;  // the snippet this entry came from, or null
};
typedef struct vorn_menu_entry *vorn_menu_entry_t;

struct vorn_menu {
  int size;
  vorn_menu_entry_t entry_list;
};
typedef struct vorn_menu *vorn_menu_t;

// Follows the menu loop: one per drawing (text terminal or graphical menu).
struct vorn_menu_viewer {
  struct vorn_menu_viewer *next;
  void *data;
  void (*set_chosen_entry)(int entry, void *data);
  void (*print_timeout)(int timeout, void *data);
  void (*clear_timeout)(void *data);
  void (*fini)(void *data);
};

typedef enum vorn_timeout_style {
  VORN_TIMEOUT_STYLE_MENU = 0,
  VORN_TIMEOUT_STYLE_COUNTDOWN = 1,
  VORN_TIMEOUT_STYLE_HIDDEN = 2,
} vorn_timeout_style_t;
struct vorn_timeout_style_name {
  const char *name;
  vorn_timeout_style_t style;
};
// "menu", "countdown", "hidden", ended by a null name.
VORN_API const struct vorn_timeout_style_name vorn_timeout_style_names[];

VORN_API vorn_err_t vorn_normal_add_menu_entry(int argc, const char **args, char **classes,
                                               const char *id, const char *users,
                                               const char *hotkey, const char *prefix,
                                               const char *sourcecode, int submenu, int *index,
                                               struct vorn_bls_entry *bls);
VORN_API void vorn_normal_free_menu(vorn_menu_t menu);
VORN_API vorn_menu_entry_t vorn_menu_get_entry(vorn_menu_t menu, int no);
// Index of the entry a "default"/"fallback" element names, or -1; *rest gets
// the unconsumed part of spec.
VORN_API int vorn_menu_entry_number(vorn_menu_t menu, const char *spec, const char **rest);
VORN_API int vorn_menu_get_timeout(void);
VORN_API void vorn_menu_set_timeout(int timeout);
VORN_API void vorn_menu_register_viewer(struct vorn_menu_viewer *viewer);
VORN_API void vorn_wait_after_message(void);
// Set by the graphical menu; on success it has registered its viewer.
VORN_API vorn_err_t (*vorn_picmenu_try_hook)(int entry, vorn_menu_t menu, int nested);
VORN_API vorn_err_t vorn_show_menu(vorn_menu_t menu, int nested, int autoboot);
// Non-zero when a boot was attempted and came back.
VORN_API int vorn_menu_execute_entry(vorn_menu_entry_t entry, int auto_boot);

// The menu of the current context.
VORN_API vorn_menu_t vorn_env_get_menu(void);
VORN_API void vorn_env_set_menu(vorn_menu_t menu);
VORN_API void vorn_env_unset_menu(void);
VORN_API vorn_err_t vorn_env_context_open(void);
VORN_API vorn_err_t vorn_env_context_close(void);
VORN_API vorn_err_t vorn_env_extractor_open(int srcmenu);
VORN_API vorn_err_t vorn_env_extractor_close(int srcmenu);
// Above zero while an extracted configuration runs (restricts commands).
VORN_API int vorn_extractor_level;

VORN_API void vorn_menu_init(void);
VORN_API void vorn_menu_fini(void);
VORN_API void vorn_context_init(void);
VORN_API void vorn_context_fini(void);

// ---- The driver ------------------------------------------------------------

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

// ---- Text menu and entry editor -------------------------------------------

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

// ---- Command line, history, completion -------------------------------------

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

// ---- Authentication --------------------------------------------------------

typedef vorn_err_t (*vorn_auth_callback_t)(const char *user, const char *entered, void *data);
VORN_API vorn_err_t vorn_auth_register_authentication(const char *user,
                                                      vorn_auth_callback_t callback, void *data);
VORN_API vorn_err_t vorn_auth_unregister_authentication(const char *user);
VORN_API vorn_err_t vorn_auth_authenticate(const char *user);
VORN_API vorn_err_t vorn_auth_deauthenticate(const char *user);
// 0 when the caller is (or becomes, after a login) authorised for userlist
// (null: superusers only); VORN_ERR_ACCESS_DENIED otherwise.
VORN_API vorn_err_t vorn_auth_check_authentication(const char *userlist);
VORN_API void vorn_normal_auth_init(void);
VORN_API void vorn_normal_auth_fini(void);

// ---- Unicode-aware output, pager, UTF-8 -------------------------------------

VORN_API void vorn_xputs_normal(const char *str);
VORN_API void vorn_xnputs(const char *str, vorn_size_t msg_len);
VORN_API void vorn_puts_terminal(const char *str, vorn_term_output_t term);
VORN_API void vorn_print_ucs4(const uint32_t *str, const uint32_t *last_position, int margin_left,
                              int margin_right, vorn_term_output_t term);
// pos (may be null) receives the screen positions of the code points.
struct vorn_term_pos {
  unsigned valid : 1;
  unsigned x : 15, y : 16;
};
VORN_API int vorn_print_ucs4_menu(const uint32_t *str, const uint32_t *last_position,
                                  int margin_left, int margin_right, vorn_term_output_t term,
                                  int skip_lines, int max_lines, uint32_t contchar, int fill,
                                  struct vorn_term_pos *pos);
VORN_API int vorn_ucs4_count_lines(const uint32_t *str, const uint32_t *last_position,
                                   int margin_left, int margin_right, vorn_term_output_t term);
VORN_API void vorn_print_message_indented(const char *msg, int margin_left, int margin_right,
                                          vorn_term_output_t term);
VORN_API void vorn_putcode(uint32_t code, vorn_term_output_t term);
VORN_API vorn_size_t vorn_getstringwidth(const uint32_t *str, const uint32_t *last_position,
                                         vorn_term_output_t term);
VORN_API void vorn_set_more(int onoff);
VORN_API void vorn_normal_reset_more(void);
// One position per active output, in list order (heap; null on failure).
VORN_API struct vorn_term_coordinate *vorn_term_save_pos(void);
VORN_API void vorn_term_restore_pos(struct vorn_term_coordinate *pos);

// UTF-8 <-> code points.
VORN_API vorn_size_t vorn_utf8_to_ucs4(uint32_t *dest, vorn_size_t destsize, const uint8_t *src,
                                       vorn_size_t srcsize, const uint8_t **srcend);
// Heap array of the code points of a NUL-terminated string; -1 on failure.
VORN_API vorn_ssize_t vorn_utf8_to_ucs4_alloc(const char *msg, uint32_t **unicode_msg,
                                              uint32_t **last_position);
VORN_API vorn_size_t vorn_ucs4_to_utf8(const uint32_t *src, vorn_size_t size, uint8_t *dest,
                                       vorn_size_t destsize);
VORN_API char *vorn_ucs4_to_utf8_alloc(const uint32_t *src, vorn_size_t size);
VORN_API vorn_size_t vorn_get_num_of_utf8_bytes(const uint32_t *src, vorn_size_t size);
VORN_API int vorn_encode_utf8_character(uint8_t *dest, const uint8_t *destend, uint32_t code);
VORN_API int vorn_is_valid_utf8(const uint8_t *src, vorn_size_t srcsize);
VORN_API uint8_t vorn_unicode_get_comb_type(uint32_t c);
VORN_API uint32_t vorn_unicode_mirror_code(uint32_t in);
VORN_API uint32_t vorn_unicode_shape_code(uint32_t in, uint8_t attr);
VORN_API vorn_size_t vorn_unicode_aglomerate_comb(const uint32_t *in, vorn_size_t inlen,
                                                  struct vorn_unicode_glyph *out);
VORN_API const uint32_t *vorn_unicode_get_comb_start(const uint32_t *str, const uint32_t *cur);
VORN_API const uint32_t *vorn_unicode_get_comb_end(const uint32_t *end, const uint32_t *cur);
