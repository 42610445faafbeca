#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Start-up into normal mode on the hosted runner: the image with every module
# boots a disk made by scripts/mkdisk.sh, finds vorn.cfg in the prefix, shows
# the menu, starts the default entry when the timeout is 0, opens the command
# line with "c"; normal_exit falls back to the rescue shell; without a
# configuration file the command line comes at once.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
emu=$build/vorn-emu
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-normal-test
export MTOOLS_SKIP_CHECK=1

# disk NAME [HOSTFILE=ESP/PATH]...: $work/NAME.img, the demo disk with files.
disk() {
  local name=$1
  shift
  mkdir -p "$work/b"
  cp "$build/vorn.efi" "$work/b/vorn.efi"
  [ -e "$work/b/x86_64-efi" ] || ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
  sh "$src/scripts/mkdisk.sh" "$work/$name.img" "$work/b" "$@"
}
# run NAME DISK INPUT: the runner on the disk with INPUT (printf escapes).
run() {
  local name=$1 img=$2 input=$3
  status=0
  printf '%b' "$input" | timeout 120 "$emu" --timeout 100 --disk "$img" "$build/vorn.efi" \
    >"$work/$name.raw" 2>"$work/$name.err" || status=$?
  # Without the terminal's control sequences and carriage returns.
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/$name.raw" | tr -d '\r' >"$work/$name.out"
}
expect_text() {
  grep -qF -- "$2" "$work/$1.out" || fail "$1: no \`$2' in the output"
}
expect_no_text() {
  if grep -qF -- "$2" "$work/$1.out"; then fail "$1: \`$2' in the output"; fi
}

# The demo configuration: the menu with its entries and countdown; "c" opens
# the command line, whose normal_exit leaves for the rescue shell.
disk demo
run demo "$work/demo.img" 'cecho typed at the command line\nnormal_exit\nexit 0\n'
expect_status demo 0
for t in "Show where the boot loader runs from" "List the devices" "Advanced options" \
  "The selected entry will be started automatically in 10s." \
  "Minimal BASH-like line editing is supported." "vorn> echo typed at the command line" \
  "typed at the command line" "vorn rescue> exit 0"; do
  expect_text demo "$t"
done

# An installer-style configuration that starts its saved default at once,
# inside a submenu; the entry sees its path in "chosen".
cat >"$work/auto.cfg" <<'EOF'
set saved_entry="advanced>second"
set default="${saved_entry}"
set timeout=0
menuentry 'First' --id first { echo "wrong entry"; exit 0 }
submenu 'Advanced options' --id advanced {
  menuentry 'First inside' --id first { echo "wrong inner entry"; exit 0 }
  menuentry 'Second inside' --id second {
    echo "started: $chosen with default $default"
    exit 0
  }
}
EOF
disk auto "$work/auto.cfg=/EFI/korvel/vorn.cfg"
run auto "$work/auto.img" ''
expect_status auto 0
expect_text auto "started: advanced>second with default second"
expect_no_text auto "wrong"

# A key during the countdown stops it; Enter then runs the selected entry.
cat >"$work/keys.cfg" <<'EOF'
set timeout=5
menuentry 'One' { echo "one ran, timeout=$timeout"; exit 0 }
menuentry 'Two' { echo "two ran, timeout=$timeout"; exit 0 }
EOF
disk keys "$work/keys.cfg=/EFI/korvel/vorn.cfg"
run keys "$work/keys.img" 'v\r'
expect_status keys 0
expect_text keys "two ran, timeout="
expect_no_text keys "one ran"

# Errors of configuration lines are printed and the rest still runs.
cat >"$work/errors.cfg" <<'EOF'
no-such-command here
if then fi
echo "after the errors"
normal_exit
EOF
disk errors "$work/errors.cfg=/EFI/korvel/vorn.cfg"
run errors "$work/errors.img" 'exit 0\n'
expect_status errors 0
expect_text errors "can't find command \`no-such-command'"
expect_text errors "after the errors"
expect_text errors "vorn rescue> exit 0"

# Without vorn.cfg normal mode goes straight to its command line.
printf 'not the configuration\n' >"$work/other.txt"
disk nocfg "$work/other.txt=/other.txt"
mdel -i "$work/nocfg.img@@1M" ::/EFI/korvel/vorn.cfg
run nocfg "$work/nocfg.img" 'echo no configuration\nnormal_exit\nexit 0\n'
expect_status nocfg 0
expect_text nocfg "vorn> echo no configuration"
expect_no_text nocfg "started automatically"

finish "normal-mode start-up"
