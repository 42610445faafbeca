#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds vorn twice and runs every test:
#  - build-san: the hosted kernel, the modules and the tools with AddressSanitizer
#    and UndefinedBehaviorSanitizer; unit tests and hosted-runner tests run there;
#  - build: the firmware image; the few QEMU tests boot it on OVMF.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
sh "$top/scripts/deps.sh"
sh "$top/scripts/build.sh" "$top/build-san" -DVORN_SANITIZE=ON
sh "$top/scripts/build.sh" "$top/build"
status=0
( cd "$top/build-san" && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j "$jobs" -LE qemu ) || status=1
( cd "$top/build" && ctest --output-on-failure -L qemu ) || status=1
exit $status
