// SPDX-License-Identifier: GPL-3.0-or-later
// Terminal core and the firmware console, against a fake firmware console:
// key translation with and without Simple Text Input Ex, modifiers, the
// default output (tab expansion, carriage returns), glyph substitution,
// text-mode handling and the terminal lists.

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <vorn/efi/api.h>
#include <vorn/efi/efi.h>
#include <vorn/err.h>
#include <vorn/mm.h>
#include <vorn/term.h>
#include "kern/kern.h"

namespace {

// Runs the real console code against firmware interface tables whose function pointers lead to
// fakes in this process. Tests queue keys or set failure switches in fc, call the terminal
// functions, then compare what the fakes recorded in fc and out_mode. The tables are wired and the
// console registered once, with this array as the allocator's memory, while SetUp resets the
// recorded state before each Console test and TearDown empties the console's own key buffer. The
// last test instead swaps in its own input list and puts the old one back.
alignas(32) unsigned char heap[1 << 20];

// ---- The fake firmware console ----

struct fake_console {
  std::u16string shown;                   // everything OutputString received
  std::vector<std::u16string> tested;     // every TestString argument
  std::u16string rejected;                // characters TestString refuses
  std::vector<std::string> calls;         // attribute, clear, cursor and mode calls
  std::deque<vorn_efi_input_key> keys;    // Simple Text Input
  std::deque<vorn_efi_key_data> ex_keys;  // Simple Text Input Ex
  bool query_fails = false;
  // Size that query_mode reports. It differs from the 80x25 fallback, so a test can tell which of
  // the two the console used.
  vorn_efi_uintn_t columns = 100, rows = 31;
  bool control_present = false;
  bool control_fails = false;
  // Starts in graphics, so with control_present set the first use of the console has to switch to
  // text, and that switch shows up in calls.
  vorn_efi_screen_mode_t screen = VORN_EFI_SCREEN_GRAPHICS;
  // Attributes of each successful open of the extended input interface; its length shows how often
  // it was opened.
  std::vector<uint32_t> open_attributes;
};
// Global because the firmware callbacks receive only an interface pointer and have no argument for
// test state.
fake_console fc;

// Reached through con_out.mode. The fakes keep its cursor and attribute current, as tab expansion
// and colour restoring depend on them.
struct vorn_efi_simple_text_output_mode out_mode;
struct vorn_efi_simple_text_output_interface con_out;
struct vorn_efi_simple_input_interface con_in;
struct vorn_efi_simple_text_input_ex_interface con_in_ex;
struct vorn_efi_console_control_protocol control;
struct vorn_efi_boot_services bs;
vorn_efi_system_table_t st;

// Tracks the cursor as well as recording text. A line feed changes only the row, so the column
// returns to 0 only if the console also sends a carriage return. A raw tab would count as one
// column, and there is no wrapping at the screen width.
VORN_EFIAPI vorn_efi_status_t out_string(struct vorn_efi_simple_text_output_interface *,
                                         vorn_efi_char16_t *s) {
  for (; *s; s++) {
    fc.shown += (char16_t)*s;
    if (*s == '\r')
      out_mode.cursor_column = 0;
    else if (*s == '\n')
      out_mode.cursor_row++;
    else if (*s == '\b')
      out_mode.cursor_column--;
    else
      out_mode.cursor_column++;
  }
  return VORN_EFI_SUCCESS;
}

// Records the string before judging it, so refused strings count in tested too. One rejected
// character is enough to refuse the whole string.
VORN_EFIAPI vorn_efi_status_t test_string(struct vorn_efi_simple_text_output_interface *,
                                          vorn_efi_char16_t *s) {
  std::u16string str;
  for (; *s; s++)
    str += (char16_t)*s;
  fc.tested.push_back(str);
  for (char16_t c : str)
    if (fc.rejected.find(c) != std::u16string::npos)
      return VORN_EFI_UNSUPPORTED;
  return VORN_EFI_SUCCESS;
}

// Answers only for the mode currently in out_mode, which SetUp makes 2. Asking about another mode
// fails just as query_fails does.
VORN_EFIAPI vorn_efi_status_t query_mode(struct vorn_efi_simple_text_output_interface *,
                                         vorn_efi_uintn_t mode, vorn_efi_uintn_t *columns,
                                         vorn_efi_uintn_t *rows) {
  if (fc.query_fails || mode != (vorn_efi_uintn_t)out_mode.mode)
    return VORN_EFI_UNSUPPORTED;
  *columns = fc.columns;
  *rows = fc.rows;
  return VORN_EFI_SUCCESS;
}

VORN_EFIAPI vorn_efi_status_t set_attributes(struct vorn_efi_simple_text_output_interface *,
                                             vorn_efi_uintn_t attr) {
  out_mode.attribute = (int32_t)attr;
  // The value is logged in decimal, so attribute 0x1e appears as "attr 30" in the expected lists.
  fc.calls.push_back("attr " + std::to_string(attr));
  return VORN_EFI_SUCCESS;
}

VORN_EFIAPI vorn_efi_status_t clear_screen(struct vorn_efi_simple_text_output_interface *) {
  fc.calls.push_back("clear");
  return VORN_EFI_SUCCESS;
}

VORN_EFIAPI vorn_efi_status_t set_cursor_position(struct vorn_efi_simple_text_output_interface *,
                                                  vorn_efi_uintn_t x, vorn_efi_uintn_t y) {
  out_mode.cursor_column = (int32_t)x;
  out_mode.cursor_row = (int32_t)y;
  fc.calls.push_back("goto " + std::to_string(x) + "," + std::to_string(y));
  return VORN_EFI_SUCCESS;
}

VORN_EFIAPI vorn_efi_status_t enable_cursor(struct vorn_efi_simple_text_output_interface *,
                                            vorn_efi_boolean_t on) {
  fc.calls.push_back(on ? "cursor on" : "cursor off");
  return VORN_EFI_SUCCESS;
}

// An empty queue gives NOT_READY and leaves *key untouched; otherwise the oldest key is removed as
// it is delivered.
VORN_EFIAPI vorn_efi_status_t read_key(struct vorn_efi_simple_input_interface *,
                                       struct vorn_efi_input_key *key) {
  if (fc.keys.empty())
    return VORN_EFI_NOT_READY;
  *key = fc.keys.front();
  fc.keys.pop_front();
  return VORN_EFI_SUCCESS;
}

VORN_EFIAPI vorn_efi_status_t read_key_ex(struct vorn_efi_simple_text_input_ex_interface *,
                                          struct vorn_efi_key_data *key) {
  if (fc.ex_keys.empty())
    return VORN_EFI_NOT_READY;
  *key = fc.ex_keys.front();
  fc.ex_keys.pop_front();
  return VORN_EFI_SUCCESS;
}

// The two boolean results are left unwritten; only the screen mode is reported. With control_fails
// set, not even that is written.
VORN_EFIAPI vorn_efi_status_t control_get_mode(struct vorn_efi_console_control_protocol *,
                                               vorn_efi_screen_mode_t *mode, vorn_efi_boolean_t *,
                                               vorn_efi_boolean_t *) {
  if (fc.control_fails)
    return VORN_EFI_DEVICE_ERROR;
  *mode = fc.screen;
  return VORN_EFI_SUCCESS;
}

// Ignores control_fails: only the mode query can fail here.
VORN_EFIAPI vorn_efi_status_t control_set_mode(struct vorn_efi_console_control_protocol *,
                                               vorn_efi_screen_mode_t mode) {
  fc.screen = mode;
  fc.calls.push_back(mode == VORN_EFI_SCREEN_TEXT ? "text mode" : "graphics mode");
  return VORN_EFI_SUCCESS;
}

const vorn_efi_guid_t ex_guid = VORN_EFI_SIMPLE_TEXT_INPUT_EX_GUID;
const vorn_efi_guid_t control_guid = VORN_EFI_CONSOLE_CONTROL_GUID;
// An arbitrary token. open_protocol compares it and never dereferences it.
vorn_efi_handle_t const CON_IN_HANDLE = (vorn_efi_handle_t)0x4321;

VORN_EFIAPI vorn_efi_status_t open_protocol(vorn_efi_handle_t handle, vorn_efi_guid_t *guid,
                                            void **interface, vorn_efi_handle_t, vorn_efi_handle_t,
                                            uint32_t attributes) {
  if (handle == CON_IN_HANDLE && vorn_efi_guid_equal(guid, &ex_guid)) {
    fc.open_attributes.push_back(attributes);
    *interface = &con_in_ex;
    return VORN_EFI_SUCCESS;
  }
  return VORN_EFI_UNSUPPORTED;
}

// Without control_present the lookup fails, so no "text mode" or "graphics mode" entry can appear
// in calls.
VORN_EFIAPI vorn_efi_status_t locate_protocol(vorn_efi_guid_t *guid, void *, void **interface) {
  if (fc.control_present && vorn_efi_guid_equal(guid, &control_guid)) {
    *interface = &control;
    return VORN_EFI_SUCCESS;
  }
  return VORN_EFI_NOT_FOUND;
}

// Searches the active list only, so a console that sits in the disabled list yields null, which
// SetUp turns into a fatal failure.
vorn_term_output_t console_out() {
  for (vorn_term_output_t t = vorn_term_outputs; t; t = t->next)
    if (std::string(t->name) == "console")
      return t;
  return nullptr;
}
vorn_term_input_t console_in() {
  for (vorn_term_input_t t = vorn_term_inputs; t; t = t->next)
    if (std::string(t->name) == "console")
      return t;
  return nullptr;
}

// One simulated machine for the whole process: the console is registered
// once, as at start-up; every test starts with text mode not yet known.
class Console : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_mm_init_region(heap, sizeof(heap));
    con_out.output_string = out_string;
    con_out.test_string = test_string;
    con_out.query_mode = query_mode;
    con_out.set_attributes = set_attributes;
    con_out.clear_screen = clear_screen;
    con_out.set_cursor_position = set_cursor_position;
    con_out.enable_cursor = enable_cursor;
    con_out.mode = &out_mode;
    con_in.read_key_stroke = read_key;
    con_in_ex.read_key_stroke = read_key_ex;
    control.get_mode = control_get_mode;
    control.set_mode = control_set_mode;
    bs.open_protocol = open_protocol;
    bs.locate_protocol = locate_protocol;
    st.boot_services = &bs;
    st.con_out = &con_out;
    st.con_in = &con_in;
    st.console_in_handler = CON_IN_HANDLE;
    vorn_efi_system_table = &st;
    vorn_efi_image_handle = (vorn_efi_handle_t)0x1234;
    // Comes last so that the heap, the filled-in interface tables and the system table pointer are
    // all in place when the console registers itself.
    vorn_console_init();
  }

  void SetUp() override {
    ASSERT_NE(console_out(), nullptr);
    ASSERT_NE(console_in(), nullptr);
    vorn_efi_is_finished = 0;
    // Back to "text mode not yet known", then a clean slate.
    EXPECT_EQ(console_out()->fini(console_out()), VORN_ERR_NONE);
    fc = fake_console();
    out_mode = {};
    out_mode.mode = 2;
    out_mode.attribute = 0x07;
    set_extended_input(false);
    vorn_errno = VORN_ERR_NONE;
  }
  void TearDown() override {
    // Drain whatever a peek left in the console's key buffer.
    set_extended_input(true);
    fc.ex_keys.clear();
    while (vorn_getkey_noblock())
      ;
  }

  // The input terminal's data pointer selects the protocol: null means simple input, non-null
  // means the extended interface is held. Setting it directly bypasses init and its open call.
  static void set_extended_input(bool on) { console_in()->data = on ? &con_in_ex : nullptr; }
  static void press(uint16_t scan, char16_t ch) { fc.keys.push_back({scan, ch}); }
  static void press_ex(uint16_t scan, char16_t ch, uint32_t shift) {
    vorn_efi_key_data k = {};
    k.key = {scan, ch};
    k.key_state.key_shift_state = shift;
    fc.ex_keys.push_back(k);
  }
  // Builds a glyph one column wide. Marks beyond the inline capacity are borrowed from comb, which
  // is safe to point at because the vector lives until putchar has returned. ncomb is 8 bits wide,
  // so more than 255 marks would wrap.
  static void put(uint32_t base, std::vector<uint32_t> comb = {}) {
    vorn_unicode_glyph g = {};
    g.base = base;
    g.estimated_width = 1;
    g.ncomb = (uint8_t)comb.size();
    if (comb.size() <= VORN_UNICODE_GLYPH_INLINE_COMBINING)
      for (size_t i = 0; i < comb.size(); i++)
        g.combining_inline[i] = comb[i];
    else
      g.combining_ptr = comb.data();
    console_out()->putchar(console_out(), &g);
  }
};

