#!/bin/busybox sh
# /init of the SB16 test: loads the kernel's snd-sb16 on the card's fixed
# resources and plays the test's noise through ALSA's aplay.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
modprobe snd-sb16 isapnp=0 port=0x220 irq=5 dma8=1 dma16=5 || echo "vexa: modprobe snd-sb16 failed"
cat /proc/asound/cards
/usr/bin/aplay -D hw:0,0 -t raw -f S16_LE -c 2 -r 44100 /sounds/noise-s16-stereo-44100.raw 2>&1
echo "vexa: aplay done"
poweroff -f
