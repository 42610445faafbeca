// SPDX-License-Identifier: GPL-3.0-or-later
// sleep: waits a number of seconds, optionally with a countdown on screen and
// optionally cut short by Escape.

#include <vorn/mod/optcmd.h>
#include <vorn/cxx/cpp.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/term.h>
#include <vorn/time.h>

namespace {

const struct vorn_arg_option options[] = {
    {"verbose", 'v', 0, N_("Verbose countdown."), nullptr, ARG_TYPE_NONE},
    {"interruptible", 'i', 0, N_("Allow to interrupt with ESC."), nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

enum { OPT_VERBOSE, OPT_INTERRUPTIBLE };

// The cursor of every active output, so that the countdown rewrites itself.
class saved_cursor {
 public:
  saved_cursor() {
    vorn_term_output_t term;
    FOR_ACTIVE_TERM_OUTPUTS(term) {
      n_++;
    }
    pos_ = (struct vorn_term_coordinate *)vorn_zalloc(n_ ? n_ * sizeof(*pos_) : 1);
    if (!pos_) {
      // Without the saved positions the countdown just runs on.
      vorn_errno = VORN_ERR_NONE;
      return;
    }
    vorn_size_t i = 0;
    FOR_ACTIVE_TERM_OUTPUTS(term) {
      if (i == n_)
        break;
      if (term->getxy)
        pos_[i] = term->getxy(term);
      i++;
    }
  }
  ~saved_cursor() { vorn_free(pos_); }
  saved_cursor(const saved_cursor &) = delete;
  saved_cursor &operator=(const saved_cursor &) = delete;

  void restore() const {
    if (!pos_)
      return;
    vorn_size_t i = 0;
    vorn_term_output_t term;
    FOR_ACTIVE_TERM_OUTPUTS(term) {
      if (i == n_)
        break;
      if (term->getxy && term->gotoxy)
        term->gotoxy(term, pos_[i]);
      i++;
    }
  }

 private:
  struct vorn_term_coordinate *pos_ = nullptr;
  vorn_size_t n_ = 0;
};

void show_left(const saved_cursor &cursor, int n) {
  cursor.restore();
  vorn_printf("%d    ", n);
  vorn_refresh();
}

// Polls the keyboard for a second; true when Escape was pressed.
bool interruptible_wait(uint32_t ms) {
  uint64_t start = vorn_get_time_ms();
  while (vorn_get_time_ms() - start < ms)
    if (vorn_getkey_noblock() == VORN_TERM_ESC)
      return true;
  return false;
}

vorn_err_t cmd_sleep(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  if (argc != 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("one argument expected"));

  auto parsed = vorn::capture_error([argv] { return vorn_strtoull(argv[0], nullptr, 10); });
  vorn_err_t err = parsed.error();
  unsigned long long value = parsed.ok() ? parsed.value() : 0;
  if (err == VORN_ERR_BAD_NUMBER)
    return vorn_error(VORN_ERR_BAD_NUMBER, N_("unrecognized number"));
  // The countdown is shown as an int; a longer wait is an error rather than
  // a count that wraps round to a negative number and never ends.
  if (err != VORN_ERR_NONE || value > 0x7fffffffULL)
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("overflow is detected"));

  int n = (int)value;
  if (n == 0)
    return VORN_ERR_NONE;

  bool verbose = ctxt->state[OPT_VERBOSE].set;
  bool interruptible = ctxt->state[OPT_INTERRUPTIBLE].set;
  saved_cursor cursor;

  for (; n > 0; n--) {
    if (verbose)
      show_left(cursor, n);
    if (interruptible) {
      if (interruptible_wait(1000))
        return VORN_ERR_TEST_FAILURE;
    } else {
      vorn_millisleep(1000);
    }
  }
  if (verbose)
    show_left(cursor, 0);
  return VORN_ERR_NONE;
}

vorn_optcmd_t cmd;

}  // namespace

VORN_MOD_INIT(sleep) {
  cmd = vorn_register_optcmd("sleep", cmd_sleep, 0, N_("NUMBER_OF_SECONDS"),
                             N_("Wait for a specified number of seconds."), options);
}

VORN_MOD_FINI(sleep) {
  vorn_unregister_optcmd(cmd);
  cmd = nullptr;
}
