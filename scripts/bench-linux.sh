#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Benchmark of the Linux boot path on OVMF under QEMU (TCG): Debian's kernel
# with a 64 MiB initrd on the EFI system partition, started by vorn (linux,
# initrd, boot) and, for comparison, by the kernel's own EFI stub run as the
# firmware's boot application (from the firmware's shell, with the initrd=
# option), which is the limit for this path on this firmware. Figures, from the
# times at which lines arrive on the serial console:
#   vorn: reading the 64 MiB initrd (MiB/s); boot command to the kernel's first
#         console line; linux command to the first console line.
#   stub: launch to the first console line without an initrd and with the
#         64 MiB initrd; the difference gives the stub's initrd throughput.
#   scripts/bench-linux.sh [BUILD_DIR]   (REPEAT=N runs each boot N times)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
repeat=${REPEAT:-1}
# shellcheck source-path=SCRIPTDIR source=../tests/linux/kernel.sh
. "$top/tests/linux/kernel.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-linux.XXXXXX")
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

vmlinuz=$(debian_kernel "$build/linux-cache")
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/big.img"
console='console=ttyS0 earlycon=uart8250,io,0x3f8,115200'

cat >"$work/bench.cfg" <<EOF
echo VORN-BENCH: linux
linux /vmlinuz $console
echo VORN-BENCH: initrd
initrd /big.img
echo VORN-BENCH: boot
boot
EOF
module_dir "$work/mods" "$build"
# shellcheck disable=SC2046
"$build/vorn-mkimage" -o "$work/bench.efi" -c "$work/bench.cfg" -d "$work/mods" \
  $(grep -v '^increment$' "$build/x86_64-efi/modules.lst")
make_boot_disk "$work/vorn.img" 128 "$work/bench.efi" "$work/mods" "$vmlinuz=/vmlinuz" \
  "$work/big.img=/big.img"

# The stub's disks: no boot loader, so the firmware falls back to its shell,
# whose startup.nsh starts the kernel with its command line.
stub_disk() {  # OUT INITRD_OPTION
  local esp=$1.esp
  rm -f "$1" "$esp"
  truncate -s 128M "$1"
  sgdisk -n 1:2048:+258048s -t 1:ef00 "$1" >/dev/null
  mkfs.vfat -C "$esp" 129024 >/dev/null
  mcopy -i "$esp" "$vmlinuz" ::/vmlinuz.efi
  mcopy -i "$esp" "$work/big.img" ::/big.img
  printf 'echo VORN-BENCH: launch\r\nfs0:\\vmlinuz.efi %s %s\r\n' "$console" "$2" >"$work/startup.nsh"
  mcopy -o -i "$esp" "$work/startup.nsh" ::/startup.nsh
  dd if="$esp" of="$1" bs=512 seek=2048 conv=notrunc status=none
  rm -f "$esp"
}
stub_disk "$work/stub.img" ""
stub_disk "$work/stub-initrd.img" 'initrd=\big.img'

# time_boot DISK MARKER...: boots DISK and prints, for each MARKER and for the
# kernel's first console line, the seconds since the first MARKER.
time_boot() {
  cp /usr/share/OVMF/OVMF_VARS_4M.fd "$work/vars.fd"
  python3 - "$1" "$work/vars.fd" "${@:2}" <<'EOF'
import os, re, subprocess, sys, time
disk, vars_fd, markers = sys.argv[1], sys.argv[2], sys.argv[3:]
cmd = ["qemu-system-x86_64", "-machine", "q35", "-m", "512", "-display", "none",
       "-monitor", "none", "-serial", "stdio", "-no-reboot", "-net", "none",
       "-drive", "if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd",
       "-drive", f"if=pflash,format=raw,file={vars_fd}", "-drive", f"format=raw,file={disk}"]
p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                     stderr=subprocess.STDOUT)
want = [m.encode() for m in markers] + [b"Linux version"]
seen, buf, deadline = {}, b"", time.monotonic() + 240
try:
    while len(seen) < len(want) and time.monotonic() < deadline:
        chunk = os.read(p.stdout.fileno(), 4096)
        if not chunk:
            break
        now = time.monotonic()
        buf += chunk
        for w in want:
            if w not in seen and w in buf:
                seen[w] = now
finally:
    p.kill()
    p.wait()
if len(seen) < len(want):
    sys.exit("boot did not show " + ", ".join(w.decode() for w in want if w not in seen))
t0 = seen[want[0]]
print(" ".join(f"{seen[w] - t0:.3f}" for w in want))
EOF
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
vorn_initrd=() vorn_boot=() vorn_total=() stub_plain=() stub_initrd=()
for _ in $(seq "$repeat"); do
  read -r _ t_initrd t_boot t_first < <(time_boot "$work/vorn.img" \
    "VORN-BENCH: linux" "VORN-BENCH: initrd" "VORN-BENCH: boot")
  vorn_initrd+=("$(echo "$t_boot - $t_initrd" | bc -l)")
  vorn_boot+=("$(echo "$t_first - $t_boot" | bc -l)")
  vorn_total+=("$t_first")
  read -r _ t_first < <(time_boot "$work/stub.img" "VORN-BENCH: launch")
  stub_plain+=("$t_first")
  read -r _ t_first < <(time_boot "$work/stub-initrd.img" "VORN-BENCH: launch")
  stub_initrd+=("$t_first")
done
m() { printf '%s\n' "$@" | median; }
vi=$(m "${vorn_initrd[@]}") vb=$(m "${vorn_boot[@]}") vt=$(m "${vorn_total[@]}")
sp=$(m "${stub_plain[@]}") si=$(m "${stub_initrd[@]}")
echo "Linux boot on OVMF/QEMU (TCG), Debian kernel $(basename "$vmlinuz"), 64 MiB initrd, median of $repeat"
printf '  vorn: initrd read             %7.2f s  (%6.1f MiB/s)\n' "$vi" "$(echo "64 / $vi" | bc -l)"
printf '  vorn: boot to first line      %7.2f s\n' "$vb"
printf '  vorn: linux to first line     %7.2f s  (kernel and initrd read, boot)\n' "$vt"
printf '  stub: launch to first line    %7.2f s  (no initrd)\n' "$sp"
printf '  stub: launch to first line    %7.2f s  (64 MiB initrd: %.1f MiB/s)\n' "$si" \
  "$(echo "64 / ($si - $sp)" | bc -l)"
