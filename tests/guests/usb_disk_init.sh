#!/bin/busybox sh
# /init of the USB mass-storage test: usb-storage and sd_mod find the disk;
# its size and the md5 of its first 512 KiB go to the console, then a 128 KiB
# write at 1 MiB that the host compares after power-off. Sizes stay small:
# a bulk queue moves one 64-byte packet a frame. Last, a long read that the
# host ends with usb_del: the whole disk, as an OHCI reads fast. vexa.hcd=
# names another host-controller driver.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
hcd=uhci-hcd
for a in $(cat /proc/cmdline); do
  case $a in vexa.hcd=*) hcd=${a#*=} ;; esac
done
for m in usb-common usbcore $hcd scsi_common scsi_mod sd_mod usb-storage; do
  modprobe $m || echo "vexa: modprobe $m failed"
done
i=0
while [ ! -b /dev/sda ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
echo "vexa: sda sectors $(cat /sys/block/sda/size 2>/dev/null)"
echo "vexa: md5 $(dd if=/dev/sda bs=64k count=8 2>/dev/null | md5sum | cut -d' ' -f1)"
dd if=/dev/zero bs=64k count=2 2>/dev/null | tr '\000' 'W' | dd of=/dev/sda bs=64k seek=16 conv=fsync 2>/dev/null \
  && echo "vexa: write ok"
echo "vexa: reading"
dd if=/dev/sda of=/dev/null bs=64k 2>/dev/null
dmesg | grep -q 'USB disconnect' && echo "vexa: disconnect logged"
echo "vexa: done"
poweroff -f
