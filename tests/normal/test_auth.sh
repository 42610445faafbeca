#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Logins as a user sees them: the hosted runner on an 80x25 tmux terminal,
# booting a disk whose vorn.cfg sets "superusers" and gives root and alice
# password hashes made by vorn-mkpasswd-pbkdf2. Entries for anyone, for alice
# and for superusers only; the editor and the command line of the menu; the
# command line that normal mode opens when there is no menu. Everything the
# runner writes to the terminal is recorded too, so that messages the menu
# draws over at once can be checked, and so can the absence of the typed
# passwords in all of it (also with every debug message on).
set -euo pipefail
build=${VORN_BUILD_DIR:?}
src=${VORN_SOURCE_DIR:?}
if ! command -v tmux >/dev/null; then
  echo "tmux is not installed: skipped"
  exit 0
fi
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"
make_work vorn-auth-test
export MTOOLS_SKIP_CHECK=1

# The passwords: distinctive texts, so that any trace of them is found.
root_pw='Rt-secret-4821'
alice_pw='Al1ce-key-9375'
wrong_pw='Wr0ng-guess-5150'

session=
log=
# shellcheck source-path=SCRIPTDIR source=tmux.sh
. "$(dirname "$0")/tmux.sh"
# seen TEXT: how often TEXT was written to the terminal so far.
seen() { grep -aoF -- "$1" "$log" | wc -l; }
# wait_seen TEXT N: TEXT has been written N times within 30 seconds.
wait_seen() {
  local deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(seen "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  screen >"$work/screen.txt"
  stop "\`$1' was written $(seen "$1") times, not $2"
}
# no_passwords WHERE FILE: none of the passwords is in FILE.
no_passwords() {
  local pw
  for pw in "$root_pw" "$alice_pw" "$wrong_pw"; do
    if grep -aqF -- "$pw" "$2"; then
      fail "$1 shows the password \`$pw'"
    fi
  done
}
# login NAME PASSWORD: answers the two prompts; the password, typed before
# Enter, is not on the screen.
login() {
  wait_for "Enter username:"
  type_text "$1"
  wait_line "Enter username: $1"
  keys Enter
  wait_for "Enter password:"
  type_text "$2"
  screen >"$work/screen.txt"
  no_passwords "the password prompt" "$work/screen.txt"
  keys Enter
}

# select_entry N TITLE: selects entry N (from 0) of the menu, shown as TITLE.
# Every return to the menu selects the first entry again.
select_entry() {
  local deadline=$((SECONDS + 30)) i
  wait_for "Use the"
  keys Home
  for ((i = 0; i < $1; i++)); do keys Down; done
  until highlighted "$2"; do
    [ $SECONDS -lt $deadline ] || stop "\`$2' is not highlighted"
    sleep 0.1
  done
}
# choose N TITLE: selects entry N, shown as TITLE, and runs it.
choose() {
  select_entry "$@"
  keys Enter
}

# hash PASSWORD: the hash text vorn-mkpasswd-pbkdf2 makes of PASSWORD, fed
# through a pipe.
hash() {
  local out
  out=$(printf '%s\n' "$1" | "$build/vorn-mkpasswd-pbkdf2" --iteration-count 1000)
  case "$out" in
    "PBKDF2 hash of your password is vorn.pbkdf2.sha512.1000."*) ;;
    *)
      echo "FAIL: vorn-mkpasswd-pbkdf2 printed \`$out'" >&2
      exit 1
      ;;
  esac
  printf '%s\n' "${out##* }"
}
root_hash=$(hash "$root_pw")
alice_hash=$(hash "$alice_pw")

# The image with every module; the module folder as the prefix.
mods=$(grep -v '^increment$' "$build/x86_64-efi/modules.lst")
mkdir -p "$work/b"
# shellcheck disable=SC2086
"$build/vorn-mkimage" -o "$work/b/vorn.efi" -d "$build/x86_64-efi" $mods
ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"

# start NAME CONFIG: boots a disk with CONFIG as vorn.cfg in a new tmux
# session NAME; what the runner writes is recorded in $work/NAME.log from
# the first byte on (the runner waits until the recording is on).
start() {
  session=vorn-auth-$1-$$
  log=$work/$1.log
  sh "$src/scripts/mkdisk.sh" "$work/$1.img" "$work/b" "$2=/EFI/korvel/vorn.cfg"
  : >"$log"
  tmux new-session -d -s "$session" -x 80 -y 25 \
    "i=0; while [ ! -e '$work/$1.go' ] && [ \$i -lt 300 ]; do sleep 0.1; i=\$((i + 1)); done;
     '$build/vorn-emu' --timeout 300 --disk '$work/$1.img' '$work/b/vorn.efi'; echo \"status=\$?\"; sleep 60"
  tmux pipe-pane -t "$session" -o "cat >>'$log'"
  : >"$work/$1.go"
}

