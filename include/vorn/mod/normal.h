// SPDX-License-Identifier: GPL-3.0-or-later
// Normal mode: menus and contexts, the driver, the text menu and editor, the
// command line, authentication, and Unicode-aware terminal output.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/term.h>
#include <vorn/file.h>
#include <vorn/mod/datetime.h>
#include <vorn/mod/script.h>

// ---- Menus and contexts ----------------------------------------------------

// A Boot Loader Specification snippet (made by blsentries): its KEY VALUE
// lines and its id. shown is set while a menu holds an entry made from it;
// freeing that menu clears it.
struct vorn_bls_keyval {
  char *key;
  char *val;
};
struct vorn_bls_entry {
  struct vorn_bls_entry *next;
  struct vorn_bls_entry **prev;
  struct vorn_bls_keyval *keyvals;
  int nkeyvals;
  char *id;
  int shown;
};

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
// Registered as a heap record; the loop calls fini and then frees the record.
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
// Printing never changes the error state.

// UTF-8 text on every active output, word-wrapped, paged when the pager is
// on; installed as the kernel's string output. vorn_xnputs takes at most
// msg_len bytes.
VORN_API void vorn_xputs_normal(const char *str);
VORN_API void vorn_xnputs(const char *str, vorn_size_t msg_len);
// UTF-8 text on one terminal, never paged.
VORN_API void vorn_puts_terminal(const char *str, vorn_term_output_t term);
// Code points word-wrapped within margins (in columns of a space). Every line
// starts at the left margin (the first one where the cursor is, when it is
// already past the margin) and holds at most width - margins - 1 columns.
VORN_API void vorn_print_ucs4(const uint32_t *str, const uint32_t *last_position, int margin_left,
                              int margin_right, vorn_term_output_t term);
// pos (may be null) receives the screen positions of the code points.
struct vorn_term_pos {
  unsigned valid : 1;
  unsigned x : 15, y : 16;
};
// As vorn_print_ucs4, leaving out the first skip_lines lines and stopping
// after max_lines (-1: no limit) with contchar where the text was cut; fill
// pads every line with spaces up to the right margin. pos, when given, has
// one record per code point (invalid for those not shown). Returns the
// lines printed.
VORN_API int vorn_print_ucs4_menu(const uint32_t *str, const uint32_t *last_position,
                                  int margin_left, int margin_right, vorn_term_output_t term,
                                  int skip_lines, int max_lines, uint32_t contchar, int fill,
                                  struct vorn_term_pos *pos);
// Lines the text takes (a last line without newline counts); prints nothing.
VORN_API int vorn_ucs4_count_lines(const uint32_t *str, const uint32_t *last_position,
                                   int margin_left, int margin_right, vorn_term_output_t term);
// A UTF-8 message word-wrapped within the margins (nothing without memory).
VORN_API void vorn_print_message_indented(const char *msg, int margin_left, int margin_right,
                                          vorn_term_output_t term);
// One code point; a combining mark alone prints nothing.
VORN_API void vorn_putcode(uint32_t code, vorn_term_output_t term);
// Columns the code points take on the terminal.
VORN_API vorn_size_t vorn_getstringwidth(const uint32_t *str, const uint32_t *last_position,
                                         vorn_term_output_t term);
// Pager: on or off (either way a new page begins); a new page begins.
VORN_API void vorn_set_more(int onoff);
VORN_API void vorn_normal_reset_more(void);
// Releases the pager's per-terminal records (for the module's unload).
VORN_API void vorn_normal_pager_fini(void);
// One position per active output, in list order, ended by a record of
// 0xffff, 0xffff (heap; null on failure). Restoring moves the outputs back,
// as many as were saved; null is ignored.
VORN_API struct vorn_term_coordinate *vorn_term_save_pos(void);
VORN_API void vorn_term_restore_pos(struct vorn_term_coordinate *pos);

// UTF-8 <-> code points. Bad sequences decode as "?" (decoding goes on at the
// byte that broke them), a NUL ends the text; srcsize -1 means up to the NUL.
VORN_API vorn_size_t vorn_utf8_to_ucs4(uint32_t *dest, vorn_size_t destsize, const uint8_t *src,
                                       vorn_size_t srcsize, const uint8_t **srcend);
// Heap array of the code points of a NUL-terminated string; -1 on failure.
VORN_API vorn_ssize_t vorn_utf8_to_ucs4_alloc(const char *msg, uint32_t **unicode_msg,
                                              uint32_t **last_position);
