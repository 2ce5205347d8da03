#!/usr/bin/env bash
# The whole road (masters stacked, lights calibrated, aligned, normalised and stacked) through the
# render engine against the same Siril script (bench/render_road.cpp), on 10 bias, 10 dark,
# 10 flat and 20 dithered 6248 × 4176 lights made by nl_skyframes; each side as its own cold
# process with the frames in the page cache, then the stacks compared. Ours runs twice, the
# lights normalised by Background (normalize:0) and then by Linear levels (normalize:1, the road
# Siril's -norm=addscale matches and the one compared). Siril's half is skipped
# when siril-cli is missing (scripts/setup-bench.sh installs it). The frames are removed at the
# end unless KEEP_FRAMES=1.
#
#   scripts/bench-render-road.sh [--build <build folder>] [frames folder, default /tmp/nl_road_frames]
# Needs about 8 GiB free where the frames go (frames 2.6 GB, Siril's calibrated and registered
# frames 4.2 GB while its row runs).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/bench-build.sh"
bench_arguments /tmp/nl_road_frames "$@"
bench_build "$root" "$build" bench_render_road nl_skyframes
require_space "$frames" 8
if [ ! -f "$frames/light_0020.fits" ] || [ ! -f "$frames/flat_0010.fits" ]; then
  "$build/bench/nl_skyframes" --out "$frames" --biases 10 --darks 10 --flats 10 --lights 20
fi
remove_frames_at_exit

run() {
  cat "$frames"/*.fits > /dev/null
  env NL_ROAD_FRAMES="$frames" "$build/bench/bench_render_road" --benchmark_filter="^BM_$1" \
    --benchmark_counters_tabular=true 2>&1 | benchmark_lines
}

echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "${REPEAT:-1}"); do
  # Background normalization first: the Linear road's stack is the one compared with Siril's.
  run RoadThroughTheEngine/normalize:0
  run RoadThroughTheEngine/normalize:1
  run SirilRoad
done
answers=$(run CheckRoadAgainstSiril)
echo "$answers"
if echo "$answers" | grep -q 'differ'; then
  exit 1
fi
