#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware: OVMF under QEMU boots Debian's own kernel (fetched at test
# time) after the acpi command has dropped the firmware's HPET table
# (--exclude) and added an SSDT compiled with iasl. The kernel's initramfs
# (busybox-static) lists /sys/firmware/acpi/tables with the SHA-256 of each
# table and powers off: the SSDT arrives byte for byte, the HPET is gone and
# the firmware's other tables are still there.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../linux/kernel.sh
. "$here/../linux/kernel.sh"
make_work vorn-qemu-acpi
export MTOOLS_SKIP_CHECK=1
ovmf=/usr/share/OVMF
if ! command -v iasl >/dev/null; then
  echo "iasl (acpica-tools) missing: acpi on OVMF not tested"
  exit 0
fi

vmlinuz=$(debian_kernel "$build/linux-cache")

cat >"$work/vornssdt.asl" <<'ASL'
DefinitionBlock ("", "SSDT", 2, "VORNT", "VORNSSDT", 0x00000001)
{
    Name (VTST, "added by vorn")
}
ASL
iasl -p "$work/vornssdt" "$work/vornssdt.asl" >"$work/iasl.log" 2>&1 ||
  fail "iasl: $(cat "$work/iasl.log")"

# The initramfs: busybox and an /init that reports the tables.
mkdir -p "$work/root/bin" "$work/root/proc" "$work/root/sys"
cp /bin/busybox "$work/root/bin/busybox"
cat >"$work/root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox mount -t sysfs sys /sys
cd /sys/firmware/acpi/tables
for f in *; do
  [ -f "$f" ] && echo "VORN-ACPI: $f $(/bin/busybox sha256sum <"$f" | /bin/busybox cut -d' ' -f1)"
done
echo "VORN-INIT: done"
/bin/busybox poweroff -f
INIT
chmod 755 "$work/root/init"
(cd "$work/root" && find . | sort | cpio -o -H newc --quiet) | gzip -1 >"$work/initrd.img"

cat >"$work/vorn.cfg" <<'EOF2'
set timeout=0
menuentry 'Linux' {
  acpi --exclude=hpet /vornssdt.aml
  linux /vmlinuz console=ttyS0 quiet
  initrd /initrd.img
}
EOF2
module_dir "$work/mods" "$build"
rm -f "$work/mods/newctest.mod"  # the boot tests' own module is not needed here
# shellcheck disable=SC2046
"$build/vorn-mkimage" -o "$work/acpi.efi" -d "$work/mods" $(cat "$build/x86_64-efi/modules.lst")
make_boot_disk "$work/acpi.img" 64 "$work/acpi.efi" "$work/mods" "$vmlinuz=/vmlinuz" \
  "$work/initrd.img=/initrd.img" "$work/vornssdt.aml=/vornssdt.aml" \
  "$work/vorn.cfg=/EFI/korvel/vorn.cfg"

cp "$ovmf/OVMF_VARS_4M.fd" "$work/vars.fd"
timeout 60 qemu-system-x86_64 -machine q35 -m 512 -display none -monitor none \
  -serial stdio -no-reboot -net none \
  -drive "if=pflash,format=raw,readonly=on,file=$ovmf/OVMF_CODE_4M.fd" \
  -drive "if=pflash,format=raw,file=$work/vars.fd" \
  -drive "format=raw,file=$work/acpi.img" </dev/null 2>&1 |
  sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' | tr -d '\r' >"$work/console.log" || true

before=$failures
grep -qxF "VORN-INIT: done" "$work/console.log" || fail "the kernel's initramfs did not finish"
sum=$(sha256sum <"$work/vornssdt.aml" | cut -d' ' -f1)
grep -qE "^VORN-ACPI: SSDT[0-9]* $sum\$" "$work/console.log" ||
  fail "the compiled SSDT is not among the kernel's tables"
if grep -q '^VORN-ACPI: HPET' "$work/console.log"; then
  fail "the excluded HPET reached the kernel"
fi
for t in FACP DSDT APIC; do
  grep -q "^VORN-ACPI: $t " "$work/console.log" || fail "the firmware's $t is missing"
done
if [ "$failures" -ne "$before" ]; then
  echo "--- console (tail) ---" >&2
  tail -n 30 "$work/console.log" >&2
fi
finish "ACPI tables on OVMF (QEMU)"
