#!/usr/bin/env bash
# TCP throughput of the user-mode stack: iperf3 in a guest namespace (behind
# a TAP client on the stack's hub) to an iperf3 server on the host's
# 127.0.0.1, reached as 10.0.2.2. Needs root (namespaces, /dev/net/tun).
#   bench/usernet_iperf.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
secs=${2:-5}
if [ -z "${USERNET_BENCH_INNER:-}" ]; then
  USERNET_BENCH_INNER=1 exec unshare -n "$0" "$build" "$secs"
fi
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT
cd "$dir"
BB=$top/.deps/guest/pkg-busybox-amd64/bin/busybox
ip link set lo up
iperf3 -s -B 127.0.0.1 -p 5201 -1 > server.log 2>&1 &
"$build/vexa-pc64" -nographic -S -serial null -bios "$build/guests/pc_cmos_bios.bin" \
  -net user -net tap,ifname=tap0 > vm.out 2>&1 &
for i in $(seq 100); do ip link show tap0 > /dev/null 2>&1 && break; sleep 0.05; done
unshare -n sleep $((secs + 30)) &
G=$!
sleep 0.2
ip link set tap0 netns $G
g() { nsenter -t $G -n "$@"; }
g ip link set lo up
g ip link set tap0 up
g ip addr add 10.0.2.15/24 dev tap0
g "$BB" ping -c 1 -W 2 10.0.2.2 > /dev/null
g iperf3 -c 10.0.2.2 -p 5201 -t "$secs" -f m | grep -E "sender|receiver"
