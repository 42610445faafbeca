#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Boot Loader Specification snippets on the hosted runner, laid out as
# kernel-install writes them (machine-id folders, several versions, several
# options and initrd lines, sort keys, architecture), on a FAT ESP with
# Debian's own kernel: the menu they make is in version order (a default
# number boots the entry at that place), each entry hands the kernel the
# snippet's exact command line and initrds (vorn-emu's hand-over dump), values
# full of quotes, "$", ";" and braces reach the kernel as text and never run,
# broken snippets are skipped, a second import adds nothing, savedefault and
# load_video exist, and a system without snippets is no error.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
emu=$build/vorn-emu
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source=../linux/kernel.sh
. "$here/../linux/kernel.sh"
make_work vorn-bls-test
export MTOOLS_SKIP_CHECK=1

vmlinuz=$(debian_kernel "$build/linux-cache")
mid=0f1e2d3c4b5a69788796a5b4c3d2e1f0
other=a1b2c3d4e5f60718293a4b5c6d7e8f90
printf 'microcode\n' >"$work/ucode"
printf 'initrd of 6.1.0-13\n' >"$work/initrd13"
printf 'initrd of 6.1.0-9\n' >"$work/initrd9"
printf 'initrd of 6.10.0-1\n' >"$work/initrd10"
printf 'early one\n' >"$work/early1"
printf 'initrd of an odd name\n' >"$work/oddinitrd"
mkdir -p "$work/entries"
# snippet NAME: the snippet text from stdin, with a kernel-install header.
snippet() {
  { printf '# Boot Loader Specification type#1 entry\n'
    printf '# File created by 90-loaderentry.install\n'
    cat; } >"$work/entries/$1.conf"
}
snippet "$mid-6.1.0-9-amd64" <<EOF
title      Debian GNU/Linux 12 (bookworm)
version    6.1.0-9-amd64
machine-id $mid
sort-key   debian
options    root=/dev/ram0 console=ttyS0 quiet
linux      /$mid/6.1.0-9-amd64/linux
initrd     /$mid/6.1.0-9-amd64/initrd.img-6.1.0-9-amd64
EOF
snippet "$mid-6.1.0-13-amd64" <<EOF
title      Debian GNU/Linux 12 (bookworm) 13
version    6.1.0-13-amd64
machine-id $mid
sort-key   debian
architecture x64
options    root=/dev/ram0 console=ttyS0
options    quiet dyndbg="file a.c +p"
linux      /$mid/6.1.0-13-amd64/linux
initrd     /$mid/6.1.0-13-amd64/microcode
initrd     /$mid/6.1.0-13-amd64/initrd.img-6.1.0-13-amd64
EOF
snippet "$mid-6.10.0-1-amd64" <<EOF
	title	Debian 6.10
version    6.10.0-1-amd64
options    root=/dev/ram0 \$extra
linux      /$mid/6.10.0-1-amd64/linux
initrd     /$mid/6.10.0-1-amd64/initrd.img
EOF
snippet "$mid-6.10.0-1~rc1-amd64" <<EOF
title      Debian 6.10 release candidate
linux      /$mid/6.10.0-1-amd64/linux
EOF
snippet "$other-6.1.0-13-amd64" <<EOF
title      Other installation
machine-id $other
linux      /$mid/6.1.0-9-amd64/linux
EOF
# The hostile snippet: every value that the script language would read as
# something else. Were any of it run, "RAN" would be followed by the root
# device name (the root variable). A line with only a key ends the snippet; the options after it are
# not the entry's.
snippet hostile <<'EOF'
title      it's "odd"; echo RAN$root {x}
options    a'b c"d e" $nosuchvar f;echo${IFS}RAN$root g{h}i 'j' \k
linux      /0f1e2d3c4b5a69788796a5b4c3d2e1f0/6.1.0-9-amd64/linux
initrd     /x';echo RAN$root;'.img
stop
options    RAN-AFTER-END
EOF
snippet no-linux <<'EOF'
title      No kernel here
options    quiet
EOF
# One line of 100 KiB: no snippet, skipped.
{ printf 'title '; head -c 102400 /dev/zero | tr '\0' x; printf '\nlinux /vmlinuz\n'; } \
  >"$work/entries/huge.conf"
printf 'timeout 3\n' >"$work/loader.conf"

# vorn.cfg: the run's own settings first (default.cfg), then the import
# twice (the second adds nothing).
cat >"$work/vorn.cfg" <<'EOF'
set extra="console=ttyS0 loglevel=4"
set timeout=0
source /EFI/korvel/default.cfg
blsentries
echo "first import status $?"
bls_import
echo "second import status $?"
load_video
echo "load_video status $?"
set debug=
EOF

printf '\n' >"$work/default.cfg"
mkdir -p "$work/b"
cp "$build/vorn.efi" "$work/b/vorn.efi"
ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
sh "${VORN_SOURCE_DIR:?}/scripts/mkdisk.sh" "$work/disk.img" "$work/b" \
  "$work/vorn.cfg=/EFI/korvel/vorn.cfg" "$work/default.cfg=/EFI/korvel/default.cfg"
