# SPDX-License-Identifier: GPL-3.0-or-later
# Driving the hosted runner on a tmux terminal, for the tests in this folder:
# sourced after tests/lib.sh's make_work. The caller sets "session" (and, for
# a test of its own, may replace stop()). Every wait ends within 30 seconds.
# shellcheck shell=bash

# shellcheck disable=SC2154  # work comes from make_work
export TMUX_TMPDIR=$work
trap 'tmux kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

screen() { tmux capture-pane -t "$session" -p 2>/dev/null || true; }
# stop WHAT: the test cannot go on; shows the screen and ends the script.
stop() {
  echo "FAIL: $*; the screen:" >&2
  cat "$work/screen.txt" >&2
  exit 1
}
# wait_until DESCRIPTION COMMAND...: COMMAND succeeds within 30 seconds.
wait_until() {
  local what=$1 deadline=$((SECONDS + 30))
  shift
  while [ $SECONDS -lt $deadline ]; do
    "$@" && return 0
    sleep 0.1
  done
  screen >"$work/screen.txt"
  stop "$what"
}
shows() { screen >"$work/screen.txt" && grep -qF -- "$1" "$work/screen.txt"; }
hidden() { ! shows "$1"; }
rows() { screen | sed 's/[[:space:]]*$//' >"$work/screen.txt"; }
row_is() { rows && grep -qxF -- "$1" "$work/screen.txt"; }
rows_are() { rows && [ "$(grep -cxF -- "$1" "$work/screen.txt")" -eq "$2" ]; }
# wait_for TEXT: the screen shows TEXT.
wait_for() { wait_until "\`$1' did not appear" shows "$1"; }
# wait_gone TEXT: the screen stops showing TEXT.
wait_gone() { wait_until "\`$1' stayed on the screen" hidden "$1"; }
# wait_line LINE: a whole screen row is LINE (trailing blanks aside).
wait_line() { wait_until "no row \`$1'" row_is "$1"; }
# wait_count LINE N: N rows are LINE.
wait_count() { wait_until "not $2 rows \`$1'" rows_are "$1" "$2"; }
keys() { tmux send-keys -t "$session" "$@"; }
# type_text TEXT: types TEXT literally (no key names).
type_text() { tmux send-keys -t "$session" -l -- "$1"; }
# highlighted TEXT: the row showing TEXT is drawn in the highlight colours
# (black on light gray: background 47 or 7 in the terminal's escape codes).
highlighted() {
  tmux capture-pane -t "$session" -p -e | grep -F -- "$1" | grep -qE $'\e\\[[0-9;]*(47|;7)[;m]'
}
# until_highlighted TEXT: the row showing TEXT becomes highlighted (status).
until_highlighted() {
  local deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    highlighted "$1" && return 0
    sleep 0.1
  done
  return 1
}
