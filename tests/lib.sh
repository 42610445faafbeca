# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash
# Shared by the scripted tests, which source it after `set -euo pipefail`: a
# scratch folder, failed checks counted instead of ending the script (so that
# one run reports every failure), and the closing summary.

# make_work NAME: $work, a new folder for the test's files, removed when the
# script ends, also when it is interrupted.
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  trap 'exit 1' INT TERM HUP PIPE
}

failures=0
# fail MESSAGE: reports a failed check and counts it; the script goes on.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_status NAME WANT: the last run NAME (which set $status and wrote its
# error output to $work/NAME.err) ended with status WANT.
expect_status() {
  # shellcheck disable=SC2154  # $status is set by the script's run()
  [ "$status" -eq "$2" ] ||
    fail "$1: exit status $status, expected $2; stderr: $(tail -n 3 "$work/$1.err")"
}

# finish WHAT: ends the script, with status 1 if a check failed.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all $1 checks passed"
}
