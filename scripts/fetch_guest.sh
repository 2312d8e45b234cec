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

get_kernel() {   # get_kernel META OUT MODULES: the kernel and the modules the tests load
  local meta=$1 out=$2 mods=$3
  local i2c=${mods/modules-/i2c-modules-}
  [ -f "$out" ] && [ -f "$i2c/lm75.ko" ] &&
    ls "$mods"/lib/modules/*/kernel/drivers/input/evdev.ko >/dev/null 2>&1 &&
    ls "$mods"/lib/modules/*/kernel/drivers/hid/usbhid/usbhid.ko >/dev/null 2>&1 &&
    ls "$mods"/lib/modules/*/kernel/drivers/ata/ata_piix.ko >/dev/null 2>&1 && return 0
  local pkg; pkg=$(kernel_pkg "$meta")
  [ -n "$pkg" ] || { apt-get update -q >/dev/null; pkg=$(kernel_pkg "$meta"); }
  local dir="$dest/pkg-${meta//[:]/-}"
  fetch "$pkg" "$dir"
  # Replaced by rename: other trees may be booting the old file right now.
  cp "$dir"/boot/vmlinuz-* "$out.tmp" && mv "$out.tmp" "$out"
  # Only what the sound tests load (pcspkr and evdev, sound cards, gameport),
  # with the index files, from the same package as the kernel.
  local ver; ver=$(basename "$dir"/lib/modules/*)
  local src="$dir/lib/modules/$ver" tmp="$mods.tmp/lib/modules/$ver"
  rm -rf "$mods.tmp"; mkdir -p "$tmp/kernel/drivers/input"
  cp -a "$src/kernel/sound" "$tmp/kernel/"
  cp -a "$src/kernel/drivers/input/misc" "$src/kernel/drivers/input/gameport" \
    "$src/kernel/drivers/input/evdev.ko" "$tmp/kernel/drivers/input/"
  # The USB test: the UHCI driver and the HID drivers of its devices.
  for m in usb/common/usb-common usb/core/usbcore usb/host/uhci-hcd hid/hid hid/usbhid/usbhid hid/hid-generic; do
    mkdir -p "$tmp/kernel/drivers/${m%/*}"
    cp "$src/kernel/drivers/$m.ko" "$tmp/kernel/drivers/$m.ko"
  done
  # The IDE disk test: ata_piix and sd_mod with what they need, and ext4 (which
  # mounts ext2) with the checksums it asks the crypto layer for.
  for m in drivers/ata/libata drivers/ata/ata_piix drivers/scsi/scsi_common drivers/scsi/scsi_mod \
      drivers/scsi/sd_mod block/t10-pi lib/crc-t10dif lib/crc16 lib/crc64 lib/crc64-rocksoft \
      crypto/crct10dif_common crypto/crct10dif_generic crypto/crc64_rocksoft_generic \
      crypto/crc32c_generic fs/mbcache fs/jbd2/jbd2 fs/ext4/ext4; do
    mkdir -p "$tmp/kernel/${m%/*}"
    cp "$src/kernel/$m.ko" "$tmp/kernel/$m.ko"
  done
  cp -a "$src"/modules.* "$tmp/"
  rm -rf "$mods"; mv "$mods.tmp" "$mods"
  # The PIIX4 SMBus and LM75 drivers, loaded by hand by the sensor test.
  rm -rf "$i2c.tmp"; mkdir -p "$i2c.tmp"
  cp "$src/kernel/drivers/i2c/busses/i2c-piix4.ko" "$src/kernel/drivers/hwmon/lm75.ko" "$i2c.tmp/"
  rm -rf "$i2c"; mv "$i2c.tmp" "$i2c"
}

get_kernel linux-image-amd64 "$dest/vmlinuz-pc64" "$dest/modules-pc64"
get_kernel linux-image-686:i386 "$dest/vmlinuz-pc32" "$dest/modules-pc32"
# A 64-bit busybox for the amd64 kernel, a 32-bit one for the 686 kernel.
for arch in pc64:amd64 pc32:i386; do
  prog=${arch%%:*} deb=${arch##*:}
  fetch "busybox-static:$deb" "$dest/pkg-busybox-$deb"
  bb="$dest/pkg-busybox-$deb/bin/busybox"
  [ -f "$dest/initrd-marker-$prog.img" ] ||
    python3 "$top/scripts/make_initramfs.py" "$bb" "$dest/initrd-marker-$prog.img" VEXA-BOOT-OK
  [ -f "$dest/initrd-shell-$prog.img" ] ||
    python3 "$top/scripts/make_initramfs.py" "$bb" "$dest/initrd-shell-$prog.img"
  # The speaker test: pcspkr and evdev, with the index files modprobe reads.
  if [ ! -f "$dest/initrd-pcspk-$prog.img" ]; then
    stage=$(mktemp -d)
    src=$(echo "$dest/modules-$prog"/lib/modules/*)
    mod="$stage/lib/modules/${src##*/}"
    mkdir -p "$mod/kernel/drivers/input/misc"
    cp "$src"/modules.* "$mod/"
    cp "$src/kernel/drivers/input/misc/pcspkr.ko" "$mod/kernel/drivers/input/misc/"
    cp "$src/kernel/drivers/input/evdev.ko" "$mod/kernel/drivers/input/"
    python3 "$top/scripts/make_initramfs.py" "$bb" "$dest/initrd-pcspk-$prog.img" \
      --init "$top/tests/guests/pcspk_tones_init.sh" --tree "$stage"
    rm -rf "$stage"
  fi
  # The USB test: the UHCI and HID drivers with evdev.
  if [ ! -f "$dest/initrd-usb-$prog.img" ]; then
    stage=$(mktemp -d)
    src=$(echo "$dest/modules-$prog"/lib/modules/*)
    mod="$stage/lib/modules/${src##*/}"
    mkdir -p "$mod/kernel/drivers/input"
    cp "$src"/modules.* "$mod/"
    cp -a "$src/kernel/drivers/usb" "$src/kernel/drivers/hid" "$mod/kernel/drivers/"
    cp "$src/kernel/drivers/input/evdev.ko" "$mod/kernel/drivers/input/"
    python3 "$top/scripts/make_initramfs.py" "$bb" "$dest/initrd-usb-$prog.img" \
      --init "$top/tests/guests/usb_hid_init.sh" --tree "$stage"
    rm -rf "$stage"
  fi
