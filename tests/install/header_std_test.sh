#!/usr/bin/env bash
# nemlo.hpp below C++17 stops at its one message (not a page of errors about
# std::optional), compiles from C++17 on, and the exported Nemlo::nemlo asks
# no C++ standard of anyone (a C program links it as well).
#   header_std_test.sh CXX_COMPILER INCLUDE_DIR BUILD_DIR
set -euo pipefail
cxx=$1 include=$2 build=$3
fail() { echo "header: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-header.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo '#include <nemlo.hpp>' >"$work/use.cpp"

for std in c++11 c++14; do
  if "$cxx" -std=$std -fsyntax-only -I"$include" "$work/use.cpp" 2>"$work/errors"; then
    fail "nemlo.hpp compiles with -std=$std"
  fi
  grep -m1 'error:' "$work/errors" | grep -q 'nemlo.hpp needs C++17 or later' ||
    { cat "$work/errors" >&2; fail "-std=$std: the first error is not the header's own message"; }
  # The message, then the compiler's stop: no error from the header's body.
  if grep 'error:' "$work/errors" | grep -v 'needs C++17' | grep -q .; then
    cat "$work/errors" >&2; fail "-std=$std: errors beyond the header's message"
  fi
done
for std in c++17 c++20; do
  "$cxx" -std=$std -fsyntax-only -Wall -Wextra -Wundef -Werror -I"$include" "$work/use.cpp" ||
    fail "nemlo.hpp does not compile with -std=$std"
done

targets=$(find "$build/CMakeFiles/Export" -name NemloTargets.cmake | head -n1)
[ -n "$targets" ] || fail "no exported NemloTargets.cmake under $build"
if grep -q 'INTERFACE_COMPILE_FEATURES\|CXX_STANDARD' "$targets"; then
  fail "Nemlo::nemlo carries a language standard: $(grep 'INTERFACE_COMPILE_FEATURES\|CXX_STANDARD' "$targets")"
fi
echo "header: one message below C++17; Nemlo::nemlo asks no standard" >&2
