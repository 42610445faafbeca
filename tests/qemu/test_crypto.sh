#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: the crypto modules as module files, embedded in an image on
# OVMF under QEMU, give the same digests, ciphertexts, derived keys and
# modular arithmetic as on the hosted firmware (where the crypto unit test
# checks them against the host's libgcrypt).
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-qemu-crypto.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/mods" "$work/b/x86_64-efi"
ln -s "$build"/x86_64-efi/* "$build/testmods/cryptotest.mod" "$work/mods/"
"$build/vorn-mkimage" -o "$work/b/vorn.efi" -d "$work/mods" crypto pbkdf2 cryptotest gcry_mpi \
  gcry_crc gcry_md5 gcry_sha1 gcry_sha256 gcry_sha512 gcry_rmd160 gcry_whirlpool \
  gcry_rijndael gcry_serpent gcry_twofish

# The reference: the same command on the hosted firmware.
(printf 'cryptotest\n' | timeout 300 "$build/vorn-emu" --timeout 250 "$work/b/vorn.efi" 2>&1 || true) |
  grep -E '^(md|hmac|ecb|cbc|roundtrip|pbkdf2|powm|mulm|invm) ' >"$work/expected.txt"
[ "$(wc -l <"$work/expected.txt")" -gt 150 ] || {
  echo "the hosted run printed too few lines"
  exit 1
}

sh "$src/scripts/mkdisk.sh" "$work/disk.img" "$work/b"
if ! timeout 1500 python3 "$src/tests/qemu/crypto.py" "$work" "$work/disk.img" "$work/expected.txt"; then
  echo "--- serial log (tail) ---"
  tail -c 3000 "$work/boot.log" 2>/dev/null | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' || true
  exit 1
fi
