#!/usr/bin/env bash
# Calibration of 20 generated 6248 × 4176 lights through the render engine against Siril's
# preprocess on the same files (bench/render_steps.cpp), each side as its own cold process with
# the frames in the page cache, then the answers compared. Siril's half is skipped when siril-cli
# is missing (scripts/setup-bench.sh installs it).
#
#   scripts/bench-render-steps.sh [--build <build folder>] [frames folder, default /tmp/nl_calibration_frames]
# Needs about 12 GiB free where the frames go.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/bench-build.sh"
bench_arguments /tmp/nl_calibration_frames "$@"
bench_build "$root" "$build" bench_render_steps nl_skyframes
require_space "$frames" 12
if [ ! -f "$frames/light_0020.fits" ]; then
  "$build/bench/nl_skyframes" --out "$frames" --dither 0
fi

run() {
  env NL_CALIBRATION_FRAMES="$frames" "$build/bench/bench_render_steps" --benchmark_filter="^BM_$1" \
    --benchmark_counters_tabular=true 2>&1 | benchmark_lines
}

echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "${REPEAT:-1}"); do
  run CalibrateThroughTheEngine
  run SirilCalibrate
done
answers=$(run CheckEngineAgainstSiril)
echo "$answers"
if echo "$answers" | grep -q 'differ'; then
  exit 1
fi
