#!/usr/bin/env bash
# cmake --install into a fresh prefix: exactly the expected files, then every
# example built against that prefix alone and run against nemlo-sim.
#
#   install_test.sh BUILD_DIR SOURCE_DIR VERSION CONFIG
#
# The install directories are the build's (a Debian build has
# lib/x86_64-linux-gnu, /etc and /lib/systemd/system), from the environment:
#   NEMLO_LIBDIR        CMAKE_INSTALL_LIBDIR, relative to the prefix
#   NEMLO_SYSCONFDIR    CMAKE_INSTALL_SYSCONFDIR, relative or absolute
#   NEMLO_UNITDIR       NEMLO_SYSTEMD_UNITDIR, relative or absolute
#   NEMLO_RELOCATABLE_PC  ON or OFF, as NEMLO_RELOCATABLE_PKGCONFIG
#   NEMLO_PREFIX        CMAKE_INSTALL_PREFIX
# It installs with DESTDIR, so that absolute directories stay in the test's
# own folder as well: into a prefix of its own when nemlo.pc is relocatable,
# else into the configured prefix (which a plain nemlo.pc names) under that
# root, read through pkg-config's sysroot.
set -euo pipefail
build=$1 source=$2 version=$3 config=$4
here=$(cd "$(dirname "$0")" && pwd)
libdir=${NEMLO_LIBDIR:-lib} sysconfdir=${NEMLO_SYSCONFDIR:-etc} unitdir=${NEMLO_UNITDIR:-lib/systemd/system}
relocatable_pc=${NEMLO_RELOCATABLE_PC:-ON}

work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The prefix as the installed files name it, and where it lies.
prefix=$work/prefix
[ "$relocatable_pc" = ON ] || prefix=${NEMLO_PREFIX:?the configured prefix}
root=$work/root
at=$root$prefix
# A directory of the build: under the prefix, or where it is absolute.
dir_of() { case $1 in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }

# Installing writes nothing into the build tree but CMake's own manifest
# (the test suites' own directories left out: tests running beside this one
# write there).
snapshot() { (cd "$build" && find . \( -path ./Testing -o -path ./tests -o -path ./bench -o -path ./fuzz \) -prune \
                 -o -type f ! -name 'install_manifest*.txt' ! -name '.ninja_*' -print0 |
               LC_ALL=C sort -z | xargs -0 md5sum); }
before=$(snapshot)
DESTDIR=$root cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log" >&2; exit 1; }
if ! diff -u <(printf '%s\n' "$before") <(snapshot) >"$work/build-tree.diff"; then
  cat "$work/build-tree.diff" >&2
  echo "install: cmake --install changed the build tree" >&2
  exit 1
fi

# installed-files.txt lists the files under the prefix, the unit's by its
# directory: relative ones as they are, absolute ones from the root.
unit=$(dir_of "$unitdir")/nemlo-gateway.service
case $unitdir in /*) units=$(dir_of "$unitdir") ;; *) units=$unitdir ;; esac
# (A unit's line, once moved to the unit directory, is not moved again to
# the library directory.)
expected=$(sed -e "s/CONFIG/$(echo "$config" | tr '[:upper:]' '[:lower:]')/" -e "s/VERSION/$version/" \
               -e "s/MAJOR/${version%%.*}/" "$here/installed-files.txt" |
           sed -e "s|^lib/systemd/system/\(nemlo-[a-z]*\.service\)$|$units/\1|" -e "t" -e "s|^lib/|$libdir/|" |
           LC_ALL=C sort)
actual=$(cd "$root" && find . -type f -o -type l | sed -e "s|^\./${prefix#/}/||" -e 's|^\./|/|' | LC_ALL=C sort)
if ! diff -u <(printf '%s\n' "$expected") <(printf '%s\n' "$actual"); then
  echo "install: the installed files differ from installed-files.txt" >&2
  exit 1
fi
[ "$(readlink "$at/$libdir/libnemlo.so")" = "libnemlo.so.${version%%.*}" ] || { echo "libnemlo.so does not point at the soname" >&2; exit 1; }
pkg-config --validate "$at/$libdir/pkgconfig/nemlo.pc" || { echo "nemlo.pc does not validate" >&2; exit 1; }

if [ "$relocatable_pc" = ON ]; then
  # nemlo.pc names the prefix it lies in, wherever the prefix was installed
  # or copied to.
  mkdir -p "$work/moved"
  cp -a "$at" "$work/moved/elsewhere"
  for p in "$at" "$work/moved/elsewhere"; do
    flags=$(PKG_CONFIG_LIBDIR="$p/$libdir/pkgconfig" pkg-config --cflags --libs nemlo)
    [ "$(realpath -m "$(sed -n 's/^-I\([^ ]*\) .*/\1/p' <<<"$flags")")" = "$p/include" ] &&
      [ "$(realpath -m "$(sed -n 's/.*-L\([^ ]*\) .*/\1/p' <<<"$flags")")" = "$p/$libdir" ] ||
      { echo "nemlo.pc in $p gives '$flags'" >&2; exit 1; }
  done
  rm -rf "$work/moved"