TEST_F(Console, RegisteredAsTheActiveTerminals) {
  EXPECT_EQ(console_out(), vorn_term_outputs);
  EXPECT_EQ(console_in(), vorn_term_inputs);
  EXPECT_EQ(console_out()->flags & VORN_TERM_CODE_TYPE_MASK, VORN_TERM_CODE_TYPE_VISUAL_GLYPHS);
}

TEST_F(Console, InputInitOpensTheExtendedInterface) {
  // Forget the interface so that init has to open it; fc was reset by SetUp, so the count of opens
  // starts at zero.
  console_in()->data = nullptr;
  ASSERT_EQ(console_in()->init(console_in()), VORN_ERR_NONE);
  EXPECT_EQ(console_in()->data, &con_in_ex);
  std::vector<uint32_t> expected = {VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL};
  EXPECT_EQ(fc.open_attributes, expected);
  // Already held: not opened again.
  ASSERT_EQ(console_in()->init(console_in()), VORN_ERR_NONE);
  EXPECT_EQ(fc.open_attributes.size(), 1u);
}

TEST_F(Console, KeyTranslation) {
  const int CTRL = VORN_TERM_CTRL;
  // Rows pin down precedence. Scan 13 with character 13 is a carriage return, but with character 0
  // it is F3, since F1 is scan 11 and 13 - 11 = 2. Control characters 1 to 26 become Ctrl plus a
  // letter (3 gives 'c'), except backspace, tab, line feed and carriage return, which stay
  // themselves. With the unlisted scan code 0x48 the character counts only if it is ASCII and not
  // such a Ctrl code: 0x7f passes, 0x80 and 5 give 0, although 0xe9 is accepted with scan 0.
  struct {
    uint16_t scan;
    char16_t ch;
    int key;
  } cases[] = {
      {0, 'a', 'a'},          {0, '~', '~'},           {0, '\r', '\r'},
      {0, '\n', '\n'},        {0, '\t', '\t'},         {0, '\b', '\b'},
      {0, 1, CTRL | 'a'},     {0, 3, CTRL | 'c'},      {0, 26, CTRL | 'z'},
      {0, 0xe9, 0xe9},        {13, 13, 13},            {13, 0, VORN_TERM_KEY_F1 + 2},
      {1, 0, VORN_TERM_KEY_UP}, {2, 0, VORN_TERM_KEY_DOWN}, {3, 0, VORN_TERM_KEY_RIGHT},
      {4, 0, VORN_TERM_KEY_LEFT}, {5, 0, VORN_TERM_KEY_HOME}, {6, 0, VORN_TERM_KEY_END},
      {7, 0, VORN_TERM_KEY_INSERT}, {8, 0, VORN_TERM_KEY_DC}, {9, 0, VORN_TERM_KEY_PPAGE},
      {10, 0, VORN_TERM_KEY_NPAGE}, {11, 0, VORN_TERM_KEY_F1}, {20, 0, VORN_TERM_KEY_F10},
      {21, 0, VORN_TERM_KEY_F11}, {22, 0, VORN_TERM_KEY_F12}, {23, 0, VORN_TERM_ESC},
      {0x48, 'x', 'x'},       {0x48, 0x7f, 0x7f},      {0x48, '\r', '\r'},
      {0x48, 0x80, 0},        {0x48, 5, 0},            {24, 0, 0},
  };
  for (const auto &c : cases) {
    press(c.scan, c.ch);
    EXPECT_EQ(vorn_getkey_noblock(), c.key) << "scan " << c.scan << " char " << (int)c.ch;
    // Holds for untranslatable keys too: they are consumed and reported as 0, so they cannot block
    // the keys behind them.
    EXPECT_TRUE(fc.keys.empty());
  }
  EXPECT_EQ(vorn_getkey_noblock(), 0) << "no key waiting";
  EXPECT_EQ(vorn_getkeystatus(), 0) << "no status without the extended interface";
}

