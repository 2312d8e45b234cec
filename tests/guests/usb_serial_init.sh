#!/bin/busybox sh
# /init of the USB serial-adapter and Wacom test: loads the UHCI, FTDI and
# Wacom drivers, lists what the guest enumerated, then moves 300 bytes each
# way through the adapter on TCP and sets 9600 baud on the one on a host pty.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in usb-common usbcore uhci-hcd usbserial ftdi_sio hid usbhid wacom; do
  modprobe $m || echo "vexa: modprobe $m failed"
done
i=0
while [ ! -e /dev/ttyUSB1 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
sleep 1
for d in /sys/bus/usb/devices/*-*; do
  case ${d##*/} in *:*) continue ;; esac
  drv=$(readlink $d/${d##*/}:1.0/driver)
  echo "vexa: usb ${d##*/} $(cat $d/idVendor):$(cat $d/idProduct) $(cat $d/product 2>/dev/null) driver ${drv##*/}"
done
tcp= pty=
# The first adapter (on TCP) sits on root port 2, the second behind the hub.
for t in /sys/class/tty/ttyUSB*; do
  case $(readlink -f $t/device) in
    */1-2:1.0/*) tcp=/dev/${t##*/} ;;
    *) pty=/dev/${t##*/} ;;
  esac
done
echo "vexa: ttys tcp=$tcp pty=$pty"
stty -F $tcp raw -echo
cat $tcp > /tmp/in &
sleep 0.5
echo "vexa: ready"
sleep 3
seq 1000 1099 | tr -d '\n' | head -c 300 > $tcp
echo "vexa: in $(wc -c < /tmp/in) $(md5sum < /tmp/in)"
stty -F $pty 9600
echo "vexa: stty $(stty -F $pty speed)"
sleep 1
echo "vexa: done"
poweroff -f
