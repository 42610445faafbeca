// SPDX-License-Identifier: GPL-3.0-or-later
// The error slot and stack, the fatal stop, the debug log and backtraces.

#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/env.h>
#include <vorn/dl.h>
#include <vorn/term.h>
#include <vorn/kernel.h>
#include "kern/kern.h"

// The kernel's entry point; return addresses outside the modules are shown
// relative to it.
extern "C" char _start[];

vorn_err_t vorn_errno;
char vorn_errmsg[VORN_MAX_ERRMSG];
int vorn_err_printed_errors;

namespace {

struct stacked_error {
  vorn_err_t code;
  char msg[VORN_MAX_ERRMSG];
};

stacked_error error_stack[VORN_ERROR_STACK_SIZE];
int error_depth;
bool error_stack_overflow;

// Set while vorn_fatal runs, so that a failure inside it does not start over.
bool in_fatal;

// Stack frames further apart than this end a backtrace.
constexpr vorn_addr_t MAX_FRAME_STEP = 0xc8000;

}  // namespace

// Records the code and "FILE:LINE:" followed by the translated, formatted
// message; returns the code. The message is built aside first, so arguments
// may point into vorn_errmsg itself.
vorn_err_t(vorn_error)(vorn_err_t n, const char *file, int line, const char *fmt, ...) {
  char msg[VORN_MAX_ERRMSG];
  int used = vorn_snprintf(msg, sizeof(msg), "%s:%d:", file, line);
  va_list args;
  va_start(args, fmt);
  vorn_vsnprintf(msg + used, sizeof(msg) - (vorn_size_t)used, vorn_langcat(fmt), args);
  va_end(args);
  vorn_memmove(vorn_errmsg, msg, sizeof(msg));
  vorn_errno = n;
  return n;
}

// Saves the current error; a full stack loses it and remembers the overflow.
void vorn_error_push(void) {
  if (error_depth < VORN_ERROR_STACK_SIZE) {
    error_stack[error_depth].code = vorn_errno;
    vorn_memmove(error_stack[error_depth].msg, vorn_errmsg, sizeof(vorn_errmsg));
    error_depth++;
  } else {
    error_stack_overflow = true;
  }
  vorn_errno = VORN_ERR_NONE;
}

// Restores the most recently pushed error; 0 (and no error) when none is left.
int vorn_error_pop(void) {
  if (error_depth == 0) {
    vorn_errno = VORN_ERR_NONE;
    return 0;
  }
  error_depth--;
  vorn_errno = error_stack[error_depth].code;
  vorn_memmove(vorn_errmsg, error_stack[error_depth].msg, sizeof(vorn_errmsg));
  return 1;
}

// The current error first, then the stacked ones from the newest to the oldest.
void vorn_print_error(void) {
  do {
    if (vorn_errno != VORN_ERR_NONE) {
      vorn_printf(vorn_langcat(N_("error: %s.\n")), vorn_errmsg);
      vorn_err_printed_errors++;
    }
  } while (vorn_error_pop());
  if (error_stack_overflow) {
    vorn_printf("assert: error stack overflow detected!\n");
    error_stack_overflow = false;
  }
}

// Shows the message and a backtrace, waits for a key when there is a keyboard,
// and returns to the firmware.
void vorn_fatal(const char *fmt, ...) {
  if (!in_fatal) {
    in_fatal = true;
    vorn_printf("\n");
    va_list args;
    va_start(args, fmt);
    vorn_vprintf(vorn_langcat(fmt), args);
    va_end(args);
    vorn_refresh();
    vorn_backtrace(0);
    vorn_printf_(N_("Aborted."));
    if (vorn_term_inputs) {
      vorn_printf_(N_(" Press any key to exit."));
      vorn_refresh();
      vorn_getkey();
    }
  }
  vorn_exit(1);
}

namespace {

bool is_debug_separator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '|' ||
         c == '&';
}

// True when list holds the word made of prefix (0 or one character) and word.
// Matching the two pieces in place needs no memory for a joined word.
bool has_word(const char *list, char prefix, const char *word) {
  vorn_size_t wlen = vorn_strlen(word);
  vorn_size_t plen = prefix ? 1 : 0;
  const char *p = list;
  while (*p) {
    while (*p && is_debug_separator(*p))
      p++;
    const char *start = p;
    while (*p && !is_debug_separator(*p))
      p++;
    vorn_size_t len = (vorn_size_t)(p - start);
    if (len && len == plen + wlen && (!prefix || start[0] == prefix) &&
        vorn_memcmp(start + plen, word, wlen) == 0)
      return true;
  }
  return false;
}

}  // namespace