// Bytes written before the NUL (always written); surrogates become "?".
VORN_API vorn_size_t vorn_ucs4_to_utf8(const uint32_t *src, vorn_size_t size, uint8_t *dest,
                                       vorn_size_t destsize);
// Heap UTF-8 string, or null with an error.
VORN_API char *vorn_ucs4_to_utf8_alloc(const uint32_t *src, vorn_size_t size);
// Bytes of the UTF-8 form, without the NUL.
VORN_API vorn_size_t vorn_get_num_of_utf8_bytes(const uint32_t *src, vorn_size_t size);
// Bytes written to [dest, destend); -1 for a surrogate or a code point above
// U+10FFFF, -2 when it does not fit.
VORN_API int vorn_encode_utf8_character(uint8_t *dest, const uint8_t *destend, uint32_t code);
// True for well-formed UTF-8 of code points up to U+10FFFF (srcsize -1: up to the NUL).
VORN_API int vorn_is_valid_utf8(const uint8_t *src, vorn_size_t srcsize);

// Unicode character data, generated from the Unicode Character Database.
// Property ranges: 6-byte little-endian records, bit-packed as start code
// point (21 bits), length (9), bidirectional class (5, enum below), canonical
// combining class (8), mirrored flag (1), joining type (3); ended by an
// all-zero record. Code points not covered are L, class 0, not joining.
struct vorn_unicode_compact_range {
  uint8_t bytes[6];
};
VORN_API const struct vorn_unicode_compact_range vorn_unicode_compact[];
// Mirrored pairs, sorted by code; ended by a zero code.
struct vorn_unicode_bidi_pair {
  uint32_t code;
  uint32_t mirror_code;
};
VORN_API const struct vorn_unicode_bidi_pair vorn_unicode_bidi_pairs[];
// Presentation forms of Arabic letters (0 where a form does not exist),
// sorted by code; ended by a zero code.
enum vorn_unicode_arabic_form {
  VORN_UNICODE_ARABIC_ISOLATED = 0,
  VORN_UNICODE_ARABIC_FINAL = 1,
  VORN_UNICODE_ARABIC_INITIAL = 2,
  VORN_UNICODE_ARABIC_MEDIAL = 3,
};
struct vorn_unicode_arabic_shape {
  uint32_t code;
  uint32_t forms[4];  // indexed by vorn_unicode_arabic_form
};
VORN_API const struct vorn_unicode_arabic_shape vorn_unicode_arabic_shapes[];

// Bidirectional classes, in the order of the property table.
enum vorn_bidi_type {
  VORN_BIDI_TYPE_L = 0,
  VORN_BIDI_TYPE_LRE,
  VORN_BIDI_TYPE_LRO,
  VORN_BIDI_TYPE_R,
  VORN_BIDI_TYPE_AL,
  VORN_BIDI_TYPE_RLE,
  VORN_BIDI_TYPE_RLO,
  VORN_BIDI_TYPE_PDF,
  VORN_BIDI_TYPE_EN,
  VORN_BIDI_TYPE_ES,
  VORN_BIDI_TYPE_ET,
  VORN_BIDI_TYPE_AN,
  VORN_BIDI_TYPE_CS,
  VORN_BIDI_TYPE_NSM,
  VORN_BIDI_TYPE_BN,
  VORN_BIDI_TYPE_B,
  VORN_BIDI_TYPE_S,
  VORN_BIDI_TYPE_WS,
  VORN_BIDI_TYPE_ON,
};
// Joining types of Arabic-script letters.
enum vorn_join_type {
  VORN_JOIN_TYPE_NONE = 0,
  VORN_JOIN_TYPE_LEFT = 1,
  VORN_JOIN_TYPE_RIGHT = 2,
  VORN_JOIN_TYPE_DUAL = 3,
  VORN_JOIN_TYPE_CAUSING = 4,
  VORN_JOIN_TYPE_TRANSPARENT = 5,
};

// Glyph attribute bits: mirror the base (it stands at a right-to-left
// level), and the Arabic joins that select its presentation form.
#define VORN_UNICODE_GLYPH_ATTRIBUTE_MIRROR 0x01
#define VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_PREV 0x02  // joins the letter before it
#define VORN_UNICODE_GLYPH_ATTRIBUTE_JOIN_NEXT 0x04  // joins the letter after it

