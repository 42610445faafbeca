#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Small PE images as unified kernel images: a one-instruction EFI application
# linked by ld, given .osrel (and .uname) sections by objcopy; skipped
# without the tools.
set -eu
out=$1
command -v as >/dev/null && command -v ld >/dev/null && command -v objcopy >/dev/null || exit 0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '.text\n.globl _start\n_start: ret\n' >"$tmp/t.s"
as "$tmp/t.s" -o "$tmp/t.o"
ld -m i386pep --subsystem 10 -e _start -o "$tmp/tiny.efi" "$tmp/t.o" 2>/dev/null || exit 0
# seed NAME OSREL [UNAME]
seed() {
  printf '%b' "$2" >"$tmp/osrel"
  set -- "$1" "$2" "${3:-}"
  if [ -n "$3" ]; then
    printf '%s\n' "$3" >"$tmp/uname"
    objcopy --add-section ".uname=$tmp/uname" --set-section-flags ".uname=data,readonly" \
      --change-section-vma .uname=0x140101000 "$tmp/tiny.efi" "$tmp/base.efi"
  else
    cp "$tmp/tiny.efi" "$tmp/base.efi"
  fi
  objcopy --add-section ".osrel=$tmp/osrel" --set-section-flags ".osrel=data,readonly" \
    --change-section-vma .osrel=0x140100000 "$tmp/base.efi" "$out/$1.efi" 2>/dev/null
}
seed debian 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nNAME="Debian GNU/Linux"\nVERSION_ID="12"\nID=debian\n' 6.1.0-13-amd64
seed quoted "# c\nNAME='it'\\\\''s'\nVERSION_ID=\"1 \\\\\"2\\\\\" \\\\\$x\"\nIMAGE_VERSION=3\n"
cp "$tmp/tiny.efi" "$out/no-osrel.efi"
