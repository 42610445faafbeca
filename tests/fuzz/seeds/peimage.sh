#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The firmware image of the build (PE32+ with its "mods" section) and one
# module file.
set -eu
out=$1
[ -f "$VORN_BUILD_DIR/vorn.efi" ] && cp "$VORN_BUILD_DIR/vorn.efi" "$out/"
mod=$VORN_BUILD_DIR/x86_64-efi/version.mod
[ -f "$mod" ] && cp "$mod" "$out/"
exit 0
