#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Encrypted volumes that dm-crypt, md and LVM wrote (tests/crypt/mkcrypt.sh in
# the volume guest, cached): LUKS1 with Serpent, Twofish and AES-CBC-ESSIV,
# LUKS2 with 4096-byte sectors and Argon2id, LVM on LUKS and LUKS on an md
# mirror, holding ext4, XFS and Btrfs copies of the content tree. The hosted
# runner unlocks each by UUID with the passphrase typed on the console, lists
# its root and reads a file; the stacks need the arraydisk, lvm and md modules
# and are checked when those are built.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../volumes/guest.sh
. "$(dirname "$0")/../volumes/guest.sh"
make_work vorn-cryptstacks-test
export MTOOLS_SKIP_CHECK=1

python3 "$src/tests/fs/mktree.py" "$work/tree" >/dev/null
if ! volume_fixtures "$src/tests/crypt/mkcrypt.sh" "$work/fx" "$work/tree"; then
  fail "the volume guest could not make the fixtures"
  finish cryptstacks
fi
uuid() { awk -v n="$1" '$1 == n { gsub("-", "", $2); print $2 }' "$work/fx/uuids"; }

mods=$build/x86_64-efi
stacks=0
[ -f "$mods/lvm.mod" ] && [ -f "$mods/mdsuper1x.mod" ] && stacks=1

names="serpent twofish essiv luks2"
[ "$stacks" -eq 1 ] && names="$names lvmcrypt raidcrypt"
{
  for n in $names; do
    u=$(uuid "$n")
    echo "cryptomount -u $u"
    echo "echo \"$n status \$?\""
  done
  for n in serpent twofish essiv luks2; do
    echo "echo \"$n listing\""
    echo "ls (cryptouuid/$(uuid "$n"))/"
    echo "cat (cryptouuid/$(uuid "$n"))/hello.txt"
  done
  if [ "$stacks" -eq 1 ]; then
    echo 'echo "lvm listing"'
    echo 'ls (lvm/vornvg-root)/'
    echo 'cat (lvm/vornvg-root)/hello.txt'
    echo 'echo "raid listing"'
    echo "ls (cryptouuid/$(uuid raidcrypt))/"
    echo "cat (cryptouuid/$(uuid raidcrypt))/hello.txt"
  fi
  echo "exit 0"
} >"$work/vorn.cfg"
make_esp "$work/disk.img" "$work/vorn.cfg=/EFI/korvel/vorn.cfg"

disks=(--disk "$work/disk.img")
for f in serpent essiv twofish luks2 lvm raid-a raid-b; do
  disks+=(--disk "$work/fx/$f.img")
done
status=0
for _ in $names; do printf 'vorn-pass\n'; done |
  timeout 300 "$build/vorn-emu" --timeout 280 --memory 256 "${disks[@]}" "$build/vorn.efi" \
    >"$work/run.raw" 2>"$work/run.err" || status=$?
sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/run.raw" | tr -d '\r' >"$work/run.out"
expect_status run 0

hello=$(head -n 1 "$work/tree/hello.txt")
for n in $names; do
  expect_lines "$work/run.out" "$n status 0"
done
# After each "NAME listing": the root's names, then the file's first line.
check_listing() {  # LABEL
  local body
  body=$(awk -v l="$1 listing" '$0 == l { on = 1; next } on && /listing$/ { exit } on' \
    "$work/run.out" | tr -d '\n ')
  case "$body" in
    *"hello.txt"*) ;;
    *) fail "$1: the root listing lacks hello.txt" ;;
  esac
  case "$body" in
    *"many/"*) ;;
    *) fail "$1: the root listing lacks many/" ;;
  esac
  case "$body" in
    *"$(printf %s "$hello" | tr -d ' ')"*) ;;
    *) fail "$1: hello.txt does not read back" ;;
  esac
}
for n in serpent twofish essiv luks2; do
  check_listing "$n"
done
if [ "$stacks" -eq 1 ]; then
  check_listing lvm
  check_listing raid
else
  echo "note: no lvm/md modules in this build; the LVM and RAID stacks were not checked"
fi
grep -q 'vorn-pass' "$work/run.out" && fail "a passphrase was echoed"

finish cryptstacks
