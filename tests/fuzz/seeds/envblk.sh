#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Environment blocks: the signature, NAME=VALUE lines, "#" padding to the
# block's size; with escapes, repeated names, comments, a full block and one
# whose last line never ends.
set -eu
out=$1
block() {  # file size text
  { printf '# VORN Environment Block\n'; printf "$3"; } >"$1.tmp"
  n=$(wc -c <"$1.tmp")
  if [ "$n" -lt "$2" ]; then
    head -c $(($2 - n)) /dev/zero | tr '\0' '#' >>"$1.tmp"
  fi
  mv "$1.tmp" "$1"
}
block "$out/plain" 1024 'saved_entry=linux\nnext_entry=\n'
block "$out/escapes" 1024 'a=back\\\\slash\nb=new\\\nline\nc=end\\\\\n'
block "$out/repeated" 512 'x=1\n# a comment\nx=2\ny==z\nnoequals\n=empty name\n'
block "$out/full" 64 'k=abcdefghijklmnopqrstuvwxyz0123\n'
block "$out/unended" 256 'k=v\nbroken=no newline'
printf '# VORN Environment Block\nk=v\n' >"$out/short-unpadded"
