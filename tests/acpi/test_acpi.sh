#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The acpi command on the simulated firmware, whose ACPI tables (a revision-2
# root pointer, RSDT and XSDT with FACP, APIC, HPET and SSDT, a DSDT and a
# FACS) vorn-emu writes out at the end of each run; check_tables.py checks
# every checksum, length and pointer of what the configuration table names
# then, and describes it. Tables for the files are compiled with iasl.
#   - dropping firmware tables (--exclude, --load-only) and adding files, a
#     DSDT file replacing the firmware's in the FADT;
#   - -1 and -2 choosing the root pointers, the OEM options stamping the
#     RSDT, XSDT and root pointers, a second run on the first one's tables;
#   - table files that are short, have a bad length or a bad checksum, and
#     bad numbers: an error each, with the firmware's tables left as they were.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
make_work vorn-acpi-test
export MTOOLS_SKIP_CHECK=1
if ! command -v iasl >/dev/null; then
  echo "iasl (acpica-tools) missing: acpi not tested"
  exit 0
fi

# The table files: compiled ones, and damaged copies of the SSDT.
cat >"$work/ssdt.asl" <<'ASL'
DefinitionBlock ("", "SSDT", 2, "VORNT", "TESTSSDT", 0x00000001)
{
    Name (VTST, 0x1234)
}
ASL
cat >"$work/dsdt.asl" <<'ASL'
DefinitionBlock ("", "DSDT", 2, "VORNT", "TESTDSDT", 0x00000002)
{
    Name (VDSD, 0x42)
}
ASL
for t in ssdt dsdt; do
  iasl -p "$work/$t" "$work/$t.asl" >"$work/iasl-$t.log" 2>&1 || fail "iasl $t: $(cat "$work/iasl-$t.log")"
done
python3 - "$work" <<'PY'
import struct, sys
w = sys.argv[1]
t = bytearray(open(w + "/ssdt.aml", "rb").read())
open(w + "/short.aml", "wb").write(t[:20])
long_len = bytearray(t); struct.pack_into("<I", long_len, 4, len(t) + 100)
open(w + "/longlen.aml", "wb").write(long_len)
tiny_len = bytearray(t); struct.pack_into("<I", tiny_len, 4, 8)
open(w + "/tinylen.aml", "wb").write(tiny_len)
open(w + "/trailing.aml", "wb").write(t + b"\0" * 16)
sum_bad = bytearray(t); sum_bad[9] ^= 0x55
open(w + "/badsum.aml", "wb").write(sum_bad)
PY

files=()
for f in ssdt dsdt short longlen tinylen trailing badsum; do
  files+=("$work/$f.aml=/t/$f.aml")
done
mkdir -p "$work/b"
cp "$build/vorn.efi" "$work/b/vorn.efi"
ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"

# acpi_case NAME SCRIPT: boots a disk whose vorn.cfg is SCRIPT (then exit);
# the console in NAME.out, the tables' description in NAME.tables.
acpi_case() {
  local name=$1
  printf '%s\nexit 0\n' "$2" >"$work/$name.cfg"
  sh "$src/scripts/mkdisk.sh" "$work/$name.img" "$work/b" \
    "$work/$name.cfg=/EFI/korvel/vorn.cfg" "${files[@]}" >/dev/null
  mkdir -p "$work/$name.dump"
  status=0
  VORN_EMU_ACPI_DUMP=$work/$name.dump timeout 60 "$build/vorn-emu" --disk "$work/$name.img" \
    "$work/b/vorn.efi" </dev/null >"$work/$name.out" 2>"$work/$name.err" || status=$?
  expect_status "$name" 0
  python3 "$here/check_tables.py" "$work/$name.dump" "${@:3}" >"$work/$name.tables" ||
    fail "$name: $(grep BAD "$work/$name.tables")"
}
expect_tables() {  # NAME LINE: the description has LINE
  grep -qxF -- "$2" "$work/$1.tables" || fail "$1: no \`$2' in: $(cat "$work/$1.tables")"
}
expect_out() {  # NAME TEXT: the console shows TEXT
  grep -qF -- "$2" "$work/$1.out" || fail "$1: no \`$2' on the console: $(cat "$work/$1.out")"
}
fw_oem="oem VORNEM table VORNEMU  rev 1 creator VEMU crev 539361537"

# The firmware's own tables, untouched, and what every refused run must leave.
acpi_case none 'echo ran'
expect_tables none "rsdp20 revision 2 oem VORNEM"
expect_tables none "rsdp10 revision 2 oem VORNEM"
expect_tables none "xsdt $fw_oem entries facp apic hpet ssdt"
expect_tables none "facp dsdt DSDT:VORNEMU facs yes"

