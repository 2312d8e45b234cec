#!/bin/busybox sh
# Reads a TMP105 on the PIIX4 SMBus through Debian's lm75 driver while the
# host changes its temperature, then programs its high limit.
/bin/busybox --install -s /bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
insmod /lib/i2c/i2c-piix4.ko
insmod /lib/i2c/lm75.ko
for a in /sys/bus/i2c/devices/i2c-*; do
  grep -q PIIX4 "$a/name" && bus=$a
done
echo "BUS=$(cat "$bus/name")"
echo tmp105 0x48 > "$bus/new_device"
h=$(echo /sys/bus/i2c/devices/*-0048/hwmon/hwmon*)
echo "T1=$(cat "$h/temp1_input")"
n=0
while [ $n -lt 200 ]; do
  t=$(cat "$h/temp1_input")
  [ "$t" = "-500" ] && break
  sleep 0.05
  n=$((n + 1))
done
echo "T2=$t"
echo 30000 > "$h/temp1_max"
echo "MAX=$(cat "$h/temp1_max")"
sleep 1
echo "T3=$(cat "$h/temp1_input")"
echo VEXA-TMP105-DONE
poweroff -f