done

# The SB16 and PCI sound-card tests on the 686 kernel: ALSA's aplay and amixer
# with their libraries and configuration, every sound module (and gameport,
# which snd-ens1370 needs), and the sounds the tests play. Made again when its
# /init is newer.
for p in alsa-utils:i386 libasound2:i386 libasound2-data libc6:i386; do
  fetch "$p" "$dest/pkg-${p//[:]/-}"
done
# sound_image NAME INIT: an initramfs of the 686 kernel's sound drivers with
# aplay, arecord and the test sounds around INIT, made again when INIT is newer.
sound_image() {
  local img="$dest/initrd-$1-pc32.img" init="$top/tests/guests/$2"
  [ -f "$img" ] && [ ! "$init" -nt "$img" ] && return 0
  local stage src mod libc
  stage=$(mktemp -d)
  src=$(echo "$dest/modules-pc32"/lib/modules/*)
  mod="$stage/lib/modules/${src##*/}"
  mkdir -p "$mod/kernel/drivers/input/gameport" "$stage/usr/bin" "$stage/usr/share" "$stage/lib" "$stage/sounds"
  cp "$src"/modules.* "$mod/"
  cp -a "$src/kernel/sound" "$mod/kernel/"
  cp "$src/kernel/drivers/input/gameport/gameport.ko" "$mod/kernel/drivers/input/gameport/"
  cp "$dest/pkg-alsa-utils-i386/usr/bin/aplay" "$dest/pkg-alsa-utils-i386/usr/bin/amixer" "$stage/usr/bin/"
  ln -s aplay "$stage/usr/bin/arecord"
  libc="$dest/pkg-libc6-i386/lib/i386-linux-gnu"
  cp -L "$libc/ld-linux.so.2" "$libc/libc.so.6" "$libc/libm.so.6" "$stage/lib/"
  cp -L "$dest/pkg-libasound2-i386/usr/lib/i386-linux-gnu/libasound.so.2" "$stage/lib/"
  cp -a "$dest/pkg-libasound2-data/usr/share/alsa" "$stage/usr/share/"
  python3 "$top/tests/cli/sound_files.py" "$stage/sounds"
  python3 "$top/scripts/make_initramfs.py" "$dest/pkg-busybox-i386/bin/busybox" \
    "$img.tmp" --init "$init" --tree "$stage"
  mv "$img.tmp" "$img"
  rm -rf "$stage"
}
sound_image sb16 sb16_aplay_init.sh

