#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Boot counting on the hosted runner: snippets named NAME+LEFT-DONE.conf get
# the id NAME, one with no tries left sorts after all others although its
# version is the newest, and a counted entry still boots where the partition
# offers no firmware file protocol (the hosted runner has none): a message
# says the count was not lowered and the file keeps its name.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
emu=$build/vorn-emu
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../linux/kernel.sh
. "$here/../linux/kernel.sh"
make_work vorn-bootcount-test
export MTOOLS_SKIP_CHECK=1

vmlinuz=$(debian_kernel "$build/linux-cache")
mkdir -p "$work/entries"
# snippet FILE-NAME VERSION: a snippet booting Debian's kernel with entry=VERSION.
snippet() {
  printf 'title Debian %s\noptions entry=%s\nlinux /vmlinuz\n' "$2" "$2" \
    >"$work/entries/$1.conf"
}
snippet debian-2+1-0 2
snippet debian-1 1
snippet debian-3+0-2 3
cat >"$work/vorn.cfg" <<'EOF'
set timeout=0
set default=0
set debug=blsentries
blsentries
set debug=
EOF
mkdir -p "$work/b"
cp "$build/vorn.efi" "$work/b/vorn.efi"
ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
sh "${VORN_SOURCE_DIR:?}/scripts/mkdisk.sh" "$work/disk.img" "$work/b" \
  "$work/vorn.cfg=/EFI/korvel/vorn.cfg"
esp=$work/disk.img@@1M
mmd -i "$esp" ::/loader ::/loader/entries
mcopy -i "$esp" "$work"/entries/*.conf ::/loader/entries/
mcopy -i "$esp" "$vmlinuz" ::/vmlinuz

status=0
mkdir -p "$work/dump"
timeout 120 "$emu" --timeout 100 --handover-dump "$work/dump" --disk "$work/disk.img" \
  "$build/vorn.efi" </dev/null >"$work/boot.raw" 2>"$work/boot.err" || status=$?
sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/boot.raw" | tr -d '\r' >"$work/boot.out"
expect_status boot 6

# The ids without counters, the one with no tries left last.
tr -s '\n ' '  ' <"$work/boot.out" |
  grep -o 'added entry [0-9]* (list position [0-9]*): id "[^"]*"' >"$work/added.txt" || true
cat >"$work/added.want" <<EOF
added entry 0 (list position 0): id "debian-2"
added entry 1 (list position 1): id "debian-1"
added entry 2 (list position 2): id "debian-3"
EOF
diff "$work/added.want" "$work/added.txt" >&2 || fail "entries not in the expected order"

# The counted entry booted all the same, with its message.
[ "$(cat "$work/dump/cmdline.txt" 2>/dev/null)" = "BOOT_IMAGE=(hd0,gpt1)/vmlinuz entry=2" ] ||
  fail "the counted entry did not boot"
want="boot counting: the tries left of (hd0,gpt1)/loader/entries/debian-2+1-0.conf are not lowered"
tr -s '\n' ' ' <"$work/boot.out" | grep -qF "$want" || fail "no message \`$want'"
mdir -b -i "$esp" ::/loader/entries >"$work/names.txt"
grep -qF "debian-2+1-0.conf" "$work/names.txt" || fail "the file changed its name"

finish "boot counting"
