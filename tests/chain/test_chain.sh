#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# chainloader, fwsetup and the Boot Loader Interface on the hosted runner. The
# simulated firmware's LoadImage lays the PE image out and its StartImage
# records the start (device, file path, load options) instead of running it,
# and writes every variable the started image would see into a file. Checks:
# the image is loaded from its file on its partition with the arguments as
# load options; the interface variables a booted system reads (loader, firmware,
# partition, image, entries, the entry started, the times, the features); the
# system's choice of entry (LoaderEntryOneShot consumed exactly once, before
# LoaderEntryDefault) and of time-out; secure boot through the shim and the
# firmware; files that are no EFI application; fwsetup with and without the
# firmware's support.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
emu=$build/vorn-emu
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
make_work vorn-chain-test
export MTOOLS_SKIP_CHECK=1
bli=4a67b082-0a4c-41cf-b6c7-440b29bb8c4f

# The chainloaded application: any PE image will do, as none is run.
"$build/vorn-mkimage" -o "$work/app.efi" -d "$build/x86_64-efi" echo
printf 'not a PE image\n' >"$work/text.efi"
head -c 200 "$work/app.efi" >"$work/cut.efi"

cat >"$work/vorn.cfg" <<'EOF'
set timeout=0
source /EFI/korvel/extra.cfg
menuentry "Tool" --id tool {
  chainloader /EFI/tools/app.efi -x "a b" ünï
}
menuentry "Other system" --id other {
  chainloader (hd0,gpt1)/EFI/tools/app.efi
}
menuentry "Broken" --id broken {
  chainloader /EFI/tools/text.efi
}
EOF
printf '\n' >"$work/extra.cfg"
mkdir -p "$work/b"
cp "$build/vorn.efi" "$work/b/vorn.efi"
ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
sh "${VORN_SOURCE_DIR:?}/scripts/mkdisk.sh" "$work/disk.img" "$work/b" \
  "$work/vorn.cfg=/EFI/korvel/vorn.cfg" "$work/extra.cfg=/EFI/korvel/extra.cfg" \
  "$work/app.efi=/EFI/tools/app.efi" "$work/text.efi=/EFI/tools/text.efi" \
  "$work/cut.efi=/EFI/tools/cut.efi"
partuuid=$(sgdisk -i 1 "$work/disk.img" | sed -n 's/^Partition unique GUID: //p')

# utf16 TEXT: the hex of TEXT as NUL-terminated UTF-16LE.
utf16() {
  python3 -c 'import sys; print((sys.argv[1] + "\0").encode("utf-16-le").hex())' "$1"
}
# vars LINE...: a new variable store with these lines "NAME VALUE" of the
# interface (strings), or "global NAME HEX".
vars() {
  : >"$work/vars"
  local line a b c
  for line in "$@"; do
    read -r a b c <<<"$line"
    if [ "$a" = global ]; then
      echo "global $b 0x7 $c" >>"$work/vars"
    else
      echo "$bli $a 0x7 $(utf16 "$b")" >>"$work/vars"
    fi
  done
}
# run NAME INPUT [ARG]...: vorn-emu with INPUT typed; output in $work/NAME.out
# and .err, the variables at the image's start in $work/NAME.vars.
run() {
  local name=$1 input=$2
  shift 2
  status=0
  rm -f "$work/$name.vars"
  printf '%b' "$input" | VORN_EMU_START_VARS=$work/$name.vars timeout 120 "$emu" --timeout 100 \
    --vars "$work/vars" --disk "$work/disk.img" "$@" "$work/b/vorn.efi" >"$work/$name.raw" \
    2>"$work/$name.err" || status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/$name.raw" | tr -d '\r' >"$work/$name.out"
  # Messages are wrapped at the screen's width: one line, for searching them.
  tr '\n' ' ' <"$work/$name.out" >"$work/$name.flat"
}
expect_text() {  # NAME out|err|flat TEXT
  grep -qF -- "$3" "$work/$1.$2" || fail "$1: no \`$3' in the std$2 output"
}
expect_no_text() {  # NAME out|err TEXT
  if grep -qF -- "$3" "$work/$1.$2"; then fail "$1: \`$3' in the std$2 output"; fi
}
# var NAME FILE: the interface variable NAME in a variable dump, decoded
# (strings as text, LoaderEntries as ids joined by commas, LoaderFeatures as
# a number); empty when absent.
var() {
  python3 - "$1" "$2" "$bli" <<'EOF'
import sys
name, path, guid = sys.argv[1:]
try:
    lines = open(path).read().splitlines()
except OSError:
    sys.exit(0)
for l in lines:
    f = l.split()
    if len(f) == 4 and f[0].lower() == guid and f[1] == name:
        d = bytes.fromhex(f[3])
        if name == "LoaderFeatures":
            print(int.from_bytes(d, "little"))
        elif name == "LoaderEntries":
            print(",".join(d.decode("utf-16-le").split("\0")[:-2]))
        else:
            print(d.decode("utf-16-le").rstrip("\0"))
EOF
}
expect_var() {  # RUN NAME VALUE: in the variables the started image saw
  local got
  got=$(var "$2" "$work/$1.vars")
  [ "$got" = "$3" ] || fail "$1: $2 is [$got], expected [$3]"
}
expect_started() {  # RUN OPTIONS-TEXT
  expect_text "$1" err "vorn-emu: image started: \\EFI\\tools\\app.efi from disk 0 partition 1"
  expect_text "$1" err "load options $2"
}

