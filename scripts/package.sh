#!/usr/bin/env bash
# Builds the Debian packages libnemlo1, libnemlo-dev, nemlo-tools and
# nemlo-gateway (and their -dbgsym packages) into build/packages as a
# distribution builds them: debian/ for dh, dpkg-buildpackage -us -uc -b from
# the source tarball (cmake --build BUILD --target dist: the tracked files of
# the commit checked out), as an ordinary user (run as root, as the user
# nemlo-test, made if missing). Each package is checked with lintian
# --pedantic on the .changes (overrides in debian/*.lintian-overrides, each
# with its reason), its control fields and its file list compared with
# tests/install/deb-PACKAGE.txt.
#
#   scripts/package.sh          build with nocheck and check the packages
#   scripts/package.sh --test   build with the tests first (as dh runs them),
#                               then with nocheck from another path, with
#                               umask 0002 instead of 0022 and at a later
#                               time, and compare the bytes; install the
#                               packages with apt-get (as root, or through
#                               sudo), build the examples against the
#                               system's files, run them against nemlo-sim,
#                               check the maintainer scripts, remove and
#                               purge the packages
#
# NEMLO_JOBS sets the jobs of each build (parallel=N; default: the cores up
# to 4).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=build
case "${1:-}" in
  "") ;;
  --test) mode=test ;;
  *) echo "usage: scripts/package.sh [--test]" >&2; exit 2 ;;
esac
git rev-parse --git-dir >/dev/null 2>&1 ||
  { echo "package: not a git checkout (the source tarball holds the commit checked out)" >&2; exit 1; }

# (build/packages holds the Windows SDK zip as well: only this script's
# own files are replaced.)
out=build/packages
mkdir -p "$out"
rm -rf "$out/dist" "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo "$out"/build-*.log
jobs=${NEMLO_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
status=0
fail() { echo "package: $*" >&2; status=1; }

# ---- the source tarball ------------------------------------------------------
cmake -S . -B "$out/dist" -DBUILD_TESTING=OFF -DNEMLO_BUILD_TOOLS=OFF -DNEMLO_BUILD_DOCS=OFF \
  >"$out/dist.log" 2>&1 || { cat "$out/dist.log" >&2; exit 1; }
cmake --build "$out/dist" --target dist >>"$out/dist.log" 2>&1 || { cat "$out/dist.log" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/dist/CMakeCache.txt")
tarball=$out/dist/nemlo-$version.tar.gz
diff -u <(git ls-files | sed "s|^|nemlo-$version/|" | LC_ALL=C sort) \
        <(tar -tzf "$tarball" | grep -v '/$' | LC_ALL=C sort) >&2 ||
  fail "the source tarball holds other files than the tracked ones"
debian_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ "${debian_version%-*}" = "$version" ] ||
  { echo "package: debian/changelog is at $debian_version, the project at $version" >&2; exit 1; }
major=${version%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
# The packages debian/control lists, each with a -dbgsym package where it
# holds a program or a shared library.
mapfile -t packages < <(sed -n 's/^Package: *//p' debian/control)

# ---- the builds, as an ordinary user -----------------------------------------
builder=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  builder=nemlo-test
  id -u "$builder" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$builder"
fi
as_builder() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$builder" -- "$@"; else "$@"; fi
}
work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-packages.XXXXXX")
chmod 755 "$work"
cleanup_work() { rm -rf "$work"; }
trap cleanup_work EXIT
cp "$tarball" "$work/"
[ "$(id -u)" -ne 0 ] || chown "$builder": "$work"

# build DIR UMASK DEB_BUILD_OPTIONS: unpacks the tarball in DIR with that
# umask and builds there; the packages land in DIR, the log in DIR.log.
build() {
  local dir=$1 mask=$2 options=$3
  echo "== dpkg-buildpackage in $dir (umask $mask, DEB_BUILD_OPTIONS='$options')" >&2
  as_builder sh -c 'umask "$2" && mkdir -p "$1" && cd "$1" && tar -xzf "$4" &&
                    cd "nemlo-$5" && DEB_BUILD_OPTIONS="$3" dpkg-buildpackage -us -uc -b' \
    sh "$dir" "$mask" "$options" "$work/nemlo-$version.tar.gz" "$version" >"$dir.log" 2>&1 || {
    cp "$dir.log" "$out/build-$(basename "$dir").log"
    tail -n 200 "$dir.log" >&2
    echo "package: dpkg-buildpackage failed in $dir (umask $mask, $options; log: $out/build-$(basename "$dir").log)" >&2
    exit 1
  }
  cp "$dir.log" "$out/build-$(basename "$dir").log"
}

