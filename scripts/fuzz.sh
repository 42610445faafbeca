#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer binaries with clang in build-fuzz and runs them:
#   scripts/fuzz.sh [SECONDS] [NAME...]
# Every target (default: all tests/fuzz/*_fuzz.cpp) runs for SECONDS (default
# 180), all of them at once, on its seeds: the committed ones, the generated
# ones and the kept reproducers. The corpus grows in build-fuzz/fuzz-corpus/NAME;
# crashes, hangs and leaks are kept in build-fuzz/fuzz-crashes/NAME-STAMP/.
# Environment: FUZZ_BUILD (build folder), FUZZ_SEED_BUILD (the GCC build whose
# module files and vorn.efi become seeds; default build), FUZZ_JOBS (parallel
# jobs per target, default 1), FUZZ_TIMEOUT (seconds one input may take,
# default 25).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
secs=180
case ${1:-} in
  '' | *[!0-9]*) ;;
  *) secs=$1; shift ;;
esac
bld=${FUZZ_BUILD:-$top/build-fuzz}
seed_build=${FUZZ_SEED_BUILD:-$top/build}
jobs=${FUZZ_JOBS:-1}
timeout=${FUZZ_TIMEOUT:-25}

if [ $# -eq 0 ]; then
  for f in "$top"/tests/fuzz/*_fuzz.cpp; do
    n=$(basename "$f" .cpp)
    set -- "$@" "${n%_fuzz}"
  done
fi

cmake -S "$top" -B "$bld" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVORN_FUZZ=ON >/dev/null
targets=
for n in "$@"; do targets="$targets ${n}_fuzz"; done
# shellcheck disable=SC2086
ninja -C "$bld" $targets

VORN_SOURCE_DIR=$top VORN_BUILD_DIR=$seed_build sh "$top/tests/fuzz/seeds.sh" "$bld/fuzz-seeds" "$@"

stamp=$(date +%Y%m%d-%H%M%S)
for n in "$@"; do
  # The input cap is the target's own: VORN_FUZZ_TARGET(N) in its source.
  cap=$(sed -n 's/^VORN_FUZZ_TARGET(\(.*\)).*/\1/p' "$top/tests/fuzz/${n}_fuzz.cpp" | head -n 1)
  max_len=$(($cap))
  corpus=$bld/fuzz-corpus/$n
  crashes=$bld/fuzz-crashes/$n-$stamp
  mkdir -p "$corpus" "$crashes"
  dirs=
  for d in "$top/tests/fuzz/seeds/$n" "$bld/fuzz-seeds/$n" "$top/tests/fuzz/regress/$n"; do
    [ -d "$d" ] && dirs="$dirs $d"
  done
  echo "fuzz.sh: $n for ${secs}s (max_len $max_len)"
  # shellcheck disable=SC2086
  (cd "$crashes" && ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} \
    "$bld/tests/fuzz/${n}_fuzz" -max_len="$max_len" -max_total_time="$secs" \
    -timeout="$timeout" -rss_limit_mb=4096 -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 \
    -ignore_ooms=1 -artifact_prefix="$crashes/" "$corpus" $dirs >"$crashes/log" 2>&1) &
done
wait

status=0
printf '\n%-10s %8s %14s %8s  %s\n' target seconds executions crashes artifacts
for n in "$@"; do
  crashes=$bld/fuzz-crashes/$n-$stamp
  # Fork mode reports "#EXECS: cov: ... " lines; the last one is the total.
  execs=$(sed -n 's/^#\([0-9][0-9]*\):* .*/\1/p' "$crashes/log" | tail -n 1)
  found=$(find "$crashes" -maxdepth 1 -type f ! -name log | wc -l)
  [ "$found" -eq 0 ] || status=1
  printf '%-10s %8s %14s %8s  %s\n' "$n" "$secs" "${execs:-?}" "$found" "$crashes"
done
exit $status
