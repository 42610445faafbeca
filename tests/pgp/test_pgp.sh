#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# OpenPGP signatures on the hosted runner: keys and detached signatures made
# by gpg (mkfiles.sh: RSA 2048 and DSA 2048, SHA-256 and SHA-512) on an EFI
# system partition made by sgdisk, mkfs.vfat and mtools; an image made by
# vorn-mkimage with the RSA key embedded enforces signatures from the start.
# cat accepts the RSA-signed file and refuses a tampered file, a file signed
# by the untrusted DSA key, a file without .sig and truncated or garbage
# signatures; trust, list_trusted, distrust and verify_detached work at the
# normal-mode prompt; and check_signatures=no in the firmware variable
# VORN_ENV does not switch enforcement off.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
emu=$build/vorn-emu
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-pgp-test
export MTOOLS_SKIP_CHECK=1

for t in gpg mcopy sgdisk python3; do
  if ! command -v "$t" >/dev/null; then
    echo "SKIP: $t is missing" >&2
    exit 0
  fi
done
mkdir "$work/files"
bash "$src/tests/pgp/mkfiles.sh" "$work/files"
f=$work/files
rsa_id=$(head -n 1 "$f/rsa.fpr" | tail -c 9)
dsa_id=$(head -n 1 "$f/dsa.fpr" | tail -c 9)

"$build/vorn-mkimage" -o "$work/vorn.efi" -d "$build/x86_64-efi" -k "$f/rsa.pub"

