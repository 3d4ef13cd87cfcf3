#!/usr/bin/env bash
# Builds the Debian packages libnemlo1, libnemlo-dev and nemlo-tools into
# build/packages: the release preset with Debian's build flags and prefix
# /usr, packed by CPack, each package checked with lintian (no errors) and
# its file list compared with tests/install/deb-PACKAGE.txt.
#
#   scripts/package.sh          build and check the packages
#   scripts/package.sh --test   also install them with apt-get (as root, or
#                               through sudo), build the examples against the
#                               system's files, run them against nemlo-sim,
#                               and purge the packages again
set -euo pipefail
cd "$(dirname "$0")/.."

mode=build
case "${1:-}" in
  "") ;;
  --test) mode=test ;;
  *) echo "usage: scripts/package.sh [--test]" >&2; exit 2 ;;
esac

out=build/packages
mkdir -p "$out"
build=$out/build
jobs=${NEMLO_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}

# Debian's flags (hardening included), as a Debian build would pass them.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS

cmake --preset release -B "$build" --fresh -DCMAKE_INSTALL_PREFIX=/usr -DNEMLO_DEBIAN_DOCS=ON \
  -DNEMLO_BUILD_TESTS=OFF -DNEMLO_BUILD_BENCH=OFF >"$out.configure.log" 2>&1 || { cat "$out.configure.log" >&2; exit 1; }
rm -f "$out.configure.log"
cmake --build "$build" -j "$jobs"
rm -f "$out"/*.deb
(cd "$build" && cpack -G DEB -B "$(pwd)/../") >/dev/null

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
packages=(libnemlo${version%%.*} libnemlo-dev nemlo-tools)
debs=()
status=0
for p in "${packages[@]}"; do
  deb=$out/${p}_${version}_${arch}.deb
  [ -f "$deb" ] || { echo "package: $deb was not built" >&2; exit 1; }
  debs+=("$deb")
  expected=tests/install/deb-${p%%[0-9]*}.txt
  if ! diff -u <(sed -e "s/VERSION/$version/g" -e "s/MAJOR/${version%%.*}/g" -e "s/MULTIARCH/$multiarch/g" "$expected" |
                   LC_ALL=C sort) \
               <(dpkg-deb -c "$deb" | awk '{ print $1 " " $6 ($7 == "->" ? " -> " $8 : "") }' | LC_ALL=C sort); then
    echo "package: the files of $deb differ from $expected" >&2
    status=1
  fi
done
echo "== lintian" >&2
# Warnings kept: maintainer-script-empty (libnemlo1 brings its own empty
# postinst and postrm so that ldconfig runs from the trigger alone).
lintian --fail-on error "${debs[@]}" 2> >(grep -v "root privileges" >&2) || status=1
[ "$status" -eq 0 ] || exit "$status"
ls -l "${debs[@]}" >&2
[ "$mode" = test ] || exit 0

# ---- installed from the packages ---------------------------------------------
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    echo "package: $p is installed already; not testing over it" >&2
    exit 1
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-packages.XXXXXX")
purge() {
  $sudo dpkg -P "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap purge EXIT
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends)
$sudo "${apt[@]}" "$(realpath "${debs[0]}")" "$(realpath "${debs[1]}")" "$(realpath "${debs[2]}")" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; exit 1; }
/sbin/ldconfig -p | grep -q "libnemlo.so.${version%%.*} " ||
  { echo "package: the linker cache does not list libnemlo (the ldconfig trigger did not run)" >&2; exit 1; }
man -w nemlo.3 >/dev/null && man -w nemlo-sim >/dev/null && man -w nemlo-gateway >/dev/null ||
  { echo "package: the manual pages are not found by man" >&2; exit 1; }
# The gateway runs with the libraries its package depends on, and its unit is where systemd looks.
/usr/bin/nemlo-gateway --version >/dev/null || { echo "package: nemlo-gateway does not run" >&2; exit 1; }
[ -f /lib/systemd/system/nemlo-gateway.service ] || { echo "package: the gateway's systemd unit is missing" >&2; exit 1; }
NEMLO_EXPECTED_VERSION=$version tests/install/consume.sh examples "$work" /usr/bin
purge
trap - EXIT
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then
    echo "package: $p is still installed after the purge" >&2
    exit 1
  fi
done
echo "packages installed, used and purged again" >&2
