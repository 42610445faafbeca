#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: a rescue image made by vorn-mkrescue boots on OVMF as a
# CD-ROM (El Torito) and, the same file, as a disk (its hybrid GPT), and shows
# its rescue menu both times.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-qemu-mkrescue.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$build/vorn-mkrescue" -o "$work/rescue.iso"
if ! timeout 120 python3 "$src/tests/qemu/mkrescue.py" "$work" "$work/rescue.iso"; then
  for log in "$work"/boot-*.log; do
    echo "--- $log (tail) ---"
    tail -c 2000 "$log" 2>/dev/null | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' || true
  done
  exit 1
fi
