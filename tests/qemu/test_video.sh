#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real display cards: on OVMF under QEMU, gopvideo draws through the
# firmware's GOP on "-vga std", and bochsvga and cirrusvga drive "-vga std"
# and "-vga cirrus" directly; videoinfo finds each adapter and videotest
# draws its picture (bochsvga in the display's preferred mode from the
# card's EDID), which QEMU's monitor takes as a screendump and which
# must match what the picture is, pixel for pixel. The firmware's GOP driver
# is left out of the direct drivers' image so that they are what draws.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
if ! command -v qemu-system-x86_64 >/dev/null || [ ! -e /usr/share/OVMF/OVMF_CODE_4M.fd ]; then
  echo "QEMU or OVMF is not installed: skipped"
  exit 0
fi
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-qemu-video

for kind in direct gop; do
  if [ "$kind" = direct ]; then mods="bochsvga cirrusvga"; else mods=gopvideo; fi
  # shellcheck disable=SC2086
  "$build/vorn-mkimage" -o "$work/vorn-$kind.efi" -d "$build/x86_64-efi" $mods videoinfo \
    videotest echo
  mkdir -p "$work/$kind"
  cp "$work/vorn-$kind.efi" "$work/$kind/vorn.efi"
  sh "$src/scripts/mkdisk.sh" "$work/disk-$kind.img" "$work/$kind"
done
# Debian's interpreter, which has Pillow.
if ! timeout 400 /usr/bin/python3 "$src/tests/qemu/test_video.py" "$work" "$work/disk-direct.img" \
  "$work/disk-gop.img" "$src/tests/video/check_screens.py"; then
  for log in "$work"/*.log; do
    echo "--- $log (tail) ---"
    tail -c 2000 "$log" | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' || true
  done
  exit 1
fi
echo "all qemu video checks passed"
