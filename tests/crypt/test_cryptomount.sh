#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Encrypted volumes on the hosted runner with the real module files: a LUKS1
# and a LUKS2 (Argon2id) volume made by cryptsetup on plain files, each
# holding an ext4 filesystem of the content tree that Python's cryptography
# encrypts in place of dm-crypt (tests/crypt/payload.py); vorn.cfg unlocks
# them with the passphrases typed on the console (a wrong one first), by
# device and by UUID, lists and reads files through (cryptoN) and prints
# luks_script.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-cryptomount-test
export MTOOLS_SKIP_CHECK=1

for tool in cryptsetup mkfs.ext4 python3 xxd; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 0
  fi
done
python3 -c 'import cryptography' 2>/dev/null || {
  echo "SKIP: Python's cryptography is not installed"
  exit 0
}

python3 "$src/tests/fs/mktree.py" "$work/tree" >/dev/null
mkfs.ext4 -q -F -L inner -d "$work/tree" "$work/fs.img" 24M

key1=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f
key2=f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f1f2e3d4c5b6a79889786a5b4c3d2e1f0
printf %s "$key1" | xxd -r -p >"$work/key1"
printf %s "$key2" | xxd -r -p >"$work/key2"
truncate -s 28M "$work/luks1.img" "$work/luks2.img"
printf %s first-secret | cryptsetup luksFormat -q --type luks1 --pbkdf-force-iterations 1000 \
  --cipher aes-xts-plain64 --key-size 512 --master-key-file "$work/key1" --key-file - \
  "$work/luks1.img"
printf %s second-secret | cryptsetup luksFormat -q --type luks2 --pbkdf argon2id \
  --pbkdf-memory 32768 --pbkdf-force-iterations 4 --pbkdf-parallel 1 --sector-size 4096 \
  --luks2-keyslots-size 1M --offset 4096 --cipher aes-xts-plain64 --key-size 512 \
  --volume-key-file "$work/key2" --key-file - "$work/luks2.img"
off1=$(cryptsetup luksDump "$work/luks1.img" | awk '/Payload offset/ { print $3 }')
python3 "$src/tests/crypt/payload.py" "$work/luks1.img" "$off1" aes-xts-plain64 "$key1" 0 0 512 \
  "$work/fs.img"
python3 "$src/tests/crypt/payload.py" "$work/luks2.img" 4096 aes-xts-plain64 "$key2" 0 0 4096 \
  "$work/fs.img"
uuid1=$(cryptsetup luksUUID "$work/luks1.img" | tr -d -)
uuid2=$(cryptsetup luksUUID "$work/luks2.img" | tr -d -)

cat >"$work/vorn.cfg" <<EOF
cryptomount hd1
echo "wrong status \$?"
cryptomount (hd1)
echo "first status \$?"
cryptomount hd1
echo "again status \$?"
cryptomount -u $uuid2
echo "uuid status \$?"
cryptomount -u $uuid2
echo "uuid again status \$?"
cryptomount -u 0123456789abcdef0123456789abcdef
echo "unknown uuid status \$?"
cryptomount hd0
echo "plain disk status \$?"
ls (crypto0)/
cat (crypto0)/hello.txt
ls (crypto1)/
cat (cryptouuid/$uuid2)/hello.txt
cat (proc)/luks_script
exit 0
EOF
make_esp "$work/disk.img" "$work/vorn.cfg=/EFI/korvel/vorn.cfg"

# The passphrases as typed: a wrong one, then the two right ones.
status=0
printf 'wrong-secret\nfirst-secret\nsecond-secret\n' |
  timeout 120 "$build/vorn-emu" --timeout 100 --disk "$work/disk.img" --disk "$work/luks1.img" \
    --disk "$work/luks2.img" "$build/vorn.efi" >"$work/run.raw" 2>"$work/run.err" || status=$?
sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/run.raw" | tr -d '\r' >"$work/run.out"
expect_status run 0

hello=$(head -n 1 "$work/tree/hello.txt")
expect_lines "$work/run.out" \
  "wrong status 30" \
  "first status 0" \
  "again status 0" \
  "uuid status 0" \
  "uuid again status 0" \
  "unknown uuid status 18" \
  "plain disk status 18" \
  "Slot 0 opened"
# Long lines wrap at the terminal's width, at a blank where there is one.
tr -d '\n ' <"$work/run.out" | grep -qF "luks_mount$uuid1${off1}aes-xts-plain64" ||
  fail "luks_script does not list the LUKS1 volume"
# Anyone at the command line can read the entry: no key material in it.
tr -d '\n ' <"$work/run.out" | grep -qiF "$key1" && fail "luks_script shows the volume key"
grep -qF "Enter passphrase for hd1 ($uuid1): " "$work/run.out" || fail "no prompt for hd1"
grep -qF "Enter passphrase for hd2 ($uuid2): " "$work/run.out" || fail "no prompt for hd2"
[ "$(grep -c 'Enter passphrase for hd1' "$work/run.out")" -eq 2 ] ||
  fail "hd1 was asked for other than twice"
grep -q 'secret' "$work/run.out" && fail "a passphrase was echoed"
grep -qF "\`hd0' is not an encrypted volume." "$work/run.out" ||
  fail "cryptomount of a plain disk does not say that it is not encrypted"
[ "$(grep -cxF -- "$hello" "$work/run.out")" -eq 2 ] || fail "hello.txt not read through both volumes"
[ "$(grep -c '^\./ \.\./ lost+found/ ' "$work/run.out")" -eq 2 ] || fail "no listing of both volumes"
# The LUKS2 volume has no luks_script line (the script is LUKS1's).
grep -q "luks_mount $uuid2" "$work/run.out" && fail "luks_script lists the LUKS2 volume"

finish cryptomount
