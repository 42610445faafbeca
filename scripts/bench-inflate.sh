#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Inflate throughput beside zlib's: builds inflate_bench in a build folder
# (default build-bench, configured without sanitizers) and runs it on gzip
# files made here from the same inputs at levels 1, 6 and 9: text, a mix of
# text and binaries, and incompressible bytes (stored blocks). Then the cost
# of opening a gzip file through the filter beside reading it all, for 1 GiB
# of zeros in 1 MiB (an open counts the decoded size, it does not decode).
#   scripts/bench-inflate.sh [BUILD_DIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bld=${1:-$top/build-bench}
if [ ! -f "$bld/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if grep -q '^VORN_SANITIZE:BOOL=ON' "$bld/CMakeCache.txt"; then
  echo "bench-inflate: $bld is a sanitizer build; the figures would mean nothing" >&2
  exit 2
fi
ninja -C "$bld" -j4 inflate_bench >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-inflate.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import random, sys
r = random.Random(3)
words = [w.strip() for w in open("/usr/share/dict/words")] if __import__("os").path.exists(
    "/usr/share/dict/words") else ["boot", "kernel", "menu", "entry", "initrd", "module", "vorn"]
with open(sys.argv[1] + "/text", "w") as f:
    for _ in range(400000):
        f.write(" ".join(r.choice(words) for _ in range(8)) + "\n")
PY
# Programs of this machine: a realistic mix for an initrd.
python3 - "$work/binaries" <<'PY'
import os, sys
left = 48 << 20
with open(sys.argv[1], "wb") as out:
    for name in sorted(os.listdir("/usr/bin")):
        p = os.path.join("/usr/bin", name)
        if left <= 0 or os.path.islink(p) or not os.path.isfile(p):
            continue
        data = open(p, "rb").read(left)
        out.write(data)
        left -= len(data)
PY
cat "$work/text" "$work/binaries" >"$work/mixed"
head -c 16M /dev/urandom >"$work/random"
head -c 1G /dev/zero | gzip -9 -n >"$work/zeros.gz.open"
for f in text mixed random; do
  for l in 1 6 9; do
    gzip -$l -n -c "$work/$f" >"$work/$f-$l.gz"
  done
done
"$bld/tests/bench/inflate_bench" -n 5 "$work"/*.gz -open "$work/zeros.gz.open" "$work/text-6.gz" \
  "$work/mixed-6.gz"
