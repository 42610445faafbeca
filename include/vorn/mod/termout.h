// SPDX-License-Identifier: GPL-3.0-or-later
// Unicode-aware terminal output, the pager and UTF-8 conversion.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/term.h>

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
