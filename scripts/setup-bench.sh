#!/usr/bin/env bash
# Installs the Debian packages that only the benchmarks compare against (never needed to build,
# test or run Nightloom, and never run by the tests or CI): siril, whose command-line program
# stretches a frame for the display-chain comparison in bench/display.cpp and calibrates and
# stacks frames for the comparison in bench/calibration.cpp (scripts/bench-calibration.sh).
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

packages=(siril)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