// Directional formatting characters repeated on continuation lines.
#define VORN_UNICODE_LRE 0x202a
#define VORN_UNICODE_RLE 0x202b
#define VORN_UNICODE_PDF 0x202c
#define VORN_UNICODE_LRO 0x202d
#define VORN_UNICODE_RLO 0x202e
#define VORN_UNICODE_RIGHTARROW 0x2192
// Deepest explicit embedding level.
#define VORN_BIDI_MAX_EXPLICIT_LEVEL 61

// Canonical combining class of c (0 for base characters).
VORN_API uint8_t vorn_unicode_get_comb_type(uint32_t c);
// Bidirectional class (enum vorn_bidi_type) and joining type of c.
VORN_API uint8_t vorn_unicode_get_bidi_type(uint32_t c);
VORN_API uint8_t vorn_unicode_get_join_type(uint32_t c);
// True for marks drawn on the preceding base (a combining class, or a
// non-spacing mark).
VORN_API int vorn_unicode_is_combining(uint32_t c);
// The mirrored counterpart of in ("(" for ")"), or in itself.
VORN_API uint32_t vorn_unicode_mirror_code(uint32_t in);
// The presentation form of in that the join bits of attr select, or in.
VORN_API uint32_t vorn_unicode_shape_code(uint32_t in, uint8_t attr);
// Builds one glyph from a base and the combining marks after it (at most
// 255); returns the code points consumed (0 only for inlen 0). The glyph's
// marks may be allocated: release them with vorn_unicode_destroy_glyph.
VORN_API vorn_size_t vorn_unicode_aglomerate_comb(const uint32_t *in, vorn_size_t inlen,
                                                  struct vorn_unicode_glyph *out);
// A one-column glyph of one code point, without marks.
VORN_API void vorn_unicode_set_glyph_from_code(struct vorn_unicode_glyph *g, uint32_t code);
// Copies src into dest, duplicating allocated marks; VORN_ERR_OUT_OF_MEMORY
// leaves dest without marks.
VORN_API vorn_err_t vorn_unicode_glyph_copy(struct vorn_unicode_glyph *dest,
                                            const struct vorn_unicode_glyph *src);
// Releases the glyph's allocated marks (the glyph itself is the caller's).
VORN_API void vorn_unicode_destroy_glyph(struct vorn_unicode_glyph *g);
// Releases an array of n glyphs with their marks.
VORN_API void vorn_unicode_destroy_glyphs(struct vorn_unicode_glyph *g, vorn_size_t n);
// From cur, back to the base of its base-plus-marks sequence (not before str).
VORN_API const uint32_t *vorn_unicode_get_comb_start(const uint32_t *str, const uint32_t *cur);
// From cur, forward past combining marks (not beyond end).
VORN_API const uint32_t *vorn_unicode_get_comb_end(const uint32_t *end, const uint32_t *cur);

// Column width of a glyph for the layout (arg is the caller's).
typedef vorn_size_t (*vorn_unicode_width_fn)(const struct vorn_unicode_glyph *g, void *arg);
// Lays the code points out as display lines of glyphs, in visual order:
// combining marks gathered with their base, lines broken to fit max_width
// columns (at the last space that fits, or inside a word longer than a line;
// start_width columns are taken on the first line), each line reordered by
// the bidirectional algorithm with right-to-left mirroring and Arabic forms
// set in the glyph attributes. Lines in *visual_out are separated by
// newline glyphs. When positions is given, *positions receives for every
// output glyph the index of its base in logical, or -1 for inserted ones.
// Returns the number of glyphs, or -1 (VORN_ERR_OUT_OF_MEMORY) with
// nothing allocated. Free with vorn_unicode_destroy_glyphs and vorn_free.
VORN_API vorn_ssize_t vorn_bidi_logical_to_visual(const uint32_t *logical, vorn_size_t logical_len,
                                                  struct vorn_unicode_glyph **visual_out,
                                                  vorn_unicode_width_fn getcharwidth,
                                                  void *width_arg, vorn_size_t max_width,
                                                  vorn_size_t start_width, int32_t **positions);
// The same line breaking in logical order, for terminals that do their own
// reordering: no reordering, mirroring or shaping, and pending directional
// embeddings repeated at the start of each continuation line.
VORN_API vorn_ssize_t vorn_unicode_logical_lines(const uint32_t *logical, vorn_size_t logical_len,
                                                 struct vorn_unicode_glyph **lines_out,
                                                 vorn_unicode_width_fn getcharwidth,
                                                 void *width_arg, vorn_size_t max_width,
                                                 vorn_size_t start_width, int32_t **positions);
