#!/usr/bin/env bash
# The Debian symbols file of libnemlo matches the built library: every
# exported function listed once, at the version that brought it, none
# missing and none extra, under the soname and package of this major
# version. dpkg-gensymbols -c4 is the judge where it is installed; the
# export table (nm) is compared in any case.
# Usage: check_symbols.sh LIBRARY SYMBOLS_FILE VERSION
set -euo pipefail
lib=$(realpath "$1") symbols=$(realpath "$2") version=$3
major=${version%%.*}
fail() { echo "symbols: $*" >&2; exit 1; }

[ "$(sed -n 1p "$symbols")" = "libnemlo.so.$major libnemlo$major #MINVER#" ] ||
  fail "the first line of $symbols does not name libnemlo.so.$major and libnemlo$major"
grep -qx '\* Build-Depends-Package: libnemlo-dev' "$symbols" || fail "no Build-Depends-Package field"
listed=$(sed -n 's/^ \([^@ ]*\)@Base \(.*\)$/\1 \2/p' "$symbols" | LC_ALL=C sort)
exported=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | LC_ALL=C sort)
diff -u <(printf '%s\n' "$exported") <(cut -d' ' -f1 <<<"$listed") || fail "the listed symbols differ from the exports"
# No symbol is listed at a release after this one.
while read -r name since; do
  [ "$(printf '%s\n%s\n' "$since" "$version" | sort -V | tail -n1)" = "$version" ] ||
    fail "$name is listed at $since, after this release ($version)"
done <<<"$listed"

if command -v dpkg-gensymbols >/dev/null; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-symbols.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/debian" "$work/root/usr/lib"
  printf 'Source: nemlo\n\nPackage: libnemlo%s\nArchitecture: any\n' "$major" >"$work/debian/control"
  cp "$(readlink -f "$lib")" "$work/root/usr/lib/libnemlo.so.$version"
  ln -s "libnemlo.so.$version" "$work/root/usr/lib/libnemlo.so.$major"
  (cd "$work" && dpkg-gensymbols -q -plibnemlo"$major" -v"$version" -P"$work/root" \
     -e"$work/root/usr/lib/libnemlo.so.$version" -I"$symbols" -c4 -O"$work/generated") >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; fail "dpkg-gensymbols -c4 finds the file out of date"; }
fi
echo "symbols: $(wc -l <<<"$listed") symbols of libnemlo.so.$major as listed"
