#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The boot loader's own network stack against real servers (dnsmasq in the
# test's namespace) on the simulated firmware's network card: DHCP, then DNS,
# then a ping answered while the loader sleeps; DHCPv6; a static address and
# routes with every net_* command and its output; and DHCP and DNS again on a
# link that loses, doubles, reorders and cuts frames.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=netns.sh
. "$(dirname "$0")/netns.sh"

# The card driver turns the firmware's network card into the stack's card;
# a build without it has nothing to test here.
if [ ! -e "$build/x86_64-efi/snpnet.mod" ]; then
  echo "skipped: no snpnet module in this build"
  exit 0
fi
net_rig_start vorn-stack
# Router advertisements also offer the prefix for stateless autoconfiguration.
net_dnsmasq "--dhcp-range=::,constructor:$tap,ra-only,64"

mac=52:54:00:aa:bb:10
# The lines of NAME.out that match the extended regular expression RE.
has() { grep -qE -- "$2" "$work/$1.out" || fail "$1: no line matching \`$2'"; }
hasnt() { ! grep -qE -- "$2" "$work/$1.out" || fail "$1: unexpected \`$2'"; }

# DHCP, DNS, and a ping from the server side while the loader sleeps.
cat >"$work/dhcp.in" <<'EOF'
net_ls_cards
net_bootp
net_ls_addr
net_ls_routes
net_ls_dns
echo ip=$net_snpnet0_dhcp_ip next=$net_snpnet0_dhcp_next_server
net_get_dhcp_option - snpnet0:dhcp 51 number
net_get_dhcp_option lease snpnet0:dhcp 51 hex
echo lease=$lease
net_nslookup boot.vorn.test
net_nslookup no-such-name.vorn.test
net_nslookup boot.vorn.test 10.77.0.1
sleep 8
echo slept
EOF
# Pings the address the loader gets as soon as dnsmasq has leased it.
(
  for _ in $(seq 100); do
    a=$(awk -v m="$mac" '$2 == m { print $3 }' "$work/dnsmasq.leases" 2>/dev/null || true)
    [ -n "$a" ] && break
    sleep 0.1
  done
  if [ -n "$a" ]; then
    net_exec python3 - "$a" >"$work/ping.out" 2>&1 <<'PY' || true
# Three ICMP echo requests; prints how many were answered with their data.
import socket, struct, sys, time
def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
sock.settimeout(3)
got = 0
for seq in range(3):
    data = b"vorn ping %d" % seq
    msg = struct.pack("!BBHHH", 8, 0, 0, 0x1234, seq) + data
    msg = msg[:2] + struct.pack("!H", csum(msg)) + msg[4:]
    sock.sendto(msg, (sys.argv[1], 0))
    end = time.time() + 3
    while time.time() < end:
        try:
            pkt, _ = sock.recvfrom(2048)
        except socket.timeout:
            break
        icmp = pkt[(pkt[0] & 15) * 4:]
        if icmp[0] == 0 and struct.unpack("!HH", icmp[4:8]) == (0x1234, seq) and icmp[8:] == data:
            if csum(icmp) == 0:
                got += 1
            break
    time.sleep(0.3)
print("answered %d of 3" % got)
PY
  fi
) &
pinger=$!
net_emu dhcp ",mac=$mac" --eof-timeout 1
wait "$pinger" || true
has dhcp "^snpnet0 $mac$"
has dhcp "^snpnet0:dhcp $mac 10\.77\.0\.1[0-9][0-9]$"
has dhcp "^snpnet0:dhcp:local 10\.77\.0\.0/24 snpnet0:dhcp$"
has dhcp "^snpnet0:dhcp:default 0\.0\.0\.0/0 gw 10\.77\.0\.1$"
has dhcp "^10\.77\.0\.1 \(prefer ipv4\)$"
has dhcp "^ip=10\.77\.0\.1[0-9][0-9] next=10\.77\.0\.1$"
has dhcp "^3600$"
has dhcp "^lease=00000e10$"
has dhcp "^10\.77\.0\.1$"
has dhcp "no DNS record found"
has dhcp "^slept$"
hasnt dhcp "dhcp_tmp"
grep -q "DHCPACK($tap) 10\.77\.0\.1[0-9][0-9] $mac" "$work/dnsmasq.log" ||
  fail "dhcp: dnsmasq did not acknowledge"
