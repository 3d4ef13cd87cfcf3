#!/usr/bin/env bash
# Checks the Windows SDK zip made by scripts/windows-sdk.sh:
#   check_sdk.sh --zip ZIP --source SOURCE_DIR --x64-build DIR --x86-build DIR
#                [--wine-run WINE_RUN]
#   - its listing is exactly the expected one (one top folder, x64/ and x86/
#     each with Nemlo.dll, libNemlo.dll.a, Nemlo.lib, Nemlo.def and
#     nemlo.exe, every header of include/, LICENSE, CHANGELOG.md, README.txt,
#     nemlo.txt);
#     plus lib/cmake/Nemlo/ and THIRD-PARTY-LICENSES.txt; the debug zip
#     beside it holds x64/ and x86/Nemlo.dll.debug;
#   - the DLLs are the builds' own stripped of their symbols, which are in
#     the debug zip and named by each DLL's .gnu_debuglink, for the right
#     machine; headers, licence, changelog and export lists are the source's;
#     the third-party notices name winpthreads and CLI11; nemlo.exe is each
#     build's own, stripped, for the right machine, and (with --wine-run)
#     says its version and the library's; nemlo.txt is nemlo's manual in
#     Windows lines;
#   - a MinGW project finds the SDK with find_package(Nemlo 1.2) and links
#     Nemlo::nemlo on both architectures;
#   - both Nemlo.lib are COFF import libraries (short import members) for
#     all the exports and nothing else: on x64 under the plain names, on x86
#     as __stdcall symbols _Name@n with import name type "undecorate" (the
#     DLL's plain name); both libNemlo.dll.a define the same __imp_ symbols;
#   - a C client (sdk_client.c), built by clang for the MSVC targets with the
#     zip's headers and linked by lld-link against the zip's Nemlo.lib
#     alone, imports exactly the 30 functions from Nemlo.dll under their
#     plain names, and (with --wine-run) runs under Wine beside the zip's
#     Nemlo.dll: a 32-bit prefix for x86, the x64 build's prefix for x64.
set -euo pipefail

zip="" source="" x64_build="" x86_build="" wine_run=""
while [ $# -gt 0 ]; do
  case $1 in
    --zip) zip=$2; shift 2 ;;
    --source) source=$2; shift 2 ;;
    --x64-build) x64_build=$2; shift 2 ;;
    --x86-build) x86_build=$2; shift 2 ;;
    --wine-run) wine_run=$2; shift 2 ;;
    *) echo "check_sdk.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -f "$zip" ] && [ -d "$source" ] && [ -d "$x64_build" ] && [ -d "$x86_build" ] || {
  echo "check_sdk.sh: missing arguments" >&2; exit 2; }
