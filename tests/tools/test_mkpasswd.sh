#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# vorn-mkpasswd-pbkdf2: the hash text it prints for a piped password and for
# one typed twice on a terminal, checked against Python's PBKDF2; its options,
# usage errors and exit statuses; nothing of the password on the terminal.
set -euo pipefail
build=${VORN_BUILD_DIR:?}
tool=$build/vorn-mkpasswd-pbkdf2
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-mkpasswd-test

# run NAME INPUT [ARG]...: the tool with INPUT on a pipe; output in
# $work/NAME.out and NAME.err, exit status in $status.
run() {
  local name=$1 input=$2
  shift 2
  status=0
  printf '%b' "$input" | timeout 60 "$tool" "$@" >"$work/$name.out" 2>"$work/$name.err" ||
    status=$?
}

# check_hash NAME PASSWORD ITERATIONS SALT_BYTES HASH_BYTES: the output is one
# line with a hash text of these sizes that PBKDF2-HMAC-SHA512 reproduces.
check_hash() {
  python3 - "$work/$1.out" "$2" "$3" "$4" "$5" <<'PY' || fail "$1: wrong hash text: $(cat "$work/$1.out")"
import hashlib, re, sys
out, password, iterations, saltlen, buflen = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
text = open(out).read()
m = re.fullmatch(r"PBKDF2 hash of your password is vorn\.pbkdf2\.sha512\.(\d+)\.([0-9a-f]+)\.([0-9a-f]+)\n", text)
assert m, text
assert int(m.group(1)) == iterations
salt, want = bytes.fromhex(m.group(2)), bytes.fromhex(m.group(3))
assert len(salt) == saltlen and len(want) == buflen
assert hashlib.pbkdf2_hmac("sha512", password.encode(), salt, iterations, buflen) == want
PY
}

# From a pipe: one line, with its line end (LF or CR LF) dropped.
run defaults 'correct horse\n'
expect_status defaults 0
check_hash defaults "correct horse" 10000 64 64
run crlf 'pw\r\n'
expect_status crlf 0
check_hash crlf pw 10000 64 64
run options 'secret\n' --iteration-count=3 --salt=16 --buflen=20
expect_status options 0
check_hash options secret 3 16 20
run short 'secret' -c 7 -s 1 -l 1
expect_status short 0
check_hash short secret 7 1 1
# Two runs never share a salt.
run again 'correct horse\n'
[ "$(cut -d. -f5 "$work/defaults.out")" != "$(cut -d. -f5 "$work/again.out")" ] ||
  fail "again: the salt repeats"

run help '' --help
expect_status help 0
grep -q -- '--iteration-count' "$work/help.out" || fail "help: options not listed"

# Usage errors exit with 2 and say what is wrong; no password is read.
while IFS='|' read -r name args; do
  # shellcheck disable=SC2086  # the arguments are split on purpose
  run "$name" 'pw\n' $args
  expect_status "$name" 2
  [ -s "$work/$name.err" ] || fail "$name: no message"
  [ ! -s "$work/$name.out" ] || fail "$name: printed a hash"
done <<'CASES'
zero-count|--iteration-count=0
text-count|-c ten
huge-count|-c 4294967296
negative-salt|--salt=-1
zero-salt|--salt=0
big-salt|--salt=1025
zero-buflen|--buflen=0
unknown|--frobnicate
extra|stray
CASES

# No password at all.
run empty ''
expect_status empty 1
[ ! -s "$work/empty.out" ] || fail "empty: printed a hash"

# On a terminal: asked twice, not echoed; two different entries are refused.
terminal() {  # terminal NAME FIRST SECOND
  timeout 60 python3 - "$tool" "$2" "$3" >"$work/$1.out" 2>"$work/$1.err" <<'PY' || status=$?
import os, pty, sys, time
tool, first, second = sys.argv[1:4]
pid, fd = pty.fork()
if pid == 0:
    os.execv(tool, [tool, "-c", "5", "-s", "4", "-l", "8"])
seen = b""
def read_until(text):
    global seen
    while text not in seen:
        chunk = os.read(fd, 1024)
        if not chunk:
            raise SystemExit("tool ended early: %r" % seen)
        seen += chunk
read_until(b"Enter password: ")
os.write(fd, first.encode() + b"\n")
read_until(b"Reenter password: ")
os.write(fd, second.encode() + b"\n")
try:
    while True:
        chunk = os.read(fd, 1024)
        if not chunk:
            break
        seen += chunk
except OSError:
    pass
_, st = os.waitpid(pid, 0)
sys.stdout.write(seen.decode().replace("\r\n", "\n"))
sys.exit(os.waitstatus_to_exitcode(st))
PY
}
status=0
terminal tty-same hunter2 hunter2
expect_status tty-same 0
grep -q 'PBKDF2 hash of your password is vorn\.pbkdf2\.sha512\.5\.[0-9a-f]\{8\}\.[0-9a-f]\{16\}$' \
  "$work/tty-same.out" || fail "tty-same: no hash line: $(cat "$work/tty-same.out")"
status=0
terminal tty-differ hunter2 hunter3
expect_status tty-differ 1
grep -q 'do not match' "$work/tty-differ.err" "$work/tty-differ.out" ||
  fail "tty-differ: no message"
if grep -q hunter "$work/tty-same.out" "$work/tty-differ.out"; then
  fail "the password was echoed"
fi

finish vorn-mkpasswd-pbkdf2
