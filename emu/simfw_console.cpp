// SPDX-License-Identifier: GPL-3.0-or-later
// The console: Simple Text Input (and Ex) from a terminal in raw mode, a pipe or a
// string; Simple Text Output to a terminal (with cursor and colour sequences), to
// a pipe (plain text, no carriage returns, so that output compares plainly) or to
// a buffer.
#include "simfw_internal.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

// Decodes host input bytes into firmware keystrokes and turns firmware output calls into text or
// terminal escape sequences. Bytes gather in con_in until fill_keys decodes them into a key queue,
// which both input protocols drain through read_key; output goes through emit into a pending
// buffer or the capture string. read_key flushes that output before it looks for a key, so a
// prompt shows before the wait for its answer. A few globals mirror the terminal's state for the
// signal and exit handlers, so simfw_console_init must run before the protocols are used and
// simfw_console_fini after.
const vorn_efi_guid_t kTextInputGuid = VORN_EFI_SIMPLE_TEXT_INPUT_GUID;
const vorn_efi_guid_t kTextInputExGuid = VORN_EFI_SIMPLE_TEXT_INPUT_EX_GUID;
const vorn_efi_guid_t kTextOutputGuid = VORN_EFI_SIMPLE_TEXT_OUTPUT_GUID;

// Firmware scan codes.
enum : uint16_t {
  // The order matters: the decoders compute function keys by adding an offset to SCAN_F1 or
  // SCAN_F6, so those runs must stay consecutive.
  SCAN_UP = 1, SCAN_DOWN, SCAN_RIGHT, SCAN_LEFT, SCAN_HOME, SCAN_END, SCAN_INSERT,
  SCAN_DELETE, SCAN_PAGE_UP, SCAN_PAGE_DOWN, SCAN_F1, SCAN_F2, SCAN_F3, SCAN_F4, SCAN_F5,
  SCAN_F6, SCAN_F7, SCAN_F8, SCAN_F9, SCAN_F10, SCAN_F11, SCAN_F12, SCAN_ESC,
};

// A partial escape sequence is taken as it stands once no byte followed it for this long.
const double kSequenceWait = 0.05;
// After this many empty key polls in a row the poll sleeps a little, so a kernel
// waiting for a key does not spin a host CPU at full speed.
const unsigned kBusyPolls = 1000;
// Input from a pipe or file is all there at once. So that a command that checks
// for a key while it works (to be interrupted) does not eat the next line, the
// key after an Enter waits until the kernel has polled this many times in a row
// with no output or disk access in between: until it waits for input again.
// A terminal delivers keys as they are typed, like a keyboard.
const unsigned kLineWaitPolls = 16;
// Output is held back to save write calls and goes out at this size or once kFlushInterval seconds
// have passed since the last flush, whichever emit sees first.
const size_t kFlushBytes = 8192;
const double kFlushInterval = 0.05;

// What the signal handlers need to put the terminal back.
struct termios g_saved_termios;
// These double as flags: -1 means there is nothing to put back. g_raw_fd covers the input
// settings, g_tty_out_fd the colour and cursor of the output.
volatile sig_atomic_t g_raw_fd = -1;
volatile sig_atomic_t g_tty_out_fd = -1;
// Indexed by signal number, so a signal added to the fatal list must be below 32.
struct sigaction g_old_actions[32];

void push(std::vector<simfw_key> *out, uint16_t scan, uint16_t ch, uint32_t shift = 0) {
  out->push_back({scan, ch, shift});
}

// xterm modifier parameter: 1 + (shift 1 | alt 2 | control 4).
uint32_t modifier_bits(unsigned m) {
  // 0 (no parameter given) and 1 both mean no modifier. Leaving early also keeps m - 1 from
  // wrapping for 0.
  if (m < 2)
    return 0;
  // For example 6 gives b = 5, binary 101: shift and control, without alt.
  unsigned b = m - 1;
  uint32_t s = 0;
  if (b & 1)
    s |= VORN_EFI_LEFT_SHIFT_PRESSED;
  if (b & 2)
    s |= VORN_EFI_LEFT_ALT_PRESSED;
  if (b & 4)
    s |= VORN_EFI_LEFT_CONTROL_PRESSED;
  return s;
}

// Final letters shared by ESC [ and ESC O sequences. 0 means unknown, which is free for that use
// because the scan codes start at 1.
uint16_t letter_scan(uint8_t c) {
  switch (c) {
    case 'A': return SCAN_UP;
    case 'B': return SCAN_DOWN;
    case 'C': return SCAN_RIGHT;
    case 'D': return SCAN_LEFT;
    case 'H': return SCAN_HOME;
    case 'F': return SCAN_END;
    case 'P': return SCAN_F1;
    case 'Q': return SCAN_F2;
    case 'R': return SCAN_F3;
    case 'S': return SCAN_F4;
    default: return 0;
  }
}

