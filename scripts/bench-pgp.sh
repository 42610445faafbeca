#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Signature benchmark: verify_detached of a large file with an RSA 2048 key
# (SHA-256 and SHA-512 signatures by gpg) in the rescue shell of an image
# with the pgp modules only, hosted in vorn-emu and, when QEMU and OVMF are
# there, on the real firmware. Prints figures, asserts nothing. See usage().
set -euo pipefail

prog=bench-pgp.sh
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<USAGE
Usage: scripts/$prog [OPTION]...
Time "verify_detached FILE FILE.sig KEY" of a MIB-MiB file of random bytes on
a FAT system partition. The hosted figure is the wall time of a vorn-emu run
with the command less that of a run verifying a 1-byte file (start-up, the
key and the RSA check); the firmware figure is the time from Enter to the
next prompt on OVMF under QEMU (TCG), the best of the runs; the host figure
is gpg --verify of the same file.

Options:
  -b, --build DIR     build folder (default: \$VORN_BUILD_DIR, else $top/build)
  -s, --size MIB      size of the signed file (default 64)
  -r, --runs N        runs per figure (default 3)
  -n, --no-qemu       hosted figures only
  -h, --help          show this help
USAGE
}

build=${VORN_BUILD_DIR:-$top/build}
size=64
runs=3
qemu=1
while [ $# -gt 0 ]; do
  case "$1" in
    -b|--build) build=$2; shift 2 ;;
    -s|--size) size=$2; shift 2 ;;
    -r|--runs) runs=$2; shift 2 ;;
    -n|--no-qemu) qemu=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "$prog: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
build=$(cd "$build" && pwd)
for f in vorn-emu vorn-mkimage x86_64-efi/kernel.exec x86_64-efi/pgp.mod x86_64-efi/gcry_rsa.mod; do
  [ -e "$build/$f" ] || { echo "$prog: $build/$f missing (build it first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bench-pgp.XXXXXX")
export GNUPGHOME=$work/gnupg
trap 'gpgconf --kill gpg-agent 2>/dev/null || true; rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
mkdir -m 700 "$GNUPGHOME"
g() { gpg --batch --quiet --no-tty --passphrase '' --pinentry-mode loopback "$@"; }
g --quick-gen-key 'Vorn Bench <bench@vorn.test>' rsa2048 sign never 2>/dev/null
g --export bench@vorn.test >"$work/key.pub"
head -c "$((size * 1024 * 1024))" /dev/urandom >"$work/big.bin"
printf x >"$work/one.bin"
for f in big one; do
  g --digest-algo SHA256 --detach-sign -o "$work/$f.bin.sig" "$work/$f.bin"
  g --digest-algo SHA512 --detach-sign -o "$work/$f.bin.sig512" "$work/$f.bin"
done

mkdir -p "$work/b"
"$build/vorn-mkimage" -o "$work/b/vorn.efi" -d "$build/x86_64-efi" pgp gcry_rsa gcry_sha256 \
  gcry_sha512 gptparts fat
esp_mib=$((size + 16))
truncate -s $((esp_mib + 2))M "$work/disk.img"
sgdisk -n 1:2048:0 -t 1:ef00 "$work/disk.img" >/dev/null
mkfs.vfat -C "$work/esp.img" $((esp_mib * 1024)) >/dev/null
mmd -i "$work/esp.img" ::/EFI ::/EFI/BOOT
mcopy -i "$work/esp.img" "$work/b/vorn.efi" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i "$work/esp.img" "$work"/*.bin "$work"/*.sig "$work"/*.sig512 "$work/key.pub" ::/
dd if="$work/esp.img" of="$work/disk.img" bs=1M seek=1 conv=notrunc status=none
rm -f "$work/esp.img"

d='(hd0,gpt1)'
# emu_ms INPUT: best wall time of vorn-emu runs typing INPUT (the run ends
# with the input); none may print an error.
emu_ms() {
  local best="" s e t out
  for _ in $(seq "$runs"); do
    s=$(date +%s%N)
    out=$(printf '%b' "$1" | timeout 600 "$build/vorn-emu" --timeout 550 --eof-timeout 0.5 \
      --disk-ro "$work/disk.img" "$work/b/vorn.efi" 2>&1 || true)
    e=$(date +%s%N)
    ! sed -n '/verify_detached/,$p' <<<"$out" | grep -q 'error' || { echo "$prog: the check failed: $(tail -n 5 <<<"$out")" >&2; exit 1; }
    t=$(((e - s) / 1000000))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
  done
  echo "$best"
}
rate() {  # rate MIB MS: MiB/s
  awk -v m="$1" -v t="$2" 'BEGIN { if (t <= 0) print "inf"; else printf "%.1f", m * 1000 / t }'
}
cmd() {  # cmd FILE SIGSUFFIX: the verification line
  echo "verify_detached $d/$1.bin $d/$1.bin.$2 $d/key.pub"
}

for h in sig sig512; do
  case $h in sig) name=SHA-256 ;; *) name=SHA-512 ;; esac
  big=$(emu_ms "$(cmd big $h)\n")
  one=$(emu_ms "$(cmd one $h)\n")
  net=$((big - one))
  printf 'verify %s, %d MiB, hosted:        %6d ms  %8s MiB/s  (run %d ms, 1-byte run %d ms)\n' \
    "$name" "$size" "$net" "$(rate "$size" "$net")" "$big" "$one"
  s=$(date +%s%N)
  gpgv --keyring "$work/key.pub" "$work/big.bin.$h" "$work/big.bin" >/dev/null 2>&1 ||
    gpg --batch --verify "$work/big.bin.$h" "$work/big.bin" >/dev/null 2>&1
  e=$(date +%s%N)
  host=$(((e - s) / 1000000))
  printf 'verify %s, %d MiB, host gpg:      %6d ms  %8s MiB/s\n' "$name" "$size" "$host" \
    "$(rate "$size" "$host")"
done

if [ "$qemu" -eq 1 ] && command -v qemu-system-x86_64 >/dev/null &&
  [ -e /usr/share/OVMF/OVMF_CODE_4M.fd ]; then
  PYTHONPATH=$top/tests/qemu python3 - "$work" "$size" "$runs" "$(cmd big sig)" \
    "$(cmd one sig)" <<'PY'
import os, sys, time
from machine import Machine, Timeout

work, size, runs, big, one = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
PROMPT = r"vorn rescue> "
m = Machine(os.path.join(work, "disk.img"), os.path.join(work, "vars.fd"),
            os.path.join(work, "boot.log"), memory=1024)
try:
    m.expect(PROMPT, 300)
    def best(line):
        t = None
        for _ in range(runs):
            m.type(line)
            m.expect(r"key\.pub\n?", 30)
            s = time.monotonic()
            m.type("\r")
            m.expect(PROMPT, 1800)
            e = time.monotonic() - s
            if "error" in m.output_since(m.pos - 200):
                raise Timeout("the check failed: " + m.output_since(m.pos - 200))
            t = e if t is None else min(t, e)
        return t * 1000
    b, o = best(big), best(one)
    net = b - o
    print("verify SHA-256, %d MiB, firmware: %6d ms  %8.1f MiB/s  (command %d ms, 1-byte file %d ms)"
          % (size, net, size * 1000 / net if net > 0 else float("inf"), b, o))
except Timeout as e:
    print("firmware run failed: %s" % e, file=sys.stderr)
finally:
    m.kill()
PY
fi
