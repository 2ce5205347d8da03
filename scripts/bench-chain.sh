#!/usr/bin/env bash
# The whole chain (read, stack masters, calibrate, find stars, fit, resample, normalise,
# sigma-clip stack) on 20 dithered 6248 × 4176 lights with 10 bias, 10 dark and 10 flat frames:
# ours (bench_chain) against siril-cli doing the same steps on the same frames and cores, when
# scripts/setup-bench.sh has installed it (its half is skipped otherwise). Prints each step's
# time, the ratios, peak memory (ours by phase), the registration of every light against the
# generator's truth and siril's, the stacks' noise, and siril's calibrated light and stack against
# ours; both sides run cold (fresh processes). Ends with status 1 when an answer is beyond its
# tolerance.
#
#   scripts/bench-chain.sh [--build <build folder>] [frames folder, default /tmp/nl_chain_frames]
# The run needs about 16 GiB free where the frames go (frames, both sides' results); it refuses
# to start with less.
#   BUILD_DIR=<build folder> scripts/bench-chain.sh
#   REPEAT=3 scripts/bench-chain.sh      runs the pair of chains three times
#   OURS_ONLY=1 scripts/bench-chain.sh   our chain alone (about 3 GiB for the frames and the stack)
#   FRAME_SIZE="1600 1200" scripts/bench-chain.sh   frames of another size (made when missing;
#                                        give a folder of its own)
# An existing build folder is used as it is (benchmarks switched on when they are not); without
# one, build-bench is configured as a Release build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/bench-build.sh"
bench_arguments /tmp/nl_chain_frames "$@"
bench_build "$root" "$build" bench_chain nl_skyframes
filter=()
if [ "${OURS_ONLY:-0}" = 1 ]; then
  require_space "$frames" 3
  filter=(--benchmark_filter=BM_Chain/)
else
  require_space "$frames" 16
fi
if [ ! -f "$frames/light_0020.fits" ] || [ ! -f "$frames/flat_0010.fits" ]; then
  size=()
  if [ -n "${FRAME_SIZE:-}" ]; then
    read -r width height <<<"$FRAME_SIZE"
    size=(--width "$width" --height "$height")
  fi
  "$build/bench/nl_skyframes" --out "$frames" "${size[@]}" --biases 10 --darks 10 --flats 10 --lights 20 --dither 8
fi

if [ "${OURS_ONLY:-0}" != 1 ]; then
  command -v siril-cli >/dev/null || echo "siril-cli missing: its half is skipped (scripts/setup-bench.sh installs it)"
fi
for round in $(seq "${REPEAT:-1}"); do
  NL_CHAIN_FRAMES="$frames" "$build/bench/bench_chain" "${filter[@]}"
done