grep -q "^answered 3 of 3$" "$work/ping.out" 2>/dev/null ||
  fail "ping: $(tail -n 2 "$work/ping.out" 2>/dev/null)"

# SLAAC and DHCPv6 (and the link-local address they start from), names over IPv6.
cat >"$work/dhcp6.in" <<'EOF'
net_ipv6_autoconf
net_bootp6
net_ls_addr
net_ls_routes
net_ls_dns
net_del_dns fd77::1
net_add_dns fd77::1 --only-ipv6
net_ls_dns
net_nslookup boot.vorn.test
EOF
net_emu dhcp6 ",mac=$mac"
has dhcp6 "^snpnet0:link $mac fe80:0:0:0:5054:ff:feaa:bb10$"
has dhcp6 "^snpnet0:slaac:0 $mac fd77:0:0:0:5054:ff:feaa:bb10$"
has dhcp6 "^snpnet0:dhcp6 $mac fd77:0:0:0:0:0:0:1[0-9a-f][0-9a-f]$"
has dhcp6 "^snpnet0:dhcp6 fd77:0:0:0:0:0:0:0/64 snpnet0:dhcp6$"
has dhcp6 "^snpnet0:ra:default6 0:0:0:0:0:0:0:0/0 gw fe80:"
has dhcp6 "^fd77:0:0:0:0:0:0:1 \(prefer ipv6\)$"
has dhcp6 "^fd77:0:0:0:0:0:0:1 \(only ipv6\)$"
has dhcp6 "^fd77:0:0:0:0:0:0:1$"
hasnt dhcp6 "^10\.77\.0\.1$"

# A static address, routes, and every command that manages them.
cat >"$work/static.in" <<'EOF'
net_add_addr lan snpnet0 10.77.0.50
net_add_addr
net_add_addr x nocard 10.1.1.1
net_add_addr x snpnet0 not_an_address
net_ls_addr
net_ls_routes
net_add_route far 192.168.9.0/24 gw 10.77.0.1
net_add_route near 10.77.0.0/24 lan
net_add_route bad 10.0.0.0/8 nosuchinterface
net_add_route bad 10.0.0.0/99 lan
net_ls_routes
net_add_dns 10.77.0.1
net_add_dns 10.77.0.1 --sometimes
net_ls_dns
net_nslookup boot.vorn.test
net_del_route near
net_del_route far
net_del_addr lan
net_del_addr lan
net_ls_addr
net_ls_routes
echo done
EOF
net_emu static ",mac=$mac"
has static "^lan $mac 10\.77\.0\.50$"
has static "^lan:local 10\.0\.0\.0/8 lan$"
has static "^far 192\.168\.9\.0/24 gw 10\.77\.0\.1$"
has static "^near 10\.77\.0\.0/24 lan$"
has static "three arguments expected"
has static "card not found"
has static "unresolvable address not_an_address"
has static "unrecognised network interface \`nosuchinterface'"
has static "unrecognised network address \`10\.0\.0\.0/99'"
has static "^10\.77\.0\.1 \(prefer ipv4\)$"
has static "invalid argument"
has static "^10\.77\.0\.1$"
has static "address not found"
has static "^done$"
# After the deletions nothing of it is listed any more.
tail -n 4 "$work/static.out" | grep -qE "^(lan|near|far)" &&
  fail "static: left over after deletion: $(tail -n 4 "$work/static.out")"

# DHCP and DNS on a bad link: a frame in ten lost, doubled, held back or
# cut short; the exchanges still complete.
cat >"$work/lossy.in" <<'EOF'
net_bootp
net_ls_addr
net_nslookup boot.vorn.test
EOF
net_emu lossy ",mac=$mac,loss=0.1,dup=0.1,reorder=0.1,truncate=0.1,seed=7"
has lossy "^snpnet0:dhcp $mac 10\.77\.0\.1[0-9][0-9]$"
has lossy "^10\.77\.0\.1$"

finish "network stack"
