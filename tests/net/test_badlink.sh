#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Downloads on a bad link stay intact: frames lost, cut short, doubled and
# reordered by the simulated card (by seed, the same on every run), and
# packets dropped by nftables in the namespace; a text file of numbered
# lines compared line for line with what cat printed. Servers that stall or close in the middle of a
# file end in a clear error after the retries, never a hang.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=netns.sh
. "$(dirname "$0")/netns.sh"
net_rig_start vorn-badlink

seq -f "line %06g of the file sent over a bad link, the same on every run" 3000 \
  >"$srv/lines.txt"
net_dnsmasq
net_atftpd 6969
net_nginx
for kind in http-stall:8081 http-close:8082 tftp-error:6971; do
  net_exec python3 "$src/tests/net/fakeserver.py" "${kind%:*}" "$net_server4" "${kind#*:}" &
  net_pids="$net_pids $!"
done
net_wait_port 8082
net_wait_port 6971 udp

runs=0
# run NAME CARD-FAULTS LINES: a run booted by DHCP with the card's faults
# (",loss=P,..." or ""), the lines typed at its prompt.
run() {
  local name=$1
  runs=$((runs + 1))
  printf '%b' "$3" >"$work/$name.in"
  mkdir -p "$work/$name"
  local t0=$SECONDS
  net_emu "$name" ",boot,mac=52:54:00:cc:00:$(printf %02x "$runs")$2" --eof-timeout "${eof:-3}" \
    --handover-dump "$work/$name"
  elapsed=$((SECONDS - t0))
}

# fetch NAME FAULTS DEVICE: cat of lines.txt from DEVICE shows every line
# in order, and nothing else between the prompts.
fetch() {
  run "$1" "$2" "cat $3/lines.txt\n"
  expect_status "$1" 3
  sed -n '/^vorn> cat /,/^vorn> /p' "$work/$1.out" | sed '1d;$d' | grep -v '^$' >"$work/$1.got"
  cmp -s "$work/$1.got" "$srv/lines.txt" ||
    fail "$1: the file arrived damaged: $(diff "$srv/lines.txt" "$work/$1.got" | head -n 3)"
}

faults=",loss=0.03,dup=0.03,reorder=0.05,truncate=0.02,seed=11"
fetch card-tftp "$faults" "(tftp)"
fetch card-tftp-window "$faults" "(tftp,$net_server4:6969)"
fetch card-http ",dup=0.05,reorder=0.1,seed=12" "(http)"

# Loss on the server's side of the link, by the kernel's own filter.
net_exec nft -f - <<NFT
table inet vornloss {
  chain out {
    type filter hook output priority 0;
    oifname "$tap" numgen random mod 20 == 0 drop
  }
}
NFT
fetch nft-tftp "" "(tftp)"
fetch nft-tftp-window "" "(tftp,$net_server4:6969)"
net_exec nft delete table inet vornloss

# expect_failure NAME DEVICE MESSAGE: cat of a file on DEVICE prints an
# error with MESSAGE and the run goes on to its end, within the retries.
expect_failure() {
  run "$1" "" "cat $2/file.txt\necho after the error\n"
  expect_status "$1" 3
  tr '\n' ' ' <"$work/$1.out" | grep -q "error: .*$3" ||
    fail "$1: no error \`$3': $(tail -n 3 "$work/$1.out")"
  expect_lines "$work/$1.out" "after the error"
  # A read that times out (41 polls, about 34 s) is tried again by the
  # read-ahead wrapper from where it stands, twice: bounded, if not short.
  [ "$elapsed" -lt 180 ] || fail "$1: took $elapsed s"
}
# The stalled server sends nothing for longer than the read waits.
eof=50 expect_failure http-stall "(http,$net_server4:8081)" "timeout reading \`/file.txt'"
expect_failure http-close "(http,$net_server4:8082)" "closed after 20000 of the announced bytes"
expect_failure tftp-error "(tftp,$net_server4:6971)" "disk full or allocation exceeded"

finish "bad link"
