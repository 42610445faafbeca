#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Network boot benchmarks on the hosted runner, over a link between network
# namespaces that the script makes (and always removes): a server namespace
# with dnsmasq (DHCP, TFTP), atftpd (TFTP on port 6969) and nginx (HTTP) on a
# bridge, and client namespaces joined to that bridge by veth pairs.
#
# Download: one file (64 MiB by default) fetched by the boot loader on
# vorn-emu's network card (the Linux loader's initrd command, whose hand-over
# report gives the size and CRC-32 the file arrived with) and, from the same
# client namespace over the same link, by the host's own clients: tftp-hpa's
# tftp (RFC 1350: 512-byte blocks, lockstep), atftp with blksize 1468 without
# and with windowsize 16, atftp with blksize 1024 and windowsize 16 (the
# options the boot loader asks for), and curl. Every copy is checked intact.
# The boot loader's time is the run's time less that of a run that does the
# same (DHCP, the configuration lookup, the kernel by HTTP, the hand-over) but
# loads no initrd; the ratios are the boot loader's time over the reference
# client's against the same server.
#
# Load: many clients, each vorn-emu in a namespace of its own, boot at once
# from the one dnsmasq and the one nginx (or dnsmasq's TFTP): DHCP, the
# configuration from the boot server, then the kernel and an initrd, every
# client's kernel and initrd checked in its hand-over dump. Printed: the total
# time, each client's time (fastest, median, slowest) and the servers'
# throughput (the bytes of every kernel and initrd over the total time).
#
#   scripts/bench-net.sh [OPTION]... [BUILD_DIR]
#     --size MIB        the download's size (default 64)
#     --repeat N        each download N times, the fastest kept (default 1)
#     --clients N       clients of the load test, 1 to 90 (default 20)
#     --time-limit S    the load test's bound in seconds (default 300)
#     --proto P         http or tftp: how the load test's clients fetch the
#                       kernel and initrd (default http)
#     --initrd MIB      the load test's initrd size (default 16)
#     --only PART       download or load (default both)
# Needs root (namespaces), dnsmasq, atftpd, nginx, tftp-hpa, atftp and curl.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
size=64 repeat=1 clients=20 limit=300 proto=http rd_mib=16 only=""
usage() {
  sed -n '/^#   scripts/,/^# Needs/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
number() {  # NAME VALUE MIN MAX
  case $2 in '' | *[!0-9]*) echo "bench-net: $1 needs a number, not \`$2'" >&2; exit 2 ;; esac
  if [ "$2" -lt "$3" ] || [ "$2" -gt "$4" ]; then
    echo "bench-net: $1 must be from $3 to $4" >&2
    exit 2
  fi
}
while [ $# -gt 0 ]; do
  case $1 in
    --size) number "$1" "${2:-}" 1 1024; size=$2; shift 2 ;;
    --repeat) number "$1" "${2:-}" 1 20; repeat=$2; shift 2 ;;
    --clients) number "$1" "${2:-}" 1 90; clients=$2; shift 2 ;;
    --time-limit) number "$1" "${2:-}" 10 3600; limit=$2; shift 2 ;;
    --initrd) number "$1" "${2:-}" 1 256; rd_mib=$2; shift 2 ;;
    --proto)
      case ${2:-} in http | tftp) proto=$2 ;; *) usage ;; esac
      shift 2
      ;;
    --only)
      case ${2:-} in download | load) only=$2 ;; *) usage ;; esac
      shift 2
      ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || usage
build=$(cd "${1:-$top/build}" && pwd)
if [ ! -x "$build/vorn-emu" ] || [ ! -e "$build/vorn.efi" ]; then
  echo "bench-net: no vorn-emu and vorn.efi in $build" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "bench-net: namespaces need root" >&2; exit 2; }
for tool in dnsmasq atftpd nginx tftp atftp curl; do
  command -v "$tool" >/dev/null ||
    { echo "bench-net: $tool is missing (scripts/deps.sh installs it)" >&2; exit 2; }
