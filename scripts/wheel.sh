#!/bin/sh
# Builds the Python package as a wheel that carries the C library:
#
#   scripts/wheel.sh [OUT_DIR]          (default dist/)
#
# The library comes from NEMLO_BUILD_DIR (default build/release, else
# build/default), built first. The wheel is tagged for this platform
# (py3-none-linux_x86_64 here): it holds a native library, so it is never
# pure Python, and it claims no manylinux tag, since the library is built
# against this system's libstdc++. Offline: Debian's python3, its pip,
# setuptools and wheel, nothing from any index.
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-"$repo/dist"}
python=${PYTHON:-/usr/bin/python3}
if [ -n "${NEMLO_BUILD_DIR:-}" ]; then
    build=$NEMLO_BUILD_DIR
elif [ -e "$repo/build/release/src/libnemlo.so.1" ]; then
    build=$repo/build/release
else
    build=$repo/build/default
fi
library=$build/src/libnemlo.so.1
if [ ! -e "$library" ]; then
    echo "wheel.sh: $library is missing: build the library first (cmake --build --preset default)" >&2
    exit 1
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT INT TERM
# A clean copy: no earlier build, egg-info or caches in the wheel.
(cd "$repo/python" && tar --exclude=./build --exclude='*.egg-info' --exclude=__pycache__ --exclude=./src/nemlo/_lib \
    -cf - .) | (cd "$stage" && tar -xf -)
mkdir -p "$stage/src/nemlo/_lib"
cp -L "$library" "$stage/src/nemlo/_lib/libnemlo.so.1"

mkdir -p "$out"
"$python" -m pip wheel --no-index --no-build-isolation --no-deps --quiet --wheel-dir "$out" "$stage"
ls "$out"/nemlo-*.whl
