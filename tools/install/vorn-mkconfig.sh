#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vorn-mkconfig: writes the boot loader's configuration for this system from
# the kernels installed in /boot (Debian's vmlinuz-VERSION with
# initrd.img-VERSION), the settings file and the volumes that hold /boot.
# With -o (or --update) the file is written under a temporary name, checked
# with vorn-check and renamed over the old one only when the check passed, so
# a broken configuration never replaces a working one.
set -eu

program=${0##*/}
program=${program%.sh}
version='@PROJECT_VERSION@'

self_dir=$(cd "$(dirname -- "$0")" && pwd)
for lib in "$self_dir/vorn-lib.sh" "$self_dir/../lib/vorn/vorn-lib.sh" /usr/lib/vorn/vorn-lib.sh; do
  if [ -f "$lib" ]; then
    # shellcheck source=vorn-lib.sh
    . "$lib"
    break
  fi
done
command -v vorn_settings >/dev/null 2>&1 || {
  echo "$program: error: vorn-lib.sh not found beside $self_dir or in /usr/lib/vorn" >&2
  exit 1
}

usage() {
  cat <<EOF
Usage: $program [OPTION]...
Write a boot loader configuration (vorn.cfg) for this system: an entry for
the newest kernel in the boot folder, the older ones and recovery entries in
a submenu, the root filesystem by UUID, the modules that the volumes under
/boot need, the saved default and Boot Loader Specification snippets.

  -o, --output=FILE        write to FILE (checked with vorn-check first, then
                           renamed over FILE); default: standard output
      --update             write the installed configuration,
                           ESP/EFI/ID/vorn.cfg (nothing to do, status 0, when
                           vorn is not installed there)
      --efi-directory=DIR  the EFI system partition's mount point, for
                           --update (default: as vorn-install finds it)
      --bootloader-id=ID   the folder EFI/ID, for --update (default korvel)
      --boot-directory=DIR the folder of the kernels (default /boot)
      --boot-uuid=UUID     the UUID of the filesystem that holds DIR
                           (default: findmnt's)
      --boot-path=PATH     DIR as a path on that filesystem (default: from
                           the mount point, "/" when DIR is a mount point)
      --root-uuid=UUID     root=UUID=... on the kernel command line (default:
                           the filesystem mounted at /)
      --disk=FILE          check against this disk or image (vorn-check
                           --disk; repeatable); default: this machine's disks
  -s, --settings=FILE      the settings file (default /etc/default/vorn)
  -v, --verbose            say what is done
  -h, --help               show this help and exit
  -V, --version            show the version and exit

Settings (VORN_NAME=VALUE lines): VORN_TIMEOUT (seconds, default 5),
VORN_DEFAULT (an entry number, an entry id, or "saved" for the entry booted
last; default 0), VORN_DISTRIBUTOR (the entries' name, default from
/etc/os-release), VORN_CMDLINE_LINUX (for every entry),
VORN_CMDLINE_LINUX_DEFAULT (not for recovery entries, default "quiet"),
VORN_DISABLE_RECOVERY (true: no recovery entries), VORN_THEME (a theme file
to use, as the boot loader names it), VORN_SERIAL (a speed, e.g. 115200:
menu and messages also on the first serial port), VORN_PRELOAD_MODULES
(modules to load first), VORN_BLS (auto, yes or no: the snippets of
DIR/loader/entries), VORN_EFI_DIRECTORY and VORN_BOOTLOADER_ID (as above).

Exit status: 0 on success, 1 on an error (nothing replaced), 2 on a usage
error.
EOF
}

output=
update=0
efi_dir=
boot_id=
boot_dir=/boot
boot_uuid=
boot_path=
boot_path_set=0
root_uuid=
settings=${VORN_SETTINGS_FILE:-/etc/default/vorn}
verbose=0
check_args=

while [ $# -gt 0 ]; do
  opt=$1
  shift
  case $opt in
    --*=*)
      set -- "${opt#*=}" "$@"
      opt=${opt%%=*}
      ;;
    -o?* | -s?*)
      set -- "${opt#??}" "$@"
      opt=${opt%"${opt#??}"}
      ;;
  esac
  case $opt in
    -o | --output | --efi-directory | --bootloader-id | --boot-directory | --boot-uuid | \
      --boot-path | --root-uuid | --disk | -s | --settings)
      [ $# -gt 0 ] || usage_error "option \`$opt' needs an argument"
      val=$1
      shift
      case $opt in
        -o | --output) output=$val ;;
        --efi-directory) efi_dir=$val ;;
        --bootloader-id) boot_id=$val ;;
        --boot-directory) boot_dir=$val ;;
        --boot-uuid) boot_uuid=$val ;;
        --boot-path)
          boot_path=$val
          boot_path_set=1
          ;;
        --root-uuid) root_uuid=$val ;;
        --disk)
          case $val in *"'"*) usage_error "a disk name may not hold a quote" ;; esac
          check_args="$check_args --disk='$val'"
          ;;
        -s | --settings) settings=$val ;;
      esac
      ;;
    --update) update=1 ;;
    -v | --verbose) verbose=1 ;;
    -h | --help)
      usage
      exit 0
      ;;
    -V | --version)
      echo "$program (vorn) $version"
      exit 0
      ;;
    -*) usage_error "unknown option \`$opt'" ;;
    *) usage_error "unexpected argument \`$opt'" ;;
  esac
