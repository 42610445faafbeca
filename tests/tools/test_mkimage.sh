#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# vorn-mkimage: the PE32+ image it writes (headers, sections, base relocations,
# the module records in dependency order), its options, and its errors.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
mk="$build/vorn-mkimage"
moddir="$build/x86_64-efi"
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-mkimage

# expect_exit WANT DESCRIPTION CMD...: runs CMD, keeps stderr in $work/err.
expect_exit() {
  local want=$1 what=$2
  shift 2
  local got=0
  "$@" >"$work/out" 2>"$work/err" || got=$?
  [ "$got" = "$want" ] || fail "$what: exit status $got, expected $want ($(head -c 300 "$work/err"))"
}
expect_err() {
  grep -qF -- "$1" "$work/err" || fail "$2: stderr lacks \"$1\": $(head -c 300 "$work/err")"
}

# Checks an image with python: the PE headers as the firmware and the kernel's
# section lookup read them, and the records of its "mods" section. Prints the
# records as "TYPE NAME-OR-TEXT" lines for the shell to compare.
inspect() {
  python3 - "$1" "$moddir/kernel.exec" <<'EOF'
import struct, sys
img = open(sys.argv[1], "rb").read()
kernel = open(sys.argv[2], "rb").read()
def u16(b, o): return struct.unpack_from("<H", b, o)[0]
def u32(b, o): return struct.unpack_from("<I", b, o)[0]
def u64(b, o): return struct.unpack_from("<Q", b, o)[0]
def check(cond, msg):
    if not cond:
        sys.exit("bad image: " + msg)

check(img[:2] == b"MZ", "no MZ")
check(u32(img, 0x3c) == 0x80, "e_lfanew is not 0x80")
check(img[0x80:0x84] == b"PE\0\0", "no PE signature at 0x80")
check(u16(img, 0x84) == 0x8664, "machine is not x86-64")
nsec = u16(img, 0x86)
optsize = u16(img, 0x94)
opt = 0x98
check(u16(img, opt) == 0x20b, "not PE32+")
check(u32(img, opt + 32) == 0x1000, "section alignment")
check(u32(img, opt + 36) == 0x200, "file alignment")
check(u16(img, opt + 68) == 10, "subsystem is not EFI application")
size_of_image = u32(img, opt + 56)
entry = u32(img, opt + 16)
reloc_rva, reloc_size = u32(img, opt + 112 + 5 * 8), u32(img, opt + 112 + 5 * 8 + 4)
secs = {}
order = []
prev_end = None
for i in range(nsec):
    e = 0x98 + optsize + 40 * i
    name = img[e:e + 8].rstrip(b"\0").decode()
    vsize, va, rsize, roff, ch = (u32(img, e + 8), u32(img, e + 12), u32(img, e + 16),
                                  u32(img, e + 20), u32(img, e + 36))
    check(va % 0x1000 == 0, name + " not page aligned")
    check(rsize % 0x200 == 0 and roff % 0x200 == 0, name + " not file aligned")
    check(roff + rsize <= len(img), name + " outside the file")
    if prev_end is not None:
        check(va == prev_end, name + " does not follow the previous section")
    prev_end = va + (vsize + 0xfff) // 0x1000 * 0x1000
    secs[name] = (va, vsize, roff, rsize, ch)
    order.append(name)
check(order[:2] == [".text", ".data"], "sections " + str(order))
check(set(order) == {".text", ".data", "mods", ".reloc"}, "sections " + str(order))
check(prev_end == size_of_image, "SizeOfImage")
check(secs[".text"][4] & 0x20000020 == 0x20000020, ".text is not executable code")
check(secs[".data"][4] & 0xc0000000 == 0xc0000000, ".data is not writable")
check(secs[".text"][0] <= entry < secs[".text"][0] + secs[".text"][1], "entry outside .text")
check(secs[".data"][1] > secs[".data"][3], ".data has no zero-filled tail (bss)")
check((reloc_rva, reloc_size) == secs[".reloc"][:2], "base relocation directory")

# Base relocations: every absolute word of the kernel (its R_X86_64_RELATIVE
# entries) gets a DIR64 entry, and nothing else does.
va, vsize, roff, rsize, _ = secs[".reloc"]
rel = img[roff:roff + vsize]
dir64 = set()
o = 0
while o < len(rel):
    page, bsize = u32(rel, o), u32(rel, o + 4)
    check(bsize >= 8 and bsize % 4 == 0 and o + bsize <= len(rel), "base relocation block")
    for k in range(o + 8, o + bsize, 2):
        t = u16(rel, k)
        check(t >> 12 in (0, 10), "base relocation type %d" % (t >> 12))
        if t >> 12 == 10:
            dir64.add(page + (t & 0xfff))
    o += bsize
shoff, shentsize, shnum = u64(kernel, 0x28), u16(kernel, 0x3a), u16(kernel, 0x3c)
relative = set()
for i in range(shnum):
    s = shoff + i * shentsize
    stype, flags, offset, size, info, entsize = (u32(kernel, s + 4), u64(kernel, s + 8),
        u64(kernel, s + 24), u64(kernel, s + 32), u32(kernel, s + 44), u64(kernel, s + 56))
    if stype == 4 and info == 0:
        for k in range(offset, offset + size, entsize):
            if u64(kernel, k + 8) & 0xffffffff == 8:
                relative.add(u64(kernel, k))
check(dir64 == relative, "DIR64 entries differ from the kernel's absolute words: "
      "%d vs %d" % (len(dir64), len(relative)))
check(len(dir64) > 0, "no base relocations")

# The "mods" section: header, then 8-byte aligned records.
va, vsize, roff, rsize, _ = secs["mods"]
m = img[roff:roff + vsize]
check(u32(m, 0) == 0x676d696d, "mods magic")
first, total = u64(m, 8), u64(m, 16)
check(first == 24 and total <= len(m), "mods header")
o = first
while o < total:
    rtype, rsize_ = u32(m, o), u32(m, o + 4)
    check(rsize_ >= 8 and o + rsize_ <= total, "record size")
    p = m[o + 8:o + rsize_]
    if rtype == 0:
        # The module's own .modname and .moddeps.
        eshoff, eshent, eshnum, estr = u64(p, 0x28), u16(p, 0x3a), u16(p, 0x3c), u16(p, 0x3e)
        def sh(i):
            b = eshoff + i * eshent
            return u32(p, b), u64(p, b + 24), u64(p, b + 32)
        stroff = sh(estr)[1]
        found = {}
        for i in range(eshnum):
            nm, off, sz = sh(i)
            n = p[stroff + nm:p.index(b"\0", stroff + nm)].decode()
            found[n] = p[off:off + sz]
        name = found[".modname"].split(b"\0")[0].decode()
        deps = [d.decode() for d in found.get(".moddeps", b"").split(b"\0") if d]
        print("0", name, ",".join(deps))
    elif rtype == 3:
        print("3", rsize_, repr(p))
    else:
        print(rtype, rsize_, p.hex())
    o += (rsize_ + 7) // 8 * 8
EOF
}

