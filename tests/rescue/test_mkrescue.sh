#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# vorn-mkrescue: the ISO 9660 image it writes (the tree, the El Torito EFI
# entry, the GPT of the hybrid disk, the EFI system partition image inside),
# its options, usage errors and exit statuses, what it refuses to overwrite,
# that a failure leaves nothing behind, and the image booted on the hosted
# runner as a CD-ROM and as a disk.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
tool=$build/vorn-mkrescue
moddir=$build/x86_64-efi
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-mkrescue-test
export MTOOLS_SKIP_CHECK=1

# run NAME [ARG]...: the tool; output in $work/NAME.out and NAME.err, exit
# status in $status.
run() {
  local name=$1
  shift
  status=0
  timeout 120 "$tool" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null || status=$?
}
expect_err() {
  grep -qF -- "$2" "$work/$1.err" || fail "$1: stderr lacks \"$2\": $(head -c 300 "$work/$1.err")"
}

# listing DIR: the names in DIR, sorted, each followed by a space.
listing() {
  find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' '
}

# iso_files ISO: every file of the ISO 9660 tree, one path a line.
iso_files() {
  xorriso -indev "$1" -find / -type f 2>/dev/null | sed "s/^'//; s/'\$//"
}
# iso_get ISO PATH DEST: extracts one file.
iso_get() {
  xorriso -indev "$1" -osirrox on -extract "$2" "$3" >/dev/null 2>&1
}

# --- Options, usage errors and refusals: status, message, nothing written.
mkdir "$work/out"
mkdir "$work/out/adir"
mkfifo "$work/out/fifo"
ln -s adir "$work/out/dirlink"
echo keep >"$work/out/kept"
touch "$work/empty.cfg"
# Cases: NAME WANT MESSAGE ARGS... (one a line, arguments split on spaces).
while read -r name want msg args; do
  # shellcheck disable=SC2086  # the arguments of the case
  run "$name" $args
  expect_status "$name" "$want"
  [ "$msg" = - ] || expect_err "$name" "${msg//_/ }"
done <<EOF
no-output      2 no_output_file
unknown-option 2 unknown_option          -o $work/out/x.iso --frobnicate
missing-arg    2 needs_an_argument       -o
bad-extra      2 is_not_HOSTFILE         -o $work/out/x.iso justaname
dotdot-extra   2 may_not_hold            -o $work/out/x.iso $work/empty.cfg=/a/../../b
own-file-extra 2 the_rescue_medium_itself -o $work/out/x.iso $work/empty.cfg=/EFI/korvel/vorn.cfg
missing-extra  1 no_such_file            -o $work/out/x.iso $work/nothere=/x
missing-moddir 1 no_such_module_folder   -o $work/out/x.iso -d $work/nomods
not-moddir     1 no_kernel.exec          -o $work/out/x.iso -d $work/out/adir
bad-module     1 no_such_module          -o $work/out/x.iso --modules=nosuchmod
module-path    1 not_a_module_name       -o $work/out/x.iso --modules=../kernel
missing-config 1 no_such_file            -o $work/out/x.iso -c $work/nothere.cfg
onto-dir       1 not_a_regular_file      -o $work/out/adir
onto-fifo      1 not_a_regular_file      -o $work/out/fifo
onto-dirlink   1 not_a_regular_file      -o $work/out/dirlink
onto-device    1 not_a_regular_file      -o /dev/null
no-outdir      1 no_such_directory       -o $work/nodir/x.iso
EOF
if [ ! -d "$work/out/adir" ] || [ -n "$(listing "$work/out/adir")" ]; then
  fail "the directory was changed"
fi
[ -p "$work/out/fifo" ] || fail "the fifo was replaced"
[ "$(listing "$work/out")" = "adir dirlink fifo kept " ] ||
  fail "failed runs left files: $(listing "$work/out")"

run help --help
expect_status help 0
grep -q '^Usage: vorn-mkrescue -o FILE' "$work/help.out" || fail "--help: no usage line"
grep -q -- '--modules' "$work/help.out" || fail "--help: no --modules"
run version --version
expect_status version 0
grep -qE '^vorn-mkrescue \(vorn\) [0-9]' "$work/version.out" ||
  fail "--version: $(cat "$work/version.out")"

