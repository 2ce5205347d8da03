#!/usr/bin/env bash
# Runs a test program on a private D-Bus session bus (the notification tests). Exits 77, which
# the test declares as "skipped", when dbus-run-session is not installed.
set -euo pipefail
if ! command -v dbus-run-session >/dev/null 2>&1; then
  echo "dbus-run-session is not installed: notification tests skipped"
  exit 77
fi
export NL_PRIVATE_BUS=1
exec dbus-run-session -- "$@"
