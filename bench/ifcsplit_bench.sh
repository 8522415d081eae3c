#!/bin/sh
# Whole split, index pass and peak memory of the IFC splitter, side by side with cp of the same file on the
# same disk, in one run (warm page cache for all of them; nothing is synced, as cp does not sync). The split is
# timed as a whole process, start-up and exit included.
#   bench/ifcsplit_bench.sh BUILD_DIR [WORK_DIR] [SIZE_MB] [STOREYS] [SPACES]
# SPACES: spaces per storey that hold furniture, each a piece of its own (STOREYS x (1 + SPACES) pieces); without
# it the storeys hold everything (STOREYS pieces). RUNS=n runs each contender n times (best of n, default 3);
# CORES=0,1 runs everything on those cores only (taskset). WEBIFC=DIR (a folder where `npm install web-ifc@0.0.81` was
# run, outside this tree) adds web-ifc opening the same model to every run, where node is present: the yardstick.
set -eu
build=${1:?build folder}
work=${2:-/tmp/qel-ifcsplit-bench}
size_mb=${3:-1024}
storeys=${4:-20}
spaces=${5:-}
helper=$(find "$build" -name ifcsplit_bench -type f -perm -u+x | head -n 1)
[ -n "$helper" ] || { echo "ifcsplit_bench not built in $build" >&2; exit 1; }
on() { if [ -n "${CORES:-}" ]; then taskset -c "$CORES" "$@"; else "$@"; fi; }
mkdir -p "$work"
if [ -n "$spaces" ]; then
  model="$work/model-${size_mb}m-${storeys}x${spaces}.ifc"
  [ -f "$model" ] || "$helper" gen "$model" "$size_mb" --storeys "$storeys" --spaces "$spaces"
else
  model="$work/model-${size_mb}m-${storeys}.ifc"
  [ -f "$model" ] || "$helper" gen "$model" "$size_mb" --storeys "$storeys"
fi
bytes=$(stat -L -c %s "$model")

cat "$model" > /dev/null  # the same warm start for every contender
runs=${RUNS:-3}
best() { printf '%s\n' "$@" | sort -g | head -n 1; }
cp_all=""; index_all=""; split_all=""; webifc_all=""
webifc_js=$(dirname "$0")/ifcsplit_webifc.js
webifc=""
[ -n "${WEBIFC:-}" ] && command -v node > /dev/null && webifc=yes
i=0
while [ "$i" -lt "$runs" ]; do
  t0=$(date +%s.%N); on cp "$model" "$work/copy.ifc"; t1=$(date +%s.%N)
  cp_all="$cp_all $(echo "$t1 - $t0" | bc -l)"
  rm -f "$work/copy.ifc"
  index_line=$(on "$helper" index "$model")
  index_all="$index_all $(echo "$index_line" | tr ' ' '\n' | sed -n 's/^index_seconds=//p')"
  rm -rf "$work/out"
  t0=$(date +%s.%N); split_line=$(on "$helper" split "$model" "$work/out"); t1=$(date +%s.%N)
  split_all="$split_all $(echo "$t1 - $t0" | bc -l)"
  rm -rf "$work/out"
  if [ -n "$webifc" ]; then
    webifc_line=$(on node "$webifc_js" "$model" "$WEBIFC")
    webifc_all="$webifc_all $(echo "$webifc_line" | sed -n 's/^webifc_seconds=//p')"
  fi
  i=$((i + 1))
done
# Best of the runs for each, all in this one run, so that the ratios compare like with like.
cp_s=$(best $cp_all)
split_s=$(best $split_all)

field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
index_s=$(best $index_all)
records=$(field "$index_line" records)
refs=$(field "$index_line" refs)
index_kib=$(field "$index_line" peak_kib)
split_kib=$(field "$split_line" peak_kib)
pieces=$(field "$split_line" pieces)
open=$pieces
[ "$open" -le 64 ] || open=64
# 48 bytes per record, 4 per reference, the read buffers (8 MiB for the header and the names, 8 MiB shared by
# the threads of the index and of the writing) and a 4 MiB write buffer per open piece (64 at most at once).
bound_kib=$(echo "(48 * $records + 4 * $refs) / 1024 + 16 * 1024 + $open * 4 * 1024" | bc)

echo "model: $bytes bytes, $records records, $refs references, $pieces pieces${CORES:+, cores $CORES}"
printf 'cp:            %.3f s\n' "$cp_s"
printf 'index pass:    %.3f s  (%.2f x cp, goal <= 3)   %.0f MB/s\n' "$index_s" "$(echo "$index_s / $cp_s" | bc -l)" \
  "$(echo "$bytes / $index_s / 1000000" | bc -l)"
printf 'whole split:   %.3f s  (%.2f x cp, goal <= %s)\n' "$split_s" "$(echo "$split_s / $cp_s" | bc -l)" \
  "$([ "$pieces" -le 64 ] && echo 6 || echo 8)"
if [ -n "$webifc" ]; then
  webifc_s=$(best $webifc_all)
  printf 'web-ifc open:  %.3f s  (whole split %.1f x faster, best of each, goal >= 10)\n' "$webifc_s" \
    "$(echo "$webifc_s / $split_s" | bc -l)"
fi
printf 'CPU (last run): index user %s s, split user %s s sys %s s\n' "$(field "$index_line" user_seconds)" \
  "$(field "$split_line" user_seconds)" "$(field "$split_line" sys_seconds)"
printf 'peak memory:   index %d KiB, split %d KiB; bound %d KiB (%.2f of it)\n' "$index_kib" "$split_kib" "$bound_kib" \
  "$(echo "$split_kib / $bound_kib" | bc -l)"
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
