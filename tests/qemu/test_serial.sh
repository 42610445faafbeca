#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware and a real terminal: on OVMF under QEMU the configuration
# moves input and output to the first serial port, whose line is attached to
# a tmux pane; once as serial --unit=0 (the 16550 at 0x3F8 programmed
# directly) and once as serial efi0 (the firmware's Serial I/O protocol).
# The keys tmux sends for the cursor keys, Home/End and F10 move the menu's
# highlight and work the entry editor, "c" opens the command line, and the
# pane shows what a VT100 shows: the menu, the highlighted entry in reverse
# video, the command line's output.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
for tool in tmux qemu-system-x86_64; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed: skipped"
    exit 0
  fi
done
ovmf_code=/usr/share/OVMF/OVMF_CODE_4M.fd
ovmf_vars=/usr/share/OVMF/OVMF_VARS_4M.fd
if [ ! -e "$ovmf_code" ]; then
  echo "OVMF is not installed: skipped"
  exit 0
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-qemu-serial.XXXXXX")
session=vorn-serial-$$
export TMUX_TMPDIR=$work
cleanup() {
  if [ -s "$work/qemu.pid" ]; then
    kill "$(cat "$work/qemu.pid")" 2>/dev/null || true
  fi
  tmux kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

mods=$(cat "$build/x86_64-efi/modules.lst")
mkdir -p "$work/b"
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/b/vorn.efi" -d "$build/x86_64-efi" $mods
ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
# disk NAME SERIAL-COMMAND: $work/NAME.img whose configuration starts with it.
disk() {
  cat >"$work/$1.cfg" <<CFG
$2
terminal_input serial
terminal_output serial
set timeout=-1
menuentry 'First entry' {
  echo first-entry-ran
}
menuentry 'Second entry' {
  echo second-entry-ran
}
menuentry 'Third entry' {
  echo third-entry-ran
}
CFG
  sh "$src/scripts/mkdisk.sh" "$work/$1.img" "$work/b" "$work/$1.cfg=/EFI/korvel/vorn.cfg"
}

failures=0
variant=
fail() {
  echo "FAIL: $variant: $*" >&2
  failures=$((failures + 1))
}
# screen: the pane as text; screen_sgr: with its colour and attribute sequences.
screen() { tmux capture-pane -t "$session" -p 2>/dev/null || true; }
screen_sgr() { tmux capture-pane -t "$session" -p -e 2>/dev/null || true; }
# wait_for WHAT REGEX [SECONDS]: the pane shows a line matching REGEX.
wait_for() {
  local deadline=$((SECONDS + ${3:-20}))
  while [ $SECONDS -lt $deadline ]; do
    if screen | grep -qE -- "$2"; then
      return 0
    fi
    sleep 0.2
  done
  fail "$1: \`$2' did not appear; the screen:"
  screen >&2
  return 1
}
# highlighted WHAT TITLE: the row of TITLE is drawn in reverse video.
highlighted() {
  local deadline=$((SECONDS + 10))
  while [ $SECONDS -lt $deadline ]; do
    if screen_sgr | grep -qE -- $'\x1b\\[7m *'"$2"; then
      return 0
    fi
    sleep 0.2
  done
  fail "$1: \`$2' is not highlighted; the screen:"
  screen_sgr | cat -v >&2
  return 1
}

# keys KEY...: tmux key names, one at a time, each given time to be drawn.
keys() {
  local k
  for k in "$@"; do
    tmux send-keys -t "$session" "$k"
    sleep 0.3
  done
}

# check NAME SERIAL-COMMAND: one boot with the configuration's first line.
check() {
  variant=$1
  disk "$1" "$2"
  cp "$ovmf_vars" "$work/$1.vars"
  rm -f "$work/qemu.pid"
  tmux new-session -d -s "$session" -x 80 -y 24 \
    "qemu-system-x86_64 -machine q35 -m 512 -display none -monitor none -serial stdio \
     -no-reboot -net none -pidfile '$work/qemu.pid' \
     -drive if=pflash,format=raw,readonly=on,file=$ovmf_code \
     -drive if=pflash,format=raw,file='$work/$1.vars' \
     -drive format=raw,file='$work/$1.img'; sleep 30"

  if wait_for menu "Use the \\^ and v keys to change the selection" 90; then
    highlighted menu "First entry" || true
    tmux send-keys -t "$session" Down
    highlighted down "Second entry" || true
    tmux send-keys -t "$session" End
    highlighted end "Third entry" || true
    tmux send-keys -t "$session" Up
    highlighted up "Second entry" || true
    tmux send-keys -t "$session" Home
    highlighted home "First entry" || true
    # The editor: a line of our own below the first; F10 runs the entry.
    tmux send-keys -t "$session" e
    if wait_for editor "echo first-entry-ran"; then
      # The entry's text is "setparams ...", an empty line, the echo. A
      # command that fails makes the run wait for a key with its output shown.
      keys Down End Enter
      tmux send-keys -t "$session" -l "echo edited-over-serial"
      keys Enter
      tmux send-keys -t "$session" -l "no_such_command_zz"
      keys F10
      if wait_for "editor run" "Press any key to continue"; then
        screen | grep -q "^edited-over-serial" || fail "editor run: the edited line did not run"
        screen | grep -q "^first-entry-ran" || fail "editor run: the entry's own command did not run"
      fi
      keys Space Escape
    fi
    wait_for "back" "Use the \\^ and v keys to change the selection" || true
    # The command line, with Left and Home in the typing.
    tmux send-keys -t "$session" c
    if wait_for "command line" "^vorn>"; then
      tmux send-keys -t "$session" -l "cho typed-over-seria"
      tmux send-keys -t "$session" Home
      tmux send-keys -t "$session" -l "e"
      tmux send-keys -t "$session" End
      tmux send-keys -t "$session" -l "XYl"
      tmux send-keys -t "$session" Left Left BSpace DC Enter
      wait_for "command" "^typed-over-serial$" || true
      tmux send-keys -t "$session" -l "terminfo"
      tmux send-keys -t "$session" Enter
      wait_for "terminfo" "^serial: vt100 +ASCII" || true
    fi
  fi
  kill "$(cat "$work/qemu.pid")" 2>/dev/null || true
  tmux kill-session -t "$session" 2>/dev/null || true
}

check com0 "serial --unit=0 --speed=115200"
check efi0 "serial efi0 --speed=115200"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all serial terminal checks passed"
