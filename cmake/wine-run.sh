#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in a prefix of the build's own:
#   wine-run.sh [--win32] PREFIX PROGRAM [ARGUMENTS...]
#   wine-run.sh [--win32] PREFIX --prepare        (only make the prefix)
# --win32 makes a 32-bit prefix (WINEARCH=win32) for 32-bit programs, run
# by the 32-bit loader alone. A 64-bit prefix would run them too (through
# the same loader), but it holds system32 and syswow64: twice the disk
# (about 1.3 GB against 0.6 GB) and half as long again to make.
# The cross toolchain names this as the emulator, so CTest and GoogleTest's
# test discovery run every .exe through it. The prefix is made on first use
# (wineboot takes several seconds; concurrent first runs wait for one
# another), and a wineserver kept alive between runs saves its start-up.
#
# The prefix declares one COM port as Wine's users declare a serial device
# (HKLM\Software\Wine\Ports): COM46, leading to PREFIX/ports/com46. Wine's
# mount manager lists a declared port as Windows lists its ports, in the
# registry's SERIALCOMM key and among the DOS device names, from each
# server start on; a bare dosdevices/comN link opens but is listed in
# neither. A test that needs its port listed links its sensor's
# pseudo-terminal there.
set -euo pipefail

arch=win64
if [ "${1:-}" = "--win32" ]; then
  arch=win32
  shift
fi
prefix=$1
shift

export WINEPREFIX=$prefix
export WINEDEBUG=${NEMLO_WINEDEBUG:--all}
# No Mono or Gecko installer prompts, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
wine=${NEMLO_WINE:-wine}

listed_port=46
# The marker names the declared port: a prefix made without it is made again.
ready() { grep -qsx "listed COM$listed_port" "$prefix/.nemlo-ready"; }
if ! ready; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if ! ready; then
    # What an interrupted first run or an older marker left behind (only
    # ever a Wine prefix), and the server still up in it.
    if [ -e "$prefix/system.reg" ] || [ -d "$prefix/dosdevices" ]; then
      wineserver -k </dev/null >/dev/null 2>&1 || true
      rm -rf "$prefix"
    fi
    WINEARCH=$arch timeout 120 wineboot -i </dev/null >/dev/null 2>&1 || true
    timeout 60 wineserver -w </dev/null >/dev/null 2>&1 || true
    [ -d "$prefix/dosdevices" ] || { echo "wine-run.sh: could not create the Wine prefix $prefix" >&2; exit 1; }
    grep -qx "#arch=$arch" "$prefix/system.reg" || {
      echo "wine-run.sh: $prefix is not a $arch prefix (is the 32-bit Wine loader, wine32, installed?)" >&2; exit 1; }
    # The mount manager reads the declaration when it starts: the server
    # that writes it is waited out too.
    mkdir -p "$prefix/ports"
    timeout 60 "$wine" reg add 'HKLM\Software\Wine\Ports' /v "COM$listed_port" /t REG_SZ \
      /d "$prefix/ports/com$listed_port" /f </dev/null >/dev/null 2>&1 || {
      echo "wine-run.sh: could not declare COM$listed_port in $prefix" >&2; exit 1; }
    timeout 60 wineserver -w </dev/null >/dev/null 2>&1 || true
    echo "listed COM$listed_port" >"$prefix/.nemlo-ready"
  fi
  exec 9>&-
fi
[ "${1:-}" = "--prepare" ] && exit 0

# A server started here, detached from our output: one that wine starts on
# its own inherits stderr and prints a dump of its objects when it exits.
# It stays up for a minute after its last client; when one is already up,
# this call just fails.
wineserver -p60 </dev/null >/dev/null 2>&1 || true

# The program's output goes through files, not straight to our caller: the
# Wine system processes a first program starts (services, device manager)
# inherit its descriptors and outlive it, and a caller waiting for the end
# of a pipe would wait for them. Wine's C runtime writes text-mode output as
# CRLF; test discovery and log readers expect plain lines.
out=$(mktemp)
err=$(mktemp)
pid=""
finish() {
  tr -d '\r' <"$out"
  tr -d '\r' <"$err" >&2
  rm -f "$out" "$err"
  exit "$1"
}
# Stopped from outside (a time-out): end the program, still show its output.
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; echo "wine-run.sh: stopped" >&2; finish 124' TERM INT
run() {
  "$wine" "$@" </dev/null >"$out" 2>"$err" &
  pid=$!
  status=0
  wait "$pid" || status=$?
  pid=""
}
run "$@"
# Wine's loader can fail to start a program at all on a loaded machine
# ("ShellExecuteEx failed: Internal error", nothing run, nothing printed):
# that start is made once more, with a server up again.
if [ "$status" != 0 ] && [ ! -s "$out" ] && grep -q "ShellExecuteEx failed" "$err"; then
  echo "wine-run.sh: Wine could not start $1; starting it once more" >&2
  wineserver -p60 </dev/null >/dev/null 2>&1 || true
  run "$@"
fi
finish "$status"
