#!/usr/bin/env bash
# Sequential read rate of a USB disk behind the UHCI: Debian's usb-storage in
# the guest reads KIB KiB of /dev/sda with dd, timed by the guest's own clock;
# prints MiB/s per program.
#   bench/usb_disk_read.sh [BUILD_DIR] [pc32|pc64|both] [KIB]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
which=${2:-pc64}
kib=${3:-2048}
guest=$top/.deps/guest
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
head -c $((kib * 1024 + (1 << 20))) /dev/urandom > "$dir/disk.img"

# No double quotes: it travels on the kernel command line.
init="/bin/busybox --install -s /bin; mkdir -p /proc /sys /dev; mount -t proc p /proc; mount -t sysfs s /sys;
mount -t devtmpfs d /dev; for m in usb-common usbcore uhci-hcd scsi_common scsi_mod sd_mod usb-storage; do modprobe \$m; done;
i=0; while [ ! -b /dev/sda ] && [ \$i -lt 300 ]; do sleep 0.1; i=\$((i+1)); done;
read b x < /proc/uptime; dd if=/dev/sda of=/dev/null bs=64k count=$((kib / 64)) 2>/dev/null; read e x < /proc/uptime;
echo T \$b \$e; poweroff -f"
init=${init//$'\n'/ }

run() {   # WORD
  local out=$dir/$1.out
  "$build/vexa-$1" -kernel "$guest/vmlinuz-$1" -initrd "$guest/initrd-usb-disk-$1.img" -m 256 \
    -append "console=ttyS0 quiet rdinit=/bin/busybox -- sh -c \"$init\"" -usb -usbdevice "disk:format=raw:$dir/disk.img" \
    -nographic -serial "file:$out" -parallel none -monitor none > /dev/null 2>&1 &
  local pid=$!
  # The guest powers off when done; 600 s at most.
  for _ in $(seq 12000); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.05
  done
  kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true
  tr -d '\r' < "$out" | awk -v w="vexa-$1" -v k=$kib '$1=="T" { d = $3 - $2; found = 1
      printf "%-10s usb disk read %d KiB in %.2f s: %.3f MiB/s\n", w, k, d, (d > 0) ? k / 1024 / d : 0 }
    END { if (!found) { print w ": the guest did not finish" > "/dev/stderr"; exit 1 } }'
}

words=(pc32 pc64)
[ "$which" = both ] || words=("$which")
for w in "${words[@]}"; do
  run "$w"
done
