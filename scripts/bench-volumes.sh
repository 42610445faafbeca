#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Volume benchmarks, run hosted on vorn-emu: reading a big file from ext4 on md
# RAID5, on striped LVM and on LUKS compared with a plain partition, and the
# time to unlock LUKS1 and LUKS2 volumes compared with cryptsetup on this
# machine. Prints figures, asserts nothing. See usage() below.
# shellcheck disable=SC2317  # cleanup is called by the trap
set -euo pipefail

prog=bench-volumes.sh
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<EOF
Usage: scripts/$prog [OPTION]...
Measure how fast the boot loader reads a file through md RAID5, striped LVM
and LUKS (aes-xts-plain64), and how long it takes to unlock LUKS volumes,
hosted on vorn-emu.

The volumes are made once by mdadm, lvm2 and cryptsetup in the volume-fixture
guest (tests/volumes/guest.sh running tests/volumes/bench/mkbench.sh) and
cached by the guest's hash; the first run boots the guest for some minutes.
Each holds ext4 with the same file of pseudo-random bytes (/big.bin, the same
on every run, kept in \${XDG_CACHE_HOME:-\$HOME/.cache}/vorn/bench-volumes).

read    the time the boot loader takes to read /big.bin in 1 MiB pieces and
        compute its CRC-32 (cryptotest file crc32, timed by the boot loader's
        own clock, so start-up and unlocking do not count), on a plain GPT
        partition, on RAID5 of three members, on an LVM volume striped over
        two, on LUKS1 and on LUKS2. The CRC-32 of as many bytes of memory is
        printed too: what the read costs beyond it is the storage stack's
        share. The ratio is the plain partition's time over the volume's
        (1.00: as fast as the plain partition).
unlock  the wall time of a boot loader run that unlocks the volume
        (cryptomount -u UUID, passphrase typed) less that of the same run
        without cryptomount, against the wall time of
        cryptsetup open --test-passphrase on the same image (no device-mapper
        needed). PBKDF2-SHA256 with 1,000,000 iterations (LUKS1, LUKS2) and
        Argon2id with 4 passes over 128 MiB in 4 lanes (LUKS2). The ratio is
        vorn's time over cryptsetup's.

Every figure is the best of several runs.

Options:
  -b, --build DIR     build folder holding vorn-emu, vorn.efi, x86_64-efi/ and
                      testmods/cryptotest.mod (default: \$VORN_BUILD_DIR, else
                      $top/build)
  -r, --runs N        timed runs per figure, the best one counts (default 3)
  -k, --keep          keep the work folder (images, logs) and print its name
  -h, --help          show this help and exit

Environment: VORN_GUEST_TIMEOUT bounds the guest that makes the volumes
(seconds, default here 1800); VORN_FIXTURE_CACHE moves its cache.

Exit status: 0 when everything was measured, 1 when a measurement failed (the
reason on standard error), 2 for usage errors.
EOF
}

die_usage() {
  echo "$prog: $1" >&2
  echo "Try \`$prog --help' for more information." >&2
  exit 2
}

build=${VORN_BUILD_DIR:-$top/build}
runs=3
keep=0
need_value() { [ $# -ge 2 ] || die_usage "option \`$1' needs a value"; }
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 0 ;;
    -b | --build) need_value "$@"; build=$2; shift 2 ;;
    --build=*) build=${1#*=}; shift ;;
    -r | --runs) need_value "$@"; runs=$2; shift 2 ;;
    --runs=*) runs=${1#*=}; shift ;;
    -k | --keep) keep=1; shift ;;
    *) die_usage "unknown option \`$1'" ;;
  esac
done
case $runs in
  '' | *[!0-9]*) die_usage "--runs needs a whole number from 1 to 100, not \`$runs'" ;;
esac
if [ "${#runs}" -gt 3 ] || [ "$runs" -lt 1 ] || [ "$runs" -gt 100 ]; then
  die_usage "--runs needs a whole number from 1 to 100, not \`$runs'"
fi
[ -d "$build" ] || die_usage "no build folder $build"
build=$(cd "$build" && pwd)
for f in vorn-emu vorn.efi testmods/cryptotest.mod x86_64-efi/modules.lst x86_64-efi/luks2.mod \
  x86_64-efi/lvm.mod x86_64-efi/mdsuper1x.mod; do
  [ -e "$build/$f" ] || die_usage "$build/$f is missing (build it, or give --build DIR)"
done
for tool in python3 qemu-system-x86_64 cryptsetup sgdisk mkfs.vfat mcopy timeout; do
  command -v "$tool" >/dev/null || { echo "$prog: $tool is needed" >&2; exit 1; }