# ---- usage and help -------------------------------------------------------------

expect_exit 0 "--help" "$mk" --help
grep -q "^Usage: vorn-mkimage -o FILE" "$work/out" || fail "--help text"
grep -q "modules.lst" "$work/out" || fail "--help does not say how modules are chosen"
expect_exit 2 "no arguments" "$mk"
expect_err "no output file given" "no arguments"
expect_exit 2 "unknown option" "$mk" --frobnicate -o "$work/x.efi"
expect_err "unknown option" "unknown option"
expect_exit 2 "missing option argument" "$mk" -o
expect_err "needs an argument" "missing option argument"

# ---- the default image: every module of modules.lst ----------------------------

expect_exit 0 "default image" "$mk" -o "$work/all.efi"
inspect "$work/all.efi" > "$work/all.rec" || fail "default image: $(cat "$work/all.rec")"
python3 - "$work/all.rec" "$moddir/modules.lst" <<'EOF' || fail "default image: module order"
import sys
recs = [l.split() for l in open(sys.argv[1])]
mods = [r[1] for r in recs if r[0] == "0"]
deps = {r[1]: (r[2].split(",") if len(r) > 2 else []) for r in recs if r[0] == "0"}
listed = [l.strip() for l in open(sys.argv[2]) if l.strip()]
assert len(mods) == len(set(mods)), "a module twice"
for i, m in enumerate(mods):
    for d in deps[m]:
        assert d in mods[:i], "%s comes before its dependency %s" % (m, d)
