#!/bin/busybox sh
# /init of the tests of streams at their own rates and buffer sizes, chosen by
# vexa.test= on the command line: ac97-clock lets snd-intel8x0 measure the
# codec's clock, then plays the noise; gus-mono plays mono tones through the GUS;
# gus-record records from it. Each ends with its marker and powers off.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
case $(cat /proc/cmdline) in
*vexa.test=ac97-clock*)
  modprobe snd-intel8x0 || echo "vexa: modprobe failed"
  dmesg | grep intel8x0
  /usr/bin/aplay -D hw:0,0 -t raw -f S16_LE -c 2 -r 44100 /sounds/noise-s16-stereo-44100.raw 2>&1
  ;;
*vexa.test=gus-*)
  modprobe snd-gusclassic port=0x240 irq=7 dma1=3 dma2=-1 || echo "vexa: modprobe failed"
  /usr/bin/amixer -q -D hw:0 sset PCM 100% unmute 2>&1
  case $(cat /proc/cmdline) in
  *vexa.test=gus-record*)
    t0=$(cut -d' ' -f1 /proc/uptime)
    timeout 60 /usr/bin/arecord -D plughw:0,0 -t raw -f S16_LE -c 1 -r 22050 -d 1 /rec.raw 2>&1
    rc=$?
    t1=$(cut -d' ' -f1 /proc/uptime)
    echo "vexa: arecord status $rc, $(wc -c < /rec.raw) bytes, $(tr -d '\000' < /rec.raw | wc -c) not zero, from $t0 to $t1"
    ;;
  *)
    /usr/bin/aplay -v -D plughw:0,0 --buffer-size=4096 -t raw -f S16_LE -c 1 -r 22050 /sounds/tones-s16-mono-22050.raw 2>&1 |
      grep -E 'buffer_size|period_size|underrun'
    ;;
  esac
  ;;
esac
echo "vexa: aplay done"
poweroff -f
