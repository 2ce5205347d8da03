#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (or the targets named) for a fixed number of inputs,
# seeded from tests/data/fuzz/<target>/ when that folder exists.
# Usage: scripts/fuzz.sh BUILD_DIR [RUNS] [TARGET...]
# NL_FUZZ_SEED sets libFuzzer's random seed (1 when unset); NL_FUZZ_LOGS names a folder that
# keeps every target's log (<target>.log), passed or not; NL_FUZZ_TIME (seconds) ends each target's
# run after that long even when it has not made RUNS runs (the line "passed" says how many it made).
#
# When a target fails, the input that made it fail (libFuzzer's crash-, leak-, oom- or timeout-
# file) and the run's log are kept in BUILD_DIR/fuzz-failures/<target>/, and the command that runs
# that input again is printed.
#
# A run with the same seed explores the same inputs again (see fuzz/Fuzzing.h for what the targets
# fix themselves): Qt's hashing is seeded the same in every run (QT_HASH_SEED=0); libFuzzer does
# not read its corpus folder again while it runs (-reload=0: the folder is this run's own, and the
# reads came every second, at a point that followed the machine's speed); and the targets run with
# the addresses of the program and its libraries fixed (setarch -R) where the machine allows it,
# because libFuzzer takes the values of integer comparisons into the inputs it makes, and Qt's
# inline code compares addresses that way. Where it does not, the runs there still differ.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
runs=${2:-${NL_FUZZ_RUNS:-20000}}
shift $(($# < 2 ? $# : 2))
seed=${NL_FUZZ_SEED:-1}
limits=()
[ -n "${NL_FUZZ_TIME:-}" ] && limits+=(-max_total_time="$NL_FUZZ_TIME")
export QT_HASH_SEED=0
status=0
fixed=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  fixed=(setarch "$(uname -m)" -R)
else
  echo "fuzz: addresses cannot be fixed here (setarch -R refused): a seed may explore differently from run to run"
fi
shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
if [ $# -gt 0 ]; then
  targets=()
  for name in "$@"; do targets+=("$build/fuzz/$name"); done
fi
# Runs one target; everything it prints goes to its own report, printed in the targets' order
# once it has ended, so that targets running side by side do not mix their lines.
run_target() {
  local target=$1 report=$2 name work seeds made kept inputs input
  name=$(basename "$target")
  work=$(mktemp -d)
  mkdir "$work/corpus" "$work/artifacts"
  seeds=()
  [ -d "tests/data/fuzz/$name" ] && seeds+=("tests/data/fuzz/$name")
  local result=0
  if "${fixed[@]}" "$target" -runs="$runs" -seed="$seed" -max_len=65536 -rss_limit_mb=4096 -print_final_stats=0 -reload=0 \
       "${limits[@]}" -artifact_prefix="$work/artifacts/" "$work/corpus" "${seeds[@]}" >"$work/log" 2>&1; then
    made=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/log" | tail -n 1)
    echo "fuzz: $name passed (${made:-$runs} runs, seed $seed)" >"$report"
  else
    kept="$build/fuzz-failures/$name"
    mkdir -p "$kept"
    cp "$work/log" "$kept/log"
    inputs=("$work"/artifacts/*)
    [ ${#inputs[@]} -gt 0 ] && cp "${inputs[@]}" "$kept/"
    {
      echo "fuzz: $name FAILED"; tail -n 40 "$work/log"
      echo "fuzz: $name: log and failing input kept in $(cd "$kept" && pwd)"
      for input in "${inputs[@]}"; do
        echo "fuzz: $name: run it again with: QT_HASH_SEED=0 ${fixed[*]} $target $(cd "$kept" && pwd)/$(basename "$input")"
      done
    } >"$report"
    result=1
  fi
  if [ -n "${NL_FUZZ_LOGS:-}" ]; then
    mkdir -p "$NL_FUZZ_LOGS"
    cp "$work/log" "$NL_FUZZ_LOGS/$name.log"
  fi
  rm -rf "$work"
  return $result
}

# Each target runs single-threaded, so NL_FUZZ_JOBS of them (the cores, when unset) run at once.
jobs=${NL_FUZZ_JOBS:-$(nproc)}
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
runnable=()
for target in "${targets[@]}"; do
  [ -x "$target" ] || { [ $# -gt 0 ] && { echo "fuzz: $target is not built"; status=1; }; continue; }
  runnable+=("$target")
done
running=0
for i in "${!runnable[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  { run_target "${runnable[$i]}" "$reports/$i" && touch "$reports/$i.passed"; } &
  running=$((running + 1))
done
wait
for i in "${!runnable[@]}"; do
  [ -f "$reports/$i.passed" ] || status=1
  cat "$reports/$i" 2>/dev/null || echo "fuzz: $(basename "${runnable[$i]}") FAILED (no report)"
done
exit $status