# The kernel-install layout on the ESP (at 1 MiB in the image).
esp=$work/disk.img@@1M
mmd -i "$esp" ::/loader ::/loader/entries "::/$mid" "::/$mid/6.1.0-9-amd64" \
  "::/$mid/6.1.0-13-amd64" "::/$mid/6.10.0-1-amd64"
mcopy -i "$esp" "$work/loader.conf" ::/loader/loader.conf
mcopy -i "$esp" "$work"/entries/*.conf ::/loader/entries/
for v in 6.1.0-9-amd64 6.1.0-13-amd64 6.10.0-1-amd64; do
  mcopy -i "$esp" "$vmlinuz" "::/$mid/$v/linux"
done
mcopy -i "$esp" "$work/ucode" "::/$mid/6.1.0-13-amd64/microcode"
mcopy -i "$esp" "$work/initrd13" "::/$mid/6.1.0-13-amd64/initrd.img-6.1.0-13-amd64"
mcopy -i "$esp" "$work/initrd9" "::/$mid/6.1.0-9-amd64/initrd.img-6.1.0-9-amd64"
mcopy -i "$esp" "$work/initrd10" "::/$mid/6.10.0-1-amd64/initrd.img"
mcopy -i "$esp" "$work/early1" "::/$mid/6.10.0-1-amd64/early1"
mcopy -i "$esp" "$work/oddinitrd" "::/x';echo RAN\$root;'.img"
# An environment block for savedefault.
{ printf '# VORN Environment Block\n'; head -c 999 /dev/zero | tr '\0' '#'; } >"$work/vornenv"
mcopy -i "$esp" "$work/vornenv" ::/EFI/korvel/vornenv

# boot NAME SETTINGS: runs the disk with default.cfg holding SETTINGS; output
# in $work/NAME.out (escapes stripped), the hand-over dump in $work/NAME/.
boot() {
  local name=$1
  printf '%s\n' "$2" >"$work/default.cfg"
  mcopy -o -i "$esp" "$work/default.cfg" ::/EFI/korvel/default.cfg
  mkdir -p "$work/$name"
  status=0
  timeout 120 "$emu" --timeout 100 --handover-dump "$work/$name" --disk "$work/disk.img" \
    "$build/vorn.efi" </dev/null >"$work/$name.raw" 2>"$work/$name.err" || status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/$name.raw" | tr -d '\r' >"$work/$name.out"
}
# expect_cmdline NAME KERNEL-PATH OPTIONS: the kernel started with that command line.
expect_cmdline() {
  local want="BOOT_IMAGE=(hd0,gpt1)$2${3:+ $3}"
  [ -f "$work/$1/cmdline.txt" ] || { fail "$1: no kernel was started"; return; }
  [ "$(cat "$work/$1/cmdline.txt")" = "$want" ] ||
    fail "$1: command line [$(cat "$work/$1/cmdline.txt")], expected [$want]"
}
no_injection() {
  if grep -qF 'RANhd0' "$work/$1.out"; then fail "$1: a snippet value ran as a command"; fi
}

# The order: 6.10.0-1 before its ~rc1, 6.10 before 6.1 (numbers), 6.1.0-13
# before 6.1.0-9, then the id without versions and the other machine's
# (letters sort below digits); the snippet without linux and the huge one
# make no entry, and the second import adds none (the debug lines say what
# was added).
boot first 'set default=0
set debug=blsentries'
expect_status first 6
for line in "first import status 0" "second import status 0" "load_video status 0"; do
  grep -qxF "$line" "$work/first.out" || fail "first: no line \`$line'"
done
# (The terminal wraps long lines: joined again before the ids are taken.)
tr -s '\n ' '  ' <"$work/first.out" |
  grep -o 'added entry [0-9]* (list position [0-9]*): id "[^"]*"' >"$work/added.txt" || true
cat >"$work/added.want" <<EOF
added entry 0 (list position 0): id "$mid-6.10.0-1-amd64"
added entry 1 (list position 1): id "$mid-6.10.0-1~rc1-amd64"
added entry 2 (list position 2): id "$mid-6.1.0-13-amd64"
added entry 3 (list position 3): id "$mid-6.1.0-9-amd64"
added entry 4 (list position 5): id "hostile"
added entry 5 (list position 6): id "$other-6.1.0-13-amd64"
EOF
diff "$work/added.want" "$work/added.txt" >&2 || fail "first: entries not in the expected order"
grep -qF "Skipping file no-linux with no 'linux' key." "$work/first.out" ||
  fail "first: the snippet without linux was not reported as skipped"
expect_cmdline first "/$mid/6.10.0-1-amd64/linux" "root=/dev/ram0 console=ttyS0 loglevel=4"
expect_initrd first "$work/initrd10"
no_injection first

# Without options, the default options (expanded once, then plain text).
boot rc 'set default=1
set default_kernelopts='"'"'x;echo RAN$root'"'"
expect_status rc 6
expect_cmdline rc "/$mid/6.10.0-1-amd64/linux" "x;echo RANhd0,gpt1"
no_injection rc

# Two options lines, a quoted kernel parameter, two initrd lines in order.
boot v13 'set default=2'
expect_status v13 6
expect_cmdline v13 "/$mid/6.1.0-13-amd64/linux" \
  'root=/dev/ram0 console=ttyS0 quiet "dyndbg=file a.c +p"'
expect_initrd v13 "$work/ucode" "$work/initrd13"

boot v9 'set default=3'
expect_status v9 6
expect_cmdline v9 "/$mid/6.1.0-9-amd64/linux" "root=/dev/ram0 console=ttyS0 quiet"
expect_initrd v9 "$work/initrd9"

# The hostile entry, chosen by its title: its options reach the kernel word
# by word as the loader writes text (quotes and backslashes escaped), its
# initrd is the file of that odd name, and nothing of it runs.
boot hostile "set default='it'\\''s \"odd\"; echo RAN\$root {x}'"
expect_status hostile 6
no_injection hostile
expect_cmdline hostile "/$mid/6.1.0-9-amd64/linux" \
  "a\\'b \"cd e\" f;echo{IFS}RANhd0,gpt1 g{h}i \\'j\\' \\\\k"
expect_initrd hostile "$work/oddinitrd"

# With "early_initrd" the early files come first, from the first initrd's folder.
boot early 'set default=0
set early_initrd=early1'
expect_status early 6
expect_initrd early "$work/early1" "$work/initrd10"

boot other 'set default=5'
expect_status other 6
expect_cmdline other "/$mid/6.1.0-9-amd64/linux" ""

# Chosen snippets first: "default" as a list position, then as an id, a
# folder that does not exist (nothing, no error), one snippet file (already
# read: the one in the list is taken); the plain import after them adds the
# rest.
boot chosen 'set debug=blsentries
set default=3
blsentries default
set default=hostile
bls_import default
blsentries (hd0,gpt1)/nowhere
echo "nowhere status $?"
blsentries "(hd0,gpt1)/loader/entries/'"$other"'-6.1.0-13-amd64.conf"
set default=1'
expect_status chosen 6
grep -qxF "nowhere status 0" "$work/chosen.out" || fail "chosen: a missing folder gave an error"
tr -s '\n ' '  ' <"$work/chosen.out" |
  grep -o 'added entry [0-9]* (list position [0-9]*): id "[^"]*"' >"$work/chosen.txt" || true
cat >"$work/chosen.want" <<EOF
added entry 0 (list position 3): id "$mid-6.1.0-9-amd64"
added entry 1 (list position 5): id "hostile"
added entry 2 (list position 6): id "$other-6.1.0-13-amd64"
added entry 3 (list position 0): id "$mid-6.10.0-1-amd64"
added entry 4 (list position 1): id "$mid-6.10.0-1~rc1-amd64"
added entry 5 (list position 2): id "$mid-6.1.0-13-amd64"
EOF
diff "$work/chosen.want" "$work/chosen.txt" >&2 || fail "chosen: entries not in the expected order"
expect_initrd chosen "$work/oddinitrd"
no_injection chosen

# savedefault: with save_default true, the entry booted is written to the
# environment block as saved_entry, and the next boot picks it up.
boot save 'set default=3
set save_default=true'
expect_status save 6
expect_cmdline save "/$mid/6.1.0-9-amd64/linux" "root=/dev/ram0 console=ttyS0 quiet"
mcopy -o -i "$esp" ::/EFI/korvel/vornenv "$work/vornenv.after"
grep -qaxF "saved_entry=$mid-6.1.0-9-amd64" "$work/vornenv.after" ||
  fail "save: saved_entry not in the environment block"
[ "$(stat -c %s "$work/vornenv.after")" = 1024 ] || fail "save: the block changed its size"
boot saved 'load_env
set default="$saved_entry"'
expect_status saved 6
expect_cmdline saved "/$mid/6.1.0-9-amd64/linux" "root=/dev/ram0 console=ttyS0 quiet"
if grep -qF "can't find command" "$work/save.out"; then fail "save: a command is missing"; fi

# No snippet folder at all (nor /boot/loader/entries): no entries, no
# message, status 0.
cat >"$work/empty.cfg" <<'EOF'
blsentries
echo "empty import status $?"
exit 0
EOF
sh "${VORN_SOURCE_DIR:?}/scripts/mkdisk.sh" "$work/empty.img" "$work/b" \
  "$work/empty.cfg=/EFI/korvel/vorn.cfg"
status=0
timeout 120 "$emu" --timeout 100 --disk "$work/empty.img" "$build/vorn.efi" </dev/null \
  >"$work/empty.raw" 2>"$work/empty.err" || status=$?
sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/empty.raw" | tr -d '\r' >"$work/empty.out"
expect_status empty 0
grep -qxF "empty import status 0" "$work/empty.out" || fail "empty: import status not 0"
if grep -qF "error" "$work/empty.out"; then fail "empty: an error was shown"; fi

finish "Boot Loader Specification"