# Dropping and adding; a DSDT file takes the firmware DSDT's place. The
# header fields of the new root tables come from the firmware's FADT.
acpi_case exclude 'acpi --exclude=SSDT,hpet /t/ssdt.aml /t/dsdt.aml
echo "status $?"' ssdt="$work/ssdt.aml" dsdt="$work/dsdt.aml"
expect_out exclude "status 0"
expect_tables exclude "rsdp20 revision 2 oem VORNEM"
expect_tables exclude "xsdt $fw_oem entries ssdt apic facp"
expect_tables exclude "rsdt $fw_oem entries ssdt apic facp"
expect_tables exclude "facp dsdt DSDT:TESTDSDT facs yes"
grep -q '^rsdp10' "$work/exclude.tables" &&
  fail "exclude: a version-1 root pointer beside a revision-2 firmware's"

acpi_case loadonly 'acpi --load-only=facp,apic
echo "status $?"'
expect_out loadonly "status 0"
expect_tables loadonly "xsdt $fw_oem entries apic facp"
expect_tables loadonly "facp dsdt none facs yes"
acpi_case loadonly_dsdt 'acpi -n facp,dsdt'
expect_tables loadonly_dsdt "xsdt $fw_oem entries facp"
expect_tables loadonly_dsdt "facp dsdt DSDT:VORNEMU facs yes"

# Root pointer versions.
acpi_case v1 'acpi -1'
expect_tables v1 "rsdp10 revision 0 oem VORNEM"
expect_tables v1 "rsdt $fw_oem entries ssdt hpet apic facp"
grep -q '^rsdp20\|^xsdt' "$work/v1.tables" && fail "v1: a version-2 root pointer or XSDT is left"
acpi_case v2 'acpi -2'
expect_tables v2 "rsdp20 revision 2 oem VORNEM"
grep -q '^rsdp10' "$work/v2.tables" && fail "v2: a version-1 root pointer is left"
acpi_case both 'acpi -1 -2 /t/ssdt.aml'
expect_tables both "rsdp20 revision 2 oem VORNEM"
expect_tables both "rsdp10 revision 0 oem VORNEM"
expect_tables both "rsdt $fw_oem entries ssdt ssdt hpet apic facp"

# The OEM fields, and a second run that reads the first one's tables.
acpi_case oem 'acpi --oemid=ABCDEF --oemtable=TABLE --oemtablerev=0x10 --oemtablecreator=CRTR --oemtablecreatorrev=7 -x hpet
acpi -x apic /t/ssdt.aml
echo "status $?"'
expect_out oem "status 0"
expect_tables oem "rsdp20 revision 2 oem VORNEM"
# (Each run lists the tables it keeps in the reverse order of the ones it read.)
expect_tables oem "xsdt $fw_oem entries ssdt facp ssdt"
acpi_case oem1 'acpi --oemid=ABCDEFGH --oemtable=TABLE --oemtablerev=0x10 --oemtablecreator=CRTR --oemtablecreatorrev=7 -x hpet'
expect_tables oem1 "rsdp20 revision 2 oem ABCDEF"
expect_tables oem1 "xsdt oem ABCDEF table TABLE rev 16 creator CRTR crev 7 entries ssdt apic facp"

# Refusals: each is an error, and the firmware's tables stay published.
acpi_case bad 'acpi /t/short.aml
echo "short $?"
acpi /t/longlen.aml
echo "longlen $?"
acpi /t/tinylen.aml
echo "tinylen $?"
acpi /t/trailing.aml
echo "trailing $?"
acpi /t/badsum.aml
echo "badsum $?"
acpi /t/missing.aml
echo "missing $?"
acpi --oemtablerev=0x100000000
echo "bignumber $?"
acpi --oemtablecreatorrev=x1
echo "notnumber $?"
acpi /t/ssdt.aml /t/badsum.aml
echo "good then bad $?"'
for c in short longlen tinylen trailing badsum missing bignumber notnumber "good then bad"; do
  grep -qx "$c [1-9][0-9]*" "$work/bad.out" || fail "bad: $c was not refused: $(cat "$work/bad.out")"
done
expect_out bad "premature end of file /t/short.aml"
expect_out bad "premature end of file /t/longlen.aml"
expect_out bad "premature end of file /t/tinylen.aml"
expect_out bad "ACPI table /t/trailing.aml: length 44 but file size"
expect_out bad "ACPI table /t/badsum.aml has a bad checksum"
cmp -s "$work/none.tables" "$work/bad.tables" ||
  fail "bad: refused runs changed the tables: $(cat "$work/bad.tables")"

finish "acpi"
