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

# Installing writes nothing into the build tree but CMake's own manifest
# (the test suites' own directories left out: tests running beside this one
# write there).
snapshot() { (cd "$build" && find . \( -path ./Testing -o -path ./tests -o -path ./bench -o -path ./fuzz \) -prune \
                 -o -type f ! -name 'install_manifest*.txt' ! -name '.ninja_*' -print0 |
               LC_ALL=C sort -z | xargs -0 md5sum); }
before=$(snapshot)
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }
if ! diff -u <(printf '%s\n' "$before") <(snapshot) >"$work/build-tree.diff"; then
  cat "$work/build-tree.diff" >&2
  echo "install: cmake --install changed the build tree" >&2
  exit 1
fi

expected=$(sed -e "s/CONFIG/$(echo "$config" | tr '[:upper:]' '[:lower:]')/" -e "s/VERSION/$version/" \
               -e "s/MAJOR/${version%%.*}/" "$here/installed-files.txt" | LC_ALL=C sort)
actual=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
if ! diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$actual"); then
  echo "install: the installed files differ from installed-files.txt" >&2
  exit 1
fi
[ "$(readlink "$prefix/lib/libnemlo.so")" = "libnemlo.so.${version%%.*}" ] || { echo "libnemlo.so does not point at the soname" >&2; exit 1; }
pkg-config --validate "$prefix/lib/pkgconfig/nemlo.pc" || { echo "nemlo.pc does not validate" >&2; exit 1; }

# nemlo.pc names the prefix it lies in, wherever the prefix was installed or
# copied to.
mkdir -p "$work/moved"
cp -a "$prefix" "$work/moved/elsewhere"
for p in "$prefix" "$work/moved/elsewhere"; do
  flags=$(PKG_CONFIG_LIBDIR="$p/lib/pkgconfig" pkg-config --cflags --libs nemlo)
  [ "$(realpath -m "$(sed -n 's/^-I\([^ ]*\) .*/\1/p' <<<"$flags")")" = "$p/include" ] &&
    [ "$(realpath -m "$(sed -n 's/.*-L\([^ ]*\) .*/\1/p' <<<"$flags")")" = "$p/lib" ] ||
    { echo "nemlo.pc in $p gives '$flags'" >&2; exit 1; }
done
rm -rf "$work/moved"

# The gateway's unit starts the program and reads the configuration under
# the prefix it was installed to.
grep -qx "ExecStart=$prefix/bin/nemlo-gateway --config $prefix/etc/nemlo-gateway.toml" \
  "$prefix/lib/systemd/system/nemlo-gateway.service" ||
  { echo "the unit's $(grep ExecStart= "$prefix/lib/systemd/system/nemlo-gateway.service")" >&2; exit 1; }
# nemlo-view's unit starts the installed program with the options of its
# defaults file under the prefix.
grep -qx "ExecStart=$prefix/bin/nemlo-view \$NEMLO_VIEW_OPTIONS" "$prefix/lib/systemd/system/nemlo-view.service" &&
  grep -qx "EnvironmentFile=-$prefix/etc/default/nemlo-view" "$prefix/lib/systemd/system/nemlo-view.service" ||
  { echo "nemlo-view's unit: $(grep -E 'ExecStart=|EnvironmentFile=' "$prefix/lib/systemd/system/nemlo-view.service")" >&2; exit 1; }
# The example configuration passes the gateway's own check.
LD_LIBRARY_PATH="$prefix/lib" "$prefix/bin/nemlo-gateway" --config "$prefix/share/doc/nemlo-gateway/examples/nemlo-gateway.toml" --check-config \
  >"$work/check.log" 2>&1 || { cat "$work/check.log" >&2; echo "the example configuration is refused" >&2; exit 1; }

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
