#!/usr/bin/env bash
# The whole chain (read, stack masters, calibrate, find stars, fit, resample, normalise,
# sigma-clip stack) on 20 dithered 6248 × 4176 lights with 10 bias, 10 dark and 10 flat frames:
# ours (bench_chain) against siril-cli doing the same steps on the same frames and cores, when
# scripts/setup-bench.sh has installed it (its half is skipped otherwise). Prints each step's
# time, the ratios, peak memory, the registration of every light against the generator's truth
# and siril's, the stacks' noise, and siril's calibrated light and stack against ours; both sides
# run cold (fresh processes). Ends with status 1 when an answer is beyond its tolerance.
#
#   scripts/bench-chain.sh [--build <build folder>] [frames folder, default /tmp/nl_chain_frames]
# The run needs about 16 GiB free where the frames go (frames, both sides' results); it refuses
# to start with less.
#   BUILD_DIR=<build folder> scripts/bench-chain.sh
#   REPEAT=3 scripts/bench-chain.sh      runs the pair of chains three times
# An existing build folder is used as it is (benchmarks switched on when they are not); without
# one, build-bench is configured as a Release build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/bench-build.sh"
bench_arguments /tmp/nl_chain_frames "$@"
bench_build "$root" "$build" bench_chain nl_skyframes
require_space "$frames" 16
if [ ! -f "$frames/light_0020.fits" ] || [ ! -f "$frames/flat_0010.fits" ]; then
  "$build/bench/nl_skyframes" --out "$frames" --biases 10 --darks 10 --flats 10 --lights 20 --dither 8
fi

command -v siril-cli >/dev/null || echo "siril-cli missing: its half is skipped (scripts/setup-bench.sh installs it)"
for round in $(seq "${REPEAT:-1}"); do
  NL_CHAIN_FRAMES="$frames" "$build/bench/bench_chain"
done
