#!/usr/bin/env bash
# cmake --install into a fresh prefix: exactly the expected files, then every
# example built against that prefix alone and run against nemlo-sim.
#
#   install_test.sh BUILD_DIR SOURCE_DIR VERSION CONFIG
set -euo pipefail
build=$1 source=$2 version=$3 config=$4
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }

expected=$(sed -e "s/CONFIG/$(echo "$config" | tr '[:upper:]' '[:lower:]')/" -e "s/VERSION/$version/" \
               -e "s/MAJOR/${version%%.*}/" "$here/installed-files.txt" | LC_ALL=C sort)
actual=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if ! diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$actual"); then
  echo "install: the installed files differ from installed-files.txt" >&2
  exit 1
fi
[ "$(readlink "$prefix/lib/libnemlo.so")" = "libnemlo.so.${version%%.*}" ] || { echo "libnemlo.so does not point at the soname" >&2; exit 1; }
grep -qx "prefix=$prefix" "$prefix/lib/pkgconfig/nemlo.pc" || { echo "nemlo.pc names another prefix" >&2; exit 1; }

pkg-config --validate "$prefix/lib/pkgconfig/nemlo.pc" || { echo "nemlo.pc does not validate" >&2; exit 1; }

# The package takes requests within its major version, up to its own.
major=${version%%.*} minor=$(echo "$version" | cut -d. -f2)
for request in "$major.0:found" "$major.$minor:found" "$version:found" "$major.$((minor + 1)):refused" \
               "$((major + 1)).0:refused" "$((major - 1)).0:refused"; do
  wanted=${request%%:*} outcome=${request##*:}
  mkdir -p "$work/version"
  printf 'cmake_minimum_required(VERSION 3.16)\nproject(v NONE)\nfind_package(Nemlo %s REQUIRED)\n' "$wanted" \
    >"$work/version/CMakeLists.txt"
  if cmake -S "$work/version" -B "$work/version/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
    got=found
  else
    got=refused
  fi
  rm -rf "$work/version"
  [ "$got" = "$outcome" ] || { echo "find_package(Nemlo $wanted): $got, expected $outcome" >&2; exit 1; }
done

NEMLO_EXPECTED_VERSION=$version NEMLO_SOURCE_DIR=$source \
  "$here/consume.sh" "$source/examples" "$work" "$prefix/bin" "$prefix"
