#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Nightloom needs.
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ ccache pkg-config clang-16 libclang-rt-16-dev libomp-16-dev
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # Qt
  qt6-base-dev qt6-image-formats-plugins
  # numerics and storage
  liblapack-dev libsqlite3-dev sqlite3 libcminpack-dev
  # image formats and compression
  zlib1g-dev liblz4-dev libcfitsio-dev wcslib-dev libexiv2-dev libraw-dev
  # independent reference programs used by some tests when present
  python3-numpy python3-astropy python3-scipy python3-sep python3-ccdproc python3-ephem
  python3-lz4 python3-zstandard python3-erfa python3-photutils astrometry.net wcslib-tools
  # astrometry.net's Tycho-2 index files: the star catalog's peer (10-19) and the remote solver's
  # end-to-end test (08)
  astrometry-data-tycho2-10-19-littleendian astrometry-data-tycho2-08-littleendian
  # remote services: key store and catalog archives
  qtkeychain-qt6-dev libzip-dev
)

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
