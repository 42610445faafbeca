#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Real firmware, two boots of one disk: the default that the first boot saves
# with save_env in the environment block file is the entry the second boot's
# menu starts; the file keeps its size.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-qemu-savedefault
export MTOOLS_SKIP_CHECK=1

"$build/vorn-editenv" "$work/vornenv" create
cat >"$work/vorn.cfg" <<'CFG'
load_env
set default="${saved_entry}"
set timeout=0
menuentry 'First' --id first {
  echo "ran first, saved_entry=[$saved_entry]"
  set saved_entry=second
  save_env saved_entry
  echo "save status $?"
  reboot
}
menuentry 'Second' --id second {
  echo "ran second, saved_entry=[$saved_entry]"
  reboot
}
CFG
make_esp "$work/disk.img" "$work/vorn.cfg=/EFI/korvel/vorn.cfg" \
  "$work/vornenv=/EFI/korvel/vornenv"
if ! timeout 300 python3 "$src/tests/qemu/savedefault.py" "$work" "$work/disk.img"; then
  for n in 1 2; do
    echo "--- serial log of boot $n (tail) ---"
    tail -c 2000 "$work/boot$n.log" 2>/dev/null | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' || true
  done
  exit 1
fi
mcopy -i "$work/disk.img@@1M" ::/EFI/korvel/vornenv "$work/saved"
[ "$(stat -c %s "$work/saved")" = 1024 ] || { echo "FAIL: the block changed size" >&2; exit 1; }
"$build/vorn-editenv" "$work/saved" list | grep -qxF "saved_entry=second" ||
  { echo "FAIL: the block does not hold saved_entry=second" >&2; exit 1; }
echo "all savedefault checks passed"
