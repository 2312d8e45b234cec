#!/usr/bin/env bash
# Download rate through the USB network adapter on the UHCI and on the OHCI
# of the test build (-M pc-ohci): Debian's cdc_ether and rndis_host each
# fetch KIB KiB over HTTP from a server on the host's loopback, timed by the
# guest's own clock; prints KiB/s per program, controller and driver.
#   bench/usb_net_fetch.sh [BUILD_DIR] [pc32|pc64|both] [KIB]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
which=${2:-pc64}
kib=${3:-1024}
guest=$top/.deps/guest
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
head -c $((kib * 1024)) /dev/urandom > "$dir/blob"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(cd "$dir" && exec python3 -m http.server "$port" --bind 127.0.0.1 > /dev/null 2>&1) &

run() {   # WORD HCD PROGRAM [OPTIONS...]
  local word=$1 hcd=$2 program=$3 out=$dir/$1-$2.out
  shift 3
  "$build/$program" "$@" -kernel "$guest/vmlinuz-$word" -initrd "$guest/initrd-usb-bulk-$word.img" -m 256 \
    -append "console=ttyS0 quiet vexa.run=net vexa.file=blob vexa.port=$port vexa.hcd=$hcd" -usb \
    -usbdevice net:vlan=0,macaddr=52:54:00:12:34:60 -net user,vlan=0 \
    -nographic -serial "file:$out" -parallel none -monitor none > /dev/null 2>&1 &
  local pid=$!
  # The guest powers off when done; 900 s at most.
  for _ in $(seq 18000); do
    kill -0 $pid 2>/dev/null || break
    sleep 0.05
  done
  kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true
  tr -d '\r' < "$out" | awk -v w="$program" -v h="$hcd" -v k=$kib '$2 ~ /^(cdc|rndis)$/ && $3 == "fetched" {
      found++; ok = ($4 == k * 1024) ? "" : " (incomplete)"
      printf "%-16s %-9s %-6s %d KiB in %s s: %.0f KiB/s%s\n", w, h, $2, $4 / 1024, $(NF - 1),
        ($(NF - 1) > 0) ? $4 / 1024 / $(NF - 1) : 0, ok }
    END { if (found < 2) { print w " " h ": the guest did not finish" > "/dev/stderr"; exit 1 } }'
}

words=(pc32 pc64)
[ "$which" = both ] || words=("$which")
for w in "${words[@]}"; do
  run "$w" uhci-hcd "vexa-$w"
  run "$w" ohci-pci "vexa-$w-ohci" -M pc-ohci
done
