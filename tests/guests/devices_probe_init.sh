#!/bin/busybox sh
# /init of the device-state tests: loads the driver of every device model the
# machine may have (a driver whose card is absent just fails to load), brings
# the NICs up, reads each disk, prints its marker and then counts on COM1
# once a second.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# The flat NIC folder first: its virtio core serves virtio_blk too.
for m in mii 8390 ne2k-pci pcnet32 8139cp e1000 e100 virtio_ring virtio virtio_pci_legacy_dev \
    virtio_pci_modern_dev virtio_pci failover net_failover virtio_net; do
  [ -f /nic/$m.ko ] && insmod /nic/$m.ko 2>/dev/null
done
[ -f /nic/ne.ko ] && insmod /nic/8390p.ko 2>/dev/null && insmod /nic/ne.ko io=0x300 irq=9 2>/dev/null
for m in ata_piix sd_mod sr_mod sym53c8xx virtio_blk floppy uhci-hcd usbhid hid-generic wacom \
    usb-storage ftdi_sio rndis_host cdc_ether evdev pcspkr snd-intel8x0 snd-ens1370 snd-pcsp; do
  modprobe $m 2>/dev/null
done
modprobe snd-sb16 isapnp=0 port=0x220 irq=5 dma8=1 dma16=5 2>/dev/null
modprobe snd-adlib port=0x388 2>/dev/null
modprobe snd-cs4231 port=0x534 irq=9 dma1=3 dma2=-1 2>/dev/null
modprobe snd-gusclassic port=0x240 irq=7 dma1=3 dma2=-1 2>/dev/null
# USB devices take a moment to be enumerated.
sleep 2
for n in /sys/class/net/eth*; do [ -e "$n" ] && ip link set "${n##*/}" up; done
for d in /dev/sd? /dev/sr? /dev/vd? /dev/fd0; do
  [ -b "$d" ] && dd if="$d" of=/dev/null bs=4096 count=8 2>/dev/null
done
echo "vexa: probed $(cat /proc/asound/cards 2>/dev/null | grep -c '^ *[0-9]') sound $(ls -d /sys/class/net/eth* 2>/dev/null | wc -l) net $(ls /sys/bus/usb/devices 2>/dev/null | grep -c -- '-') usb"
i=0
while true; do i=$((i+1)); echo COUNT $i; sleep 1; done
