# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Clients on a bridge, for the network benchmarks; sourced after tests/lib.sh
# and tests/net/netns.sh. The server namespace of the rig gets a bridge in
# place of its TAP device (same name, same addresses, so the rig's dnsmasq,
# atftpd and nginx serve it unchanged), and each client is a namespace of its
# own joined to that bridge by a veth pair. Inside a client namespace a small
# bridge of its own joins the veth end and the TAP device "vt0" that vorn-emu
# opens there; the client bridge may carry an address of its own so that the
# host's own clients (tftp, curl) run from the same namespace over the same
# link. Client namespaces are removed with the rig, also on failure.

# $work, $ns, $tap and the addresses come from netns.sh; $client is the
# caller's.
# shellcheck disable=SC2154,SC2034
bench_clients=""

# bench_rig_start TAG: net_rig_start TAG, then the TAP device replaced by a
# bridge, and a trap that also removes every client namespace.
bench_rig_start() {
  net_rig_start "$1"
  trap 'bench_rig_stop; rm -rf "$work"' EXIT
  ip -n "$ns" link del "$tap"
  ip -n "$ns" link add "$tap" type bridge forward_delay 0 stp_state 0 mcast_snooping 0
  ip -n "$ns" addr add "$net_server4/24" dev "$tap"
  ip -n "$ns" addr add "$net_server6/64" dev "$tap" nodad
  ip -n "$ns" link set "$tap" up
}

# bench_rig_stop: every client namespace (its processes stopped first), then
# the rig itself.
bench_rig_stop() {
  local c p
  for c in $bench_clients; do
    p=$(ip netns pids "$c" 2>/dev/null || true)
    # shellcheck disable=SC2086  # one pid a word
    [ -z "$p" ] || kill $p 2>/dev/null || true
  done
  sleep 0.2
  for c in $bench_clients; do
    p=$(ip netns pids "$c" 2>/dev/null || true)
    # shellcheck disable=SC2086
    [ -z "$p" ] || kill -9 $p 2>/dev/null || true
    ip netns del "$c" 2>/dev/null || true
  done
  bench_clients=""
  net_rig_stop
}

# bench_client N [ADDRESS/MASK]: makes client namespace N ($client, named
# $ns-cN) on the server's bridge, with the TAP device vt0 for
# vorn-emu and, when given, ADDRESS on the client's bridge for host clients.
bench_client() {
  local n=$1 c="$ns-c$1"
  # Recorded before it exists, so that a failure below still removes it.
  bench_clients="$bench_clients $c"
  client=$c
  ip netns add "$c"
  ip -n "$c" link set lo up
  ip -n "$ns" link add "vc$n" type veth peer name ve0 netns "$c"
  ip -n "$ns" link set "vc$n" master "$tap" up
  ip -n "$c" link add br0 type bridge forward_delay 0 stp_state 0 mcast_snooping 0
  ip -n "$c" tuntap add dev vt0 mode tap
  ip -n "$c" link set ve0 master br0 up
  ip -n "$c" link set vt0 master br0 up
  [ -z "${2:-}" ] || ip -n "$c" addr add "$2" dev br0
  ip -n "$c" link set br0 up
}

# bench_crc32 FILE: the file's CRC-32 as vorn-emu's hand-over report writes it
# (0x and eight lower-case hexadecimal digits).
bench_crc32() {
  python3 -c 'import sys, zlib
crc = 0
with open(sys.argv[1], "rb") as f:
    for chunk in iter(lambda: f.read(1 << 20), b""):
        crc = zlib.crc32(chunk, crc)
print("0x%08x" % crc)' "$1"
}

# bench_now: seconds since the epoch, with nanoseconds.
bench_now() {
  date +%s.%N
}

# bench_sub A B: A - B, three decimals.
bench_sub() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'
}

# bench_rate BYTES SECONDS: MiB/s, one decimal ("-" for no time).
bench_rate() {
  awk -v n="$1" -v s="$2" 'BEGIN { if (s <= 0) print "-"; else printf "%.1f", n / 1048576 / s }'
}
