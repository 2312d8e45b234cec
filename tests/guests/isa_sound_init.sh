#!/bin/busybox sh
# /init of the CS4231A and GUS tests: vexa.test=cs4231a loads snd-cs4231 on
# the codec's fixed resources, vexa.test=gus snd-gusclassic; each plays the
# test's noise through ALSA's aplay, then prints its marker and waits.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
case $(cat /proc/cmdline) in
*vexa.test=cs4231a*)
  modprobe snd-cs4231 port=0x534 irq=9 dma1=3 dma2=-1 || echo "vexa: modprobe snd-cs4231 failed"
  ;;
*vexa.test=gus*)
  modprobe snd-gusclassic port=0x240 irq=7 dma1=3 dma2=-1 || echo "vexa: modprobe snd-gusclassic failed"
  ;;
esac
cat /proc/asound/cards
case $(cat /proc/cmdline) in
*vexa.test=gus*)
  # The PCM's volume starts at 0. The GF1's PCM takes non-interleaved data
  # only: the plug layer splits it.
  /usr/bin/amixer -q -D hw:0 sset PCM 100% unmute 2>&1
  /usr/bin/aplay -D plughw:0,0 -t raw -f S16_LE -c 2 -r 44100 /sounds/sine-s16-stereo-44100.raw 2>&1
  /usr/bin/aplay -D plughw:0,0 -t raw -f S16_LE -c 2 -r 44100 /sounds/pair-s16-stereo-44100.raw 2>&1
  ;;
*vexa.test=cs4231a-laws*)
  /usr/bin/aplay -D hw:0,0 -t raw -f MU_LAW -c 1 -r 8000 /sounds/codes-mono-8000.raw 2>&1
  /usr/bin/aplay -D hw:0,0 -t raw -f A_LAW -c 1 -r 8000 /sounds/codes-mono-8000.raw 2>&1
  ;;
*)
  /usr/bin/aplay -D hw:0,0 -t raw -f S16_LE -c 2 -r 44100 /sounds/noise-s16-stereo-44100.raw 2>&1
  ;;
esac
echo "vexa: aplay done"
sleep 1000
