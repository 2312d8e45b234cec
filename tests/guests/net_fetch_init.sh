#!/bin/busybox sh
# /init of the NIC tests: loads the driver named by vexa.nic= (with the ISA
# card's vexa.io= and vexa.irq=), takes an address by DHCP, pings the host,
# fetches vexa.file over HTTP from port vexa.port and over TFTP, prints each
# file's sha256 (or, with vexa.ip=, takes that address and pings vexa.peer)
# and a marker, powers off (or, with vexa.end=reboot on a
# machine without ACPI, reboots into -no-reboot). With vexa.hotplug=1 the card
# comes later: the PCI bus is scanned again until eth0 shows; without
# vexa.file nothing is fetched.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev /etc /tmp
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
chmod +x /usr/share/udhcpc/default.script
for a in $(cat /proc/cmdline); do
  case $a in vexa.*=*) k=${a%%=*}; eval "${k#vexa.}=${a#*=}" ;; esac
done
case $nic in
  ne) insmod /nic/8390p.ko; insmod /nic/ne.ko io=$io irq=$irq ;;
  ne2k-pci) insmod /nic/8390.ko; insmod /nic/ne2k-pci.ko ;;
  *) insmod /nic/mii.ko; insmod /nic/$nic.ko ;;
esac
if [ -n "$hotplug" ]; then
  echo "vexa: waiting"
  i=0
  while [ ! -e /sys/class/net/eth0 ] && [ $i -lt 600 ]; do
    echo 1 > /sys/bus/pci/rescan; sleep 0.1; i=$((i + 1))
  done
fi
ip link set eth0 up
if [ -n "$ip" ]; then
  # A fixed address on a host interface: wait until the host has set it up.
  ip addr add "$ip/24" dev eth0
  for i in 1 2 3 4 5 6 7 8 9 10; do ping -c1 -W1 "$peer" >/dev/null 2>&1 && break; done
  ping -c3 "$peer" && echo "vexa: ping ok"
else
  udhcpc -i eth0 -n -q -t 5 -T 1 -s /usr/share/udhcpc/default.script
  echo "vexa: address $(ip -4 addr show eth0 | awk '/inet /{print $2}')"
  ping -c3 10.0.2.2 && echo "vexa: ping ok"
  if [ -n "$file" ]; then
    wget -q -O /tmp/http "http://10.0.2.2:$port/$file" && echo "vexa: http $(sha256sum /tmp/http)"
    tftp -g -r "$file" -l /tmp/tftp 10.0.2.2 && echo "vexa: tftp $(sha256sum /tmp/tftp)"
  fi
fi
echo VEXA-NET-DONE
[ "$end" = reboot ] && reboot -f
poweroff -f
