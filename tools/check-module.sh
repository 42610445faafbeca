#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks a linked module: ELF64 x86-64 relocatable, the three info sections, and
# no global symbol other than vorn_ names (and the memory primitives it may call).
set -eu
mod=$1
name=$2
fail() { echo "check-module: $mod: $*" >&2; rm -f "$mod"; exit 1; }
readelf -h "$mod" | grep -q 'REL (Relocatable file)' || fail "not a relocatable object"
readelf -h "$mod" | grep -q 'Advanced Micro Devices X86-64' || fail "not x86-64"
for s in .modname .module_license; do
  readelf -S "$mod" | grep -q " $s " || fail "missing section $s"
done
# The crypto module also exports the three support routines that the
# libgcrypt-derived modules call by libgcrypt's own names.
bad=$(nm -g --defined-only "$mod" | awk '{print $3}' | grep -v '^vorn_' |
      grep -v -x -e _gcry_log_error -e _gcry_assert_failed -e _gcry_burn_stack || true)
[ -z "$bad" ] || fail "exports non-vorn symbols: $bad"
# The name follows the bracketed index, which is "[ 9]" or "[10]".
for s in $(readelf -S -W "$mod" | sed -n 's/^ *\[ *[0-9]*\] \(\.[^ ]*\).*/\1/p'); do
  case "$s" in
    .init_array*|.ctors*|.fini_array*|.dtors*|.eh_frame*|.gcc_except_table*)
      fail "has section $s (global constructors or unwind tables)";;
  esac
done
exit 0
