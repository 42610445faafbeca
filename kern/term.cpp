// SPDX-License-Identifier: GPL-3.0-or-later
// Terminal core: the input and output terminal lists, key reading from every
// active input, and the default byte-wise text output to every active output.

#include <vorn/term.h>
#include <vorn/misc.h>

// Active and inactive terminals; every active one gets all output and is
// polled for keys.
vorn_term_output_t vorn_term_outputs;
vorn_term_output_t vorn_term_outputs_disabled;
vorn_term_input_t vorn_term_inputs;
vorn_term_input_t vorn_term_inputs_disabled;

// Attributes of the normal and highlight colour states (PC palette).
uint8_t vorn_term_normal_color = 0x07;
uint8_t vorn_term_highlight_color = 0x70;

// Hooks that drivers fill in: USB keyboards and network cards.
void (*vorn_term_poll_usb)(int wait_for_completion);
void (*vorn_net_poll_cards_idle)(void);

namespace {

constexpr int TAB_WIDTH = 8;

struct vorn_unicode_glyph plain_glyph(uint32_t code) {
  struct vorn_unicode_glyph g = {};
  g.base = code & 0x7fffff;
  g.estimated_width = 1;
  return g;
}

// Sends each byte to every active output. Bytes above 0x7f cannot be shown
// without decoding, so they become "?"; normal mode installs a UTF-8 aware
// replacement.
void default_xputs(const char *str) {
  if (!str)
    return;
  for (const char *p = str; *p; p++) {
    unsigned char byte = (unsigned char)*p;
    struct vorn_unicode_glyph c = plain_glyph(byte > 0x7f ? '?' : byte);

    vorn_term_output_t term;
    FOR_ACTIVE_TERM_OUTPUTS(term) {
      if (!term->putchar)
        continue;
      if (c.base == '\t' && term->getxy) {
        struct vorn_unicode_glyph space = plain_glyph(' ');
        int n = TAB_WIDTH - term->getxy(term).x % TAB_WIDTH;
        while (n-- > 0)
          term->putchar(term, &space);
        continue;
      }
      term->putchar(term, &c);
      if (c.base == '\n') {
        struct vorn_unicode_glyph cr = plain_glyph('\r');
        term->putchar(term, &cr);
      }
    }
  }
}

}  // namespace

// The sink of all formatted text; normal mode installs a UTF-8 aware one.
void (*vorn_xputs)(const char *str) = default_xputs;

// Polls every active input once; the first key, or 0.
int vorn_getkey_noblock(void) {
  if (vorn_term_poll_usb)
    vorn_term_poll_usb(0);
  // Network cards are serviced while the user is waited for.
  if (vorn_net_poll_cards_idle)
    vorn_net_poll_cards_idle();

  vorn_term_input_t term;
  FOR_ACTIVE_TERM_INPUTS(term) {
    if (!term->getkey)
      continue;
    int key = term->getkey(term);
    if (key)
      return key;
  }
  return 0;
}

// Waits for a key: everything pending is shown first.
int vorn_getkey(void) {
  vorn_refresh();
  for (;;) {
    int key = vorn_getkey_noblock();
    if (key)
      return key;
  }
}

// Modifier status bits of every active input, ORed together.
int vorn_getkeystatus(void) {
  if (vorn_term_poll_usb)
    vorn_term_poll_usb(0);
  int status = 0;
  vorn_term_input_t term;
  FOR_ACTIVE_TERM_INPUTS(term)
  if (term->getkeystatus)
    status |= term->getkeystatus(term);
  return status;
}

// True for the keys that interrupt a countdown: Escape, F8, or any key while
// a Shift key is held.
int vorn_key_is_interrupt(int key) {
  if (key == VORN_TERM_ESC || key == VORN_TERM_KEY_F8)
    return 1;
  return (vorn_getkeystatus() & (VORN_TERM_STATUS_LSHIFT | VORN_TERM_STATUS_RSHIFT)) != 0;
}

// Flushes every active output.
void vorn_refresh(void) {
  vorn_term_output_t term;
  FOR_ACTIVE_TERM_OUTPUTS(term)
  if (term->refresh)
    term->refresh(term);
}
