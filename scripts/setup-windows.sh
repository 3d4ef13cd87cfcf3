#!/usr/bin/env bash
# Installs what cross-building Nemlo.dll, testing it under Wine and packing
# the Windows SDK zip need on a Debian machine, where it is missing:
# mingw-w64 (posix threads) for both architectures, 64-bit Wine and the
# 32-bit Wine loader (wine32, from the i386 architecture, which is added to
# dpkg first when it is not there), GoogleTest's sources, LLVM's dlltool,
# nm and readobj, lld's lld-link and clang (the MSVC import libraries, and
# their check, which links a client to them), zip and unzip. Quiet when
# everything is there already.
set -euo pipefail

packages=(g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386 googletest llvm lld clang zip unzip)
# nemlo.exe: CLI11's headers; its manual as text for the SDK zip (scdoc,
# groff, col).
packages+=(libcli11-dev scdoc groff-base bsdextrautils)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
# wine32 is an i386 package: dpkg must know that architecture before
# apt-get update fetches its package lists.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding the i386 architecture for wine32" >&2
  $sudo dpkg --add-architecture i386
fi
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
