#!/bin/busybox sh
# /init of the USB network-adapter test: cdc_ether binds the configuration
# Linux picks (1); DHCP and pings of the gateway, small and split over several
# packets; then configuration 2 for rndis_host and the same again.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /etc /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
chmod +x /usr/share/udhcpc/default.script
for m in usb-common usbcore uhci-hcd usbnet cdc_ether rndis_host; do
  modprobe $m || echo "vexa: modprobe $m failed"
done
dev=/sys/bus/usb/devices/1-2
run() {   # run NAME: waits for the interface, reports its driver and MAC, DHCP and pings
  i=0
  while [ -z "$(cat $dev/bConfigurationValue 2>/dev/null)" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  cfg=$(cat $dev/bConfigurationValue) i=0
  ifc=$dev/1-2:$cfg.0
  while [ -z "$(ls $ifc/net 2>/dev/null)" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  n=$(ls $ifc/net)
  drv=$(readlink $ifc/driver)
  echo "vexa: $1 driver ${drv##*/} mac $(cat /sys/class/net/$n/address) config $cfg"
  ip link set $n up
  udhcpc -i $n -n -q -t 5 -T 1 -s /usr/share/udhcpc/default.script >/dev/null 2>&1
  echo "vexa: $1 address $(ip -4 addr show $n | awk '/inet /{print $2}')"
  ping -c2 10.0.2.2 >/dev/null && echo "vexa: $1 ping ok"
  ping -c2 -s 1400 10.0.2.2 >/dev/null && echo "vexa: $1 ping 1400 ok"
  ip link set $n down
}
run cdc
echo 2 > $dev/bConfigurationValue
run rndis
echo "vexa: done"
poweroff -f
