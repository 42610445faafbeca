#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Unified kernel images (Boot Loader Specification type 2) on the hosted
# runner: PE images in /EFI/Linux/ on the ESP, each given an .osrel section
# (and a .uname) with objcopy, become menu entries after the snippets, newest
# kernel first, titled by PRETTY_NAME (or NAME and VERSION_ID, or the file
# name); images without .osrel and files that are no PE image are skipped;
# booting an entry chainloads its image with no load options (the simulated
# firmware's StartImage records the start instead of running the image), and
# a title full of quotes, "$" and ";" stays text.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
emu=$build/vorn-emu
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
make_work vorn-uki-test
export MTOOLS_SKIP_CHECK=1

# uki OUT OSREL-TEXT [UNAME]: a copy of a small PE image with the sections a
# unified kernel image carries for its boot loader, placed past the image's
# own sections as ukify places them.
"$build/vorn-mkimage" -o "$work/app.efi" -d "$build/x86_64-efi" echo
uki() {
  local out=$1
  printf '%s' "$2" >"$work/osrel"
  local args=(--add-section ".osrel=$work/osrel" --set-section-flags ".osrel=data,readonly"
              --change-section-vma .osrel=0x100000)
  if [ $# -ge 3 ]; then
    printf '%s\n' "$3" >"$work/uname"
    args+=(--add-section ".uname=$work/uname" --set-section-flags ".uname=data,readonly"
           --change-section-vma .uname=0x101000)
  fi
  objcopy "${args[@]}" "$work/app.efi" "$work/$out"
}
uki a.efi $'NAME="Debian GNU/Linux"\nVERSION_ID="12"\nPRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\n' \
  6.1.0-9-amd64
uki b.efi $'# the newest kernel\nPRETTY_NAME="Odd \\"40\\"; echo RAN$root {x}"\n' 6.10.0-1-amd64
uki c.efi $'NAME=Plain\nVERSION_ID=3\n'
uki d.efi $'ID=nameless\n' 6.1.0-13-amd64
objcopy --remove-section .uname "$work/a.efi" "$work/noosrel.efi"
objcopy --remove-section .osrel "$work/noosrel.efi"
printf 'not a PE image\n' >"$work/text.efi"
printf 'title Snippet\nlinux /vmlinuz\n' >"$work/s-1.conf"

cat >"$work/vorn.cfg" <<'EOF'
set timeout=0
set debug=blsentries
blsentries
echo "import status $?"
set debug=
source /EFI/korvel/extra.cfg
EOF
printf '\n' >"$work/extra.cfg"
mkdir -p "$work/b"
cp "$build/vorn.efi" "$work/b/vorn.efi"
ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
sh "${VORN_SOURCE_DIR:?}/scripts/mkdisk.sh" "$work/disk.img" "$work/b" \
  "$work/vorn.cfg=/EFI/korvel/vorn.cfg" "$work/extra.cfg=/EFI/korvel/extra.cfg"
esp=$work/disk.img@@1M
mmd -i "$esp" ::/EFI/Linux ::/loader ::/loader/entries
for f in a b c d noosrel text; do
  mcopy -i "$esp" "$work/$f.efi" "::/EFI/Linux/$f.efi"
done
mcopy -i "$esp" "$work/s-1.conf" ::/loader/entries/s-1.conf

# boot NAME SETTINGS: runs the disk with extra.cfg holding SETTINGS; output in
# $work/NAME.out (escapes stripped) and $work/NAME.flat (one line).
boot() {
  local name=$1
  printf '%s\n' "$2" >"$work/extra.cfg"
  mcopy -o -i "$esp" "$work/extra.cfg" ::/EFI/korvel/extra.cfg
  status=0
  timeout 120 "$emu" --timeout 100 --disk "$work/disk.img" "$work/b/vorn.efi" </dev/null \
    >"$work/$name.raw" 2>"$work/$name.err" || status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/$name.raw" | tr -d '\r' >"$work/$name.out"
  tr -s '\n ' '  ' <"$work/$name.out" >"$work/$name.flat"
}
expect_started() {  # NAME FILE: the image started, with no load options
  grep -qF "vorn-emu: image started: \\EFI\\Linux\\$2 from disk 0 partition 1" "$work/$1.err" ||
    fail "$1: $2 was not started; stderr: $(tail -n 3 "$work/$1.err")"
  grep -qF "load options none (0 bytes)" "$work/$1.err" || fail "$1: load options were passed"
}

# The order: the snippet, then the images newest first (by .uname, else the
# os-release version); the titles as the images give them.
boot order 'set default=2'
grep -qF "import status 0" "$work/order.out" || fail "order: the import failed"
grep -o 'added entry [0-9]* (list position [0-9]*): id "[^"]*"' "$work/order.flat" \
  >"$work/added.txt" || true
cat >"$work/added.want" <<'EOF'
added entry 0 (list position 0): id "s-1"
added entry 1 (list position 1): id "b.efi"
added entry 2 (list position 2): id "d.efi"
added entry 3 (list position 3): id "a.efi"
added entry 4 (list position 4): id "c.efi"
EOF
diff "$work/added.want" "$work/added.txt" >&2 || fail "order: entries not in the expected order"
# shellcheck disable=SC2016  # the titles hold a literal "$root"
for t in 'b.efi" title "Odd "40"; echo RAN$root {x}"' 'd.efi" title "d.efi"' \
  'a.efi" title "Debian GNU/Linux 12 (bookworm)"' 'c.efi" title "Plain 3"'; do
  grep -qF "id \"$t" "$work/order.flat" || fail "order: no entry with id \"$t"
done
grep -qF "skipping image (hd0,gpt1)/EFI/Linux/noosrel.efi: no .osrel section" "$work/order.flat" ||
  fail "order: the image without .osrel was not reported as skipped"
grep -qF "skipping image (hd0,gpt1)/EFI/Linux/text.efi: not a PE image" "$work/order.flat" ||
  fail "order: the text file was not reported as skipped"
expect_started order d.efi
if grep -qF 'RANhd0' "$work/order.out"; then fail "order: a title ran as a command"; fi

# Chosen by title (the one full of quotes) and by id.
boot title "set default='Odd \"40\"; echo RAN\$root {x}'"
expect_started title b.efi
if grep -qF 'RANhd0' "$work/title.out"; then fail "title: a title ran as a command"; fi
boot id 'set default=a.efi'
expect_started id a.efi

finish "unified kernel images"
