#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The themed menu's drawing cost: builds picmenu_bench and the default theme
# in a build folder (default build-bench, configured without sanitizers) and
# runs it at 1920x1080, then at 1024x768, then at 1920x1080 on a screen
# without a frame buffer (blt-only: every swap goes through the firmware's
# Blt, which the simulated firmware does pixel by pixel). It prints the
# time of a full-screen redraw, of one highlight move and of one countdown
# tick (best and median of the runs), the pixels each copies to the screen
# and the ratio of the full redraw to the highlight move.
#   scripts/bench-graphics.sh [BUILD_DIR] [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bld=${1:-$top/build-bench}
runs=${2:-30}
if [ ! -f "$bld/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if grep -q '^VORN_SANITIZE:BOOL=ON' "$bld/CMakeCache.txt"; then
  echo "bench-graphics: $bld is a sanitizer build; the figures would mean nothing" >&2
  exit 2
fi
ninja -C "$bld" -j4 picmenu_bench theme_vorn >/dev/null
for run in 1920x1080:bgr 1024x768:bgr 1920x1080:blt-only; do
  VORN_BUILD_DIR=$bld VORN_SOURCE_DIR=$top "$bld/tests/bench/picmenu_bench" -n "$runs" \
    -s "${run%%:*}" -f "${run#*:}" "$bld/themes/vorn"
done