# A failure late (xorriso fails after writing part of its output) keeps the
# old file as it was and leaves no temporary file.
mkdir "$work/fakebin"
cat >"$work/fakebin/xorriso" <<'EOF'
#!/bin/sh
while [ $# -gt 0 ]; do [ "$1" = -o ] && { echo partial >"$2"; }; shift; done
echo "xorriso: simulated failure" >&2
exit 5
EOF
chmod +x "$work/fakebin/xorriso"
status=0
PATH=$work/fakebin:$PATH "$tool" -o "$work/out/kept" >/dev/null 2>"$work/late.err" || status=$?
expect_status late 1
[ "$(cat "$work/out/kept")" = keep ] || fail "late failure: the old file changed"
[ "$(listing "$work/out")" = "adir dirlink fifo kept " ] ||
  fail "late failure left files: $(listing "$work/out")"

# Regression: output closed early (SIGPIPE on the messages) left the work
# folder and could leave a partial image.
mkdir "$work/pipe" "$work/pipetmp"
{ TMPDIR=$work/pipetmp "$tool" -v -o "$work/pipe/p.iso" 2>&1 | head -c 1 >/dev/null; } || true
[ -z "$(listing "$work/pipe")$(listing "$work/pipetmp")" ] ||
  fail "closed output: left $(listing "$work/pipe") $(listing "$work/pipetmp")"

# --- A full image with a configuration of one's own and extra files, over an
# existing file.
cat >"$work/my.cfg" <<'EOF'
set timeout=5
menuentry 'My own entry' { echo mine }
EOF
echo "hello from the rescue medium" >"$work/hello.txt"
run full -o "$work/out/kept" -c "$work/my.cfg" "$work/hello.txt=/extra/hello.txt" \
  "$work/hello.txt=/notes.txt"
expect_status full 0
iso=$work/out/kept
[ "$(listing "$work/out")" = "adir dirlink fifo kept " ] ||
  fail "full: stray files: $(listing "$work/out")"
iso_files "$iso" >"$work/tree"
for f in /EFI/BOOT/BOOTX64.EFI /EFI/korvel/vorn.cfg /EFI/korvel/x86_64-efi/normal.mod \
  /EFI/korvel/x86_64-efi/command.lst /EFI/korvel/x86_64-efi/modules.lst \
  /extra/hello.txt /notes.txt /boot/efi.img; do
  grep -qxF "$f" "$work/tree" || fail "full: no $f in the ISO tree"
done
# Every module and list of the folder is in the prefix.
for f in "$moddir"/*.mod "$moddir"/*.lst; do
  grep -qxF "/EFI/korvel/x86_64-efi/${f##*/}" "$work/tree" || fail "full: no ${f##*/}"
done
iso_get "$iso" /EFI/korvel/vorn.cfg "$work/iso.cfg"
cmp -s "$work/my.cfg" "$work/iso.cfg" || fail "full: vorn.cfg is not the given one"
iso_get "$iso" /extra/hello.txt "$work/iso.hello"
cmp -s "$work/hello.txt" "$work/iso.hello" || fail "full: the extra file differs"

# El Torito: one UEFI no-emulation entry, the ESP image.
xorriso -indev "$iso" -report_el_torito plain 2>/dev/null >"$work/eltorito"
grep -qE 'El Torito boot img : +1 +UEFI +y +none' "$work/eltorito" ||
  fail "full: no UEFI El Torito entry: $(cat "$work/eltorito")"
grep -qE 'El Torito img path : +1 +/boot/efi.img' "$work/eltorito" || fail "full: boot image path"
# The hybrid disk: a GPT whose EFI system partition is that image.
sgdisk -p "$iso" >"$work/gpt" 2>&1 || fail "full: no GPT: $(cat "$work/gpt")"
esp_line=$(awk '$6 == "EF00"' "$work/gpt")
[ -n "$esp_line" ] || fail "full: no EFI system partition in the GPT: $(cat "$work/gpt")"
iso_get "$iso" /boot/efi.img "$work/efi.img"
if [ -n "$esp_line" ]; then
  read -r _ start end _ <<<"$esp_line"
  dd if="$iso" of="$work/part.img" bs=512 skip="$start" count=$((end - start + 1)) status=none
  cmp -s "$work/part.img" "$work/efi.img" || fail "full: the ESP partition is not the boot image"
fi
# The ESP image holds the boot image, the same prefix and no extra files.
mdir -/ -b -i "$work/efi.img" ::/ >"$work/esp" 2>&1 || fail "full: the ESP image is not FAT"
for f in ::/EFI/BOOT/BOOTX64.EFI ::/EFI/korvel/vorn.cfg ::/EFI/korvel/x86_64-efi/normal.mod \
  ::/EFI/korvel/x86_64-efi/fs.lst; do
  grep -qixF "$f" "$work/esp" || fail "full: no $f in the ESP image"
done
grep -qi hello "$work/esp" && fail "full: an extra file went into the ESP image"
mcopy -i "$work/efi.img" ::/EFI/korvel/vorn.cfg "$work/esp.cfg"
cmp -s "$work/my.cfg" "$work/esp.cfg" || fail "full: the ESP's vorn.cfg differs"
mcopy -i "$work/efi.img" ::/EFI/BOOT/BOOTX64.EFI "$work/esp.efi"
iso_get "$iso" /EFI/BOOT/BOOTX64.EFI "$work/iso.efi"
cmp -s "$work/esp.efi" "$work/iso.efi" || fail "full: the two boot images differ"

# --modules: a smaller boot image that still has what reading its prefix needs.
run small -o "$work/small.iso" --modules "echo sleep"
expect_status small 0
iso_get "$work/small.iso" /EFI/BOOT/BOOTX64.EFI "$work/small.efi"
"$build/vorn-mkimage" -o "$work/want.efi" -d "$moddir" echo sleep gptparts mbrparts fat iso9660 normal
cmp -s "$work/want.efi" "$work/small.efi" || fail "small: not the image of the given and the boot modules"
[ "$(stat -c %s "$work/small.efi")" -lt "$(stat -c %s "$work/iso.efi")" ] ||
  fail "small: the boot image is not smaller"

# --- The default rescue menu, booted on the hosted runner.
run default -o "$work/rescue.iso"
expect_status default 0
iso_get "$work/rescue.iso" /EFI/BOOT/BOOTX64.EFI "$work/rescue.efi"
# boot NAME MEDIUM-OPTION KEYS: runs the boot image with the ISO attached,
# until the runner ends the run at the end of its input (status 3).
boot() {
  status=0
  printf '%b' "$3" | timeout 60 "$build/vorn-emu" --timeout 50 --eof-timeout 2 "$2" \
    "$work/rescue.iso" "$work/rescue.efi" >"$work/$1.raw" 2>"$work/$1.err" || status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/$1.raw" | tr -d '\r' >"$work/$1.out"
  [ "$status" -eq 3 ] || fail "$1 boot: runner status $status: $(tail -n 3 "$work/$1.err")"
}
# The prefix is on the CD: its ISO 9660 tree (cd0) or, where the boot image
# is also a partition of the hybrid GPT, that partition; both hold the prefix.
# shellcheck disable=SC2016  # the keys name the loader's variables
boot cd --cdrom 'cecho P=$prefix R=$root\rcat $prefix/vorn.cfg\r'
for want in 'List the disks and partitions' 'Open the command line' 'Reboot' \
  "menuentry 'Open the command line'"; do
  grep -qF "$want" "$work/cd.out" || fail "CD-ROM boot: no \"$want\": $(tail -c 400 "$work/cd.out")"
done
grep -qE '^P=\(cd0(,gpt2)?\)/EFI/korvel R=cd0' "$work/cd.out" ||
  fail "CD-ROM boot: the prefix is not on the CD: $(grep -a 'P=' "$work/cd.out")"
# As a disk, the EFI system partition of the GPT holds the same prefix (the
# runner boots from the first partition, a filler of the ISO's start, so
# normal mode may end at once in its command line: "c" is then harmless).
boot disk --disk-ro 'cls\rcat (hd0,gpt2)/EFI/korvel/vorn.cfg\r'
for want in '(hd0,gpt2)' "menuentry 'Open the command line'"; do
  grep -qF "$want" "$work/disk.out" || fail "disk boot: no \"$want\": $(tail -c 400 "$work/disk.out")"
done

finish vorn-mkrescue
