#!/usr/bin/env bash
# Installs the Debian packages that only the benchmarks compare against (never needed to build,
# test or run Nightloom, and never run by the tests or CI): siril, whose command-line program
# stretches a frame for the display-chain comparison in bench/display.cpp, calibrates and
# stacks frames for the comparison in bench/calibration.cpp (scripts/bench-calibration.sh) and
# runs the whole chain with registration for bench/chain.cpp (scripts/bench-chain.sh); libvips'
# command-line tools, whose thumbnailer bench/render_previews.cpp times against our preview files
# and whose similarity transform bench/render_geometry.cpp times against our resize and rotate,
# and GNU time, which reports the peers' peak memory.
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

packages=(siril libvips-tools time)

bash "$(dirname "${BASH_SOURCE[0]}")/install-packages.sh" "${packages[@]}"