# --- The menu: entries for anyone, for alice, for superusers. -------------
cat >"$work/menu.cfg" <<EOF
set timeout=-1
set superusers="root"
hashedpass root $root_hash
hashedpass alice $alice_hash
menuentry 'Open entry' --unrestricted {
  echo open-entry-ran
  no_such_command_zz
}
menuentry 'Alice entry' --users alice {
  echo alice-entry-ran
  no_such_command_zz
}
menuentry 'Root entry' {
  echo root-entry-ran
  no_such_command_zz
}
menuentry 'Check entry' --unrestricted {
  if authenticate alice; then echo check-passed; else echo check-refused; fi
  no_such_command_zz
}
EOF
# denied: one more login was refused (and the error shown).
refused=0
denied() {
  refused=$((refused + 1))
  wait_seen "access denied" $refused
}
start menu "$work/menu.cfg"
wait_for "Open entry"
wait_for "Check entry"
wait_for "Use the"

# The unrestricted entry runs for anyone, without a login.
choose 0 "Open entry"
wait_for "open-entry-ran"
wait_for "Press any key to continue..."
[ "$(seen "Enter username:")" -eq 0 ] || fail "the unrestricted entry asked for a login"
keys Space

# `authenticate' in an entry anyone may run: Escape at the name abandons
# the login at once, no password is asked, the command fails.
choose 3 "Check entry"
wait_for "Enter username:"
keys Escape
denied
wait_for "check-refused"
wait_for "Press any key to continue..."
[ "$(seen "Enter password:")" -eq 0 ] || fail "Escape at the name asked for a password"
keys Space

# alice's entry: a wrong password is refused, the entry does not run.
choose 1 "Alice entry"
login alice "$wrong_pw"
denied
wait_for "Use the"
[ "$(seen "alice-entry-ran")" -eq 0 ] || fail "alice's entry ran after a wrong password"
# Her own password runs it; Backspace mends a typing error in the name and
# in the password.
choose 1 "Alice entry"
wait_for "Enter username:"
type_text "alx"
wait_line "Enter username: alx"
keys BSpace
wait_line "Enter username: al"
type_text "ice"
wait_line "Enter username: alice"
keys Enter
wait_for "Enter password:"
type_text "${alice_pw}Q"
keys BSpace Enter
wait_for "alice-entry-ran"
wait_for "Press any key to continue..."
keys Space
[ "$(seen "access denied")" -eq $refused ] || fail "alice's password was refused"
# Logged in, she passes `authenticate alice' without being asked.
logins=$(seen "Enter username:")
choose 3 "Check entry"
wait_for "check-passed"
wait_for "Press any key to continue..."
keys Space

# The superusers' entry: alice, logged in, is asked again and refused.
choose 2 "Root entry"
login alice "$alice_pw"
denied
wait_for "Use the"
[ "$(seen "root-entry-ran")" -eq 0 ] || fail "the superusers' entry ran for alice"

# The editor and the command line need a superuser too.
select_entry 2 "Root entry"
keys e
login alice "$alice_pw"
denied
wait_for "Use the"
[ "$(seen "Press Ctrl-x to start")" -eq 0 ] || fail "the editor opened for alice"
keys c
login alice "$alice_pw"
denied
wait_for "Use the"
[ "$(seen "vorn>")" -eq 0 ] || fail "the command line opened for alice"

# root runs the superusers' entry; from then on nothing asks again: not the
# command line, not the editor, not alice's entry.
choose 2 "Root entry"
login root "$root_pw"
wait_for "root-entry-ran"
wait_for "Press any key to continue..."
keys Space
wait_for "Use the"
keys c
wait_for "vorn>"
# shellcheck disable=SC2016  # typed for the boot loader to expand
type_text 'echo "users=$superusers"'
keys Enter
wait_line "users=root"
keys Escape
select_entry 2 "Root entry"
keys e
wait_for "Press Ctrl-x to start"
wait_for "echo root-entry-ran"
keys Escape
choose 1 "Alice entry"
wait_for "Press any key to continue..."
keys Space
wait_for "Use the"
[ "$(seen "Enter username:")" -eq $((logins + 4)) ] || fail "asked for a login after root's"
[ "$(seen "access denied")" -eq $refused ] || fail "refused after root's login"
[ "$(seen "alice-entry-ran")" -eq 2 ] || fail "alice's entry did not run for root"
screen >"$work/screen.txt"
no_passwords "the menu run's terminal output" "$log"

# --- No menu: the command line at start-up, with every debug message on. --
cat >"$work/nomenu.cfg" <<EOF
set superusers="root"
hashedpass root $root_hash
hashedpass alice $alice_hash
set debug=all
EOF
start nomenu "$work/nomenu.cfg"
login root "$wrong_pw"
wait_seen "Enter username:" 2
login alice "$alice_pw"
wait_seen "Enter username:" 3
[ "$(seen "vorn>")" -eq 0 ] || fail "the command line opened before a superuser logged in"
login root "$root_pw"
wait_for "vorn>"
# shellcheck disable=SC2016  # typed for the boot loader to expand
type_text 'echo "in-$superusers"'
keys Enter
wait_line "in-root"
screen >"$work/screen.txt"
# The debug messages (each begins with its source file and line) were on.
grep -aqE '\.cpp:[0-9]+: ' "$log" || fail "no debug messages with debug=all"
no_passwords "the start-up command line's terminal output" "$log"

finish "authentication"
