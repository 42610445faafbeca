#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vorn-install: installs the boot loader onto a mounted EFI system partition.
#
# The boot image gets the modules that read the partition itself and the
# filesystem holding the kernels, found by asking the boot loader's own
# drivers (vorn-check --probe, on the disks read-only) which modules read
# it; the prefix EFI/ID gets every module, the lists, fonts, themes and
# translations, and an environment block; the firmware gets a boot entry
# (efibootmgr), unless --removable or --no-nvram.
#
# Everything is checked before anything changes, the new files are written
# under temporary names first and put in place only when all are complete,
# so a failure half way (a full or read-only partition) leaves the previous
# installation as it was; running it twice is harmless.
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
Install the boot loader onto the mounted EFI system partition: the boot
image with the modules this system needs to reach its kernels, the modules,
lists, fonts, themes and translations in EFI/ID, and a firmware boot entry.

      --efi-directory=DIR  the EFI system partition's mount point (default:
                           VORN_EFI_DIRECTORY, else the FAT filesystem
                           mounted at /boot/efi, /efi or /boot)
      --bootloader-id=ID   install into EFI/ID and name the boot entry ID
                           (default korvel)
      --boot-directory=DIR the folder of the kernels (default /boot)
      --boot-uuid=UUID     the filesystem holding it (default: findmnt's)
      --removable          install as EFI/BOOT/BOOTX64.EFI, the file firmware
                           starts from removable media, and touch no firmware
                           variable
      --no-nvram           do not register a firmware boot entry
      --modules="LIST"     embed these modules too
  -d, --directory=DIR      take kernel.exec and the modules from DIR
      --disk=FILE          probe the boot filesystem on this disk or image
                           (repeatable; default: this machine's disks)
      --dry-run            check everything and say what would be done,
                           changing nothing
  -s, --settings=FILE      the settings file (default /etc/default/vorn)
  -v, --verbose            say what is done
  -h, --help               show this help and exit
  -V, --version            show the version and exit

Then write the configuration with vorn-mkconfig --update.

Exit status: 0 on success, 1 on an error (nothing changed, or the previous
installation kept), 2 on a usage error.
EOF
}

efi_dir=
boot_id=
boot_dir=/boot
boot_uuid=
removable=0
nvram=1
extra_modules=
moddir=
dry_run=0
verbose=0
settings=${VORN_SETTINGS_FILE:-/etc/default/vorn}
probe_args=
efivars=${VORN_EFIVARFS:-/sys/firmware/efi/efivars}

while [ $# -gt 0 ]; do
  opt=$1
  shift
  case $opt in
    --*=*)
      set -- "${opt#*=}" "$@"
      opt=${opt%%=*}
      ;;
    -d?* | -s?*)
      set -- "${opt#??}" "$@"
      opt=${opt%"${opt#??}"}
      ;;
  esac
  case $opt in
    --efi-directory | --bootloader-id | --boot-directory | --boot-uuid | --modules | -d | \
      --directory | --disk | -s | --settings)
      [ $# -gt 0 ] || usage_error "option \`$opt' needs an argument"
      val=$1
      shift
      case $opt in
        --efi-directory) efi_dir=$val ;;
        --bootloader-id) boot_id=$val ;;
        --boot-directory) boot_dir=$val ;;
        --boot-uuid) boot_uuid=$val ;;
        --modules) extra_modules="$extra_modules $val" ;;
        -d | --directory) moddir=$val ;;
        --disk)
          case $val in *"'"*) usage_error "a disk name may not hold a quote" ;; esac
          probe_args="$probe_args --disk='$val'"
          ;;
        -s | --settings) settings=$val ;;
      esac
      ;;
    --removable) removable=1 ;;
    --no-nvram) nvram=0 ;;
    --dry-run) dry_run=1 ;;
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

