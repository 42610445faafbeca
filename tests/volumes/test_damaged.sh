#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Damaged md superblocks and LVM metadata, patched into copies of the real
# fixtures (tests/volumes/damage.py): bad member counts, chunk sizes, levels,
# member numbers and offsets; LVM labels, headers and text that is truncated,
# unterminated, nested too deep, with huge or negative numbers, with segments
# past the member or volumes that stand on themselves. Each ends in an error
# (the given message where there is one) or in a correct read, never in a
# crash, a hang or a sanitizer report. LVM text that wraps round the end of
# its circular buffer reads correctly.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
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

make_work vorn-damaged
# shellcheck disable=SC2154  # $work is set by make_work
python3 "$here/../fs/mktree.py" "$work/tree" --entries 200 --big-mib 1
tree=$work/tree
if ! volume_fixtures "$here/mkvolumes.sh" "$work/fx" "$tree"; then
  echo "FAIL: the volume fixtures could not be made" >&2
  exit 1
fi

# The volume modules and what they need.
mods=$work/mods
mkdir -p "$mods"
want=" "
add() {
  case "$want" in *" $1 "*) return ;; esac
  local d
  for d in $(module_deps "$build/x86_64-efi/$1.mod"); do add "$d"; done
  want="$want$1 "
}
for m in arraydisk mdsuper1x mdsuper09 lvm raid5rec gptparts ext2; do add "$m"; done
ln -sf "$build"/x86_64-efi/*.mod "$mods"/
# In the build's order (the detectors' order).
while read -r m; do
  case "$want" in *" $m "*) echo "$m" ;; esac
done <"$build/x86_64-efi/modules.lst" >"$mods/modules.lst"


# Cases: name|members (damaged ones first)|damage.py arguments|device|result:
# ok, or the text the error must hold ("-": any error).
n=0
while IFS='|' read -r name members args dev result; do
  [ -n "$name" ] || continue
  rm -rf "$work/case"
  mkdir "$work/case"
  disks=()
  paths=()
  for m in $members; do
    cp --sparse=always "$work/fx/$m" "$work/case/$m"
    disks+=(--disk "$work/case/$m")
    paths+=("$work/case/$m")
  done
  # Every member: each holds its own copy of the metadata.
  targets=$(IFS=,; echo "${paths[*]}")
  eval "set -- $args"
  python3 "$here/damage.py" "$targets" "$@"
  status=0
  timeout 120 "$fstest" -d "$mods" "${disks[@]}" cmp "($dev)/hello.txt" "$tree/hello.txt" \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null || status=$?
  if grep -qE 'AddressSanitizer|runtime error|LeakSanitizer|Aborted|Backtrace' "$work/$name.err" ||
    [ "$status" -gt 1 ]; then
    fail "$name: status $status: $(head -n 5 "$work/$name.err")"
  elif [ "$result" = ok ]; then
    [ "$status" -eq 0 ] || fail "$name: the volume does not read: $(tail -n 2 "$work/$name.err")"
  elif [ "$status" -eq 0 ]; then
    fail "$name: the damaged volume read as good"
  elif [ "$result" != - ] && ! grep -qF -- "$result" "$work/$name.err"; then
    fail "$name: no \`$result' in: $(tail -n 3 "$work/$name.err")"
  fi
  n=$((n + 1))
done <<'CASES'
md1-no-members|r5-12-0.img r5-12-1.img r5-12-2.img|md1 92 4 0|md/r5-12|-
md1-huge-count|r5-12-0.img r5-12-1.img r5-12-2.img|md1 92 4 0xffffffff|md/r5-12|-
md1-count-2|r5-12-0.img r5-12-1.img r5-12-2.img|md1 92 4 2|md/r5-12|-
md1-chunk-0|r5-12-0.img r5-12-1.img r5-12-2.img|md1 88 4 0|md/r5-12|invalid segment
md1-huge-chunk|r5-12-0.img r5-12-1.img r5-12-2.img|md1 88 4 0xffffffff|md/r5-12|-
md1-level-7|r5-12-0.img r5-12-1.img r5-12-2.img|md1 72 4 7|md/r5-12|Unsupported RAID level: 7
md1-level-neg|r5-12-0.img r5-12-1.img r5-12-2.img|md1 72 4 -5|md/r5-12|Unsupported RAID level: -5
md1-dev-number|r5-12-0.img r5-12-1.img r5-12-2.img|md1 160 4 0xffffffff|md/r5-12|-
md1-max-dev|r5-12-0.img r5-12-1.img r5-12-2.img|md1 220 4 0xffffffff|md/r5-12|ok
md1-role-spare|r5-12-0.img r5-12-1.img r5-12-2.img|md1 256 2 0xfffe|md/r5-12|ok
md1-data-offset|r5-12-0.img r5-12-1.img r5-12-2.img|md1 128 8 0xffffffffffff0000|md/r5-12|-
md1-data-size|r5-12-0.img r5-12-1.img r5-12-2.img|md1 136 8 0x7fffffffffffffff|md/r5-12|ok
md1-member-size|r5-12-0.img r5-12-1.img r5-12-2.img|md1 80 8 0xffffffffffffffff|md/r5-12|-
md1-r10-layout-0|r10n-12-0.img r10n-12-1.img r10n-12-2.img r10n-12-3.img|md1 76 4 0|md/r10n-12|invalid RAID array size
md1-r10-near-9|r10n-12-0.img r10n-12-1.img r10n-12-2.img r10n-12-3.img|md1 76 4 0x109|md/r10n-12|invalid segment
md09-no-members|r5-09-0.img r5-09-1.img r5-09-2.img|md09 10 0|md/md91|-
md09-huge-count|r5-09-0.img r5-09-1.img r5-09-2.img|md09 10 0xffffffff|md/md91|-
md09-chunk-0|r5-09-0.img r5-09-1.img r5-09-2.img|md09 65 0|md/md91|invalid segment
md09-chunk-small|r5-09-0.img r5-09-1.img r5-09-2.img|md09 65 511|md/md91|invalid segment
md09-huge-chunk|r5-09-0.img r5-09-1.img r5-09-2.img|md09 65 0xfffffe00|md/md91|-
md09-level-7|r5-09-0.img r5-09-1.img r5-09-2.img|md09 7 7|md/md91|unsupported RAID level: 7
md09-role|r5-09-0.img r5-09-1.img r5-09-2.img|md09 995 99|md/md91|-
md09-size|r5-09-0.img r5-09-1.img r5-09-2.img|md09 8 0xffffffff|md/md91|-
lvm-label-offset|lvm-0.img lvm-1.img|pvh -12 4 500|lvm/vg--data-root--fs|-
lvm-two-data-areas|lvm-0.img lvm-1.img|pvh 56 8 4096|lvm/vg--data-root--fs|-
lvm-mda-huge|lvm-0.img lvm-1.img|pvh 80 8 0x7fffffffffffffff|lvm/vg--data-root--fs|-
lvm-mda-past-disk|lvm-0.img lvm-1.img|pvh 72 8 0x7fffffff0000|lvm/vg--data-root--fs|-
lvm-mda-magic|lvm-0.img lvm-1.img|mda 4 1 0x41|lvm/vg--data-root--fs|-
lvm-mda-version|lvm-0.img lvm-1.img|mda 20 4 2|lvm/vg--data-root--fs|-
lvm-circular-huge|lvm-0.img lvm-1.img|mda 32 8 0xffffffffffffffff|lvm/vg--data-root--fs|-
lvm-text-offset|lvm-0.img lvm-1.img|mda 40 8 0x7fffffffffffffff|lvm/vg--data-root--fs|-
lvm-text-huge|lvm-0.img lvm-1.img|textsize 0xfffffffffffff000|lvm/vg--data-root--fs|-
lvm-text-truncated|lvm-0.img lvm-1.img|textsize 1500|lvm/vg--data-root--fs|-
lvm-text-unterminated|lvm-0.img lvm-1.img|text '"lvm2"' '"lvm2'|lvm/vg--data-root--fs|-
lvm-extent-negative|lvm-0.img lvm-1.img|text 'extent_size = 2048' 'extent_size = -2048'|lvm/vg--data-root--fs|-
lvm-extent-zero|lvm-0.img lvm-1.img|text 'extent_size = 2048' 'extent_size = 0'|lvm/vg--data-root--fs|-
lvm-extent-huge|lvm-0.img lvm-1.img|text 'extent_size = 2048' 'extent_size = 99999999999999999999999'|lvm/vg--data-root--fs|-
lvm-count-huge|lvm-0.img lvm-1.img|text 'extent_count = 5' 'extent_count = 18446744073709551615'|lvm/vg--data-root--fs|-
lvm-segments-missing|lvm-0.img lvm-1.img|text 'segment_count = 2' 'segment_count = 9'|lvm/vg--data-root--fs|-
lvm-stripes-many|lvm-0.img lvm-1.img|text 'stripe_count = 2' 'stripe_count = 200'|lvm/vg--data-stripe|-
lvm-stripe-size-0|lvm-0.img lvm-1.img|text 'stripe_size = 128' 'stripe_size = 0'|lvm/vg--data-stripe|invalid segment
lvm-past-member|lvm-0.img lvm-1.img|text '"pv0", 0' '"pv0", 4000'|lvm/vg--data-root--fs|-
lvm-stripe-past-member|lvm-0.img lvm-1.img|text '"pv0", 5,' '"pv0", 46,'|lvm/vg--data-stripe|-
lvm-unknown-member|lvm-0.img lvm-1.img|text '"pv0", 0' '"pv7", 0'|lvm/vg--data-root--fs|unknown node 'pv7'
lvm-mirror-of-itself|lvm-0.img lvm-1.img|text '"mirror_mimage_0"' '"mirror"'|lvm/vg--data-mirror|invalid volume
lvm-nested-lists|lvm-0.img lvm-1.img|nestlist 60|lvm/vg--data-root--fs|-
lvm-nested-sections|lvm-0.img lvm-1.img|nestsection 60|lvm/vg--data-root--fs|-
lvm-wrapped-text|lvm-0.img lvm-1.img|wrap|lvm/vg--data-root--fs|ok
lvm-uuid-with-nul-copied-short|lvm-0.img lvm-1.img|nulvgid|lvm/vg--data-root--fs|ok
CASES

finish "damaged metadata ($n cases)"