# Wine takes only absolute prefixes.
x64_build=$(cd "$x64_build" && pwd)
x86_build=$(cd "$x86_build" && pwd)

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# same WHAT ACTUAL EXPECTED: two newline-separated lists, compared sorted.
same() {
  local diff_text
  if ! diff_text=$(diff <(LC_ALL=C sort <<<"$2") <(LC_ALL=C sort <<<"$3")); then
    fail "$1 differ (< actual, > expected):"$'\n'"$diff_text"
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

name=$(basename "$zip" .zip)
version=${name#nemlo-}
version=${version%-windows-sdk}
cache_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$x64_build/CMakeCache.txt")
[ "$version" = "$cache_version" ] || fail "the zip is named for version '$version', the build is $cache_version"

# ---- The listing ---------------------------------------------------------
headers=$(cd "$source/include" && ls -1 -- *.h *.hpp 2>/dev/null || true)
expected=$(
  for file in LICENSE CHANGELOG.md README.txt nemlo.txt THIRD-PARTY-LICENSES.txt lib/cmake/Nemlo/NemloConfig.cmake \
              lib/cmake/Nemlo/NemloConfigVersion.cmake; do echo "$name/$file"; done
  for header in $headers; do echo "$name/include/$header"; done
  for arch in x64 x86; do
    for file in Nemlo.dll libNemlo.dll.a Nemlo.lib Nemlo.def nemlo.exe; do echo "$name/$arch/$file"; done
  done
)
same "the zip's entries" "$(unzip -Z1 "$zip")" "$expected"
debug_zip=${zip%.zip}-debug.zip
[ -f "$debug_zip" ] || fail "no debug zip $debug_zip"
same "the debug zip's entries" "$(unzip -Z1 "$debug_zip" 2>/dev/null)" \
  "$(printf '%s\n' "$name/x64/Nemlo.dll.debug" "$name/x86/Nemlo.dll.debug")"

unzip -q "$zip" -d "$work"
sdk=$work/$name
unzip -q "$debug_zip" -d "$work/debug"
grep -q winpthreads "$sdk/THIRD-PARTY-LICENSES.txt" || fail "THIRD-PARTY-LICENSES.txt does not name winpthreads"
grep -q CLI11 "$sdk/THIRD-PARTY-LICENSES.txt" || fail "THIRD-PARTY-LICENSES.txt does not name CLI11"
grep -q "^NAME"$'\r'"\$" "$sdk/nemlo.txt" && grep -q "^       nemlo - " "$sdk/nemlo.txt" ||
  fail "nemlo.txt is not nemlo's manual"
[ "$(grep -vc $'\r$' "$sdk/nemlo.txt")" = 0 ] || fail "nemlo.txt has lines without CR"

# ---- Files from the source and the builds ----------------------------------
for file in LICENSE CHANGELOG.md $(sed 's|^|include/|' <<<"$headers"); do
  cmp -s "$source/$file" "$sdk/$file" || fail "$file is not the source's"
done
cmp -s "$source/src/abi/nemlo.def" "$sdk/x86/Nemlo.def" || fail "x86/Nemlo.def is not src/abi/nemlo.def"
cmp -s "$x64_build/src/nemlo.def" "$sdk/x64/Nemlo.def" || fail "x64/Nemlo.def is not the x64 build's export list"
grep -q "^Nemlo $version for Windows"$'\r'"\$" "$sdk/README.txt" || fail "README.txt does not start with the version in Windows lines"

machine_of() { llvm-readobj --file-headers "$1" | sed -n 's/^ *Machine: \([A-Z0-9_]*\).*/\1/p'; }
check_dll() {
  local arch=$1 build=$2 machine=$3
  # The build's DLL without its symbols: the same code and exports, no
  # symbol table, and the debug file it names holds them.
  same "the sections of $arch/Nemlo.dll" \
    "$(llvm-readobj --sections "$sdk/$arch/Nemlo.dll" | sed -n 's/^ *Name: \([.a-z_]*\).*/\1/p' | grep -vx .gnu_debuglink)" \
    "$(llvm-readobj --sections "$build/src/Nemlo.dll" | sed -n 's/^ *Name: \([.a-z_]*\).*/\1/p' | grep -v '^.debug_')"
  [ "$(llvm-objdump -h "$sdk/$arch/Nemlo.dll" | awk '$2 == ".text" { print $3 }')" = \
    "$(llvm-objdump -h "$build/src/Nemlo.dll" | awk '$2 == ".text" { print $3 }')" ] || fail "$arch/Nemlo.dll's code differs from the build's"
  [ -z "$(llvm-nm "$sdk/$arch/Nemlo.dll" 2>/dev/null)" ] || fail "$arch/Nemlo.dll keeps its symbols"
  grep -q ' _\?Nemlo_Measure\(@[0-9]*\)\?$' <<<"$(llvm-nm "$work/debug/$name/$arch/Nemlo.dll.debug" 2>/dev/null)" ||
    fail "$arch/Nemlo.dll.debug holds no symbols"
  grep -qa 'Nemlo\.dll\.debug' "$sdk/$arch/Nemlo.dll" || fail "$arch/Nemlo.dll does not name Nemlo.dll.debug"
  [ "$(machine_of "$sdk/$arch/Nemlo.dll")" = "$machine" ] || fail "$arch/Nemlo.dll is not for $machine"
}
check_dll x64 "$x64_build" IMAGE_FILE_MACHINE_AMD64
check_dll x86 "$x86_build" IMAGE_FILE_MACHINE_I386

# nemlo.exe: the build's program without its symbols, needing no DLL of
# the toolchain's.
check_exe() {
  local arch=$1 build=$2 machine=$3
  shift 3
  local exe=$sdk/$arch/nemlo.exe
  [ "$(llvm-objdump -h "$exe" | awk '$2 == ".text" { print $3 }')" = \
    "$(llvm-objdump -h "$build/tools/nemlo/nemlo.exe" | awk '$2 == ".text" { print $3 }')" ] ||
    fail "$arch/nemlo.exe's code differs from the build's"
  [ -z "$(llvm-nm "$exe" 2>/dev/null)" ] || fail "$arch/nemlo.exe keeps its symbols"
  [ "$(machine_of "$exe")" = "$machine" ] || fail "$arch/nemlo.exe is not for $machine"
  same "the DLLs $arch/nemlo.exe imports" \
    "$(llvm-readobj --coff-imports "$exe" | sed -n 's/^  Name: //p' | tr 'a-z' 'A-Z')" \
    "$(printf '%s\n' KERNEL32.DLL MSVCRT.DLL SHELL32.DLL VERSION.DLL)"
  [ -n "$wine_run" ] || return 0
  local said
  said=$(timeout 60 "$wine_run" "$@" "$exe" --version) || fail "$arch/nemlo.exe --version under Wine failed"
  [ "$said" = "nemlo $version (library $version)" ] || fail "$arch/nemlo.exe --version said '$said'"
}
check_exe x64 "$x64_build" IMAGE_FILE_MACHINE_AMD64 "$x64_build/wineprefix"
check_exe x86 "$x86_build" IMAGE_FILE_MACHINE_I386 --win32 "$x86_build/wineprefix"

# ---- The import libraries ----------------------------------------------------
operations=$(grep '^[A-Za-z_]' "$source/tests/abi/exports.txt")
# The extension interface's functions are exported and in the import
# libraries too; the client calls the 30.
plain=$(cat "$source/tests/abi/exports.txt" "$source/tests/abi/extension_exports.txt" | grep '^[A-Za-z_]')
# The decorated names (Name@n) of the exports, DllMain included; the import
# libraries carry all but DllMain (PRIVATE).
decorated=$(sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*@[0-9][0-9]*\)\([[:space:]]\+PRIVATE\)\{0,1\}[[:space:]]*$/\1/p' \
              "$source/src/abi/nemlo.def")
same "the functions in src/abi/nemlo.def" "$(sed 's/@.*//' <<<"$decorated" | grep -vx DllMain)" "$plain"
imported=$(grep -v '^DllMain@' <<<"$decorated")
expected_x64=$(sed 's/@.*//; s/^/__imp_/' <<<"$imported")
expected_x86=$(sed 's/^/__imp__/' <<<"$imported")

# The __imp_ symbols of the short import members of a library, each as
# "NAME_TYPE SYMBOL", and the formats of its other members.
import_members() {
  llvm-readobj "$1" | awk '
    /^Format: / { format = $2; type = "" }
    /^Name type: / { type = $3 }
    /^Symbol: __imp_/ { if (format == "COFF-import-file") print type, $2; else print "in-" format, $2 }'
}
other_formats() {
  llvm-readobj "$1" | sed -n 's/^Format: //p' | grep -vx COFF-import-file | LC_ALL=C sort -u
}
check_import_lib() {
  local arch=$1 name_type=$2 format=$3 expected=$4 lib=$sdk/$1/Nemlo.lib
  same "the imports of $arch/Nemlo.lib" "$(import_members "$lib")" "$(sed "s/^/$name_type /" <<<"$expected")"
  same "the other members' formats of $arch/Nemlo.lib" "$(other_formats "$lib")" "$format"
  # MinGW's: plain COFF objects defining the same __imp_ symbols.
  lib=$sdk/$1/libNemlo.dll.a
  same "the __imp_ symbols of $arch/libNemlo.dll.a" \
    "$(llvm-nm --defined-only "$lib" | awk '$3 ~ /^__imp_/ { print $3 }')" "$expected"
  same "the members' formats of $arch/libNemlo.dll.a" "$(other_formats "$lib")" "$format"
}
check_import_lib x64 name COFF-x86-64 "$expected_x64"
check_import_lib x86 undecorate COFF-i386 "$expected_x86"

# ---- The CMake package ------------------------------------------------------
for arch in x64:x86_64 x86:i686; do
  dir=$work/cmake-${arch%%:*}
  mkdir -p "$dir"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(client C)' 'find_package(Nemlo 1.2 REQUIRED)' \
    'add_executable(client measure.c)' 'target_link_libraries(client PRIVATE Nemlo::nemlo)' >"$dir/CMakeLists.txt"
  cp "$source/examples/c/measure.c" "$dir/"
  if cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(cd "$source" && pwd)/cmake/mingw-w64-${arch#*:}.cmake" \
       -DNemlo_DIR="$sdk/lib/cmake/Nemlo" >"$dir/log" 2>&1 &&
     cmake --build "$dir/build" >>"$dir/log" 2>&1; then
    llvm-readobj --coff-imports "$dir/build/client.exe" | grep -q 'Name: Nemlo.dll' ||
      fail "the ${arch%%:*} CMake client does not import Nemlo.dll"
  else
    cat "$dir/log" >&2
    fail "find_package(Nemlo) in the SDK for ${arch%%:*}"
  fi
done

# What the package refuses, and names: an SDK copied without its DLL, and a
# project that already has a Nemlo::nemlo of another origin.
refused_by_package() {
  local what=$1 sdk_dir=$2 before=$3 says=$4 dir=$work/cmake-refused-$5
  mkdir -p "$dir"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.16)' 'project(client C)' "$before" 'find_package(Nemlo 1.2 REQUIRED)' \
    >"$dir/CMakeLists.txt"
  if cmake -S "$dir" -B "$dir/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(cd "$source" && pwd)/cmake/mingw-w64-x86_64.cmake" \
       -DNemlo_DIR="$sdk_dir/lib/cmake/Nemlo" >"$dir/log" 2>&1; then
    fail "find_package(Nemlo) took $what"
  elif ! tr -s ' \n' '  ' <"$dir/log" | grep -qF "$says"; then
    cat "$dir/log" >&2
    fail "find_package(Nemlo) refused $what without saying \"$says\""
  fi
}
partial=$work/partial/$name
mkdir -p "$work/partial"
cp -r "$sdk" "$partial"
rm "$partial/x64/Nemlo.dll"
refused_by_package "an SDK without x64/Nemlo.dll" "$partial" "" "lacks $partial/x64/Nemlo.dll" partial
refused_by_package "a Nemlo::nemlo defined before" "$sdk" \
  $'add_library(Nemlo::nemlo SHARED IMPORTED)\nset_target_properties(Nemlo::nemlo PROPERTIES IMPORTED_LOCATION C:/other/Nemlo.dll)' \
  "Nemlo::nemlo is already defined in this project (C:/other/Nemlo.dll), not by the SDK at $sdk" defined

# ---- An MSVC-toolchain client ------------------------------------------------
resource_include=$(clang -print-resource-dir)/include
run_client() {
  local arch=$1 target=$2 dir=$work/client-$1
  shift 2
  mkdir -p "$dir"
  clang --target="$target" -std=c99 -ffreestanding -nostdinc -isystem "$resource_include" -I "$sdk/include" \
    -Wall -Wextra -Wpedantic -Wconversion -Werror -O1 -c "$source/tests/windows/sdk_client.c" -o "$dir/client.obj"
  lld-link -nologo -entry:sdk_client_main -subsystem:console -nodefaultlib -out:"$dir/client.exe" \
    "$dir/client.obj" "$sdk/$arch/Nemlo.lib"
  same "what the $arch client imports" \
    "$(llvm-readobj --coff-imports "$dir/client.exe" | awk '
        /^  Name: / { inside = ($2 == "Nemlo.dll") }
        inside && /^  Symbol: / { print $2 }')" "$operations"
  [ -n "$wine_run" ] || return 0
  cp "$sdk/$arch/Nemlo.dll" "$dir/"
  local status=0
  timeout 60 "$wine_run" "$@" "$dir/client.exe" || status=$?
  [ "$status" -eq 0 ] || fail "the $arch client under Wine exited with $status (1-30: the call that did not fail, 101-105: what a call changed)"
}
run_client x64 x86_64-pc-windows-msvc "$x64_build/wineprefix"
run_client x86 i686-pc-windows-msvc --win32 "$x86_build/wineprefix"

if [ "$failures" -ne 0 ]; then
  echo "check_sdk.sh: $failures check(s) of $(basename "$zip") failed" >&2
  exit 1
fi
echo "$(basename "$zip"): $(wc -l <<<"$expected") entries as expected; import libraries and clients of both architectures correct"
