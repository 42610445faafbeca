#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The ISO 9660 driver through vorn-fstest on images that xorriso makes from the
# shared content tree (its full size: a few thousand entries in /many, a
# multi-megabyte file, deep nesting): Rock Ridge with Joliet as a CD-ROM and as
# a disk, Joliet alone, and plain names. Every directory is listed and compared
# with the tree; a representative set of files is proved byte-exact.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
fstest=$build/vorn-fstest
for tool in xorriso python3; do
  command -v $tool >/dev/null 2>&1 || { echo "SKIP: $tool is needed"; exit 0; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-iso9660-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
listed=0
compared=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run NAME ARG...: vorn-fstest ARG...; output in $work/NAME.out and NAME.err,
# exit status in $status.
run() {
  local name=$1
  shift
  status=0
  timeout 120 "$fstest" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null || status=$?
}

tree=$work/tree
python3 "$src/tests/fs/mktree.py" "$tree"
x="xorriso -as mkisofs"
$x -R -J -V VORN_ISO --modification-date=2024061512304500 -o "$work/rrj.iso" "$tree" \
  >/dev/null 2>&1
$x -J --norock -V JOLIET -o "$work/joliet.iso" "$tree" >/dev/null 2>&1
$x --norock -V PLAIN -o "$work/plain.iso" "$tree" >/dev/null 2>&1

# expected KIND: for every directory of the manifest that the image has, a
# line "INDEX<TAB>PATH" on standard output and the listing vorn-fstest should
# print in $work/expect-KIND-INDEX. KIND rr: every name; joliet: no links, no
# paths that xorriso leaves out of the Joliet tree (names in UTF-16 and a byte
# per "/" beyond 240 bytes), and names longer than Joliet holds left out of
# the comparison (they are checked apart).
expected() {
  python3 - "$tree.manifest.json" "$work" "$1" <<'PY'
import json, sys
man = json.load(open(sys.argv[1]))
work, kind = sys.argv[2], sys.argv[3]
def joliet_too_long(p):
    return sum(1 if c == "/" else 2 for c in p) > 240
entries = {}
for d in man["dirs"]:
    entries.setdefault(d, {})
def add(path, is_dir):
    if path == "/":
        return
    parent = path.rsplit("/", 1)[0] or "/"
    entries.setdefault(parent, {})[path.rsplit("/", 1)[1]] = is_dir
for d in man["dirs"]:
    add(d, True)
for f in man["files"]:
    add(f, False)
if kind == "rr":
    for l in man["symlinks"]:
        add(l, False)
for i, d in enumerate(sorted(man["dirs"])):
    if kind == "joliet" and joliet_too_long(d):
        continue
    names = ["./", "../"]
    for n, is_dir in entries[d].items():
        p = (d if d != "/" else "") + "/" + n
        if kind == "joliet" and (len(n) > 103 or joliet_too_long(p)):
            continue
        names.append(n + ("/" if is_dir else ""))
    with open(f"{work}/expect-{kind}-{i}", "w") as f:
        f.write("".join(n + "\n" for n in sorted(names)))
    print(f"{i}\t{d}")
PY
}

# check_listings KIND DEVICE-OPTION IMAGE DEVICE: every directory listed.
check_listings() {
  local kind=$1 opt=$2 img=$3 dev=$4 index dir
  while IFS=$'\t' read -r index dir; do
    run ls "$opt" "$img" ls "($dev)$dir"
    listed=$((listed + 1))
    if [ "$status" -ne 0 ]; then
      fail "ls ($dev)$dir on $(basename "$img"): status $status: $(cat "$work/ls.err")"
      continue
    fi
    if [ "$kind" = joliet ]; then
      grep -v '^long-name-' "$work/ls.out" | LC_ALL=C sort >"$work/ls.sorted"
    else
      LC_ALL=C sort "$work/ls.out" >"$work/ls.sorted"
    fi
    LC_ALL=C sort "$work/expect-$kind-$index" >"$work/ls.want"
    cmp -s "$work/ls.sorted" "$work/ls.want" ||
      fail "ls ($dev)$dir on $(basename "$img"): $(diff "$work/ls.want" "$work/ls.sorted" | head -5)"
  done < <(expected "$kind")
}

# The files proved byte-exact: every top-level file, /boot, /sizes, the deep
# file and every 250th entry of /many.
python3 - "$tree.manifest.json" >"$work/files" <<'PY'
import json, sys
files = sorted(json.load(open(sys.argv[1]))["files"])
many = [f for f in files if f.startswith("/many/")]
for f in files:
    if not f.startswith("/many/"):
        print(f)
for f in many[::250]:
    print(f)
PY

# check_files DEVICE-OPTION IMAGE DEVICE [joliet]
check_files() {
  local opt=$1 img=$2 dev=$3 kind=${4:-rr} f
  while IFS= read -r f; do
    if [ "$kind" = joliet ]; then
      [[ $f == /long-name-* ]] && continue
      python3 -c 'import sys; p = sys.argv[1]; sys.exit(sum(1 if c == "/" else 2 for c in p) > 240)' \
        "$f" || continue
    fi
    run cmp "$opt" "$img" cmp "($dev)$f" "$tree$f"
    compared=$((compared + 1))
    [ "$status" -eq 0 ] || fail "cmp ($dev)$f on $(basename "$img"): $(cat "$work/cmp.err")"
  done <"$work/files"
}

# Rock Ridge with Joliet: as a CD-ROM (2048-byte sectors) and as a disk.
check_listings rr --cdrom "$work/rrj.iso" cd0
check_listings rr --disk "$work/rrj.iso" hd0
check_files --cdrom "$work/rrj.iso" cd0
check_files --disk "$work/rrj.iso" hd0

# Symbolic links, relative and absolute, to a directory, dangling, in a circle.
for pair in "link-relative|hello.txt" "boot/link-up|hello.txt" \
  "link-absolute|boot/config.cfg" "link-dir/notes.txt|boot/loader-files/notes.txt"; do
  run link --cdrom "$work/rrj.iso" cmp "(cd0)/${pair%%|*}" "$tree/${pair##*|}"
  [ "$status" -eq 0 ] || fail "link ${pair%%|*}: $(cat "$work/link.err")"
done
run dangling --cdrom "$work/rrj.iso" cat "(cd0)/link-dangling"
[ "$status" -eq 1 ] && grep -q "not found" "$work/dangling.err" ||
  fail "dangling link: status $status: $(cat "$work/dangling.err")"
run loop --cdrom "$work/rrj.iso" cat "(cd0)/link-loop-a"
[ "$status" -eq 1 ] && grep -q "too deep nesting of symlinks" "$work/loop.err" ||
  fail "link loop: status $status: $(cat "$work/loop.err")"

# Joliet alone: exact UTF-16 names, no links.
check_listings joliet --disk "$work/joliet.iso" hd0
check_files --disk "$work/joliet.iso" hd0 joliet
run long --disk "$work/joliet.iso" ls "(hd0)/"
[ "$(grep -c '^long-name-x*\.txt$' "$work/long.out")" -eq 1 ] ||
  fail "joliet: the cut long name is not listed once: $(grep long "$work/long.out")"
run upper --disk "$work/joliet.iso" cat "(hd0)/HELLO.TXT"
[ "$status" -eq 1 ] || fail "joliet: /HELLO.TXT found though names are exact"

# Plain names: listed in lower case without the version, found in any case.
run plain --cdrom "$work/plain.iso" ls "(cd0)/"
for name in hello.txt empty big.bin boot/ many/ sizes/; do
  grep -qxF "$name" "$work/plain.out" || fail "plain: $name not listed"
done
for path in /HELLO.TXT /hello.txt /Boot/Config.Cfg:/boot/config.cfg /SIZES/S4097:/sizes/s4097; do
  iso=${path%%:*}
  host=${path##*:}
  [ "$host" = "$path" ] && host=$(echo "$iso" | tr 'A-Z' 'a-z')
  run plaincmp --cdrom "$work/plain.iso" cmp "(cd0)$iso" "$tree$host"
  [ "$status" -eq 0 ] || fail "plain: cmp $iso: $(cat "$work/plaincmp.err")"
done

# Four passes over the tree: each lists 20 directories or more.
[ "$listed" -ge 80 ] || fail "only $listed directories listed"
[ "$compared" -ge 80 ] || fail "only $compared files compared"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "iso9660: all checks passed ($listed listings, $compared files compared)"