done
[ "$update" -eq 0 ] || [ -z "$output" ] || usage_error "--update and --output exclude each other"

VORN_TIMEOUT=5
VORN_DEFAULT=0
VORN_DISTRIBUTOR=
VORN_CMDLINE_LINUX=
VORN_CMDLINE_LINUX_DEFAULT=quiet
VORN_DISABLE_RECOVERY=false
VORN_THEME=
VORN_SERIAL=
VORN_PRELOAD_MODULES=
VORN_BLS=auto
VORN_EFI_DIRECTORY=
VORN_BOOTLOADER_ID=korvel
vorn_settings "$settings"
[ -n "$boot_id" ] || boot_id=$VORN_BOOTLOADER_ID
vorn_check_id "$boot_id"

case $VORN_TIMEOUT in '' | *[!0-9]*) die "$settings: VORN_TIMEOUT=$VORN_TIMEOUT is not a number of seconds" ;; esac
case $VORN_SERIAL in '' | *[!0-9]*) [ -z "$VORN_SERIAL" ] || die "$settings: VORN_SERIAL=$VORN_SERIAL is not a speed" ;; esac
case $VORN_BLS in auto | yes | no) ;; *) die "$settings: VORN_BLS must be auto, yes or no" ;; esac
for m in $VORN_PRELOAD_MODULES; do
  case $m in *[!A-Za-z0-9_-]*) die "$settings: VORN_PRELOAD_MODULES: \`$m' is not a module name" ;; esac
done

if [ "$update" -eq 1 ]; then
  esp=$(vorn_find_esp "$efi_dir")
  if [ ! -d "$esp/EFI/$boot_id" ]; then
    say "vorn is not installed in $esp/EFI/$boot_id; nothing to update"
    exit 0
  fi
  output=$esp/EFI/$boot_id/vorn.cfg
fi

[ -d "$boot_dir" ] || die "$boot_dir: no such folder"
if [ -z "$VORN_DISTRIBUTOR" ]; then
  VORN_DISTRIBUTOR=$(. /etc/os-release 2>/dev/null && echo "${NAME:-}") || true
  [ -n "$VORN_DISTRIBUTOR" ] || VORN_DISTRIBUTOR=Linux
fi

# The filesystem holding the kernels: its UUID, and the kernels' folder as a
# path on it.
if [ -z "$boot_uuid" ]; then
  boot_uuid=$(findmnt -n -o UUID -T "$boot_dir" 2>/dev/null || true)
  [ -n "$boot_uuid" ] || die "cannot find the UUID of the filesystem holding $boot_dir (give --boot-uuid)"
