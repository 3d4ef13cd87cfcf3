#!/usr/bin/env bash
# Builds Nemlo and runs every test suite: the Linux build, the same suites
# under the address and undefined-behaviour sanitizers and under the thread
# sanitizer, a one-minute run of the fuzzer over every operation, and the
# Windows DLL under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=${NEMLO_JOBS:-$(nproc)}

for preset in default sanitize tsan fuzz; do
  echo "== $preset" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# ---- the default suite as an ordinary user ----------------------------------
# Distribution build machines and most developers are not root, and root
# passes checks an ordinary user meets (a terminal's exclusive flag, file
# modes). Run as root, this builds and tests a copy of the tree that an
# unprivileged user owns, as that user.
if [ "$(id -u)" -eq 0 ] && command -v runuser >/dev/null; then
  echo "== default, as an unprivileged user" >&2
  unprivileged=nemlo-test
  id -u "$unprivileged" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$unprivileged"
  copy=$(mktemp -d /tmp/nemlo-unprivileged.XXXXXX)
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$copy"
  chown -R "$unprivileged": "$copy"
  runuser -u "$unprivileged" -- sh -c \
    'cd "$1" && cmake --preset default >/dev/null && cmake --build --preset default -j "$2" && ctest --preset default -j "$2"' \
    sh "$copy" "$jobs"
  rm -rf "$copy"
fi
# ---- end of the default suite as an ordinary user

# ---- Python package: pytest against the default build (library, nemlo-sim,
# D2XX double), with Debian's interpreter, which setup.sh gives pytest and
# matplotlib (the python3 first on PATH may be another one).
echo "== python" >&2
NEMLO_BUILD_DIR="$PWD/build/default" /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
# ---- end of the Python package

# ---- install and packages ---------------------------------------------------
# (cmake --install and the examples run in ctest above, as install_and_consume)
echo "== packages" >&2
scripts/package.sh --test

if [ -x scripts/windows-tests.sh ]; then
  echo "== windows" >&2
  scripts/windows-tests.sh
fi
