#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Filesystem read benchmarks for the boot loader's storage stack, run hosted
# through vorn-fstest: prints figures, asserts nothing. See usage() below.
# shellcheck disable=SC2317  # make_FS and cleanup are called indirectly
set -euo pipefail

prog=bench-fs.sh
top=$(cd "$(dirname "$0")/.." && pwd)
all_fs="fat ext4 xfs btrfs iso9660 hfsplus"

usage() {
  cat <<EOF
Usage: scripts/$prog [OPTION]...
Measure how fast the boot loader reads files and lists directories, hosted
through vorn-fstest, on images that each filesystem's own tools make.

For each filesystem an image is made holding one file of random bytes
(/big.bin) and a directory of many empty files (/many). With the host's page
cache warm, the script times
  read   vorn-fstest cat of /big.bin (to /dev/null), start-up cost subtracted
  plain  dd of the same bytes straight from the image, where they lie: one dd
         per piece of the file, marked "+" when there are several; when the
         bytes are not found there as stored, as many bytes from the image's
         start, marked "*"; dd's start-up subtracted
  ls     vorn-fstest ls of /many, start-up cost subtracted
The start-up cost is the time of "vorn-fstest ls" of the image's root (two
entries). Each time is the best of several runs, the four commands taking
turns so that the machine's load weighs on all of them alike. One line per
filesystem:
throughput through the boot loader and plain, their ratio (vorn/plain), the
listing time, and the disk read requests the boot loader made for the file
(Block I/O reads counted by the simulated firmware, start-up reads subtracted)
with their average and largest size.

Options:
  -b, --build DIR     build folder holding vorn-fstest and x86_64-efi/
                      (default: \$VORN_BUILD_DIR, else $top/build)
  -s, --size MIB      size of the file read, in MiB (default 256)
  -n, --entries N     entries of the listed directory (default 10000)
  -r, --runs N        timed runs per figure, the best one counts (default 5)
  -f, --fs LIST       filesystems, comma-separated (default: all of
                      $(echo "$all_fs" | tr ' ' ','))
  -k, --keep          keep the work folder (images, logs) and print its name
  -h, --help          show this help and exit

Images and the work folder go to \${TMPDIR:-/tmp} as sparse files; one image
exists at a time. xfs is filled through a loop mount (so run as root); a
filesystem whose tools are missing is skipped with a note.

Exit status: 0 when every chosen filesystem was measured or skipped for missing
tools, 1 when a measurement failed (the reason on standard error), 2 for usage
errors.
EOF
}

die_usage() {
  echo "$prog: $1" >&2
  echo "Try \`$prog --help' for more information." >&2
  exit 2
}

build=${VORN_BUILD_DIR:-$top/build}
size_mib=256
entries=10000
runs=5
fs_list=$all_fs
keep=0
need_value() { [ $# -ge 2 ] || die_usage "option \`$1' needs a value"; }
while [ $# -gt 0 ]; do
  case $1 in
    -h | --help) usage; exit 0 ;;
    -b | --build) need_value "$@"; build=$2; shift 2 ;;
    --build=*) build=${1#*=}; shift ;;
    -s | --size) need_value "$@"; size_mib=$2; shift 2 ;;
    --size=*) size_mib=${1#*=}; shift ;;
    -n | --entries) need_value "$@"; entries=$2; shift 2 ;;
    --entries=*) entries=${1#*=}; shift ;;
    -r | --runs) need_value "$@"; runs=$2; shift 2 ;;
    --runs=*) runs=${1#*=}; shift ;;
    -f | --fs) need_value "$@"; fs_list=$(echo "$2" | tr ',' ' '); shift 2 ;;
    --fs=*) fs_list=$(echo "${1#*=}" | tr ',' ' '); shift ;;
    -k | --keep) keep=1; shift ;;
    *) die_usage "unknown option \`$1'" ;;
  esac
done

number_in() {  # NAME VALUE LO HI
  case $2 in
    '' | *[!0-9]*) die_usage "$1 needs a whole number from $3 to $4, not \`$2'" ;;
  esac
  if [ "${#2}" -gt 9 ] || [ "$2" -lt "$3" ] || [ "$2" -gt "$4" ]; then
    die_usage "$1 needs a whole number from $3 to $4, not \`$2'"
  fi
}
number_in --size "$size_mib" 1 65536
number_in --entries "$entries" 0 1000000
number_in --runs "$runs" 1 100
[ -n "${fs_list// /}" ] || die_usage "--fs names no filesystem"
for fs in $fs_list; do
  case " $all_fs " in
    *" $fs "*) ;;
    *) die_usage "unknown filesystem \`$fs' (known: $all_fs)" ;;
  esac