fi
if [ "$boot_path_set" -eq 0 ]; then
  mnt=$(findmnt -n -o TARGET -T "$boot_dir" 2>/dev/null || true)
  abs=$(cd "$boot_dir" && pwd -P)
  if [ -z "$mnt" ] || [ "$mnt" = "$abs" ]; then
    boot_path=
  else
    [ "$mnt" = / ] && mnt=
    boot_path=${abs#"$mnt"}
  fi
fi
boot_path=${boot_path%/}
case $boot_path in '' | /*) ;; *) boot_path=/$boot_path ;; esac
if [ -z "$root_uuid" ]; then
  root_uuid=$(findmnt -n -o UUID --mountpoint / 2>/dev/null || true)
fi
case $boot_uuid in *[!A-Za-z0-9-]*) die "\`$boot_uuid' is not a filesystem UUID" ;; esac
case $root_uuid in *[!A-Za-z0-9-]*) die "\`$root_uuid' is not a filesystem UUID" ;; esac
root_arg=
[ -z "$root_uuid" ] || root_arg="root=UUID=$root_uuid"

# Text inside single quotes in the configuration.
quote() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# Volumes below /boot: the modules that read them, and the LUKS containers
# to unlock (from lsblk's view of the device stack, when /boot is mounted).
volume_modules=
luks_uuids=
source=$(findmnt -n -o SOURCE -T "$boot_dir" 2>/dev/null || true)
case $source in
  /dev/*)
    stack=$(lsblk -s -n -r -o TYPE,FSTYPE,UUID "$source" 2>/dev/null || true)
    while read -r type fstype uuid; do
      case $type in
        lvm) volume_modules="$volume_modules lvm" ;;
        raid*) volume_modules="$volume_modules mdsuper1x mdsuper09" ;;
      esac
      case $uuid in *[!A-Za-z0-9-]*) continue ;; esac
      if [ "$fstype" = crypto_LUKS ] && [ -n "$uuid" ]; then
        volume_modules="$volume_modules cryptvol luks luks2"
        luks_uuids="$luks_uuids $uuid"
      fi
    done <<EOF
$stack
EOF
    ;;
esac

# Kernels, newest first (Debian's version order).
kernels=
for k in "$boot_dir"/vmlinuz-*; do
  [ -f "$k" ] || continue
  v=${k##*/vmlinuz-}
  case $v in *.dpkg-* | *.old | *.bak | *[!A-Za-z0-9.+~_-]*) continue ;; esac
  kernels="$kernels$v
"
done
kernels=$(printf '%s' "$kernels" | sort -r -V)
if command -v dpkg >/dev/null 2>&1 && [ -n "$kernels" ]; then
  # dpkg's order where sort -V and Debian disagree (~ before everything).
  sorted=
  for v in $kernels; do
    placed=
    rest=
    for s in $sorted; do
      if [ -z "$placed" ] && dpkg --compare-versions "$v" gt "$s"; then
        rest="$rest $v"
        placed=1
      fi
      rest="$rest $s"
    done
    [ -n "$placed" ] || rest="$rest $v"
    sorted=$rest
  done
  kernels=$sorted
fi
# shellcheck disable=SC2086  # one blank before each version
say "kernels:$(printf ' %s' $kernels)"

