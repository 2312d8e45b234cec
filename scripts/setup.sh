#!/usr/bin/env bash
# Installs what building and testing vexa needs on Debian 12 (x86-64), as root.
# Safe to run again: it only acts when something is missing.
set -euo pipefail

pkgs=(
  g++-multilib cmake ninja-build nasm googletest pkg-config
  libsdl1.2-dev:i386 zlib1g-dev:i386 libssl-dev:i386 libiberty-dev:i386 libzstd-dev:i386
  bochsbios vgabios socat telnet fdisk openssl sox tshark tcpdump iproute2
  tmux gdb python3-pexpect dosfstools mtools xvfb x11-xserver-utils curl lftp
  python3-pyftpdlib iperf3 xdotool x11-apps e2fsprogs xorriso
  libvmdk-utils python3-libvmdk libvhdi-utils python3-libvhdi
  python3-vmdkstream cloop-utils genisoimage dmg2img nbdkit libnbd-bin
  vncsnapshot gvncviewer tigervnc-tools tigervnc-viewer imagemagick
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  [ ${#missing[@]} -eq 0 ] || $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# GNU libopcodes for i386: "apt-get install binutils-dev:i386" would remove the
# native compiler, so the packages are unpacked into the tree instead.
top=$(cd "$(dirname "$0")/.." && pwd)
dest="$top/.deps/binutils"
if [ ! -f "$dest/usr/lib/i386-linux-gnu/libopcodes.a" ]; then
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download binutils-dev:i386 libbinutils:i386 >/dev/null 2>&1) || {
    $SUDO apt-get update -q && (cd "$tmp" && apt-get download binutils-dev:i386 libbinutils:i386); }
  mkdir -p "$dest"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$dest"; done
  rm -rf "$tmp"
fi

# The text consoles' 8x16 font, from console-data, unpacked like libopcodes:
# only the font file is read, at build time.
dest="$top/.deps/console-data"
if [ ! -f "$dest/usr/share/consolefonts/default8x16.psf.gz" ]; then
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download console-data >/dev/null 2>&1) || {
    $SUDO apt-get update -q && (cd "$tmp" && apt-get download console-data); }
  mkdir -p "$dest"
  dpkg-deb -x "$tmp"/console-data_*.deb "$dest"
  rm -rf "$tmp"
fi

# The default guest: Debian's Linux kernels and a busybox initramfs.
bash "$top/scripts/fetch_guest.sh"
