// SPDX-License-Identifier: GPL-3.0-or-later
// Terminals: registered input and output records, keys and colours.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/list.h>

// Key codes: printable characters are their code; 0 is no key.
#define VORN_TERM_EXTENDED 0x00800000
#define VORN_TERM_KEY_MASK 0x00ffffff
#define VORN_TERM_SHIFT 0x01000000
#define VORN_TERM_CTRL 0x02000000
#define VORN_TERM_ALT 0x04000000

#define VORN_TERM_KEY_UP (VORN_TERM_EXTENDED | 0x48)
#define VORN_TERM_KEY_DOWN (VORN_TERM_EXTENDED | 0x50)
#define VORN_TERM_KEY_RIGHT (VORN_TERM_EXTENDED | 0x4d)
#define VORN_TERM_KEY_LEFT (VORN_TERM_EXTENDED | 0x4b)
#define VORN_TERM_KEY_HOME (VORN_TERM_EXTENDED | 0x47)
#define VORN_TERM_KEY_END (VORN_TERM_EXTENDED | 0x4f)
#define VORN_TERM_KEY_DC (VORN_TERM_EXTENDED | 0x53)
#define VORN_TERM_KEY_INSERT (VORN_TERM_EXTENDED | 0x52)
#define VORN_TERM_KEY_PPAGE (VORN_TERM_EXTENDED | 0x49)
#define VORN_TERM_KEY_NPAGE (VORN_TERM_EXTENDED | 0x51)
#define VORN_TERM_KEY_F1 (VORN_TERM_EXTENDED | 0x3b)
#define VORN_TERM_KEY_F8 (VORN_TERM_EXTENDED | 0x42)
#define VORN_TERM_KEY_F10 (VORN_TERM_EXTENDED | 0x44)
#define VORN_TERM_KEY_F11 (VORN_TERM_EXTENDED | 0x57)
#define VORN_TERM_KEY_F12 (VORN_TERM_EXTENDED | 0x58)
#define VORN_TERM_ESC 0x1b
#define VORN_TERM_TAB '\t'
#define VORN_TERM_BACKSPACE '\b'

// Modifier status bits (getkeystatus).
#define VORN_TERM_STATUS_RSHIFT 0x1
#define VORN_TERM_STATUS_LSHIFT 0x2
#define VORN_TERM_STATUS_RCTRL 0x4
#define VORN_TERM_STATUS_RALT 0x8
#define VORN_TERM_STATUS_LCTRL 0x100
#define VORN_TERM_STATUS_LALT 0x200

// Terminal flags.
#define VORN_TERM_DUMB (1 << 2)
#define VORN_TERM_CODE_TYPE_SHIFT 3
#define VORN_TERM_CODE_TYPE_MASK (7 << VORN_TERM_CODE_TYPE_SHIFT)
#define VORN_TERM_CODE_TYPE_ASCII (0 << VORN_TERM_CODE_TYPE_SHIFT)
#define VORN_TERM_CODE_TYPE_CP437 (1 << VORN_TERM_CODE_TYPE_SHIFT)
#define VORN_TERM_CODE_TYPE_UTF8_LOGICAL (2 << VORN_TERM_CODE_TYPE_SHIFT)
#define VORN_TERM_CODE_TYPE_UTF8_VISUAL (3 << VORN_TERM_CODE_TYPE_SHIFT)
#define VORN_TERM_CODE_TYPE_VISUAL_GLYPHS (4 << VORN_TERM_CODE_TYPE_SHIFT)

typedef enum vorn_term_color_state {
  VORN_TERM_COLOR_STANDARD = 0,
  VORN_TERM_COLOR_NORMAL = 1,
  VORN_TERM_COLOR_HIGHLIGHT = 2,
} vorn_term_color_state_t;

struct vorn_term_coordinate {
  uint16_t x;
  uint16_t y;
};

// A character as terminals draw it: a base code point (low 21 bits; attribute
// bits above, mask 0x7fffff for the code point) with its combining marks.
#define VORN_UNICODE_GLYPH_INLINE_COMBINING 2
struct vorn_unicode_glyph {
  uint32_t base;
  uint8_t attributes;
  uint8_t ncomb;
  uint8_t estimated_width;
  uint8_t pad;
  uint32_t combining_inline[VORN_UNICODE_GLYPH_INLINE_COMBINING];
  uint32_t *combining_ptr;  // owned, when ncomb > 2
};
static inline const uint32_t *vorn_unicode_glyph_combining(const struct vorn_unicode_glyph *g) {
  return g->ncomb > VORN_UNICODE_GLYPH_INLINE_COMBINING ? g->combining_ptr : g->combining_inline;
}

