#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The hosted runner on a real terminal (tmux): keys typed in raw mode, with
# backspace and cursor keys, reach the rescue shell as keys, and the terminal is
# back in its normal mode when the run ends.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
if ! command -v tmux >/dev/null; then
  echo "tmux is not installed: skipped"
  exit 0
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-terminal-test.XXXXXX")
session=vorn-emu-test-$$
export TMUX_TMPDIR=$work
trap 'tmux kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP PIPE

# wait_for LINE: the screen shows this line within 30 seconds.
wait_for() {
  local deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    tmux capture-pane -t "$session" -p >"$work/screen.txt" 2>/dev/null || true
    if grep -qxF -- "$1" "$work/screen.txt"; then
      return 0
    fi
    sleep 0.1
  done
  echo "FAIL: \`$1' did not appear; the screen:" >&2
  cat "$work/screen.txt" >&2
  exit 1
}

# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
# An image without normal mode, so that the rescue shell reads the keys.
# shellcheck disable=SC2046
"$build/vorn-mkimage" -o "$work/rescue.efi" -d "$build/x86_64-efi" \
  $(rescue_modules "$build/x86_64-efi")

stty_before=$(stty -g 2>/dev/null || true)
tmux new-session -d -s "$session" -x 80 -y 25 \
  "'$build/vorn-emu' --timeout 60 '$work/rescue.efi'; echo \"status=\$?\"; stty -a >'$work/stty.txt'; sleep 60"
wait_for "vorn rescue>"
# "sx" and backspace make "s"; the cursor keys and Escape are not text.
tmux send-keys -t "$session" 'set y=2' Enter
wait_for "vorn rescue> set y=2"
tmux send-keys -t "$session" 'sx' BSpace 'et' Left Up Escape Enter
wait_for "y=2"
if grep -qF "Unknown command" "$work/screen.txt"; then
  echo "FAIL: the keys did not make the line \`set'" >&2
  cat "$work/screen.txt" >&2
  exit 1
fi
tmux send-keys -t "$session" 'exit 0' Enter
wait_for "status=0"
deadline=$((SECONDS + 10))
while [ ! -s "$work/stty.txt" ] && [ $SECONDS -lt $deadline ]; do
  sleep 0.1
done
for mode in icanon echo; do
  if ! grep -qE "(^| )$mode( |$)" "$work/stty.txt"; then
    echo "FAIL: the terminal was left without $mode" >&2
    cat "$work/stty.txt" >&2
    exit 1
  fi
done
[ -z "$stty_before" ] || [ "$(stty -g 2>/dev/null || true)" = "$stty_before" ]
echo "terminal checks passed"
