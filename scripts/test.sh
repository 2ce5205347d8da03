#!/usr/bin/env bash
# Sets up this machine, builds everything and runs every test (unit tests, then a short fixed
# run of each fuzz target).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
# In CI nobody reads the objects' variables in a debugger: line tables (-g1) still name functions
# and lines in backtraces and sanitizer reports, and compile and link in far less time. Objects
# name the sources relative to the checkout there, so that a checkout at another path (a new CI
# machine with a kept compiler cache) gets the same objects from the cache.
options=()
[ -n "${CI:-}" ] && options+=(-DNL_DEBUG_INFO=lines -DNL_RELATIVE_PATHS=ON)

# A test process per GoogleTest suite: starting one costs more than most tests take. The test
# programs' own code (GoogleTest's expansions, mostly) compiles at -O1, the libraries they test at
# the build type's optimization.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNL_BUILD_TESTS=ON -DNL_TESTS_PER_SUITE=ON \
  -DNL_TEST_OPTIMIZATION=-O1 "${options[@]}" >/dev/null
cmake --build build -j "$jobs"
cmake --build build --target catalog_data
ctest_log=$(mktemp)
fuzz_log=$(mktemp)
trap 'rm -f "$ctest_log" "$fuzz_log"' EXIT

# Failures are counted, not fatal: every suite runs and the summary line always comes last.
ctest_status=0
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600 | tee "$ctest_log" || ctest_status=$?
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" | tail -n 1 || true)
if [ -n "$summary" ]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  failed=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")
else
  # ctest ended without its summary (no tests found, or ctest itself failed).
  total=0
  failed=0
fi
passed=$((total - failed))
[ "$ctest_status" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1

if [ -f fuzz/CMakeLists.txt ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNL_FUZZ=ON \
    "${options[@]}" >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzzers
  fuzz_status=0
  bash scripts/fuzz.sh build-fuzz | tee "$fuzz_log" || fuzz_status=$?
  fuzz_failed=$(grep -c '^fuzz: .* FAILED' "$fuzz_log" || true)
  [ "$fuzz_status" -ne 0 ] && [ "$fuzz_failed" -eq 0 ] && fuzz_failed=1
  passed=$((passed + $(grep -c '^fuzz: .* passed' "$fuzz_log" || true)))
  failed=$((failed + fuzz_failed))
fi

echo "tests: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