// The number before the final ~. The numbering has gaps at 16 and 22, hence separate runs: 15
// gives SCAN_F1 + 4, which is F5, and 17 starts again at F6.
uint16_t tilde_scan(unsigned code) {
  switch (code) {
    case 1: case 7: return SCAN_HOME;
    case 2: return SCAN_INSERT;
    case 3: return SCAN_DELETE;
    case 4: case 8: return SCAN_END;
    case 5: return SCAN_PAGE_UP;
    case 6: return SCAN_PAGE_DOWN;
    case 11: case 12: case 13: case 14: case 15: return (uint16_t)(SCAN_F1 + code - 11);
    case 17: case 18: case 19: case 20: case 21: return (uint16_t)(SCAN_F6 + code - 17);
    case 23: return SCAN_F11;
    case 24: return SCAN_F12;
    default: return 0;
  }
}

// Decodes one unit at p, n being at least 1, and returns the bytes used. 0 means the bytes so far
// are an incomplete sequence and the caller must come back with more; with final set no more are
// expected, so a partial sequence is resolved at once. Declared early because decode_escape calls
// it for the key after an Alt prefix.
size_t decode_one(const uint8_t *p, size_t n, bool final, bool alt_prefix,
                  std::vector<simfw_key> *out);

// ESC [ ... : parameters, then a final byte.
size_t decode_csi(const uint8_t *p, size_t n, bool final, std::vector<simfw_key> *out) {
  // The Linux console's F1-F5: ESC [ [ A ... ESC [ [ E.
  if (n >= 3 && p[2] == '[') {
    // The letter is still to come. Once it is overdue, the Escape alone is taken as a key and the
    // return of 1 leaves both brackets to be decoded as ordinary characters.
    if (n < 4) {
      if (!final)
        return 0;
      push(out, SCAN_ESC, 0);
      return 1;
    }
    // A letter outside A to E still uses up all four bytes, without producing a key.
    if (p[3] >= 'A' && p[3] <= 'E')
      push(out, (uint16_t)(SCAN_F1 + p[3] - 'A'), 0);
    return 4;
  }
  // Bounds the scan, so that a long run of parameter characters is not held back for ever in the
  // hope of a final byte.
  const size_t kMaxSequence = 32;
  size_t j = 2;
  // 0x20 to 0x3f covers digits, semicolons and the other parameter and intermediate bytes; the
  // first byte outside it should be the final one.
  while (j < n && j < kMaxSequence && p[j] >= 0x20 && p[j] <= 0x3f)
    j++;
  if (j >= n) {
    if (!final && j < kMaxSequence)
      return 0;
    push(out, SCAN_ESC, 0);
    return 1;
  }
  if (p[j] < 0x40 || p[j] > 0x7e) {  // not a sequence after all
    push(out, SCAN_ESC, 0);
    return 1;
  }
  // ESC [ 1 ; 5 A, for example, gives params 1 and 5 and count 2, so the result is Up with control
  // held, and 6 bytes are used.
  unsigned params[4] = {0, 0, 0, 0}, count = 0;
  bool digits = false;
  for (size_t k = 2; k < j; k++) {
    if (p[k] >= '0' && p[k] <= '9') {
      // Parameters past the fourth are skipped, and a value stops growing once it reaches 10000,
      // so a long digit string cannot overflow.
      if (count < 4 && params[count] < 10000)
        params[count] = params[count] * 10 + (p[k] - '0');
      digits = true;
    } else if (p[k] == ';') {
      count++;
      digits = false;
    }
  }
  // count has so far counted semicolons. The last parameter has none after it and is added here,
  // even when it is empty.
  if (digits || count)
    count++;
  uint8_t fin = p[j];
  uint32_t mods = count >= 2 ? modifier_bits(params[1]) : 0;
  if (fin == '~') {
    if (uint16_t scan = tilde_scan(params[0]))
      push(out, scan, 0, mods);
  } else if (fin == 'Z') {
    // Terminals send ESC [ Z for Shift-Tab. There is no scan code for it, so it becomes a tab
    // character with the shift state set.
    push(out, 0, '\t', VORN_EFI_LEFT_SHIFT_PRESSED);
  } else if (uint16_t scan = letter_scan(fin)) {
    push(out, scan, 0, mods);
  }
  // Anything else (mouse reports, paste brackets, answers) is dropped.
  return j + 1;
}

