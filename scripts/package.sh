#!/usr/bin/env bash
# Builds the Debian packages libnemlo1, libnemlo-dev, nemlo-tools and
# nemlo-gateway (and their -dbgsym packages) into build/packages: the release
# preset with Debian's build flags and prefix /usr, packed by CPack, each
# package checked with lintian --pedantic, its control fields and its file
# list compared with tests/install/deb-PACKAGE.txt.
#
# The packages are reproducible: SOURCE_DATE_EPOCH is the time of the last
# commit (or taken from the environment outside a git checkout), the build
# path is mapped away from every compiled file, and no build-tree RUNPATH is
# ever linked in.
#
#   scripts/package.sh          build and check the packages
#   scripts/package.sh --test   also build them twice more from copies of the
#                               tree at two other paths and compare the bytes;
#                               install them with apt-get (as root, or through
#                               sudo), build the examples against the system's
#                               files, run them against nemlo-sim, check the
#                               maintainer scripts, and purge the packages
set -euo pipefail
cd "$(dirname "$0")/.."

mode=build
case "${1:-}" in
  "") ;;
  --test) mode=test ;;
  *) echo "usage: scripts/package.sh [--test]" >&2; exit 2 ;;
esac

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    { echo "package: not a git checkout; set SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH

out=build/packages
mkdir -p "$out"
build=$out/build
jobs=${NEMLO_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}

# Debian's flags (hardening included), as a Debian build would pass them.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS" LDFLAGS

cmake --preset release -B "$build" --fresh -DCMAKE_INSTALL_PREFIX=/usr -DNEMLO_DEBIAN_DOCS=ON \
  -DNEMLO_BUILD_TESTS=OFF -DNEMLO_BUILD_BENCH=OFF -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
  -DNEMLO_RELOCATABLE_PKGCONFIG=OFF \
  >"$out/configure.log" 2>&1 || { cat "$out/configure.log" >&2; exit 1; }
cmake --build "$build" -j "$jobs" >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 1; }
rm -f "$out"/*.deb "$out"/*.ddeb
(cd "$build" && cpack -G DEB -B "$(pwd)/../") >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log" >&2; exit 1; }

# CMake 3.25's -dbgsym packages need finishing as debhelper makes them: their
# md5sums name CPack's staging path, the debug files are executable, the doc
# directory (a link to the package's own) and the Homepage are missing.
homepage=$(sed -n 's/^CMAKE_PROJECT_HOMEPAGE_URL:STATIC=//p' "$build/CMakeCache.txt")
for ddeb in "$out"/*.ddeb; do
  tree=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-ddeb.XXXXXX")
  dpkg-deb -R "$ddeb" "$tree/root"
  name=$(dpkg-deb -f "$ddeb" Package)
  find "$tree/root/usr/lib/debug" -type f -exec chmod 0644 {} +
  mkdir -p "$tree/root/usr/share/doc"
  ln -s "${name%-dbgsym}" "$tree/root/usr/share/doc/$name"
  sed -i "/^Maintainer:/i Homepage: $homepage" "$tree/root/DEBIAN/control"
  (cd "$tree/root" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$tree/root/DEBIAN/md5sums"
  find "$tree/root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz -b "$tree/root" "$ddeb" >/dev/null
  rm -rf "$tree"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
packages=(libnemlo$major libnemlo-dev nemlo-tools nemlo-gateway)
debug_packages=(libnemlo$major-dbgsym nemlo-tools-dbgsym nemlo-gateway-dbgsym)
debs=() ddebs=()
status=0
fail() { echo "package: $*" >&2; status=1; }
for p in "${packages[@]}" "${debug_packages[@]}"; do
  case $p in
    *-dbgsym) deb=$out/${p}_${version}_${arch}.ddeb; ddebs+=("$deb") ;;
    *) deb=$out/${p}_${version}_${arch}.deb; debs+=("$deb") ;;
  esac
  [ -f "$deb" ] || { echo "package: $deb was not built" >&2; exit 1; }
  case $p in
    *-dbgsym) ;;
    *)
      expected=tests/install/deb-${p%%[0-9]*}.txt
      if ! diff -u <(sed -e "s/VERSION/$version/g" -e "s/MAJOR/$major/g" -e "s/MULTIARCH/$multiarch/g" "$expected" |
                       LC_ALL=C sort) \
                   <(dpkg-deb -c "$deb" | awk '{ print $1 " " $6 ($7 == "->" ? " -> " $8 : "") }' | LC_ALL=C sort); then
        fail "the files of $deb differ from $expected"
      fi ;;
  esac
  # Every package names its source and home page; the library and its
  # development files install beside those of another architecture.
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Source)" = nemlo ] || fail "$p: Source is '$(field Source)'"
  [ -n "$(field Homepage)" ] || fail "$p: no Homepage"
  case $p in
    libnemlo$major|libnemlo-dev|libnemlo$major-dbgsym)
      [ "$(field Multi-Arch)" = same ] || fail "$p: Multi-Arch is '$(field Multi-Arch)', not same" ;;
  esac
  # No build path in any shipped byte (the debug files included).
  tree=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-deb.XXXXXX")
  dpkg-deb -x "$deb" "$tree"
  if grep -rlaF "$PWD" "$tree" >/dev/null; then
    fail "$p ships the build path $PWD in $(grep -rlaF "$PWD" "$tree" | sed "s|^$tree||" | tr '\n' ' ')"
  fi
  # The programs carry CLI11's notice.
  case $p in
    nemlo-tools|nemlo-gateway)
      grep -qx 'Files: CLI11/\*' "$tree/usr/share/doc/$p/copyright" || fail "$p: CLI11's licence is not in its copyright file" ;;
  esac
  rm -rf "$tree"
done

# The version policy: dependents ask for >= the release that brought what
# they use, from the symbols file (which the abi_debian_symbols test holds to
# the library) or the shlibs file.
control=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-control.XXXXXX")
dpkg-deb -e "${debs[0]}" "$control"
cmp -s "$control/symbols" cmake/debian/symbols || fail "libnemlo$major carries another symbols file than cmake/debian/symbols"
[ "$(cat "$control/shlibs")" = "libnemlo $major libnemlo$major (>= $version)" ] ||
  fail "the shlibs file is '$(cat "$control/shlibs")'"
tests/abi/check_symbols.sh "$build/src/libnemlo.so.$major" "$control/symbols" "$version" >/dev/null ||
  fail "the packaged symbols file does not match the library"
rm -rf "$control"
# The gateway's libraries are its own package's alone.
for lib in libmosquitto libsqlite3 libssl libtomlplusplus; do
  dpkg-deb -f "$out/nemlo-tools_${version}_${arch}.deb" Depends | grep -q "$lib" && fail "nemlo-tools depends on $lib"
  dpkg-deb -f "$out/nemlo-gateway_${version}_${arch}.deb" Depends | grep -q "$lib" || fail "nemlo-gateway does not depend on $lib"
done
# The unit names the installed program and the system's configuration.
unit=$(dpkg-deb --fsys-tarfile "$out/nemlo-gateway_${version}_${arch}.deb" | tar -xO ./usr/lib/systemd/system/nemlo-gateway.service)
grep -qx 'ExecStart=/usr/bin/nemlo-gateway --config /etc/nemlo-gateway.toml' <<<"$unit" ||
  fail "the unit's ExecStart is '$(grep ExecStart= <<<"$unit")'"

# The source tarball holds the tracked files alone, under nemlo-VERSION/.
if git rev-parse --git-dir >/dev/null 2>&1; then
  cmake --build "$build" --target dist >/dev/null
  tarball=$build/nemlo-$version.tar.gz
  [ -f "$tarball" ] || fail "no source tarball $tarball"
  diff -u <(git ls-files | sed "s|^|nemlo-$version/|" | LC_ALL=C sort) \
          <(tar -tzf "$tarball" | grep -v '/$' | LC_ALL=C sort) >&2 ||
    fail "the source tarball holds other files than the tracked ones"
fi

echo "== lintian --pedantic" >&2
# Tags left, each for its reason:
#   maintainer-script-empty          libnemlo1 brings its own empty postinst and
#                                    postrm so that ldconfig runs from the
#                                    trigger alone (CPack would write scripts
#                                    calling it as well)
lintian --pedantic --fail-on error,warning --suppress-tags maintainer-script-empty \
  "${debs[@]}" "${ddebs[@]}" 2> >(grep -v "root privileges" >&2) || status=1
[ "$status" -eq 0 ] || exit "$status"
ls -l "${debs[@]}" "${ddebs[@]}" >&2
[ "$mode" = test ] || exit 0

# ---- reproducible from any path ----------------------------------------------
tests/install/reproducible_test.sh "$out"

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
$sudo "${apt[@]}" "${debs[@]/#/$PWD/}" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
# (The cache is read whole first: grep -q stopping early fails the pipe.)
cache=$(/sbin/ldconfig -p)
grep -q "libnemlo.so.$major " <<<"$cache" ||
  { echo "package: the linker cache does not list libnemlo (the ldconfig trigger did not run)" >&2; exit 1; }
man -w nemlo.3 >/dev/null && man -w nemlo-sim >/dev/null && man -w nemlo-gateway >/dev/null &&
  [ "$(realpath "$(man -w Nemlo_FTDI_Measure)")" = "$(realpath "$(man -w nemlo.3)")" ] ||
  { echo "package: the manual pages are not found by man" >&2; exit 1; }
# The gateway runs with the libraries its package depends on, its unit is
# where systemd looks, and the example configuration passes its check.
/usr/bin/nemlo-gateway --version >/dev/null || { echo "package: nemlo-gateway does not run" >&2; exit 1; }
[ -f /usr/lib/systemd/system/nemlo-gateway.service ] || { echo "package: the gateway's systemd unit is missing" >&2; exit 1; }
/usr/bin/nemlo-gateway --config /usr/share/doc/nemlo-gateway/examples/nemlo-gateway.toml --check-config >/dev/null 2>&1 ||
  { echo "package: the example configuration is refused" >&2; exit 1; }
[ "$(echo $(pkg-config --cflags --libs nemlo))" = "-lnemlo" ] ||
  { echo "package: pkg-config gives '$(pkg-config --cflags --libs nemlo)' for the system's nemlo" >&2; exit 1; }
NEMLO_EXPECTED_VERSION=$version tests/install/consume.sh examples "$work" /usr/bin
# A program built against the installed library asks for libnemlo1 (>= the
# version its newest function came in), not for this exact release.
mkdir -p "$work/shlibdeps/debian"
printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' >"$work/shlibdeps/debian/control"
depends=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "$work/cmake-build/measure-c" 2>/dev/null)
grep -q "libnemlo$major (>= $version)" <<<"$depends" ||
  { echo "package: dpkg-shlibdeps gives '$depends'" >&2; exit 1; }
# The gateway's maintainer scripts: systemd reloads on install, the unit stops
# on remove, purging removes its state.
tests/install/maintainer_scripts_test.sh "$out/nemlo-gateway_${version}_${arch}.deb"
purge
trap - EXIT
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "installed"; then
    echo "package: $p is still installed after the purge" >&2
    exit 1
  fi
done
echo "packages installed, used and purged again" >&2
