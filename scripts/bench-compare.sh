#!/usr/bin/env bash
# Compares two builds of the same benchmark programs (before and after a change) on a shared,
# loaded machine: the two sides run alternated, the order swapped every round (A B, then B A …),
# each program pinned to the same cores, every run with its own repetitions; the 1-minute load
# average is recorded at the start of each run. Then prints, per benchmark row, both sides' medians
# and minima over all repetitions, the after/before ratios, the ratio of each round's medians and the
# load, as a Markdown table (scripts/bench-compare.py).
#
#   scripts/bench-compare.sh [--rounds N] [--repetitions N] [--cores LIST] [--out DIR]
#                            <before bench folder> <after bench folder> <program>…
#   e.g. scripts/bench-compare.sh --cores 4-7 ../before/build-bench/bench build-bench/bench \
#            render_engine render_chain compute
#
# A program whose two builds are the same file is run anyway: its rows show what the noise alone
# does to a ratio (the table marks them "same binary"). Defaults: 4 rounds, 3 repetitions, the
# cores the script may use, results in a new folder under /tmp. The rows' JSON stays in the folder.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=4
repetitions=3
cores=
out=
while [ $# -gt 0 ]; do
  case "$1" in
  --rounds) rounds=$2; shift 2 ;;
  --repetitions) repetitions=$2; shift 2 ;;
  --cores) cores=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  -*) echo "unknown option $1" >&2; exit 2 ;;
  *) break ;;
  esac
done
if [ $# -lt 3 ]; then
  sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
fi
before=$(realpath "$1")
after=$(realpath "$2")
shift 2
programs=("$@")
[ -n "$cores" ] || cores=$(taskset -pc $$ | sed 's/.*: //')
[ -n "$out" ] || out=$(mktemp -d /tmp/bench-compare.XXXXXX)
mkdir -p "$out"

for program in "${programs[@]}"; do
  for side in "$before" "$after"; do
    if [ ! -x "$side/bench_$program" ]; then
      echo "no program $side/bench_$program" >&2
      exit 1
    fi
  done
done

for round in $(seq 1 "$rounds"); do
  sides=(A B)
  [ $((round % 2)) = 0 ] && sides=(B A)
  for program in "${programs[@]}"; do
    for side in "${sides[@]}"; do
      folder=$before
      [ "$side" = B ] && folder=$after
      stem="$out/r${round}_${side}_${program}"
      cut -d' ' -f1 /proc/loadavg > "$stem.load"
      (cd "$folder" && taskset -c "$cores" "./bench_$program" --benchmark_repetitions="$repetitions" \
        --benchmark_out="$stem.json" --benchmark_out_format=json) > "$stem.txt" 2>&1 ||
        echo "round $round $side $program failed, see $stem.txt" >&2
    done
  done
  echo "round $round of $rounds done" >&2
done
for program in "${programs[@]}"; do
  if cmp -s "$before/bench_$program" "$after/bench_$program"; then
    touch "$out/same_$program"
  fi
done
python3 "$root/scripts/bench-compare.py" "$out"
echo "results in $out" >&2
