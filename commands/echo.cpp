// SPDX-License-Identifier: GPL-3.0-or-later
// echo: prints its words joined by single spaces and a newline; -n leaves the
// newline out and -e interprets backslash escapes.

#include <vorn/mod/optcmd.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/module.h>
#include <vorn/term.h>

namespace {

const struct vorn_arg_option options[] = {
    {nullptr, 'n', 0, N_("Do not output the trailing newline."), nullptr, ARG_TYPE_NONE},
    {nullptr, 'e', 0, N_("Enable interpretation of backslash escapes."), nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

enum { OPT_N, OPT_E };

// Collects output and prints it in pieces. Text goes out as C strings, so a
// NUL byte made by an escape cannot be printed and is left out.
class out_buffer {
 public:
  void put(char c) {
    if (c == '\0')
      return;
    if (n_ + 1 >= sizeof(buf_))
      flush();
    buf_[n_++] = c;
  }
  void put(const char *s) {
    while (*s)
      put(*s++);
  }
  void flush() {
    if (n_ == 0)
      return;
    buf_[n_] = '\0';
    vorn_printf("%s", buf_);
    n_ = 0;
  }

 private:
  char buf_[256];
  vorn_size_t n_ = 0;
};

int digit_value(int c) {
  if (vorn_isdigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return 99;
}

// Reads up to max digits of the base from *p into a byte value.
char read_code(const char **p, int base, int max) {
  unsigned v = 0;
  for (int k = 0; k < max && digit_value((unsigned char)**p) < base; k++, (*p)++)
    v = v * (unsigned)base + (unsigned)digit_value((unsigned char)**p);
  return (char)(uint8_t)v;
}

// Writes one word with its escapes interpreted. False after \c, which ends
// all output.
bool put_escaped(out_buffer &out, const char *s) {
  while (*s) {
    if (*s != '\\' || s[1] == '\0') {
      out.put(*s++);
      continue;
    }
    s++;
    char c = *s++;
    switch (c) {
      case '\\': out.put('\\'); break;
      case 'a': out.put('\a'); break;
      case 'b': out.put('\b'); break;
      case 'c': return false;
      case 'e': out.put('\033'); break;
      case 'f': out.put('\f'); break;
      case 'n': out.put('\n'); break;
      case 'r': out.put('\r'); break;
      case 't': out.put('\t'); break;
      case 'v': out.put('\v'); break;
      case '0': out.put(read_code(&s, 8, 3)); break;
      case 'x':
        if (digit_value((unsigned char)*s) < 16) {
          out.put(read_code(&s, 16, 2));
        } else {
          // No digits: the text stays as written.
          out.put('\\');
          out.put('x');
        }
        break;
      default:
        // Not an escape: kept as written.
        out.put('\\');
        out.put(c);
        break;
    }
  }
  return true;
}

vorn_err_t cmd_echo(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  bool newline = !ctxt->state[OPT_N].set;
  bool escapes = ctxt->state[OPT_E].set;
  out_buffer out;

  for (int i = 0; i < argc; i++) {
    if (i > 0)
      out.put(' ');
    if (!escapes) {
      out.put(argv[i]);
    } else if (!put_escaped(out, argv[i])) {
      newline = false;
      break;
    }
  }
  if (newline)
    out.put('\n');
  out.flush();
  vorn_refresh();
  return VORN_ERR_NONE;
}

vorn_optcmd_t cmd;

}  // namespace

// Options are read only before the first word, and unknown dashed words are
// printed, so that text such as "-x" or "a -n b" comes out as written.
VORN_MOD_INIT(echo) {
  cmd = vorn_register_optcmd("echo", cmd_echo,
                             VORN_COMMAND_ACCEPT_DASH | VORN_COMMAND_OPTIONS_AT_START,
                             N_("[-e|-n] STRING"), N_("Display a line of text."), options);
}

VORN_MOD_FINI(echo) {
  vorn_unregister_optcmd(cmd);
  cmd = nullptr;
}