VORN_EFI_DIRECTORY=
VORN_BOOTLOADER_ID=korvel
vorn_settings "$settings"
[ -n "$boot_id" ] || boot_id=$VORN_BOOTLOADER_ID
vorn_check_id "$boot_id"
for m in $extra_modules; do
  case $m in */* | .* | *[!A-Za-z0-9_.-]*) usage_error "\`$m': not a module name" ;; esac
done

# --- Everything is checked first; nothing changes before the last check.
esp=$(vorn_find_esp "$efi_dir")
[ -w "$esp" ] || die "$esp: not writable (mounted read-only?); nothing changed"
moddir=$(vorn_module_dir "$moddir") || die "no module folder found (looked beside $self_dir and in /usr/lib/vorn/$platform); use -d DIR"
[ -f "$moddir/kernel.exec" ] || die "$moddir: no kernel.exec (not a module folder?)"
[ -f "$moddir/modules.lst" ] || die "$moddir: no modules.lst (not a module folder?)"
for m in $extra_modules; do
  [ -f "$moddir/$m.mod" ] || die "$m: no such module in $moddir"
done
mkimage=$(vorn_find_tool vorn-mkimage)
[ -n "$mkimage" ] || die "vorn-mkimage not found (beside $self_dir or in PATH)"
check=$(vorn_find_tool vorn-check)
[ -n "$check" ] || die "vorn-check not found (beside $self_dir or in PATH)"
editenv=$(vorn_find_tool vorn-editenv)

if [ "$removable" -eq 1 ]; then
  nvram=0
fi
if [ "$nvram" -eq 1 ]; then
  command -v efibootmgr >/dev/null 2>&1 || die "efibootmgr not found (install efibootmgr, or use --no-nvram or --removable); nothing changed"
  if [ ! -d "$efivars" ] || ! ls "$efivars" >/dev/null 2>&1 || [ -z "$(ls "$efivars" 2>/dev/null)" ]; then
    die "no EFI variables at $efivars (not booted through UEFI, or efivarfs not mounted: mount -t efivarfs efivarfs $efivars); use --no-nvram or --removable; nothing changed"
  fi
fi

# The filesystem of the kernels, read with the boot loader's own drivers.
if [ -z "$boot_uuid" ]; then
  [ -d "$boot_dir" ] || die "$boot_dir: no such folder"
  boot_uuid=$(findmnt -n -o UUID -T "$boot_dir" 2>/dev/null || true)
  [ -n "$boot_uuid" ] || die "cannot find the UUID of the filesystem holding $boot_dir (give --boot-uuid)"
fi
case $boot_uuid in *[!A-Za-z0-9-]*) usage_error "\`$boot_uuid' is not a filesystem UUID" ;; esac
# The probe reads the disks under the filesystems: recent writes go first.
sync
say "probing the filesystem $boot_uuid with the boot loader's drivers"
probe_out=$(eval "\"\$check\" -d \"\$moddir\" $probe_args --probe \"\$boot_uuid\"" 2>&1) || {
  printf '%s\n' "$probe_out" >&2
  die "the boot loader cannot read the filesystem of $boot_dir (UUID $boot_uuid): its filesystem, volume or partition type is not supported; nothing changed"
}
probe_modules=$(printf '%s\n' "$probe_out" | awk '$1 == "module" { print $2 }')
probe_device=$(printf '%s\n' "$probe_out" | awk '$1 == "device" { print $2 }')
# The metadata readers of volumes: the device's name says which kind it is.
case $probe_device in
  lvm/* | lvmid/*) probe_modules="$probe_modules lvm" ;;
  md/* | mduuid/*) probe_modules="$probe_modules mdsuper1x mdsuper09" ;;
  crypto*) probe_modules="$probe_modules luks luks2" ;;
esac
# shellcheck disable=SC2086  # the names, one blank before each
say "the kernels' filesystem is ($probe_device), read by:$(printf ' %s' $probe_modules)"

# The image: what reads the partition itself, normal mode, the search the
# configuration starts with, and what reads the kernels' filesystem.
modules=
for m in gptparts mbrparts fat normal search findbyuuid $probe_modules $extra_modules; do
  [ -f "$moddir/$m.mod" ] || continue
  case " $modules " in *" $m "*) ;; *) modules="$modules $m" ;; esac
done

prefix=/EFI/$boot_id
dest=$esp/EFI/$boot_id
if [ "$removable" -eq 1 ]; then
  image_dir=$esp/EFI/BOOT
  image_name=BOOTX64.EFI
else
  image_dir=$dest
  image_name=vornx64.efi
fi
share=$(vorn_share_dir) || share=

if [ "$dry_run" -eq 1 ]; then
  echo "$program: would make $image_dir/$image_name (prefix $prefix) with:$modules"
  echo "$program: would copy the modules and lists of $moddir to $dest/$platform"
  [ -z "$share" ] || echo "$program: would copy the fonts, themes and translations of $share to $dest"
  [ -f "$dest/vornenv" ] || echo "$program: would make the environment block $dest/vornenv"
  if [ "$nvram" -eq 1 ]; then
    printf '%s: would register the boot entry "%s" for \\EFI\\%s\\%s with efibootmgr\n' "$program" "$boot_id" "$boot_id" "$image_name"
  fi
  exit 0
fi

# --- Staging: the new files under temporary names; the old ones stay.
mkdir -p "$dest" "$image_dir" || die "cannot make $dest (is $esp full or read-only?)"
stage=$(mktemp -d "$dest/.new.XXXXXX") || die "cannot write into $dest (is $esp full or read-only?)"
image_tmp=
cleanup() {
  rm -rf "$stage"
  [ -z "$image_tmp" ] || rm -f "$image_tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

failed() {
  die "$* (is $esp full?); the previous installation was kept"
}

say "making the boot image"
# shellcheck disable=SC2086  # the module list is split into names
"$mkimage" -o "$stage/image.efi" -d "$moddir" -p "$prefix" $modules >"$stage/mkimage.log" 2>&1 || {
  cat "$stage/mkimage.log" >&2
  failed "vorn-mkimage failed"
}
mkdir "$stage/$platform" || failed "cannot make $stage/$platform"
for f in "$moddir"/*.mod "$moddir"/*.lst; do
  [ -e "$f" ] || continue
  cp -- "$f" "$stage/$platform/" || failed "cannot copy $f"
done
for part in fonts themes locale; do
  if [ -n "$share" ] && [ -d "$share/$part" ]; then
    cp -R -- "$share/$part" "$stage/$part" || failed "cannot copy $share/$part"
  fi
done
if [ ! -f "$dest/vornenv" ]; then
  if [ -n "$editenv" ]; then
    "$editenv" "$stage/vornenv" create || failed "cannot make the environment block"
  else
    warn "vorn-editenv not found: no environment block made (saved defaults will not work)"
  fi
fi
image_tmp=$(mktemp "$image_dir/.$image_name.XXXXXX") || failed "cannot write into $image_dir"
cp -- "$stage/image.efi" "$image_tmp" || failed "cannot write the boot image"
sync 2>/dev/null || true

# --- Putting the new files in place: each is complete before its rename.
say "putting the new files in place in $dest"
for part in "$platform" fonts themes locale; do
  [ -d "$stage/$part" ] || continue
  if [ -d "$dest/$part" ]; then
    rm -rf "$dest/.old-$part"
    mv -- "$dest/$part" "$dest/.old-$part" || failed "cannot move the old $part aside"
  fi
  if ! mv -- "$stage/$part" "$dest/$part"; then
    [ ! -d "$dest/.old-$part" ] || mv -- "$dest/.old-$part" "$dest/$part"
    failed "cannot put the new $part in place"
  fi
done
[ ! -f "$stage/vornenv" ] || mv -- "$stage/vornenv" "$dest/vornenv" || failed "cannot put the environment block in place"
mv -f -- "$image_tmp" "$image_dir/$image_name" || failed "cannot put the boot image in place"
image_tmp=
for part in "$platform" fonts themes locale; do
  rm -rf "$dest/.old-$part"
done
sync 2>/dev/null || true
say "installed $image_dir/$image_name"

# --- The firmware's boot entry: the new one first, then older ones of the
# same name removed, so that there is always one.
if [ "$nvram" -eq 1 ]; then
  source=$(findmnt -n -o SOURCE -T "$esp" 2>/dev/null || true)
  [ -n "$source" ] || die "cannot find the device of $esp for the boot entry; the files are installed, use --no-nvram or --removable"
  disk=/dev/$(lsblk -n -o PKNAME "$source" 2>/dev/null | head -n 1)
  part=$(cat "/sys/class/block/${source##*/}/partition" 2>/dev/null || true)
  if [ "$disk" = /dev/ ] || [ -z "$part" ]; then
    die "$source is not a partition of a disk; the files are installed, but no boot entry was made"
  fi
  loader="\\EFI\\$boot_id\\$image_name"
  before=$(efibootmgr 2>/dev/null | sed -n "s/^Boot\\([0-9A-Fa-f]\\{4\\}\\)\\*\\{0,1\\} $boot_id\\([[:space:]].*\\)\\{0,1\\}\$/\\1/p")
  say "registering the boot entry \"$boot_id\" ($disk partition $part, $loader)"
  efibootmgr -q -c -d "$disk" -p "$part" -L "$boot_id" -l "$loader" >/dev/null ||
    die "efibootmgr could not make the boot entry; the files are installed"
  for n in $before; do
    efibootmgr -q -b "$n" -B >/dev/null || warn "could not remove the older boot entry Boot$n"
  done
fi
echo "$program: installed into $dest; now write the configuration: vorn-mkconfig --update"
