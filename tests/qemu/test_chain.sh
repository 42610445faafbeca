#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: on OVMF under QEMU a menu entry chainloads a second EFI
# application from the EFI system partition (a vorn image whose embedded
# configuration prints a line and exits), and the first image goes on when it
# returns: the lines of both on the serial console, in order. Then fwsetup on
# OVMF, which supports booting into its setup screen: the machine restarts
# (QEMU ends with -no-reboot) and OsIndications holds the setup bit.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../linux/kernel.sh
. "$here/../linux/kernel.sh"
make_work vorn-qemu-chain
export MTOOLS_SKIP_CHECK=1
ovmf=/usr/share/OVMF

module_dir "$work/mods" "$build"
mods=$(cat "$build/x86_64-efi/modules.lst")
# The second application: the rescue shell's commands only, a prefix with no
# modules, and a configuration that prints a line and exits with success.
printf 'echo VORN-SECOND: running\nexit 0\n' >"$work/second.cfg"
"$build/vorn-mkimage" -o "$work/second.efi" -d "$work/mods" -p /EFI/none -c "$work/second.cfg" \
  echo basiccmds
cat >"$work/vorn.cfg" <<'EOF'
set timeout=0
menuentry 'Chain' {
  echo VORN-FIRST: chainloading
  chainloader /EFI/second/second.efi one two
  boot
  echo "VORN-FIRST: back, status $?"
  reboot
}
EOF
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/first.efi" -d "$work/mods" $mods
make_boot_disk "$work/disk.img" 64 "$work/first.efi" "$work/mods" \
  "$work/second.efi=/EFI/second/second.efi" "$work/vorn.cfg=/EFI/korvel/vorn.cfg"

# boot NAME [CODE VARS DISK]: the machine until it resets or powers off (or 100 s); the serial
# console, without escape sequences, in $work/NAME.log, the variable store in
# $work/NAME.vars.
boot() {
  local name=$1 code=${2:-$ovmf/OVMF_CODE_4M.fd} vars=${3:-$ovmf/OVMF_VARS_4M.fd}
  local disk=${4:-$work/disk.img}
  cp "$vars" "$work/$name.vars"
  timeout 100 qemu-system-x86_64 -machine q35 -m 256 -display none -monitor none \
    -serial stdio -no-reboot -net none \
    -drive "if=pflash,format=raw,readonly=on,file=$code" \
    -drive "if=pflash,format=raw,file=$work/$name.vars" \
    -drive "format=raw,file=$disk" </dev/null 2>&1 |
    sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' | tr -d '\r' >"$work/$name.log" || true
}
show_log() {
  echo "--- $1: console (tail) ---" >&2
  tail -n 25 "$work/$1.log" >&2
}

boot chain
before=$failures
first=$(grep -n '^VORN-FIRST: chainloading$' "$work/chain.log" | head -n1 | cut -d: -f1)
second=$(grep -n '^VORN-SECOND: running$' "$work/chain.log" | head -n1 | cut -d: -f1)
back=$(grep -n '^VORN-FIRST: back, status 0$' "$work/chain.log" | head -n1 | cut -d: -f1)
if [ -z "$first" ] || [ -z "$second" ] || [ -z "$back" ]; then
  fail "chain: lines missing (first [$first], second [$second], back [$back])"
elif ! [ "$first" -lt "$second" ] || ! [ "$second" -lt "$back" ]; then
  fail "chain: lines out of order ($first, $second, $back)"
fi
[ "$failures" -eq "$before" ] || show_log chain

# fwsetup: OVMF offers the setup bit, so the machine restarts at once.
cat >"$work/vorn.cfg" <<'EOF'
set timeout=0
menuentry 'Setup' {
  if fwsetup --is-supported; then echo VORN-FWSETUP: supported; fi
  fwsetup
  echo VORN-FWSETUP: still here
}
EOF
mcopy -o -i "$work/disk.img@@1M" "$work/vorn.cfg" ::/EFI/korvel/vorn.cfg
boot fwsetup
before=$failures
grep -qxF 'VORN-FWSETUP: supported' "$work/fwsetup.log" || fail "fwsetup: not supported on OVMF"
grep -qxF 'VORN-FWSETUP: still here' "$work/fwsetup.log" && fail "fwsetup: no restart"
# OsIndications (global GUID 8be4df61-...) in the firmware's variable store:
# its UTF-16 name followed by the 8-byte value with bit 0 set.
python3 - "$work/fwsetup.vars" <<'PY' || fail "fwsetup: OsIndications without the setup bit"
import sys
data = open(sys.argv[1], "rb").read()
name = "OsIndications".encode("utf-16-le") + b"\0\0"
at, ok = data.find(name), False
while at >= 0:
    value = data[at + len(name):at + len(name) + 8]
    ok |= len(value) == 8 and value[0] & 1 == 1
    at = data.find(name, at + 1)
sys.exit(0 if ok else 1)
PY
[ "$failures" -eq "$before" ] || show_log fwsetup

# Secure boot on real firmware (OVMF with Debian's test keys enrolled, the
# first image signed with them, no shim): the firmware's own check refuses the
# unsigned second application and runs it once it is signed.
if [ -e "$ovmf/OVMF_CODE_4M.snakeoil.fd" ] && command -v sbsign >/dev/null; then
  openssl pkey -in /usr/share/ovmf/PkKek-1-snakeoil.key -passin pass:snakeoil \
    -out "$work/snakeoil.key" 2>/dev/null
  sign() {  # IN OUT
    sbsign --key "$work/snakeoil.key" --cert /usr/share/ovmf/PkKek-1-snakeoil.pem \
      --output "$2" "$1" >/dev/null 2>&1
  }
  cat >"$work/sb.cfg" <<'EOF'
chainloader /EFI/second/unsigned.efi
echo VORN-SB: refused
chainloader /EFI/second/second.efi
boot
echo VORN-SB: back
reboot
EOF
  # shellcheck disable=SC2086
  "$build/vorn-mkimage" -o "$work/sb.efi" -c "$work/sb.cfg" -d "$work/mods" $mods
  sign "$work/sb.efi" "$work/sb-signed.efi"
  sign "$work/second.efi" "$work/second-signed.efi"
  make_boot_disk "$work/sb.img" 64 "$work/sb-signed.efi" "$work/mods" \
    "$work/second-signed.efi=/EFI/second/second.efi" "$work/second.efi=/EFI/second/unsigned.efi"
  boot sb "$ovmf/OVMF_CODE_4M.snakeoil.fd" "$ovmf/OVMF_VARS_4M.snakeoil.fd" "$work/sb.img"
  before=$failures
  grep -qF '/EFI/second/unsigned.efi has invalid signature' "$work/sb.log" ||
    fail "sb: the unsigned application was not refused"
  grep -qxF 'VORN-SB: refused' "$work/sb.log" || fail "sb: the script did not go on"
  grep -c '^VORN-SECOND: running$' "$work/sb.log" | grep -qx 1 ||
    fail "sb: the signed application did not run exactly once"
  grep -qxF 'VORN-SB: back' "$work/sb.log" || fail "sb: no return from the signed one"
  [ "$failures" -eq "$before" ] || show_log sb
else
  echo "secure-boot firmware or sbsign missing: secure boot on OVMF not tested"
fi

finish "QEMU chainloader"
