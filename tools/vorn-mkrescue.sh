#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# vorn-mkrescue: makes a bootable rescue medium, an ISO 9660 image with an
# El Torito EFI boot image (a FAT EFI system partition image), hybrid so that
# the same file also boots written to a USB stick: its GPT (with the ISO
# shifted by 16 blocks, xorriso's -partition_offset) names the boot image as
# the stick's EFI system partition.
#
# The boot image \EFI\BOOT\BOOTX64.EFI carries the modules and the default
# prefix /EFI/korvel without a device, so the prefix is on whatever the
# firmware booted from: the ISO 9660 tree of a CD-ROM (cd0), or the FAT image
# when the loader sees the boot image as a partition (cd0,gpt2 on a CD-ROM,
# hdN,gpt2 on a stick). Both hold the same /EFI/korvel (modules, lists,
# vorn.cfg), so either one is complete.
set -eu

program=${0##*/}
program=${program%.sh}
version='@PROJECT_VERSION@'
platform=x86_64-efi
prefix=/EFI/korvel

usage() {
  cat <<EOF
Usage: $program -o FILE [OPTION]... [HOSTFILE=/ISO/PATH]...
Make a bootable rescue CD/USB image (ISO 9660, El Torito EFI, hybrid GPT)
holding the boot image, its modules, a configuration and extra files.

  -o, --output=FILE      write the image to FILE (required)
  -c, --config=FILE      use FILE as $prefix/vorn.cfg instead of the
                         default rescue menu
  -d, --directory=DIR    take kernel.exec and the modules from DIR
      --modules="LIST"   embed only these modules (and what they need) in the
                         boot image; the boot modules are always added
                         (default: every module of DIR/modules.lst)
  -v, --verbose          say what is done
  -h, --help             show this help and exit
  -V, --version          show the version and exit

A HOSTFILE=/ISO/PATH argument copies the file HOSTFILE to /ISO/PATH in the
ISO 9660 tree of the image.

Without -d, DIR is the first of these that exists:
  DIR_OF_THIS_PROGRAM/$platform              (the build tree)
  DIR_OF_THIS_PROGRAM/../lib/vorn/$platform  (an installation)
  /usr/lib/vorn/$platform

The image is written to a temporary name beside FILE and renamed over FILE
when it is complete; FILE may be a new or an existing regular file.
Needs xorriso, mkfs.vfat (dosfstools) and mtools.

Exit status: 0 on success, 1 on an error, 2 on a usage error.
EOF
}

# Errors: 1 for a failure, 2 for a usage error.
die() {
  echo "$program: error: $*" >&2
  exit 1
}
usage_error() {
  echo "$program: $*" >&2
  echo "Try \`$program --help' for more information." >&2
  exit 2
}
say() {
  [ "$verbose" -eq 0 ] || echo "$program: $*" >&2
}

output=
config=
moddir=
modules=
modules_set=0
verbose=0
extras=

# Extra-file arguments are kept one a line (newlines in names are refused).
nl='
'
while [ $# -gt 0 ]; do
  opt=$1
  shift
  case $opt in
    --output=* | --config=* | --directory=* | --modules=*)
      arg=${opt#*=}
      opt=${opt%%=*}
      set -- "$arg" "$@"
      ;;
    -o?* | -c?* | -d?*)
      arg=${opt#??}
      opt=${opt%"$arg"}
      set -- "$arg" "$@"
      ;;
  esac
  case $opt in
    -o | --output | -c | --config | -d | --directory | --modules)
      [ $# -gt 0 ] || usage_error "option \`$opt' needs an argument"
      val=$1
      shift
      case $opt in
        -o | --output) output=$val ;;
        -c | --config) config=$val ;;
        -d | --directory) moddir=$val ;;
        --modules)
          modules=$val
          modules_set=1
          ;;
      esac
      ;;
    -v | --verbose) verbose=1 ;;
    -h | --help)
      usage
      exit 0
      ;;
    -V | --version)
      echo "$program (vorn) $version"
      exit 0
      ;;
    --)
      break
      ;;
    -*) usage_error "unknown option \`$opt'" ;;
    *)
      set -- "$opt" "$@"
      break
      ;;
  esac
