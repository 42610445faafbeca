#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# LUKS1 volumes by cryptsetup on plain files (AES in XTS and CBC-ESSIV, two
# key slots), cut after the key material: the header and the slots the
# target's cryptomount reads.
set -eu
out=$1
command -v cryptsetup >/dev/null 2>&1 || exit 0
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-luks-seeds.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
n=0
for c in aes-xts-plain64:256 aes-cbc-essiv:sha256:128 aes-ecb:128; do
  n=$((n + 1))
  img=$tmp/v$n.img
  truncate -s 4M "$img"
  printf %s seed-pass | cryptsetup luksFormat -q --type luks1 --pbkdf-force-iterations 1000 \
    --cipher "${c%:*}" --key-size "${c##*:}" --key-file - "$img" >/dev/null 2>&1 || continue
  printf %s seed-pass >"$tmp/pw"
  printf %s other >"$tmp/pw2"
  cryptsetup luksAddKey -q --pbkdf-force-iterations 1000 --key-file "$tmp/pw" "$img" \
    "$tmp/pw2" >/dev/null 2>&1 || true
  # The slots end before 1 MiB for these key sizes.
  head -c 600K "$img" >"$out/luks1-$n.img"
done
