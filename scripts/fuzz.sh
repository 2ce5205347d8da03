#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed number of inputs, seeded from
# tests/data/fuzz/<target>/ when that folder exists. Usage: scripts/fuzz.sh BUILD_DIR [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
runs=${2:-${NL_FUZZ_RUNS:-20000}}
status=0
shopt -s nullglob
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=()
  [ -d "tests/data/fuzz/$name" ] && seeds+=("tests/data/fuzz/$name")
  if "$target" -runs="$runs" -seed=1 -max_len=65536 -rss_limit_mb=4096 -print_final_stats=0 \
       -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    echo "fuzz: $name passed ($runs runs)"
  else
    echo "fuzz: $name FAILED"; tail -n 40 "$work/log"; status=1
  fi
  rm -rf "$work"
done
exit $status
