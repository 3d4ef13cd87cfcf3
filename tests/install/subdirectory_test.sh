#!/usr/bin/env bash
# Nemlo added to another project with add_subdirectory: Nemlo::nemlo (and the
# plain nemlo) carry the include directory, only the library is built, no
# warning is made an error, and the examples built so run against nemlo-sim.
#
#   subdirectory_test.sh SOURCE_DIR NEMLO_SIM
#
# The build uses CMake's generator and job count from the environment
# (CMAKE_GENERATOR, CMAKE_BUILD_PARALLEL_LEVEL), as the tests give them.
set -euo pipefail
source=$1 sim=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-subdirectory.XXXXXX")
. "$(dirname "$0")/simulator.sh"
cleanup() {
  stop_simulator
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "subdirectory: $*" >&2; exit 1; }

mkdir -p "$work/app"
cp -r "$source/examples/c" "$source/examples/cpp" "$work/app/"
cat >"$work/app/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(app C CXX)
add_subdirectory("$source" nemlo)
add_executable(measure-c c/measure.c)
target_link_libraries(measure-c PRIVATE Nemlo::nemlo)
# The plain target name works as well, and the headers take an application's
# strict warnings.
add_executable(measure-cpp cpp/measure.cpp)
target_link_libraries(measure-cpp PRIVATE nemlo)
set_target_properties(measure-cpp PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)
target_compile_options(measure-cpp PRIVATE -Wall -Wextra -Wpedantic -Wold-style-cast -Wconversion -Werror)
CMAKE
cmake -S "$work/app" -B "$work/build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "configure"; }
cmake --build "$work/build" >>"$work/log" 2>&1 || { cat "$work/log" >&2; fail "build"; }

# (Ninja's help lists "name: phony", Make's "... name".)
targets=$(cmake --build "$work/build" --target help | sed -n -e 's/^\.\.\. \([^ ]*\).*/\1/p' -e 's/^\([^ :]*\):.*/\1/p')
for unwanted in nemlo_tool nemlo-sim nemlo_bench codec_test nemlo_man_pages; do
  if grep -qx "$unwanted" <<<"$targets"; then fail "the consumer's build has the target $unwanted"; fi
done
# -Werror only where the application asked for it, never on the library
# (the flag itself: -Werror=format-security and the like are the builder's).
if grep -E -- '(^|[ "])-Werror([ "]|$)' "$work/build/compile_commands.json" | grep -qF "$source/src/"; then
  fail "the library is compiled with -Werror in a consumer's build"
fi
grep -qF "$source/src/serial/serial_link.cpp" "$work/build/compile_commands.json" || fail "the library was not built here"

start_simulator "$work" "$sim" --value 4321 --hello 21436587A9CBED0F || fail "nemlo-sim did not start"
[ "$("$work/build/measure-c" "$port" 1)" = $'hello 21 43 8765 CBA9 0FED\n4321' ] || fail "measure-c printed otherwise"
"$work/build/measure-cpp" "$port" 1 >/dev/null || fail "measure-cpp failed"
echo "add_subdirectory: library only, no -Werror, examples run" >&2