TEST_F(Console, ExtendedInputAddsModifiers) {
  set_extended_input(true);
  const uint32_t VALID = VORN_EFI_SHIFT_STATE_VALID;
  // Shift is added to special keys only: Up gains the flag, while 'a' stays 'a' because the
  // character already reflects Shift. Control character 3 with Ctrl held gives the same 'c' plus
  // Ctrl as it does without modifier data.
  struct {
    uint16_t scan;
    char16_t ch;
    uint32_t shift;
    int key;
  } cases[] = {
      {1, 0, VALID | VORN_EFI_LEFT_SHIFT_PRESSED, VORN_TERM_KEY_UP | VORN_TERM_SHIFT},
      {0, 'a', VALID | VORN_EFI_RIGHT_SHIFT_PRESSED, 'a'},
      {0, 'a', VALID | VORN_EFI_LEFT_ALT_PRESSED, 'a' | VORN_TERM_ALT},
      {0, 'a', VALID | VORN_EFI_RIGHT_ALT_PRESSED, 'a' | VORN_TERM_ALT},
      {0, 'a', VALID | VORN_EFI_RIGHT_CONTROL_PRESSED, 'a' | VORN_TERM_CTRL},
      {0, 3, VALID | VORN_EFI_LEFT_CONTROL_PRESSED, 'c' | VORN_TERM_CTRL},
      {11, 0, VALID | VORN_EFI_LEFT_CONTROL_PRESSED | VORN_EFI_LEFT_ALT_PRESSED,
       VORN_TERM_KEY_F1 | VORN_TERM_CTRL | VORN_TERM_ALT},
      {1, 0, VORN_EFI_LEFT_SHIFT_PRESSED, VORN_TERM_KEY_UP},  // shift state not valid
      {0, 0, VALID | VORN_EFI_LEFT_SHIFT_PRESSED, 0},          // a modifier alone is no key
  };
  for (const auto &c : cases) {
    press_ex(c.scan, c.ch, c.shift);
    EXPECT_EQ(vorn_getkey_noblock(), c.key) << "scan " << c.scan << " char " << (int)c.ch;
    // The lone modifier in the last row must also be taken off the queue, though it yields no key.
    EXPECT_TRUE(fc.ex_keys.empty());
  }
  // The simple input protocol is not used while the extended one is held.
  press(0, 'q');
  EXPECT_EQ(vorn_getkey_noblock(), 0);
  fc.keys.clear();
}