assert set(listed) <= set(mods), "modules of the list missing"
# The list order, with each module's dependencies pulled in just before it.
expected = []
def add(m):
    if m in expected:
        return
    for d in deps[m]:
        add(d)
    expected.append(m)
for m in listed:
    add(m)
assert mods == expected, "image order %s, expected %s" % (mods, expected)
tail = [r for r in recs if r[0] != "0"]
assert tail == [["3", "24", repr(b"/EFI/korvel\0\0\0\0\0")]], "prefix record: %r" % tail
assert recs[-1][0] == "3"
EOF
objdump -x "$work/all.efi" > "$work/objdump" 2>&1 || fail "objdump cannot read the image"
grep -q "file format pei-x86-64" "$work/objdump" || fail "objdump: not pei-x86-64"
grep -q "(EFI application)" "$work/objdump" || fail "objdump: subsystem"
grep -q "DIR64" "$work/objdump" || fail "objdump: no DIR64 base relocations"
if [ -f "$build/vorn.efi" ]; then
  cmp -s "$build/vorn.efi" "$work/all.efi" || fail "build/vorn.efi differs from the default image"
fi

# ---- chosen modules, configuration, keys, prefix ---------------------------------

printf 'set pager=1\necho hello\n' > "$work/cfg"
printf 'KEY-ONE' > "$work/k1"
printf 'KEY-TWO!' > "$work/k2"
expect_exit 0 "named modules" "$mk" -o "$work/fat.efi" -d "$moddir" -p '(hd0,gpt1)/boot/vorn' \
  -c "$work/cfg" -k "$work/k1" --pubkey="$work/k2" fat
inspect "$work/fat.efi" > "$work/fat.rec" || fail "named modules: $(cat "$work/fat.rec")"
cat > "$work/fat.want" <<EOF
0 pathwalk 
0 fat pathwalk
2 31 $(printf 'set pager=1\necho hello\n' | od -An -tx1 | tr -d ' \n')
4 15 $(printf 'KEY-ONE' | od -An -tx1 | tr -d ' \n')
4 16 $(printf 'KEY-TWO!' | od -An -tx1 | tr -d ' \n')
3 32 b'(hd0,gpt1)/boot/vorn\x00\x00\x00\x00'
EOF
diff <(sed 's/ *$//' "$work/fat.want") <(sed 's/ *$//' "$work/fat.rec") >&2 ||
  fail "named modules: records differ"

# A module named twice, or also needed by another, is embedded once.
expect_exit 0 "repeated module" "$mk" -o "$work/twice.efi" -d "$moddir" fat pathwalk fat
inspect "$work/twice.efi" | awk '$1 == 0 {print $2}' | tr '\n' ' ' > "$work/twice.rec"
[ "$(cat "$work/twice.rec")" = "pathwalk fat " ] || fail "repeated module: $(cat "$work/twice.rec")"

# ---- errors ------------------------------------------------------------------------