if [ "$mode" = test ]; then
  # The tests as dh_auto_test runs them; then the build to compare with,
  # from a longer path, another umask, and (being later) another time.
  first=$work/first
  build "$first" 0022 "parallel=$jobs"
  grep -qE '^100% tests passed|tests passed, 0 tests failed' "$first.log" ||
    { tail -n 100 "$first.log" >&2; echo "package: the build with the tests ran none" >&2; exit 1; }
  second=$work/b/a/much/longer/path/to/another/second
  as_builder mkdir -p "$(dirname "$second")"
  build "$second" 0002 "nocheck parallel=$jobs"
  for deb in "$first"/*.deb; do
    other=$second/$(basename "$deb")
    if [ ! -f "$other" ]; then
      fail "$(basename "$deb") was not built the second time"
    elif ! cmp -s "$deb" "$other"; then
      fail "$(basename "$deb") differs between the two builds"
      mkdir -p "$work/x" "$work/y"
      dpkg-deb -R "$deb" "$work/x" && dpkg-deb -R "$other" "$work/y" && diff -r "$work/x" "$work/y" >&2 || true
      rm -rf "$work/x" "$work/y"
    fi
  done
  [ "$status" -ne 0 ] ||
    echo "reproducible: $(ls "$first"/*.deb | wc -l) packages identical from two paths, umasks and times" >&2
  built=$first
else
  built=$work/first
  build "$built" 0022 "nocheck parallel=$jobs"
fi
cp "$built"/*.deb "$built"/*.changes "$built"/*.buildinfo "$out/"

# ---- the packages ----------------------------------------------------------------
debs=() debug_packages=()
for p in "${packages[@]}"; do
  deb=$out/${p}_${debian_version}_${arch}.deb
  [ -f "$deb" ] || { echo "package: $deb was not built" >&2; exit 1; }
  if dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -qE '^\./usr/(s?bin/|lib/.*\.so\.)'; then
    debug_packages+=("$p-dbgsym")
  fi
done
# Nothing built besides.
diff -u <(printf '%s\n' "${packages[@]}" "${debug_packages[@]}" | LC_ALL=C sort) \
        <(cd "$out" && ls *.deb | sed 's/_.*//' | LC_ALL=C sort) >&2 || fail "other packages were built than debian/control lists"
for p in "${packages[@]}" "${debug_packages[@]}"; do
  deb=$out/${p}_${debian_version}_${arch}.deb
  [ -f "$deb" ] || { echo "package: $deb was not built" >&2; exit 1; }
  debs+=("$deb")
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
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Source)" = nemlo ] || fail "$p: Source is '$(field Source)'"
  # The library and its development files install beside those of another
  # architecture.
  case $p in
    libnemlo$major|libnemlo-dev|libnemlo$major-dbgsym)
      [ "$(field Multi-Arch)" = same ] || fail "$p: Multi-Arch is '$(field Multi-Arch)', not same" ;;
  esac
  # No build path in any shipped byte (the debug files included).
  tree=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-deb.XXXXXX")
  dpkg-deb -x "$deb" "$tree"
  if grep -rlaF "$built" "$tree" >/dev/null; then
    fail "$p ships the build path $built in $(grep -rlaF "$built" "$tree" | sed "s|^$tree||" | tr '\n' ' ')"
  fi
  # The programs carry CLI11's notice.
  case $p in
    nemlo-tools|nemlo-gateway)
      grep -qx 'Files: packaging/licenses/CLI11.txt' "$tree/usr/share/doc/$p/copyright" ||
        fail "$p: CLI11's licence is not in its copyright file" ;;
  esac
  # Each maintainer script there is does something.
  control=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-control.XXXXXX")
  dpkg-deb -e "$deb" "$control"
  for script in preinst postinst prerm postrm; do
    [ ! -f "$control/$script" ] || grep -qvE '^(#.*|set -e|[[:space:]]*)$' "$control/$script" ||
      fail "$p: its $script does nothing"
  done
  rm -rf "$tree" "$control"
done

# The version policy: dependents ask for >= the release that brought what
# they use, from the symbols file (which the abi_debian_symbols test holds to
# the library) or the shlibs file.
control=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-control.XXXXXX")
dpkg-deb -e "$out/libnemlo${major}_${debian_version}_${arch}.deb" "$control"
diff -u <(grep -v '^#' debian/libnemlo$major.symbols) <(grep -v '^#' "$control/symbols") >&2 ||
  fail "libnemlo$major carries another symbols file than debian/libnemlo$major.symbols"
[ "$(cat "$control/shlibs")" = "libnemlo $major libnemlo$major (>= $version)" ] ||
  fail "the shlibs file is '$(cat "$control/shlibs")'"
[ ! -e "$control/postinst" ] && [ ! -e "$control/postrm" ] ||
  fail "libnemlo$major has maintainer scripts (ldconfig runs from its trigger)"