TEST_F(Console, KeyStatusPeeksWithoutLosingTheKey) {
  set_extended_input(true);
  // Status keeps left and right apart, whereas key codes merge them into one Shift, Alt or Ctrl
  // flag.
  struct {
    uint32_t firmware;
    int status;
  } bits[] = {
      {VORN_EFI_LEFT_SHIFT_PRESSED, VORN_TERM_STATUS_LSHIFT},
      {VORN_EFI_RIGHT_SHIFT_PRESSED, VORN_TERM_STATUS_RSHIFT},
      {VORN_EFI_LEFT_ALT_PRESSED, VORN_TERM_STATUS_LALT},
      {VORN_EFI_RIGHT_ALT_PRESSED, VORN_TERM_STATUS_RALT},
      {VORN_EFI_LEFT_CONTROL_PRESSED, VORN_TERM_STATUS_LCTRL},
      {VORN_EFI_RIGHT_CONTROL_PRESSED, VORN_TERM_STATUS_RCTRL},
  };
  for (const auto &b : bits) {
    press_ex(0, 'k', VORN_EFI_SHIFT_STATE_VALID | b.firmware);
    // The first call has to read a keystroke to learn the shift state, and the console holds on to
    // it. The second call is answered from that held key, as the fake queue is empty by then.
    EXPECT_EQ(vorn_getkeystatus(), b.status);
    EXPECT_EQ(vorn_getkeystatus(), b.status) << "the peeked key must stay buffered";
    int key = vorn_getkey_noblock();
    // Masked because Alt and Ctrl add flag bits to the key; only the character matters here.
    EXPECT_EQ(key & VORN_TERM_KEY_MASK, 'k') << "the peeked key was lost";
  }
  press_ex(0, 'k', VORN_EFI_LEFT_SHIFT_PRESSED);
  EXPECT_EQ(vorn_getkeystatus(), 0) << "shift state not valid";
  EXPECT_EQ(vorn_getkey_noblock(), 'k');
  EXPECT_EQ(vorn_getkeystatus(), 0) << "no key at all";
}

