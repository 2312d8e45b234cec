#!/bin/busybox sh
# /init of the SB16 and AdLib tests. Default: load the kernel's snd-sb16 on
# the card's fixed resources and play the test's noise, then its sine, through
# ALSA's aplay. With vexa.test=adlib on the command line: load snd-adlib;
# with vexa.test=es1370 or vexa.test=ac97: play the noise through that PCI
# card's own driver (vexa.dac1: U8 noise through the ES1370's DAC1), or with
# vexa.record record 2 s.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
case $(cat /proc/cmdline) in
*vexa.test=adlib*)
  modprobe snd-adlib port=0x388 && echo "vexa: snd-adlib loaded"
  cat /proc/asound/cards
  ;;
*vexa.test=es1370*|*vexa.test=ac97*)
  case $(cat /proc/cmdline) in
  *es1370*) modprobe snd-ens1370 || echo "vexa: modprobe failed" ;;
  *) modprobe snd-intel8x0 ac97_clock=48000 || echo "vexa: modprobe failed" ;;
  esac
  cat /proc/asound/cards
  grep -h PCI_ID /sys/bus/pci/devices/*/uevent
  grep -E 'snd|ICH|1370' /proc/interrupts
  case $(cat /proc/cmdline) in
  *vexa.record*)
    t0=$(cut -d' ' -f1 /proc/uptime)
    /usr/bin/arecord -D hw:0,0 -t raw -f S16_LE -c 2 -r 44100 -d 2 /rec.raw 2>&1
    t1=$(cut -d' ' -f1 /proc/uptime)
    echo "vexa: recorded $(wc -c < /rec.raw) bytes, $(tr -d '\000' < /rec.raw | wc -c) not zero, from $t0 to $t1"
    ;;
  *vexa.dac1*)
    # A ring of whole 32-bit words: the card counts its buffer in words.
    /usr/bin/aplay -D hw:0,1 --buffer-size=8192 -t raw -f U8 -c 2 -r 22050 /sounds/noise-u8-stereo-22050.raw 2>&1
    grep -E 'snd|ICH|1370' /proc/interrupts
    echo "vexa: aplay done"
    ;;
  *)
    /usr/bin/aplay -D hw:0,0 -t raw -f S16_LE -c 2 -r 44100 /sounds/noise-s16-stereo-44100.raw 2>&1
    grep -E 'snd|ICH|1370' /proc/interrupts
    echo "vexa: aplay done"
    ;;
  esac
  ;;
*)
  modprobe snd-sb16 isapnp=0 port=0x220 irq=5 dma8=1 dma16=5 || echo "vexa: modprobe snd-sb16 failed"
  cat /proc/asound/cards
  /usr/bin/aplay -D hw:0,0 -t raw -f S16_LE -c 2 -r 44100 /sounds/noise-s16-stereo-44100.raw 2>&1
  # 8-bit playback needs the 8-bit channel: give the 16-bit one to capture.
  /usr/bin/amixer -q -D hw:0 cset iface=CARD,name='16-bit DMA Allocation' Capture
  /usr/bin/aplay -D hw:0,0 -t raw -f S8 -c 1 -r 11025 /sounds/sine-s8-mono-11025.raw 2>&1
  echo "vexa: aplay done"
  ;;
esac
poweroff -f
