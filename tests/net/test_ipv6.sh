#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# IPv6 only: a card without a firmware boot takes its address by DHCPv6
# from dnsmasq, and files come by HTTP and TFTP over IPv6, by address and by
# a name that DNS answers with the server's IPv6 address.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=netns.sh
. "$(dirname "$0")/netns.sh"
net_rig_start vorn-ipv6

seq -f "line %05g over IPv6" 800 >"$srv/lines.txt"
net_dnsmasq
net_nginx

# show NAME DEVICE: the lines of the file that cat printed from DEVICE.
show() {
  sed -n "/^vorn> cat $1\\//,/^vorn> /p" "$work/v6.out" | sed '1d;$d' | grep -v '^$'
}
printf '%s\n' net_bootp6 net_ls_addr "cat (http,[$net_server6])/lines.txt" \
  "cat (tftp,$net_server6)/lines.txt" "cat (http,$net_name)/lines.txt" >"$work/v6.in"
net_emu v6 ",mac=52:54:00:ee:00:01" --eof-timeout 3
expect_status v6 3
grep -q '^snpnet0:dhcp6 52:54:00:ee:00:01 fd77:0:0:0:0:0:0:1[0-9a-f][0-9a-f]$' "$work/v6.out" ||
  fail "v6: no DHCPv6 address: $(grep -A3 'net_ls_addr' "$work/v6.out")"
for dev in "(http,\\[$net_server6\\])" "(tftp,$net_server6)" "(http,$net_name)"; do
  show "$dev" | cmp -s - "$srv/lines.txt" || fail "v6: $dev: the file arrived damaged"
done
[ "$(grep -c '^fd77::1[0-9a-f][0-9a-f] - - .*"GET /lines.txt HTTP/1.1" 200' "$work/access.log")" -eq 2 ] ||
  fail "v6: nginx did not serve both requests over IPv6"

finish "IPv6"