TEST_F(Console, InterruptKeys) {
  // Escape and F8 count by themselves. Extended input is still off here, so no Shift state can
  // turn 'a' or F1 into an interrupt.
  EXPECT_TRUE(vorn_key_is_interrupt(VORN_TERM_ESC));
  EXPECT_TRUE(vorn_key_is_interrupt(VORN_TERM_KEY_F8));
  EXPECT_FALSE(vorn_key_is_interrupt('a'));
  EXPECT_FALSE(vorn_key_is_interrupt(VORN_TERM_KEY_F1));

  set_extended_input(true);
  for (uint32_t shift : {VORN_EFI_LEFT_SHIFT_PRESSED, VORN_EFI_RIGHT_SHIFT_PRESSED}) {
    // The shift state arrives only with a keystroke, so one must be waiting for the check to peek
    // at.
    press_ex(0, 'a', VORN_EFI_SHIFT_STATE_VALID | shift);
    EXPECT_TRUE(vorn_key_is_interrupt('a')) << "any key while Shift is held";
    EXPECT_TRUE(vorn_key_is_interrupt(VORN_TERM_KEY_F1));
    // Takes the peeked key out, so the next round sees its own shift state and not the buffered
    // one.
    vorn_getkey_noblock();
  }
  // Ctrl is not Shift, so 'a' does not interrupt. The peeked key stays buffered until TearDown
  // drains it.
  press_ex(0, 'a', VORN_EFI_SHIFT_STATE_VALID | VORN_EFI_LEFT_CONTROL_PRESSED);
  EXPECT_FALSE(vorn_key_is_interrupt('a'));
}