# The floppy test: the floppy, FAT and code-page drivers of each kernel in
# their own tree, and an initramfs around them, made again when its /init is newer.
for spec in "pc64 linux-image-amd64 amd64" "pc32 linux-image-686:i386 i386"; do
  read -r prog meta deb <<<"$spec"
  fmods="$dest/floppy-modules-$prog"
  if [ ! -d "$fmods" ]; then
    pkg=$(kernel_pkg "$meta")
    [ -n "$pkg" ] || { apt-get update -q >/dev/null; pkg=$(kernel_pkg "$meta"); }
    dir="$dest/pkg-${meta//[:]/-}"
    fetch "$pkg" "$dir"
    ver=$(basename "$dir"/lib/modules/*)
    src="$dir/lib/modules/$ver" tmp="$fmods.tmp/lib/modules/$ver"
    rm -rf "$fmods.tmp"
    mkdir -p "$tmp/kernel/drivers/block" "$tmp/kernel/fs/fat" "$tmp/kernel/fs/nls"
    cp "$src"/modules.* "$tmp/"
    cp "$src/kernel/drivers/block/floppy.ko" "$tmp/kernel/drivers/block/"
    cp "$src/kernel/fs/fat/fat.ko" "$src/kernel/fs/fat/vfat.ko" "$tmp/kernel/fs/fat/"
    cp "$src/kernel/fs/nls/nls_cp437.ko" "$src/kernel/fs/nls/nls_ascii.ko" "$tmp/kernel/fs/nls/"
    mv "$fmods.tmp" "$fmods"
  fi
  img="$dest/initrd-floppy-$prog.img"
  [ -f "$img" ] && [ "$img" -nt "$top/tests/guests/floppy_fat_init.sh" ] && continue
  python3 "$top/scripts/make_initramfs.py" "$dest/pkg-busybox-$deb/bin/busybox" "$img.tmp" \
    --init "$top/tests/guests/floppy_fat_init.sh" --tree "$fmods"
  mv "$img.tmp" "$img"
done
# The CS4231A and GUS tests, and those of streams at their own rates and
# buffer sizes: the same tree with inits of their own.
sound_image isa-sound isa_sound_init.sh
sound_image sound-streams sound_streams_init.sh
# The iPXE NIC test: Debian's ipxe.lkrn with its own drivers, booted as a kernel.
if [ ! -f "$dest/ipxe.lkrn" ]; then
  fetch ipxe "$dest/pkg-ipxe"
  cp "$dest/pkg-ipxe/boot/ipxe.lkrn" "$dest/ipxe.lkrn.tmp" && mv "$dest/ipxe.lkrn.tmp" "$dest/ipxe.lkrn"
fi

# The NIC tests: mii, 8390, ne2k-pci, pcnet32, 8139cp, e1000, e100, virtio_net
# with the virtio PCI drivers (and the ISA ne with its 8390p of the 686
# kernel), kept flat in a folder of their own for insmod.
get_nic_modules() {   # get_nic_modules META OUT
  local meta=$1 out=$2
  [ -f "$out/8139cp.ko" ] && [ -f "$out/virtio_net.ko" ] &&
    { [ ! -f "$out/ne.ko" ] || [ -f "$out/8390p.ko" ]; } && return 0
  local pkg; pkg=$(kernel_pkg "$meta")
  local dir="$dest/pkg-${meta//[:]/-}"
  fetch "$pkg" "$dir"
  local src; src=$(echo "$dir"/lib/modules/*/kernel/drivers/net)
  rm -rf "$out.tmp"; mkdir -p "$out.tmp"
  cp "$src/mii.ko" "$src/ethernet/8390/8390.ko" "$src/ethernet/8390/ne2k-pci.ko" \
    "$src/ethernet/amd/pcnet32.ko" "$src/ethernet/realtek/8139cp.ko" "$out.tmp/"
  cp "$src/ethernet/intel/e1000/e1000.ko" "$src/ethernet/intel/e100.ko" "$src/virtio_net.ko" \
    "$src/net_failover.ko" "$src/../../net/core/failover.ko" "$out.tmp/"
  cp "$src"/../virtio/virtio.ko "$src"/../virtio/virtio_ring.ko "$src"/../virtio/virtio_pci*.ko "$out.tmp/"
  [ ! -f "$src/ethernet/8390/ne.ko" ] || cp "$src/ethernet/8390/ne.ko" "$src/ethernet/8390/8390p.ko" "$out.tmp/"
  rm -f "$dest/initrd-net-${out##*-}.img"   # rebuilt below with these modules
  rm -rf "$out"; mv "$out.tmp" "$out"
}
for prog in pc64 pc32; do

  case $prog in pc64) meta=linux-image-amd64 deb=amd64 ;; *) meta=linux-image-686:i386 deb=i386 ;; esac
  get_nic_modules "$meta" "$dest/nic-modules-$prog"
  if [ ! -f "$dest/initrd-net-$prog.img" ] || [ "$top/tests/guests/net_fetch_init.sh" -nt "$dest/initrd-net-$prog.img" ]; then
    stage=$(mktemp -d)
    mkdir -p "$stage/nic" "$stage/usr/share/udhcpc"
    cp "$dest/nic-modules-$prog"/*.ko "$stage/nic/"
    cp "$dest/pkg-busybox-$deb/usr/share/doc/busybox-static/examples/udhcp/simple.script" \
      "$stage/usr/share/udhcpc/default.script"
    python3 "$top/scripts/make_initramfs.py" "$dest/pkg-busybox-$deb/bin/busybox" \
      "$dest/initrd-net-$prog.img" --init "$top/tests/guests/net_fetch_init.sh" --tree "$stage"
    rm -rf "$stage"
  fi
done

# The OHCI, serial-adapter, Wacom and USB network tests: those drivers with every module
# they depend on (their "depends=" lists), in a module tree of their own.
get_usb_modules() {   # get_usb_modules META OUT
  local meta=$1 out=$2
  ls "$out"/lib/modules/*/kernel/drivers/usb/storage/usb-storage.ko >/dev/null 2>&1 && return 0
  local pkg; pkg=$(kernel_pkg "$meta")
  [ -n "$pkg" ] || { apt-get update -q >/dev/null; pkg=$(kernel_pkg "$meta"); }
  local dir="$dest/pkg-${meta//[:]/-}"
  fetch "$pkg" "$dir"
  local ver; ver=$(basename "$dir"/lib/modules/*)
  local src="$dir/lib/modules/$ver" tmp="$out.tmp/lib/modules/$ver" m f d
  rm -rf "$out.tmp"; mkdir -p "$tmp"
  cp "$src"/modules.* "$tmp/"
  local todo="uhci-hcd ohci-pci ftdi_sio usbhid hid-generic wacom evdev rndis_host cdc_ether usb-storage scsi_mod sd_mod"
  while :; do
    set -- $todo
    [ $# -gt 0 ] || break
    m=$1; shift; todo="$*"
    f=$(cd "$src" && find kernel -name "$m.ko" -o -name "${m//_/-}.ko" | head -1)
    [ -n "$f" ] && [ ! -f "$tmp/$f" ] || continue
    mkdir -p "$tmp/${f%/*}"
    cp "$src/$f" "$tmp/$f"
    d=$(grep -a -o 'depends=[^[:cntrl:]]*' "$src/$f" | head -1 | cut -d= -f2 | tr ',' ' ')
    todo="$todo $d"
  done
  rm -rf "$out"; mv "$out.tmp" "$out"
}
for spec in "pc64 linux-image-amd64" "pc32 linux-image-686:i386"; do
  read -r prog meta <<<"$spec"
  get_usb_modules "$meta" "$dest/usb-modules-$prog"
  deb=${prog/pc64/amd64}; deb=${deb/pc32/i386}
  for t in usb-serial:usb_serial_init usb-ohci:usb_hid_init; do
    img="$dest/initrd-${t%%:*}-$prog.img" init="$top/tests/guests/${t#*:}.sh"
    [ -f "$img" ] && [ "$img" -nt "$init" ] && continue
    python3 "$top/scripts/make_initramfs.py" "$dest/pkg-busybox-$deb/bin/busybox" "$img.tmp" \
      --init "$init" --tree "$dest/usb-modules-$prog"
    mv "$img.tmp" "$img"
  done
  img="$dest/initrd-usb-disk-$prog.img" init="$top/tests/guests/usb_disk_init.sh"
  if [ ! -f "$img" ] || [ "$init" -nt "$img" ] || [ "$dest/usb-modules-$prog" -nt "$img" ]; then
    python3 "$top/scripts/make_initramfs.py" "$dest/pkg-busybox-$deb/bin/busybox" "$img.tmp" \
      --init "$init" --tree "$dest/usb-modules-$prog"
    mv "$img.tmp" "$img"
  fi
  for t in usb-net:usb_net_init usb-bulk:usb_bulk_init; do
    img="$dest/initrd-${t%%:*}-$prog.img" init="$top/tests/guests/${t#*:}.sh"
    if [ ! -f "$img" ] || [ "$init" -nt "$img" ]; then
      stage=$(mktemp -d)
      mkdir -p "$stage/usr/share/udhcpc"
      cp "$dest/pkg-busybox-$deb/usr/share/doc/busybox-static/examples/udhcp/simple.script" \
        "$stage/usr/share/udhcpc/default.script"
      python3 "$top/scripts/make_initramfs.py" "$dest/pkg-busybox-$deb/bin/busybox" "$img.tmp" \
        --init "$init" --tree "$dest/usb-modules-$prog" --tree "$stage"
      mv "$img.tmp" "$img"
      rm -rf "$stage"
    fi
  done
done

# The SCSI and virtio disk tests: sym53c8xx, sr_mod with cdrom and isofs, the
# virtio PCI transport and virtio_blk, in a tree of their own.
get_disk_modules() {   # get_disk_modules META OUT
  local meta=$1 out=$2
  ls "$out"/lib/modules/*/kernel/drivers/block/virtio_blk.ko >/dev/null 2>&1 && return 0
  local pkg; pkg=$(kernel_pkg "$meta")
  [ -n "$pkg" ] || { apt-get update -q >/dev/null; pkg=$(kernel_pkg "$meta"); }
  local dir="$dest/pkg-${meta//[:]/-}"
  fetch "$pkg" "$dir"
  local ver; ver=$(basename "$dir"/lib/modules/*)
  local src="$dir/lib/modules/$ver" tmp="$out.tmp/lib/modules/$ver"
  rm -rf "$out.tmp"
  for m in drivers/scsi/scsi_transport_spi drivers/scsi/sym53c8xx_2/sym53c8xx drivers/scsi/sr_mod \
      drivers/cdrom/cdrom fs/isofs/isofs drivers/virtio/virtio drivers/virtio/virtio_ring \
      drivers/virtio/virtio_pci drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci_modern_dev \
      drivers/block/virtio_blk; do
    mkdir -p "$tmp/kernel/${m%/*}"
    cp "$src/kernel/$m.ko" "$tmp/kernel/$m.ko"
  done
  rm -rf "$out"; mv "$out.tmp" "$out"
}
get_disk_modules linux-image-amd64 "$dest/disk-modules-pc64"
get_disk_modules linux-image-686:i386 "$dest/disk-modules-pc32"

# The disk tests: the storage drivers of each kernel around its /init, for
# the IDE test and, with the SCSI and virtio drivers too, for theirs. Made
# again when its /init is newer.
for arch in pc64:amd64 pc32:i386; do
  prog=${arch%%:*} deb=${arch##*:}
  for kind in ide disk; do
    img="$dest/initrd-$kind-$prog.img"
    [ -f "$img" ] && [ "$img" -nt "$top/tests/guests/ide_disk_init.sh" ] && continue
    stage=$(mktemp -d)
    src=$(echo "$dest/modules-$prog"/lib/modules/*)
    mod="$stage/lib/modules/${src##*/}"
    mkdir -p "$mod/kernel/drivers" "$mod/kernel/fs"
    cp "$src"/modules.* "$mod/"
    cp -a "$src/kernel/drivers/ata" "$src/kernel/drivers/scsi" "$mod/kernel/drivers/"
    cp -a "$src/kernel/block" "$src/kernel/lib" "$src/kernel/crypto" "$mod/kernel/"
    cp -a "$src/kernel/fs/ext4" "$src/kernel/fs/jbd2" "$src/kernel/fs/mbcache.ko" "$mod/kernel/fs/"
    [ $kind = ide ] || cp -a "$dest/disk-modules-$prog/lib/modules/${src##*/}/kernel/." "$mod/kernel/"
    python3 "$top/scripts/make_initramfs.py" "$dest/pkg-busybox-$deb/bin/busybox" "$img.tmp" \
      --init "$top/tests/guests/ide_disk_init.sh" --tree "$stage"
    mv "$img.tmp" "$img"
    rm -rf "$stage"
  done
done

# The virtual FAT disk test: the IDE disk image's drivers with the floppy
# image's FAT, code-page and floppy drivers. Made again when its /init is newer.
for arch in pc64:amd64 pc32:i386; do
  prog=${arch%%:*} deb=${arch##*:}
  img="$dest/initrd-vfat-$prog.img"
  [ -f "$img" ] && [ "$img" -nt "$top/tests/guests/vfat_disk_init.sh" ] && continue
  stage=$(mktemp -d)
  src=$(echo "$dest/modules-$prog"/lib/modules/*)
  mod="$stage/lib/modules/${src##*/}"
  mkdir -p "$mod/kernel/drivers"
  cp "$src"/modules.* "$mod/"
  cp -a "$src/kernel/drivers/ata" "$src/kernel/drivers/scsi" "$mod/kernel/drivers/"
  cp -a "$src/kernel/block" "$src/kernel/lib" "$src/kernel/crypto" "$mod/kernel/"
  cp -a "$dest/floppy-modules-$prog/lib/modules/${src##*/}/kernel/." "$mod/kernel/"
  python3 "$top/scripts/make_initramfs.py" "$dest/pkg-busybox-$deb/bin/busybox" "$img.tmp" \
    --init "$top/tests/guests/vfat_disk_init.sh" --tree "$stage"
  mv "$img.tmp" "$img"
  rm -rf "$stage"
done

# The frame buffer tests on the 686 kernel: cirrusfb (no dependencies), kept
# under fb/ of a tree the tests put in their initramfs.
fbmods="$dest/fb-modules-pc32"
if [ ! -f "$fbmods/fb/cirrusfb.ko" ]; then
  pkg=$(kernel_pkg linux-image-686:i386)
  [ -n "$pkg" ] || { apt-get update -q >/dev/null; pkg=$(kernel_pkg linux-image-686:i386); }
  dir="$dest/pkg-linux-image-686-i386"
  fetch "$pkg" "$dir"
  src=$(echo "$dir"/lib/modules/*/kernel/drivers/video)
  rm -rf "$fbmods.tmp"; mkdir -p "$fbmods.tmp/fb"
  cp "$src/fbdev/cirrusfb.ko" "$fbmods.tmp/fb/"
  rm -rf "$fbmods"; mv "$fbmods.tmp" "$fbmods"
fi
# The Bluetooth test: the bluetooth stack and btusb with what they load (rfkill,
# crypto, lib), and bluez's hciconfig, hcitool, l2test, btmon, l2ping and sdptool with their
# libraries, for each kernel's word size. Made again when its /init is newer.
for spec in "pc64 linux-image-amd64 amd64 x86_64-linux-gnu" "pc32 linux-image-686:i386 i386 i386-linux-gnu"; do
  read -r prog meta deb triplet <<<"$spec"
  bmods="$dest/bt-modules-$prog"
  if [ ! -f "$bmods/.done" ] || [ ! -f "$bmods/root/bin/sdptool" ]; then
    pkg=$(kernel_pkg "$meta")
    [ -n "$pkg" ] || { apt-get update -q >/dev/null; pkg=$(kernel_pkg "$meta"); }
    dir="$dest/pkg-${meta//[:]/-}"
    fetch "$pkg" "$dir"
    ver=$(basename "$dir"/lib/modules/*)
    src="$dir/lib/modules/$ver" tmp="$bmods.tmp/root/lib/modules/$ver"
    rm -rf "$bmods.tmp"; mkdir -p "$tmp/kernel/drivers" "$tmp/kernel/net"
    cp "$src"/modules.* "$tmp/"
    cp -a "$src/kernel/drivers/bluetooth" "$tmp/kernel/drivers/"
    cp -a "$src/kernel/net/bluetooth" "$src/kernel/net/rfkill" "$tmp/kernel/net/"
    cp -a "$src/kernel/crypto" "$src/kernel/lib" "$tmp/kernel/"
    mkdir -p "$tmp/kernel/drivers/usb/common" "$tmp/kernel/drivers/usb/core" "$tmp/kernel/drivers/usb/host"
    for m in usb/common/usb-common usb/core/usbcore usb/host/uhci-hcd; do
      cp "$src/kernel/drivers/$m.ko" "$tmp/kernel/drivers/$m.ko"
    done
    for p in bluez bluez-test-tools libc6 libudev1 libglib2.0-0 libpcre2-8-0; do
      fetch "$p:$deb" "$bmods.tmp/pkg-$p"
    done
    mkdir -p "$bmods.tmp/root/bin" "$bmods.tmp/root/lib"
    for b in bin/hciconfig usr/bin/hcitool usr/bin/l2test usr/bin/btmon usr/bin/l2ping usr/bin/sdptool; do
      cp "$bmods.tmp"/pkg-bluez*/"$b" "$bmods.tmp/root/bin/" 2>/dev/null || true
    done
    for l in libc.so.6 libm.so.6 ld-linux-x86-64.so.2 ld-linux.so.2 libudev.so.1 libglib-2.0.so.0 libpcre2-8.so.0; do
      f=$(find "$bmods.tmp"/pkg-* -name "$l" | head -1)
      [ -z "$f" ] || cp -L "$f" "$bmods.tmp/root/lib/"
    done
    rm -rf "$bmods.tmp"/pkg-*
    touch "$bmods.tmp/.done"
    rm -rf "$bmods"; mv "$bmods.tmp" "$bmods"
  fi
  # The peer-information test needs only the stack and the tools.
  img="$dest/initrd-bt-info-$prog.img"
  if [ ! -f "$img" ] || [ "$top/tests/guests/bt_info_init.sh" -nt "$img" ]; then
    stage=$(mktemp -d)
    cp -a "$bmods/root/." "$stage/"
    [ "$prog" = pc32 ] || { mkdir -p "$stage/lib64"; ln -s ../lib/ld-linux-x86-64.so.2 "$stage/lib64/"; }
    python3 "$top/scripts/make_initramfs.py" "$dest/pkg-busybox-$deb/bin/busybox" "$img.tmp" \
      --init "$top/tests/guests/bt_info_init.sh" --tree "$stage"
    mv "$img.tmp" "$img"
    rm -rf "$stage"
  fi
  img="$dest/initrd-bt-$prog.img"
  [ -f "$img" ] && [ "$img" -nt "$top/tests/guests/bt_scan_init.sh" ] &&
    [ "$img" -nt "$top/tests/guests/hidp_keyboard.c" ] && continue
  stage=$(mktemp -d)
  cp -a "$bmods/root/." "$stage/"
  # The keyboard test: hidp's input device needs hid, hid-generic and evdev,
  # taken from the same kernel's list; its tool is static i386 for both kernels.
  kdir=$(echo "$stage"/lib/modules/*/kernel/drivers)
  hsrc=$(echo "$dest/modules-$prog"/lib/modules/*/kernel/drivers)
  mkdir -p "$kdir/hid" "$kdir/input"
  cp "$hsrc/hid/hid.ko" "$hsrc/hid/hid-generic.ko" "$kdir/hid/"
  cp "$hsrc/input/evdev.ko" "$kdir/input/"
  gcc -m32 -static -O2 -o "$stage/bin/hidp_keyboard" "$top/tests/guests/hidp_keyboard.c"
  [ "$prog" = pc32 ] || { mkdir -p "$stage/lib64"; ln -s ../lib/ld-linux-x86-64.so.2 "$stage/lib64/"; }
  python3 "$top/scripts/make_initramfs.py" "$dest/pkg-busybox-$deb/bin/busybox" "$img.tmp" \
    --init "$top/tests/guests/bt_scan_init.sh" --tree "$stage"
  mv "$img.tmp" "$img"
  rm -rf "$stage"
done

# The unpacked kernel packages served every module list above.
rm -rf "$dest"/pkg-linux-image-*

# The device-state tests: every driver of the kit (sound, USB, disks, floppy,
# NICs) around an /init that loads them all. Made again when its /init is newer.
for arch in pc64:amd64 pc32:i386; do
  prog=${arch%%:*} deb=${arch##*:}
  img="$dest/initrd-devices-$prog.img" init="$top/tests/guests/devices_probe_init.sh"
  [ -f "$img" ] && [ "$img" -nt "$init" ] && continue
  # One module tree, so that one modules.dep covers them all.
  stage=$(mktemp -d)
  mkdir -p "$stage/nic"
  for t in modules usb-modules disk-modules floppy-modules; do cp -a "$dest/$t-$prog/." "$stage/"; done
  cp "$dest/nic-modules-$prog"/*.ko "$stage/nic/"
  python3 "$top/scripts/make_initramfs.py" "$dest/pkg-busybox-$deb/bin/busybox" "$img.tmp" \
    --init "$init" --tree "$stage"
  mv "$img.tmp" "$img"
  rm -rf "$stage"
done
