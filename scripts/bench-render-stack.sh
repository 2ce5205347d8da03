#!/usr/bin/env bash
# Stacking 20 aligned 6248 × 4176 lights through the render engine against siril-cli
# (bench/render_stack.cpp): sigma clipping and median, each side as its own cold process with the
# frames in the page cache, ours at the machine's member-load width k and at NL_CORES (default 8),
# then the stacks compared. Siril's rows are skipped when siril-cli is missing
# (scripts/setup-bench.sh installs it). The frames are removed at the end unless KEEP_FRAMES=1.
#
#   scripts/bench-render-stack.sh [--build <build folder>] [frames folder, default /tmp/nl_stack_frames]
# Needs about 2 GiB free where the frames go.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/bench-build.sh"
bench_arguments /tmp/nl_stack_frames "$@"
bench_build "$root" "$build" bench_render_stack nl_skyframes
require_space "$frames" 2
if [ ! -f "$frames/light_0020.fits" ]; then
  "$build/bench/nl_skyframes" --out "$frames" --dither 0 --biases 0 --darks 0 --flats 0 --lights 20
fi
remove_frames_at_exit

run() {
  cat "$frames"/light_*.fits > /dev/null
  env NL_STACK_FRAMES="$frames" "$@" --benchmark_counters_tabular=true 2>&1 | benchmark_lines
}

echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "${REPEAT:-1}"); do
  for type in 4 3; do
    run "$build/bench/bench_render_stack" --benchmark_filter="^BM_EngineStack/$type/"
    run env NL_CORES="${CORES:-8}" "$build/bench/bench_render_stack" --benchmark_filter="^BM_EngineStack/$type/"
    run "$build/bench/bench_render_stack" --benchmark_filter="^BM_SirilStack/$type/"
  done
done
answers=$(run "$build/bench/bench_render_stack" --benchmark_filter="^BM_CheckAgainstSiril")
echo "$answers"
if echo "$answers" | grep -q 'differ'; then
  exit 1
fi
