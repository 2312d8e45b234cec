#!/bin/busybox sh
# /init of the USB test: loads the UHCI and HID drivers, lists what the guest
# enumerated, then records the input events of the three HID devices while the
# host injects keys and pointer motion from the monitor, and dumps them.
# vexa.hcd= names another host-controller driver, vexa.last= the device
# enumerated last.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
hcd=uhci-hcd last=1-1.7
for a in $(cat /proc/cmdline); do
  case $a in vexa.hcd=*) hcd=${a#*=} ;; vexa.last=*) last=${a#*=} ;; esac
done
for m in usb-common usbcore $hcd hid usbhid hid-generic evdev; do
  modprobe $m || echo "vexa: modprobe $m failed"
done
i=0
while [ ! -e /sys/bus/usb/devices/$last ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
sleep 1
for d in /sys/bus/usb/devices/*-*; do
  case ${d##*/} in *:*) continue ;; esac
  echo "vexa: usb ${d##*/} $(cat $d/idVendor):$(cat $d/idProduct) class $(cat $d/bDeviceClass) maxchild $(cat $d/maxchild 2>/dev/null) $(cat $d/product 2>/dev/null)"
done
grep '^N: ' /proc/bus/input/devices | sed 's/^/vexa: input /'
for e in /sys/class/input/event*; do
  n=$(cat $e/device/name)
  case $n in
    *Keyboard*) cat /dev/input/${e##*/} > /tmp/kbd & ;;
    *Mouse*) cat /dev/input/${e##*/} > /tmp/mouse & ;;
    *Tablet*) cat /dev/input/${e##*/} > /tmp/tablet & ;;
  esac
done
sleep 0.5
echo "vexa: ready"
# The host sends its events now; the next line starts the hot-plug check.
sleep 4
echo "vexa: events"
for f in kbd mouse tablet; do
  echo "vexa: dump $f $(od -An -tx1 -v /tmp/$f | tr -d '\n')"
done
echo "vexa: hotplug"
sleep 3
for d in /sys/bus/usb/devices/*-*; do
  case ${d##*/} in *:*) continue ;; esac
  echo "vexa: after ${d##*/} $(cat $d/product 2>/dev/null)"
done
echo "vexa: unplug"
sleep 3
for d in /sys/bus/usb/devices/*-*; do
  case ${d##*/} in *:*) continue ;; esac
  echo "vexa: left ${d##*/} $(cat $d/product 2>/dev/null)"
done
echo "vexa: done"
poweroff -f
