#!/bin/busybox sh
# /init of the floppy test: loads the floppy and vfat drivers, prints the md5
# of /dev/fd0, mounts its FAT file system, prints HELLO.TXT and the md5 of
# RANDOM.BIN, writes GUEST.TXT and unmounts before powering off.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
modprobe floppy || echo "vexa: modprobe floppy failed"
modprobe vfat || echo "vexa: modprobe vfat failed"
modprobe nls_cp437
modprobe nls_ascii
i=0
while [ ! -b /dev/fd0 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
echo "vexa: fd0 md5 $(md5sum /dev/fd0)"
if mount -t vfat /dev/fd0 /mnt; then
  echo "vexa: hello says $(cat /mnt/HELLO.TXT)"
  echo "vexa: random md5 $(md5sum < /mnt/RANDOM.BIN)"
  seq 1 3000 > /mnt/GUEST.TXT
  umount /mnt && echo "vexa: unmounted"
fi
echo "vexa: floppy done"
poweroff -f
