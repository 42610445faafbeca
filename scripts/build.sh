#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Configures and builds one build folder: scripts/build.sh [DIR [cmake options...]]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
[ $# -gt 0 ] && shift
cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
ninja -C "$dir"
