#!/usr/bin/env bash
# Runs a test program on a virtual X display (the screenshot tests). Exits 77, which the test
# declares as "skipped", when xvfb-run is not installed.
set -euo pipefail
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed: screenshot test skipped"
  exit 77
fi
export QT_QPA_PLATFORM=xcb
exec xvfb-run -a -s "-screen 0 1600x1200x24" "$@"
