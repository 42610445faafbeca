# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Shared by the package tests, which source it: build_deb SRC OUTDIR builds
# the Debian package of the committed tree of SRC (git archive HEAD: work in
# progress in the checkout stays out) with dpkg-buildpackage under OUTDIR and
# prints the .deb's path; the build's output is in OUTDIR/build.log.
build_deb() {
  local src=$1 out=$2 status=0
  mkdir -p "$out/src"
  git -C "$src" archive --format=tar HEAD | tar -xf - -C "$out/src"
  (cd "$out/src" && DEB_BUILD_OPTIONS="parallel=8 nocheck" timeout 540 dpkg-buildpackage -us -uc -b) \
    >"$out/build.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 30 "$out/build.log" >&2
    echo "build_deb: dpkg-buildpackage: status $status" >&2
    return 1
  fi
  ls "$out"/vorn_*_amd64.deb
}
