#!/usr/bin/env bash
# The built manual pages render with man -l without a warning, and nemlo(3)
# names every exported function, each of which has a link to it.
#   man_test.sh DOCS_BUILD_DIR EXPORTS_LIST...
set -euo pipefail
docs=$1
shift
exports=$(mktemp)
trap 'rm -f "$exports"' EXIT
cat "$@" >"$exports"
for page in "$docs"/*.[13].gz; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; exit 1; }
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^NAME' || { echo "$page renders no NAME section" >&2; exit 1; }
done
# Hyphenation off, so names broken across lines still read whole.
text=$(MANWIDTH=200 MAN_KEEP_FORMATTING= man -l "$docs/nemlo.3.gz" 2>/dev/null | tr -d '\342\200\220')
missing=0
while read -r name; do
  [ -z "$name" ] && continue
  if ! grep -qw -- "$name" <<<"$text"; then
    echo "nemlo(3) does not name $name" >&2
    missing=1
  fi
done <"$exports"
# Every exported function has its link to nemlo(3).
while read -r name; do
  [ -z "$name" ] && continue
  [ "$(readlink "$docs/links/$name.3.gz" 2>/dev/null)" = nemlo.3.gz ] ||
    { echo "no manual page link $name.3.gz to nemlo.3.gz" >&2; missing=1; }
done <"$exports"
exit "$missing"
