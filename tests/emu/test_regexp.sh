#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The regexp module file as built (the regular-expression library compiled
# into it) on the hosted runner: regexp with sub-matches stored in variables,
# failures and their status, UTF-8 text, and wildcard expansion of file and
# device names in a vorn.cfg, with quoting and non-matching words unchanged.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
emu=$build/vorn-emu
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-regexp-test
export MTOOLS_SKIP_CHECK=1

[ -f "$build/x86_64-efi/regexp.mod" ] || { echo "FAIL: no regexp.mod" >&2; exit 1; }
grep -qx regexp "$build/x86_64-efi/modules.lst" 2>/dev/null ||
  fail "regexp is not in the image's module list"

printf 'x\n' >"$work/f"
cat >"$work/vorn.cfg" <<'EOF'
regexp --set=1:ver --set=2:flavour '^vmlinuz-([0-9.]+)-(.*)$' 'vmlinuz-6.1.0-amd64'
echo "ver=$ver flavour=$flavour"
regexp -s whole -s 0:all 'b(.)d' 'abcde'
echo "whole=$whole all=$all"
if regexp x y; then echo "wrong match"; else echo "no match status $?"; fi
regexp 'a(' a
echo "bad pattern status $?"
regexp --set=9x:v '(a)' a
echo "bad format status $?"
if regexp '^.$' 'é'; then echo "one character"; fi
if regexp '^[[:digit:]]+[[:space:]]*$' '2026 '; then echo "classes match"; fi
if regexp -s 1:w '([[:alpha:]]+)-' 'some-thing'; then echo "word=$w"; fi
if regexp '^[zyx_7-9a-cé]+$' 'ax_8béz'; then echo "bracket matches"; fi
if regexp '^[zyx_7-9a-c]+$' 'axd'; then echo "bracket matches d"; fi
if regexp '^[^zyxa-c]+$' 'def'; then echo "negated bracket matches"; fi
if regexp '^caf.$' 'cafRAWBYTE'; then echo "raw byte is one character"; fi
regexp 'DEEPOPENa' a
echo "unbalanced deep pattern status $?"
if regexp --set=1:d 'DEEPOPENaDEEPCLOSE' a; then echo "deep pattern matched $d"; fi
echo files: /boot/vmlinuz-*
echo quoted: "/boot/vmlinuz-*" '/boot/*'
echo none: /boot/nothing-*
echo one: /boot/init?d.img
echo deep: /boot/*/main.cfg
echo devices: (hd*)
echo parts: (hd0,*)
echo module: /EFI/korvel/x86_64-efi/regex*.mod
for k in /boot/vmlinuz-*; do
  if regexp --set=1:v '^/boot/vmlinuz-(.*)$' "$k"; then echo "entry for $v"; fi
done
exit 0
EOF
# A byte that is no UTF-8 is still one character to match.
sed -i 's/RAWBYTE/\xff/' "$work/vorn.cfg"
# Patterns nested 2000 deep: an error or a match, never a crash.
open=$(printf '(%.0s' $(seq 2000))
close=$(printf ')%.0s' $(seq 2000))
sed -i "s/DEEPOPEN/$open/g; s/DEEPCLOSE/$close/g" "$work/vorn.cfg"

mkdir -p "$work/b"
cp "$build/vorn.efi" "$work/b/vorn.efi"
ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
sh "$src/scripts/mkdisk.sh" "$work/disk.img" "$work/b" "$work/vorn.cfg=/EFI/korvel/vorn.cfg" \
  "$work/f=/boot/vmlinuz-6.1" "$work/f=/boot/vmlinuz-6.2" "$work/f=/boot/initrd.img" \
  "$work/f=/boot/korvel/main.cfg" "$work/f=/boot/efi/other.cfg"

status=0
timeout 120 "$emu" --timeout 100 --disk "$work/disk.img" "$build/vorn.efi" </dev/null \
  >"$work/run.raw" 2>"$work/run.err" || status=$?
sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/run.raw" | tr -d '\r' >"$work/run.out"
expect_status run 0

expect_line() {
  grep -qxF -- "$1" "$work/run.out" || fail "no line \`$1'"
}
for line in \
  "ver=6.1.0 flavour=amd64" \
  "whole=c all=bcd" \
  "no match status 1" \
  "bad pattern status 1" \
  "bad format status 18" \
  "one character" \
  "classes match" \
  "word=some" \
  "raw byte is one character" \
  "bracket matches" \
  "negated bracket matches" \
  "unbalanced deep pattern status 1" \
  "deep pattern matched a" \
  "files: /boot/vmlinuz-6.1 /boot/vmlinuz-6.2" \
  "quoted: /boot/vmlinuz-* /boot/*" \
  "none: /boot/nothing-*" \
  "one: /boot/initrd.img" \
  "deep: /boot/korvel/main.cfg" \
  "devices: (hd0)" \
  "parts: (hd0,gpt1)" \
  "module: /EFI/korvel/x86_64-efi/regexp.mod" \
  "entry for 6.1" \
  "entry for 6.2"; do
  expect_line "$line"
done
# A bad --set format is an error with its message, printed after the command.
grep -qF "invalid variable name format 9x:v" "$work/run.out" ||
  fail "no message for the bad --set format"
for wrong in "wrong match" "bracket matches d"; do
  if grep -qF "$wrong" "$work/run.out"; then fail "\`$wrong' in the output"; fi
done
[ "$failures" -eq 0 ] || { echo "the output:" >&2; cat "$work/run.out" >&2; }
finish "regexp module"