// Handles what follows an ESC byte. A lone one is ambiguous, the Escape key or the start of a
// sequence, so it waits until final is set; with simfw_decode_keys called from fill_keys that is
// after kSequenceWait or at the end of input.
size_t decode_escape(const uint8_t *p, size_t n, bool final, bool alt_prefix,
                     std::vector<simfw_key> *out) {
  if (n == 1) {
    if (!final)
      return 0;
    push(out, SCAN_ESC, 0);
    return 1;
  }
  if (p[1] == '[')
    return decode_csi(p, n, final, out);
  if (p[1] == 'O') {
    if (n < 3) {
      if (!final)
        return 0;
      push(out, SCAN_ESC, 0);
      return 1;
    }
    // ESC O A is Up, for example. With an unknown letter just the Escape is consumed, and the O
    // and the letter follow as typed characters.
    if (uint16_t scan = letter_scan(p[2])) {
      push(out, scan, 0);
      return 3;
    }
    push(out, SCAN_ESC, 0);
    return 1;
  }
  // Alt with a printable key; Escape followed by Enter, Tab and the like is two
  // keys, as a terminal sends them when both are typed quickly.
  if (alt_prefix && p[1] >= 0x20 && p[1] < 0x7f) {
    std::vector<simfw_key> inner;
    size_t used = decode_one(p + 1, n - 1, final, false, &inner);
    if (used == 0)
      return 0;
    for (simfw_key k : inner) {
      k.shift |= VORN_EFI_LEFT_ALT_PRESSED;
      out->push_back(k);
    }
    return 1 + used;
  }
  push(out, SCAN_ESC, 0);
  return 1;
}

// Decodes one multi-byte character. A bad lead byte or a broken tail gives one U+FFFD and uses one
// byte, so decoding picks up again at the very next byte and no valid character after the damage
// is lost.
size_t decode_utf8(const uint8_t *p, size_t n, bool final, std::vector<simfw_key> *out) {
  uint8_t b = p[0];
  size_t len;
  uint32_t c;
  // The lead byte tells the length and holds the top bits. C3 A9 starts with c = 3, and the loop
  // below makes it 3 << 6 | 0x29 = 0xE9.
  if ((b & 0xe0) == 0xc0) {
    len = 2;
    c = b & 0x1f;
  } else if ((b & 0xf0) == 0xe0) {
    len = 3;
    c = b & 0x0f;
  } else if ((b & 0xf8) == 0xf0) {
    len = 4;
    c = b & 0x07;
  } else {
    push(out, 0, 0xfffd);
    return 1;
  }
  if (n < len && !final) {
    // Waiting makes sense just while the bytes at hand could still become a character; a wrong
    // continuation byte is reported at once.
    for (size_t k = 1; k < n; k++)
      if ((p[k] & 0xc0) != 0x80) {
        push(out, 0, 0xfffd);
        return 1;
      }
    return 0;
  }
  for (size_t k = 1; k < len; k++) {
    // k can reach n here when final is set: the input ended in the middle of a character.
    if (k >= n || (p[k] & 0xc0) != 0x80) {
      push(out, 0, 0xfffd);
      return 1;
    }
    c = c << 6 | (p[k] & 0x3f);
  }
  // Keys are UCS-2: anything beyond it, and surrogates, cannot be typed.
  if (c > 0xffff || (c >= 0xd800 && c < 0xe000))
    c = 0xfffd;
  push(out, 0, (uint16_t)c);
  return len;
}

size_t decode_one(const uint8_t *p, size_t n, bool final, bool alt_prefix,
                  std::vector<simfw_key> *out) {
  uint8_t c = p[0];
  // Escape has to be tested before the plain range below, which would otherwise pass it on as a
  // control character.
  if (c == 0x1b)
    return decode_escape(p, n, final, alt_prefix, out);
  if (c == '\r') {
    if (n >= 2) {
      push(out, 0, '\r');
      // Both bytes of "\r\n" make one Enter, so a text file with such line ends does not enter an
      // empty line after each real one.
      return p[1] == '\n' ? 2 : 1;
    }
    // From a pipe "\r\n" may arrive in two reads; a terminal sends "\r" alone.
    if (!final && !alt_prefix)
      return 0;
    push(out, 0, '\r');
    return 1;
  }
  if (c == '\n') {
    // Enter is a carriage return to the firmware, so a bare line feed from a pipe or text counts
    // as Enter too.
    push(out, 0, '\r');
    return 1;
  }
  if (c == 0x7f) {
    // Terminals commonly send 0x7f for the Backspace key, while firmware reports 0x08.
    push(out, 0, '\b');
    return 1;
  }
  if (c < 0x80) {
    push(out, 0, c);
    return 1;
  }
  return decode_utf8(p, n, final, out);
}

// Input.

