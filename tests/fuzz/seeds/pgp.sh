#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# OpenPGP inputs: a 16-bit big-endian key length, a key file exported by gpg
# (RSA 2048 with a signing subkey, DSA 2048, re-encoded and cut copies) and
# a detached signature by gpg (SHA-256 and SHA-512, damaged copies) from the
# signature tests' file maker; and good signatures over the text the target
# checks them against, so that inputs reach the RSA and DSA checks.
set -eu
out=$1
command -v gpg >/dev/null 2>&1 || exit 0
command -v python3 >/dev/null 2>&1 || exit 0
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-pgp-seeds.XXXXXX")
export GNUPGHOME="$tmp/gnupg"
trap 'gpgconf --kill gpg-agent 2>/dev/null || true; rm -rf "$tmp"' EXIT
bash "$VORN_SOURCE_DIR/tests/pgp/mkfiles.sh" "$tmp" >/dev/null 2>&1 || exit 0
# The same text as data_text in pgp_fuzz.cpp.
printf 'the data the fuzzed signatures claim to sign\n' >"$tmp/fuzzdata"
for k in rsa dsa; do
  for h in SHA256 SHA512; do
    gpg --batch --quiet --no-tty -u "$(head -n 1 "$tmp/$k.fpr")!" --digest-algo "$h" \
      --detach-sign -o "$tmp/fuzzdata.$k-$h.sig" "$tmp/fuzzdata" 2>/dev/null
  done
done
python3 - "$tmp" "$out" <<'PY'
import os, struct, sys
src, out = sys.argv[1], sys.argv[2]
keys = [k for k in sorted(os.listdir(src)) if k.endswith('.pub')]
sigs = [s for s in sorted(os.listdir(src)) if s.endswith('.sig')]
def read(n):
    return open(os.path.join(src, n), 'rb').read()
for s in sigs:
    k = 'dsa.pub' if '.dsa-' in s or s == 'dsa.txt.sig' else 'rsa.pub'
    key = read(k)
    open(os.path.join(out, k[:-4] + '-' + s), 'wb').write(struct.pack('>H', len(key)) + key + read(s))
for k in keys:
    key = read(k)
    open(os.path.join(out, 'key-' + k), 'wb').write(struct.pack('>H', len(key)) + key)
PY
