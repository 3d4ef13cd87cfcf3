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