void restore_terminal_now(void) {
  int fd = g_raw_fd;
  if (fd >= 0) {
    tcsetattr(fd, TCSANOW, &g_saved_termios);
    g_raw_fd = -1;
  }
  int out = g_tty_out_fd;
  if (out >= 0) {
    static const char reset[] = "\x1b[0m\x1b[?25h";
    ssize_t r = write(out, reset, sizeof reset - 1);
    (void)r;
    g_tty_out_fd = -1;
  }
}

void on_terminating_signal(int sig) {
  restore_terminal_now();
  static const char nl[] = "\r\n";
  ssize_t r = write(2, nl, 2);
  (void)r;
  // _exit skips the atexit handlers and stream flushing, which must not run inside a signal
  // handler. The status follows the shell convention: 130 for SIGINT, which is signal 2.
  _exit(128 + sig);
}

// Crashes put the terminal back and then go on as they would have (a sanitizer's
// report, a core dump).
void on_fatal_signal(int sig, siginfo_t *info, void *context) {
  restore_terminal_now();
  struct sigaction &old = g_old_actions[sig];
  // SA_SIGINFO decides which member of the union is in use, so it must be tested before either
  // pointer is called.
  if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction) {
    old.sa_sigaction(sig, info, context);
    return;
  }
  if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler) {
    old.sa_handler(sig);
    return;
  }
  // No earlier handler: the default action is set and the signal sent again, so the process ends
  // with the real cause in its status.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Called for a terminal on input and again for one on output. The guard matters: a second pass
// would store on_fatal_signal itself in g_old_actions, and a crash would then call it over and
// over.
void install_terminal_signals(void) {
  static bool done;
  if (done)
    return;
  done = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_terminating_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fatal_signal;
    // SA_RESETHAND drops the handler on entry, so a second fault inside it ends the process
    // instead of looping. SA_ONSTACK uses an alternate stack where one is set up, which a stack
    // overflow needs.
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &g_old_actions[sig]);
  }
  atexit(restore_terminal_now);
}

