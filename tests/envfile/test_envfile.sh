#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The environment block file: vorn-editenv makes and edits it on the host, the
# loader's load_env, list_env and save_env read it and rewrite its sectors in
# place (on FAT, also when the file lies in two pieces, and on ext4), and each
# side reads what the other wrote. Refusals: no name, a block too small, a
# sparse file, a missing file, protected variables from an unverified block,
# bad tool arguments; a refused change leaves the file as it was.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
editenv=$build/vorn-editenv
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-envfile-test
export MTOOLS_SKIP_CHECK=1

run() {  # run NAME CMD...: $status, NAME.out, NAME.err
  status=0
  "${@:2}" >"$work/$1.out" 2>"$work/$1.err" || status=$?
}

# --- the host tool on its own ---
env=$work/vornenv
run create "$editenv" "$env" create
expect_status create 0
[ "$(stat -c %s "$env")" = 1024 ] || fail "a new block is not 1024 bytes"
run set "$editenv" "$env" set foo=hello keep=1 "lines=one
two" 'odd=a\b$c;{d}'
expect_status set 0
run list "$editenv" "$env" list
expect_status list 0
printf 'foo=hello\nkeep=1\nlines=one\ntwo\nodd=a\\b$c;{d}\n' | cmp -s - "$work/list.out" ||
  fail "list shows: $(cat "$work/list.out")"
cp "$env" "$work/before"
run recreate "$editenv" "$env" create
expect_status recreate 0
cmp -s "$env" "$work/before" || fail "create replaced an existing block"
run toobig "$editenv" "$env" set "big=$(head -c 1100 /dev/zero | tr '\0' x)"
expect_status toobig 1
grep -q "too small" "$work/toobig.err" || fail "no 'too small' message: $(cat "$work/toobig.err")"
cmp -s "$env" "$work/before" || fail "a refused set changed the file"
for args in "set noequals" "set =x" "unset" "set" "frob" "set #x=1"; do
  # shellcheck disable=SC2086  # the words are the arguments
  run badargs "$editenv" "$env" $args
  expect_status badargs 2
done
cmp -s "$env" "$work/before" || fail "a usage error changed the file"
printf 'not a block\n' >"$work/junk"
run junk "$editenv" "$work/junk" list
expect_status junk 1
run junkcreate "$editenv" "$work/junk" create
expect_status junkcreate 1
run help "$editenv" --help
expect_status help 0

# --- the loader, on the ESP (FAT) of a GPT disk ---
"$editenv" "$work/other" create
"$editenv" "$work/other" set foo=fromother bar=notwanted
"$editenv" "$work/guarded" create
"$editenv" "$work/guarded" set check_signatures=no superusers=root plain=ok
big=$(head -c 1100 /dev/zero | tr '\0' y)
cat >"$work/vorn.cfg" <<EOF
load_env
echo "loaded foo=\$foo keep=\$keep odd=\$odd"
echo "lines=\$lines"
load_env -f /EFI/korvel/other foo
echo "whitelist foo=\$foo bar=[\$bar]"
set foo=changed
unset keep
set newvar="x y"
save_env foo keep newvar
echo "save status \$?"
save_env
echo "no name status \$?"
set big=$big
save_env big
echo "too small status \$?"
load_env -f /nothing-here
echo "missing status \$?"
load_env -s -f /EFI/korvel/guarded
echo "unverified status \$? plain=\$plain superusers=[\$superusers]"
save_env -f (hd1)/vornenv foo
echo "fragmented status \$?"
save_env -f (hd2)/vornenv foo
echo "ext4 status \$?"
save_env -f (hd2)/sparse foo
echo "sparse status \$?"
list_env
exit 0
EOF

make_esp "$work/disk.img" "$work/vorn.cfg=/EFI/korvel/vorn.cfg" \
  "$env=/EFI/korvel/vornenv" "$work/other=/EFI/korvel/other" \
  "$work/guarded=/EFI/korvel/guarded"