done
fstest=$build/vorn-fstest
[ -x "$fstest" ] || die_usage "no vorn-fstest in $build (build it, or give --build DIR)"
[ -f "$build/x86_64-efi/modules.lst" ] ||
  die_usage "no module folder $build/x86_64-efi (build the modules, or give --build DIR)"
for tool in python3 dd cmp timeout; do
  command -v "$tool" >/dev/null || { echo "$prog: $tool is needed" >&2; exit 1; }
done

size=$((size_mib * 1024 * 1024))
# A generous bound per vorn-fstest run, so that a hang ends the benchmark.
limit=$((120 + size_mib))

work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-fs.XXXXXX")
mnt=$work/mnt
mounted=0
cleanup() {
  if [ "$mounted" = 1 ]; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  fi
  if [ "$keep" = 1 ]; then
    echo "$prog: work folder kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

note() { echo "$prog: $*" >&2; }
failed=0

# The content: /big.bin and /many/eNNNNN (empty), the same for every image. The
# names are valid 8.3 names: for long names sharing a prefix mcopy searches a
# free numeric tail ("ENTRY-~1", "~2", ...) through the whole directory for
# every file, which takes many minutes for 10,000 entries.
tree=$work/tree
mkdir -p "$tree/many"
head -c "$size" /dev/urandom >"$tree/big.bin"
python3 - "$tree/many" "$entries" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    open(os.path.join(d, "e%05d" % i), "w").close()
EOF

# Image size for the tree with room for metadata, in MiB.
image_mib() { echo $((size_mib + size_mib / 4 + $1)); }
has() { command -v "$1" >/dev/null; }

# fill_mounted IMAGE TYPE: copies the tree in through a loop mount.
fill_mounted() {
  mkdir -p "$mnt" || return 1
  mount -t "$2" -o loop "$1" "$mnt" || return 1
  mounted=1
  local status=0
  cp -r "$tree/." "$mnt/" || status=1
  umount "$mnt" || status=1
  mounted=0
  return "$status"
}

# make_FS IMAGE: makes the image; sets attach (vorn-fstest options) and dev
# (the device name in paths). Returns 3 when a tool is missing (note printed),
# 1 when a step failed (its tool's messages in the log). Every step is checked
# here: the caller's "||" turns off set -e inside.
make_fat() {
  for t in mkfs.vfat mcopy; do has "$t" || { note "fat skipped: $t is not installed"; return 3; }; done
  truncate -s "$(image_mib 64)M" "$1" || return 1
  mkfs.vfat -F 32 -n VORNBENCH "$1" || return 1
  mcopy -i "$1" -s -Q "$tree/big.bin" "$tree/many" ::/ || return 1
  attach=(--disk "$1") dev=hd0
}
make_ext4() {
  has mkfs.ext4 || { note "ext4 skipped: mkfs.ext4 is not installed"; return 3; }
  truncate -s "$(image_mib 64)M" "$1" || return 1
  mkfs.ext4 -q -F -L vornbench -d "$tree" "$1" || return 1
  attach=(--disk "$1") dev=hd0
}
make_xfs() {
  for t in mkfs.xfs mount umount; do has "$t" || { note "xfs skipped: $t is not installed"; return 3; }; done
  local mib
  mib=$(image_mib 128)
  [ "$mib" -ge 320 ] || mib=320  # mkfs.xfs refuses volumes below 300 MB
  truncate -s "${mib}M" "$1" || return 1
  mkfs.xfs -q -f -L vornbench "$1" || return 1
  fill_mounted "$1" xfs || return 1
  attach=(--disk "$1") dev=hd0
}
make_btrfs() {
  has mkfs.btrfs || { note "btrfs skipped: mkfs.btrfs is not installed"; return 3; }
  truncate -s "$(image_mib 256)M" "$1" || return 1
  mkfs.btrfs -q -f -L vornbench --rootdir "$tree" "$1" || return 1
  attach=(--disk "$1") dev=hd0
}
iso_opts() {
  # Files of 4 GiB and more need ISO level 3 (several extents).
  if [ "$size_mib" -ge 4095 ]; then echo "-iso-level 3"; fi
}
make_iso9660() {
  has xorriso || { note "iso9660 skipped: xorriso is not installed"; return 3; }
  # shellcheck disable=SC2046
  xorriso -as mkisofs -R $(iso_opts) -V VORNBENCH -o "$1" "$tree" || return 1
  attach=(--cdrom "$1") dev=cd0
}
make_hfsplus() {
  has xorriso || { note "hfsplus skipped: xorriso is not installed"; return 3; }
  # shellcheck disable=SC2046
  xorriso -as mkisofs -R $(iso_opts) -hfsplus -V VORNBENCH -o "$1" "$tree" || return 1
  local index
  index=$(python3 "$top/tests/hfsplus/hfsimage.py" partition "$1" | awk '{ print $1 }')
  [ -n "$index" ] || { echo "no Apple_HFS partition in the image"; return 1; }
  attach=(--disk "$1") dev="hd0,apple$index"
}

now_ns() { date +%s%N; }
# once VAR CMD...: runs CMD once (output discarded) and keeps in VAR the
# smaller of its value and this run's time in ns. A failing run is a failed
# measurement.
once() {
  local var=$1 t0 t1
  shift
  t0=$(now_ns)
  if declare -F "$1" >/dev/null; then  # a function here runs its own commands under timeout
    "$@" >/dev/null 2>"$work/run.err" </dev/null || return 1
  else
    timeout "$limit" "$@" >/dev/null 2>"$work/run.err" </dev/null || return 1
  fi
  t1=$(now_ns)
  if [ -z "${!var}" ] || [ $((t1 - t0)) -lt "${!var}" ]; then printf -v "$var" %s $((t1 - t0)); fi
}
# stats CMD...: runs CMD with the firmware's read counts; prints "READS BYTES LARGEST".
stats() {
  VORN_EMU_STATS=1 timeout "$limit" "$@" >/dev/null 2>"$work/stats.err" </dev/null || return 1
  sed -n 's/^vorn-fstest: blockio: \([0-9]*\) reads, \([0-9]*\) bytes, largest \([0-9]*\) bytes$/\1 \2 \3/p' \
    "$work/stats.err" | tail -n 1 | grep . || { note "no read counts from vorn-fstest"; return 1; }
}
# The pieces of big.bin in IMAGE, one "OFFSET LENGTH" line each, in the file's
# order; nothing when some of it is not found there as stored (compressed, or
# in pieces not aligned to 512 bytes). The file's bytes are random, so a 512-byte
# block found in the image is the file's own.
file_pieces() {
  python3 - "$1" "$tree/big.bin" <<'EOF'
import mmap, sys
B = 512
with open(sys.argv[2], "rb") as f:
    data = f.read()
pieces = []
with open(sys.argv[1], "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
    pos = 0
    while pos < len(data):
        want = data[pos:pos + B]
        if pieces and m[pieces[-1][0] + pieces[-1][1]:pieces[-1][0] + pieces[-1][1] + len(want)] == want:
            pieces[-1][1] += len(want)
        else:
            at = m.find(want)
            if at < 0:
                sys.exit(0)
            pieces.append([at, len(want)])
        pos += len(want)
for at, n in pieces:
    print(at, n)
EOF
}

# plain_read PIECES_FILE: reads the file's pieces straight from the image.
plain_read() {
  local at n
  while read -r at n; do
    timeout "$limit" dd if="$img" of=/dev/null bs=1M skip="$at" count="$n" iflag=skip_bytes,count_bytes status=none ||
      return 1
  done <"$1"
}

fmt_rate() { awk -v b="$size" -v ns="$1" 'BEGIN { if (ns <= 0) print "-"; else printf "%.0f", b / 1048576 / (ns / 1e9) }'; }

printf '%s\n' "vorn-fstest read of a ${size_mib} MiB file, ls of a directory of $entries entries;" \
  "best of $runs runs, warm page cache, vorn-fstest start-up subtracted" \
  "(ratio = vorn/plain; + plain read in several pieces, one dd each;" \
  " * plain read from the image's start: the file is not found there as stored)"
header=$(printf '%-8s %10s %10s %6s %9s %8s %9s %9s %8s' fs "vorn MiB/s" \
  "plain MiB/s" ratio "ls ms" startup reads "avg KiB" "max KiB")
echo "$header"

measure() {  # FS
  local fs=$1 img=$work/$1.img status=0
  attach=() dev=
  "make_$fs" "$img" >"$work/$fs.make.log" 2>&1 || status=$?
  if [ "$status" = 3 ]; then
    sed 's/^/  /' "$work/$fs.make.log" >&2
    return 0
  elif [ "$status" != 0 ]; then
    note "$fs: making the image failed:"
    sed 's/^/  /' "$work/$fs.make.log" >&2
    return 1
  fi
  cat "$img" >/dev/null  # warm the page cache
  local path="($dev)/big.bin" vf=("$fstest" "${attach[@]}")

  # The file must read back byte for byte and the listing be complete, or the
  # figures mean nothing.
  if ! timeout "$limit" "${vf[@]}" cat "$path" 2>"$work/run.err" </dev/null | cmp -s - "$tree/big.bin"; then
    note "$fs: $path does not read back as written: $(tail -n 2 "$work/run.err")"
    return 1
  fi
  local listed
  # Some drivers list "." and "..", some do not: count the other names.
  listed=$(timeout "$limit" "${vf[@]}" ls "($dev)/many" 2>"$work/run.err" </dev/null |
    grep -cvx -e '' -e '\./' -e '\.\./') || true
  if [ "$listed" != "$entries" ]; then
    note "$fs: ls ($dev)/many gave $listed names, not $entries: $(tail -n 2 "$work/run.err")"
    return 1
  fi

  local t_start='' t_read='' t_ls='' t_plain='' t_dd0='' mark='' i
  # The plain read takes the file's bytes where they lie in the image, piece
  # by piece (one dd each); when they are not found there as stored, as many
  # bytes from the image's start.
  local pieces=$work/pieces
  file_pieces "$img" >"$pieces" || { note "$fs: cannot look for the file in the image"; return 1; }
  if [ ! -s "$pieces" ]; then
    echo "0 $size" >"$pieces"
    mark="*"
  fi
  local npieces
  npieces=$(wc -l <"$pieces")
  [ "$npieces" -le 1 ] || mark="+"

  # The figures are taken in turn, run after run, so that a busy moment of the
  # machine slows all of them alike rather than one. dd's own start-up (a dd
  # of nothing) is subtracted once per piece, as vorn-fstest's is.
  for ((i = 0; i < runs; i++)); do
    once t_start "${vf[@]}" ls "($dev)/" || { note "$fs: ls: $(cat "$work/run.err")"; return 1; }
    once t_read "${vf[@]}" cat "$path" || { note "$fs: cat: $(cat "$work/run.err")"; return 1; }
    once t_plain plain_read "$pieces" || { note "$fs: dd: $(cat "$work/run.err")"; return 1; }
    once t_dd0 dd if="$img" of=/dev/null count=0 status=none ||
      { note "$fs: dd: $(cat "$work/run.err")"; return 1; }
    once t_ls "${vf[@]}" ls "($dev)/many" || { note "$fs: ls: $(cat "$work/run.err")"; return 1; }
  done

  local s0 s1 r0 b0 r1 b1 m1 reads bytes avg
  s0=$(stats "${vf[@]}" ls "($dev)/") || return 1
  s1=$(stats "${vf[@]}" cat "$path") || return 1
  read -r r0 b0 _ <<<"$s0"
  read -r r1 b1 m1 <<<"$s1"
  reads=$((r1 - r0)) bytes=$((b1 - b0))
  avg=$(awk -v b="$bytes" -v r="$reads" 'BEGIN { if (r > 0) printf "%.1f", b / 1024 / r; else print "-" }')

  local vr pr ratio
  vr=$(fmt_rate $((t_read - t_start)))
  local t_net=$((t_plain - npieces * t_dd0))
  pr=$(fmt_rate "$t_net")
  ratio=$(awk -v a=$((t_read - t_start)) -v b="$t_net" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "-" }')
  printf '%-8s %10s %10s %6s %9.1f %8.1f %9d %9s %8d\n' "$fs" "$vr" "$pr$mark" "$ratio" \
    "$(awk -v n=$((t_ls - t_start)) 'BEGIN { printf "%.1f", n / 1e6 }')" \
    "$(awk -v n="$t_start" 'BEGIN { printf "%.1f", n / 1e6 }')" \
    "$reads" "$avg" $((m1 / 1024))
}

for fs in $fs_list; do
  measure "$fs" || failed=1
  [ "$keep" = 1 ] || rm -f "$work/$fs.img"
done
echo "(startup: ms of vorn-fstest ls of the root; reads: Block I/O reads for the file)"
exit "$failed"