TEST_F(Console, NothingAfterBootServicesEnd) {
  vorn_efi_is_finished = 1;
  press(0, 'a');
  EXPECT_EQ(vorn_getkey_noblock(), 0);
  EXPECT_EQ(vorn_getkeystatus(), 0);
  vorn_xputs("hello\n");
  EXPECT_EQ(fc.shown, u"");
  vorn_efi_is_finished = 0;
  // The key is still there, which shows that the reads made while the flag was set never reached
  // the firmware queue.
  EXPECT_EQ(vorn_getkey_noblock(), 'a');
}

TEST_F(Console, DefaultOutputExpandsTabsAndAddsCarriageReturns) {
  // Tab stops are 8 columns apart: 'a' leaves the cursor at 1, seven spaces bring it to 8, and 'b'
  // moves it to 9. The next tab adds seven more to reach 16.
  vorn_xputs("a\tb");
  EXPECT_EQ(fc.shown, u"a       b");
  EXPECT_EQ(out_mode.cursor_column, 9) << "b must land at column 8";
  vorn_xputs("\t");
  EXPECT_EQ(out_mode.cursor_column, 16);
  vorn_xputs("\n");
  EXPECT_EQ(fc.shown.substr(fc.shown.size() - 2), u"\n\r");
  EXPECT_EQ(out_mode.cursor_column, 0);

  fc.shown.clear();
  // Clearing shown does not move the cursor; the expected single space relies on the line above
  // having ended at column 0. Seven digits put the cursor at 7, one short of the stop.
  vorn_xputs("1234567\t|\n\n");
  EXPECT_EQ(fc.shown, u"1234567 |\n\r\n\r");
  fc.shown.clear();
  vorn_xputs("caf\xc3\xa9!");
  EXPECT_EQ(fc.shown, u"caf?" u"?!") << "bytes above 0x7f become ?";
}

TEST_F(Console, SecondOutputWaitsInTheInactiveList) {
  // Static because the captureless lambda, needed for a plain function pointer, can use it only
  // with static storage. The terminal is static as well, so list pointers to it cannot dangle.
  static std::string captured;
  static struct vorn_term_output second = {};
  second.name = "second";
  second.putchar = [](vorn_term_output_t, const struct vorn_unicode_glyph *g) {
    captured += (char)g->base;
  };
  captured.clear();
  vorn_term_register_output(&second);
  EXPECT_EQ(vorn_term_outputs_disabled, &second);
  EXPECT_EQ(vorn_term_outputs, console_out());

  vorn_xputs("one\n");
  EXPECT_EQ(captured, "");
  EXPECT_EQ(fc.shown, u"one\n\r");

  // Once activated it gets the text too (no getxy: a tab passes through).
  vorn_term_unregister_output(&second);
  // Pushed by hand, after being taken off the disabled list, because its links can serve only one
  // list at a time.
  vorn_list_push_t(&vorn_term_outputs, &second);
  vorn_xputs("t\tx\n");
  // The carriage return after a line feed does not depend on getxy, so it is added here as well.
  EXPECT_EQ(captured, "t\tx\n\r");
  // Taken out again so that later tests find the console as the only active output.
  vorn_term_unregister_output(&second);
  EXPECT_EQ(vorn_term_outputs, console_out());

  static struct vorn_term_input second_in = {};
  second_in.name = "second";
  vorn_term_register_input(&second_in);
  EXPECT_EQ(vorn_term_inputs_disabled, &second_in);
  vorn_term_unregister_input(&second_in);
}

