#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Serial terminals on the hosted runner: the simulated firmware's Serial I/O
# line (vorn-emu --serial IN,OUT) becomes the "serial" terminal, and the
# menu, the command line and the entry editor work over it. Keys are typed as
# the escape sequences terminals send (a table of sequences and what they
# must do); broken sequences arrive as plain input; what the boot loader
# draws is checked for the escape sequences of the chosen terminal type; the
# serial and terminfo commands refuse bad settings with their messages.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
emu=$build/vorn-emu
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-serial-test
export MTOOLS_SKIP_CHECK=1

# disk NAME CFG: $work/NAME.img with CFG as vorn.cfg.
disk() {
  mkdir -p "$work/b"
  cp "$build/vorn.efi" "$work/b/vorn.efi"
  [ -e "$work/b/x86_64-efi" ] || ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
  sh "$src/scripts/mkdisk.sh" "$work/$1.img" "$work/b" "$2=/EFI/korvel/vorn.cfg"
}
# run NAME DISK INPUT: the runner with INPUT (printf escapes) typed on the
# serial line and nothing on the console; $work/NAME.raw is what the boot
# loader sent down the line, $work/NAME.out the same without escape
# sequences and carriage returns.
run() {
  local name=$1 img=$2
  status=0
  printf '%b' "$3" >"$work/$name.in"
  timeout 60 "$emu" --timeout 40 --serial "$work/$name.in,$work/$name.raw" --disk "$img" \
    "$build/vorn.efi" </dev/null >"$work/$name.con" 2>"$work/$name.err" || status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/$name.raw" | tr -d '\r' >"$work/$name.out"
}
expect_text() {
  grep -qF -- "$2" "$work/$1.out" || fail "$1: no \`$2' in the serial output"
}
expect_no_text() {
  if grep -qF -- "$2" "$work/$1.out"; then fail "$1: \`$2' in the serial output"; fi
}
# expect_raw NAME BYTES: the line carried BYTES (printf escapes) somewhere.
expect_raw() {
  grep -qaF -- "$(printf '%b' "$2")" "$work/$1.raw" ||
    fail "$1: no $(printf '%q' "$(printf '%b' "$2")") on the line"
}
# after_menu NAME: what the line carried from the menu on (the terminal's
# first clear happens before the configuration changes its type).
after_menu() {
  LC_ALL=C sed -n '/Use the/,$p' "$work/$1.raw" | LC_ALL=C sed '1s/^.*Use the/Use the/'
}
expect_no_raw() {
  if grep -qaF -- "$(printf '%b' "$2")" "$work/$1.raw"; then
    fail "$1: $(printf '%q' "$(printf '%b' "$2")") on the line"
  fi
}

# menu_cfg FILE [LINE...]: a configuration that moves to the serial line,
# runs the extra lines, and offers entries to move between and one per
# hotkey, each printing what ran.
menu_cfg() {
  local f=$1 k
  shift
  {
    echo "serial efi0 --speed=115200"
    echo "terminal_input serial"
    echo "terminal_output serial"
    for k in "$@"; do echo "$k"; done
    echo "set timeout=-1"
    echo "menuentry 'First' { echo \"ran first\"; exit 0 }"
    echo "menuentry 'Second' { echo \"ran second\"; exit 0 }"
    for k in f1 f2 f3 f4 f5 f6 f7 f8 f9 f10 f11 f12 insert delete; do
      echo "menuentry 'Key $k' --hotkey=$k { echo \"ran $k\"; exit 0 }"
    done
    echo "menuentry 'Last' { echo \"ran last\"; exit 0 }"
  } >"$f"
}

menu_cfg "$work/keys.cfg"
disk keys "$work/keys.cfg"