# The default entry: the file on its partition, the arguments as load options
# (UTF-16, the non-ASCII letters intact); what a booted system reads.
vars
run tool ''
expect_started tool '[-x a b ünï] (22 bytes)'
expect_var tool LoaderInfo "vorn 2.04"
expect_var tool LoaderFirmwareType "UEFI 2.70"
expect_var tool LoaderDevicePartUUID "$partuuid"
expect_var tool LoaderImageIdentifier '\EFI\BOOT\BOOTX64.EFI'
expect_var tool LoaderEntries "tool,other,broken"
expect_var tool LoaderEntrySelected tool
expect_var tool LoaderFeatures 15
[ -n "$(var LoaderFirmwareInfo "$work/tool.vars")" ] || fail "tool: no LoaderFirmwareInfo"
init=$(var LoaderTimeInitUSec "$work/tool.vars")
exec_t=$(var LoaderTimeExecUSec "$work/tool.vars")
[[ "$init" =~ ^[0-9]+$ && "$exec_t" =~ ^[0-9]+$ && "$init" -le "$exec_t" ]] ||
  fail "tool: times init [$init] and exec [$exec_t]"
# The loader's own variables are volatile: none reaches the store.
grep -qi "$bli" "$work/vars" && fail "tool: interface variables written to the store"

# The system's choices: a one-shot entry wins over the default entry once
# and is gone after it; the default entry stays; ids that name no entry and
# damaged values leave the configuration's default.
vars "LoaderEntryOneShot other" "LoaderEntryDefault broken"
run oneshot ''
expect_started oneshot 'none (0 bytes)'
expect_var oneshot LoaderEntrySelected other
grep -q LoaderEntryOneShot "$work/vars" && fail "oneshot: LoaderEntryOneShot not consumed"
grep -q LoaderEntryDefault "$work/vars" || fail "oneshot: LoaderEntryDefault lost"
run default ''
expect_text default flat "/EFI/tools/text.efi is not an EFI application."
[ -e "$work/default.vars" ] && fail "default: the broken default entry started an image"
vars "LoaderEntryOneShot nosuchentry" "LoaderEntryDefault other"
run unknown ''
expect_var unknown LoaderEntrySelected other
vars "LoaderEntryDefault nosuchentry"
run unknown2 ''
expect_var unknown2 LoaderEntrySelected tool
echo "$bli LoaderEntryOneShot 0x7 6f00" >"$work/vars"  # odd length, no terminator
run odd ''
expect_var odd LoaderEntrySelected tool

# Time-outs: "menu-force" shows the menu until a key is pressed (none is),
# a one-shot time-out is used once.
vars "LoaderConfigTimeout menu-force"
run force ''
expect_status force 3
[ -e "$work/force.vars" ] && fail "force: an entry started without a key"
vars "LoaderConfigTimeoutOneShot menu-force" "LoaderConfigTimeout 0"
run force1 ''
expect_status force1 3
run force2 ''
expect_started force2 '[-x a b ünï]'
grep -q LoaderConfigTimeoutOneShot "$work/vars" && fail "force1: one-shot time-out not consumed"

# Secure boot: without a shim the firmware's own check decides (its trusted
# list), with a shim the shim does; refused images are unloaded, never started.
vars
run sb_refused '' --secure-boot
expect_text sb_refused flat "has invalid signature"
expect_text sb_refused err "image unloaded: \\EFI\\tools\\app.efi"
expect_no_text sb_refused err "image started"
run shim_refused '' --shim refuse
expect_text shim_refused flat "has invalid signature"
expect_no_text shim_refused err "image loaded"
run shim_ok '' --shim "$work/app.efi"
expect_started shim_ok '[-x a b ünï]'

# The rescue-style command line: files that are no EFI application, a second
# boot after the application returned, what was loaded replaced by a failure.
# The menu waits ("menu-force") for the key that opens the command line.
vars "LoaderConfigTimeout menu-force"
cfg='c\n'
run bad "${cfg}chainloader /EFI/tools/text.efi\nchainloader /EFI/tools/cut.efi\nchainloader /nosuch.efi\nchainloader\nchainloader /EFI/tools/app.efi\nboot\nboot\nchainloader /EFI/tools/app.efi\nchainloader /nosuch.efi\nboot\n" \
  --eof-timeout 1
expect_text bad flat "/EFI/tools/text.efi is not an EFI application."
expect_text bad flat "cannot load image /EFI/tools/cut.efi"
expect_text bad flat "file \`/nosuch.efi' not found."
expect_text bad flat "filename expected."
expect_text bad flat "the chainloaded image has already run; load it again."
expect_text bad flat "you need to load the kernel first."
[ "$(grep -c 'image started' "$work/bad.err")" = 1 ] || fail "bad: not exactly one start"
expect_text bad err "image unloaded: \\EFI\\tools\\app.efi"

# fwsetup: refused where OsIndicationsSupported lacks the bit; otherwise the
# bit is set in OsIndications (other bits kept) and the machine restarts.
vars "global OsIndicationsSupported 0600000000000000" "LoaderConfigTimeout menu-force"
run nofw "${cfg}fwsetup --is-supported\necho supported \$?\nfwsetup\n"
expect_text nofw out "supported 1"
expect_text nofw flat "the firmware does not support rebooting into its setup."
grep -q ' OsIndications ' "$work/vars" && fail "nofw: OsIndications written"
vars "global OsIndicationsSupported 0700000000000000" "global OsIndications 0400000000000000" \
  "LoaderConfigTimeout menu-force"
run fw "${cfg}fwsetup --is-supported\necho supported \$?\nfwsetup\n"
expect_text fw out "supported 0"
expect_status fw 0
grep -q ' OsIndications 0x7 0500000000000000$' "$work/vars" ||
  fail "fw: OsIndications not set to 5: $(grep OsIndications "$work/vars")"

finish chainloader
