#!/bin/busybox sh
# /init of the virtual FAT disk test: mounts the FAT partition of the first
# IDE disk (or the floppy with vexa.floppy), lists and reads it, and with
# vexa.rw creates, appends, renames, makes and removes files and folders.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /mnt
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
if grep -q vexa.floppy /proc/cmdline; then
  modprobe floppy || echo "vexa: modprobe floppy failed"
  dev=/dev/fd0
else
  for m in libata ata_piix sd_mod; do modprobe $m || echo "vexa: modprobe $m failed"; done
  dev=/dev/sda1
fi
for m in vfat nls_cp437 nls_ascii; do modprobe $m; done
i=0
while [ ! -b $dev ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if mount -t vfat $dev /mnt; then
  echo "vexa: ls $(ls /mnt | tr '\n' '|')"
  echo "vexa: hello $(cat /mnt/hello.txt)"
  echo "vexa: long $(cat '/mnt/A long name, with spaces.txt')"
  echo "vexa: deep $(cat /mnt/subdir/inner/deep.txt)"
  echo "vexa: md5 $(md5sum < /mnt/random.bin)"
  if grep -q vexa.rw /proc/cmdline; then
    echo "made by the guest" > /mnt/created.txt
    seq 1 20000 > /mnt/numbers.txt
    echo "appended" >> /mnt/hello.txt
    mv /mnt/rename-me.txt "/mnt/Renamed by guest.txt"
    mkdir -p /mnt/newdir/nested
    echo "inner" > /mnt/newdir/nested/inner.txt
    rm /mnt/delete-me.txt
    rm -r /mnt/deldir
    mv /mnt/subdir /mnt/subdir2
    sync
    umount /mnt && echo "vexa: unmounted"
  fi
else
  echo "vexa: mount failed"
fi
echo "vexa: done"
poweroff -f
