#!/usr/bin/env bash
# Speed of the socket and TAP back-ends with Debian's Linux guests (e1000),
# all inside a network namespace of its own (loopback and a TAP there only):
#  - socket: two guests joined by -net socket,listen=/connect= on 127.0.0.1;
#    one pings the other as fast as replies come (ping -A), pings a second;
#  - TAP: a TCP stream from the namespace (the host side of tap0) into a
#    guest, in MB/s, next to the same stream through the user-mode stack
#    (a host forward on 127.0.0.1).
# Targets: 1000 pings/s or more over the socket link; TAP at least as fast as
# the user-mode stack. Needs root (namespaces, /dev/net/tun); NET_BENCH_KEEP=1
# keeps the guests' output folder.
#   bench/net_backends_bench.sh [BUILD_DIR] [pc32|pc64] [PINGS] [MBYTES] [socket|tap|user|all]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
word=${2:-pc64}
pings=${3:-3000}
mbytes=${4:-64}
only=${5:-all}
if [ -z "${NET_BENCH_INNER:-}" ]; then
  NET_BENCH_INNER=1 exec unshare -n "$0" "$build" "$word" "$pings" "$mbytes" "$only"
fi
run() { [ "$only" = all ] || [ "$only" = "$1" ]; }
guest=$top/.deps/guest
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; [ -n "${NET_BENCH_KEEP:-}" ] || rm -rf "$dir"' EXIT
cd "$dir"
ip link set lo up

# vm NAME INIT ARGS...: a guest whose /init-to-be runs INIT (no double quotes);
# its COM1 goes to NAME.out.
vm() {
  local name=$1 init=$2
  shift 2
  local boot="/bin/busybox --install -s /bin; mkdir -p /proc /sys /dev /tmp; mount -t proc p /proc; mount -t devtmpfs d /dev;
mount -t sysfs s /sys; insmod /nic/e1000.ko; ip link set lo up; ip link set eth0 up; $init"
  boot=${boot//$'\n'/ }
  "$build/vexa-$word" -kernel "$guest/vmlinuz-$word" -initrd "$guest/initrd-net-$word.img" -m 128 \
    -append "console=ttyS0 quiet rdinit=/bin/busybox -- sh -c \"$boot\"" \
    -nographic -serial "file:$name.out" -parallel none -monitor none "$@" > "$name.log" 2>&1 &
  pids="${pids:-} $!"
}
# stop: ends the guests started so far.
stop() {
  kill $pids 2>/dev/null || true
  wait $pids 2>/dev/null || true
  pids=
}

# wait_for NAME TEXT [SECONDS]: until NAME.out holds TEXT.
wait_for() {
  for _ in $(seq $((${3:-120} * 20))); do
    grep -q "$2" "$1.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "$1: no '$2' in time" >&2
  tail -20 "$1.out" >&2 || true
  exit 1
}

now() { date +%s.%N; }

# ---- socket link: ping rate between two guests
if run socket; then
port=$((20000 + RANDOM % 20000))
vm a "ip addr add 10.0.3.1/24 dev eth0; echo READY; sleep 600" \
  -net nic,model=e1000,macaddr=52:54:00:12:34:01 -net socket,listen=127.0.0.1:$port
wait_for a READY
vm b "ip addr add 10.0.3.2/24 dev eth0; for i in 1 2 3 4 5 6 7 8 9 10; do ping -c1 -W1 10.0.3.1 >/dev/null 2>&1 && break; done;
read s x < /proc/uptime; ping -A -q -c $pings 10.0.3.1; read e x < /proc/uptime; echo PINGS \$s \$e; poweroff -f" \
  -net nic,model=e1000,macaddr=52:54:00:12:34:02 -net socket,connect=127.0.0.1:$port
wait_for b "^PINGS" 300
tr -d '\r' < b.out | awk -v n="$pings" '/packets transmitted/ { print "socket link ping:", $0 }
  $1 == "PINGS" { printf "socket link: %.0f pings/s between two guests (%d in %.2f s)\n", n / ($3 - $2), n, $3 - $2 }'
stop
fi

# ---- host-to-guest TCP: TAP, then the user-mode stack
# stream NAME ADDR PORT: MBYTES from here into the guest's nc, timed to its count.
stream() {
  local t0 t1
  t0=$(now)
  head -c $((mbytes << 20)) /dev/zero | socat -u - "TCP:$2:$3,connect-timeout=10"
  wait_for "$1" "^GOT" 300
  t1=$(now)
  awk -v a="$t0" -v b="$t1" -v m="$mbytes" -v what="$1" \
    'BEGIN { printf "%s: host to guest %.1f MB/s (%d MB in %.2f s)\n", what, m / (b - a), m, b - a }'
}
# READY once nc listens.
sink="(nc -l -p 5000 | dd of=/dev/null bs=65536 2>/tmp/dd; echo GOT) & sleep 1; echo READY; sleep 600"

if run tap; then
vm tap "ip addr add 10.0.3.15/24 dev eth0; $sink" -net nic,model=e1000 -net tap,ifname=tap0
for _ in $(seq 100); do ip link show tap0 > /dev/null 2>&1 && break; sleep 0.05; done
ip addr add 10.0.3.1/24 dev tap0
ip link set tap0 up
wait_for tap READY
for _ in $(seq 40); do ping -c1 -W1 10.0.3.15 > /dev/null 2>&1 && break; sleep 0.2; done
stream tap 10.0.3.15 5000
stop
fi

if run user; then
fwd=$((20000 + RANDOM % 20000))
vm user "ip addr add 10.0.2.15/24 dev eth0; ip route add default via 10.0.2.2; $sink" \
  -net nic,model=e1000 -net user,hostfwd=tcp:127.0.0.1:$fwd-10.0.2.15:5000
wait_for user READY
sleep 1
stream user 127.0.0.1 $fwd
stop
fi
