#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# mkfiles.sh DIR: OpenPGP keys and detached signatures made by gpg in DIR for
# the signature tests: an RSA 2048 key with a signing subkey and a DSA 2048
# key (binary exports NAME.pub, fingerprints NAME.fpr, one a line, primary
# first), data files signed with SHA-256 and SHA-512 by each, and damaged or
# re-encoded copies of a good signature and key made by packet surgery.
set -euo pipefail
cd "$1"
export GNUPGHOME=$PWD/gnupg
mkdir -m 700 "$GNUPGHOME"
# The agent gpg starts for this folder ends with the script.
trap 'gpgconf --kill gpg-agent 2>/dev/null || true' EXIT
g() { gpg --batch --quiet --no-tty --passphrase '' --pinentry-mode loopback "$@"; }

g --quick-gen-key 'Vorn Test RSA <rsa@vorn.test>' rsa2048 sign never 2>/dev/null
g --quick-gen-key 'Vorn Test DSA <dsa@vorn.test>' dsa2048 sign never 2>/dev/null
rsa_fpr=$(g --with-colons --list-keys rsa@vorn.test | awk -F: '/^fpr/ { print $10; exit }')
g --quick-add-key "$rsa_fpr" rsa2048 sign never 2>/dev/null
for k in rsa dsa; do
  g --export "$k@vorn.test" >"$k.pub"
  g --with-colons --with-subkey-fingerprints --list-keys "$k@vorn.test" |
    awk -F: '/^fpr/ { print tolower($10) }' >"$k.fpr"
done
rsa_sub=$(sed -n 2p rsa.fpr)
rsa_key=$(head -n 1 rsa.fpr)
dsa_key=$(head -n 1 dsa.fpr)

# Signed data: the primary keys sign data.bin with both hashes; the RSA
# subkey signs sub.bin.
head -c 70000 /dev/urandom >data.bin
cp data.bin sub.bin
for k in rsa dsa; do
  for h in SHA256 SHA512; do
    fpr=$(head -n 1 "$k.fpr")
    g -u "$fpr!" --digest-algo "$h" --detach-sign -o "data.$k-$h.sig" data.bin
  done
done
g -u "$rsa_sub!" --digest-algo SHA256 --detach-sign -o sub.bin.sig sub.bin

# Files for enforcement: NAME and NAME.sig side by side.
printf 'signed by the RSA key\n' >good.txt
printf 'signed by the DSA key\n' >dsa.txt
printf 'the original text\n' >tampered.txt
printf 'no signature beside it\n' >unsigned.txt
printf 'a truncated signature\n' >truncated.txt
printf 'a garbage signature\n' >garbage.txt
g -u "$rsa_key!" --digest-algo SHA256 --detach-sign -o good.txt.sig good.txt
g -u "$dsa_key!" --digest-algo SHA512 --detach-sign -o dsa.txt.sig dsa.txt
g -u "$rsa_key!" --digest-algo SHA512 --detach-sign -o tampered.txt.sig tampered.txt
printf 'the altered text\n' >tampered.txt
g -u "$rsa_key!" --digest-algo SHA256 --detach-sign -o truncated.txt.sig truncated.txt
head -c 40 truncated.txt.sig >t && mv t truncated.txt.sig
printf 'this is not an OpenPGP signature\n' >garbage.txt.sig

python3 - <<'EOF'
import struct

def packets(b):
    """(tag, body) of each packet of an old- or new-format stream."""
    i, out = 0, []
    while i < len(b):
        h = b[i]
        if h & 0x40:
            tag, l = h & 0x3f, b[i + 1]
            if l < 192:
                n, i = l, i + 2
            elif l < 224:
                n, i = ((l - 192) << 8) + b[i + 2] + 192, i + 3
            else:
                n, i = struct.unpack('>I', b[i + 2:i + 6])[0], i + 6
        else:
            tag, lt = (h >> 2) & 15, h & 3
            w = [1, 2, 4][lt]
            n = int.from_bytes(b[i + 1:i + 1 + w], 'big')
            i += 1 + w
        out.append((tag, b[i:i + n]))
        i += n
    return out

def new_format(tag, body):
    n = len(body)
    if n < 192:
        return bytes([0xc0 | tag, n]) + body
    if n < 8384:
        n -= 192
        return bytes([0xc0 | tag, (n >> 8) + 192, n & 0xff]) + body
    return bytes([0xc0 | tag, 255]) + struct.pack('>I', n) + body

def old_format(tag, body):
    return bytes([0x80 | (tag << 2) | 1]) + struct.pack('>H', len(body)) + body

sig = open('data.rsa-SHA256.sig', 'rb').read()
(tag, body), = packets(sig)
assert tag == 2 and body[0] == 4
hashed = struct.unpack('>H', body[4:6])[0]
u = 6 + hashed  # offset of the unhashed length
unhashed = struct.unpack('>H', body[u:u + 2])[0]
rest = body[u + 2 + unhashed:]  # quick check and the integers

def write(name, data):
    open(name, 'wb').write(data)

def with_unhashed(area):
    return old_format(2, body[:u] + struct.pack('>H', len(area)) + area + rest)

write('newfmt.sig', new_format(2, body))
write('partial.sig', bytes([0xc2, 0xe0]) + body)
b = bytearray(body); b[1] = 1
write('texttype.sig', old_format(2, bytes(b)))
b = bytearray(body); b[3] = 4
write('hash4.sig', old_format(2, bytes(b)))
b = bytearray(body); b[u + 2 + unhashed] ^= 0xff
write('quickcheck.sig', old_format(2, bytes(b)))
b = bytearray(body); b[-1] ^= 0x01
write('badmpi.sig', old_format(2, bytes(b)))
write('nounhashed.sig', with_unhashed(b''))
# An issuer subpacket one byte too short for its key ID, then another
# subpacket: the key ID may not borrow the byte that follows.
write('shortissuer.sig', with_unhashed(bytes([8, 16, 1, 2, 3, 4, 5, 6, 7, 2, 0x7f, 0])))
# The issuer key ID after a subpacket with a two-byte length (192 bytes).
issuer = body[u + 2:u + 2 + unhashed]
assert issuer[0] == 9 and issuer[1] == 16
write('longsubpacket.sig', with_unhashed(bytes([192, 0, 0x7f]) + bytes(191) + issuer))

# The RSA key with every packet in new format (two-byte lengths for the keys).
key = open('rsa.pub', 'rb').read()
write('rsa-newfmt.pub', b''.join(new_format(t, x) for t, x in packets(key)))
# A key file cut inside its first key packet.
write('rsa-truncated.pub', key[:100])
# Zero padding bytes between packets are skipped.
write('rsa-padded.pub', b''.join(b'\0' + old_format(t, x) for t, x in packets(key)))
EOF

truncate -s 8M fat.img
mkfs.vfat fat.img >/dev/null
mcopy -i fat.img ./*.pub ./*.sig ./*.bin ./*.txt ::/
