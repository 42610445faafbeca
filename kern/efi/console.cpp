// SPDX-License-Identifier: GPL-3.0-or-later
// The firmware text console, terminal "console": output through the Simple
// Text Output protocol, keys through Simple Text Input, or Simple Text Input
// Ex when the firmware has it (which also reports the modifier keys).

#include <vorn/efi/api.h>
#include <vorn/efi/efi.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/term.h>
#include "kern/kern.h"

namespace {

// Whether the firmware console is in text mode: not yet known until the
// first screen operation tries to switch it.
enum class text_mode { undefined, unavailable, available };
text_mode text_state;

// A colour state asked for before text mode was known, applied once it is.
bool color_pending;
vorn_term_color_state_t pending_color;

// The last key record read through Simple Text Input Ex and not yet
// consumed: reading the modifier status must not lose a key.
struct vorn_efi_key_data key_buffer;

struct vorn_efi_simple_text_output_interface *con_out(void) {
  return vorn_efi_system_table->con_out;
}

bool text_available(void) { return !vorn_efi_is_finished && text_state == text_mode::available; }

void apply_color(vorn_term_color_state_t state) {
  vorn_efi_uintn_t attr;
  switch (state) {
    case VORN_TERM_COLOR_STANDARD:
      attr = 0x07;
      break;
    case VORN_TERM_COLOR_NORMAL:
      attr = vorn_term_normal_color & 0x7f;
      break;
    case VORN_TERM_COLOR_HIGHLIGHT:
      attr = vorn_term_highlight_color & 0x7f;
      break;
    default:
      return;
  }
  vorn_efi_call(con_out()->set_attributes, con_out(), attr);
}

void console_setcursor(vorn_term_output_t term, int on) {
  (void)term;
  if (text_available())
    vorn_efi_call(con_out()->enable_cursor, con_out(), (vorn_efi_boolean_t)(on ? 1 : 0));
}

void console_setcolorstate(vorn_term_output_t term, vorn_term_color_state_t state) {
  (void)term;
  if (vorn_efi_is_finished)
    return;
  if (text_state != text_mode::available) {
    color_pending = true;
    pending_color = state;
    return;
  }
  apply_color(state);
}

// Makes sure the console is in text mode before drawing. The first failure
// is reported; later output is dropped silently.
vorn_err_t prepare_text_output(vorn_term_output_t term) {
  if (vorn_efi_is_finished || !con_out())
    return VORN_ERR_BAD_DEVICE;
  if (text_state != text_mode::undefined)
    return text_state == text_mode::available ? VORN_ERR_NONE : VORN_ERR_BAD_DEVICE;
  if (!vorn_efi_set_text_mode(1)) {
    text_state = text_mode::unavailable;
    return vorn_error(VORN_ERR_BAD_DEVICE, N_("cannot set text mode"));
  }
  text_state = text_mode::available;
  console_setcursor(term, 1);
  if (color_pending) {
    color_pending = false;
    apply_color(pending_color);
  }
  return VORN_ERR_NONE;
}

// What the firmware console can draw for code point c: UCS-2 only, and the
// light box-drawing lines and triangles that firmware fonts commonly have.
vorn_efi_char16_t console_code(uint32_t c) {
  if (c > 0xffff)
    return '?';
  switch (c) {
    case 0x2501:
      return 0x2500;
    case 0x2503:
      return 0x2502;
    case 0x250f:
      return 0x250c;
    case 0x2513:
      return 0x2510;
    case 0x2517:
      return 0x2514;
    case 0x251b:
      return 0x2518;
    case 0x2190:
      return 0x25c4;
    case 0x2191:
      return 0x25b2;
    case 0x2192:
      return 0x25ba;
    case 0x2193:
      return 0x25bc;
    default:
      return (vorn_efi_char16_t)c;
  }
}

void console_putchar(vorn_term_output_t term, const struct vorn_unicode_glyph *c) {
  constexpr unsigned MAX_UNITS = 31;
  vorn_efi_char16_t str[MAX_UNITS + 1];
  if (prepare_text_output(term) != VORN_ERR_NONE)
    return;

  unsigned n = 0;
  str[n++] = console_code(c->base & 0x7fffff);
  const uint32_t *comb = vorn_unicode_glyph_combining(c);
  for (unsigned i = 0; comb && i < c->ncomb && n < MAX_UNITS; i++)
    str[n++] = console_code(comb[i]);
  str[n] = 0;

  // Plain ASCII always works; anything else only if the firmware says so.
  if (n > 1 || str[0] >= 0x80) {
    if (vorn_efi_call(con_out()->test_string, con_out(), str) != VORN_EFI_SUCCESS)
      return;
  }
  vorn_efi_call(con_out()->output_string, con_out(), str);
}

// Every glyph takes one column on the firmware console.
vorn_size_t console_getcharwidth(vorn_term_output_t term, const struct vorn_unicode_glyph *c) {
  (void)term, (void)c;
  return 1;
}

struct vorn_term_coordinate console_getwh(vorn_term_output_t term) {
  struct vorn_term_coordinate wh = {80, 25};
  if (prepare_text_output(term) != VORN_ERR_NONE || !con_out()->mode)
    return wh;
  vorn_efi_uintn_t columns = 0, rows = 0;
  if (vorn_efi_call(con_out()->query_mode, con_out(), (vorn_efi_uintn_t)con_out()->mode->mode,
                    &columns, &rows) != VORN_EFI_SUCCESS)
    return wh;
  wh.x = (uint16_t)(columns > 0xffff ? 0xffff : columns);
  wh.y = (uint16_t)(rows > 0xffff ? 0xffff : rows);
  return wh;
}

struct vorn_term_coordinate console_getxy(vorn_term_output_t term) {
  (void)term;
  struct vorn_term_coordinate xy = {0, 0};
  if (!text_available() || !con_out()->mode)
    return xy;
  int32_t x = con_out()->mode->cursor_column, y = con_out()->mode->cursor_row;
  xy.x = (uint16_t)(x < 0 ? 0 : x);
  xy.y = (uint16_t)(y < 0 ? 0 : y);
  return xy;
}

void console_gotoxy(vorn_term_output_t term, struct vorn_term_coordinate pos) {
  if (prepare_text_output(term) != VORN_ERR_NONE)
    return;
  vorn_efi_call(con_out()->set_cursor_position, con_out(), (vorn_efi_uintn_t)pos.x,
                (vorn_efi_uintn_t)pos.y);
}

void console_cls(vorn_term_output_t term) {
  (void)term;
  if (!text_available() || !con_out()->mode)
    return;
  // Cleared to black, whatever colour is selected.
  vorn_efi_uintn_t attr = (vorn_efi_uintn_t)con_out()->mode->attribute;
  vorn_efi_call(con_out()->set_attributes, con_out(), (vorn_efi_uintn_t)0);
  vorn_efi_call(con_out()->clear_screen, con_out());
  vorn_efi_call(con_out()->set_attributes, con_out(), attr);
}

vorn_err_t console_output_fini(vorn_term_output_t term) {
  if (text_state == text_mode::available && !vorn_efi_is_finished) {
    console_setcursor(term, 0);
    vorn_efi_set_text_mode(0);
  }
  text_state = text_mode::undefined;
  return VORN_ERR_NONE;
}

// Firmware key (scan code, character) to key code.
int translate_key(const struct vorn_efi_input_key &key) {
  static const int scan_keys[] = {
      VORN_TERM_KEY_UP,     VORN_TERM_KEY_DOWN,          VORN_TERM_KEY_RIGHT,
      VORN_TERM_KEY_LEFT,   VORN_TERM_KEY_HOME,          VORN_TERM_KEY_END,
      VORN_TERM_KEY_INSERT, VORN_TERM_KEY_DC,            VORN_TERM_KEY_PPAGE,
      VORN_TERM_KEY_NPAGE,  VORN_TERM_KEY_F1,            VORN_TERM_KEY_F1 + 1,
      VORN_TERM_KEY_F1 + 2, VORN_TERM_KEY_F1 + 3,        VORN_TERM_KEY_F1 + 4,
      VORN_TERM_KEY_F1 + 5, VORN_TERM_KEY_F1 + 6,        VORN_TERM_KEY_F1 + 7,
      VORN_TERM_KEY_F1 + 8, VORN_TERM_KEY_F10,           VORN_TERM_KEY_F11,
      VORN_TERM_KEY_F12,    VORN_TERM_ESC,
  };
  static_assert(VORN_ARRAY_SIZE(scan_keys) == 23, "scan codes 1-23");
  unsigned ch = key.unicode_char;
  bool plain_control = ch == '\t' || ch == '\b' || ch == '\n' || ch == '\r';

  if (key.scan_code == 0) {
    if (ch >= 1 && ch <= 31 && !plain_control)
      return VORN_TERM_CTRL | (int)('a' + ch - 1);
    return (int)ch;
  }
  // Some firmware sends Enter with scan code 13.
  if (key.scan_code == 13 && ch == 13)
    return 13;
  if (key.scan_code >= 1 && key.scan_code <= VORN_ARRAY_SIZE(scan_keys))
    return scan_keys[key.scan_code - 1];
  if ((ch >= 0x20 && ch <= 0x7f) || plain_control)
    return (int)ch;
  return 0;
}

// Reads a key record through the one-key buffer. A consuming read empties
// the buffer, a peek leaves the record for the next read.
vorn_err_t read_key_ex(struct vorn_efi_simple_text_input_ex_interface *ex,
                       struct vorn_efi_key_data *out, int *key, bool consume) {
  if (!ex)
    return VORN_ERR_EOF;
  *key = translate_key(key_buffer.key);
  if (*key == 0) {
    if (vorn_efi_call(ex->read_key_stroke, ex, &key_buffer) != VORN_EFI_SUCCESS) {
      key_buffer = {};
      return VORN_ERR_EOF;
    }
    *key = translate_key(key_buffer.key);
  }
  *out = key_buffer;
  if (consume)
    key_buffer = {};
  return VORN_ERR_NONE;
}

vorn_err_t console_input_init(vorn_term_input_t term) {
  if (vorn_efi_is_finished || term->data)
    return VORN_ERR_NONE;
  vorn_efi_guid_t guid = VORN_EFI_SIMPLE_TEXT_INPUT_EX_GUID;
  term->data = vorn_efi_open_protocol(vorn_efi_system_table->console_in_handler, &guid,
                                      VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  return VORN_ERR_NONE;
}

int console_getkey(vorn_term_input_t term) {
  if (vorn_efi_is_finished)
    return 0;
  auto *ex = (struct vorn_efi_simple_text_input_ex_interface *)term->data;
  if (!ex) {
    struct vorn_efi_simple_input_interface *in = vorn_efi_system_table->con_in;
    struct vorn_efi_input_key key = {};
    if (!in || vorn_efi_call(in->read_key_stroke, in, &key) != VORN_EFI_SUCCESS)
      return 0;
    return translate_key(key);
  }

  struct vorn_efi_key_data kd;
  int key;
  if (read_key_ex(ex, &kd, &key, true) != VORN_ERR_NONE || key == 0)
    return 0;
  uint32_t state = kd.key_state.key_shift_state;
  if (state & VORN_EFI_SHIFT_STATE_VALID) {
    if ((state & (VORN_EFI_LEFT_SHIFT_PRESSED | VORN_EFI_RIGHT_SHIFT_PRESSED)) &&
        (key & VORN_TERM_EXTENDED))
      key |= VORN_TERM_SHIFT;
    if (state & (VORN_EFI_LEFT_ALT_PRESSED | VORN_EFI_RIGHT_ALT_PRESSED))
      key |= VORN_TERM_ALT;
    if (state & (VORN_EFI_LEFT_CONTROL_PRESSED | VORN_EFI_RIGHT_CONTROL_PRESSED))
      key |= VORN_TERM_CTRL;
  }
  return key;
}

int console_getkeystatus(vorn_term_input_t term) {
  if (vorn_efi_is_finished)
    return 0;
  auto *ex = (struct vorn_efi_simple_text_input_ex_interface *)term->data;
  struct vorn_efi_key_data kd;
  int key;
  if (read_key_ex(ex, &kd, &key, false) != VORN_ERR_NONE)
    return 0;
  uint32_t state = kd.key_state.key_shift_state;
  if (!(state & VORN_EFI_SHIFT_STATE_VALID))
    return 0;
  int status = 0;
  if (state & VORN_EFI_LEFT_SHIFT_PRESSED)
    status |= VORN_TERM_STATUS_LSHIFT;
  if (state & VORN_EFI_RIGHT_SHIFT_PRESSED)
    status |= VORN_TERM_STATUS_RSHIFT;
  if (state & VORN_EFI_LEFT_ALT_PRESSED)
    status |= VORN_TERM_STATUS_LALT;
  if (state & VORN_EFI_RIGHT_ALT_PRESSED)
    status |= VORN_TERM_STATUS_RALT;
  if (state & VORN_EFI_LEFT_CONTROL_PRESSED)
    status |= VORN_TERM_STATUS_LCTRL;
  if (state & VORN_EFI_RIGHT_CONTROL_PRESSED)
    status |= VORN_TERM_STATUS_RCTRL;
  return status;
}

struct vorn_term_output console_output = {
    .next = nullptr,
    .prev = nullptr,
    .name = "console",
    .init = nullptr,
    .fini = console_output_fini,
    .putchar = console_putchar,
    .getcharwidth = console_getcharwidth,
    .getwh = console_getwh,
    .getxy = console_getxy,
    .gotoxy = console_gotoxy,
    .cls = console_cls,
    .setcolorstate = console_setcolorstate,
    .setcursor = console_setcursor,
    .refresh = nullptr,
    .fullscreen = nullptr,
    .flags = VORN_TERM_CODE_TYPE_VISUAL_GLYPHS,
};

struct vorn_term_input console_input = {
    .next = nullptr,
    .prev = nullptr,
    .name = "console",
    .init = console_input_init,
    .fini = nullptr,
    .getkey = console_getkey,
    .getkeystatus = console_getkeystatus,
    .data = nullptr,
};

}  // namespace

// Registers the firmware console as the first output and input terminal.
void vorn_console_init(void) {
  vorn_term_register_output(&console_output);
  vorn_term_register_input(&console_input);
}

// Takes the firmware console off the terminal lists when the system leaves.
void vorn_console_fini(void) {
  vorn_term_unregister_input(&console_input);
  vorn_term_unregister_output(&console_output);
}