expect_exit 1 "missing module" "$mk" -o "$work/none.efi" -d "$moddir" fat nosuchmodule
expect_err "vorn-mkimage: module \`nosuchmodule' not found in $moddir" "missing module"
[ ! -e "$work/none.efi" ] || fail "missing module: an image was written"
expect_exit 1 "path as module name" "$mk" -o "$work/none.efi" -d "$moddir" ../x86_64-efi/fat
expect_err "invalid module name" "path as module name"
expect_exit 1 "missing directory" "$mk" -o "$work/none.efi" -d "$work/nodir"
expect_err "not a directory" "missing directory"
expect_exit 1 "missing config" "$mk" -o "$work/none.efi" -d "$moddir" -c "$work/nocfg" fat
expect_err "$work/nocfg" "missing config"
expect_exit 1 "unwritable output" "$mk" -o "$work/nodir/x.efi" -d "$moddir" fat
expect_err "$work/nodir/x.efi" "unwritable output"
ls "$work" | grep -q '^none.efi' && fail "a partial output file was left"

# Fake modules in a directory of their own: a cycle, a missing dependency and
# a file whose .modname is not its name.
fake="$work/fake"
mkdir "$fake"
cp "$moddir/kernel.exec" "$fake/"
fake_mod() {  # NAME MODNAME DEP...
  local name=$1 modname=$2
  shift 2
  {
    echo ".section .modname,\"\",@progbits"
    echo ".asciz \"$modname\""
    if [ $# -gt 0 ]; then
      echo ".section .moddeps,\"\",@progbits"
      for d in "$@"; do echo ".asciz \"$d\""; done
    fi
    echo ".section .module_license,\"\",@progbits"
    echo ".asciz \"LICENSE=GPLv3+\""
  } > "$fake/$name.s"
  as --64 -o "$fake/$name.mod" "$fake/$name.s"
}
fake_mod a a b
fake_mod b b c
fake_mod c c a
fake_mod d d zzz
fake_mod e notme
fake_mod f f
printf 'f\n\n# comment\n  f\n' > "$fake/modules.lst"

expect_exit 1 "cycle" "$mk" -o "$work/none.efi" -d "$fake" a
expect_err "dependency cycle: a -> b -> c -> a" "cycle"
expect_exit 1 "cycle entered in the middle" "$mk" -o "$work/none.efi" -d "$fake" f b
expect_err "dependency cycle: b -> c -> a -> b" "cycle entered in the middle"
expect_exit 1 "missing dependency" "$mk" -o "$work/none.efi" -d "$fake" d
expect_err "module \`zzz' not found in $fake (needed by \`d')" "missing dependency"
expect_exit 1 "mismatched name" "$mk" -o "$work/none.efi" -d "$fake" e
expect_err "module name \`notme' does not match" "mismatched name"
expect_exit 0 "list with comments and blanks" "$mk" -o "$work/f.efi" -d "$fake"
[ "$(inspect "$work/f.efi" 2>&1 | awk '$1 == 0 {print $2}' | tr '\n' ' ')" = "f " ] ||
  fail "list with comments and blanks"

# Damaged kernels.
printf 'not an ELF file at all' > "$fake/kernel.exec"
expect_exit 1 "kernel not ELF" "$mk" -o "$work/none.efi" -d "$fake" f
expect_err "kernel.exec: not an ELF file" "kernel not ELF"
head -c 2000 "$moddir/kernel.exec" > "$fake/kernel.exec"
expect_exit 1 "truncated kernel" "$mk" -o "$work/none.efi" -d "$fake" f
expect_err "outside the file" "truncated kernel"

# A kernel that is not position independent: an absolute 32-bit address cannot
# be rebased by the firmware, so the tool refuses it.
cat > "$fake/abs.s" <<'EOF'
.text
.globl _start
_start:
  ret
.data
word:
  .long word
.section .note.GNU-stack,"",@progbits
EOF
as --64 -o "$fake/abs.o" "$fake/abs.s"
ld -static -q -T "${VORN_SOURCE_DIR:?}/kern/kernel.lds" -o "$fake/kernel.exec" "$fake/abs.o"
expect_exit 1 "absolute 32-bit relocation" "$mk" -o "$work/none.efi" -d "$fake" f
expect_err "absolute 32-bit relocation" "absolute 32-bit relocation"

finish vorn-mkimage
