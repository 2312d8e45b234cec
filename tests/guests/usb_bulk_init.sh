#!/bin/busybox sh
# /init of the USB bulk-transfer tests, on the host-controller driver named
# by vexa.hcd= (uhci-hcd by default). vexa.run=serial: the FTDI adapter takes
# 64 KiB from the host and sends 64 KiB of its own back, each with its md5.
# vexa.run=net: cdc_ether (configuration 1), then rndis_host (configuration
# 2) take an address by DHCP and fetch vexa.file over HTTP from port
# vexa.port of the host, with its sha256 and the seconds it took.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /etc /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
hcd=uhci-hcd run=serial
for a in $(cat /proc/cmdline); do
  case $a in vexa.*=*) k=${a%%=*}; eval "${k#vexa.}=${a#*=}" ;; esac
done
uptime_s() { read t x < /proc/uptime; echo $t; }
case $run in
serial)
  for m in usb-common usbcore $hcd usbserial ftdi_sio; do
    modprobe $m || echo "vexa: modprobe $m failed"
  done
  i=0
  while [ ! -e /dev/ttyUSB0 ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done
  tty=/dev/ttyUSB0
  stty -F $tty raw -echo clocal
  cat $tty > /tmp/in &
  sleep 0.5
  echo "vexa: ready"
  i=0
  while [ "$(wc -c < /tmp/in)" -lt 65536 ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
  echo "vexa: in $(wc -c < /tmp/in) $(md5sum < /tmp/in)"
  dd if=/dev/urandom of=/tmp/out bs=1024 count=64 2>/dev/null
  echo "vexa: out $(md5sum < /tmp/out)"
  cat /tmp/out > $tty && echo "vexa: sent"
  sleep 2
  ;;
net)
  chmod +x /usr/share/udhcpc/default.script
  for m in usb-common usbcore $hcd usbnet cdc_ether rndis_host; do
    modprobe $m || echo "vexa: modprobe $m failed"
  done
  # The adapter is the one device, on whichever root port.
  i=0
  while [ -z "$(ls -d /sys/bus/usb/devices/1-? 2>/dev/null)" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  dev=$(ls -d /sys/bus/usb/devices/1-? | head -1)
  fetch() {   # fetch NAME: waits for the interface, DHCP, then the download
    i=0
    while [ -z "$(cat $dev/bConfigurationValue 2>/dev/null)" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    cfg=$(cat $dev/bConfigurationValue) i=0
    ifc=$dev/${dev##*/}:$cfg.0
    while [ -z "$(ls $ifc/net 2>/dev/null)" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    n=$(ls $ifc/net)
    drv=$(readlink $ifc/driver)
    echo "vexa: $1 driver ${drv##*/}"
    ip link set $n up
    udhcpc -i $n -n -q -t 5 -T 1 -s /usr/share/udhcpc/default.script >/dev/null 2>&1
    echo "vexa: $1 address $(ip -4 addr show $n | awk '/inet /{print $2}')"
    rm -f /tmp/got
    b=$(uptime_s)
    timeout 300 wget -q -O /tmp/got "http://10.0.2.2:$port/$file"
    e=$(uptime_s)
    echo "vexa: $1 fetched $(wc -c < /tmp/got) $(sha256sum < /tmp/got) in $(awk "BEGIN { print $e - $b }") s"
    ip link set $n down
  }
  fetch cdc
  echo 2 > $dev/bConfigurationValue
  fetch rndis
  ;;
esac
echo "vexa: done"
poweroff -f
