#!/usr/bin/env bash
# The start–use–quit check: Nightloom on a real X display (a virtual one, xvfb-run, with Qt's xcb
# platform), on a fresh account (its own HOME and XDG folders), driven from inside by its session
# scripts (src/nightloom/SessionScript.h), which wait on conditions, never fixed pauses:
#   1. a start on a copy of the sample library: the grid's thumbnails are waited for, a star is
#      marked on the canvas (the first version shown in the Canvas persona, its brightest spot
#      clicked until a cross shows), a light without a plate solution is solved through the local
#      plate-solver sheet with a position hint and its grid drawn on the canvas, then
#      Preferences and each of its panes, the Console window and the Activity popover are
#      opened; a second start hands over a folder of three FITS
#      files (the one-program-per-user path) and the import is waited for; then File ▸ Quit
#      Nightloom is chosen in the open File menu;
#   2. a start with no argument on another fresh account: the welcome window shows; its Quit.
# Each passes only when the program ends with status 0 within its time, nothing was printed by a
# sanitizer or by malloc, no thread outlived the application object, every library checks ok with
# nl-library and the imported library holds the three versions.
#
#   scripts/session-check.sh [--asan] [--no-build]
# --asan      runs it with a build of nightloom and nl-library under AddressSanitizer and
#             UndefinedBehaviorSanitizer (build-asan/, only those two programs);
# --no-build  uses the programs as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

asan=0
build_programs=1
for argument in "$@"; do
  case "$argument" in
    --asan) asan=1 ;;
    --no-build) build_programs=0 ;;
    *) echo "usage: scripts/session-check.sh [--asan] [--no-build]" >&2; exit 2 ;;
  esac
done

export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
build=build
if [ "$build_programs" = 1 ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target nightloom nl-library nl-sample-library
  cmake --build build --target catalog_data
fi
if [ "$asan" = 1 ]; then
  build=build-asan
  if [ "$build_programs" = 1 ]; then
    started=$(date +%s)
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNL_SANITIZE=ON -DNL_BUILD_TESTS=OFF \
      >/dev/null
    cmake --build build-asan -j "$(nproc)" --target nightloom nl-library
    echo "session-check: the sanitized programs built in $(($(date +%s) - started)) s"
  fi
fi
program="$root/$build/src/nightloom/nightloom"
tool="$root/$build/tools/library/nl-library"
sampler="$root/build/tools/sample/nl-sample-library"
export NIGHTLOOM_RESOURCES="$root/build"

failures=0
if [ "${NL_SESSION_INNER:-}" = 1 ]; then
  work=$NL_SESSION_WORK
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

fail() {
  echo "session-check: FAILED: $*" >&2
  failures=$((failures + 1))
}

# A fresh account under $work/$1: its home, settings, data, cache and runtime folders.
account() {
  local home="$work/$1"
  mkdir -p "$home/config" "$home/data" "$home/cache" "$home/runtime"
  chmod 700 "$home/runtime"
  echo "HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache"
  echo "XDG_RUNTIME_DIR=$home/runtime"
}

# Waits until the file holds the line (a fixed string), the process ends, or the seconds pass.
wait_for_line() {
  local file=$1 line=$2 pid=$3 seconds=$4
  local deadline=$(($(date +%s) + seconds))
  while ! grep -qF -- "$line" "$file" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || return 1
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Waits for the process to end within the seconds; its status, or 124 after killing it.
wait_for_exit() {
  local pid=$1 seconds=$2
  local deadline=$(($(date +%s) + seconds))
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$(date +%s)" -ge "$deadline" ]; then
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      return 124
    fi
    sleep 0.2
  done
  local status=0
  wait "$pid" || status=$?
  return "$status"
}

# What a sanitizer, glibc's malloc or Qt's fatal handler print.
check_output() {
  local name=$1 log=$2
  if grep -nE 'AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|ThreadSanitizer|runtime error:|malloc\(\)|free\(\)|double free|corrupted|Segmentation|Aborted|QFATAL|ASSERT' "$log"; then
    fail "$name: a sanitizer, malloc or an assertion printed the lines above"
  fi
  # The program lists the threads that outlived its application object (and then ends with 3).
  if grep -nF 'threads still running at exit' "$log"; then
    fail "$name: a thread outlived the application"
  fi
}

# The inner part, run on the virtual display.
if [ "${NL_SESSION_INNER:-}" = 1 ]; then
  export QT_QPA_PLATFORM=xcb
  case "$NL_SESSION_SCRIPT" in
    library)
      log="$work/library.log"
      env $(account library) NIGHTLOOM_SESSION_SCRIPT=library "$program" "$work/Sample.nllibrary" >"$log" 2>&1 &
      pid=$!
      wait_for_line "$log" "session: waiting for an import" "$pid" 120 || fail "library: no window ready for the import"
      # A second start hands the folder over to the running program and ends.
      env $(account library) "$program" "$work/frames" >"$work/second.log" 2>&1 || fail "library: the second start failed"
      status=0
      wait_for_exit "$pid" 420 || status=$?
      cat "$log"
      [ "$status" = 0 ] || fail "library: the program ended with status $status"
      grep -qF "session: choosing File ▸ Quit Nightloom" "$log" || fail "library: Quit was not chosen"
      grep -qF "session: All Images selected" "$log" || fail "library: the browser did not follow the navigator"
      grep -qF "session: grid thumbnails drawn" "$log" || fail "library: the grid's thumbnails were not drawn"
      grep -qF "session: solution stored" "$log" || fail "library: the light was not plate-solved"
      grep -qF "session: overlay grid drawn" "$log" || fail "library: the overlay's grid was not drawn"
      check_output library "$log"
      check_output "second start" "$work/second.log"
      ;;
    welcome)
      log="$work/welcome.log"
      env $(account welcome) NIGHTLOOM_SESSION_SCRIPT=welcome "$program" >"$log" 2>&1 &
      pid=$!
      status=0
      wait_for_exit "$pid" 120 || status=$?
      cat "$log"
      [ "$status" = 0 ] || fail "welcome: the program ended with status $status"
      grep -qF "session: welcome window shown" "$log" || fail "welcome: no welcome window on a first start"
      check_output welcome "$log"
      ;;
  esac
  exit "$failures"
