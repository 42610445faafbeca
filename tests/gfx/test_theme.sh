#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The themed menu and the graphical terminal on the hosted runner's screen
# (--gop, screenshots as PNG): a test theme with a plain desktop, a boot menu
# whose selection box is solid red, a countdown label and a progress bar, so
# that what a user sees can be checked pixel by pixel: the desktop where
# nothing is drawn, the highlight where the theme puts it and where it moves
# after Down, text in the menu, the countdown drawn; Enter starts the entry
# under the highlight. Then the default theme draws, and the command line
# works in "terminal_output pixterm".
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
emu=$build/vorn-emu
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-theme-test
export MTOOLS_SKIP_CHECK=1

python=/usr/bin/python3
"$python" -c 'import PIL' 2>/dev/null || python=python3
theme=$build/themes/vorn
[ -f "$theme/dejavu_sans_16.pf2" ] || fail "the build made no theme font"
[ -f "$theme/background.png" ] || fail "the build drew no theme pictures"
[ "$failures" -eq 0 ] || finish "theme"

# The test theme (tests/gfx/test-theme.sh says where it puts what).
bash "$src/tests/gfx/test-theme.sh" "$work/t"

cat >"$work/vorn.cfg" <<'EOF'
loadfont $prefix/themes/vorn/dejavu_sans_16.pf2
set gfxmode=800x600
terminal_output pixterm
set theme=$prefix/themes/t/theme.txt
set timeout=30
menuentry 'First entry' --class blue { terminal_output console; echo "started: first"; exit 0 }
menuentry 'Second entry' --class nothing --class blue { terminal_output console; echo "started: second"; exit 0 }
EOF
cat >"$work/default.cfg" <<'EOF'
loadfont $prefix/themes/vorn/dejavu_sans_14.pf2
loadfont $prefix/themes/vorn/dejavu_sans_16.pf2
loadfont $prefix/themes/vorn/dejavu_sans_mono_14.pf2
set gfxmode=1024x768
terminal_output pixterm
set theme=vorn/theme.txt
set timeout=10
menuentry 'Debian GNU/Linux' --class debian --class gnu-linux { true }
menuentry 'Windows' --class windows { true }
menuentry 'Recovery' --class recovery { true }
EOF
cat >"$work/term.cfg" <<'EOF'
loadfont $prefix/themes/vorn/dejavu_sans_16.pf2
set gfxmode=800x600
terminal_output pixterm
EOF

make_esp "$work/disk.img"
esp_off=$((2048 * 512))
mmd -i "$work/disk.img@@$esp_off" ::/EFI/korvel/themes
mcopy -i "$work/disk.img@@$esp_off" -s "$theme" ::/EFI/korvel/themes/
mcopy -i "$work/disk.img@@$esp_off" -s "$work/t" ::/EFI/korvel/themes/
mcopy -i "$work/disk.img@@$esp_off" "$work/default.cfg" "$work/term.cfg" ::/EFI/korvel/
mcopy -o -i "$work/disk.img@@$esp_off" "$work/vorn.cfg" ::/EFI/korvel/vorn.cfg

# run NAME INPUT [OPTION]...: the runner on the disk with an 800x600 screen (or
# the modes given), a screenshot each time it waits for a key.
run() {
  local name=$1 input=$2
  shift 2
  status=0
  mkdir -p "$work/$name"
  printf '%b' "$input" | timeout 120 "$emu" --timeout 100 --disk "$work/disk.img" \
    --gop 800x600,1024x768 --screenshot-on-idle "$work/$name/%d.png" "$@" "$build/vorn.efi" \
    >"$work/$name.out" 2>"$work/$name.err" || status=$?
}
# check NAME SHOT CHECK...: screen.py on screenshot number SHOT of run NAME
# (from 1; -1: the last one).
check() {
  local name=$1 n=$2 file
  shift 2
  if [ "$n" = -1 ]; then
    file=$(find "$work/$name" -name '*.png' | sort -V | tail -n 1)
  else
    file=$work/$name/$n.png
  fi
  if [ -z "$file" ] || [ ! -f "$file" ]; then
    fail "$name: no screenshot $n"
    return
  fi
  "$python" "$src/tests/gfx/screen.py" "$file" "$@" || fail "$name: screenshot $n"
}

desktop=204060 red=ff0000
# The menu as it first shows: the first entry highlighted, the second not.
run menu ''
check menu 1 \
  is 10 10 $desktop is 790 590 $desktop is 750 250 $desktop \
  is 690 120 $red is 690 170 $desktop \
  some 100 104 32 32 0000ff \
  some 140 100 400 40 ffffff some 140 150 400 40 ffffff \
  some 100 450 600 30 ffff00 \
  is 100 500 ffffff some 101 501 598 18 000000 \
  some 720 430 64 64 c8c8c8 is 752 462 $desktop

# Down moves the highlight one entry down, and only there.
run down '\e[B'
check down -1 is 690 120 $desktop is 690 170 $red is 10 10 $desktop some 140 150 400 40 ffffff

# Enter starts the highlighted entry.
run enter '\e[B\n'
expect_status enter 0
grep -qx 'started: second' "$work/enter.out" || fail "enter: the second entry did not start"

# The default theme on 1024x768: its background picture fills the screen,
# the menu lists the entries.
mcopy -o -i "$work/disk.img@@$esp_off" "$work/default.cfg" ::/EFI/korvel/vorn.cfg
run default ''
check default 1 isnt 5 5 ffffff isnt 5 5 000000 some 205 169 614 399 ffffff
# "c" opens the command line in the theme's terminal window: its text shows
# there, the desktop stays around it.
run themeterm 'c\necho inside-the-theme\n'
check themeterm -1 some 122 92 780 584 a8a8a8 none 0 0 1024 80 a8a8a8 none 0 0 100 768 a8a8a8
corner=$("$python" -c 'import sys; from PIL import Image
print("%02x%02x%02x" % Image.open(sys.argv[1]).convert("RGB").getpixel((5, 5)))' \
  "$work/default/1.png" 2>/dev/null || echo none)
check themeterm -1 is 5 5 "$corner"

# The graphical terminal: a command typed at the command line and its output.
mcopy -o -i "$work/disk.img@@$esp_off" "$work/term.cfg" ::/EFI/korvel/vorn.cfg
run term '\necho graphical-terminal-works\n'
# The text is the console's light grey on black; the command and its output
# add to what the first wait showed (the banner and the prompt).
check term 1 some 10 10 780 100 a8a8a8 is 400 500 000000
check term -1 more "$work/term/1.png" 10 10 780 580 a8a8a8

finish "theme"
