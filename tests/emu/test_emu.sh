#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The hosted runner: boots a real image (made by vorn-mkimage) from a GPT disk
# with a FAT EFI system partition (made by sgdisk, mkfs.vfat and mtools), types
# rescue-shell lines through a pipe and checks what the boot loader prints, the
# exit statuses, firmware variables, the end of input and the usage errors.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
emu=$build/vorn-emu
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-emu-test
export MTOOLS_SKIP_CHECK=1

# run NAME INPUT [ARG]...: vorn-emu with INPUT (printf escapes) on its console;
# output in $work/NAME.out and NAME.err, exit status in $status. Every run is
# bounded twice: by the runner's own time limit and by timeout(1).
run() {
  local name=$1 input=$2
  shift 2
  status=0
  printf '%b' "$input" | timeout 120 "$emu" --timeout 100 "$@" \
    >"$work/$name.out" 2>"$work/$name.err" || status=$?
}
# expect_line NAME LINE: the output has exactly this line.
expect_line() {
  grep -qxF -- "$2" "$work/$1.out" || fail "$1: no line \`$2' in the output"
}
# expect_devices NAME DEVICE...: the line after the first ls lists these devices
# (in any order: the listing order belongs to the partition layer).
expect_devices() {
  local name=$1 line
  shift
  line=$(awk 'found { print; exit } /^vorn rescue> l.*s$/ { found = 1 }' "$work/$name.out")
  for d in "$@"; do
    case " $line " in
      *" ($d) "*) ;;
      *) fail "$name: device ($d) not in the listing \`$line'" ;;
    esac
  done
}
# expect_text NAME out|err TEXT: the output or the error output contains TEXT.
expect_text() {
  grep -qF -- "$3" "$work/$1.$2" || fail "$1: no \`$3' in the std$2 output"
}

# The image: every module but increment, which insmod loads from the prefix,
# and but normal mode (and what needs it), so that the rescue shell runs;
# normal.mod is not in the prefix either.
mods=$(rescue_modules "$build/x86_64-efi" | grep -v '^increment$')
rescue_moddir "$build/x86_64-efi" "$work/moddir"
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/vorn.efi" -d "$build/x86_64-efi" $mods