done

# shellcheck source-path=SCRIPTDIR source=../tests/lib.sh
. "$top/tests/lib.sh"
# shellcheck source-path=SCRIPTDIR source=../tests/net/netns.sh
. "$top/tests/net/netns.sh"
# shellcheck source-path=SCRIPTDIR source=../tests/net/bench/rig.sh
. "$top/tests/net/bench/rig.sh"
# shellcheck source-path=SCRIPTDIR source=../tests/linux/kernel.sh
. "$top/tests/linux/kernel.sh"
vmlinuz=$(debian_kernel "$build/linux-cache")
check="$top/tests/net/bench/handover.py"

bench_rig_start vorn-bnet
cp "$vmlinuz" "$srv/vmlinuz"
mkdir -p "$srv/vorn"
# dnsmasq pings each address before it offers it and holds DHCP while it waits
# (seconds, for an address nobody has); tens of clients discovering at once
# then wait longer than the runner's firmware does (8 tries, 1 s apart), so
# the check is off, as on a boot server for a room full of machines.
net_dnsmasq --dhcp-boot=vorn/vorn.efi --tftp-max=200 --quiet-tftp --no-ping
net_atftpd 6969
net_nginx
macs=0  # every run is another machine: its own MAC, lease and connections

# vorn_run NAME NS LIMIT [RUNNER OPTION]...: vorn-emu booting by DHCP on the
# TAP device vt0 of namespace NS, input from $work/NAME.in (or none), at most
# LIMIT seconds; $status, $work/NAME.err, $work/NAME.out.
vorn_run() {
  local name=$1 cns=$2 lim=$3 in=/dev/null
  shift 3
  [ -e "$work/$name.in" ] && in="$work/$name.in"
  macs=$((macs + 1))
  status=0
  ip netns exec "$cns" timeout "$((lim + 10))" "$build/vorn-emu" --timeout "$lim" \
    --net "tap:vt0,boot,mac=52:54:00:b2:$(printf '%02x:%02x' $((macs / 256)) $((macs % 256)))" \
    "$@" "$build/vorn.efi" <"$in" >"$work/$name.raw" 2>"$work/$name.err" || status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/$name.raw" | tr -d '\r' >"$work/$name.out"
  rm -f "$work/$name.raw"
}

# best NAME CMD...: runs CMD $repeat times, keeps the fastest wall time in
# $secs; a failing run ends the benchmark.
best() {
  local name=$1 i t0 t1 t
  shift
  secs=""
  for i in $(seq "$repeat"); do
    t0=$(bench_now)
    "$@" || { echo "bench-net: $name failed" >&2; exit 1; }
    t1=$(bench_now)
    t=$(bench_sub "$t1" "$t0")
    if [ -z "$secs" ] || awk -v a="$t" -v b="$secs" 'BEGIN { exit !(a < b) }'; then
      secs=$t
    fi
  done
}

