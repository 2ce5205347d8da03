#!/usr/bin/env bash
# Calibration and stacking benchmark on 20 generated 6248 × 4176 lights, in one run on the same
# frames and cores: our filters (bench_calibration), numpy's median, and Siril when
# scripts/setup-bench.sh has installed it (its half is skipped otherwise). Prints each program's
# times and peak memory (maximum resident set). Every step of both sides runs as its own cold
# process (ours one iteration per process, as each siril-cli run is), with the frames in the page
# cache. Both calibrate the same way: the master dark holds the bias, so the lights get the dark
# and the bias-subtracted flat, never the bias as well. After both have run, BM_CheckAgainstSiril
# compares the calibrated lights and the stacks within stated tolerances; the script ends with
# status 1 when they differ.
#
#   scripts/bench-calibration.sh [--build <build folder>] [frames folder, default /tmp/nl_calibration_frames]
# The run needs about 12 GiB free where the frames go (frames, both sides' results); it refuses
# to start with less.
#   BUILD_DIR=<build folder> scripts/bench-calibration.sh
# An existing build folder is used as it is (benchmarks switched on when they are not); without
# one, build-bench is configured as a Release build.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/bench-build.sh"
bench_arguments /tmp/nl_calibration_frames "$@"
bench_build "$root" "$build" bench_calibration nl_skyframes
require_space "$frames" 12
if [ ! -f "$frames/light_0020.fits" ]; then
  "$build/bench/nl_skyframes" --out "$frames" --dither 0
fi

# Peak memory of a command in MiB, its output passed through.
peak() {
  local log
  log=$(mktemp)
  /usr/bin/time -f '%M' -o "$log" "$@"
  echo "  peak memory: $(( $(tail -1 "$log") / 1024 )) MiB"
  rm -f "$log"
}

siril=""
if command -v siril-cli >/dev/null; then
  siril=siril-cli
  work="$frames/siril"
  rm -rf "$work"
  mkdir -p "$work"
  for f in "$frames"/light_*.fits; do
    ln -s "$f" "$work/$(basename "$f")"
  done
  # The masters may not exist yet: bench_calibration makes them on its first run, before Siril's.
  for kind in bias dark flat; do
    ln -s "$frames/master_$kind.fits" "$work/master_$kind.fits"
  done
  # The dark master holds the bias: the lights get the dark and the flat without the bias,
  # as ours do ((L − D) · m / (F − B)).
  printf 'requires 0.99.4\nsetext fits\nload master_flat\nisub master_bias\nsave siril_flat\npreprocess light_ -dark=master_dark.fits -flat=siril_flat.fits\n' >"$work/calibrate.ssf"
  printf 'requires 0.99.4\nsetext fits\nstack pp_light_ rej s 3 3 -nonorm -out=siril_stack_clip\n' >"$work/clip.ssf"
  printf 'requires 0.99.4\nsetext fits\nstack pp_light_ median -nonorm -out=siril_stack_median\n' >"$work/median.ssf"
fi

ours() {
  echo "-- Nightloom $1"
  peak env NL_CALIBRATION_FRAMES="$frames" "$build/bench/bench_calibration" \
    --benchmark_filter="^BM_$1/" 2>&1 | grep -E "BM_|error|peak memory" || true
}
theirs() {
  echo "-- Siril $1"
  if [ -z "$siril" ]; then
    echo "  skipped: siril-cli missing (scripts/setup-bench.sh installs it)"
    return
  fi
  peak siril-cli -d "$work" -s "$work/$1.ssf" 2>&1 | grep -E "Execution time|rror|peak memory" || true
}

# Each step of ours right beside the same step of the peers, so that both see the same load.
echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); ours on every core, siril-cli on its own threads (every core)"
status=0
for round in $(seq "${REPEAT:-1}"); do
  ours Calibrate
  theirs calibrate
  ours CalibrateWithoutWriting
  ours CalibrateOverExisting
  ours StackSigmaClip
  theirs clip
  ours StackMedian
  theirs median
  echo "-- numpy median"
  if /usr/bin/python3 -c 'import numpy, astropy' 2>/dev/null; then
    peak /usr/bin/python3 "$root/bench/calibration_numpy.py" "$frames"
  else
    echo "  skipped: numpy or astropy missing"
  fi
  echo "-- answers (load $(cut -d' ' -f1-3 /proc/loadavg))"
  answers=$(env NL_CALIBRATION_FRAMES="$frames" "$build/bench/bench_calibration" \
    --benchmark_filter='^BM_CheckAgainstSiril' 2>&1 || true)
  echo "$answers" | grep -E "^  |ERROR|compared" || true
  if echo "$answers" | grep -q 'ERROR OCCURRED' && ! echo "$answers" | grep -q 'nothing to compare'; then
    status=1
  fi
done
exit $status
