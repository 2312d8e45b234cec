#!/bin/busybox sh
# /init of the IDE disk test: loads ata_piix and sd_mod (libata options from
# the command line), prints the transfer mode and the md5 of /dev/sda; with
# vexa.ext2 it writes /file into the ext2 file system on the disk instead.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
opts=
for w in $(cat /proc/cmdline); do
  case $w in libata.*) opts="$opts ${w#libata.}" ;; esac
done
modprobe libata $opts || echo "vexa: modprobe libata failed"
for m in ata_piix sd_mod; do
  modprobe $m || echo "vexa: modprobe $m failed"
done
i=0
while [ ! -b /dev/sda ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
for d in /sys/class/ata_device/dev*; do
  echo "vexa: mode ${d##*/} $(cat $d/xfer_mode)"
done
if grep -q vexa.ext2 /proc/cmdline; then
  modprobe crc32c_generic; modprobe ext4 || echo "vexa: modprobe ext4 failed"
  mount -t ext2 /dev/sda /mnt || echo "vexa: mount failed"
  echo "vexa: read $(cat /mnt/hello)"
  i=0
  while [ $i -lt 2000 ]; do echo "line $i written by the guest"; i=$((i + 1)); done > /mnt/file
  umount /mnt || echo "vexa: umount failed"
  echo "vexa: written"
else
  echo "vexa: md5 $(md5sum < /dev/sda)"
fi
echo "vexa: done"
poweroff -f