done

for spec in "$@"; do
  case $spec in
    *"$nl"*) usage_error "a file argument holds a newline" ;;
    ?*=/?*) ;;
    *) usage_error "\`$spec' is not HOSTFILE=/ISO/PATH" ;;
  esac
  src=${spec%%=*}
  dst=${spec#*=}
  case /$dst/ in
    */../* | */./*) usage_error "\`$dst': the ISO path may not hold \`.' or \`..'" ;;
  esac
  # The medium's own files stay as the tool makes them (the ESP image holds
  # copies of the prefix that must match the tree's).
  case $dst in
    /EFI/BOOT | /EFI/BOOT/* | "$prefix" | "$prefix"/* | /boot/efi.img | /boot.catalog)
      usage_error "\`$dst' is a file of the rescue medium itself" ;;
  esac
  [ -f "$src" ] || die "$src: no such file"
  [ -r "$src" ] || die "$src: cannot be read"
  extras="$extras$spec$nl"
done

[ -n "$output" ] || usage_error "no output file given (use -o FILE)"
case $output in *"$nl"*) usage_error "the output name holds a newline" ;; esac

# The output: a new file or an existing regular file (never a device, a
# directory or a link to one); its folder must exist.
if [ -e "$output" ] || [ -L "$output" ]; then
  [ -f "$output" ] || die "$output: exists and is not a regular file; refusing to overwrite it"
  if [ -L "$output" ]; then
    die "$output: is a symbolic link; refusing to replace it"
  fi
fi
outdir=$(dirname -- "$output")
[ -d "$outdir" ] || die "$outdir: no such directory"
[ -w "$outdir" ] || die "$outdir: not writable"

if [ -n "$config" ]; then
  [ -f "$config" ] || die "$config: no such file"
  [ -r "$config" ] || die "$config: cannot be read"
fi

# The module folder and the image tool, beside this program first.
self_dir=$(cd "$(dirname -- "$0")" && pwd)
if [ -z "$moddir" ]; then
  for d in "$self_dir/$platform" "$self_dir/../lib/vorn/$platform" "/usr/lib/vorn/$platform"; do
    if [ -d "$d" ]; then
      moddir=$d
      break
    fi
  done
  [ -n "$moddir" ] || die "no module folder found (looked beside $self_dir and in /usr/lib/vorn/$platform); use -d DIR"
fi
[ -d "$moddir" ] || die "$moddir: no such module folder"
[ -f "$moddir/kernel.exec" ] || die "$moddir: no kernel.exec (not a module folder?)"
[ -f "$moddir/modules.lst" ] || die "$moddir: no modules.lst (not a module folder?)"

mkimage=
if [ -x "$self_dir/vorn-mkimage" ]; then
  mkimage=$self_dir/vorn-mkimage
elif command -v vorn-mkimage >/dev/null 2>&1; then
  mkimage=$(command -v vorn-mkimage)
else
  die "vorn-mkimage not found (beside $self_dir or in PATH)"
fi
for tool in xorriso mkfs.vfat mmd mcopy; do
  command -v "$tool" >/dev/null 2>&1 || die "$tool not found (install xorriso, dosfstools and mtools)"
done

# Modules of the boot image: the list given (checked against the folder), and
# always what reading the prefix on either medium needs.
if [ "$modules_set" -eq 1 ]; then
  for m in $modules; do
    case $m in
      */* | .* | *[!A-Za-z0-9_.-]*) die "\`$m': not a module name" ;;
    esac
    [ -f "$moddir/$m.mod" ] || die "$m: no such module in $moddir"
  done
  for m in gptparts mbrparts fat iso9660 normal; do
    case " $modules " in
      *" $m "*) ;;
      *) [ -f "$moddir/$m.mod" ] && modules="$modules $m" ;;
    esac
  done
