#!/usr/bin/env bash
# Nemlo pulled into a parent project that packs and installs itself:
#   - the parent's CPack settings stay its own (name, generator);
#   - with NEMLO_INSTALL off (a subproject's default) the parent's install
#     still holds libnemlo.so.1, and the installed program starts from it;
#   - with BUILD_SHARED_LIBS=OFF the program links a static nemlo and needs
#     no libnemlo at run time;
# and Nemlo built on its own with BUILD_TESTING=OFF has no tests.
#
#   parent_project_test.sh SOURCE_DIR
#
# The builds use CMake's generator and job count from the environment
# (CMAKE_GENERATOR, CMAKE_BUILD_PARALLEL_LEVEL), as the tests give them.
set -euo pipefail
source=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-parent.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "parent project: $*" >&2; exit 1; }

mkdir -p "$work/app"
cp "$source/examples/c/measure.c" "$work/app/"
cat >"$work/app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(app VERSION 3.4 LANGUAGES C CXX)
include(GNUInstallDirs)
# The parent's CPack comes first here: whatever include(CPack) ran last would
# write CPackConfig.cmake.
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_CONTACT "app@example.org")
include(CPack)
add_subdirectory("$source" nemlo)
add_executable(app measure.c)
target_link_libraries(app PRIVATE Nemlo::nemlo)
set_target_properties(app PROPERTIES INSTALL_RPATH "\\\$ORIGIN/../\${CMAKE_INSTALL_LIBDIR}")
install(TARGETS app)
CMAKE

build() {  # build NAME [CMAKE_ARGS...]
  local name=$1; shift
  cmake -S "$work/app" -B "$work/$name" "$@" >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; fail "configuring ($name)"; }
  cmake --build "$work/$name" >>"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; fail "building ($name)"; }
  cmake --install "$work/$name" --prefix "$work/$name-prefix" >>"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; fail "installing ($name)"; }
}
cpack_value() { sed -n "s/^set(CPACK_$2 \"\\(.*\\)\")\$/\\1/p" "$work/$1/CPackConfig.cmake"; }
runs() {  # the installed program starts (its usage, exit 2), not refused by the loader (127)
  local status=0
  env -u LD_LIBRARY_PATH "$1" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 2 ] || fail "$1 exited $status"
}

build shared
installed=$(cd "$work/shared-prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
case "$installed" in
  *"/libnemlo.so.1 "*) ;;
  *) fail "the parent's install lacks libnemlo.so.1: $installed" ;;
esac
case "$installed" in
  *include/*|*pkgconfig*|*cmake/Nemlo*|*"/libnemlo.so "*) fail "NEMLO_INSTALL is off, yet the development files are installed: $installed" ;;
esac
runs "$work/shared-prefix/bin/app"

# Installing Nemlo's development files as well leaves the parent's CPack as it is.
build full -DNEMLO_INSTALL=ON
for field in PACKAGE_NAME:app GENERATOR:TGZ PACKAGE_VERSION:3.4; do
  [ "$(cpack_value full "${field%%:*}")" = "${field#*:}" ] ||
    fail "CPACK_${field%%:*} is '$(cpack_value full "${field%%:*}")', not the parent's ${field#*:}"
done
[ -f "$work/full-prefix/include/Nemlo.h" ] || fail "NEMLO_INSTALL=ON installed no headers"

build static -DBUILD_SHARED_LIBS=OFF
[ -f "$work/static/nemlo/src/libnemlo.a" ] || fail "BUILD_SHARED_LIBS=OFF built no static libnemlo.a"
if readelf -d "$work/static/app" | grep -q 'NEEDED.*libnemlo'; then fail "the static build's program needs libnemlo.so"; fi
if find "$work/static-prefix" -name 'libnemlo*' | grep -q .; then fail "the static build installs a libnemlo"; fi
runs "$work/static-prefix/bin/app"

# Nemlo on its own: BUILD_TESTING=OFF leaves the test suites out.
cmake -S "$source" -B "$work/top" -DBUILD_TESTING=OFF -DNEMLO_BUILD_BENCH=OFF -DNEMLO_BUILD_DOCS=OFF \
  >"$work/top.log" 2>&1 || { cat "$work/top.log" >&2; fail "configuring Nemlo with BUILD_TESTING=OFF"; }
[ "$(ctest --test-dir "$work/top" -N | sed -n 's/^Total Tests: //p')" = 0 ] || fail "BUILD_TESTING=OFF still has tests"
echo "parent project: its own CPack, the runtime in its install, static with BUILD_SHARED_LIBS=OFF; BUILD_TESTING=OFF honoured" >&2
