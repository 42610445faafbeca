#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Network boot on real firmware: OVMF under QEMU (TCG) with a virtio network
# card on QEMU's user-mode network and no disk. The firmware's PXE client
# loads the boot image over TFTP from QEMU's built-in DHCP and TFTP servers;
# the boot loader finds its prefix and vorn.cfg on that server, loads the
# modules it lacks from there (the Linux loader among them), shows the menu
# and boots Debian's kernel with an initrd, by TFTP in one entry and by HTTP
# in the other (nginx on 127.0.0.1, reached through the user network).
set -euo pipefail
build=${VORN_BUILD_DIR:?}
here=$(dirname "$0")
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$here/../lib.sh"
# shellcheck source-path=SCRIPTDIR source=../linux/kernel.sh
. "$here/../linux/kernel.sh"
make_work vorn-qemu-netboot
ovmf=/usr/share/OVMF
nginx_pid=""
trap '[ -z "$nginx_pid" ] || kill "$nginx_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

vmlinuz=$(debian_kernel "$build/linux-cache")
make_initramfs "$work/initrd.img"

# The server's files: the image at the top, the prefix below /EFI/korvel with
# every module and list (the image itself lacks the Linux loader).
tftp=$work/tftp
mkdir -p "$tftp/EFI/korvel/x86_64-efi"
module_dir "$work/mods" "$build"
# The default set without linux and whatever needs it.
drop=" linux "
changed=1
while [ "$changed" -eq 1 ]; do
  changed=0
  while read -r m; do
    case "$drop" in *" $m "*) continue ;; esac
    for d in $(module_deps "$build/x86_64-efi/$m.mod"); do
      case "$drop" in *" $d "*) drop="$drop$m " && changed=1 && break ;; esac
    done
  done <"$build/x86_64-efi/modules.lst"
done
mods=$(while read -r m; do
  case "$drop" in *" $m "*) ;; *) echo "$m" ;; esac
done <"$build/x86_64-efi/modules.lst")
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$tftp/vorn.efi" -d "$work/mods" $mods
cp "$build"/x86_64-efi/*.mod "$build"/x86_64-efi/*.lst "$tftp/EFI/korvel/x86_64-efi/"
cp "$vmlinuz" "$tftp/vmlinuz"
cp "$work/initrd.img" "$tftp/initrd.img"

# nginx on a free port of 127.0.0.1, serving the same folder.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 16; }
http {
  access_log $work/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $tftp;
  }
}
CONF
chmod 755 "$work" "$tftp"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!

# boot NAME ENTRY: the machine with vorn.cfg choosing ENTRY, until it powers
# off (or 200 s); the serial console in $work/NAME.log.
boot() {
  local name=$1
  cat >"$tftp/EFI/korvel/vorn.cfg" <<CFG
set timeout=1
set default=$2
menuentry 'Linux by TFTP' {
  linux /vmlinuz console=ttyS0 quiet netboot=tftp
  initrd /initrd.img
}
menuentry 'Linux by HTTP' {
  linux (http,10.0.2.100)/vmlinuz console=ttyS0 quiet netboot=http
  initrd (http,10.0.2.100)/initrd.img
}
CFG
  cp "$ovmf/OVMF_VARS_4M.fd" "$work/$name.vars"
  timeout 200 qemu-system-x86_64 -machine q35 -m 768 -display none -monitor none \
    -serial stdio -no-reboot \
    -drive "if=pflash,format=raw,readonly=on,file=$ovmf/OVMF_CODE_4M.fd" \
    -drive "if=pflash,format=raw,file=$work/$name.vars" \
    -netdev "user,id=n0,tftp=$tftp,bootfile=vorn.efi,guestfwd=tcp:10.0.2.100:80-cmd:socat - TCP:127.0.0.1:$port" \
    -device virtio-net-pci,netdev=n0,romfile= </dev/null 2>&1 |
    sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' | tr -d '\r' >"$work/$name.log" || true
}
show_log() {
  echo "--- $1: console (tail) ---" >&2
  tail -n 25 "$work/$1.log" >&2
}

for entry in tftp:0 http:1; do
  name=${entry%:*}
  boot "$name" "${entry#*:}"
  before=$failures
  grep -qF "Linux by TFTP" "$work/$name.log" || fail "$name: no menu"
  grep -qxF "VORN-CMDLINE: BOOT_IMAGE=$([ "$name" = http ] && echo '(http,10.0.2.100)')/vmlinuz console=ttyS0 quiet netboot=$name" \
    "$work/$name.log" || fail "$name: Linux did not start with the entry's command line"
  grep -qxF "VORN-INIT: done" "$work/$name.log" || fail "$name: the initrd did not run"
  [ "$failures" -eq "$before" ] || show_log "$name"
done
grep -q '"GET /vmlinuz HTTP/1.1" 20[06] ' "$work/access.log" ||
  fail "http: nginx did not serve the kernel"

finish "network boot (QEMU)"
