#!/usr/bin/env bash
# Fetches Debian data packages into a cache outside the checkout and unpacks them there, never
# installing anything: `apt-get download` then `dpkg-deb -x`. Each package ends up as
# $CACHE/<package>/ (the package's file tree) with $CACHE/<package>/.version holding the version
# that was unpacked. Quiet when every package is current.
#
#   tools/data/fetch_debian_data.sh PACKAGE...
#
# The cache is $NIGHTLOOM_DATA_CACHE, or ~/.cache/nightloom-data (XDG_CACHE_HOME respected).
# Exits non-zero with a line on standard error saying why when a package cannot be had.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 PACKAGE..." >&2; exit 2; }
cache=${NIGHTLOOM_DATA_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nightloom-data}
mkdir -p "$cache"

for package in "$@"; do
  case $package in
    *[!a-z0-9.+-]*|"") echo "fetch: not a package name: $package" >&2; exit 2 ;;
  esac
  version=$(apt-cache policy "$package" 2>/dev/null | sed -n 's/^ *Candidate: *//p' | head -n 1)
  if [ -z "$version" ] || [ "$version" = "(none)" ]; then
    # Without an index (no apt-get update yet), an unpacked copy of any version still serves.
    if [ -f "$cache/$package/.version" ]; then continue; fi
    echo "fetch: $package is not known to apt (run apt-get update)" >&2
    exit 1
  fi
  if [ -f "$cache/$package/.version" ] && [ "$(cat "$cache/$package/.version")" = "$version" ]; then
    continue
  fi
  work=$(mktemp -d "$cache/.fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "fetch: downloading $package $version into $cache"
  if ! (cd "$work" && apt-get download -qq "$package=$version" >/dev/null); then
    echo "fetch: apt-get download $package=$version failed" >&2
    exit 1
  fi
  deb=$(ls "$work"/*.deb)
  mkdir "$work/tree"
  dpkg-deb -x "$deb" "$work/tree"
  echo "$version" >"$work/tree/.version"
  rm -rf "$cache/$package"
  mv "$work/tree" "$cache/$package"
  rm -rf "$work"
  trap - EXIT
done
