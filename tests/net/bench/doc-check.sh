#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the server configurations of docs/netboot.md as they stand there
# (dnsmasq for PXE, dnsmasq and nginx for HTTP boot, the menu, the image made
# with `vorn-mkimage -p ''`) in a network namespace of its own, with only the
# interface and the served folder replaced, and boots vorn-emu from them:
# the configuration must come from the boot server (for PXE also the file
# for this machine's MAC address) and Debian's kernel must be handed over
# with the initrd intact. As root:  tests/net/bench/doc-check.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
build=$(cd "${1:?usage: doc-check.sh BUILD_DIR}" && pwd)
doc="$top/docs/netboot.md"
# shellcheck source-path=SCRIPTDIR source=../../lib.sh
. "$top/tests/lib.sh"
# shellcheck source-path=SCRIPTDIR source=../netns.sh
. "$top/tests/net/netns.sh"
# shellcheck source-path=SCRIPTDIR source=rig.sh
. "$here/rig.sh"
# shellcheck source-path=SCRIPTDIR source=../../linux/kernel.sh
. "$top/tests/linux/kernel.sh"
vmlinuz=$(debian_kernel "$build/linux-cache")

# block NAME: the fenced block of the guide whose first line is "# NAME",
# with the rig's interface and folder for eth1 and /srv/tftp.
block() {
  awk -v want="# $1" '
    /^```/ { if (inside) { inside = 0; if (found) exit } else { inside = 1; first = 1 } next }
    inside && first { first = 0; if ($0 == want) found = 1 }
    inside && found { print }
  ' "$doc" | sed -e "s|\\beth1\\b|$tap|g" -e "s|/srv/tftp|$srv|g"
}

net_rig_start vorn-doc
for name in /etc/dnsmasq.d/vorn-pxe.conf /etc/dnsmasq.d/vorn-http.conf \
  /etc/nginx/sites-enabled/vorn /srv/tftp/vorn/vorn.cfg; do
  [ -n "$(block "$name")" ] || { echo "FAIL: no block $name in the guide" >&2; exit 1; }
done

# The tree of the guide.
mkdir -p "$srv/vorn/x86_64-efi"
"$build/vorn-mkimage" -o "$srv/vorn/vorn.efi" -p '' -d "$build/x86_64-efi"
cp "$build"/x86_64-efi/*.mod "$build"/x86_64-efi/*.lst "$srv/vorn/x86_64-efi/"
cp "$vmlinuz" "$srv/vmlinuz"
head -c 3000004 /dev/urandom >"$srv/initrd.img"
block /srv/tftp/vorn/vorn.cfg >"$srv/vorn/vorn.cfg"
size=$(stat -c %s "$srv/initrd.img")
crc=$(bench_crc32 "$srv/initrd.img")

# dnsmasq with one of the guide's files and what a test run adds (foreground,
# logs, leases in the scratch folder).
doc_dnsmasq() {
  net_exec dnsmasq --keep-in-foreground --user=root --group=root --conf-file="$work/$1" \
    --log-dhcp --log-facility="$work/dnsmasq.log" --pid-file="$work/dnsmasq.pid" \
    --dhcp-leasefile="$work/dnsmasq.leases" &
  dns_pid=$!
  net_pids="$net_pids $dns_pid"
  net_wait_port 67 udp
}

# boot NAME MAC: the image of the tree booted by DHCP, keys from NAME.in.
boot() {
  status=0
  net_exec timeout 100 "$build/vorn-emu" --timeout 90 --eof-timeout 10 \
    --net "tap:$tap,boot,mac=$2" "$srv/vorn/vorn.efi" <"$work/$1.in" \
    >"$work/$1.raw" 2>"$work/$1.err" || status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/$1.raw" | tr -d '\r' >"$work/$1.out"
}

# handed NAME: the run handed the kernel over with the initrd intact.
handed() {
  expect_status "$1" 6
  r=$(python3 "$here/handover.py" "$work/$1.err" "$size" "$crc") || fail "$1: $r"
}

# PXE: the first entry after the menu's time-out; then a machine whose own
# file (found by its MAC address) chooses the second.
block /etc/dnsmasq.d/vorn-pxe.conf >"$work/pxe.conf"
doc_dnsmasq pxe.conf
mkdir -p "$work/nginx"
{
  echo "user root; daemon off; worker_processes 1; pid $work/nginx/nginx.pid;"
  echo "error_log $work/nginx/error.log; events { worker_connections 64; }"
  echo "http { access_log $work/access.log; client_body_temp_path $work/nginx/body;"
  echo "  default_type application/octet-stream;"
  block /etc/nginx/sites-enabled/vorn | cat
  echo "}"
} >"$work/nginx/nginx.conf"
net_exec nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
net_pids="$net_pids $!"
net_wait_port 80

: >"$work/pxe-tftp.in"
boot pxe-tftp 52:54:00:dc:00:01
handed pxe-tftp
grep -q "sent $srv/vorn/vorn.cfg to" "$work/dnsmasq.log" || fail "pxe: vorn.cfg not read by TFTP"
grep -q "sent $srv/initrd.img to" "$work/dnsmasq.log" || fail "pxe: the initrd did not come by TFTP"
grep -q "vorn.cfg-01-52-54-00-dc-00-01 not found" "$work/dnsmasq.log" ||
  fail "pxe: the machine's own file was not asked for"

# shellcheck disable=SC2016  # the loader expands $fw_path
printf 'set default=1\nsource $fw_path/vorn.cfg\n' >"$srv/vorn/vorn.cfg-01-52-54-00-dc-00-02"
: >"$work/pxe-http.in"
boot pxe-http 52:54:00:dc:00:02
handed pxe-http
grep -q "sent $srv/vorn/vorn.cfg-01-52-54-00-dc-00-02 to" "$work/dnsmasq.log" ||
  fail "pxe: the machine's own file was not read"
grep -q '"GET /initrd.img HTTP/1.1" 200' "$work/access.log" ||
  fail "pxe: the initrd did not come by HTTP"
rm -f "$srv/vorn/vorn.cfg-01-52-54-00-dc-00-02"

# HTTP boot: the runner's firmware says "PXEClient", so here the answer goes
# to every client instead of to HTTP boot clients only; the menu's second
# entry is chosen with the cursor key.
# (ip netns exec does not always leave dnsmasq as our child: its pid file
# names it.)
kill "$(cat "$work/dnsmasq.pid")" "$dns_pid" 2>/dev/null || true
for _ in $(seq 50); do
  net_exec ss -H -uln "sport = :67 or sport = :53 or sport = :69" | grep -q . || break
  sleep 0.1
done
block /etc/dnsmasq.d/vorn-http.conf | sed 's/tag:efihttp,//' >"$work/http.conf"
doc_dnsmasq http.conf
: >"$work/access.log"
# The machine's view of the answer first: the URL comes in option 67 (where
# dnsmasq puts it for a client that asks for that option) and must give the
# boot location.
# shellcheck disable=SC2016  # the loader expands the variables
printf 'echo "fw_path=$fw_path root=$root file=$net_snpnet0_boot_file"\n' >"$work/http-vars.in"
boot http-vars 52:54:00:dc:00:03
grep -q '^fw_path= root= ' "$work/http-vars.out" &&
  fail "http: the HTTPClient answer gave no boot location: $(cat "$work/http-vars.out")"
printf '\033[B\n' >"$work/http.in"
boot http 52:54:00:dc:00:04
handed http
grep -q '"GET /vorn/vorn.cfg HTTP/1.1" 200' "$work/access.log" ||
  fail "http: vorn.cfg not read by HTTP"
grep -q '"GET /initrd.img HTTP/1.1" 200' "$work/access.log" ||
  fail "http: the initrd did not come by HTTP"
grep -q "linux command line: BOOT_IMAGE=(http)/vmlinuz" "$work/http.err" ||
  fail "http: not the HTTP entry: $(grep 'command line' "$work/http.err")"

finish "network boot guide"
