#!/bin/sh
# The whole split of three models alike but for their ids: ids counting from 1 (no id table), ids in steps of 3
# (a hash table), and ids chosen to crowd one stretch of a hash table (what a hostile file carries). Each split
# is a process of its own; the three alternate, best of RUNS (default 5).
#   bench/ifcsplit_ids_bench.sh BUILD_DIR [WORK_DIR] [RECORDS]
set -eu
build=${1:?build folder}
work=${2:-/tmp/qel-ifcsplit-ids-bench}
records=${3:-300000}
helper=$(find "$build" -name ifcsplit_bench -type f -perm -u+x | head -n 1)
[ -n "$helper" ] || { echo "ifcsplit_bench not built in $build" >&2; exit 1; }
mkdir -p "$work"
for kind in plain sparse crowding; do
  [ -f "$work/$kind-$records.ifc" ] || "$helper" gen-ids "$work/$kind-$records.ifc" "$records" "$kind" > /dev/null
done
runs=${RUNS:-5}
best() { printf '%s\n' "$@" | sort -g | head -n 1; }
all_plain=""; all_sparse=""; all_crowding=""
i=0
while [ "$i" -lt "$runs" ]; do
  for kind in plain sparse crowding; do
    rm -rf "$work/out"
    line=$("$helper" split "$work/$kind-$records.ifc" "$work/out")
    s=$(echo "$line" | tr ' ' '\n' | sed -n 's/^split_seconds=//p')
    eval "all_$kind=\"\$all_$kind $s\""
  done
  i=$((i + 1))
done
rm -rf "$work/out"
plain=$(best $all_plain); sparse=$(best $all_sparse); crowding=$(best $all_crowding)
echo "target_records=$records plain_s=$plain sparse_s=$sparse crowding_s=$crowding" \
  "crowding_vs_plain=$(echo "$crowding / $plain" | bc -l | cut -c1-5)" \
  "load=$(cut -d' ' -f1-3 /proc/loadavg)"
