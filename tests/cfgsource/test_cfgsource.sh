#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Other configuration files on the hosted runner: source and . run a file in
# the caller's context (its variables and entries stay), cfgsource as a level
# of its own (they do not), the extract_entries_ forms take only menu entries
# (commands without the extractor flag are refused there); a wrong argument count is an error.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-cfgsource-test

cat >"$work/inc.cfg" <<'EOF'
set fromfile=yes
echo "inc sees outer=$outer"
menuentry "From inc" --id inc { echo "picked inc"; exit 0 }
EOF
cat >"$work/level.cfg" <<'EOF'
set fromlevel=yes
echo "level sees outer=$outer"
EOF
cat >"$work/entries.cfg" <<'EOF'
set fromentries=yes
echo "echo ran in the extractor"
menuentry "Extracted" --id extracted { echo "picked extracted"; exit 0 }
EOF
cat >"$work/vorn.cfg" <<'EOF'
set outer=1
source /EFI/korvel/inc.cfg
echo "after source fromfile=$fromfile"
. /EFI/korvel/level.cfg
echo "after dot fromlevel=$fromlevel"
unset fromlevel
cfgsource /EFI/korvel/level.cfg
echo "after cfgsource fromlevel=[$fromlevel]"
extract_entries_source /EFI/korvel/entries.cfg
echo "after extract fromentries=[$fromentries]"
source a b
echo "two arguments status $?"
source
echo "no argument status $?"
set timeout=0
set default=extracted
EOF

make_esp "$work/disk.img" "$work/vorn.cfg=/EFI/korvel/vorn.cfg" \
  "$work/inc.cfg=/EFI/korvel/inc.cfg" "$work/level.cfg=/EFI/korvel/level.cfg" \
  "$work/entries.cfg=/EFI/korvel/entries.cfg"

emu_run run --disk "$work/disk.img"
expect_status run 0
expect_lines "$work/run.out" "inc sees outer=1" "after source fromfile=yes" "level sees outer=1" \
  "after dot fromlevel=yes" "after cfgsource fromlevel=[]" "after extract fromentries=[]" \
  "two arguments status 18" "no argument status 18" "picked extracted"
grep -qF "filename expected" "$work/run.out" || fail "no \`filename expected' message"
grep -qF "isn't allowed to execute in an extractor" "$work/run.out" ||
  fail "no message for a command refused in the extractor"
if grep -qF "echo ran in the extractor" "$work/run.out"; then fail "echo ran in the extractor"; fi
[ "$failures" -eq 0 ] || { echo "the output:" >&2; cat "$work/run.out" >&2; }
finish "configuration source"
