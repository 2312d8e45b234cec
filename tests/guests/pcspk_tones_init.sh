#!/bin/busybox sh
# /init of the speaker test: loads evdev and pcspkr and sends it SND_TONE events through
# evdev: 440 Hz for a second, off, 1000 Hz for a second, off, power-off.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
modprobe evdev || echo "vexa: modprobe evdev failed"
modprobe pcspkr || echo "vexa: modprobe pcspkr failed"
dev=
for e in /sys/class/input/event*; do
  [ "$(cat $e/device/name 2>/dev/null)" = "PC Speaker" ] && dev=/dev/input/${e##*/}
done
echo "vexa: speaker at $dev"
# struct input_event: a zero time (two longs), type EV_SND, code SND_TONE, value.
case $(uname -m) in
  x86_64) t='\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0' ;;
  *) t='\0\0\0\0\0\0\0\0' ;;
esac
tone() { printf "$t\022\0\002\0$1" > "$dev"; }
# The shell's own read and printf take the guest's time around each tone
# without starting a process.
read t0 rest < /proc/uptime
tone '\270\001\0\0'     # 440
sleep 1
tone '\0\0\0\0'
read t1 rest < /proc/uptime
tone '\350\003\0\0'     # 1000
sleep 1
tone '\0\0\0\0'
read t2 rest < /proc/uptime
echo "vexa: tone times $t0 $t1 $t2"
echo "vexa: tones done"
poweroff -f
