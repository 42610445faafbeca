// SPDX-License-Identifier: GPL-3.0-or-later
// increment and decrement: add or subtract one from a numeric variable.

#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>

namespace {

const int64_t max64 = INT64_MAX;
const int64_t min64 = INT64_MIN;

// Parses an optionally negative number with automatic base. A magnitude
// beyond the signed 64-bit range reports "overflow is detected" and clamps to
// the nearest limit; the caller goes on with the clamped value.
vorn_err_t parse_signed(const char *text, int64_t *out) {
  while (vorn_isspace((unsigned char)*text))
    text++;
  bool negative = *text == '-';
  if (negative)
    text++;

  auto parsed = vorn::capture_error([text] { return vorn_strtoull(text, nullptr, 0); });
  vorn_err_t err = parsed.error();
  uint64_t magnitude = parsed.ok() ? parsed.value() : 0;
  if (err == VORN_ERR_BAD_NUMBER)
    return vorn_error(VORN_ERR_BAD_NUMBER, N_("unrecognized number"));

  // The most negative value has a magnitude one beyond the largest positive.
  uint64_t limit = negative ? (uint64_t)max64 + 1 : (uint64_t)max64;
  if (err != VORN_ERR_NONE || magnitude > limit) {
    *out = negative ? min64 : max64;
    return vorn_error(VORN_ERR_OUT_OF_RANGE, N_("overflow is detected"));
  }
  if (!negative)
    *out = (int64_t)magnitude;
  else if (magnitude == (uint64_t)max64 + 1)
    *out = min64;
  else
    *out = -(int64_t)magnitude;
  return VORN_ERR_NONE;
}

vorn_err_t step(int argc, char **argv, int delta) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("no variable specified"));
  if (argc > 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("too many arguments"));

  const char *old = vorn_env_get(argv[0]);
  if (!old)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("No such variable \"%s\""), argv[0]);

  int64_t value = 0;
  vorn_err_t err = parse_signed(old, &value);
  if (err != VORN_ERR_NONE && err != VORN_ERR_OUT_OF_RANGE)
    return err;

  // Stepping past a limit stays at the limit rather than wrapping round.
  int64_t next;
  if (__builtin_add_overflow(value, (int64_t)delta, &next)) {
    next = value;
    err = vorn_error(VORN_ERR_OUT_OF_RANGE, N_("overflow is detected"));
  }

  char text[32];
  vorn_snprintf(text, sizeof(text), "%ld", (long)next);
  vorn_err_t set_err = vorn_env_set(argv[0], text);
  return set_err != VORN_ERR_NONE ? set_err : err;
}

vorn_err_t cmd_increment(vorn_command_t, int argc, char **argv) { return step(argc, argv, 1); }
vorn_err_t cmd_decrement(vorn_command_t, int argc, char **argv) { return step(argc, argv, -1); }

vorn_command_t cmd_inc;
vorn_command_t cmd_dec;

}  // namespace

VORN_MOD_INIT(increment) {
  cmd_inc = vorn_register_command("increment", cmd_increment, N_("VARIABLE"),
                                  N_("increment VARIABLE"));
  cmd_dec = vorn_register_command("decrement", cmd_decrement, N_("VARIABLE"),
                                  N_("decrement VARIABLE"));
}

VORN_MOD_FINI(increment) {
  if (cmd_inc)
    vorn_unregister_command(cmd_inc);
  if (cmd_dec)
    vorn_unregister_command(cmd_dec);
  cmd_inc = cmd_dec = nullptr;
}
