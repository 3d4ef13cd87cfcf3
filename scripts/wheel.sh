#!/bin/sh
# Builds the Python package as a wheel that carries the C library:
#
#   scripts/wheel.sh [OUT_DIR]          (default dist/)
#
# The library comes from an optimised build: NEMLO_BUILD_DIR if given (a
# Release, RelWithDebInfo or MinSizeRel build without sanitizers; any other
# is refused), else build/wheel, configured here from the release preset
# for the library alone (with Debian's hardening flags, where
# dpkg-buildflags is) and built first. It goes into the wheel stripped.
#
# The wheel is a platform one (it holds a native library, so it is never
# pure Python): py3-none-manylinux_2_N_x86_64, where 2.N is the newest
# glibc symbol version the library asks for, read from its dynamic symbols,
# so pip on a system with an older glibc refuses it. SOURCE_DATE_EPOCH (the
# time of the last commit, unless given) dates every file in it: the same
# commit gives the same bytes. Offline: Debian's python3, its pip,
# setuptools and wheel, nothing from any index.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$repo/dist"}
python=${PYTHON:-/usr/bin/python3}
fail() { echo "wheel.sh: $*" >&2; exit 1; }

if [ -n "${NEMLO_BUILD_DIR:-}" ]; then
    build=$NEMLO_BUILD_DIR
    cache=$build/CMakeCache.txt
    [ -f "$cache" ] || fail "$build is no CMake build (no CMakeCache.txt)"
    type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$cache")
    case $type in
        Release | RelWithDebInfo | MinSizeRel) ;;
        *) fail "$build is a '${type:-no type}' build: a wheel carries an optimised library (cmake --preset release)" ;;
    esac
    if grep -q '^CMAKE_C\(XX\)\{0,1\}_FLAGS:[A-Z]*=.*-fsanitize' "$cache"; then
        fail "$build is built with sanitizers: a wheel carries a library any program can load"
    fi
else
    build=$repo/build/wheel
    # Debian's build flags, hardening included, where dpkg-buildflags is.
    if command -v dpkg-buildflags >/dev/null; then
        eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
        CFLAGS="$CFLAGS $CPPFLAGS" CXXFLAGS="$CXXFLAGS $CPPFLAGS"
        export CFLAGS CXXFLAGS LDFLAGS
    fi
    cmake --preset release -B "$build" --fresh -DNEMLO_BUILD_TESTS=OFF -DNEMLO_BUILD_TOOLS=OFF -DNEMLO_BUILD_BENCH=OFF \
        -DNEMLO_BUILD_DOCS=OFF -DNEMLO_LIST_PARTS=OFF >/dev/null || fail "configuring $build"
    cmake --build "$build" --target nemlo >/dev/null || fail "building the library in $build"
fi
library=$build/src/libnemlo.so.1
[ -e "$library" ] || fail "$library is missing: build the library first (cmake --build --preset release)"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct 2>/dev/null) ||
        fail "not a git checkout: set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT INT TERM
# A clean copy: no earlier build, egg-info or caches in the wheel.
(cd "$repo/python" && tar --exclude=./build --exclude='*.egg-info' --exclude=__pycache__ --exclude=./src/nemlo/_lib \
    -cf - .) | (cd "$stage" && tar -xf -)
mkdir -p "$stage/src/nemlo/_lib"
strip --strip-unneeded -o "$stage/src/nemlo/_lib/libnemlo.so.1" "$(readlink -f "$library")"
chmod 0644 "$stage/src/nemlo/_lib/libnemlo.so.1"

# The newest GLIBC_2.N among the library's versioned symbols: the oldest
# glibc that can load it.
glibc=$(objdump -T "$stage/src/nemlo/_lib/libnemlo.so.1" | grep -o 'GLIBC_2\.[0-9]*' | sed 's/^GLIBC_//' |
        sort -t. -k2,2n | tail -n 1)
case $glibc in
    2.[0-9]*) ;;
    *) fail "no glibc symbol version found in $library" ;;
esac
machine=$(uname -m)
NEMLO_WHEEL_PLATFORM="manylinux_2_${glibc#2.}_$machine"
export NEMLO_WHEEL_PLATFORM

mkdir -p "$out"
"$python" -m pip wheel --no-index --no-build-isolation --no-deps --quiet --wheel-dir "$out" "$stage"
ls "$out"/nemlo-*-"$NEMLO_WHEEL_PLATFORM".whl
