#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Network boot on the hosted runner against real servers in the test's own
# namespace: the card boots by DHCP as a PXE client, snpnet configures the
# boot interface from that exchange, a name is looked up by DNS, and files
# come by TFTP (dnsmasq, with the window it agrees to) and HTTP (nginx):
# Debian's kernel and an initrd handed over intact (compared byte for byte),
# sizes that end on a block boundary, cat and ls on both kinds of device,
# and the servers' own errors for missing files.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=netns.sh
. "$(dirname "$0")/netns.sh"
# shellcheck source-path=SCRIPTDIR source=../linux/kernel.sh
. "$(dirname "$0")/../linux/kernel.sh"
vmlinuz=$(debian_kernel "$build/linux-cache")
net_rig_start vorn-download

cp "$vmlinuz" "$srv/vmlinuz"
echo "hello over the network" >"$srv/hello.txt"
head -c 3000001 /dev/urandom >"$srv/initrd.img"
head -c 1048576 /dev/urandom >"$srv/blocks.img"  # a multiple of every block size
mkdir -p "$srv/sub dir"
echo "spaced" >"$srv/sub dir/name.txt"
net_dnsmasq --dhcp-boot=vorn/vorn.efi
net_atftpd 6969
net_nginx

# boot NAME LINES: the runner booted by DHCP on the card, the lines typed at
# the rescue prompt (printf escapes), the hand-over dumped into $work/NAME.
# Each run is another machine (its own address and so its own TCP
# connections: the servers still hold the previous run's).
runs=0
boot() {
  local name=$1
  runs=$((runs + 1))
  printf '%b' "$2" >"$work/$name.in"
  mkdir -p "$work/$name"
  net_emu "$name" ",boot,mac=52:54:00:aa:bb:$(printf %02x "$runs")" --eof-timeout 3 \
    --handover-dump "$work/$name"
}

# expect_handover NAME INITRD: the run handed Debian's kernel over with the
# initrd INITRD, both intact.
expect_handover() {
  expect_status "$1" 6
  # The loader pads the initrd to 4 bytes.
  cmp -s -n "$(stat -c %s "$2")" "$work/$1/initrd.img" "$2" ||
    fail "$1: the initrd arrived damaged"
  grep -q "linux command line: .*netboot=$1" "$work/$1.err" ||
    fail "$1: no hand-over: $(tail -n 3 "$work/$1.err")"
}

# dnsmasq in lockstep, atftpd with a window.
boot tftp 'net_ls_addr\nset debug=tftp\nlinux (tftp)/vmlinuz netboot=tftp\ninitrd (tftp,10.77.0.1:6969)/initrd.img\nboot\n'
expect_handover tftp "$srv/initrd.img"
grep -q '^snpnet0 52:54:00:aa:bb:01 10\.77\.0\.1[0-9][0-9]$' "$work/tftp.out" ||
  fail "tftp: the boot interface is not configured from the DHCP acknowledgement"
grep -q 'options: blksize 1024, windowsize 1, tsize' "$work/tftp.out" ||
  fail "tftp: dnsmasq's lockstep transfer was not seen"
grep -q 'options: blksize 1024, windowsize 16, tsize 3000001' "$work/tftp.out" ||
  fail "tftp: atftpd's window was not used"
grep -q 'sent .*/srv/vmlinuz to 10\.77\.0\.1' "$work/dnsmasq.log" ||
  fail "tftp: dnsmasq did not send the kernel"

boot http 'linux (http)/vmlinuz netboot=http\ninitrd (http,boot.vorn.test)/blocks.img\nboot\n'
expect_handover http "$srv/blocks.img"
grep -q '"GET /blocks.img HTTP/1.1" 200 1048576 "-" "VORN 2.04"' "$work/access.log" ||
  fail "http: nginx did not serve the initrd by name"

boot mixed 'linux (http,10.77.0.1:80)/vmlinuz netboot=mixed\ninitrd (tftp,10.77.0.1)/blocks.img\nboot\n'
expect_handover mixed "$srv/blocks.img"

# Reading, listing and the servers' errors.
boot files 'cat (tftp)/hello.txt\ncat (http)/hello.txt\ncat "(http)/sub dir/name.txt"\nls (tftp)/\nls (http,[fd77::1])/\ncat (tftp)/missing.txt\ncat (http)/missing.txt\n'
expect_status files 3
[ "$(grep -c '^hello over the network$' "$work/files.out")" -eq 2 ] ||
  fail "files: cat did not show the file from both servers"
expect_lines "$work/files.out" "spaced"
tr '\n' ' ' <"$work/files.out" | grep -q "error: .*file .*missing.txt *not *found" ||
  fail "files: dnsmasq's error for a missing file is not shown"
grep -q "error: .*file \`/missing.txt' not found" "$work/files.out" ||
  fail "files: nginx's 404 is not shown"
grep -q '"GET /sub%20dir/name.txt HTTP/1.1" 200' "$work/access.log" ||
  fail "files: the space in the path was not encoded"

# The configuration lookup on the boot server: in the boot file's directory,
# "vorn.cfg-" with the link-level address, then the IPv4 address in upper-case
# hexadecimal cut one digit at a time, then vorn.cfg itself.
ip=$(sed -n 's/.*booted with address //p' "$work/tftp.err")
# shellcheck disable=SC2086  # the four numbers of the address
hex=$(printf '%02X' ${ip//./ })
want="vorn.cfg-01-52-54-00-aa-bb-01"
for k in 8 7 6 5 4 3 2 1; do
  want="$want vorn.cfg-${hex:0:$k}"
done
want="$want vorn.cfg"
got=$(sed -n "s|.*file .*/srv/vorn/\(vorn\.cfg[^ ]*\) not found for $ip\$|\1|p" \
  "$work/dnsmasq.log" | tr '\n' ' ')
[ "$got" = "$want " ] || fail "lookup: tried \`$got', expected \`$want'"

# A machine's own configuration file is found and run by normal mode.
mkdir -p "$srv/vorn"
echo 'echo "VORN-CFG: for machine 05"' >"$srv/vorn/vorn.cfg-01-52-54-00-aa-bb-05"
boot cfg ''
expect_lines "$work/cfg.out" "VORN-CFG: for machine 05"
grep -q 'sent .*/srv/vorn/vorn.cfg-01-52-54-00-aa-bb-05 to ' "$work/dnsmasq.log" ||
  fail "cfg: the machine's configuration was not fetched"

finish "network download"
