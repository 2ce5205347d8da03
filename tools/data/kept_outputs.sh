# Kept outputs (sourced by build_catalog_data.sh and build_star_catalogs.sh, which set $out and
# $cache): each part's files are also stored in the data cache under the part's key (the same key
# its stamp holds: the generators' sources, the writer's source and the source packages'
# versions), so a new build folder (a fresh checkout, a CI run) copies them instead of generating
# them again. Only the newest set of each part is kept.
kept="$cache/outputs"

kept_dir() { printf '%s/%s-%s' "$kept" "$1" "$(printf '%s' "$2" | sha256sum | cut -c1-16)"; }

# restore_kept NAME KEY PATH...: copies the kept PATHs (relative to OUTDIR) into OUTDIR; fails,
# copying nothing, when the part has no complete set kept under that key.
restore_kept() {
  local name=$1 dir path
  dir=$(kept_dir "$1" "$2")
  shift 2
  [ -f "$dir/complete" ] || return 1
  for path in "$@"; do [ -e "$dir/files/$path" ] || return 1; done
  for path in "$@"; do
    rm -rf "$out/$path"
    mkdir -p "$(dirname "$out/$path")"
    cp -a "$dir/files/$path" "$out/$path.kept-tmp"
    mv "$out/$path.kept-tmp" "$out/$path"
  done
  echo "catalog_data: $name ($*) copied from the data cache"
}

# keep NAME KEY PATH...: stores the PATHs (relative to OUTDIR) as the part's kept set; a part
# whose files are not all there is not kept. Never fails the build.
_kept_copy() {
  local tmp=$1 path
  shift
  rm -rf "$tmp" && mkdir -p "$tmp/files" || return 1
  for path in "$@"; do
    mkdir -p "$(dirname "$tmp/files/$path")" && cp -a "$out/$path" "$tmp/files/$path" || return 1
  done
  touch "$tmp/complete"
}

keep() {
  local name=$1 key=$2 dir tmp path
  shift 2
  dir=$(kept_dir "$name" "$key")
  tmp="$dir.tmp.$$"
  for path in "$@"; do [ -e "$out/$path" ] || return 0; done
  if _kept_copy "$tmp" "$@" 2>/dev/null; then
    find "$kept" -maxdepth 1 -name "$name-*" ! -name "$(basename "$tmp")" -exec rm -rf {} + 2>/dev/null || true
    mv "$tmp" "$dir" 2>/dev/null && return 0
  fi
  rm -rf "$tmp"
  echo "catalog_data: $name not kept in the data cache"
}
