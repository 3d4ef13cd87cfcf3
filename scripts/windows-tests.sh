#!/usr/bin/env bash
# Cross-builds Nemlo.dll for 64-bit and 32-bit Windows and runs their tests
# on both: the checks of the built files (export table, imports, version
# record) and, under Wine (64-bit Wine for x64, the 32-bit loader in a
# 32-bit prefix for x86), the platform-independent suites, the DLL's own
# tests, the serial family over a Wine COM port, the USB family through
# the D2XX double (as ftd2xx.dll) and nemlo.exe against nemlo-sim on a COM
# port; then packs the SDK zip of both (with nemlo.exe and its manual)
# (build/packages/nemlo-VERSION-windows-sdk.zip) and checks it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-windows.sh
[ -x scripts/setup.sh ] && scripts/setup.sh
jobs=${NEMLO_JOBS:-$(nproc)}

# nemlo-sim runs on the build machine and serves the Wine tests' COM port.
echo "== windows: nemlo-sim for the build machine" >&2
cmake -S . -B build/windows-host -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEMLO_BUILD_TESTS=OFF \
  -DNEMLO_BUILD_BENCH=OFF >/dev/null
cmake --build build/windows-host --target nemlo-sim -j "$jobs"

for preset in windows-x64 windows-x86; do
  echo "== $preset" >&2
  cmake --preset "$preset" >/dev/null
  # The build runs GoogleTest's discovery under Wine (the first time, this
  # makes the build's Wine prefix).
  timeout 900 cmake --build --preset "$preset" -j "$jobs"
  timeout 600 ctest --preset "$preset" -j "$jobs"
done

# The SDK zip of both builds, its listing, import libraries and clients.
echo "== windows: SDK zip" >&2
zip_file=$(scripts/windows-sdk.sh build/windows-x64 build/windows-x86 build/packages)
tests/windows/check_sdk.sh --zip "$zip_file" --source . \
  --x64-build build/windows-x64 --x86-build build/windows-x86 --wine-run cmake/wine-run.sh

# The Wine tests keep a wineserver (and Wine's system processes) up between
# programs; nothing needs them now.
for preset in windows-x64 windows-x86; do
  WINEPREFIX="$PWD/build/$preset/wineprefix" wineserver -k 2>/dev/null || true
done
