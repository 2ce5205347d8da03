#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Nightloom needs.
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ ccache pkg-config clang-16 libclang-rt-16-dev libomp-16-dev
  # the faster linker (cmake/BuildSpeed.cmake)
  lld
  # test and benchmark frameworks
  libgtest-dev libgmock-dev libbenchmark-dev
  # Qt (SVG for the badge symbols)
  qt6-base-dev qt6-image-formats-plugins qt6-svg-dev
  # a virtual X display for the screenshot tests of windows
  xvfb xauth
  # the desktop entry's checker, the MIME database and a private session bus for the notification tests
  desktop-file-utils shared-mime-info dbus-daemon
  # numerics and storage
  liblapack-dev libsqlite3-dev sqlite3 libcminpack-dev
  # image formats and compression
  zlib1g-dev libbz2-dev liblz4-dev libcfitsio-dev wcslib-dev libexiv2-dev libraw-dev libtiff-dev
  # the movie writer (H.264 through libx264 in QuickTime movies)
  libavcodec-dev libavformat-dev libswscale-dev
  # independent reference programs used by some tests when present
  python3-numpy python3-astropy python3-scipy python3-sep python3-ccdproc python3-ephem
  python3-lz4 python3-zstandard python3-erfa python3-photutils astrometry.net wcslib-tools ncompress
  # writes the TIFF files of floating-point and integer samples that the system reader is checked on
  python3-tifffile python3-pil
  # the Swiss Ephemeris with its JPL-based files: the planets' peer
  swetest swe-basic-data
  # RTF reader for the notes' peer test
  unrtf
  # binary property-list converter, the peer of our binary property lists
  libplist-utils
  # reads the movies the movie writer makes
  ffmpeg
  # read the PDF pages we write (page count, text, page images)
  poppler-utils
  # JPEG decoder, the peer of our preview and thumbnail files
  libjpeg-turbo-progs
  # colour-profile applier that checks the gray profile embedded in the channel strips
  liblcms2-utils
  # extended attributes read back by getfattr and set by setfattr
  attr
  # astrometry.net's Tycho-2 index files: the star catalog's peer (10-19) and the remote solver's
  # end-to-end test (08)
  astrometry-data-tycho2-10-19-littleendian astrometry-data-tycho2-08-littleendian
  # remote services: key store and catalog archives
  qtkeychain-qt6-dev libzip-dev
  # pointer and keyboard driver for trying the program by hand under Xvfb
  xdotool
)

bash "$(dirname "${BASH_SOURCE[0]}")/install-packages.sh" "${packages[@]}"