// False leaves errno set for the caller's message. g_raw_fd is published after the change
// succeeded and g_saved_termios is filled before that, so a restore does not apply empty settings.
bool enter_raw_mode(simfw_input &in) {
  if (tcgetattr(in.fd, &in.saved_termios) != 0)
    return false;
  struct termios raw = in.saved_termios;
  // With ICRNL off, Enter arrives as "\r", which decode_one expects. The output flags are not
  // touched, so a "\n" is still handled by the terminal as before.
  raw.c_iflag &= ~(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
  // ISIG stays on, which is what keeps the interrupt and quit characters working as signals.
  raw.c_lflag &= ~(ICANON | ECHO | IEXTEN);
  // Control-C and Control-\ still end the run; Control-Z is a key like the others.
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  g_saved_termios = in.saved_termios;
  install_terminal_signals();
  if (tcsetattr(in.fd, TCSANOW, &raw) != 0)
    return false;
  g_raw_fd = in.fd;
  in.raw_active = true;
  return true;
}

// Tops up the key queue without blocking. At 64 queued keys it reads nothing more, so a large
// input stays in the pipe or text until the kernel catches up; the end of input is likewise
// noticed later.
void fill_keys(simfw *fw) {
  simfw_input &in = fw->con_in;
  if (in.keys.size() >= 64)
    return;
  double now = simfw_now();
  bool got = false;
  if (in.text_mode) {
    if (in.text_pos < in.text.size()) {
      size_t k = in.text.size() - in.text_pos;
      if (k > 4096)
        k = 4096;
      in.bytes.append(in.text, in.text_pos, k);
      in.text_pos += k;
      got = true;
    }
    // Set along with the last chunk, so a sequence cut off at the end of the text is decoded at
    // once rather than after a wait.
    if (in.text_pos >= in.text.size())
      in.eof = true;
  } else {
    while (!in.eof && in.bytes.size() < 65536) {
      struct pollfd pfd = {in.fd, POLLIN, 0};
      // A zero timeout asks whether bytes are ready. Without it, read would block the whole
      // machine until a key is typed.
      if (poll(&pfd, 1, 0) <= 0)
        break;
      char buf[4096];
      ssize_t k = read(in.fd, buf, sizeof buf);
      if (k > 0) {
        in.bytes.append(buf, (size_t)k);
        got = true;
        continue;
      }
      if (k < 0 && (errno == EINTR || errno == EAGAIN))
        break;
      in.eof = true;  // end of file, or an input that cannot be read any more
    }
  }
  // Restarts the wait for the rest of a sequence whenever bytes come in, so slow arrival in pieces
  // does not split it.
  if (got)
    in.bytes_since = now;
  if (in.bytes.empty())
    return;
  bool final = in.eof || now - in.bytes_since >= kSequenceWait;
  std::vector<simfw_key> keys;
  size_t used = simfw_decode_keys((const uint8_t *)in.bytes.data(), in.bytes.size(), final,
                                  in.tty, &keys);
  // What the decoder did not use is the start of a sequence and stays in front for the next call.
  in.bytes.erase(0, used);
  for (const simfw_key &k : keys)
    in.keys.push_back(k);
}

vorn_efi_status_t read_key(simfw *fw, simfw_key *key) {
  simfw_input &in = fw->con_in;
  simfw_console_flush(fw);
  fill_keys(fw);
  double now = simfw_now();
  if (!in.keys.empty() && !(in.hold_line && in.idle_polls < kLineWaitPolls)) {
    *key = in.keys.front();
    in.keys.pop_front();
    in.last_key = now;
    in.idle_polls = 0;
    in.hold_line = !in.text_mode && !in.tty && key->scan == 0 && key->ch == '\r';
    return VORN_EFI_SUCCESS;
  }
  if (in.keys.empty() && in.eof && in.bytes.empty()) {
    if (in.eof_since == 0)
      in.eof_since = now;
    double since = in.eof_since > in.last_key ? in.eof_since : in.last_key;
    if (now - since >= fw->options.eof_timeout_s) {
      simfw_note(fw, "end of input");
      simfw_exit(fw, SIMFW_EXIT_END_OF_INPUT, "end of input");
    }
  }
  // The boot loader has waited as long as a held line waits: the screen is
  // what a user would see before typing on.
  if (++in.idle_polls == kLineWaitPolls)
    simfw_gop_idle(fw);
  if (in.idle_polls > kBusyPolls) {
    if (!in.text_mode && !in.eof) {
      struct pollfd pfd = {in.fd, POLLIN, 0};
      poll(&pfd, 1, 1);
    } else {
      struct timespec ts = {0, 1000000};
      nanosleep(&ts, nullptr);
    }
  }
  return VORN_EFI_NOT_READY;
}

// Gives a service the current firmware instance. The name passed in goes to the boot services
// check, so each entry point calls this before doing anything else.
simfw *console_fw(const char *service) {
  simfw *fw = simfw_current;
  simfw_check_boot_services(fw, service);
  return fw;
}

// Keys typed ahead stay queued: a scripted input must not be lost to a reset.
SIMFW_API vorn_efi_status_t in_reset(vorn_efi_simple_input_interface *self,
                                     vorn_efi_boolean_t extended) {
  console_fw("SimpleTextInput.Reset");
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t in_read_key(vorn_efi_simple_input_interface *self,
                                        vorn_efi_input_key *key) {
  simfw *fw = console_fw("SimpleTextInput.ReadKeyStroke");
  if (!key)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_key k;
  vorn_efi_status_t status = read_key(fw, &k);
  if (status == VORN_EFI_SUCCESS) {
    // The caller's structure is written just on success. This protocol has no place for modifiers,
    // so Shift or Alt on a key is dropped here.
    key->scan_code = k.scan;
    key->unicode_char = k.ch;
  }
  return status;
}

SIMFW_API vorn_efi_status_t inex_reset(vorn_efi_simple_text_input_ex_interface *self,
                                       vorn_efi_boolean_t extended) {
  console_fw("SimpleTextInputEx.Reset");
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t inex_read_key(vorn_efi_simple_text_input_ex_interface *self,
                                          vorn_efi_key_data *data) {
  simfw *fw = console_fw("SimpleTextInputEx.ReadKeyStrokeEx");
  if (!data)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_key k;
  vorn_efi_status_t status = read_key(fw, &k);
  if (status == VORN_EFI_SUCCESS) {
    data->key.scan_code = k.scan;
    data->key.unicode_char = k.ch;
    // The valid bit goes in even with no modifier held, so that zero shift bits read as "none
    // pressed" and not as "unknown".
    data->key_state.key_shift_state = VORN_EFI_SHIFT_STATE_VALID | k.shift;
    data->key_state.key_toggle_state = VORN_EFI_TOGGLE_STATE_VALID;
  }
  return status;
}

// Accepts any toggle state without storing it; just the null check has an effect.
SIMFW_API vorn_efi_status_t inex_set_state(vorn_efi_simple_text_input_ex_interface *self,
                                           uint8_t *toggle) {
  console_fw("SimpleTextInputEx.SetState");
  return toggle ? VORN_EFI_SUCCESS : VORN_EFI_INVALID_PARAMETER;
}

// Fills both the register and the unregister slot. It refuses without looking at arguments, so it
// takes none.
SIMFW_API vorn_efi_status_t inex_key_notify() {
  console_fw("SimpleTextInputEx key notification");
  return VORN_EFI_UNSUPPORTED;
}

// Output.

// The output device behind a protocol pointer; null for a pointer that is not ours.
simfw_output *out_of(vorn_efi_simple_text_output_interface *self) {
  simfw *fw = simfw_current;
  if (self == &fw->con_out.proto)
    return &fw->con_out;
  if (self == &fw->std_err.proto)
    return &fw->std_err;
  return nullptr;
}

// Captured text skips the buffer. Otherwise the time limit is checked on each call, so text left
// pending by the last one waits until the next emit, key poll or explicit flush.
void emit(simfw *fw, simfw_output &o, const std::string &s) {
  if (o.capture) {
    fw->captured += s;
    return;
  }
  o.pending += s;
  double now = simfw_now();
  if (o.pending.size() >= kFlushBytes || now - o.last_flush >= kFlushInterval)
    simfw_console_flush(fw);
}

void flush_output(simfw_output &o) {
  size_t off = 0;
  while (off < o.pending.size()) {
    ssize_t k = write(o.fd, o.pending.data() + off, o.pending.size() - off);
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      break;  // a closed pipe: the output is lost, the run goes on
    off += (size_t)k;
  }
  o.pending.clear();
  // Also set after a failed write, so that a broken output is not retried on every emit.
  o.last_flush = simfw_now();
}

// Builds the colour sequence from a firmware attribute: low four bits foreground, next three
// background. 0x1e gives foreground 14, so 90 + ansi[6] = 93, and background 1, so 40 + ansi[1] =
// 44: "0;93;44". The leading 0 clears earlier attributes.
std::string sgr(uint32_t attribute) {
  // Firmware counts blue as 1 and red as 4, terminals the other way round; the table swaps those
  // two bits.
  static const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  uint32_t fg = attribute & 0x0f, bg = (attribute >> 4) & 0x07;
  int f = (fg & 8) ? 90 + ansi[fg & 7] : 30 + ansi[fg];
  return "\x1b[0;" + std::to_string(f) + ";" + std::to_string(40 + ansi[bg]) + "m";
}

SIMFW_API vorn_efi_status_t out_output_string(vorn_efi_simple_text_output_interface *self,
                                              vorn_efi_char16_t *s) {
  simfw *fw = console_fw("SimpleTextOutput.OutputString");
  if (!s)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_output *op = out_of(self);
  if (!op)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_output &o = *op;
  vorn_efi_simple_text_output_mode &m = o.mode;
  // Output shows the kernel is at work, so the count of idle polls that releases the next piped
  // line starts again.
  fw->con_in.idle_polls = 0;
  std::string text;
  for (size_t i = 0; s[i]; i++) {
    uint16_t c = s[i];
    size_t units = 1;
    // Looking one unit ahead stays inside the string: s[i] is not the terminator, so s[i + 1] is
    // at most the terminator itself.
    if (c >= 0xd800 && c < 0xdc00 && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000)
      units = 2;
    if (c == '\r') {
      m.cursor_column = 0;
      if (o.tty)
        text += '\r';
      continue;
    }
    if (c == '\n') {
      // On the last row the screen scrolls, so the row stays. The column is kept too, as returning
      // it is the job of "\r".
      if (m.cursor_row + 1 < (int32_t)o.rows)
        m.cursor_row++;
      text += '\n';
      continue;
    }
    if (c == '\b') {
      if (m.cursor_column > 0)
        m.cursor_column--;
      text += '\b';
      continue;
    }
    text += simfw_utf16_to_utf8(&s[i], units);
    i += units - 1;
    // The firmware wraps at the end of a line.
    if (++m.cursor_column >= (int32_t)o.columns) {
      m.cursor_column = 0;
      if (m.cursor_row + 1 < (int32_t)o.rows)
        m.cursor_row++;
    }
  }
  emit(fw, o, text);
  return VORN_EFI_SUCCESS;
}

// Says whether a string can be shown. Paired surrogates pass; a lone one, 0xfffe or 0xffff makes
// the whole string unsupported.
SIMFW_API vorn_efi_status_t out_test_string(vorn_efi_simple_text_output_interface *self,
                                            vorn_efi_char16_t *s) {
  console_fw("SimpleTextOutput.TestString");
  if (!s)
    return VORN_EFI_INVALID_PARAMETER;
  for (size_t i = 0; s[i]; i++) {
    uint16_t c = s[i];
    if (c >= 0xd800 && c < 0xdc00 && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
      i++;
      continue;
    }
    if ((c >= 0xd800 && c < 0xe000) || c == 0xfffe || c == 0xffff)
      return VORN_EFI_UNSUPPORTED;
  }
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t out_query_mode(vorn_efi_simple_text_output_interface *self,
                                           vorn_efi_uintn_t mode, vorn_efi_uintn_t *columns,
                                           vorn_efi_uintn_t *rows) {
  console_fw("SimpleTextOutput.QueryMode");
  simfw_output *op = out_of(self);
  if (!op)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_output &o = *op;
  if (!columns || !rows)
    return VORN_EFI_INVALID_PARAMETER;
  // Mode 0 is the one mode there is, matching max_mode = 1 in init_output.
  if (mode != 0)
    return VORN_EFI_UNSUPPORTED;
  *columns = o.columns;
  *rows = o.rows;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t out_clear_screen(vorn_efi_simple_text_output_interface *self) {
  simfw *fw = console_fw("SimpleTextOutput.ClearScreen");
  simfw_output *op = out_of(self);
  if (!op)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_output &o = *op;
  o.mode.cursor_column = 0;
  o.mode.cursor_row = 0;
  // The colour is sent first because terminals commonly erase with the current background. A pipe
  // gets nothing, though the reported position still returns to 0, 0.
  if (o.tty)
    emit(fw, o, sgr(o.mode.attribute) + "\x1b[2J\x1b[H");
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t out_set_mode(vorn_efi_simple_text_output_interface *self,
                                         vorn_efi_uintn_t mode) {
  console_fw("SimpleTextOutput.SetMode");
  if (mode != 0)
    return VORN_EFI_UNSUPPORTED;
  simfw_output *o = out_of(self);
  if (!o)
    return VORN_EFI_INVALID_PARAMETER;
  o->mode.mode = 0;
  // A mode change clears the screen even when the mode stays the same.
  return out_clear_screen(self);
}

SIMFW_API vorn_efi_status_t out_set_attribute(vorn_efi_simple_text_output_interface *self,
                                              vorn_efi_uintn_t attribute) {
  simfw *fw = console_fw("SimpleTextOutput.SetAttribute");
  simfw_output *op = out_of(self);
  if (!op)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_output &o = *op;
  // Seven bits: four for the foreground, three for the background. A value such as 0x80 is refused
  // before the mode changes.
  if (attribute & ~(vorn_efi_uintn_t)0x7f)
    return VORN_EFI_UNSUPPORTED;
  o.mode.attribute = (int32_t)attribute;
  if (o.tty)
    emit(fw, o, sgr((uint32_t)attribute));
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t out_set_cursor(vorn_efi_simple_text_output_interface *self,
                                           vorn_efi_uintn_t column, vorn_efi_uintn_t row) {
  simfw *fw = console_fw("SimpleTextOutput.SetCursorPosition");
  simfw_output *op = out_of(self);
  if (!op)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_output &o = *op;
  if (column >= o.columns || row >= o.rows)
    return VORN_EFI_UNSUPPORTED;
  o.mode.cursor_column = (int32_t)column;
  o.mode.cursor_row = (int32_t)row;
  // Firmware positions count from 0, the terminal's from 1: column 0, row 4 is sent as "5;1".
  if (o.tty)
    emit(fw, o, "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H");
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t out_enable_cursor(vorn_efi_simple_text_output_interface *self,
                                              vorn_efi_boolean_t visible) {
  simfw *fw = console_fw("SimpleTextOutput.EnableCursor");
  simfw_output *op = out_of(self);
  if (!op)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_output &o = *op;
  o.mode.cursor_visible = visible ? 1 : 0;
  if (o.tty)
    emit(fw, o, visible ? "\x1b[?25h" : "\x1b[?25l");
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t out_reset(vorn_efi_simple_text_output_interface *self,
                                      vorn_efi_boolean_t extended) {
  console_fw("SimpleTextOutput.Reset");
  // The attribute comes before the mode, so that the clear done by out_set_mode already uses light
  // grey on black.
  out_set_attribute(self, 0x07);
  return out_set_mode(self, 0);
}

// Fills in the protocol table and the starting mode. proto and mode point into o itself, so o must
// stay at its address as long as the kernel holds the protocol.
void init_output(simfw_output &o, int fd, bool capture) {
  vorn_efi_simple_text_output_interface &p = o.proto;
  p.reset = out_reset;
  p.output_string = out_output_string;
  p.test_string = out_test_string;
  p.query_mode = out_query_mode;
  p.set_mode = out_set_mode;
  p.set_attributes = out_set_attribute;
  p.clear_screen = out_clear_screen;
  p.set_cursor_position = out_set_cursor;
  p.enable_cursor = out_enable_cursor;
  p.mode = &o.mode;
  memset(&o.mode, 0, sizeof o.mode);
  o.mode.max_mode = 1;
  o.mode.attribute = 0x07;
  o.mode.cursor_visible = 1;
  o.fd = fd;
  o.capture = capture;
  o.tty = !capture && isatty(fd);
  o.columns = 80;
  o.rows = 25;
  struct winsize ws;
  // Sizes below 20 by 5 are not believed, as some terminals report 0 by 0; 80 by 25 then stays.
  // The size is read once, so a later resize is not noticed.
  if (o.tty && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20 && ws.ws_row >= 5) {
    o.columns = ws.ws_col;
    o.rows = ws.ws_row;
  }
  o.last_flush = simfw_now();
}

}  // namespace

// Decodes as many whole keys as the bytes hold and returns how many bytes they took. Less than n
// means an unfinished sequence at the end, which the caller must keep and pass again with what
// follows.
size_t simfw_decode_keys(const uint8_t *bytes, size_t n, bool final, bool alt_prefix,
                         std::vector<simfw_key> *out) {
  size_t i = 0;
  while (i < n) {
    size_t used = decode_one(bytes + i, n - i, final, alt_prefix, out);
    if (used == 0)
      break;
    i += used;
  }
  return i;
}

bool simfw_console_init(simfw *fw, std::string *error) {
  const simfw_options &opt = fw->options;
  simfw_input &in = fw->con_in;
  in.proto.reset = in_reset;
  in.proto.read_key_stroke = in_read_key;
  // No event is offered to wait on, so a caller has to poll for keys.
  in.proto.wait_for_key = nullptr;
  in.proto_ex.reset = inex_reset;
  in.proto_ex.read_key_stroke = inex_read_key;
  in.proto_ex.wait_for_key = nullptr;
  in.proto_ex.set_state = inex_set_state;
  in.proto_ex.register_key_notify = (void *)inex_key_notify;
  in.proto_ex.unregister_key_notify = (void *)inex_key_notify;
  in.text_mode = opt.use_input_text;
  in.text = opt.input_text;
  in.fd = in.text_mode ? -1 : opt.input_fd;
  in.tty = !in.text_mode && isatty(in.fd);
  // Counts start-up as the last key, so an input that is empty from the start still leaves the
  // kernel the full end-of-input timeout.
  in.last_key = simfw_now();
  if (in.tty && !enter_raw_mode(in)) {
    *error = std::string("cannot put the terminal in raw mode: ") + strerror(errno);
    return false;
  }
  init_output(fw->con_out, opt.output_fd, opt.capture_output);
  init_output(fw->std_err, 2, false);
  if (fw->con_out.tty) {
    g_tty_out_fd = fw->con_out.fd;
    // Needed here as well for a piped input with a terminal as output, where enter_raw_mode did
    // not run but colours and cursor still have to be put back.
    install_terminal_signals();
  }

  fw->con_in_handle = simfw_new_handle(fw, "console in");
  simfw_add_protocol(fw->con_in_handle, kTextInputGuid, &in.proto);
  simfw_add_protocol(fw->con_in_handle, kTextInputExGuid, &in.proto_ex);
  fw->con_out_handle = simfw_new_handle(fw, "console out");
  simfw_add_protocol(fw->con_out_handle, kTextOutputGuid, &fw->con_out.proto);
  fw->std_err_handle = simfw_new_handle(fw, "standard error");
  simfw_add_protocol(fw->std_err_handle, kTextOutputGuid, &fw->std_err.proto);
  fw->st.console_in_handler = fw->con_in_handle;
  fw->st.con_in = &in.proto;
  fw->st.console_out_handler = fw->con_out_handle;
  fw->st.con_out = &fw->con_out.proto;
  fw->st.standard_error_handle = fw->std_err_handle;
  fw->st.std_err = &fw->std_err.proto;
  return true;
}

// Writes console output before standard error, so text pending in both comes out in that order
// whatever order it was printed in.
void simfw_console_flush(simfw *fw) {
  if (!fw)
    return;
  if (!fw->con_out.pending.empty())
    flush_output(fw->con_out);
  if (!fw->std_err.pending.empty())
    flush_output(fw->std_err);
}

void simfw_console_fini(simfw *fw) {
  // Flushed first, since the colour and cursor reset bypasses the buffer and would otherwise come
  // before the last text.
  simfw_console_flush(fw);
  if (fw->con_in.raw_active) {
    tcsetattr(fw->con_in.fd, TCSANOW, &fw->con_in.saved_termios);
    fw->con_in.raw_active = false;
    // Tells the exit handler that the input is already restored, so it does not set the terminal
    // again later.
    g_raw_fd = -1;
  }
  if (fw->con_out.tty && g_tty_out_fd >= 0)
    restore_terminal_now();
}

void simfw_console_emergency_restore(void) { restore_terminal_now(); }