TEST_F(Console, GlyphsTheFirmwareCannotDrawAreSubstituted) {
  // Heavy box-drawing characters become their light forms and arrows become solid triangles;
  // 0x1f600 does not fit in one 16-bit unit and becomes '?'. Characters such as 0x2500 pass
  // unchanged.
  struct {
    uint32_t in;
    char16_t out;
  } cases[] = {
      {0x2501, 0x2500}, {0x2503, 0x2502}, {0x250f, 0x250c}, {0x2513, 0x2510},
      {0x2517, 0x2514}, {0x251b, 0x2518}, {0x2190, 0x25c4}, {0x2191, 0x25b2},
      {0x2192, 0x25ba}, {0x2193, 0x25bc}, {0x2500, 0x2500}, {0x1f600, '?'},
      {'A', 'A'},
  };
  for (const auto &c : cases) {
    fc.shown.clear();
    put(c.in);
    // fc.rejected is empty here, so the replacement happens without the firmware refusing
    // anything.
    EXPECT_EQ(fc.shown, std::u16string(1, c.out)) << std::hex << c.in;
  }
}

TEST_F(Console, NonAsciiIsShownOnlyWhenTheFirmwareAcceptsIt) {
  fc.rejected.assign(1, u'\u4e2d');
  put('A');
  EXPECT_TRUE(fc.tested.empty()) << "plain ASCII is not tested";
  put(0x4e2d);
  put(0xe9);
  // The refused character vanishes altogether; no '?' takes its place.
  EXPECT_EQ(fc.shown, u"A\u00e9");
  // One test for each of the two non-ASCII glyphs, the refused one included.
  ASSERT_EQ(fc.tested.size(), 2u);

  // Combining marks follow the base, at most 31 code units in all.
  fc.shown.clear();
  put('e', {0x301});
  EXPECT_EQ(fc.shown, u"e\u0301");
  fc.shown.clear();
  // The base takes one unit and 30 of the 40 marks fit after it; the rest are cut off while the
  // glyph itself is still shown.
  put('e', std::vector<uint32_t>(40, 0x301));
  EXPECT_EQ(fc.shown.size(), 31u);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE) << "dropping a glyph is not an error";
}

TEST_F(Console, ScreenSize) {
  EXPECT_EQ(console_out()->getwh(console_out()).x, 100);
  EXPECT_EQ(console_out()->getwh(console_out()).y, 31);
  // The earlier answer is not cached: once the query starts failing, the size falls back to 80x25.
  fc.query_fails = true;
  EXPECT_EQ(console_out()->getwh(console_out()).x, 80);
  EXPECT_EQ(console_out()->getwh(console_out()).y, 25);
}

TEST_F(Console, TextModeFailureIsReportedOnceAndOutputDropped) {
  fc.control_present = true;
  fc.control_fails = true;
  // Asking for the size is enough to trigger the switch to text mode. query_mode would still
  // answer 100x31, so 80x25 here comes from the failed switch.
  struct vorn_term_coordinate wh = console_out()->getwh(console_out());
  EXPECT_EQ(wh.x, 80);
  EXPECT_EQ(wh.y, 25);
  EXPECT_EQ(vorn_errno, VORN_ERR_BAD_DEVICE);
  EXPECT_NE(std::string(vorn_errmsg).find("cannot set text mode"), std::string::npos);

  // Cleared so that the final check can show that the later calls drop their output without
  // raising the error again.
  vorn_errno = VORN_ERR_NONE;
  vorn_xputs("lost");
  console_out()->gotoxy(console_out(), {3, 4});
  console_out()->cls(console_out());
  EXPECT_EQ(fc.shown, u"");
  EXPECT_TRUE(fc.calls.empty());
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
}

TEST_F(Console, TextModeIsSetOnFirstUseAndLeftAtFini) {
  fc.control_present = true;
  vorn_term_normal_color = 0x9e;
  console_out()->setcolorstate(console_out(), VORN_TERM_COLOR_NORMAL);
  EXPECT_TRUE(fc.calls.empty()) << "colour only remembered before text mode";
  put('x');
  std::vector<std::string> expected = {"text mode", "cursor on", "attr 30"};
  EXPECT_EQ(fc.calls, expected);
  EXPECT_EQ(fc.shown, u"x");

  fc.calls.clear();
  EXPECT_EQ(console_out()->fini(console_out()), VORN_ERR_NONE);
  expected = {"cursor off", "graphics mode"};
  EXPECT_EQ(fc.calls, expected);
  vorn_term_normal_color = 0x07;
}

