#!/bin/busybox sh
# /init of the Bluetooth peer-information test: btusb binds two dongles,
# hci1 is made connectable and hcitool info on hci0 connects to it and
# prints what it reads of the peer (version, features and their pages).
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
export LD_LIBRARY_PATH=/lib
for m in usb-common usbcore uhci-hcd btusb; do
  modprobe $m || echo "vexa: modprobe $m failed"
done
i=0
while [ ! -e /sys/class/bluetooth/hci1 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
hciconfig hci0 up
hciconfig hci1 up
hciconfig hci1 piscan
peer=$(hciconfig hci1 | sed -n 's/.*BD Address: \([0-9A-F:]*\).*/\1/p')
echo "vexa: peer $peer"
timeout 30 hcitool -i hci0 info "$peer" > /tmp/info 2>&1
echo "vexa: info rc $?"
sed 's/^/vexa: info: /' /tmp/info
echo "vexa: done"
poweroff -f