fi

# A copy of the sample library (made when there is none) and a folder of three frames.
if [ -d build/run/Sample.nllibrary ]; then
  cp -a build/run/Sample.nllibrary "$work/Sample.nllibrary"
else
  "$sampler" "$work/Sample.nllibrary" 3 || fail "the sample library could not be made"
fi
"$sampler" --frames "$work/frames" 3

started=$(date +%s)
for script in library welcome; do
  NL_SESSION_INNER=1 NL_SESSION_SCRIPT=$script NL_SESSION_WORK=$work \
    xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" --no-build $([ "$asan" = 1 ] && echo --asan) ||
    fail "$script: the session on the virtual display failed"
done

# The libraries afterwards: whole, and the import kept.
"$tool" check "$work/Sample.nllibrary" || fail "the sample library does not check ok"
imported=$(sed -n 's/^session: imported [0-9]* versions into //p' "$work/library.log" 2>/dev/null | tail -n 1)
if [ -z "$imported" ]; then
  fail "no import was reported"
else
  "$tool" check "$imported" || fail "the imported library does not check ok"
  info=$("$tool" info "$imported" 2>/dev/null) || fail "the imported library cannot be read"
  masters=$(sed -n 's/^MOMaster: //p' <<<"$info")
  versions=$(sed -n 's/^MOVersion: //p' <<<"$info")
  [ "${masters:-0}" -eq 3 ] || fail "the imported library holds ${masters:-no} masters, not 3"
  [ "${versions:-0}" -ge 3 ] || fail "the imported library holds ${versions:-no} versions, not 3 or more"
  grep -qx "lock: none" <<<"$info" || fail "the imported library is still locked"
fi

echo "session-check: $([ "$asan" = 1 ] && echo "sanitized ")sessions took $(($(date +%s) - started)) s"
if [ "$failures" -ne 0 ]; then
  echo "session-check: $failures failures"
  exit 1
fi
echo "session-check: passed"
