#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs what is missing, builds vorn and boots the demo image on OVMF in QEMU
# with the serial console on this terminal (leave QEMU with Ctrl-a x).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
sh "$top/scripts/deps.sh"
sh "$top/scripts/build.sh" "$top/build"
exec sh "$top/scripts/qemu-boot.sh" "$top/build"