bls=0
if [ "$VORN_BLS" = yes ] || { [ "$VORN_BLS" = auto ] && ls "$boot_dir"/loader/entries/*.conf >/dev/null 2>&1; }; then
  bls=1
fi

entry() { # TITLE ID VERSION RECOVERY INDENT
  title=$1
  id=$2
  v=$3
  recovery=$4
  ind=$5
  if [ "$recovery" -eq 1 ]; then
    args="$root_arg ro single $VORN_CMDLINE_LINUX"
  else
    args="$root_arg ro $VORN_CMDLINE_LINUX $VORN_CMDLINE_LINUX_DEFAULT"
  fi
  # Each word quoted for the configuration language, so that a ; or $ in a
  # setting stays part of the kernel's command line (linux joins its
  # arguments with blanks again).
  set -f
  quoted=
  # shellcheck disable=SC2086  # the command line split into its words
  for w in $args; do
    quoted="$quoted $(quote "$w")"
  done
  set +f
  args=${quoted# }
  echo "${ind}menuentry $(quote "$title") --class gnu-linux --id $(quote "$id") {"
  [ "$VORN_DEFAULT" != saved ] || echo "${ind}  savedefault"
  echo "${ind}  echo $(quote "Loading Linux $v ...")"
  echo "${ind}  linux $(quote "$boot_path/vmlinuz-$v") $args"
  if [ -f "$boot_dir/initrd.img-$v" ]; then
    echo "${ind}  echo $(quote 'Loading the initial ramdisk ...')"
    echo "${ind}  initrd $(quote "$boot_path/initrd.img-$v")"
  fi
  echo "${ind}}"
}

generate() {
  cat <<EOF
# The boot loader's configuration, written by vorn-mkconfig from the kernels
# in $boot_dir and the settings in $settings. Change the settings and run
# vorn-mkconfig again rather than editing this file.
EOF
  for m in $VORN_PRELOAD_MODULES $volume_modules; do
    echo "insmod $m"
  done
  if [ -n "$VORN_SERIAL" ]; then
    echo "serial --unit=0 --speed=$VORN_SERIAL"
    echo "terminal_input console serial"
    echo "terminal_output console serial"
  fi
  echo "set timeout=$VORN_TIMEOUT"
  if [ "$VORN_DEFAULT" = saved ]; then
    # The boot loader's own variables, written as they stand.
    cat <<'EOF'
load_env
set save_default=true
if [ -n "${saved_entry}" ]; then
  set default="${saved_entry}"
fi
EOF
  else
    echo "set default=$(quote "$VORN_DEFAULT")"
  fi
  [ -z "$VORN_THEME" ] || echo "set theme=$(quote "$VORN_THEME")"
  for u in $luks_uuids; do
    echo "cryptomount -u $u"
  done
  echo "search --no-floppy --fs-uuid --set=root $boot_uuid"
  first=1
  for v in $kernels; do
    if [ "$first" -eq 1 ]; then
      entry "$VORN_DISTRIBUTOR" "vorn-linux-default" "$v" 0 ""
      echo "submenu $(quote "Advanced options for $VORN_DISTRIBUTOR") --id vorn-advanced {"
    fi
    entry "$VORN_DISTRIBUTOR, with Linux $v" "vorn-linux-$v" "$v" 0 "  "
    [ "$VORN_DISABLE_RECOVERY" = true ] ||
      entry "$VORN_DISTRIBUTOR, with Linux $v (recovery mode)" "vorn-linux-$v-recovery" "$v" 1 "  "
    first=0
  done
  [ "$first" -eq 1 ] || echo "}"
  if [ "$bls" -eq 1 ]; then
    echo "# Boot Loader Specification snippets of $boot_dir/loader/entries."
    echo "blsentries"
  fi
  if [ "$first" -eq 1 ] && [ "$bls" -eq 0 ]; then
    warn "no kernel (vmlinuz-VERSION) in $boot_dir: the menu has no entries"
  fi
  cat <<'EOF'
if fwsetup --is-supported; then
  menuentry 'UEFI firmware settings' --id vorn-fwsetup {
    fwsetup
  }
fi
EOF
}

if [ -z "$output" ]; then
  generate
  exit 0
fi

case $output in *'
'*) usage_error "the output name holds a newline" ;; esac
if [ -e "$output" ] || [ -L "$output" ]; then
  if [ ! -f "$output" ] || [ -L "$output" ]; then
    die "$output: exists and is not a regular file; refusing to replace it"
  fi
fi
outdir=$(dirname -- "$output")
[ -d "$outdir" ] || die "$outdir: no such folder"
[ -w "$outdir" ] || die "$outdir: not writable"

check=$(vorn_find_tool vorn-check)
[ -n "$check" ] || die "vorn-check not found (beside $self_dir or in PATH): the configuration cannot be checked"
# The modules the configuration will run with: those of the prefix when it is
# installed there, else the installation's own.
moddir=
[ -f "$outdir/$platform/modules.lst" ] && moddir=$outdir/$platform
[ -n "$moddir" ] || moddir=$(vorn_module_dir "") || die "no module folder found (looked beside $self_dir and in /usr/lib/vorn/$platform)"

tmp=$(mktemp "$outdir/.vorn.cfg.XXXXXX") || die "cannot write into $outdir"
trap 'rm -f "$tmp" "$tmp.report"' EXIT
trap 'exit 1' INT TERM HUP PIPE
generate >"$tmp" || die "cannot write $tmp (is $outdir full?)"
# vorn-check reads the disks under the filesystems: what was just written
# (a kernel installed a moment ago) must be on them first.
sync
say "checking the new configuration with vorn-check"
status=0
eval "\"\$check\" -d \"\$moddir\" --name=\"\$output\" $check_args \"\$tmp\"" >&2 || status=$?
if [ "$status" -ne 0 ]; then
  die "vorn-check rejected the new configuration; $output was left as it was"
fi
chmod 644 "$tmp"
sync "$tmp" 2>/dev/null || true
mv -f -- "$tmp" "$output" || die "cannot rename the new configuration to $output"
trap - EXIT
say "wrote $output"
