# Sourced by the scripts/bench-*.sh scripts: bench_build <root> <build folder> <target>… builds
# the targets in the build folder. An existing folder (one with a CMakeCache.txt) keeps its own
# settings, only the benchmarks are switched on when they are off; a missing one is configured
# as a Release build with the benchmarks.
bench_build() {
  local root=$1 build=$2
  shift 2
  if [ -f "$build/CMakeCache.txt" ]; then
    if ! grep -q '^NL_BUILD_BENCHMARKS:BOOL=ON' "$build/CMakeCache.txt"; then
      cmake -S "$root" -B "$build" -DNL_BUILD_BENCHMARKS=ON >/dev/null
    fi
  else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNL_BUILD_BENCHMARKS=ON >/dev/null
  fi
  cmake --build "$build" -j "${BUILD_JOBS:-4}" --target "$@" >/dev/null
}