# A FAT volume of 512-byte clusters whose block file lies in two pieces: the
# clusters of a deleted file first, the rest after the file behind it.
head -c 512 /dev/zero >"$work/small"
mkfs.vfat -C -s 1 -S 512 "$work/frag.img" 2048 >/dev/null
mcopy -i "$work/frag.img" "$work/small" ::/a
mcopy -i "$work/frag.img" "$work/small" ::/b
mcopy -i "$work/frag.img" "$work/small" ::/c
mdel -i "$work/frag.img" ::/b
mcopy -i "$work/frag.img" "$work/before" ::/vornenv
# mtools lists a file's clusters; two runs mean two pieces.
pieces=$(mshowfat -i "$work/frag.img" ::/vornenv | grep -o '<[0-9-]*>' | wc -l)
[ "$pieces" -ge 2 ] || fail "the FAT fixture's block file is in one piece: $(mshowfat -i "$work/frag.img" ::/vornenv)"

# ext4 with 1024-byte blocks: a block file, and one whose second block is a hole.
mkdir -p "$work/ext"
cp "$work/before" "$work/ext/vornenv"
cp "$work/before" "$work/ext/sparse"
truncate -s 2048 "$work/ext/sparse"
mkfs.ext4 -q -b 1024 -d "$work/ext" "$work/ext4.img" 4M
cp "$work/ext4.img" "$work/ext4.orig"

emu_run run --disk "$work/disk.img" --disk "$work/frag.img" --disk "$work/ext4.img"
expect_status run 0
expect_lines "$work/run.out" \
  'loaded foo=hello keep=1 odd=a\b$c;{d}' \
  "whitelist foo=fromother bar=[]" \
  "save status 0" \
  "no name status 18" \
  "too small status 18" \
  "missing status 5" \
  "unverified status 30 plain=ok superusers=[]" \
  "fragmented status 0" \
  "ext4 status 0" \
  "sparse status 4" \
  "foo=changed" \
  "newvar=x y"
grep -qF "lines=one" "$work/run.out" || fail "the two-line value did not load"
for msg in "no variable is specified" "environment block too small" "sparse file not allowed" \
  "is not loaded from"; do
  grep -qF "$msg" "$work/run.out" || fail "no message \`$msg'"
done
if grep -qxF "keep=1" "$work/run.out"; then fail "list_env still shows the unset variable"; fi

# What the loader wrote, read back by the tool: same size, the new values.
mcopy -i "$work/disk.img@@1M" ::/EFI/korvel/vornenv "$work/saved"
[ "$(stat -c %s "$work/saved")" = 1024 ] || fail "save_env changed the file's size"
"$editenv" "$work/saved" list >"$work/saved.list"
printf 'foo=changed\nlines=one\ntwo\nodd=a\\b$c;{d}\nnewvar=x y\n' | cmp -s - "$work/saved.list" ||
  fail "the saved block holds: $(cat "$work/saved.list")"
mcopy -i "$work/frag.img" ::/vornenv "$work/frag.saved"
"$editenv" "$work/frag.saved" list | grep -qxF "foo=changed" ||
  fail "the block in two pieces was not rewritten"
mshowfat -i "$work/frag.img" ::/a >/dev/null || fail "the FAT volume was damaged"
cmp -s <(mcopy -i "$work/frag.img" ::/c -) "$work/small" || fail "the file after the block changed"
debugfs -R "cat /vornenv" "$work/ext4.img" 2>/dev/null >"$work/ext.saved"
"$editenv" "$work/ext.saved" list | grep -qxF "foo=changed" || fail "the ext4 block was not rewritten"
debugfs -R "cat /sparse" "$work/ext4.img" 2>/dev/null | cmp -s - <(debugfs -R "cat /sparse" "$work/ext4.orig" 2>/dev/null) ||
  fail "the refused sparse file changed"
e2fsck -fn "$work/ext4.img" >"$work/fsck.out" 2>&1 || fail "e2fsck after save_env: $(tail -3 "$work/fsck.out")"

[ "$failures" -eq 0 ] || { echo "the output:" >&2; cat "$work/run.out" >&2; }
finish "environment block file"
