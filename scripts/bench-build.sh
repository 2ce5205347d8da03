# Sourced by the scripts/bench-*.sh scripts.
#
# bench_arguments <default frames folder> "$@": reads a script's arguments
# `[--build <build folder>] [frames folder]` into `build` (else $BUILD_DIR, else <root>/build-bench)
# and `frames` (an absolute path); `root` must be set.
bench_arguments() {
  local fallback=$1
  shift
  build=${BUILD_DIR:-$root/build-bench}
  if [ "${1:-}" = "--build" ]; then
    build=$2
    shift 2
  fi
  frames=$(realpath -m "${1:-$fallback}")
}

# remove_frames_at_exit: the frames folder goes when the script ends, unless KEEP_FRAMES=1.
remove_frames_at_exit() {
  trap 'if [ "${KEEP_FRAMES:-0}" != 1 ]; then rm -rf "$frames"; fi' EXIT
}

# benchmark_lines: a benchmark program's output without Google Benchmark's preamble.
benchmark_lines() {
  grep -vE "^(Running|Run on|CPU Caches|  L[123]|Load Average|---|\*\*\*WARNING)" || true
}

# bench_build <root> <build folder> <target>… builds the targets in the build folder. An existing folder (one with a CMakeCache.txt) keeps its own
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

# require_space <folder> <GiB>: ends the script with a message unless the file system that will
# hold <folder> has at least <GiB> free, so that a run never fills a disk others share. Frames
# already in the folder count as room.
require_space() {
  local folder=$1 need=$2 probe=$1
  while [ ! -d "$probe" ]; do probe=$(dirname "$probe"); done
  local free_kib used_kib=0
  free_kib=$(df -Pk "$probe" | awk 'NR == 2 { print $4 }')
  if [ -d "$folder" ]; then
    used_kib=$(du -sk "$folder" | cut -f1)
  fi
  if [ $(( (free_kib + used_kib) / 1048576 )) -lt "$need" ]; then
    echo "$(basename "$0"): needs about $need GiB for the frames and results in $folder;" \
      "$(( free_kib / 1048576 )) GiB are free there (give another folder as argument)" >&2
    exit 2
  fi
}