TEST_F(Console, ColourStates) {
  vorn_term_normal_color = 0x1f;
  vorn_term_highlight_color = 0xf1;
  // Brings the console into text mode first; until then setcolorstate only remembers the colour
  // and nothing would be logged.
  put(' ');
  fc.calls.clear();
  for (int state : {0, 1, 2, 7})
    console_out()->setcolorstate(console_out(), (vorn_term_color_state_t)state);
  // State 0 gives 7 whatever the normal colour is, state 1 gives 0x1f = 31, and state 2 gives 0xf1
  // & 0x7f = 0x71 = 113. The unknown state 7 adds no entry.
  std::vector<std::string> expected = {"attr 7", "attr 31", "attr 113"};
  EXPECT_EQ(fc.calls, expected);
  vorn_term_normal_color = 0x07;
  vorn_term_highlight_color = 0x70;
}

TEST_F(Console, CursorAndClear) {
  EXPECT_EQ(console_out()->getxy(console_out()).x, 0) << "(0, 0) before text mode";
  // gotoxy itself switches to text mode, after which getxy reports the position held in out_mode.
  console_out()->gotoxy(console_out(), {5, 7});
  struct vorn_term_coordinate xy = console_out()->getxy(console_out());
  EXPECT_EQ(xy.x, 5);
  EXPECT_EQ(xy.y, 7);

  // Written straight into the mode structure, to show that cls takes the colour to restore from
  // there.
  out_mode.attribute = 0x1e;
  fc.calls.clear();
  console_out()->cls(console_out());
  console_out()->setcursor(console_out(), 0);
  // A clear fills the screen with the current background, so cls selects attribute 0 first and
  // puts back 0x1e = 30 afterwards.
  std::vector<std::string> expected = {"attr 0", "clear", "attr 30", "cursor off"};
  EXPECT_EQ(fc.calls, expected);
}

// ---- The terminal core with terminals of the test's own ----

TEST(TerminalCore, KeysComeFromTheFirstActiveInputWithOne) {
  // These are static so that the captureless lambdas below can reach them and still convert to
  // function pointers.
  static std::deque<int> first_keys, second_keys;
  static int polls = 0;
  static struct vorn_term_input first = {}, second = {};
  first.name = "first";
  first.getkey = [](vorn_term_input_t) {
    if (first_keys.empty())
      return 0;
    int k = first_keys.front();
    first_keys.pop_front();
    return k;
  };
  first.getkeystatus = [](vorn_term_input_t) { return (int)VORN_TERM_STATUS_LALT; };
  second.name = "second";
  second.getkey = [](vorn_term_input_t) {
    if (second_keys.empty())
      return 0;
    int k = second_keys.front();
    second_keys.pop_front();
    return k;
  };
  second.getkeystatus = [](vorn_term_input_t) { return (int)VORN_TERM_STATUS_RSHIFT; };

  // The console's list is set aside so that only the two test inputs are polled.
  vorn_term_input_t saved = vorn_term_inputs;
  vorn_term_inputs = nullptr;
  // Each push goes to the head of the list, so "second" is pushed first and ends up behind
  // "first".
  vorn_list_push_t(&vorn_term_inputs, &second);
  vorn_list_push_t(&vorn_term_inputs, &first);
  vorn_net_poll_cards_idle = [] { polls++; };

  first_keys = {'a'};
  second_keys = {'b', 'c'};
  // "first" is asked first and gives 'a'. It is then empty, so the next calls fall through to
  // "second" for 'b' and 'c', and the fourth finds nothing.
  EXPECT_EQ(vorn_getkey(), 'a');
  EXPECT_EQ(vorn_getkey(), 'b');
  EXPECT_EQ(vorn_getkey_noblock(), 'c');
  EXPECT_EQ(vorn_getkey_noblock(), 0);
  // Four key requests were made, the one that returned 0 included, so at least four polls are
  // expected.
  EXPECT_GE(polls, 4) << "network cards are polled while keys are awaited";
  // Unlike keys, status is not taken from one input: the bits of both are combined.
  EXPECT_EQ(vorn_getkeystatus(), VORN_TERM_STATUS_LALT | VORN_TERM_STATUS_RSHIFT);

  // The hook and the input list are global, so both are put back for whatever test runs next.
  vorn_net_poll_cards_idle = nullptr;
  vorn_term_inputs = saved;
}

}  // namespace
