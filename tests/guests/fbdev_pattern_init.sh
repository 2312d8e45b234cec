#!/bin/busybox sh
# /init of the frame buffer tests. vexa.fb=cirrus loads cirrusfb with the
# options in vexa.fbopt= (commas for spaces); otherwise the built-in vesafb
# serves. The test's /pattern goes to /dev/fb0 as it is; with vexa.console
# the console on the frame buffer draws text instead. Then "vexa: drawn"
# tells the host to take its screen dump.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
fb= opt= console=
for w in $(cat /proc/cmdline); do
  case $w in
    vexa.fb=*) fb=${w#vexa.fb=} ;;
    vexa.fbopt=*) opt=$(echo ${w#vexa.fbopt=} | tr , ' ') ;;
    vexa.console) console=1 ;;
  esac
done
[ "$fb" != cirrus ] || insmod /fb/cirrusfb.ko $opt || echo "vexa: insmod failed"
i=0
while [ ! -c /dev/fb0 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
g=/sys/class/graphics/fb0
echo "vexa: fb $(cat $g/name),$(cat $g/virtual_size),$(cat $g/bits_per_pixel),$(cat $g/stride)"
if [ -n "$console" ]; then
  # Colours, then characters deleted and inserted within a line and lines
  # inserted and deleted in the middle: fills, copies and expanded glyphs.
  t=/dev/tty1
  printf '\033[2J\033[H' > $t
  n=0
  while [ $n -lt 40 ]; do
    printf '\033[3%dm line %d of the console \033[4%dm inverse \033[0m%s\n' \
      $((n % 8)) $n $(((n + 3) % 8)) "$(seq -s '' $n 60 | cut -c 1-20)" > $t
    n=$((n + 1))
  done
  printf '\033[5;10H\033[4P\033[7;3H\033[6@\033[12;1H\033[3L\033[20;1H\033[2M' > $t
  sleep 1
else
  dd if=/pattern of=/dev/fb0 2>/dev/null || echo "vexa: writing /dev/fb0 failed"
fi
echo "vexa: drawn"
sleep 600
