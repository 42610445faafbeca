#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the worked example of docs/volumes.md hosted: the vorn.cfg lines shown
# there (the code block after the "example vorn.cfg" marker) on an EFI system
# partition, beside the disk that tests/volumes/bench/mkexample.sh makes in the
# volume guest (LVM on LUKS2, /boot in the root volume; cached by the guest's
# hash), with the passphrase typed on the console of vorn-emu. Passes when
# the menu entry hands over to Linux with the kernel and initramfs of the
# example's /boot, byte for byte.
#   check-example.sh [BUILD_DIR]   (default: $VORN_BUILD_DIR, else build)
set -euo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
build=$(cd "${1:-${VORN_BUILD_DIR:-$top/build}}" && pwd)
for f in vorn-emu vorn.efi x86_64-efi/luks2.mod x86_64-efi/lvm.mod; do
  [ -e "$build/$f" ] || { echo "check-example.sh: $build/$f is missing" >&2; exit 2; }
done
# shellcheck source-path=SCRIPTDIR source=../guest.sh
. "$top/tests/volumes/guest.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-example.XXXXXX")
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

# /boot of the example: the guest's own Debian kernel and a small initramfs.
kdir=$(_guest_kernel)
mkdir -p "$work/content/boot"
cp "$kdir/vmlinuz" "$work/content/boot/vmlinuz"
printf 'initramfs of the worked example\n' >"$work/content/boot/initrd.img"
volume_fixtures "$top/tests/volumes/bench/mkexample.sh" "$work/fx" "$work/content"

awk '/<!-- example vorn.cfg/ { m = 1; next } m && /^```/ { if (on) exit; on = 1; next } on' \
  "$top/docs/volumes.md" >"$work/vorn.cfg"
grep -q '^cryptomount -u' "$work/vorn.cfg" || { echo "FAIL: no example in docs/volumes.md" >&2; exit 1; }
mkdir -p "$work/b"
cp "$build/vorn.efi" "$work/b/"
ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
sh "$top/scripts/mkdisk.sh" "$work/esp.img" "$work/b" "$work/vorn.cfg=/EFI/korvel/vorn.cfg"

mkdir -p "$work/dump"
status=0
printf 'vorn-pass\n' | timeout 300 "$build/vorn-emu" --timeout 280 --memory 256 \
  --handover-dump "$work/dump" --disk-ro "$work/esp.img" --disk-ro "$work/fx/example.img" \
  "$build/vorn.efi" >"$work/run.out" 2>"$work/run.err" || status=$?
fail=0
if [ "$status" != 6 ]; then
  echo "FAIL: vorn-emu ended with status $status, not 6 (Linux started)" >&2
  fail=1
fi
grep -qF 'linux command line: BOOT_IMAGE=/boot/vmlinuz root=/dev/mapper/vornex-root ro quiet' \
  "$work/run.err" || { echo "FAIL: not the example's kernel command line" >&2; fail=1; }
python3 - "$work/content/boot/vmlinuz" "$work/dump" "$work/content/boot/initrd.img" <<'PY' ||
import sys
k = open(sys.argv[1], "rb").read()
mem = open(sys.argv[2] + "/kernel.bin", "rb").read()
start = (k[0x1f1] + 1) * 512
initrd = open(sys.argv[3], "rb").read()
want = initrd + bytes(-len(initrd) % 4)
ok = mem[:len(k) - start] == k[start:]
ok &= open(sys.argv[2] + "/initrd.img", "rb").read() == want
sys.exit(0 if ok else 1)
PY
  { echo "FAIL: the kernel or the initramfs handed over is not the one in /boot" >&2; fail=1; }
if grep -q 'vorn-pass' "$work/run.out"; then
  echo "FAIL: the passphrase was echoed" >&2
  fail=1
fi
if [ "$fail" != 0 ]; then
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/run.out" | tr -d '\r' | tail -n 20 >&2
  tail -n 5 "$work/run.err" >&2
  exit 1
fi
echo "PASS: the worked example of docs/volumes.md unlocks, finds /boot and starts Linux"
