#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# LUKS2 volumes by cryptsetup on plain files (a PBKDF2 and an Argon2id slot,
# 512- and 4096-byte sectors), cut after the first key slot's material: both
# header copies and that slot.
set -eu
out=$1
command -v cryptsetup >/dev/null 2>&1 || exit 0
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-luks2-seeds.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
n=0
for kdf in "--pbkdf pbkdf2 --pbkdf-force-iterations 1000 --sector-size 512" \
  "--pbkdf argon2id --pbkdf-memory 64 --pbkdf-force-iterations 4 --pbkdf-parallel 1 --sector-size 4096"; do
  n=$((n + 1))
  img=$tmp/v$n.img
  truncate -s 4M "$img"
  # shellcheck disable=SC2086  # the options are words
  printf %s seed-pass | cryptsetup luksFormat -q --type luks2 $kdf --key-size 256 \
    --luks2-keyslots-size 1M --offset 4096 --key-file - "$img" >/dev/null 2>&1 || continue
  head -c 1M "$img" >"$out/luks2-$n.img"
done
