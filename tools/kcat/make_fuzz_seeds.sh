#!/usr/bin/env bash
# Writes the seed files of the catalog fuzz target from the JSON lines in tools/kcat/seeds/.
# Usage: tools/kcat/make_fuzz_seeds.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/../.."
writer=${1:-build}/tools/kcat/kcat-write
out=tests/data/fuzz/fuzz_kcat
mkdir -p "$out"
for source in tools/kcat/seeds/*.jsonl; do
  "$writer" "$source" -o "$out/$(basename "$source" .jsonl).kcat"
done