rm -rf "$control"
depends() { dpkg-deb -f "$out/${1}_${debian_version}_${arch}.deb" Depends; }
# The tools carry the library's code themselves; the gateway links libnemlo
# and alone brings the gateway's libraries.
grep -q "libnemlo" <<<"$(depends nemlo-tools)" && fail "nemlo-tools depends on libnemlo: $(depends nemlo-tools)"
grep -q "libnemlo$major (>= $version)" <<<"$(depends nemlo-gateway)" ||
  fail "nemlo-gateway's Depends lack libnemlo$major (>= $version): $(depends nemlo-gateway)"
for lib in libmosquitto libsqlite3 libssl libtomlplusplus; do
  depends nemlo-tools | grep -q "$lib" && fail "nemlo-tools depends on $lib"
  depends nemlo-gateway | grep -q "$lib" || fail "nemlo-gateway does not depend on $lib"
done
# The unit names the installed program and the system's configuration.
unit=$(dpkg-deb --fsys-tarfile "$out/nemlo-gateway_${debian_version}_${arch}.deb" |
       tar -xO ./lib/systemd/system/nemlo-gateway.service)
grep -qx 'ExecStart=/usr/bin/nemlo-gateway --config /etc/nemlo-gateway.toml' <<<"$unit" ||
  fail "the unit's ExecStart is '$(grep ExecStart= <<<"$unit")'"

echo "== lintian --pedantic" >&2
lintian --pedantic --fail-on error,warning,info "$out/nemlo_${debian_version}_${arch}.changes" \
  2> >(grep -v "root privileges" >&2) || fail "lintian"
[ "$status" -eq 0 ] || exit "$status"
ls -l "${debs[@]}" >&2
[ "$mode" = test ] || exit 0

# ---- installed from the packages ---------------------------------------------
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# known PACKAGE: dpkg has it in any state but forgotten (installed, or
# its configuration files left).
known() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "${state:0:2}" != un ]
}
for p in "${packages[@]}"; do
  if known "$p"; then
    echo "package: $p is installed already; not testing over it" >&2
    exit 1
  fi
done
use=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-use.XXXXXX")
purge() {
  $sudo dpkg -P "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$use" "$work"
}
trap purge EXIT
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends)
installed_debs=()
for p in "${packages[@]}"; do installed_debs+=("$PWD/$out/${p}_${debian_version}_${arch}.deb"); done
$sudo "${apt[@]}" "${installed_debs[@]}" >"$use/apt.log" 2>&1 || { cat "$use/apt.log" >&2; exit 1; }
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
[ -f /lib/systemd/system/nemlo-gateway.service ] || { echo "package: the gateway's systemd unit is missing" >&2; exit 1; }
/usr/bin/nemlo-gateway --config /usr/share/doc/nemlo-gateway/examples/nemlo-gateway.toml --check-config >/dev/null 2>&1 ||
  { echo "package: the example configuration is refused" >&2; exit 1; }
[ "$(echo $(pkg-config --cflags --libs nemlo))" = "-lnemlo" ] ||
  { echo "package: pkg-config gives '$(pkg-config --cflags --libs nemlo)' for the system's nemlo" >&2; exit 1; }
NEMLO_EXPECTED_VERSION=$version tests/install/consume.sh examples "$use" /usr/bin
# A program built against the installed library asks for libnemlo1 (>= the
# version its newest function came in), not for this exact release.
mkdir -p "$use/shlibdeps/debian"
printf 'Source: consumer\n\nPackage: consumer\nArchitecture: any\n' >"$use/shlibdeps/debian/control"
shlibdeps=$(cd "$use/shlibdeps" && dpkg-shlibdeps -O "$use/cmake-build/measure-c" 2>/dev/null)
grep -q "libnemlo$major (>= $version)" <<<"$shlibdeps" ||
  { echo "package: dpkg-shlibdeps gives '$shlibdeps'" >&2; exit 1; }
# Removed, a package without a postrm (the library's, the tools') leaves
# nothing behind, not even a configuration state.
$sudo dpkg -r "${packages[@]}" >"$use/dpkg.log" 2>&1 || { cat "$use/dpkg.log" >&2; exit 1; }
for p in "${packages[@]}"; do
  dpkg-deb -I "$out/${p}_${debian_version}_${arch}.deb" postrm >/dev/null 2>&1 && continue
  if known "$p"; then
    echo "package: $p is left as '$(dpkg-query -W -f='${db:Status-Abbrev}' "$p")' after removal" >&2
    exit 1
  fi
done
# The gateway's maintainer scripts: systemd reloads on install, the unit
# stops on remove, purging removes its state.
$sudo "${apt[@]}" "$PWD/$out/libnemlo${major}_${debian_version}_${arch}.deb" >"$use/apt.log" 2>&1 ||
  { cat "$use/apt.log" >&2; exit 1; }
tests/install/maintainer_scripts_test.sh "$out/nemlo-gateway_${debian_version}_${arch}.deb"
purge
trap - EXIT
for p in "${packages[@]}"; do
  if known "$p"; then
    echo "package: $p is still known to dpkg after the purge" >&2
    exit 1
  fi
done
echo "packages installed, used, removed and purged again" >&2
