#!/usr/bin/env bash
# Sets up this machine, builds Nightloom and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
cmake --build build --target catalog_data

if [ -x build/src/app/nightloom ]; then
  exec build/src/app/nightloom "$@"
else
  echo "The application itself does not exist yet: only the libraries and their tests are built so far."
  echo "Run scripts/test.sh to build and run the tests."
  echo "Libraries can be made and checked with build/tools/library/nl-library create|info|check PATH."
fi
