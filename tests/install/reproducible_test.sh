#!/usr/bin/env bash
# The packages come out byte for byte the same from a copy of the tree at
# another path (with no build directory, as a fresh clone has): two copies at
# paths of different lengths are packed by scripts/package.sh and every .deb
# and .ddeb compared with those already in PACKAGES_DIR. SOURCE_DATE_EPOCH
# is the one the first build used.
#
#   reproducible_test.sh PACKAGES_DIR
set -euo pipefail
reference=$(realpath "$1")
cd "$(dirname "$0")/../.."
: "${SOURCE_DATE_EPOCH:?}"

work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for copy in "$work/a" "$work/a/much/longer/path/to/another/copy"; do
  mkdir -p "$copy"
  # The tracked files and any new ones not ignored, as they are on disk (or,
  # outside a git checkout, everything but the build directory).
  if git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files -z -co --exclude-standard | while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done
  else
    find . -path ./build -prune -o \( -type f -o -type l \) -print0
  fi | tar --null -T - -cf - | tar -xf - -C "$copy"
  echo "== packing from $copy" >&2
  (cd "$copy" && scripts/package.sh) >"$work/log" 2>&1 || { cat "$work/log" >&2; echo "reproducible: packing failed" >&2; exit 1; }
  for deb in "$reference"/*.deb "$reference"/*.ddeb; do
    other=$copy/build/packages/$(basename "$deb")
    if ! cmp -s "$deb" "$other"; then
      status=1
      echo "reproducible: $(basename "$deb") differs when built in $copy" >&2
      mkdir -p "$work/x" "$work/y"
      dpkg-deb -R "$deb" "$work/x" && dpkg-deb -R "$other" "$work/y" && diff -rq "$work/x" "$work/y" >&2 || true
      rm -rf "$work/x" "$work/y"
    fi
  done
  rm -rf "$copy/build"
done
[ "$status" -eq 0 ] && echo "reproducible: $(ls "$reference"/*.deb "$reference"/*.ddeb | wc -l) packages identical from two other paths" >&2
exit "$status"
