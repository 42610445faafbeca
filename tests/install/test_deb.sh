#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package: dpkg-buildpackage -us -uc -b builds it from a copy of
# the source tree; it holds the tools, the modules with their lists, the
# hooks, man pages, completion, theme and fonts; apt accepts it on this
# Debian system (simulated, nothing installed here); installed into a
# throwaway root with dpkg --root, its tools run from there.
set -euo pipefail
src=${VORN_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=deb.sh
. "$(dirname "$0")/deb.sh"
make_work vorn-deb-test
for tool in dpkg-buildpackage dh; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing (scripts/deps.sh installs debhelper)"; exit 0; }
done

deb=$(build_deb "$src" "$work") || { fail "the package was not built"; finish package; }

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/contents"
for f in /usr/sbin/vorn-install /usr/sbin/vorn-mkconfig /usr/bin/vorn-check /usr/bin/vorn-emu \
  /usr/bin/vorn-mkimage /usr/bin/vorn-mkrescue /usr/bin/vorn-editenv /usr/lib/vorn/vorn-lib.sh \
  /usr/lib/vorn/x86_64-efi/kernel.exec /usr/lib/vorn/x86_64-efi/normal.mod \
  /usr/lib/vorn/x86_64-efi/modules.lst /usr/lib/vorn/x86_64-efi/command.lst \
  /usr/lib/vorn/x86_64-efi/fs.lst /usr/lib/vorn/hosted/cfgcheck.mod /usr/lib/vorn/hosted/hostio.mod \
  /etc/default/vorn /etc/kernel/postinst.d/zz-vorn /etc/kernel/postrm.d/zz-vorn \
  /usr/lib/kernel/install.d/90-vorn.install /usr/share/man/man8/vorn-install.8.gz \
  /usr/share/man/man8/vorn-mkconfig.8.gz /usr/share/man/man1/vorn-check.1.gz \
  /usr/share/bash-completion/completions/vorn-install /usr/share/vorn/themes/vorn/theme.txt; do
  grep -qxF "$f" "$work/contents" || fail "the package lacks $f"
done
grep -q '\.pf2$' "$work/contents" || fail "the package has no font"
# Every module of the build's list, unstripped (the firmware loads them).
while read -r m; do
  grep -qxF "/usr/lib/vorn/x86_64-efi/$m.mod" "$work/contents" || fail "the package lacks $m.mod"
done <"$work/src/obj-x86_64-linux-gnu/x86_64-efi/modules.lst"
dpkg-deb -I "$deb" >"$work/info"
grep -q '^ Package: vorn$' "$work/info" || fail "no Package: vorn"
# /etc files are conffiles, so a user's settings survive upgrades.
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
grep -qxF /etc/default/vorn "$work/conffiles" || fail "/etc/default/vorn is not a conffile"

# apt takes it here, with the dependencies Debian 12 has (simulated).
status=0
apt-get install --simulate -q "$deb" >"$work/apt.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "apt-get install --simulate: $(tail -n 5 "$work/apt.out")"
grep -q '^Inst vorn ' "$work/apt.out" || fail "apt would not install vorn: $(tail -n 5 "$work/apt.out")"

# Installed into a root of its own, the tools find each other and the modules.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
status=0
dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb" >"$work/dpkg.out" 2>&1 ||
  status=$?
[ "$status" -eq 0 ] || fail "dpkg --root -i: $(tail -n 5 "$work/dpkg.out")"
printf 'set timeout=1\nmenuentry a { echo hi; }\n' >"$work/a.cfg"
status=0
"$root/usr/bin/vorn-check" --no-disks "$work/a.cfg" >"$work/check.out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the installed vorn-check: status $status: $(tail -n 3 "$work/check.out")"
printf 'frobnicate\n' >"$work/b.cfg"
status=0
"$root/usr/bin/vorn-check" --no-disks "$work/b.cfg" >"$work/check2.out" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the installed vorn-check accepted an unknown command"
for t in usr/sbin/vorn-install usr/sbin/vorn-mkconfig; do
  "$root/$t" --version >/dev/null 2>&1 || fail "$t --version failed"
done
VORN_SETTINGS_FILE=/nonexistent "$root/usr/sbin/vorn-install" --efi-directory="$work" --no-nvram \
  --boot-uuid=00000000-1111-2222-3333-444444444444 --disk=/dev/null --dry-run >"$work/dry.out" 2>&1 &&
  fail "the installed vorn-install accepted a filesystem it cannot find"
grep -q "cannot read the filesystem" "$work/dry.out" || fail "installed vorn-install: $(tail -n 3 "$work/dry.out")"

finish package
