# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=sh
# Shared by vorn-install and vorn-mkconfig (sourced, never run): messages,
# the settings file, the module folder and the tools beside the program, and
# the EFI system partition, so that both tools find the same things the same
# way.

platform=x86_64-efi

# Errors: 1 for a failure, 2 for a usage error.
die() {
  echo "$program: error: $*" >&2
  exit 1
}
warn() {
  echo "$program: warning: $*" >&2
}
usage_error() {
  echo "$program: $*" >&2
  echo "Try \`$program --help' for more information." >&2
  exit 2
}
say() {
  [ "${verbose:-0}" -eq 0 ] || echo "$program: $*" >&2
}

# vorn_settings FILE: reads the settings (shell assignments of VORN_*
# variables). Only assignments of VORN_ names are taken, each line parsed as
# NAME=VALUE with the shell's quoting, so that the file cannot run commands.
vorn_settings() {
  [ -e "$1" ] || return 0
  [ -r "$1" ] || die "$1: cannot be read"
  _lineno=0
  while IFS= read -r _line || [ -n "$_line" ]; do
    _lineno=$((_lineno + 1))
    _line=$(printf '%s\n' "$_line" | sed 's/^[[:space:]]*//; s/^export[[:space:]]*//; s/[[:space:]]*$//')
    case $_line in
      '' | '#'*) continue ;;
    esac
    _name=${_line%%=*}
    case $_name in
      VORN_*) ;;
      *) die "$1:$_lineno: not a VORN_NAME=VALUE line" ;;
    esac
    case $_name in *[!A-Z0-9_]*) die "$1:$_lineno: not a VORN_NAME=VALUE line" ;; esac
    _value=${_line#*=}
    # Quotes as the shell writes them: '...' literally, "..." without
    # expansions; command substitutions and variables are refused.
    case $_value in
      *'$('* | *'`'* | *'${'* | *'$'[A-Za-z_]*)
        die "$1:$_lineno: $_name: values may not hold \$ or \` expansions" ;;
    esac
    case $_value in
      \'*\') _value=${_value#\'}; _value=${_value%\'} ;;
      \"*\") _value=${_value#\"}; _value=${_value%\"} ;;
      *[[:space:]\;\&\|\<\>]*) die "$1:$_lineno: $_name: quote a value with blanks or ; & | < >" ;;
    esac
    eval "$_name=\$_value"
  done <"$1"
}

# vorn_self_dir: the folder of the running program.
vorn_self_dir() {
  cd "$(dirname -- "$0")" && pwd
}

# vorn_find_tool NAME: the program NAME beside this one (the build tree or an
# installation's bin/ and sbin/), else in PATH; empty when there is none.
vorn_find_tool() {
  for _d in "$self_dir" "$self_dir/../bin" "$self_dir/../sbin"; do
    if [ -x "$_d/$1" ]; then
      echo "$_d/$1"
      return 0
    fi
  done
  command -v "$1" 2>/dev/null || true
}

# vorn_module_dir [DIR]: DIR, or the module folder beside this program, of
# the installation it belongs to, or /usr/lib/vorn/x86_64-efi.
vorn_module_dir() {
  if [ -n "${1:-}" ]; then
    echo "$1"
    return 0
  fi
  for _d in "$self_dir/$platform" "$self_dir/../lib/vorn/$platform" "/usr/lib/vorn/$platform"; do
    if [ -f "$_d/modules.lst" ]; then
      echo "$_d"
      return 0
    fi
  done
  return 1
}

# vorn_share_dir: the folder of the fonts, themes and translations: share/vorn
# of the installation (or of the build tree's install), else /usr/share/vorn.
vorn_share_dir() {
  for _d in "$self_dir/share" "$self_dir/../share/vorn" "/usr/share/vorn"; do
    if [ -d "$_d" ]; then
      echo "$_d"
      return 0
    fi
  done
  return 1
}

# vorn_find_esp [DIR]: the EFI system partition's mount point: DIR when
# given (it must be a folder), else VORN_EFI_DIRECTORY, else the first of
# /boot/efi, /efi and /boot that is a mounted FAT filesystem.
vorn_find_esp() {
  _esp=${1:-${VORN_EFI_DIRECTORY:-}}
  if [ -n "$_esp" ]; then
    [ -e "$_esp" ] || die "$_esp: no such folder (the EFI system partition's mount point)"
    [ -d "$_esp" ] || die "$_esp: not a folder"
    echo "$_esp"
    return 0
  fi
  for _d in /boot/efi /efi /boot; do
    _fs=$(findmnt -n -o FSTYPE --mountpoint "$_d" 2>/dev/null || true)
    case $_fs in
      vfat | msdos | fat)
        echo "$_d"
        return 0
        ;;
    esac
  done
  die "no EFI system partition is mounted at /boot/efi, /efi or /boot; mount it or give --efi-directory=DIR"
}

# vorn_check_id ID: a folder name for EFI/ID.
vorn_check_id() {
  case $1 in
    '' | . | .. | *[!A-Za-z0-9._-]*) usage_error "\`$1': the boot loader id may hold only letters, digits, \`.', \`_' and \`-'" ;;
  esac
}
