# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# shellcheck disable=SC2154  # $work, $build come from the sourcing test and lib.sh
# The network test rig, sourced by the network tests after tests/lib.sh: a
# network namespace of the test's own with a TAP device in it (the simulated
# firmware's network card opens it from inside the namespace), the servers a
# network boot meets (dnsmasq for DHCPv4, DHCPv6, router advertisements, DNS
# and TFTP; nginx for HTTP), all listening on the TAP device's addresses in
# that namespace only. Everything is removed when the script ends, also when
# a check fails or the script is interrupted.
#
# dnsmasq's TFTP server acknowledges blksize and tsize but not windowsize;
# atftpd (net_atftpd) does all three.
#
# Addresses on the link: the servers are 10.77.0.1 and fd77::1; dnsmasq hands
# out 10.77.0.100-199 and fd77::100-1ff; the name "boot.vorn.test" resolves to
# the servers. Files served by TFTP and HTTP live in $srv.

net_server4=10.77.0.1
net_server6=fd77::1
net_name=boot.vorn.test

# net_rig_start TAG: makes $work (make_work TAG), the namespace $ns with the
# TAP device $tap and the folder $srv (the tests need root for this).
net_rig_start() {
  make_work "$1"
  ns="vorn-$1-$$"
  tap="vt$$"
  srv="$work/srv"
  mkdir -p "$srv"
  chmod 755 "$work" "$srv"
  net_pids=""
  trap 'net_rig_stop; rm -rf "$work"' EXIT
  if ! ip netns add "$ns" 2>"$work/netns.err"; then
    echo "FAIL: cannot make a network namespace: $(cat "$work/netns.err")" >&2
    exit 1
  fi
  ip -n "$ns" link set lo up
  ip -n "$ns" tuntap add dev "$tap" mode tap
  ip -n "$ns" addr add "$net_server4/24" dev "$tap"
  ip -n "$ns" addr add "$net_server6/64" dev "$tap" nodad
  ip -n "$ns" link set "$tap" up
}

# net_rig_stop: stops the servers (every process inside the test's own
# namespace: `ip netns exec' does not always leave the server as our child)
# and removes the namespace with its TAP device.
net_rig_stop() {
  local p _
  for p in $net_pids; do
    kill "$p" 2>/dev/null || true
  done
  if [ -n "${ns:-}" ] && ip netns list | grep -qw "$ns"; then
    for _ in $(seq 30); do
      p=$(ip netns pids "$ns" 2>/dev/null || true)
      [ -z "$p" ] && break
      # shellcheck disable=SC2086  # one pid a word
      kill $p 2>/dev/null || true
      sleep 0.1
    done
    p=$(ip netns pids "$ns" 2>/dev/null || true)
    # shellcheck disable=SC2086
    [ -z "$p" ] || kill -9 $p 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  fi
  for p in $net_pids; do
    wait "$p" 2>/dev/null || true
  done
  net_pids=""
}

# net_exec CMD...: runs CMD inside the namespace.
net_exec() {
  ip netns exec "$ns" "$@"
}

# net_wait_port PORT [PROTO]: waits (5 s at most) until something listens on
# PORT (tcp or udp) inside the namespace.
net_wait_port() {
  local _ flag=-tln
  [ "${2:-tcp}" = udp ] && flag=-uln
  for _ in $(seq 50); do
    if net_exec ss -H "$flag" "sport = :$1" | grep -q .; then
      return 0
    fi
    sleep 0.1
  done
  fail "nothing listens on $1/${2:-tcp}"
  return 1
}

# shellcheck disable=SC2120  # the options are optional
# net_dnsmasq [OPTION]...: dnsmasq in the namespace, logging queries, DHCP and
# TFTP to $work/dnsmasq.log; TFTP serves $srv. Extra options are dnsmasq's.
net_dnsmasq() {
  net_exec dnsmasq --keep-in-foreground --conf-file=/dev/null --user=root --group=root \
    --interface="$tap" --bind-interfaces --except-interface=lo \
    --no-resolv --no-hosts --log-queries --log-dhcp --log-facility="$work/dnsmasq.log" \
    --pid-file="$work/dnsmasq.pid" --dhcp-leasefile="$work/dnsmasq.leases" \
    --dhcp-range=10.77.0.100,10.77.0.199,255.255.255.0,1h \
    --dhcp-range=fd77::100,fd77::1ff,64,1h --enable-ra \
    --dhcp-option=option:router,"$net_server4" --dhcp-option=option:dns-server,"$net_server4" \
    --dhcp-option=option6:dns-server,"[$net_server6]" \
    --host-record="$net_name,$net_server4,$net_server6" \
    --enable-tftp --tftp-root="$srv" "$@" &
  net_pids="$net_pids $!"
  net_wait_port 67 udp
  net_wait_port 69 udp
}

# net_atftpd PORT: atftpd in the namespace on PORT of the IPv4 server
# address serving $srv; unlike dnsmasq it agrees to the windowsize option.
net_atftpd() {
  net_exec atftpd --daemon --no-fork --user root.root --bind-address "$net_server4" \
    --port "$1" --logfile "$work/atftpd.log" --verbose=6 "$srv" &
  net_pids="$net_pids $!"
  net_wait_port "$1" udp
}

# net_nginx: nginx in the namespace serving $srv on port 80 of both server
# addresses (ranges and keep-alive as nginx does them), access log in
# $work/access.log.
net_nginx() {
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
user root;
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $work/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_timeout 30;
  sendfile on;
  default_type application/octet-stream;
  server {
    listen $net_server4:80;
    listen [$net_server6]:80;
    root $srv;
    autoindex off;
  }
}
CONF
  net_exec nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  net_pids="$net_pids $!"
  net_wait_port 80
}

# net_emu NAME CARD-OPTIONS [RUNNER OPTION]...: vorn.efi on the hosted runner
# inside the namespace with one network card on $tap (CARD-OPTIONS appended to
# "tap:$tap", e.g. ",boot" or ",loss=0.1,seed=3"), the runner options and
# input from $work/NAME.in when it exists: $status, NAME.err, NAME.out.
net_emu() {
  local name=$1 card=$2 in=/dev/null
  shift 2
  [ -e "$work/$name.in" ] && in="$work/$name.in"
  # $status is read by expect_status (lib.sh).
  status=0
  # shellcheck disable=SC2034
  net_exec timeout 200 "$build/vorn-emu" --timeout 180 --net "tap:$tap$card" "$@" \
    "$build/vorn.efi" <"$in" >"$work/$name.raw" 2>"$work/$name.err" || status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/$name.raw" | tr -d '\r' >"$work/$name.out"
}
