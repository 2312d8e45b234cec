#!/usr/bin/env bash
# Fetches the default guest from Debian's packages into .deps/guest: the Linux
# kernels (amd64 for vexa-pc64, 686 for vexa-pc32) and a busybox initramfs.
# Quick when everything is present already.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest="$top/.deps/guest"
mkdir -p "$dest"

fetch() {   # fetch PACKAGE DIR: unpacks the package into DIR once
  local pkg=$1 dir=$2
  [ -d "$dir" ] && return 0
  local tmp; tmp=$(mktemp -d); chmod 755 "$tmp"
  (cd "$tmp" && apt-get download "$pkg" >/dev/null 2>&1) || {
    apt-get update -q >/dev/null && (cd "$tmp" && apt-get download "$pkg" >/dev/null); }
  mkdir -p "$dir.tmp"
  dpkg-deb -x "$tmp"/*.deb "$dir.tmp"
  mv "$dir.tmp" "$dir"
  rm -rf "$tmp"
}

kernel_pkg() {   # the versioned kernel package behind a metapackage
  apt-cache depends "$1" | awk '/Depends: linux-image-/{print $2; exit}'
}

get_kernel() {   # get_kernel META OUT
  local meta=$1 out=$2
  [ -f "$out" ] && return 0
  local pkg; pkg=$(kernel_pkg "$meta")
  [ -n "$pkg" ] || { apt-get update -q >/dev/null; pkg=$(kernel_pkg "$meta"); }
  fetch "$pkg" "$dest/pkg-${meta//[:]/-}"
  cp "$dest/pkg-${meta//[:]/-}"/boot/vmlinuz-* "$out"
  rm -rf "$dest/pkg-${meta//[:]/-}"   # the modules are not needed
}

get_kernel linux-image-amd64 "$dest/vmlinuz-pc64"
get_kernel linux-image-686:i386 "$dest/vmlinuz-pc32"

get_i2c_modules() {   # get_i2c_modules META DIR: the PIIX4 SMBus and LM75 drivers
  local meta=$1 out=$2
  [ -d "$out" ] && return 0
  local dir="$dest/pkg-i2c-${meta//[:]/-}"
  fetch "$(kernel_pkg "$meta")" "$dir"
  local src; src=$(echo "$dir"/lib/modules/*)
  mkdir -p "$out.tmp"
  cp "$src/kernel/drivers/i2c/busses/i2c-piix4.ko" "$src/kernel/drivers/hwmon/lm75.ko" "$out.tmp/"
  mv "$out.tmp" "$out"
  rm -rf "$dir"
}
get_i2c_modules linux-image-amd64 "$dest/i2c-modules-pc64"
get_i2c_modules linux-image-686:i386 "$dest/i2c-modules-pc32"
# A 64-bit busybox for the amd64 kernel, a 32-bit one for the 686 kernel.
for arch in pc64:amd64 pc32:i386; do
  prog=${arch%%:*} deb=${arch##*:}
  fetch "busybox-static:$deb" "$dest/pkg-busybox-$deb"
  bb="$dest/pkg-busybox-$deb/bin/busybox"
  [ -f "$dest/initrd-marker-$prog.img" ] ||
    python3 "$top/scripts/make_initramfs.py" "$bb" "$dest/initrd-marker-$prog.img" VEXA-BOOT-OK
  [ -f "$dest/initrd-shell-$prog.img" ] ||
    python3 "$top/scripts/make_initramfs.py" "$bb" "$dest/initrd-shell-$prog.img"
done
