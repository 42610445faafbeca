#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: boots the image from a GPT disk's EFI system partition on OVMF
# under QEMU and works in the rescue shell over the serial console.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-qemu.XXXXXX")
trap 'rm -rf "$work"' EXIT

# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"

# Every module but increment is embedded; increment is loaded from the prefix.
# Normal mode (and what needs it) is neither embedded nor in the prefix, so
# that the boot ends in the rescue shell.
mods=$(rescue_modules "$build/x86_64-efi" | grep -v '^increment$')
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/vorn.efi" -d "$build/x86_64-efi" $mods
mkdir -p "$work/b"
cp "$work/vorn.efi" "$work/b/vorn.efi"
rescue_moddir "$build/x86_64-efi" "$work/b/x86_64-efi"
printf 'Hello from the EFI system partition.\n' > "$work/hello.txt"
sh "$src/scripts/mkdisk.sh" "$work/disk.img" "$work/b" "$work/hello.txt=/hello.txt"
if ! timeout 480 python3 "$src/tests/qemu/rescue.py" "$work" "$work/disk.img"; then
  echo "--- serial log (tail) ---"
  tail -c 3000 "$work/boot.log" 2>/dev/null | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' || true
  exit 1
fi
