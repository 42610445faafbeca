#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The boot menu, the entry editor and the command line as a user sees them:
# the hosted runner on an 80x25 tmux terminal, booting a disk whose vorn.cfg
# has three entries, driven by keys and checked on the screen.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
if ! command -v tmux >/dev/null; then
  echo "tmux is not installed: skipped"
  exit 0
fi
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-tui-test
session=vorn-tui-$$
# shellcheck source-path=SCRIPTDIR source=tmux.sh
. "$(dirname "$0")/tmux.sh"
export MTOOLS_SKIP_CHECK=1

# The image with every module; the configuration in the prefix.
mods=$(grep -v '^increment$' "$build/x86_64-efi/modules.lst")
mkdir -p "$work/b"
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/b/vorn.efi" -d "$build/x86_64-efi" $mods
ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
cat >"$work/vorn.cfg" <<'EOF'
set timeout=30
menuentry 'First entry' {
  echo first-entry-ran
  no_such_command_zz
}
menuentry 'Second entry' --id second {
  echo second-entry-ran
}
menuentry 'Third entry' {
  echo third-entry-ran
}
EOF
sh "$src/scripts/mkdisk.sh" "$work/disk.img" "$work/b" "$work/vorn.cfg=/EFI/korvel/vorn.cfg"

tmux new-session -d -s "$session" -x 80 -y 25 \
  "'$build/vorn-emu' --timeout 120 --disk '$work/disk.img' '$work/b/vorn.efi'; echo \"status=\$?\"; sleep 60"

# The menu with its entries, the help text and the countdown.
wait_for "First entry"
wait_for "Third entry"
wait_for "Use the"
wait_for "The selected entry will be started automatically in"
highlighted "First entry" || fail "the first entry is not highlighted"

# A key stops the countdown; Down moves the highlight.
keys Down
wait_gone "The selected entry will be started automatically in"
wait_for "Second entry"
until_highlighted "Second entry" || fail "Down did not highlight the second entry"
highlighted "First entry" && fail "the first entry is still highlighted"

# The editor shows the entry's text; editing keys change it; Ctrl-x runs it.
keys e
wait_for "echo second-entry-ran"
wait_for "Press Ctrl-x to start"
# To the last line of the text, then a new line with a command of our own
# (and one that fails, so that the output stays on the screen).
keys C-n C-n C-n C-n C-n C-e
keys Enter 'echo edted' Left Left Left 'i'
wait_for "echo edited"
keys C-e ' ok'
wait_for "echo edited ok"
keys Enter 'no_such_command_zz'
keys C-x
wait_for "second-entry-ran"
wait_for "edited ok"
wait_for "Press any key to continue..."
keys Space
# Back in the editor with the edited text; Escape returns to the menu.
wait_for "echo edited ok"
keys Escape
wait_for "Use the"
wait_for "Third entry"
screen | grep -qF "echo edited ok" && fail "the editor's text is still shown in the menu"

# The editor again: the entry itself was not changed by the edit.
keys e
wait_for "echo second-entry-ran"
grep -qF "edited ok" "$work/screen.txt" && fail "the entry kept the edit"
keys Escape
wait_for "Use the"

# The command line: history, and completion of commands, devices and files.
keys c
wait_for "vorn>"
# The key that stopped the countdown also forgot the timeout.
keys 'echo "t=[$timeout]"' Enter
wait_line "t=[]"
keys 'echo one-line' Enter
wait_for "one-line"
keys 'echo two-line' Enter
wait_for "two-line"
# Up twice brings back the first line.
keys Up Up Enter
wait_count "one-line" 2
keys 'normal_e' Tab
wait_line "vorn> normal_exit"
keys C-a C-k 'ls (h' Tab
wait_line "vorn> ls (hd0"
keys Tab
wait_for "Possible partitions are:"
keys C-a C-k 'cat (hd0,gpt1)/EFI/korvel/vorn.c' Tab
wait_line "vorn> cat (hd0,gpt1)/EFI/korvel/vorn.cfg"
keys Enter
wait_for "menuentry 'Third entry' {"
# Escape leaves the nested command line for the menu.
keys Escape
wait_for "Use the"

# Enter runs the selected entry.
keys Up Enter
wait_for "first-entry-ran"
wait_for "Press any key to continue..."

finish "terminal"
