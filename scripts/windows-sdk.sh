#!/usr/bin/env bash
# Packs the Windows SDK zip from the windows-x64 and windows-x86 builds:
#   scripts/windows-sdk.sh [X64_BUILD_DIR X86_BUILD_DIR [OUTPUT_DIR]]
# (build/windows-x64, build/windows-x86 and build/packages by default), as
# OUTPUT_DIR/nemlo-VERSION-windows-sdk.zip with one top folder of that name
# holding x64/ and x86/ (Nemlo.dll, stripped, its MinGW import library
# libNemlo.dll.a, Nemlo.lib for MSVC's linker made by llvm-dlltool from
# Nemlo.def, Nemlo.def, and nemlo.exe, stripped), include/ (every public
# header), lib/cmake/Nemlo/ (the CMake package), LICENSE,
# THIRD-PARTY-LICENSES.txt (what the DLLs and nemlo.exe link in),
# CHANGELOG.md, README.txt and nemlo.txt (nemlo's manual as plain text,
# rendered from docs/nemlo.1.scd with scdoc and groff); and beside it
# nemlo-VERSION-windows-sdk-debug.zip with x64/ and x86/Nemlo.dll.debug, the
# symbols stripped from each DLL (which names its file in .gnu_debuglink).
# VERSION is the project version the builds were configured with. Prints the
# SDK zip's path.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

x64_build=${1:-build/windows-x64}
x86_build=${2:-build/windows-x86}
out_dir=${3:-build/packages}
dlltool=${LLVM_DLLTOOL:-llvm-dlltool}

project_version() {
  sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt" 2>/dev/null || true
}
version=$(project_version "$x64_build")
x86_version=$(project_version "$x86_build")
if [ -z "$version" ] || [ "$version" != "$x86_version" ]; then
  echo "windows-sdk.sh: $x64_build and $x86_build must be configured builds of one version" \
       "(found '$version' and '$x86_version')" >&2
  exit 1
fi

name=nemlo-$version-windows-sdk
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
stage=$(mktemp -d "$out_dir/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
root=$stage/$name

debug_root=$stage/debug/$name
# pack ARCH BUILD_DIR DEF MACHINE OBJCOPY [DLLTOOL_OPTIONS...]
pack() {
  local arch=$1 build=$2 def=$3 machine=$4 objcopy=$5
  shift 5
  local dir=$root/$arch file
  mkdir -p "$dir"
  for file in "$build/src/Nemlo.dll" "$build/src/libNemlo.dll.a" "$def" "$build/tools/nemlo/nemlo.exe"; do
    [ -f "$file" ] || { echo "windows-sdk.sh: $file is missing (build the windows-$arch preset first)" >&2; exit 1; }
  done
  # The symbols go to Nemlo.dll.debug (the debug zip); the DLL keeps a link
  # to it that debuggers follow.
  mkdir -p "$debug_root/$arch"
  "$objcopy" --only-keep-debug "$build/src/Nemlo.dll" "$debug_root/$arch/Nemlo.dll.debug"
  "$objcopy" --strip-all "$build/src/Nemlo.dll" "$dir/Nemlo.dll"
  (cd "$debug_root/$arch" && "$objcopy" --add-gnu-debuglink=Nemlo.dll.debug "$dir/Nemlo.dll")
  "$objcopy" --strip-all "$build/tools/nemlo/nemlo.exe" "$dir/nemlo.exe"
  cp "$build/src/libNemlo.dll.a" "$dir/"
  cp "$def" "$dir/Nemlo.def"
  "$dlltool" -m "$machine" -d "$dir/Nemlo.def" -D Nemlo.dll -l "$dir/Nemlo.lib" "$@"
}
# x64: the build's copy of the export list without the 32-bit decorations.
pack x64 "$x64_build" "$x64_build/src/nemlo.def" i386:x86-64 x86_64-w64-mingw32-objcopy
# x86: the decorated list; -k makes each _Name@n symbol import the plain
# name Name (import name type "undecorate"), as Nemlo.dll exports it.
pack x86 "$x86_build" "$source_dir/src/abi/nemlo.def" i386 i686-w64-mingw32-objcopy -k

mkdir -p "$root/include"
shopt -s nullglob
cp "$source_dir"/include/*.h "$source_dir"/include/*.hpp "$root/include/"
cp "$source_dir/LICENSE" "$source_dir/CHANGELOG.md" "$root/"
{
  cat "$source_dir/packaging/licenses/winpthreads.txt"
  printf '\n%s\n\n' "nemlo.exe also has CLI11 (its command-line parser, header only) built in:"
  cat "$source_dir/packaging/licenses/CLI11.txt"
} | sed 's/$/\r/' >"$root/THIRD-PARTY-LICENSES.txt"
mkdir -p "$root/lib/cmake/Nemlo"
cp "$source_dir/packaging/windows/NemloConfig.cmake" "$root/lib/cmake/Nemlo/"
sed -e "s/@VERSION@/$version/g" -e "s/@MAJOR@/${version%%.*}/g" "$source_dir/packaging/windows/NemloConfigVersion.cmake.in" \
  >"$root/lib/cmake/Nemlo/NemloConfigVersion.cmake"
# Windows line ends for the files meant for Notepad.
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' "$source_dir/packaging/windows/README.txt.in" >"$root/README.txt"
# The manual as the terminal shows it, without hyphenation, overstrikes or
# escape sequences, in UTF-8.
sed "s/@VERSION@/$version/g" "$source_dir/docs/nemlo.1.scd" | scdoc |
  groff -man -Tutf8 -rLL=78n -rHY=0 -P-c 2>/dev/null | col -bx | sed 's/$/\r/' >"$root/nemlo.txt"
grep -q "^NAME"$'\r'"\$" "$root/nemlo.txt" || { echo "windows-sdk.sh: nemlo's manual did not render (scdoc, groff)" >&2; exit 1; }

# The same bytes for the same inputs: every file dated by the last commit
# (or SOURCE_DATE_EPOCH), entries in sorted order, no extra attributes.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null || echo 315532800)}
find "$root" "$debug_root" -exec touch -h -d "@$epoch" {} +
zip_file=$out_dir/$name.zip
rm -f "$zip_file" "$out_dir/$name-debug.zip"
(cd "$stage" && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q "$zip_file" -@)
(cd "$stage/debug" && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q "$out_dir/$name-debug.zip" -@)
echo "$zip_file"