// Whether debug output for condition is on: the variable "debug" lists words;
// "-WORD" turns WORD off even under "all".
int vorn_debug_enabled(const char *condition) {
  const char *debug = vorn_env_get("debug");
  if (!debug)
    return 0;
  if (has_word(debug, '-', condition))
    return 0;
  if (has_word(debug, 0, "all"))
    return 1;
  return has_word(debug, 0, condition) ? 1 : 0;
}

// Debug output with the caller's file and line; not translated.
void vorn_real_dprintf(const char *file, int line, const char *condition, const char *fmt, ...) {
  if (!vorn_debug_enabled(condition))
    return;
  vorn_printf("%s:%d: ", file, line);
  va_list args;
  va_start(args, fmt);
  vorn_vprintf(fmt, args);
  va_end(args);
  vorn_refresh();
}

// Debug output without file and line; "-WORD" is not honoured here.
void vorn_qdprintf(const char *condition, const char *fmt, ...) {
  const char *debug = vorn_env_get("debug");
  if (!debug || (!has_word(debug, 0, "all") && !has_word(debug, 0, condition)))
    return;
  va_list args;
  va_start(args, fmt);
  vorn_vprintf(fmt, args);
  va_end(args);
  vorn_refresh();
}

namespace {

// Where a return address lies: a loaded module's section, else the kernel.
void print_location(const void *addr) {
  vorn_addr_t a = (vorn_addr_t)addr;
  for (vorn_dl_t mod = vorn_dl_head; mod; mod = mod->next)
    for (vorn_dl_segment_t seg = mod->segment; seg; seg = seg->next) {
      vorn_addr_t start = (vorn_addr_t)seg->addr;
      if (a >= start && a - start < seg->size) {
        vorn_printf("%s.%x+%lx", mod->name, seg->section, (unsigned long)(a - start));
        return;
      }
    }
  vorn_printf("kernel+%lx", (unsigned long)(a - (vorn_addr_t)_start));
}

void print_symbol(const void *addr) {
  const char *name = vorn_get_symbol_by_addr(addr, 1);
  if (!name) {
    vorn_printf("\n");
    return;
  }
  const char *sym = (const char *)vorn_resolve_symbol(name);
  if (sym == (const char *)addr)
    vorn_printf(" %s() %p \n", name, sym);
  else
    vorn_printf(" %s() %p+%p \n", name, sym, (void *)((const char *)addr - sym));
}

}  // namespace

// Follows the saved frame pointers from frame: each frame holds the caller's
// frame pointer and the return address. The walk ends at a null frame or at
// one that does not lie a little above the current one, so a damaged chain
// ends instead of looping.
void vorn_backtrace_pointer(void *frame, int skip) {
  int index = 0;
  void **fp = (void **)frame;
  while (fp) {
    void **next = (void **)fp[0];
    void *ret = fp[1];
    vorn_dprintf("backtrace", "ebp is %p next_ebp is %p\n", (void *)fp, (void *)next);
    if (index > skip) {
      print_location(ret);
      print_symbol(ret);
    }
    index++;
    if (!next || (vorn_addr_t)next <= (vorn_addr_t)fp ||
        (vorn_addr_t)next - (vorn_addr_t)fp > MAX_FRAME_STEP)
      break;
    fp = next;
  }
}

// Prints the chain of callers; the first skip + 1 frames (this function's
// own and skip more) are left out. The .text and .data values are the kernel
// entry and the error slot, two fixed points to match with the symbol table.
__attribute__((noinline)) void vorn_backtrace(int skip) {
  vorn_printf("Backtrace (.text %p .data %p):\n", (void *)_start, (void *)&vorn_errno);
  vorn_backtrace_pointer(__builtin_frame_address(0), skip);
}

// A backtrace of the caller's callers when the debug condition is enabled.
__attribute__((noinline)) void vorn_debug_backtrace(const char *condition) {
  if (vorn_debug_enabled(condition))
    vorn_backtrace(0);
}
