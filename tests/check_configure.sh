#!/usr/bin/env bash
# The configure step builds every part asked for or stops naming what is
# missing: each refused combination fails with its reason, a build of the
# library alone lists what it configured, and a build without the tests
# looks for none of the test tools. The generator is CMake's own choice
# (CMAKE_GENERATOR in the environment: the test gives it this build's).
#   check_configure.sh CMAKE SOURCE_DIR WORK_DIR
set -euo pipefail
cmake=$1 source=$2 work=$3
status=0

# expect_refusal "what it must say" -DOPTION=VALUE...
expect_refusal() {
  local says=$1
  shift
  rm -rf "$work"
  if "$cmake" -S "$source" -B "$work" "$@" >"$work.log" 2>&1; then
    echo "configured with $*, which it cannot build" >&2
    status=1
  elif ! tr -s ' \n' ' ' <"$work.log" | grep -qF -- "$says"; then
    echo "refused $* without saying: $says" >&2
    cat "$work.log" >&2
    status=1
  fi
}

expect_refusal "NEMLO_BUILD_TESTS is on, but the test suites run nemlo and nemlo-sim" -DNEMLO_BUILD_TOOLS=OFF
expect_refusal "NEMLO_BUILD_BENCH is on, but the benchmarks drive the USB family through the D2XX test double" \
  -DNEMLO_BUILD_TESTS=OFF -DNEMLO_BUILD_BENCH=ON
expect_refusal "NEMLO_BUILD_GATEWAY is on, but nemlo-gateway is one of the tools" \
  -DNEMLO_BUILD_TESTS=OFF -DNEMLO_BUILD_TOOLS=OFF -DNEMLO_BUILD_GATEWAY=ON
expect_refusal "NEMLO_TEST_INSTALL is on, but there is nothing to install (NEMLO_INSTALL is off)" -DNEMLO_INSTALL=OFF
expect_refusal "NEMLO_TEST_INSTALL is on, but the examples cannot link a sanitized library" \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address"
expect_refusal "NEMLO_TEST_INSTALL is on, but the installed files it checks include the tools and the manual pages" \
  -DNEMLO_BUILD_DOCS=OFF
# A test tool missing is named with its package.
expect_refusal "the tests need what is not found here: python3 (python3), mosquitto (mosquitto)" \
  -DNEMLO_MOSQUITTO=/nonexistent/mosquitto -DNEMLO_TEST_PYTHON=/nonexistent/python3

# Without the tests, whether by BUILD_TESTING=OFF or by a Debian build's
# nocheck, no test tool is needed: every part but the tests is configured.
missing_tools=(-DNEMLO_MOSQUITTO=/nonexistent/mosquitto -DNEMLO_TEST_PYTHON=/nonexistent/python3
               -DNEMLO_TEST_MAN=/nonexistent/man -DNEMLO_TEST_MAKE=/nonexistent/make -DGTest_DIR=/nonexistent)
for how in "-DBUILD_TESTING=OFF" "DEB_BUILD_OPTIONS=nocheck parallel=3"; do
  rm -rf "$work"
  case $how in
    -D*) run=("$cmake" "$how") ;;
    *) run=(env "$how" "$cmake") ;;
  esac
  if ! "${run[@]}" -S "$source" -B "$work" -DNEMLO_LIST_PARTS=ON "${missing_tools[@]}" >"$work.log" 2>&1; then
    echo "without the tests ($how), the configure step still needed a test tool:" >&2
    cat "$work.log" >&2
    status=1
  elif ! grep -q -- "-- Nemlo parts: library tools gateway docs install$" "$work.log" ||
       ! grep -q -- "-- Nemlo test suites: none$" "$work.log"; then
    echo "without the tests ($how), it configured other parts:" >&2
    grep -- "-- Nemlo" "$work.log" >&2 || true
    status=1
  fi
done

rm -rf "$work"
if ! "$cmake" -S "$source" -B "$work" -DNEMLO_BUILD_TESTS=OFF -DNEMLO_BUILD_TOOLS=OFF -DNEMLO_BUILD_DOCS=OFF \
     -DNEMLO_LIST_PARTS=ON >"$work.log" 2>&1; then
  echo "the library alone did not configure" >&2
  cat "$work.log" >&2
  status=1
elif ! grep -q -- "-- Nemlo parts: library install$" "$work.log" || ! grep -q -- "-- Nemlo test suites: none$" "$work.log"; then
  echo "the library alone listed other parts:" >&2
  grep -- "-- Nemlo" "$work.log" >&2 || true
  status=1
fi
rm -rf "$work" "$work.log"
exit "$status"
