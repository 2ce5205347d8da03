#!/usr/bin/env bash
# Sets up this machine, builds Nightloom and starts it. Arguments (libraries, folders, image
# files) are passed on; with none it opens build/run/Sample.nllibrary, a small library of
# synthetic star fields made on the first run.
#
# scripts/run.sh --check starts the program offscreen on the sample library, prints the window's
# title and the number of versions, and quits (status 0 when the library opened).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi

bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target nightloom nl-sample-library nl-library
cmake --build build --target catalog_data
# The catalogs and other resources live in the build folder.
export NIGHTLOOM_RESOURCES="$root/build"

sample="$root/build/run/Sample.nllibrary"
if [ ! -d "$sample" ]; then
  mkdir -p "$(dirname "$sample")"
  build/tools/sample/nl-sample-library "$sample"
  echo "Made the sample library $sample"
fi

if [ "$check" = 1 ]; then
  # Its own settings and data folders, so the check never touches the user's.
  home="$root/build/run/check"
  mkdir -p "$home/config" "$home/data" "$home/runtime"
  chmod 700 "$home/runtime"
  QT_QPA_PLATFORM=offscreen NIGHTLOOM_CHECK_START=1 XDG_CONFIG_HOME="$home/config" \
    XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime" \
    build/src/nightloom/nightloom "${@:-$sample}"
  exit $?
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No graphical display (DISPLAY and WAYLAND_DISPLAY are unset): Nightloom needs one; try scripts/run.sh --check." >&2
  exit 1
fi
if [ "$#" -eq 0 ]; then
  exec build/src/nightloom/nightloom "$sample"
fi
exec build/src/nightloom/nightloom "$@"
