#!/bin/busybox sh
# /init of the disk tests: loads the disk drivers (ata_piix and sd_mod, or the
# comma-separated list of vexa.mods=; libata options from the command line),
# prints the transfer modes, the PCI and SCSI devices found and the md5 of each disk
# of vexa.disks= (default sda); with vexa.ext2 it writes /file into the ext2
# file system on the first disk instead, with vexa.iso it reads /hello from
# the ISO 9660 file system on it; with vexa.hotplug it waits for disks the
# monitor adds.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
opts=
mods="ata_piix sd_mod"
disks=sda
for w in $(cat /proc/cmdline); do
  case $w in
    libata.*) opts="$opts ${w#libata.}" ;;
    vexa.mods=*) mods=$(echo "${w#vexa.mods=}" | tr , ' ') ;;
    vexa.disks=*) disks=$(echo "${w#vexa.disks=}" | tr , ' ') ;;
  esac
done
case " $mods " in *" ata_piix "*) modprobe libata $opts || echo "vexa: modprobe libata failed" ;; esac
for m in $mods; do
  modprobe $m || echo "vexa: modprobe $m failed"
done
# With vexa.hotplug the disks come later: the PCI bus is scanned again until they show.
limit=100
grep -q vexa.hotplug /proc/cmdline && limit=600 && echo "vexa: waiting"
for d in $disks; do
  i=0
  while [ ! -b /dev/$d ] && [ $i -lt $limit ]; do
    [ $limit = 600 ] && echo 1 > /sys/bus/pci/rescan
    sleep 0.1; i=$((i + 1))
  done
done
for d in /sys/class/ata_device/dev*; do
  [ -e $d/xfer_mode ] && echo "vexa: mode ${d##*/} $(cat $d/xfer_mode)"
done
for d in /sys/bus/pci/devices/*; do
  echo "vexa: pci ${d##*/} $(cat $d/vendor):$(cat $d/device)"
done
for d in /sys/bus/scsi/devices/*:*:*:*; do
  [ -e $d/model ] && echo "vexa: scsi ${d##*/}" $(cat $d/vendor) $(cat $d/model)
done
first=${disks%% *}
if grep -q vexa.ext2 /proc/cmdline; then
  modprobe crc32c_generic; modprobe ext4 || echo "vexa: modprobe ext4 failed"
  mount -t ext2 /dev/$first /mnt || echo "vexa: mount failed"
  echo "vexa: read $(cat /mnt/hello)"
  i=0
  while [ $i -lt 2000 ]; do echo "line $i written by the guest"; i=$((i + 1)); done > /mnt/file
  umount /mnt || echo "vexa: umount failed"
  echo "vexa: written"
elif grep -q vexa.iso /proc/cmdline; then
  modprobe isofs || echo "vexa: modprobe isofs failed"
  mount -t iso9660 -o ro /dev/$first /mnt || echo "vexa: mount failed"
  echo "vexa: read $(cat /mnt/hello)"
  umount /mnt
else
  for d in $disks; do
    echo "vexa: size $d $(cat /sys/class/block/$d/size)"
    echo "vexa: md5 $(md5sum < /dev/$d) $d"
  done
fi
echo "vexa: done"
poweroff -f
