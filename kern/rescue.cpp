// SPDX-License-Identifier: GPL-3.0-or-later
// The rescue shell: a minimal command line that needs nothing but the kernel,
// for when normal mode cannot be loaded. Lines are split by the kernel's
// splitter; a single NAME=VALUE word sets a variable, anything else runs a
// command.

#include <vorn/command.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/parser.h>
#include <vorn/term.h>
#include "kern/kern.h"

namespace {

constexpr int RESCUE_LINE_SIZE = 256;

// The line source of vorn_rescue_execute_text: the rest of the text.
struct text_source {
  const char *rest;
};

vorn_err_t text_getline(char **line, int cont, void *data) {
  (void)cont;
  text_source *src = (text_source *)data;
  *line = nullptr;
  if (!*src->rest)
    return VORN_ERR_NONE;
  const char *end = vorn_strchrnul(src->rest, '\n');
  *line = vorn_strndup(src->rest, (vorn_size_t)(end - src->rest));
  if (!*line)
    return vorn_errno;
  src->rest = *end ? end + 1 : end;
  return VORN_ERR_NONE;
}

}  // namespace

// Reads one line from the keyboard, with the continuation prompt when cont
// is set. At most 255 characters are kept; backspace removes the last one.
vorn_err_t vorn_rescue_read_line(char **line, int cont, void *data) {
  (void)data;
  char buf[RESCUE_LINE_SIZE] = {};
  int pos = 0;

  vorn_printf("%s", cont ? "> " : "vorn rescue> ");
  for (;;) {
    int c = vorn_getkey();
    if (c == '\n' || c == '\r')
      break;
    if (vorn_isprint(c)) {
      if (pos < RESCUE_LINE_SIZE - 1) {
        buf[pos++] = (char)c;
        vorn_printf("%c", c);
      }
    } else if (c == '\b') {
      if (pos > 0) {
        buf[--pos] = '\0';
        vorn_printf("\b \b");
      }
    }
    vorn_refresh();
  }
  vorn_printf("\n");
  vorn_refresh();

  *line = vorn_strdup(buf);
  return *line ? VORN_ERR_NONE : vorn_errno;
}

// Splits one line (reading continuations through getline) and runs it.
// Returns the error code the line left.
vorn_err_t vorn_rescue_parse_line(char *line, vorn_reader_getline_t getline, void *getline_data) {
  int argc = 0;
  char **args = nullptr;
  if (vorn_parser_split_cmdline(line, getline, getline_data, &argc, &args) != VORN_ERR_NONE) {
    return vorn_errno;
  }
  if (!args)
    return vorn_errno;

  vorn_err_t ret = VORN_ERR_NONE;
  char *eq = argc == 1 ? vorn_strchr(args[0], '=') : nullptr;
  if (eq) {
    *eq = '\0';
    ret = vorn_env_set(args[0], eq + 1);
  } else if (argc > 0 && args[0][0]) {
    vorn_command_t cmd = vorn_command_find(args[0]);
    if (cmd) {
      ret = cmd->func(cmd, argc - 1, args + 1);
    } else {
      vorn_printf_("Unknown command `%s'.\n", args[0]);
      if (vorn_command_find("help"))
        vorn_printf("Try `help' for usage\n");
    }
  }

  vorn_free(args[0]);
  vorn_free(args);
  // A command that failed without recording an error still reports its code.
  return vorn_errno != VORN_ERR_NONE ? vorn_errno : ret;
}

// Runs a text line by line as rescue lines; continuations come from the
// following lines. Every line's errors are printed; the last line's code is
// returned.
vorn_err_t vorn_rescue_execute_text(const char *source) {
  text_source src = {source ? source : ""};
  vorn_err_t last = VORN_ERR_NONE;
  while (*src.rest) {
    char *line;
    if (text_getline(&line, 0, &src) != VORN_ERR_NONE || !line) {
      last = vorn_errno;
      vorn_print_error();
      break;
    }
    last = vorn_rescue_parse_line(line, text_getline, &src);
    vorn_free(line);
    vorn_print_error();
  }
  return last;
}

// The rescue shell's loop; never returns.
void vorn_rescue_run(void) {
  vorn_printf_("Entering rescue mode...\n");
  for (;;) {
    vorn_print_error();
    vorn_errno = VORN_ERR_NONE;

    char *line = nullptr;
    if (vorn_rescue_read_line(&line, 0, nullptr) != VORN_ERR_NONE || !line)
      continue;
    // The line's error stays set and is printed before the next prompt.
    if (line[0])
      (void)vorn_rescue_parse_line(line, vorn_rescue_read_line, nullptr);
    vorn_free(line);
  }
}
