#!/usr/bin/env bash
# Real guest work against native: the same busybox workloads run by Debian's
# Linux (-kernel, shell initramfs) on each program and by the same busybox
# binary on the host. Each workload is timed by its own system's clock, best
# of REPS; prints each ratio, their geometric mean, and -kernel to init.
#   bench/linux_guest_bench.sh [BUILD_DIR] [pc32|pc64|both] [REPS]
# VEXA_BENCH_WRAP prefixes the program's command (e.g. "perf record -o F").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
which=${2:-both}
reps=${3:-3}
guest=$top/.deps/guest
dir=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"' EXIT

# One workload script for both sides: prints "T NAME START END REPEATS" per run.
# No double quotes: it travels on the kernel command line. M repeats each
# run, as the host clock counts in 10 ms steps.
work='w_shell() { i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; };
w_sort() { sort -n d > /dev/null; }; w_gzip() { gzip -c d4 | gunzip -c > /dev/null; };
w_md5sum() { md5sum d16 d16 d16 > /dev/null; }; w_awk() { awk '\''{s+=$1; c[$1%97]++} END{print s}'\'' d > /dev/null; };
t() { read b x < /proc/uptime; k=0; while [ $k -lt $M ]; do w_$1; k=$((k+1)); done; read e x < /proc/uptime; echo T $1 $b $e $M; };
seq 1 15000 | awk '\''{print ($1*7919)%100003, $1}'\'' > d; cat d d d d > d4; cat d4 d4 d4 d4 > d16;
r=0; while [ $r -lt REPS ]; do r=$((r+1)); for n in shell sort gzip md5sum awk; do t $n; done; done; echo DONE'
work=${work//$'\n'/ }

best() {   # best time per workload from "T NAME START END REPEATS" lines
  awk '$1=="T" { d = ($4 - $3) / $5; if (!($2 in b) || d < b[$2]) b[$2]=d } END { for (n in b) print n, b[n] }' "$1" | sort
}

native() {   # WORD
  local arch=amd64
  [ "$1" = pc32 ] && arch=i386
  local d=$dir/native-$1
  mkdir -p "$d/bin"
  "$guest/pkg-busybox-$arch/bin/busybox" --install -s "$d/bin"
  # More runs here: the host's figure is the smaller, noisier one.
  (cd "$d" && PATH=$d/bin "$d/bin/sh" -c "M=10; ${work//REPS/$((reps * 3))}") > "$d.out"
  best "$d.out" > "$d.best"
}

emulated() {   # WORD
  local out=$dir/guest-$1
  local init="/bin/busybox --install -s /bin; mkdir -p /proc /tmp; mount -t proc p /proc; cd /tmp; echo INIT; M=1; ${work//REPS/$reps}; poweroff -f"
  local t0 t1=""
  t0=$(date +%s.%N)
  ${VEXA_BENCH_WRAP:-} "$build/vexa-$1" -kernel "$guest/vmlinuz-$1" -initrd "$guest/initrd-shell-$1.img" -m 256 \
    -append "console=ttyS0 quiet cryptomgr.notests no_timer_check rdinit=/bin/busybox -- sh -c \"$init\"" \
    -nographic -serial "file:$out.out" -parallel none -monitor none > /dev/null 2>&1 &
  local pid=$!
  # The guest powers off when done; 300 s at most.
  for _ in $(seq 6000); do
    if [ -z "$t1" ] && grep -q '^INIT' "$out.out" 2>/dev/null; then t1=$(date +%s.%N); fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.05
  done
  kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true
  grep -q '^DONE' "$out.out" || { echo "vexa-$1: the guest did not finish" >&2; tail -20 "$out.out" >&2; exit 1; }
  tr -d '\r' < "$out.out" > "$out.txt"
  best "$out.txt" > "$out.best"
  awk -v a=$t0 -v b=$t1 'BEGIN { printf "%.1f\n", b-a }' > "$out.boot"
}

report() {   # WORD
  join "$dir/guest-$1.best" "$dir/native-$1.best" | awk -v w="vexa-$1" -v boot="$(cat "$dir/guest-$1.boot")" '
    { r = ($3 > 0) ? $2 / $3 : 0; printf "%-10s %-8s guest %7.2f s  native %7.3f s  %6.1fx\n", w, $1, $2, $3, r
      if (r > 0) { l += log(r); n++ } }
    END { printf "%-10s geomean %.1fx native; -kernel to init %s s\n", w, exp(l / n), boot }'
}

words=(pc32 pc64)
[ "$which" = both ] || words=("$which")
for w in "${words[@]}"; do
  native "$w"
  emulated "$w"
  report "$w"
done
