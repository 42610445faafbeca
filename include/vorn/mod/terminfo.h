// SPDX-License-Identifier: GPL-3.0-or-later
// Character terminals driven by escape sequences ("terminfo"): the output
// operations of a named terminal type over a raw byte channel, and the
// decoding of typed escape sequences into key codes.
//
// A terminal that speaks through terminfo points its record's data at one of
// the state records below, fills in the byte functions and uses the
// vorn_terminfo_* operations as its own.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/term.h>

// How long a sequence's next byte is awaited after the previous one.
#define VORN_TERMINFO_SEQUENCE_WAIT_MS 100
// Codes an input terminal holds for later calls.
#define VORN_TERMINFO_PENDING 6

struct vorn_terminfo_output_state {
  // Capability strings of the current type; null where the type has none.
  const char *name;
  const char *gotoxy;
  const char *cls;
  const char *reverse_video_on;
  const char *reverse_video_off;
  const char *cursor_on;
  const char *cursor_off;
  const char *setcolor;
  // Tracked cursor and the terminal size (80 x 24 unless a geometry was given).
  struct vorn_term_coordinate pos;
  struct vorn_term_coordinate size;
  // Sends one byte down the line.
  void (*put)(struct vorn_term_output *term, int c);
};

struct vorn_terminfo_input_state {
  int pending[VORN_TERMINFO_PENDING];
  int npending;
  // One byte from the line, or -1 when none is waiting.
  int (*readkey)(struct vorn_term_input *term);
  // Milliseconds a sequence's next byte is awaited (VORN_TERMINFO_SEQUENCE_WAIT_MS).
  uint32_t wait_ms;
};

// Sets the terminal type of an output terminal that uses terminfo; it then
// shows in the terminfo command's list. Fails for an unknown type.
VORN_API vorn_err_t vorn_terminfo_output_register(struct vorn_term_output *term,
                                                  const char *type);
VORN_API vorn_err_t vorn_terminfo_output_unregister(struct vorn_term_output *term);
// Switches to another type ("unknown terminfo type `%s'" when there is none).
VORN_API vorn_err_t vorn_terminfo_set_current(struct vorn_term_output *term, const char *type);
VORN_API const char *vorn_terminfo_get_current(struct vorn_term_output *term);

// Expands a parameterised capability string with up to nine parameters into
// buf (always NUL-terminated); returns the length, or -1 when the string is
// malformed or does not fit.
VORN_API int vorn_terminfo_tparm(char *buf, vorn_size_t size, const char *str, const long *params,
                                 int nparams);

// Terminal operations.
VORN_API void vorn_terminfo_putchar(struct vorn_term_output *term,
                                    const struct vorn_unicode_glyph *c);
VORN_API struct vorn_term_coordinate vorn_terminfo_getxy(struct vorn_term_output *term);
VORN_API struct vorn_term_coordinate vorn_terminfo_getwh(struct vorn_term_output *term);
VORN_API void vorn_terminfo_gotoxy(struct vorn_term_output *term, struct vorn_term_coordinate pos);
VORN_API void vorn_terminfo_cls(struct vorn_term_output *term);
VORN_API void vorn_terminfo_setcolorstate(struct vorn_term_output *term,
                                          vorn_term_color_state_t state);
VORN_API void vorn_terminfo_setcursor(struct vorn_term_output *term, int on);
VORN_API int vorn_terminfo_getkey(struct vorn_term_input *term);
VORN_API vorn_err_t vorn_terminfo_input_init(struct vorn_term_input *term);
VORN_API vorn_err_t vorn_terminfo_output_init(struct vorn_term_output *term);