struct vorn_term_output {
  struct vorn_term_output *next;
  struct vorn_term_output **prev;
  const char *name;
  vorn_err_t (*init)(struct vorn_term_output *term);
  vorn_err_t (*fini)(struct vorn_term_output *term);
  // Draws one glyph at the cursor and advances it.
  void (*putchar)(struct vorn_term_output *term, const struct vorn_unicode_glyph *c);
  // Columns the glyph occupies.
  vorn_size_t (*getcharwidth)(struct vorn_term_output *term, const struct vorn_unicode_glyph *c);
  // Screen size: x columns, y rows.
  struct vorn_term_coordinate (*getwh)(struct vorn_term_output *term);
  struct vorn_term_coordinate (*getxy)(struct vorn_term_output *term);
  void (*gotoxy)(struct vorn_term_output *term, struct vorn_term_coordinate pos);
  void (*cls)(struct vorn_term_output *term);
  void (*setcolorstate)(struct vorn_term_output *term, vorn_term_color_state_t state);
  void (*setcursor)(struct vorn_term_output *term, int on);
  void (*refresh)(struct vorn_term_output *term);
  vorn_err_t (*fullscreen)(void);  // graphical terminal only
  uint32_t flags;
  uint32_t progress_update_divisor;
  uint32_t progress_update_counter;
  void *data;
};
typedef struct vorn_term_output *vorn_term_output_t;

struct vorn_term_input {
  struct vorn_term_input *next;
  struct vorn_term_input **prev;
  const char *name;
  vorn_err_t (*init)(struct vorn_term_input *term);
  vorn_err_t (*fini)(struct vorn_term_input *term);
  // A key code, 0 when no key is waiting.
  int (*getkey)(struct vorn_term_input *term);
  // Modifier status bits.
  int (*getkeystatus)(struct vorn_term_input *term);
  void *data;
};
typedef struct vorn_term_input *vorn_term_input_t;

VORN_API vorn_term_output_t vorn_term_outputs;
VORN_API vorn_term_output_t vorn_term_outputs_disabled;
VORN_API vorn_term_input_t vorn_term_inputs;
VORN_API vorn_term_input_t vorn_term_inputs_disabled;
VORN_API uint8_t vorn_term_normal_color;
VORN_API uint8_t vorn_term_highlight_color;
// Called before every key poll / before every non-blocking key read; null by default.
VORN_API void (*vorn_term_poll_usb)(int wait_for_completion);
VORN_API void (*vorn_net_poll_cards_idle)(void);

VORN_API int vorn_getkey(void);
VORN_API int vorn_getkey_noblock(void);
VORN_API int vorn_getkeystatus(void);
VORN_API int vorn_key_is_interrupt(int key);
VORN_API void vorn_refresh(void);

// Registration: the first output (input) becomes active after a successful init;
// later ones wait in the disabled list. A failing init registers nothing.
static inline void vorn_term_register_output(vorn_term_output_t term) {
  if (vorn_term_outputs) {
    vorn_list_push_t(&vorn_term_outputs_disabled, term);
    return;
  }
  if (!term->init || term->init(term) == VORN_ERR_NONE)
    vorn_list_push_t(&vorn_term_outputs, term);
}
static inline void vorn_term_register_input(vorn_term_input_t term) {
  if (vorn_term_inputs) {
    vorn_list_push_t(&vorn_term_inputs_disabled, term);
    return;
  }
  if (!term->init || term->init(term) == VORN_ERR_NONE)
    vorn_list_push_t(&vorn_term_inputs, term);
}
static inline void vorn_term_unregister_output(vorn_term_output_t term) { vorn_list_remove_t(term); }
static inline void vorn_term_unregister_input(vorn_term_input_t term) { vorn_list_remove_t(term); }

#define FOR_ACTIVE_TERM_OUTPUTS(var) FOR_LIST_ELEMENTS((var), vorn_term_outputs)
#define FOR_ACTIVE_TERM_INPUTS(var) FOR_LIST_ELEMENTS((var), vorn_term_inputs)

static inline void vorn_term_setcolorstate(vorn_term_output_t term, vorn_term_color_state_t state) {
  if (term->setcolorstate)
    term->setcolorstate(term, state);
}
// Sets the colour state on every active output.
static inline void vorn_setcolorstate(vorn_term_color_state_t state) {
  vorn_term_output_t term;
  FOR_ACTIVE_TERM_OUTPUTS(term)
  vorn_term_setcolorstate(term, state);
}