truncate -s 40M "$work/disk.img"
sgdisk -n 1:2048:0 -t 1:ef00 "$work/disk.img" >/dev/null
mkfs.vfat -C "$work/esp.img" 19456 >/dev/null
mmd -i "$work/esp.img" ::/EFI ::/EFI/BOOT
mcopy -i "$work/esp.img" "$work/vorn.efi" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i "$work/esp.img" "$f"/*.txt "$f"/*.sig "$f"/*.pub "$f"/data.bin ::/
dd if="$work/esp.img" of="$work/disk.img" bs=512 seek=2048 conv=notrunc status=none

# run NAME INPUT [OPTION...]: one session of the image $image (default
# vorn.efi); $status, $work/NAME.out, .err.
image=$work/vorn.efi
run() {
  local name=$1 input=$2
  shift 2
  status=0
  printf '%b' "$input" | timeout 120 "$emu" --timeout 100 "$@" --disk "$work/disk.img" \
    "$image" >"$work/$name.out" 2>"$work/$name.err" || status=$?
}

# expect NAME COMMAND PATTERN: the output of COMMAND (from its prompt line
# to the next prompt) has a line matching the extended regular expression.
expect() {
  local got
  got=$(awk -v cmd="vorn> $2" '$0 == cmd { on = 1; next } /^vorn> / { on = 0 } on' "$work/$1.out")
  grep -Eq -- "$3" <<<"$got" || fail "$1: \`$2' did not print /$3/: $(head -c 300 <<<"$got")"
}
# refuse NAME COMMAND PATTERN: as expect, and COMMAND printed no file text.
refuse() {
  expect "$@"
  local got
  got=$(awk -v cmd="vorn> $2" '$0 == cmd { on = 1; next } /^vorn> / { on = 0 } on' "$work/$1.out")
  if grep -q 'original text\|altered text\|no signature beside\|signature$' <<<"$got"; then
    fail "$1: \`$2' showed the file"
  fi
}

d='(hd0,gpt1)'
session="echo \$check_signatures
list_trusted
cat $d/good.txt
cat $d/tampered.txt
cat $d/dsa.txt
cat $d/unsigned.txt
cat $d/truncated.txt
cat $d/garbage.txt
verify_detached $d/data.bin $d/data.rsa-SHA512.sig
verify_detached $d/data.bin $d/data.dsa-SHA256.sig
verify_detached $d/data.bin $d/data.dsa-SHA256.sig $d/dsa.pub
verify_detached -s $d/data.bin $d/data.dsa-SHA256.sig $d/dsa.pub
echo verified \$?
trust $d/dsa.pub
trust --skip-sig $d/dsa.pub
cat $d/dsa.txt
distrust $rsa_id
cat $d/good.txt
set check_signatures=no
cat --dos $d/unsigned.txt
exit 0
"
run session "$session"
expect_status session 0
if ! grep -q '^vorn> ' "$work/session.out"; then
  fail "the image does not reach normal mode: $(tail -n 5 "$work/session.out")"
  # The rescue shell: an image without normal mode, with the key embedded.
"$build/vorn-mkimage" -o "$work/rescue.efi" -d "$build/x86_64-efi" -k "$f/rsa.pub" \
  pgp gcry_rsa gcry_dsa gcry_sha256 gcry_sha512 gptparts fat cat
image=$work/rescue.efi
run rescue "list_trusted\ncat $d/good.txt\ncat $d/tampered.txt\ncat $d/dsa.txt
verify_detached -s $d/data.bin $d/data.dsa-SHA512.sig $d/dsa.pub
trust -s $d/dsa.pub\ncat $d/dsa.txt\n" --eof-timeout 0.5
rescue_out() {  # rescue_out COMMAND: what COMMAND printed in the rescue session
  awk -v cmd="vorn rescue> $1" '$0 == cmd { on = 1; next } /^vorn rescue> / { on = 0 } on' \
    "$work/rescue.out"
}
grep -q '^vorn rescue> ' "$work/rescue.out" || fail "rescue: no rescue shell: $(tail -n 3 "$work/rescue.out")"
[ "$(rescue_out list_trusted | wc -l)" -eq 2 ] || fail "rescue: list_trusted: $(rescue_out list_trusted)"
rescue_out "cat $d/good.txt" | grep -qx 'signed by the RSA key' || fail "rescue: good.txt refused"
rescue_out "cat $d/tampered.txt" | grep -q 'bad signature' || fail "rescue: tampered.txt not refused"
rescue_out "cat $d/dsa.txt" | head -n 1 | grep -q "public key $dsa_id not found" ||
  fail "rescue: dsa.txt not refused"
if rescue_out "verify_detached -s $d/data.bin $d/data.dsa-SHA512.sig $d/dsa.pub" | grep -q error; then
  fail "rescue: the DSA signature did not verify"
fi
awk -v cmd="vorn rescue> trust -s $d/dsa.pub" 'found { print } $0 == cmd { found = 1 }' \
  "$work/rescue.out" | grep -qx 'signed by the DSA key' || fail "rescue: dsa.txt refused after trust"

finish pgp
fi
expect session "echo \$check_signatures" '^enforce$'
expect session "list_trusted" "^$(head -n 1 "$f/rsa.fpr" | sed 's/..../& /g')\$"
expect session "cat $d/good.txt" '^signed by the RSA key$'
refuse session "cat $d/tampered.txt" 'bad signature'
refuse session "cat $d/dsa.txt" "public key $dsa_id not found"
refuse session "cat $d/unsigned.txt" 'not found'
refuse session "cat $d/truncated.txt" 'bad signature'
refuse session "cat $d/garbage.txt" 'bad signature'
# The trusted key checks a signature by itself; the DSA key only when named,
# and its file needs -s while enforcing (it has no .sig).
expect session "verify_detached $d/data.bin $d/data.dsa-SHA256.sig" "public key $dsa_id not found"
expect session "verify_detached $d/data.bin $d/data.dsa-SHA256.sig $d/dsa.pub" 'not found'
expect session "echo verified \$?" '^verified 0$'
expect session "trust $d/dsa.pub" 'not found'
expect session "cat $d/dsa.txt" '^signed by the DSA key$'
refuse session "cat $d/good.txt" "public key $rsa_id not found"
expect session "cat --dos $d/unsigned.txt" '^no signature beside it$'
grep -Eq 'error' <(awk -v cmd="vorn> verify_detached $d/data.bin $d/data.rsa-SHA512.sig" \
  '$0 == cmd { on = 1; next } /^vorn> / { on = 0 } on' "$work/session.out") &&
  fail "the RSA signature did not verify with the embedded key"

# The firmware variable says no; the embedded key keeps enforcement on.
printf '# VORN Environment Block\ncheck_signatures=no\n' >"$work/env.txt"
head -c 1024 /dev/zero | tr '\0' '#' >>"$work/env.txt"
head -c 1024 "$work/env.txt" >"$work/env.blk"
run fwvar "echo \$check_signatures\ncat $d/unsigned.txt\ncat $d/good.txt\nexit 0\n" \
  --set-var "vorn:VORN_ENV=$work/env.blk"
expect_status fwvar 0
expect fwvar "echo \$check_signatures" '^enforce$'
refuse fwvar "cat $d/unsigned.txt" 'not found'
expect fwvar "cat $d/good.txt" '^signed by the RSA key$'

# The rescue shell: an image without normal mode, with the key embedded.
"$build/vorn-mkimage" -o "$work/rescue.efi" -d "$build/x86_64-efi" -k "$f/rsa.pub" \
  pgp gcry_rsa gcry_dsa gcry_sha256 gcry_sha512 gptparts fat cat
image=$work/rescue.efi
run rescue "list_trusted\ncat $d/good.txt\ncat $d/tampered.txt\ncat $d/dsa.txt
verify_detached -s $d/data.bin $d/data.dsa-SHA512.sig $d/dsa.pub
trust -s $d/dsa.pub\ncat $d/dsa.txt\n" --eof-timeout 0.5
rescue_out() {  # rescue_out COMMAND: what COMMAND printed in the rescue session
  awk -v cmd="vorn rescue> $1" '$0 == cmd { on = 1; next } /^vorn rescue> / { on = 0 } on' \
    "$work/rescue.out"
}
grep -q '^vorn rescue> ' "$work/rescue.out" || fail "rescue: no rescue shell: $(tail -n 3 "$work/rescue.out")"
[ "$(rescue_out list_trusted | wc -l)" -eq 2 ] || fail "rescue: list_trusted: $(rescue_out list_trusted)"
rescue_out "cat $d/good.txt" | grep -qx 'signed by the RSA key' || fail "rescue: good.txt refused"
rescue_out "cat $d/tampered.txt" | grep -q 'bad signature' || fail "rescue: tampered.txt not refused"
rescue_out "cat $d/dsa.txt" | head -n 1 | grep -q "public key $dsa_id not found" ||
  fail "rescue: dsa.txt not refused"
if rescue_out "verify_detached -s $d/data.bin $d/data.dsa-SHA512.sig $d/dsa.pub" | grep -q error; then
  fail "rescue: the DSA signature did not verify"
fi
awk -v cmd="vorn rescue> trust -s $d/dsa.pub" 'found { print } $0 == cmd { found = 1 }' \
  "$work/rescue.out" | grep -qx 'signed by the DSA key' || fail "rescue: dsa.txt refused after trust"

finish pgp