done

note() { echo "$prog: $*" >&2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-volumes.XXXXXX")
cleanup() {
  if [ "$keep" = 1 ]; then
    note "work folder kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export MTOOLS_SKIP_CHECK=1

# The content: one file of 256 MiB from a fixed seed, so that the guest's cache
# key (which hashes the content) stays the same from run to run.
size_mib=256
content=${XDG_CACHE_HOME:-$HOME/.cache}/vorn/bench-volumes/content
if [ "$(stat -c %s "$content/big.bin" 2>/dev/null || echo 0)" != $((size_mib << 20)) ]; then
  mkdir -p "$content"
  python3 - "$content/big.bin.tmp" "$size_mib" <<'EOF'
import random, sys
r = random.Random(20270104)
with open(sys.argv[1], "wb") as f:
    for _ in range(int(sys.argv[2])):
        f.write(r.randbytes(1 << 20))
EOF
  mv "$content/big.bin.tmp" "$content/big.bin"
fi
crc=$(python3 -c 'import sys, zlib
c = 0
with open(sys.argv[1], "rb") as f:
    for b in iter(lambda: f.read(1 << 20), b""):
        c = zlib.crc32(b, c)
print("%08x" % c)' "$content/big.bin")

# shellcheck source-path=SCRIPTDIR source=../tests/volumes/guest.sh
. "$top/tests/volumes/guest.sh"
fx=$work/fx
if ! VORN_GUEST_TIMEOUT=${VORN_GUEST_TIMEOUT:-1800} \
  volume_fixtures "$top/tests/volumes/bench/mkbench.sh" "$fx" "$content"; then
  note "the volume guest could not make the volumes (console in $fx/guest.log)"
  exit 1
fi
uuid() { awk -v n="$1" '$1 == n { print $2 }' "$fx/uuids"; }
pass=vorn-pass

# The boot loader's files with the benchmark command beside the modules.
mkdir -p "$work/b/x86_64-efi"
cp "$build/vorn.efi" "$work/b/"
ln -s "$build"/x86_64-efi/* "$build/testmods/cryptotest.mod" "$work/b/x86_64-efi/"

# run NAME CONFIG DISK... : the boot loader with CONFIG as vorn.cfg on its ESP
# and the disks after it; the passphrase is typed at each prompt. Output in
# NAME.out; sets took (wall time in ns). A run that fails is a failed figure.
# The machine has 1 GiB: the Argon2id slot needs 128 MiB in one piece, which
# the boot loader's heap does not find on a machine of 512 MiB.
run() {
  local name=$1 cfg=$2 t0 t1 disks=() d status=0
  shift 2
  printf '%s\nexit 0\n' "$cfg" >"$work/$name.cfg"
  [ -f "$work/$name.esp" ] ||
    sh "$top/scripts/mkdisk.sh" "$work/$name.esp" "$work/b" "$work/$name.cfg=/EFI/korvel/vorn.cfg"
  for d in "$@"; do disks+=(--disk-ro "$d"); done
  t0=$(date +%s%N)
  printf '%s\n' "$pass" "$pass" | timeout 900 "$build/vorn-emu" --timeout 880 --memory 1024 \
    --disk-ro "$work/$name.esp" "${disks[@]}" "$build/vorn.efi" >"$work/$name.raw" 2>&1 ||
    status=$?
  t1=$(date +%s%N)
  took=$((t1 - t0))
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/$name.raw" | tr -d '\r' >"$work/$name.out"
  [ "$status" = 0 ] || { note "$name: the run ended with status $status:"; tail -n 5 "$work/$name.out" >&2; return 1; }
}
# best VAR VALUE: keeps the smaller.
best() { if [ -z "${!1}" ] || [ "$2" -lt "${!1}" ]; then printf -v "$1" %s "$2"; fi; }
ms() { awk -v n="$1" 'BEGIN { printf "%.0f", n / 1e6 }'; }

fsuuid() { printf 'be5c0000-0000-4000-8000-0000000000%s' "$1"; }
read_cfg() {  # TAG [LUKS UUID]
  local cfg=""
  [ -z "${2:-}" ] || cfg="cryptomount -u ${2//-/}"$'\n'
  cfg+="search --fs-uuid --set=bench $(fsuuid "$1")"$'\n'
  # shellcheck disable=SC2016  # $bench is the boot loader's variable
  cfg+='insmod cryptotest'$'\n''cryptotest file crc32 ($bench)/big.bin'
  printf '%s' "$cfg"
}

# The CRC-32 of memory alone, to take the digest out of the read figures.
t_mem=''
for ((i = 0; i < runs; i++)); do
  run mem "insmod cryptotest"$'\n'"cryptotest mem crc32 $size_mib" || exit 1
  t=$(sed -n 's/^time \([0-9]*\) ms.*/\1/p' "$work/mem.out" | head -n 1)
  [ -n "$t" ] || { note "no time from cryptotest mem"; exit 1; }
  best t_mem "$t"
done

failed=0
printf 'Reading a %d MiB file from ext4 (CRC-32 of memory alone: %d ms; best of %d)\n' \
  "$size_mib" "$t_mem" "$runs"
printf '%-12s %9s %10s %14s %9s\n' volume "read ms" "MiB/s" "beyond CRC ms" "plain/vol"
t_plain=''
measure_read() {  # LABEL TAG LUKS_UUID DISK...
  local label=$1 tag=$2 luks=$3 t='' i v got net
  shift 3
  for ((i = 0; i < runs; i++)); do
    run "read-$tag" "$(read_cfg "$tag" "$luks")" "$@" || return 1
    got=$(sed -n 's/^crc32 \([0-9a-f]*\).*/\1/p' "$work/read-$tag.out" | head -n 1)
    if [ "$got" != "$crc" ]; then
      note "$label: CRC-32 ${got:-none} instead of $crc:"
      tail -n 5 "$work/read-$tag.out" >&2
      return 1
    fi
    v=$(sed -n 's/^time \([0-9]*\) ms.*/\1/p' "$work/read-$tag.out" | head -n 1)
    best t "$v"
  done
  net=$((t - t_mem))
  [ "$net" -gt 0 ] || net=0
  [ -n "$t_plain" ] || t_plain=$t
  printf '%-12s %9d %10.0f %14d %9.2f\n' "$label" "$t" \
    "$(awk -v m="$size_mib" -v t="$t" 'BEGIN { print (t > 0 ? m * 1000 / t : 0) }')" "$net" \
    "$(awk -v p="$t_plain" -v t="$t" 'BEGIN { print (t > 0 ? p / t : 0) }')"
}
measure_read plain 01 "" "$fx/plain.img" || exit 1
measure_read raid5 02 "" "$fx/raid5-0.img" "$fx/raid5-1.img" "$fx/raid5-2.img" || failed=1
measure_read lvm-striped 03 "" "$fx/stripe-0.img" "$fx/stripe-1.img" || failed=1
measure_read luks1-xts 04 "$(uuid luks1)" "$fx/luks1.img" || failed=1
measure_read luks2-xts 05 "$(uuid luks2)" "$fx/luks2.img" || failed=1

echo
printf 'Unlocking (best of %d; vorn: run with cryptomount less run without)\n' "$runs"
printf '%-22s %9s %14s %9s\n' volume "vorn ms" "cryptsetup ms" vorn/cs
measure_unlock() {  # LABEL NAME
  local label=$1 name=$2 u t_base='' t_open='' t_cs='' i t0 t1 net
  u=$(uuid "$name")
  for ((i = 0; i < runs; i++)); do
    run "base-$name" "echo ready" "$fx/$name.img" || return 1
    best t_base "$took"
    run "open-$name" "cryptomount -u ${u//-/}"$'\n''echo "unlock status $?"' "$fx/$name.img" ||
      return 1
    grep -qx 'unlock status 0' "$work/open-$name.out" ||
      { note "$label: not unlocked:"; tail -n 5 "$work/open-$name.out" >&2; return 1; }
    best t_open "$took"
    t0=$(date +%s%N)
    printf %s "$pass" | cryptsetup open --test-passphrase --key-file - "$fx/$name.img" ||
      { note "$label: cryptsetup does not open it"; return 1; }
    t1=$(date +%s%N)
    best t_cs $((t1 - t0))
  done
  net=$((t_open - t_base))
  printf '%-22s %9s %14s %9.2f\n' "$label" "$(ms "$net")" "$(ms "$t_cs")" \
    "$(awk -v a="$net" -v b="$t_cs" 'BEGIN { print a / b }')"
}
measure_unlock "luks1 pbkdf2-sha256" luks1 || failed=1
measure_unlock "luks2 pbkdf2-sha256" luks2-pbkdf2 || failed=1
measure_unlock "luks2 argon2id" luks2 || failed=1
echo "(PBKDF2: 1,000,000 iterations; Argon2id: t=4, m=128 MiB, 4 lanes, which cryptsetup"
echo " computes in 4 threads and the boot loader one lane after another)"
exit "$failed"
