#!/usr/bin/env bash
# N Linux boots at once on 8 host cores with a CPU hog on each core beside
# them: each must reach its init (the marker line) within the time limit.
# bench/loaded_linux_boots.sh [BUILD] [PROGRAM] [N] [SECONDS]
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build} prog=${2:-vexa-pc32} n=${3:-16} limit=${4:-600}
word=${prog#vexa-}
guest=$top/.deps/guest
dir=$(mktemp -d)
hogs=()
for c in 0 1 2 3 4 5 6 7; do
  taskset -c $c sh -c 'while :; do :; done' & hogs+=($!)
done
pids=()
for i in $(seq "$n"); do
  taskset -c 0-7 timeout "$limit" "$build/$prog" -m 128 -kernel "$guest/vmlinuz-$word" \
    -initrd "$guest/initrd-marker-$word.img" -append "console=ttyS0" -nographic \
    -serial "file:$dir/$i.txt" -monitor none >/dev/null 2>&1 &
  pids+=($!)
done
start=$(date +%s)
wait "${pids[@]}"
kill "${hogs[@]}" 2>/dev/null; wait 2>/dev/null
ok=0 mpbios=0
for i in $(seq "$n"); do
  grep -q VEXA-BOOT-OK "$dir/$i.txt" && ok=$((ok + 1))
  grep -q "MP-BIOS bug" "$dir/$i.txt" && mpbios=$((mpbios + 1))
done
echo "$prog: $ok of $n boots reached init in $(( $(date +%s) - start )) s; $mpbios saw the timer check fail"
rm -rf "$dir"
[ "$ok" = "$n" ]
