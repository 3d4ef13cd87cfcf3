#!/usr/bin/env bash
# Builds the examples from a copy outside the source tree against an installed
# Nemlo only, and runs each against a simulated sensor.
#
#   consume.sh EXAMPLES_DIR WORK_DIR BIN_DIR [PREFIX]
#
# With PREFIX, the CMake package and nemlo.pc are looked for there (and the
# library is loaded from PREFIX/LIBDIR, NEMLO_LIBDIR or lib); without it, in
# the system's own places. The CMake example is configured with CMake's
# generator from the environment (CMAKE_GENERATOR).
# BIN_DIR holds the installed nemlo and nemlo-sim. Prints what failed and
# exits 1 on the first failure.
set -euo pipefail
examples=$1 work=$2 bin=$3 prefix=${4:-}

fail() { echo "consume: $*" >&2; exit 1; }

rm -rf "$work/examples" "$work/cmake-build"
cp -r "$examples" "$work/examples"

cmake_args=()
if [ -n "$prefix" ]; then
  cmake_args+=(-DCMAKE_PREFIX_PATH="$prefix")
  libdir=${NEMLO_LIBDIR:-lib}
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  export LD_LIBRARY_PATH=$prefix/$libdir
  # Nothing of the system's own installation may stand in for the prefix.
  export PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
  # A plain nemlo.pc names the system's prefix: read under the root the
  # prefix was staged in (NEMLO_PC_SYSROOT), system directories included.
  if [ -n "${NEMLO_PC_SYSROOT:-}" ]; then
    export PKG_CONFIG_SYSROOT_DIR=$NEMLO_PC_SYSROOT PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
  fi
fi

echo "== pkg-config" >&2
[ "$(pkg-config --modversion nemlo)" = "$NEMLO_EXPECTED_VERSION" ] || fail "pkg-config --modversion: $(pkg-config --modversion nemlo)"
pkg-config --cflags --libs nemlo >&2

echo "== CMake consumer (find_package)" >&2
cmake -S "$work/examples/cmake" -B "$work/cmake-build" "${cmake_args[@]}" >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log" >&2; fail "configuring the CMake example"; }
cmake --build "$work/cmake-build" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "building the CMake example"; }

echo "== Makefile consumer (pkg-config)" >&2
# As a consumer runs it: nothing of a make the tests may run under (dh's
# make test) is passed on, its jobserver and directory messages included.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -C "$work/examples/make" >"$work/make.log" 2>&1 || { cat "$work/make.log" >&2; fail "building the Makefile example"; }

# Whatever the builds read came from the prefix or the system, never from
# the source tree. (A builder's flags may name it to map it away, as
# Debian's -ffile-prefix-map=SOURCE=. does: those mentions do not count.)
if [ -n "${NEMLO_SOURCE_DIR:-}" ]; then
  refs=$(grep -raF "$NEMLO_SOURCE_DIR" "$work/cmake-build" "$work/make.log" "$work/cmake.log" |
         sed -E 's/-f(file|debug|macro)-prefix-map=[^ ";]*//g' | grep -aF "$NEMLO_SOURCE_DIR" | cut -c1-300 | head -n 5) || true
  [ -z "$refs" ] || fail "an example build refers to the source tree $NEMLO_SOURCE_DIR:"$'\n'"$refs"
fi

echo "== against nemlo-sim" >&2
. "$(dirname "$0")/simulator.sh"
trap stop_simulator EXIT
start_simulator "$work" "$bin/nemlo-sim" --value 1234 --hello 21436587A9CBED0F || fail "nemlo-sim did not start"

"$bin/nemlo" "$port" param set 0x10 0x34 0x12 >/dev/null || fail "nemlo param set"
expected_c=$'hello 21 43 8765 CBA9 0FED\n1234\n1234'
expected_cpp=$expected_c$'\nparameter 0x10: 0x1234'
check() {
  local expected=$1; shift
  local actual
  actual=$("$@" "$port" 2) || fail "$* exited $?"
  [ "$actual" = "$expected" ] || fail "$* printed:"$'\n'"$actual"$'\n'"expected:"$'\n'"$expected"
  echo "ok: $*" >&2
}
check "$expected_c" "$work/cmake-build/measure-c"
check "$expected_cpp" "$work/cmake-build/measure-cpp"
check "$expected_c" "$work/examples/make/measure-c"
check "$expected_cpp" "$work/examples/make/measure-cpp"
