#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Crypto benchmarks: the libgcrypt algorithm modules as the firmware runs
# them (portable C, no SSE), hosted in vorn-emu, against the host's libgcrypt.
# Prints figures, asserts nothing. See usage() below.
set -euo pipefail

prog=bench-crypto.sh
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<USAGE
Usage: scripts/$prog [OPTION]...
Time SHA-256 and PBKDF2 in the boot loader's crypto modules and in the host's
libgcrypt. The modules run in vorn-emu through the test command cryptotest
(tests/unit/mods), in an image with the crypto modules only:
  sha256 file   digest of a MIB-MiB file of random bytes on a FAT disk,
                read through the boot loader's file layer in 1 MiB pieces
  sha256 mem    digest of MIB MiB of memory (the hash alone)
  pbkdf2        one PBKDF2-HMAC-SHA512 derivation of 64 bytes with a 64-byte
                salt at COUNT iterations (what a hashedpass login costs)
Each module figure is the command's own millisecond clock, the best of the
runs. The host figures are gpg --print-md SHA256 of the same file (libgcrypt
with its CPU-specific code) and vorn-mkpasswd-pbkdf2 with the same count.

Options:
  -b, --build DIR     build folder (default: \$VORN_BUILD_DIR, else $top/build)
  -s, --size MIB      size of the hashed file and memory (default 64)
  -c, --count N       PBKDF2 iteration count (default 10000)
  -r, --runs N        runs per figure (default 3)
  -h, --help          show this help
USAGE
}

build=${VORN_BUILD_DIR:-$top/build}
size=64
count=10000
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    -b|--build) build=$2; shift 2 ;;
    -s|--size) size=$2; shift 2 ;;
    -c|--count) count=$2; shift 2 ;;
    -r|--runs) runs=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "$prog: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
for f in vorn-emu vorn-mkimage vorn-mkpasswd-pbkdf2 testmods/cryptotest.mod x86_64-efi/kernel.exec; do
  [ -e "$build/$f" ] || { echo "$prog: $build/$f missing (build it first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-crypto.XXXXXX")
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

mkdir "$work/mods"
ln -s "$build"/x86_64-efi/* "$build/testmods/cryptotest.mod" "$work/mods/"
"$build/vorn-mkimage" -o "$work/bench.efi" -d "$work/mods" crypto pbkdf2 cryptotest \
  gcry_sha256 gcry_sha512 fat

head -c "$((size * 1024 * 1024))" /dev/urandom >"$work/big.bin"
mkfs.vfat -C "$work/disk.img" $((size * 1024 + 8192)) >/dev/null
mcopy -i "$work/disk.img" "$work/big.bin" ::/big.bin

# emu_best INPUT: the smallest "time N ms" figure in the output of the runs.
emu_best() {
  local input=$1 best=""
  for _ in $(seq "$runs"); do
    local t
    # The run ends at the end of its input, with a status of its own.
    t=$( (printf '%b' "$input" | timeout 600 "$build/vorn-emu" --timeout 550 \
            --disk-ro "$work/disk.img" "$work/bench.efi" 2>&1 || true) |
          sed -n 's/^time \([0-9]*\) ms.*/\1/p' | head -1)
    [ -n "$t" ] || { echo "$prog: no figure from: $input" >&2; exit 1; }
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}
host_best() {  # host_best COMMAND...: best wall time in ms
  local best=""
  for _ in $(seq "$runs"); do
    local s e t
    s=$(date +%s%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s%N)
    t=$(((e - s) / 1000000))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}
rate() {  # rate MIB MS: MiB/s
  awk -v m="$1" -v t="$2" 'BEGIN { if (t == 0) print "inf"; else printf "%.1f", m * 1000 / t }'
}

# The same digest both ways, as a check that the figures measure the same work.
mod_digest=$( (printf 'cryptotest file sha256 (hd0)/big.bin\n' |
  "$build/vorn-emu" --timeout 550 --disk-ro "$work/disk.img" "$work/bench.efi" 2>&1 || true) |
  sed -n 's/^sha256 \([0-9a-f]*\).*/\1/p')
host_digest=$(sha256sum "$work/big.bin" | cut -d' ' -f1)
[ "$mod_digest" = "$host_digest" ] || { echo "$prog: digests differ" >&2; exit 1; }

file_ms=$(emu_best 'cryptotest file sha256 (hd0)/big.bin\n')
mem_ms=$(emu_best "cryptotest mem sha256 $size\n")
host_ms=$(host_best gpg --batch --no-options --homedir "$work" --print-md SHA256 "$work/big.bin")
pb_ms=$(emu_best "cryptotest pbkdf2 sha512 $count\n")
hostpb_ms=$(host_best sh -c "echo password | '$build/vorn-mkpasswd-pbkdf2' -c $count")

printf 'SHA-256 of %d MiB, module, file read:  %6d ms  %8s MiB/s\n' "$size" "$file_ms" "$(rate "$size" "$file_ms")"
printf 'SHA-256 of %d MiB, module, memory:     %6d ms  %8s MiB/s\n' "$size" "$mem_ms" "$(rate "$size" "$mem_ms")"
printf 'SHA-256 of %d MiB, host libgcrypt:     %6d ms  %8s MiB/s\n' "$size" "$host_ms" "$(rate "$size" "$host_ms")"
printf 'PBKDF2-HMAC-SHA512, %d iterations, module:        %6d ms\n' "$count" "$pb_ms"
printf 'PBKDF2-HMAC-SHA512, %d iterations, host libgcrypt: %6d ms\n' "$count" "$hostpb_ms"
