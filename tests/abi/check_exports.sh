#!/usr/bin/env bash
# The shared library exports exactly the listed functions, carries the
# soname of its major version and the project's full version in its file
# name, and needs no vendor library to load.
# Usage: check_exports.sh LIBRARY EXPORTS_LIST VERSION [EXTENSION_LIST]
# (version e.g. 1.2.0.1); the extension interface's functions, listed
# apart, are exported too.
set -euo pipefail
lib=$1 list=$2 version=$3 extension=${4:-}
expected=$(mktemp)
trap 'rm -f "$expected"' EXIT
cat "$list" ${extension:+"$extension"} >"$expected"
major=${version%%.*}
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWw]$/ {print $3}' | LC_ALL=C sort)
other=$(nm -D --defined-only "$lib" | awk '$2 !~ /^[TtWw]$/ {print $3}')
if ! diff -u <(LC_ALL=C sort "$expected") <(printf '%s\n' "$actual"); then
  echo "export table differs from $expected" >&2
  exit 1
fi
if [ -n "$other" ]; then
  echo "unexpected exported data symbols: $other" >&2
  exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libnemlo.so.$major" ] || { echo "soname is '$soname'" >&2; exit 1; }
real=$(readlink -f "$lib")
case "$real" in
  */libnemlo.so."$version") ;;
  *) echo "library file is $real, not libnemlo.so.$version" >&2; exit 1 ;;
esac
if readelf -d "$lib" | grep -q 'NEEDED.*ftd2xx'; then
  echo "the vendor library is linked, not loaded at run time" >&2
  exit 1
fi
echo "$(wc -l <"$expected") exports ($(wc -l <"$list") operations), soname $soname, version $version"