else
  # A plain nemlo.pc names the prefix it was installed to.
  pc=$at/$libdir/pkgconfig/nemlo.pc
  grep -qx "prefix=$prefix" "$pc" && grep -qx "libdir=\${prefix}/$libdir" "$pc" &&
    grep -qx 'includedir=${prefix}/include' "$pc" || { echo "the plain nemlo.pc says:" >&2; cat "$pc" >&2; exit 1; }
  export NEMLO_PC_SYSROOT=$root
fi

# The gateway's unit starts the program and reads the configuration under
# the prefix it was installed to (or the configuration directory given).
grep -qx "ExecStart=$prefix/bin/nemlo-gateway --config $(dir_of "$sysconfdir")/nemlo-gateway.toml" "$root$unit" ||
  { echo "the unit's $(grep ExecStart= "$root$unit")" >&2; exit 1; }
# nemlo-view's unit starts the installed program with the options of its
# defaults file in the configuration directory.
view_unit=$(dir_of "$unitdir")/nemlo-view.service
grep -qx "ExecStart=$prefix/bin/nemlo-view \$NEMLO_VIEW_OPTIONS" "$root$view_unit" &&
  grep -qx "EnvironmentFile=-$(dir_of "$sysconfdir")/default/nemlo-view" "$root$view_unit" ||
  { echo "nemlo-view's unit: $(grep -E 'ExecStart=|EnvironmentFile=' "$root$view_unit")" >&2; exit 1; }
# The example configuration passes the gateway's own check.
LD_LIBRARY_PATH="$at/$libdir" "$at/bin/nemlo-gateway" --config "$at/share/doc/nemlo-gateway/examples/nemlo-gateway.toml" --check-config \
  >"$work/check.log" 2>&1 || { cat "$work/check.log" >&2; echo "the example configuration is refused" >&2; exit 1; }

# The package takes requests within its major version, up to its own.
major=${version%%.*} minor=$(echo "$version" | cut -d. -f2)
for request in "$major.0:found" "$major.$minor:found" "$version:found" "$major.$((minor + 1)):refused" \
               "$((major + 1)).0:refused" "$((major - 1)).0:refused"; do
  wanted=${request%%:*} outcome=${request##*:}
  mkdir -p "$work/version"
  printf 'cmake_minimum_required(VERSION 3.16)\nproject(v NONE)\nfind_package(Nemlo %s REQUIRED)\n' "$wanted" \
    >"$work/version/CMakeLists.txt"
  # (By its directory: a project of no language searches no multiarch libdir.)
  if cmake -S "$work/version" -B "$work/version/build" -DNemlo_DIR="$at/$libdir/cmake/Nemlo" >/dev/null 2>&1; then
    got=found
  else
    got=refused
  fi
  rm -rf "$work/version"
  [ "$got" = "$outcome" ] || { echo "find_package(Nemlo $wanted): $got, expected $outcome" >&2; exit 1; }
done

NEMLO_EXPECTED_VERSION=$version NEMLO_SOURCE_DIR=$source \
  NEMLO_LIBDIR=$libdir "$here/consume.sh" "$source/examples" "$work" "$at/bin" "$at"