else
  modules=$(tr '\n' ' ' <"$moddir/modules.lst")
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorn-mkrescue.XXXXXX")
partial=
cleanup() {
  rm -rf "$tmp"
  [ -z "$partial" ] || rm -f "$partial"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

tree=$tmp/tree
mkdir -p "$tree$prefix/$platform" "$tree/EFI/BOOT"
say "making the boot image with: $modules"
# shellcheck disable=SC2086  # the module list is split into names
"$mkimage" -o "$tree/EFI/BOOT/BOOTX64.EFI" -d "$moddir" -p "$prefix" $modules ||
  die "vorn-mkimage failed"
for f in "$moddir"/*.mod "$moddir"/*.lst; do
  [ -e "$f" ] && cp "$f" "$tree$prefix/$platform/"
done

if [ -n "$config" ]; then
  cp "$config" "$tree$prefix/vorn.cfg"
else
  cat >"$tree$prefix/vorn.cfg" <<'EOF'
# The rescue medium's menu.
set timeout=30
set timeout_style=menu

function pause {
  echo
  echo "Back to the menu in a moment (Escape: at once)."
  sleep --interruptible 60
}

menuentry 'List the disks and partitions' --id rescue-disks {
  ls
  pause
}
menuentry 'Open the command line' --id rescue-cmdline {
  echo "Type normal to return to the menu."
  normal_exit
}
if fwsetup --is-supported; then
  menuentry 'Firmware setup' --id rescue-fwsetup {
    fwsetup
  }
fi
menuentry 'Reboot' --id rescue-reboot {
  reboot
}
EOF
fi

# The EFI system partition image: the boot image and the prefix, with room
# for the FAT structures (one more MiB, at least 4 MiB).
kib=$(du -sk "$tree" | awk '{ print $1 }')
kib=$((kib + kib / 8 + 1024))
[ "$kib" -ge 4096 ] || kib=4096
kib=$(((kib + 1023) / 1024 * 1024))
# El Torito counts the boot image in 512-byte sectors in 16 bits.
[ "$kib" -le 32767 ] || die "the boot files need ${kib} KiB, more than an El Torito image holds (32 MiB); use --modules"
esp=$tmp/efi.img
say "making the ${kib} KiB EFI system partition image"
mkfs.vfat -n VORNRESCUE -C "$esp" "$kib" >/dev/null || die "mkfs.vfat failed"
export MTOOLS_SKIP_CHECK=1
mmd -i "$esp" ::/EFI ::/EFI/BOOT ::/EFI/korvel "::/EFI/korvel/$platform" || die "mmd failed"
mcopy -i "$esp" -s "$tree/EFI/BOOT/BOOTX64.EFI" ::/EFI/BOOT/ || die "mcopy failed"
for f in "$tree$prefix"/*; do
  [ -f "$f" ] && { mcopy -i "$esp" "$f" "::$prefix/" || die "mcopy failed"; }
done
for f in "$tree$prefix/$platform"/*; do
  mcopy -i "$esp" "$f" "::$prefix/$platform/" || die "mcopy failed"
done

# The extra files go into the ISO 9660 tree.
if [ -n "$extras" ]; then
  printf '%s' "$extras" | while IFS= read -r spec; do
    src=${spec%%=*}
    dst=${spec#*=}
    mkdir -p "$tree$(dirname -- "$dst")" || exit 1
    [ ! -d "$tree$dst" ] || { echo "$program: error: $dst: is a folder in the image" >&2; exit 1; }
    cp -- "$src" "$tree$dst" || exit 1
  done || exit 1
fi
mkdir -p "$tree/boot"
cp "$esp" "$tree/boot/efi.img"

partial=$(mktemp "$outdir/.${output##*/}.XXXXXX")
say "writing $output"
if ! xorriso -as mkisofs -quiet -o "$partial" -R -J -V VORN_RESCUE \
  -e boot/efi.img -no-emul-boot --efi-boot-part --efi-boot-image -partition_offset 16 "$tree" 2>"$tmp/xorriso.log"; then
  cat "$tmp/xorriso.log" >&2
  die "xorriso failed"
fi
chmod 644 "$partial"
mv -f -- "$partial" "$output" || die "cannot rename the image to $output"
partial=
say "done"
