#!/bin/busybox sh
# /init of the Bluetooth test: btusb binds the two dongles; hci1 is made
# discoverable as "peer", hci0 scans for it and opens an L2CAP channel (and
# with it an ACL link) to l2test listening on hci1, then hcitool ends the
# link; btmon records the whole session. The link is made by the kernel: it
# ignores the Connection Complete of a raw Create Connection (hcitool cc).
# Last, a dongle that the host hot-plugs comes up as hci2.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
export LD_LIBRARY_PATH=/lib
for m in usb-common usbcore uhci-hcd btusb; do
  modprobe $m || echo "vexa: modprobe $m failed"
done
run() {   # run LABEL COMMAND...: its output lines, prefixed
  label=$1; shift
  "$@" > /tmp/out 2>&1
  echo "vexa: $label rc $?"
  sed "s/^/vexa: $label: /" /tmp/out
}
# With vexa.kbd on the command line one dongle meets the Bluetooth keyboard.
if grep -q vexa.kbd /proc/cmdline; then
  i=0
  while [ ! -e /sys/class/bluetooth/hci0 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  run up0 hciconfig hci0 up
  run scan hcitool -i hci0 scan --length=1
  kbd=BA:BE:BA:D0:00:00
  run ping l2ping -i hci0 -c 3 -t 5 $kbd
  run bigping l2ping -i hci0 -c 1 -s 100 -t 5 $kbd
  run browse sdptool browse $kbd
  run ping2 l2ping -i hci0 -c 1 -t 5 $kbd
  # The kernel's hidp makes an input device of the keyboard; the host sends
  # a key once the tool is ready, and a new scan finds the keyboard after.
  for m in hidp hid-generic evdev; do
    modprobe $m || echo "vexa: modprobe $m failed"
  done
  hidp_keyboard $kbd 2>&1 | while read -r l; do echo "vexa: hidp: $l"; done
  run scan2 hcitool -i hci0 scan --length=1
  echo "vexa: done"
  poweroff -f
fi
i=0
while [ ! -e /sys/class/bluetooth/hci1 ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
btmon -w /tmp/bt.snoop > /dev/null 2>&1 &
sleep 0.5
run up0 hciconfig hci0 up
run up1 hciconfig hci1 up
run info0 hciconfig -a hci0
run info1 hciconfig -a hci1
run piscan hciconfig hci1 piscan
run name hciconfig hci1 name peer
peer=$(cat /sys/class/bluetooth/hci1/address 2>/dev/null)
[ -n "$peer" ] || peer=$(hciconfig hci1 | sed -n 's/.*BD Address: \([0-9A-F:]*\).*/\1/p')
echo "vexa: peer $peer"
run scan hcitool -i hci0 scan --length=1
l2test -r -i hci1 > /tmp/l2test 2>&1 &
sleep 0.5
l2test -n -i hci0 "$peer" > /tmp/l2client 2>&1 &
i=0
while ! hcitool -i hci0 con | grep -q "$peer" && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
sleep 0.5
run con0 hcitool -i hci0 con
run con1 hcitool -i hci1 con
run dc hcitool -i hci0 dc "$peer"
sleep 0.5
run after0 hcitool -i hci0 con
run after1 hcitool -i hci1 con
sleep 0.5
sed 's/^/vexa: l2test: /' /tmp/l2test /tmp/l2client
killall l2test btmon 2>/dev/null
sleep 0.5
btmon -r /tmp/bt.snoop > /tmp/decoded 2>&1
echo "vexa: btmon lines $(wc -l < /tmp/decoded) malformed $(grep -ci malformed /tmp/decoded)"
grep -i -B3 malformed /tmp/decoded | head -20 | sed 's/^/vexa: bad: /'
# The host hot-plugs a third dongle on scatternet 2 now.
echo "vexa: plug"
i=0
while [ ! -e /sys/class/bluetooth/hci2 ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
run up2 hciconfig hci2 up
run info2 hciconfig hci2
dmesg | grep -i 'bluetooth: hci.*\(error\|fail\|timeout\)' | sed 's/^/vexa: dmesg: /'
echo "vexa: done"
poweroff -f
