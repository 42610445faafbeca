#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# md RAID and LVM volumes made by mdadm and lvm2 (tests/volumes/mkvolumes.sh,
# run in the fixture guest), read through vorn-fstest with the real module
# files: every level and superblock version, degraded arrays, members given in
# another order, on GPT partitions and on drives with 4096-byte sectors or
# CD-ROM blocks; LVM linear/striped/mirror/raid1 volumes on two members, LVM
# on md RAID1, LVM RAID5 and RAID6 volumes; thin volumes and snapshots
# refused. Each volume's root is listed and compared with the content tree,
# and a set of files compared byte for byte.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=guest.sh
. "$here/guest.sh"
fstest=$build/vorn-fstest

for tool in qemu-system-x86_64 mdadm lvm sgdisk python3 cpio; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 0
  fi
done

make_work vorn-volumes
# shellcheck disable=SC2154  # $work is set by make_work
python3 "$src/tests/fs/mktree.py" "$work/tree" --entries 200 --big-mib 1
tree=$work/tree
if ! volume_fixtures "$src/tests/volumes/mkvolumes.sh" "$work/fx" "$tree"; then
  echo "FAIL: the volume fixtures could not be made" >&2
  exit 1
fi
fx=$work/fx

# The modules a volume read needs, with their dependencies: a folder of its
# own, so that the same reads can be made without RAID-5 recovery.
moddir() {
  local out=$1 m want=" "
  shift
  mkdir -p "$out"
  add() {
    case "$want" in *" $1 "*) return ;; esac
    local d
    for d in $(module_deps "$build/x86_64-efi/$1.mod"); do add "$d"; done
    want="$want$1 "
  }
  for m in "$@"; do add "$m"; done
  ln -sf "$build"/x86_64-efi/*.mod "$out"/
  # In the build's order, which is the order the detectors are meant to be
  # loaded in (the last loaded is tried first).
  while read -r m; do
    case "$want" in *" $m "*) echo "$m" ;; esac
  done <"$build/x86_64-efi/modules.lst" >"$out/modules.lst"
}
volume_mods="arraydisk mdsuper1x mdsuper09 lvm raid5rec gptparts mbrparts ext2 xfs btrfs"
# shellcheck disable=SC2086  # lists of names
moddir "$work/mods" $volume_mods
# shellcheck disable=SC2086
moddir "$work/mods-norec" ${volume_mods/raid5rec/}

# run NAME MODDIR DISK... -- COMMAND...: vorn-fstest; $status, NAME.out, NAME.err.
# A DISK written 4k:FILE is attached with 4096-byte sectors, cd:FILE as a
# CD-ROM (2048-byte blocks): members on other kinds of drive.
run() {
  local name=$1 mods=$2 args=()
  shift 2
  while [ "$1" != -- ]; do
    case "$1" in
      4k:*) args+=(--block-size 4096 --disk "$fx/${1#4k:}" --block-size 512) ;;
      cd:*) args+=(--cdrom "$fx/${1#cd:}") ;;
      *) args+=(--disk "$fx/$1") ;;
    esac
    shift
  done
  shift
  status=0
  timeout 120 "$fstest" -d "$mods" "${args[@]}" "$@" >"$work/$name.out" 2>"$work/$name.err" \
    </dev/null || status=$?
}

# What the root of the tree lists, one name a line ("/" after directories).
(cd "$tree" && for f in * .[!.]*; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  if [ -d "$f" ] && [ ! -L "$f" ]; then echo "$f/"; else echo "$f"; fi
done) | LC_ALL=C sort >"$work/root.want"
deep=$(cd "$tree" && find deep -name bottom.txt)
files=(/hello.txt /big.bin /binary.dat /sparse.bin /boot/vmlinuz-fake /sizes/s4097
  /many/entry-00199 "/$deep")

# check NAME DEVICE FS DISK...: the volume lists the tree's root and reads
# the files back byte for byte.
check() {
  local name=$1 dev=$2 fs=$3 f
  shift 3
  run "$name-ls" "$work/mods" "$@" -- ls "($dev)/"
  if [ "$status" -ne 0 ]; then
    fail "$name: ls ($dev)/: $(tail -n 2 "$work/$name-ls.err")"
    return
  fi
  grep -vxF -e ./ -e ../ -e lost+found/ "$work/$name-ls.out" | LC_ALL=C sort >"$work/$name-ls.sorted"
  cmp -s "$work/$name-ls.sorted" "$work/root.want" ||
    fail "$name: the root lists $(diff "$work/root.want" "$work/$name-ls.sorted" | head -n 4 | tr '\n' ' ')"
  for f in "${files[@]}"; do
    run "$name-cmp" "$work/mods" "$@" -- cmp "($dev)$f" "$tree$f"
    [ "$status" -eq 0 ] || fail "$name ($fs): cmp $f: $(cat "$work/$name-cmp.out" "$work/$name-cmp.err" | tail -n 2)"
  done
}

# name|device|filesystem|members in the order given
cases="
r0-12|md/r0-12|ext4|r0-12-0.img r0-12-1.img
r1-12|md/r1-12|ext4|r1-12-0.img r1-12-1.img
r4-12|md/r4-12|ext4|r4-12-0.img r4-12-1.img r4-12-2.img
r5-12|md/r5-12|ext4|r5-12-0.img r5-12-1.img r5-12-2.img
r5la-12|md/r5la-12|ext4|r5la-12-0.img r5la-12-1.img r5la-12-2.img r5la-12-3.img
r5ra-12|md/r5ra-12|ext4|r5ra-12-0.img r5ra-12-1.img r5ra-12-2.img
r6-12|md/r6-12|ext4|r6-12-0.img r6-12-1.img r6-12-2.img r6-12-3.img r6-12-4.img
r10n-12|md/r10n-12|ext4|r10n-12-0.img r10n-12-1.img r10n-12-2.img r10n-12-3.img
r10f-12|md/r10f-12|ext4|r10f-12-0.img r10f-12-1.img r10f-12-2.img r10f-12-3.img
r10o-12|md/r10o-12|ext4|r10o-12-0.img r10o-12-1.img r10o-12-2.img r10o-12-3.img
r1-09|md/md90|ext4|r1-09-0.img r1-09-1.img
r5-09|md/md91|ext4|r5-09-0.img r5-09-1.img r5-09-2.img
r1-10|md/r1-10|ext4|r1-10-0.img r1-10-1.img
r5-10|md/r5-10|ext4|r5-10-0.img r5-10-1.img r5-10-2.img
r1-11|md/r1-11|ext4|r1-11-0.img r1-11-1.img
r5-11|md/r5-11|ext4|r5-11-0.img r5-11-1.img r5-11-2.img
r1xfs-12|md/r1xfs-12|xfs|r1xfs-12-0.img r1xfs-12-1.img
r0btrfs-12|md/r0btrfs-12|btrfs|r0btrfs-12-0.img r0btrfs-12-1.img
gpt|md/gpt|ext4|gpt-0.img gpt-1.img
shuffled-r5|md/r5-12|ext4|r5-12-2.img r5-12-0.img r5-12-1.img
shuffled-r6|md/r6-12|ext4|r6-12-3.img r6-12-0.img r6-12-4.img r6-12-2.img r6-12-1.img
shuffled-gpt|md/gpt|ext4|gpt-1.img gpt-0.img
drives-r5|md/r5-12|ext4|r5-12-0.img 4k:r5-12-1.img cd:r5-12-2.img
drives-lvm|lvm/vg--data-stripe|ext4|4k:lvm-1.img lvm-0.img
drives-r1-cd|md/r1-12|ext4|cd:r1-12-1.img
by-uuid-r1|mduuid/ID:r1-12|ext4|r1-12-0.img r1-12-1.img
by-uuid-r5-09|mduuid/ID:r5-09|ext4|r5-09-0.img r5-09-1.img r5-09-2.img
by-id-lvm|lvmid/ID:root-fs|ext4|lvm-0.img lvm-1.img
degraded-r1|md/r1-12|ext4|r1-12-1.img
degraded-r4|md/r4-12|ext4|r4-12-0.img r4-12-2.img
degraded-r5|md/r5-12|ext4|r5-12-0.img r5-12-2.img
degraded-r5-09|md/md91|ext4|r5-09-1.img r5-09-2.img
degraded-r6|md/r6-12|ext4|r6-12-0.img r6-12-2.img r6-12-4.img
degraded-r6-pq|md/r6-12|ext4|r6-12-1.img r6-12-2.img r6-12-3.img
degraded-r10n|md/r10n-12|ext4|r10n-12-0.img r10n-12-2.img r10n-12-3.img
degraded-r10f|md/r10f-12|ext4|r10f-12-1.img r10f-12-2.img r10f-12-3.img
degraded-r10o|md/r10o-12|ext4|r10o-12-0.img r10o-12-1.img r10o-12-3.img
lvm-root-fs|lvm/vg--data-root--fs|ext4|lvm-0.img lvm-1.img
lvm-stripe|lvm/vg--data-stripe|ext4|lvm-1.img lvm-0.img
lvm-mirror|lvm/vg--data-mirror|ext4|lvm-0.img lvm-1.img
lvm-r1|lvm/vg--data-r1|ext4|lvm-0.img lvm-1.img
degraded-lvm-mirror|lvm/vg--data-mirror|ext4|lvm-1.img
degraded-lvm-r1|lvm/vg--data-r1|ext4|lvm-0.img
lvm-on-md|lvm/vg--md-boot|ext4|lvmmd-0.img lvmmd-1.img
degraded-lvm-on-md|lvm/vg--md-boot|ext4|lvmmd-1.img
lvm-on-md10|lvm/vg--md10-boot|ext4|lvmmd10-0.img lvmmd10-1.img
degraded-lvm-on-md10|lvm/vg--md10-boot|ext4|lvmmd10-0.img
lvm-raid5|lvm/vg--raid-r5|ext4|lvmr-0.img lvmr-1.img lvmr-2.img lvmr-3.img lvmr-4.img
lvm-raid6|lvm/vg--raid-r6|ext4|lvmr-4.img lvmr-3.img lvmr-2.img lvmr-1.img lvmr-0.img
degraded-lvm-raid5|lvm/vg--raid-r5|ext4|lvmr-0.img lvmr-2.img lvmr-3.img lvmr-4.img
degraded-lvm-raid6|lvm/vg--raid-r6|ext4|lvmr-2.img lvmr-3.img lvmr-4.img
"
ncases=0
while IFS='|' read -r name dev fs members; do
  [ -n "$name" ] || continue
  # Identity names, from the UUIDs mdadm and lvm reported.
  case "$dev" in
    mduuid/ID:*) dev=mduuid/$(awk -v n="${dev#mduuid/ID:}" '$1 == n { print $2 }' "$fx/md-uuids") ;;
    lvmid/ID:*) dev=lvmid/$(awk -v n="${dev#lvmid/ID:}" '$1 == n { print $2 }' "$fx/lvm-ids") ;;
  esac
  # shellcheck disable=SC2086  # a list of files
  check "$name" "$dev" "$fs" $members
  ncases=$((ncases + 1))
done <<<"$cases"

# The names of an array: md/NAME and mduuid/ with the UUID mdadm reports.
run names "$work/mods" r1-12-0.img r1-12-1.img lvm-0.img lvm-1.img -- ls
expect_status names 0
expect_lines "$work/names.out" md/r1-12 lvm/vg--data-root--fs lvm/vg--data-stripe \
  lvm/vg--data-mirror lvm/vg--data-r1

# The members of an md array with its superblock at the end begin with the
# LVM label of the volume group inside it: they are taken as md members (the
# array is assembled), and the group is found on the array.
run names-md10 "$work/mods" lvmmd10-0.img lvmmd10-1.img -- ls
expect_status names-md10 0
expect_lines "$work/names-md10.out" md/lvmmd10 lvm/vg--md10-boot

# Without the RAID-5 recovery module a degraded array is still listed, but a
# read that meets the missing member says what is missing.
run norec "$work/mods-norec" r5-12-0.img r5-12-2.img -- ls
expect_lines "$work/norec.out" md/r5-12
run norec "$work/mods-norec" r5-12-0.img r5-12-2.img -- cmp "(md/r5-12)/big.bin" "$tree/big.bin"
expect_status norec 1
grep -qF "module \`raid5rec' isn't loaded" "$work/norec.err" ||
  fail "norec: no \`module raid5rec isn't loaded' in $(cat "$work/norec.err")"

# Too few members: a RAID5 array without two of its three, a striped volume
# without one of its PVs. Neither is offered, and opening names what is missing.
run toofew "$work/mods" r5-12-0.img -- ls "(md/r5-12)/"
expect_status toofew 1
grep -qF "physical volume" "$work/toofew.err" || fail "toofew: $(cat "$work/toofew.err")"
run toofew-lvm "$work/mods" lvm-0.img -- ls "(lvm/vg--data-stripe)/"
expect_status toofew-lvm 1

# Thin volumes and snapshots are not read: a clear refusal, and the other
# volumes of the group stay readable (checked above).
for lv in thin snap; do
  run "refuse-$lv" "$work/mods" lvm-0.img lvm-1.img -- ls "(lvm/vg--data-$lv)/"
  expect_status "refuse-$lv" 1
  grep -qF "not supported" "$work/refuse-$lv.err" ||
    fail "refuse-$lv: $(cat "$work/refuse-$lv.err")"
done

# The boot loader itself on the hosted runner: search --fs-uuid finds the
# filesystems on a RAID5 array and on an LVM volume among all disks, and
# ls and cat read them by the device names it set.
r5_uuid=$(awk '$1 == "r5-12" { print $2 }' "$fx/uuids")
lvm_uuid=$(awk '$1 == "lvm-root-fs" { print $2 }' "$fx/uuids")
cat >"$work/vorn.cfg" <<EOF
search --set=r --fs-uuid $r5_uuid
echo "raid5 on \$r"
search --set=l --fs-uuid $lvm_uuid
echo "lvm on \$l"
ls (\$r)/boot/
cat (\$l)/hello.txt
exit 0
EOF
make_esp "$work/esp.img" "$work/vorn.cfg=/EFI/korvel/vorn.cfg"
emu_run boot --disk "$work/esp.img" --disk "$fx/lvm-1.img" --disk "$fx/r5-12-2.img" \
  --disk "$fx/r5-12-0.img" --disk "$fx/lvm-0.img" --disk "$fx/r5-12-1.img"
expect_status boot 0
expect_lines "$work/boot.out" "raid5 on md/r5-12" "lvm on lvm/vg--data-root--fs" \
  "Hello from vorn." "Second line."
grep -q 'vmlinuz-fake' "$work/boot.out" || fail "boot: ls of /boot on the array: $(tail -n 5 "$work/boot.out")"

finish "volume ($ncases volumes)"
