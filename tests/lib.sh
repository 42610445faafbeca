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

# module_deps MODULE.mod: the modules it needs (its .moddeps names), one a line.
module_deps() {
  readelf -p .moddeps "$1" 2>/dev/null | awk '/^ *\[/ { print $NF }'
}

# rescue_modules MODDIR: the modules of MODDIR/modules.lst, in order, without
# normal mode and without the modules that need it (directly or through
# others). An image of these, on a disk whose prefix has no normal.mod, ends
# in the rescue shell.
rescue_modules() {
  local dir=$1 m d changed=1 drop=" normal "
  while [ "$changed" -eq 1 ]; do
    changed=0
    while read -r m; do
      case "$drop" in *" $m "*) continue ;; esac
      for d in $(module_deps "$dir/$m.mod"); do
        case "$drop" in
          *" $d "*)
            drop="$drop$m "
            changed=1
            break
            ;;
        esac
      done
    done <"$dir/modules.lst"
  done
  while read -r m; do
    case "$drop" in *" $m "*) ;; *) printf '%s\n' "$m" ;; esac
  done <"$dir/modules.lst"
}

# rescue_moddir MODDIR DEST: DEST (made) holds links to the module files of
# rescue_modules MODDIR and to every module file that is not listed in
# MODDIR/modules.lst, and to the .lst files: a prefix folder from which normal
# mode cannot be loaded.
rescue_moddir() {
  local dir=$1 dest=$2 f name keep
  mkdir -p "$dest"
  keep=" $(rescue_modules "$dir" | tr '\n' ' ') "
  for f in "$dir"/*.mod "$dir"/*.lst; do
    [ -e "$f" ] || continue
    name=$(basename "$f" .mod)
    case "$f" in
      *.mod)
        if grep -qxF "$name" "$dir/modules.lst"; then
          case "$keep" in *" $name "*) ;; *) continue ;; esac
        fi
        ;;
    esac
    ln -sf "$f" "$dest/"
  done
}

# make_esp IMG [HOSTFILE=/ESP/PATH]...: a GPT disk image whose ESP holds the
# build's vorn.efi and module folder (scripts/mkdisk.sh) and the given files.
# Needs $build, $src and $work.
make_esp() {
  local img=$1
  shift
  mkdir -p "$work/b"
  cp "$build/vorn.efi" "$work/b/vorn.efi"
  [ -e "$work/b/x86_64-efi" ] || ln -s "$build/x86_64-efi" "$work/b/x86_64-efi"
  sh "$src/scripts/mkdisk.sh" "$img" "$work/b" "$@"
}

# emu_run NAME [RUNNER OPTION]...: the build's vorn.efi on the hosted runner
# with the options (disks) and no input, bounded in time: $status, NAME.err,
# and NAME.out with terminal escapes and carriage returns removed.
emu_run() {
  local name=$1
  shift
  status=0
  timeout 120 "$build/vorn-emu" --timeout 100 "$@" "$build/vorn.efi" </dev/null \
    >"$work/$name.raw" 2>"$work/$name.err" || status=$?
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/$name.raw" | tr -d '\r' >"$work/$name.out"
}

# expect_lines FILE LINE...: each LINE stands as a whole line in FILE.
expect_lines() {
  local file=$1 line
  shift
  for line in "$@"; do
    grep -qxF -- "$line" "$file" || fail "no line \`$line'"
  done
}