# Keys in the menu: SEQUENCE (typed, then Enter where the key only moves)
# and the entry that must run.
menu_keys=(
  '\x1b[B\r|second'             # Down
  '\x1b[B\x1b[B\x1b[A\r|second' # Up
  '\x9bB\r|second'              # Down with the one-byte CSI
  '\x1b[B\x1b[H\r|first'        # Home
  '\x1b[B\x1b[1~\r|first'       # Home, VT220
  '\x1b[B\x1bOH\r|first'        # Home, application mode
  '\x1b[F\r|last'               # End
  '\x1b[4~\r|last'              # End, VT220 (what tmux and the Linux console send)
  '\x1b[8~\r|last'              # End, rxvt
  '\x1bOF\r|last'               # End, application mode
  '\x1b[6~\r|f9'                # Page Down: a page of entries further
  '\x1bOP|f1'
  '\x1b[[A|f1'                  # the Linux console's F1
  '\x1b[001q|f1'
  '\x1bOQ|f2'
  '\x1bOR|f3'
  '\x1bOw|f3'
  '\x1bOS|f4'
  '\x1b[[E|f5'
  '\x1b[15~|f5'
  '\x1b[17~|f6'
  '\x1b[18~|f7'
  '\x1b[19~|f8'
  '\x1b[20~|f9'
  '\x1b[21~|f10'
  '\x1bOM|f10'
  '\x1b[23~|f11'
  '\x1b[24~|f12'
  '\x1b[012q|f12'
  '\x1b[2~|insert'
  '\x1b[@|insert'
  '\x1b[3~|delete'
  '\x1b[P|delete'
  # Not keys: the bytes come back one by one as plain input, so Escape
  # (nothing in the top menu) and characters no entry uses, then Enter.
  '\x1b[99~\r|first'
  '\x1b[0\r|first'
  '\x1bX\r|first'
  '\x1b[0099q\r|first'
)
i=0
for c in "${menu_keys[@]}"; do
  seq=${c%|*} want=${c##*|}
  i=$((i + 1))
  run "menu$i" "$work/keys.img" "$seq"
  expect_status "menu$i" 0
  got=$(grep -o 'ran [a-z0-9]*' "$work/menu$i.out" | head -1 || true)
  [ "$got" = "ran $want" ] || fail "menu key $(printf '%q' "$seq"): \`$got', expected \`ran $want'"
done

# The entry editor: Down, End and backspace (DEL) replace the end of the
# entry's command line (" exit 0 "), and F10 (either form) or Control-x
# boots what is edited.
for seq in '\x1b[21~' '\x1bOM' '\x18'; do
  run editor "$work/keys.img" "e\x1b[B\x1b[4~\x7f\x7f\x7f\x7f\x7f\x7f\x7fecho edited; exit 0$seq"
  expect_status editor 0
  expect_text editor "ran first"
  grep -qxF "edited" "$work/editor.out" || fail "editor $(printf '%q' "$seq"): the edit did not run"
done

# The command line: each line typed with editing keys and what echo prints.
cmdline_keys=(
  'echo ac\x1b[Db|abc'                 # Left
  'echo ab\x1b[D\x1b[Cc|abc'           # Left, Right
  'cho home1\x1b[1~e|home1'            # Home
  'cho home2\x1b[He|home2'
  'cho home3\x1bOHe|home3'
  'cho home4\x1b[7~e|home4'
  'cho end1\x1b[1~e\x1b[4~X|end1X'     # End
  'cho end2\x1b[He\x1b[FX|end2X'
  'cho end3\x1b[He\x1bOFX|end3X'
  'cho end4\x1b[He\x1b[8~X|end4X'
  'cho end5\x1b[He\x1b[KX|end5X'
  'echo del1XY\x1b[D\x1b[D\x1b[3~|del1Y' # Delete
  'echo del2XY\x1b[D\x1b[D\x1b[P|del2Y'
  'echo del3XY\x1b[D\x1b[D\x1b[4|del3Y'  # ESC [ 4 alone is Delete too
  'echo bs1XY\x7f|bs1X'                # DEL is backspace
  'echo bs2XY\x08|bs2X'
)
input=c
for c in "${cmdline_keys[@]}"; do
  input+="${c%|*}\r"
done
run cmdline "$work/keys.img" "${input}exit 0\r"
expect_status cmdline 0
for c in "${cmdline_keys[@]}"; do
  want=${c##*|}
  grep -qxF -- "$want" "$work/cmdline.out" ||
    fail "cmdline: $(printf '%q' "${c%|*}") did not print \`$want'"
done
# A broken sequence at the command line is plain input: its Escape leaves
# the command line, the rest reaches the menu, Enter starts the first entry.
run broken "$work/keys.img" 'cecho x\x1b[99~z\r'
expect_status broken 0
expect_text broken "ran first"

# vt100 (the default): cursor addressing, clear, reverse video for the
# highlight, the cursor hidden in the menu, ASCII arrows.
run vt100 "$work/keys.img" '\x1b[B\r'
expect_raw vt100 '\x1b[H\x1b[J'
expect_raw vt100 '\x1b[4;1H'
expect_raw vt100 '\x1b[7m'
expect_raw vt100 '\x1b[m'
expect_raw vt100 '\x1b[?25l'
expect_text vt100 "Use the ^ and v keys to change the selection."
expect_no_raw vt100 '\x1b[3'

# vt100-color: the console colours translated to ANSI ones (red/blue is
# console 4 on 1, ANSI 1 on 4).
menu_cfg "$work/color.cfg" "terminfo serial vt100-color" "set menu_color_normal=red/blue" \
  "set menu_color_highlight=yellow/green"
disk color "$work/color.cfg"
run color "$work/color.img" '\x1b[B\r'
expect_status color 0
expect_raw color '\x1b[31m\x1b[44m'
expect_raw color '\x1b[33m\x1b[42m'
expect_text color "ran second"

# arc: the one-byte CSI, colours for the highlight.
menu_cfg "$work/arc.cfg" "terminfo serial arc"
disk arc "$work/arc.cfg"
run arc "$work/arc.img" '\x1b[B\r'
expect_raw arc '\x9b2J'
expect_raw arc '\x9b4;1H'
expect_raw arc '\x9b37m\x9b40m'
expect_raw arc '\x9b30m\x9b47m'
if after_menu arc | grep -qaF "$(printf '\x1b[')"; then fail "arc: ESC [ on the line"; fi
grep -qF "ran second" "$work/arc.raw" || fail "arc: the second entry did not run"

# ieee1275: a form feed with the clear.
menu_cfg "$work/ieee.cfg" "terminfo serial ieee1275"
disk ieee "$work/ieee.cfg"
run ieee "$work/ieee.img" '\r'
expect_raw ieee '\f\x1b[2J\x1b[m'
expect_raw ieee '\x1b[37m\x1b[40m'
expect_text ieee "ran first"

# dumb: no escape sequences at all, the menu still chooses.
menu_cfg "$work/dumb.cfg" "terminfo serial dumb"
disk dumb "$work/dumb.cfg"
run dumb "$work/dumb.img" '\x1b[B\r'
expect_status dumb 0
if after_menu dumb | grep -qaF "$(printf '\x1b')"; then fail "dumb: ESC on the line"; fi
expect_text dumb "ran second"

# Encodings and geometry: UTF-8 passes through, ASCII shows "?"; a
# geometry is used for the menu and listed by terminfo.
cat >"$work/enc.cfg" <<'EOF'
serial efi0 --speed=115200
terminal_input serial
terminal_output serial
echo "ascii: été"
terminfo -u -g 100x30 serial
echo "utf8: été"
terminfo
exit 0
EOF
disk enc "$work/enc.cfg"
run enc "$work/enc.img" ''
expect_status enc 0
expect_text enc "ascii: ?t?"
expect_text enc "utf8: été"
grep -qE '^serial: vt100 +UTF-8 ' "$work/enc.out" || fail "enc: terminfo did not list serial as UTF-8"
expect_text enc "Current terminfo types:"

# Bad settings: each refused with its message, the port still working.
bad=(
  'serial nosuch|serial port `nosuch'"'"' isn'"'"'t found'
  'serial --unit=3|serial port `com3'"'"' isn'"'"'t found'
  'serial efi0 --speed=0|unsupported serial port speed'
  'serial efi0 --word=9|unsupported serial port word length'
  'serial efi0 --parity=mark|unsupported serial port parity'
  'serial efi0 --stop=3|unsupported serial port stop bits number'
  'serial efi0 --rtscts=maybe|unsupported serial port flow control'
  'serial efi0 --base-clock=12X|unrecognized number'
  'terminfo serial nosuch|unknown terminfo type `nosuch'"'"''
  'terminfo -g 80y24 serial|incorrect terminal dimensions specification'
  'terminfo -g 80x|incorrect terminal dimensions specification'
  'terminfo nosuch vt100|terminal nosuch isn'"'"'t found or it'"'"'s not handled by'
)
input=c
for c in "${bad[@]}"; do
  input+="${c%%|*}\r"
done
run bad "$work/keys.img" "${input}echo still here\rexit 0\r"
expect_status bad 0
for c in "${bad[@]}"; do
  expect_text bad "${c#*|}"
done
expect_text bad "still here"

# What reaches the firmware: word length, parity, stop bits and flow control.
run attrs "$work/keys.img" 'cserial efi0 --speed=9600 --word=7 --parity=even --stop=2 --rtscts=off\rserial efi0 --parity=odd\rexit 0\r'
expect_status attrs 0
grep -qF "serial 0: 9600 baud, 7 data bits, parity even, 2 stop bits" "$work/attrs.err" ||
  fail "attrs: the firmware was not given 9600 7E2; stderr: $(cat "$work/attrs.err")"
grep -qF "serial 0: control 0x2" "$work/attrs.err" || fail "attrs: RTS/CTS was not turned off"
grep -qF "serial 0: 9600 baud, 7 data bits, parity odd, 2 stop bits" "$work/attrs.err" ||
  fail "attrs: a second serial command did not start from the port's configuration"

# A terminal on the line (--serial FILE on a pseudo-terminal): keys typed on
# the terminal's side reach the menu and the menu's output reaches it.
if command -v python3 >/dev/null; then
  status=0
  python3 - "$emu" "$work/keys.img" "$build/vorn.efi" >"$work/pty.out" 2>"$work/pty.err" <<'PY' || status=$?
import os, pty, select, subprocess, sys, time
emu, img, efi = sys.argv[1:4]
master, slave = pty.openpty()
run = subprocess.Popen([emu, "--timeout", "30", "--serial", os.ttyname(slave), "--disk", img, efi],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
seen = b""
def read_until(text, seconds):
    global seen
    end = time.monotonic() + seconds
    while text not in seen and time.monotonic() < end:
        if select.select([master], [], [], 0.1)[0]:
            seen += os.read(master, 4096)
    return text in seen
if not read_until(b"Use the", 20):
    sys.exit("no menu on the terminal")
os.write(master, b"\x1b[B")
time.sleep(0.3)
os.write(master, b"\r")
if not read_until(b"ran second", 20):
    sys.exit("Down and Enter typed on the terminal did not start the second entry")
sys.exit(run.wait(20))
PY
  [ "$status" -eq 0 ] || fail "pty: status $status: $(tail -n 3 "$work/pty.err")"
fi

# The autoload list offers the serial terminals.
grep -qxF "oserial: serial" "$build/x86_64-efi/terminal.lst" ||
  fail "terminal.lst does not offer the serial output terminal"
grep -qxF "iserial: serial" "$build/x86_64-efi/terminal.lst" ||
  fail "terminal.lst does not offer the serial input terminal"

finish serial
