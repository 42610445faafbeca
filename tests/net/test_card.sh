#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The simulated network card and the test rig: a card marked as the boot
# device does the firmware's DHCP exchange with dnsmasq in the test's own
# namespace and hands the acknowledgement to the boot loader; a card on a
# missing TAP name or with bad options is a clear usage error.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=netns.sh
. "$(dirname "$0")/netns.sh"
net_rig_start vorn-card

net_dnsmasq
net_emu boot ",boot,mac=52:54:00:aa:bb:01" --eof-timeout 0.5
grep -q "network card 0: booted with address 10\.77\.0\.1[0-9][0-9]" "$work/boot.err" ||
  fail "boot: no DHCP address: $(tail -n 3 "$work/boot.err")"
grep -q "DHCPACK($tap) 10\.77\.0\.1[0-9][0-9] 52:54:00:aa:bb:01" "$work/dnsmasq.log" ||
  fail "boot: dnsmasq did not acknowledge the card's request"
grep -q "vendor class: PXEClient:Arch:00007" "$work/dnsmasq.log" ||
  fail "boot: the card did not ask as a PXE client"

# Bad card options end before anything runs.
for bad in "tap:" "tap:x,mac=01:00:00:00:00:01" "tap:x,loss=2" "tap:x,color=red" "eth0"; do
  status=0
  "$build/vorn-emu" --net "$bad" "$build/vorn.efi" </dev/null >/dev/null 2>"$work/bad.err" ||
    status=$?
  if [ "$status" -ne 2 ] || ! grep -q -- "--net" "$work/bad.err"; then
    fail "--net $bad: status $status, $(head -n 1 "$work/bad.err")"
  fi
done
# A TAP device that cannot be opened (the name is taken by another kind of
# device) is a clear error naming it.
status=0
net_exec "$build/vorn-emu" --net tap:lo "$build/vorn.efi" </dev/null >/dev/null \
  2>"$work/lo.err" || status=$?
if [ "$status" -ne 2 ] || ! grep -q "TAP device lo" "$work/lo.err"; then
  fail "tap:lo: status $status, $(head -n 1 "$work/lo.err")"
fi

finish "network card"