download() {
  local bytes=$((size * 1024 * 1024)) crc c out
  head -c "$bytes" /dev/urandom >"$srv/big.img"
  crc=$(bench_crc32 "$srv/big.img")
  bench_client 0 10.77.0.2/24
  c=$client
  out="$work/copy.img"

  # The host's clients, each copy compared with the file.
  host_get() {  # NAME CMD...
    rm -f "$out"
    ip netns exec "$c" "${@:2}" >"$work/$1.log" 2>&1 || { cat "$work/$1.log" >&2; return 1; }
    cmp -s "$out" "$srv/big.img" || { echo "bench-net: $1: the copy differs" >&2; return 1; }
  }
  declare -gA host
  best hpa-dnsmasq host_get hpa-dnsmasq tftp -m binary "$net_server4" -c get big.img "$out"
  host[hpa_dnsmasq]=$secs
  best hpa-atftpd host_get hpa-atftpd tftp -m binary "$net_server4" 6969 -c get big.img "$out"
  host[hpa_atftpd]=$secs
  for srvname in dnsmasq atftpd; do
    port=69
    [ "$srvname" = atftpd ] && port=6969
    best "atftp-1468-$srvname" host_get atftp atftp --option "blksize 1468" -g -r big.img -l "$out" \
      "$net_server4" "$port"
    host[a1468_$srvname]=$secs
    best "atftp-1468w-$srvname" host_get atftp atftp --option "blksize 1468" --option "windowsize 16" \
      -g -r big.img -l "$out" "$net_server4" "$port"
    host[a1468w_$srvname]=$secs
    best "atftp-1024w-$srvname" host_get atftp atftp --option "blksize 1024" --option "windowsize 16" \
      -g -r big.img -l "$out" "$net_server4" "$port"
    host[a1024w_$srvname]=$secs
  done
  best curl host_get curl curl -sS -o "$out" "http://$net_server4/big.img"
  host[curl]=$secs
  rm -f "$out"

  # The boot loader: the same boot with and without the initrd.
  vorn_get() {  # NAME INITRD-LINE
    printf 'set debug=tftp\nlinux (http)/vmlinuz bench=%s\n%bboot\n' "$1" "$2" >"$work/$1.in"
    vorn_run "$1" "$c" 600 --eof-timeout 30
    [ "$status" -eq 6 ] || { echo "bench-net: $1: exit status $status: $(tail -n 3 "$work/$1.err")" >&2; return 1; }
    if [ -n "$2" ]; then
      python3 "$check" "$work/$1.err" "$bytes" "$crc" >"$work/$1.check" ||
        { echo "bench-net: $1: $(cat "$work/$1.check")" >&2; return 1; }
    fi
  }
  declare -gA vorn
  best vorn-base vorn_get base ""
  vorn[base]=$secs
  best vorn-dnsmasq vorn_get dnsmasq 'initrd (tftp)/big.img\n'
  vorn[dnsmasq]=$(bench_sub "$secs" "${vorn[base]}")
  opt_dnsmasq=$(grep -o 'options: blksize [0-9]*, windowsize [0-9]*' "$work/dnsmasq.out" | head -n 1)
  best vorn-atftpd vorn_get atftpd "initrd (tftp,$net_server4:6969)/big.img\\n"
  vorn[atftpd]=$(bench_sub "$secs" "${vorn[base]}")
  opt_atftpd=$(grep -o 'options: blksize [0-9]*, windowsize [0-9]*' "$work/atftpd.out" | head -n 1)
  best vorn-http vorn_get http 'initrd (http)/big.img\n'
  vorn[http]=$(bench_sub "$secs" "${vorn[base]}")

  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b <= 0) print "-"; else printf "%.2f", a / b }'; }
  line() {  # LABEL SECONDS [RATIO-OVER]
    local r=""
    [ -z "${3:-}" ] || r="  vorn/this $(ratio "$3" "$2")"
    printf '  %-46s %8.3f s %8s MiB/s%s\n' "$1" "$2" "$(bench_rate "$bytes" "$2")" "$r"
  }
  echo "download of $size MiB over the namespace link (best of $repeat; every copy intact)"
  echo " vorn-emu start-up, DHCP, configuration lookup, kernel by HTTP, hand-over: ${vorn[base]} s (subtracted below)"
  echo " TFTP from dnsmasq (it declines windowsize):"
  line "vorn (${opt_dnsmasq:-options not seen})" "${vorn[dnsmasq]}"
  line "tftp-hpa tftp (blksize 512, lockstep)" "${host[hpa_dnsmasq]}" "${vorn[dnsmasq]}"
  line "atftp blksize 1468" "${host[a1468_dnsmasq]}" "${vorn[dnsmasq]}"
  line "atftp blksize 1468 windowsize 16 (declined)" "${host[a1468w_dnsmasq]}" "${vorn[dnsmasq]}"
  line "atftp blksize 1024 windowsize 16 (declined)" "${host[a1024w_dnsmasq]}" "${vorn[dnsmasq]}"
  echo " TFTP from atftpd (it accepts windowsize):"
  line "vorn (${opt_atftpd:-options not seen})" "${vorn[atftpd]}"
  line "tftp-hpa tftp (blksize 512, lockstep)" "${host[hpa_atftpd]}" "${vorn[atftpd]}"
  line "atftp blksize 1468" "${host[a1468_atftpd]}" "${vorn[atftpd]}"
  line "atftp blksize 1468 windowsize 16" "${host[a1468w_atftpd]}" "${vorn[atftpd]}"
  line "atftp blksize 1024 windowsize 16" "${host[a1024w_atftpd]}" "${vorn[atftpd]}"
  echo " HTTP from nginx:"
  line "vorn" "${vorn[http]}"
  line "curl" "${host[curl]}" "${vorn[http]}"
  rm -f "$srv/big.img"
}

