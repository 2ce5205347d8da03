#!/usr/bin/env bash
# Calibration and stacking benchmark on 20 generated 6248 × 4176 lights, in one run on the same
# frames and cores: our filters (bench_calibration), numpy's median, and Siril when
# scripts/setup-bench.sh has installed it (its half is skipped otherwise). Prints each program's
# times and peak memory (maximum resident set).
#
#   scripts/bench-calibration.sh [frames folder, default /tmp/nl_calibration_frames]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
frames=$(realpath -m "${1:-/tmp/nl_calibration_frames}")

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target bench_calibration nl_skyframes >/dev/null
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

echo "== Nightloom ($(nproc) cores)"
for b in Calibrate CalibrateWithoutWriting StackSigmaClip StackMedian; do
  peak env NL_CALIBRATION_FRAMES="$frames" "$build/bench/bench_calibration" \
    --benchmark_filter="^BM_$b/" --benchmark_repetitions=1 2>&1 | grep -E "BM_|error|peak memory" || true
done

echo "== numpy"
if /usr/bin/python3 -c 'import numpy, astropy' 2>/dev/null; then
  peak /usr/bin/python3 "$root/bench/calibration_numpy.py" "$frames"
else
  echo "  skipped: numpy or astropy missing"
fi

echo "== Siril"
if ! command -v siril-cli >/dev/null; then
  echo "  skipped: siril-cli missing (scripts/setup-bench.sh installs it)"
  exit 0
fi
work="$frames/siril"
rm -rf "$work"
mkdir -p "$work"
for f in "$frames"/light_*.fits "$frames"/master_*.fits; do
  ln -s "$f" "$work/$(basename "$f")"
done
cat >"$work/calibrate.ssf" <<'SSF'
requires 0.99.4
setext fits
preprocess light_ -bias=master_bias.fits -dark=master_dark.fits -flat=master_flat.fits
SSF
cat >"$work/stack.ssf" <<'SSF'
requires 0.99.4
setext fits
stack pp_light_ rej s 3 3 -nonorm -out=siril_stack_clip
stack pp_light_ median -nonorm -out=siril_stack_median
SSF
for script in calibrate stack; do
  echo "-- $script"
  peak siril-cli -d "$work" -s "$work/$script.ssf" 2>&1 | grep -E "Execution time|rror|peak memory" || true
done
