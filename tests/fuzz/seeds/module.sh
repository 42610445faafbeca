#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Real module files from the build: a few of the firmware set and the
# loader-test modules.
set -eu
out=$1
for m in "$VORN_BUILD_DIR"/x86_64-efi/version.mod "$VORN_BUILD_DIR"/x86_64-efi/increment.mod \
         "$VORN_BUILD_DIR"/x86_64-efi/gptparts.mod "$VORN_BUILD_DIR"/x86_64-efi/fat.mod \
         "$VORN_BUILD_DIR"/testmods/dltest_base.mod "$VORN_BUILD_DIR"/testmods/dltest_user.mod; do
  [ -f "$m" ] && cp "$m" "$out/"
done
exit 0