# A GPT disk: an EFI system partition and a second FAT partition.
fat() {  # fat IMAGE SECTORS LABEL
  rm -f "$1"
  mkfs.vfat -n "$3" -C "$1" $(($2 / 2)) >/dev/null
}
truncate -s 48M "$work/disk.img"
sgdisk -n 1:2048:43007 -t 1:ef00 -n 2:43008:59391 "$work/disk.img" >/dev/null
fat "$work/esp.img" 40960 VORNESP
mmd -i "$work/esp.img" ::/EFI ::/EFI/BOOT ::/EFI/korvel ::/EFI/korvel/x86_64-efi
mcopy -i "$work/esp.img" "$work/vorn.efi" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i "$work/esp.img" "$work"/moddir/*.mod "$work/moddir/modules.lst" \
  ::/EFI/korvel/x86_64-efi/
printf 'Notes from the EFI system partition.\n' >"$work/notes.txt"
mcopy -i "$work/esp.img" "$work/notes.txt" ::/notes.txt
fat "$work/data.img" 16384 DATA
dd if="$work/esp.img" of="$work/disk.img" bs=512 seek=2048 conv=notrunc status=none
dd if="$work/data.img" of="$work/disk.img" bs=512 seek=43008 conv=notrunc status=none

# A rescue-shell session.
run session 'ls\nls (hd0,gpt1)/EFI/BOOT/\ncat (hd0,gpt1)/notes.txt\nset\nlsmod\ninsmod increment\nlsmod\nexit 0\n' \
  --disk "$work/disk.img" "$work/vorn.efi"
expect_status session 0
expect_line session "vorn rescue> ls"
expect_devices session hd0 hd0,gpt1 hd0,gpt2
grep -qiF "bootx64.efi" "$work/session.out" || fail "session: BOOTX64.EFI not listed"
expect_line session "Notes from the EFI system partition."
expect_line session "prefix=(hd0,gpt1)/EFI/korvel"
expect_line session "root=hd0,gpt1"
expect_line session "fw_path=(hd0,gpt1)/EFI/BOOT"
# increment appears in the second module list only: it came from the prefix.
[ "$(grep -c '^increment' "$work/session.out")" -eq 1 ] || fail "session: increment not loaded once"
if grep -q $'\r' "$work/session.out"; then fail "session: carriage returns in piped output"; fi

# Keys: DEL from a pipe is backspace, so "lx<DEL>s" runs ls.
run keys 'lx\x7fs\nexit 0\n' --disk "$work/disk.img" "$work/vorn.efi"
expect_status keys 0
expect_line keys $'vorn rescue> lx\b \bs'
expect_devices keys hd0 hd0,gpt1

# What the boot loader returns to the firmware is the exit status.
for c in "exit 0:0" "exit 5:1" "exit:1"; do
  run exit "${c%%:*}\n" "$work/vorn.efi"
  expect_status exit "${c##*:}"
done

# The boot location on an MBR disk, and a CD-ROM drive beside it.
truncate -s 24M "$work/mbr.img"
printf 'label: dos\nstart=2048, size=40960, type=ef\n' | sfdisk -q "$work/mbr.img"
dd if="$work/esp.img" of="$work/mbr.img" bs=512 seek=2048 conv=notrunc status=none
head -c 4M /dev/zero >"$work/cd.img"
run mbr 'ls\nset\nexit 0\n' --disk "$work/mbr.img" --cdrom "$work/cd.img" "$work/vorn.efi"
expect_status mbr 0
expect_line mbr "root=hd0,msdos1"
expect_devices mbr hd0 hd0,msdos1 cd0

# Firmware variables: VORN_ENV presets variables, in a store written by hand in
# the documented format, or given with --set-var.
python3 - "$work" <<'EOF'
import sys
work = sys.argv[1]
block = b"# VORN Environment Block\ngreeting=hello from the firmware\n"
block += b"#" * (1024 - len(block))
with open(work + "/env.blk", "wb") as f:
    f.write(block)
with open(work + "/vars.txt", "w") as f:
    f.write("# written by the test\n")
    f.write("91376aff-cba6-42be-949d-06fde81128e8 VORN_ENV 0x7 %s\n" % block.hex())
with open(work + "/short.blk", "wb") as f:
    f.write(b"# VORN Env")
EOF
cp "$work/vars.txt" "$work/vars-before.txt"
run vars 'set\nexit 0\n' --vars "$work/vars.txt" "$work/vorn.efi"
expect_status vars 0
expect_line vars "greeting=hello from the firmware"
cmp -s "$work/vars.txt" "$work/vars-before.txt" || fail "vars: the store was rewritten without a change"

rm -f "$work/store.txt"
run setvar 'set\nexit 0\n' --vars "$work/store.txt" --set-var "vorn:VORN_ENV=$work/env.blk" \
  "$work/vorn.efi"
expect_status setvar 0
expect_line setvar "greeting=hello from the firmware"
grep -q '^91376aff-cba6-42be-949d-06fde81128e8 VORN_ENV 0x7 23205' "$work/store.txt" ||
  fail "setvar: the variable was not kept in the store"

# A VORN_ENV shorter than the block signature, or garbage, is ignored.
head -c 1024 /dev/urandom >"$work/garbage.blk"
for v in short garbage; do
  run "env-$v" 'set\nexit 0\n' --set-var "vorn:VORN_ENV=$work/$v.blk" "$work/vorn.efi"
  expect_status "env-$v" 0
  if grep -q "^greeting=" "$work/env-$v.out"; then fail "env-$v: a variable came from a bad block"; fi
done

# The end of input ends the run, so a test cannot hang on a prompt.
run eof 'ls\n' "$work/vorn.efi"
expect_status eof 3
expect_text eof err "vorn-emu: end of input"

# A reset ends the run with status 0.
run reset 'reboot\n' "$work/vorn.efi"
expect_status reset 0
expect_text reset err "vorn-emu: reset"

# The time limit.
status=0
printf 'sleep 30\n' | timeout 60 "$emu" --timeout 1 "$work/vorn.efi" >/dev/null 2>"$work/limit.err" ||
  status=$?
expect_status limit 4
expect_text limit err "time limit"

# Usage and setup errors: status 2 and a message naming the problem.
printf 'not an image' >"$work/bad.efi"
printf 'nonsense line\n' >"$work/bad-vars.txt"
while IFS='|' read -r name args message; do
  status=0
  # shellcheck disable=SC2086
  timeout 60 "$emu" $args </dev/null >"$work/$name.out" 2>"$work/$name.err" || status=$?
  expect_status "$name" 2
  expect_text "$name" err "$message"
done <<EOF
noimage||no image given
unknown|--bogus $work/vorn.efi|unknown option \`--bogus'
twoimages|$work/vorn.efi $work/vorn.efi|more than one image
nodisk|--disk $work/missing.img $work/vorn.efi|missing.img: No such file or directory
notpe|$work/bad.efi|not a PE image
badvars|--vars $work/bad-vars.txt $work/vorn.efi|bad-vars.txt:1:
badsetvar|--set-var VORN_ENV $work/vorn.efi|--set-var needs GUID:NAME=FILE
badmemory|--memory 4 $work/vorn.efi|--memory
novalue|--disk|needs a value
EOF

status=0
"$emu" --help >"$work/help.out" 2>&1 || status=$?
expect_status help 0
expect_text help out "Usage: vorn-emu [OPTION]... IMAGE.efi"
expect_text help out "Exit status"

if [ "$failures" -ne 0 ]; then
  echo "the session's output:" >&2
  cat "$work/session.out" >&2
fi
finish vorn-emu