load() {
  local n i dev rd_bytes=$((rd_mib * 1024 * 1024)) crc t0 t1 total ok=0 kbytes
  head -c "$rd_bytes" /dev/urandom >"$srv/load.img"
  crc=$(bench_crc32 "$srv/load.img")
  dev="($proto)"
  # What every client finds on the boot server: its configuration, in the
  # boot file's folder, boots at once.
  cat >"$srv/vorn/vorn.cfg" <<EOF
set timeout=0
menuentry 'network load' {
  linux $dev/vmlinuz netboot=load
  initrd $dev/load.img
}
EOF
  for i in $(seq "$clients"); do
    bench_client "$i"
  done
  # The clients start together; each writes its own end time.
  local pids=""
  t0=$(bench_now)
  for i in $(seq "$clients"); do
    mkdir -p "$work/load$i"
    (
      st=0
      ip netns exec "$ns-c$i" timeout "$((limit + 10))" "$build/vorn-emu" --timeout "$limit" \
        --eof-timeout "$limit" --net "tap:vt0,boot,mac=52:54:00:b2:ff:$(printf %02x "$i")" \
        --handover-dump "$work/load$i" "$build/vorn.efi" </dev/null \
        >/dev/null 2>"$work/load$i.err" || st=$?
      echo "$st $(bench_now)" >"$work/load$i.end"
    ) &
    pids="$pids $!"
  done
  # shellcheck disable=SC2086  # one pid a word
  wait $pids
  t1=$(bench_now)
  total=$(bench_sub "$t1" "$t0")
  for i in $(seq "$clients"); do
    read -r st end <"$work/load$i.end"
    if [ "$st" -ne 6 ]; then
      echo "  client $i: exit status $st: $(tail -n 2 "$work/load$i.err" | tr '\n' ' ')" >&2
    elif r=$(python3 "$check" "$work/load$i.err" "$rd_bytes" "$crc" "$work/load$i" "$srv/vmlinuz"); then
      ok=$((ok + 1))
      bench_sub "$end" "$t0" >>"$work/load.times"
      echo >>"$work/load.times"
    else
      echo "  client $i: $r" >&2
    fi
    rm -rf "$work/load$i"
  done
  kbytes=$(stat -c %s "$srv/vmlinuz")
  n=$((ok * (kbytes + rd_bytes)))
  echo "load: $clients clients booting at once by DHCP, the configuration and kernel + $rd_mib MiB initrd by ${proto^^}"
  echo "  intact hand-overs: $ok of $clients (kernel and initrd checked)"
  printf '  total time: %s s; per client (s): %s\n' "$total" \
    "$(sort -n "$work/load.times" 2>/dev/null | awk '{ v[NR] = $1 } END { if (NR) printf "fastest %.3f, median %.3f, slowest %.3f", v[1], v[int((NR + 1) / 2)], v[NR]; else print "none" }')"
  echo "  served: $(awk -v n="$n" 'BEGIN { printf "%.1f", n / 1048576 }') MiB in kernels and initrds, $(bench_rate "$n" "$total") MiB/s"
  [ "$ok" -eq "$clients" ] || exit 1
}

[ "$only" = load ] || download
[ "$only" = download ] || load
