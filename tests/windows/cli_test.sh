#!/usr/bin/env bash
# nemlo.exe under Wine against nemlo-sim, whose pseudo-terminal is linked
# into the prefix as the COM port it declares to Wine (wine-run.sh: COM46,
# through PREFIX/ports/com46), so that the port is listed as Windows lists
# its ports:
#   cli_test.sh --sim NEMLO_SIM --run WINE_RUN [--win32] --prefix PREFIX
#               --com N --exe NEMLO_EXE --version VERSION [--d2xx FTD2XX_DLL]
# Each case runs the tool once and checks its output, its messages and its
# exit status; a stream stopped by Ctrl-C (SIGINT to the Windows process,
# which Wine turns into the console's CTRL_C_EVENT) must leave the sensor
# stopped and the port free. Then the tool runs on a terminal of its own
# (console_run.py), where Wine binds a console to it: UTF-8 drawn on that
# console, and Ctrl-C typed there. Exits 77 (skipped) when there is no
# nemlo-sim.
set -euo pipefail

sim="" run="" prefix="" com="" exe="" version="" d2xx=""
run_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --sim) sim=$2; shift 2 ;;
    --run) run=$2; shift 2 ;;
    --win32) run_args+=(--win32); shift ;;
    --prefix) prefix=$2; shift 2 ;;
    --com) com=$2; shift 2 ;;
    --exe) exe=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --d2xx) d2xx=$2; shift 2 ;;
    *) echo "cli_test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$run" ] && [ -n "$prefix" ] && [ -n "$com" ] && [ -n "$exe" ] && [ -n "$version" ] || {
  echo "cli_test.sh: missing arguments" >&2; exit 2; }
if [ -z "$sim" ] || [ ! -x "$sim" ]; then
  echo "nemlo-sim for the build machine not found ('$sim'): set NEMLO_HOST_SIM" >&2
  exit 77
fi

"$run" "${run_args[@]}" "$prefix" --prepare

work=$(mktemp -d)
sim_pid="" stream_pid="" tool_pid=""
cleanup() {
  # The Windows process first: Wine detaches it from the loader.
  for pid in $tool_pid $stream_pid $sim_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/sim-out"
# Results every 5 ms: a second program's check for a stream already on the
# line must find one even on a loaded machine, where 20 ms gaps stretched
# past its listening window.
mkdir -p "$prefix/ports"
"$sim" --link "$prefix/ports/com$com" --address 1 --value 4660 --stream-interval-ms 5 >"$work/sim-out" &
sim_pid=$!
read -r -t 10 _ <"$work/sim-out" || { echo "nemlo-sim did not start" >&2; exit 1; }

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# nemlo ARGS...: runs the tool; sets $out, $err and $status.
nemlo() {
  status=0
  "$run" "${run_args[@]}" "$prefix" "$exe" "$@" >"$work/out" 2>"$work/err" || status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# expect NAME STATUS STDOUT STDERR -- ARGS...: the whole of both outputs
# (a pattern for grep -E where it starts with ~).
matches() {
  local got=$1 want=$2
  if [ "${want:0:1}" = "~" ]; then
    grep -Eq -- "${want:1}" <<<"$got"
  else
    [ "$got" = "$want" ]
  fi
}
expect() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 5
  nemlo "$@"
  [ "$status" = "$want_status" ] || fail "$name: exit status $status, expected $want_status (stderr: $err)"
  matches "$out" "$want_out" || fail "$name: stdout was [$out], expected [$want_out]"
  matches "$err" "$want_err" || fail "$name: stderr was [$err], expected [$want_err]"
}

port="COM$com"
unc="\\\\.\\COM$com"
# The test's folder as Wine's Z: drive shows it, and one file in it.
winpath() { echo "Z:${1//\//\\}"; }
hello="byte0=0x4E byte1=0x01 word0=0x0102 word1=0x3039 word2=0x0010"
nl=$'\n'

# ---- Results, as a Windows user names the port ----------------------------
expect "hello on COMn" 0 "$hello" "" -- "$port" hello
expect "lower-case com port" 0 "4660${nl}4660${nl}4660" "" -- "com$com" measure --count 3
expect "\\\\.\\COMn, JSON" 0 '{"ok":true,"command":"param get","first":1,"bytes":[0]}' "" -- "$unc" --json param get 1
# One index per command here. A run of several is one library call per index,
# and each begins with a purge that on Windows clears the transmit side too;
# Wine clears it on the pseudo-terminal, whose kernel hands written bytes to
# the simulator's side from a worker thread, and on a loaded machine that can
# come later than the pause after the previous index's frame, which is then
# lost (a UART has sent it during that pause). Runs are tested on Linux.
expect "param set, last index" 0 "~.*" "" -- "$port" param set 2 9
expect "param set, first index" 0 "~.*" "" -- "$port" param set 1 7
expect "param get after set" 0 "0x07 0x09" "" -- "$port" param get 1 2
expect "param get, JSON" 0 '{"ok":true,"command":"param get","first":1,"bytes":[7,9]}' "" -- -p "$port" param get 1 2 --json
expect "stream --count" 0 "index,value${nl}0,4660${nl}1,4660${nl}2,4660${nl}3,4660${nl}4,4660" "" -- "$port" stream --count 5
expect "trace of an exchange" 0 "4660" "~^\+[0-9.]+ write 01 \(1 written\)$" -- "$port" --trace measure
expect "version" 0 "nemlo $version (library $version)" "" -- -V

# ---- A recording, its name in UTF-8 ----------------------------------------
record="$work/données.csv"
expect "stream -o" 0 "" "" -- "$port" stream --count 3 -o "$(winpath "$record")"
if [ "$(cat "$record" 2>/dev/null)" != "index,value${nl}0,4660${nl}1,4660${nl}2,4660" ]; then
  fail "stream -o: $record holds [$(cat "$record" 2>/dev/null)]"
fi
# Rows end in LF as on every other system, so the file compares the same.
[ "$(od -An -c "$record" | grep -c '\\r')" = 0 ] || fail "stream -o: the recording has CR bytes"
missing="$(winpath "$work/nowhere/données.csv")"
expect "-o into a missing folder" 7 "" "cannot write to $missing (no such file or directory)" -- \
  "$port" stream --count 1 -o "$missing"

# ---- Failures and their exit statuses --------------------------------------
expect "no such port" 3 "" "cannot open COM99: no such file" -- COM99 hello
expect "no such port, JSON" 3 "" \
  '{"ok":false,"command":"hello","kind":"no-port","error":"cannot open COM99: no such file","exit":3}' -- \
  --json COM99 hello
expect "a file that is no port" 3 "" 'cannot open C:\windows\win.ini: not a serial port' -- 'C:\windows\win.ini' hello
expect "--usb without ftd2xx.dll" 3 "" \
  "cannot open USB device 'FT232R USB UART': no USB driver on this system (see nemlo ports)" -- \
  --usb "FT232R USB UART" hello
expect "a port and no command" 2 "" "no command given (see nemlo --help)" -- "$port"
expect "unknown command" 2 "" "unknown command 'frobnicate' (see nemlo --help)" -- "$port" frobnicate
expect "bad number" 2 "" "~^.*address.*" -- "$port" --address 300 hello

# ---- ports: the COM ports and the USB provider of Windows -----------------
nemlo ports
[ "$status" = 0 ] || fail "ports: exit status $status ($err)"
# No ftd2xx.dll in the prefix: nothing drives --usb bridges.
[ "$(head -n1 <<<"$out")" = $'provider\tnone' ] || fail "ports: first line [$(head -n1 <<<"$out")]"
if tail -n +2 <<<"$out" | grep -Ev '^port[[:space:]]\\\\\.\\COM[0-9]+[[:space:]]' | grep -q .; then
  fail "ports: lines not in the documented form: [$out]"
fi
# The test's port, once, as Windows lists it: its name for CreateFile, its
# own name and the device Wine's mount manager made for it (in the registry
# and among the DOS device names alike).
listed=$'port\t'"$unc"$'\t'"$port"$'\t\\Device\\Serial'"$((com - 1))"
[ "$(grep -cxF -- "$listed" <<<"$out")" = 1 ] ||
  fail "ports: [$listed] not listed once (is COM$com the port wine-run.sh declares?): [$out]"

# A port a driver entered in the registry only (no DOS device name leads
# to it): listed too, in its place by number. The key is the system's
# volatile one; the entry goes again at once.
driver_value='\Device\NemloTestSerial'
"$run" "${run_args[@]}" "$prefix" reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "$driver_value" /t REG_SZ \
  /d COM$((com + 1)) /f >/dev/null || fail "ports: could not enter $driver_value in the registry"
nemlo ports
"$run" "${run_args[@]}" "$prefix" reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "$driver_value" /f >/dev/null ||
  fail "ports: could not remove $driver_value from the registry"
entered=$'port\t\\\\.\\COM'"$((com + 1))"$'\tCOM'"$((com + 1))"$'\t'"$driver_value"
[ "$status" = 0 ] && [ "$(grep -A1 -xF -- "$listed" <<<"$out" | tail -n1)" = "$entered" ] ||
  fail "ports with a driver's entry: [$entered] not listed after [$listed] (status $status): [$out]"

# With a D2XX library beside it (the project's test double as ftd2xx.dll),
# the vendor's library drives the USB bridges.
if [ -n "$d2xx" ]; then
  mkdir -p "$work/with-d2xx"
  cp "$exe" "$work/with-d2xx/nemlo.exe"
  cp "$d2xx" "$work/with-d2xx/ftd2xx.dll"
  exe_alone=$exe
  exe=$work/with-d2xx/nemlo.exe
  nemlo ports
  exe=$exe_alone
  [ "$status" = 0 ] && [ "$(head -n1 <<<"$out")" = $'provider\tvendor' ] ||
    fail "ports beside ftd2xx.dll: status $status, first line [$(head -n1 <<<"$out")] ($err)"
fi

# ---- A stream stopped by Ctrl-C, with the port held meanwhile --------------
# Started by Wine's loader itself, not through wine-run.sh, so that the
# signal goes to the Windows process itself.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
wineserver -p60 </dev/null >/dev/null 2>&1 || true
live="$work/live.csv"
"${NEMLO_WINE:-wine}" "$exe" "$port" stream -o "$(winpath "$live")" </dev/null >"$work/stream-out" 2>"$work/stream-err" &
stream_pid=$!
# Wine starts the program detached from the loader: it is found by its
# command line, which names this test's own recording.
windows_process() {
  local cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    if tr '\0' ' ' 2>/dev/null <"$cmdline" | grep -qF "nemlo.exe $port stream -o $(winpath "$live")"; then
      cmdline=${cmdline#/proc/}
      echo "${cmdline%/cmdline}"
      return 0
    fi
  done
  return 1
}
for _ in $(seq 1 200); do
  [ -z "$tool_pid" ] && tool_pid=$(windows_process || true)
  [ -n "$tool_pid" ] && [ "$(wc -l <"$live" 2>/dev/null || echo 0)" -ge 4 ] && break
  sleep 0.1
done
if [ -z "$tool_pid" ] || [ "$(wc -l <"$live" 2>/dev/null || echo 0)" -lt 4 ]; then
  fail "stream for Ctrl-C did not get going: $(cat "$work/stream-err")"
else
  # Windows opens a COM port for one program at a time, and a second open
  # fails with "access denied" (which the tool reports as "in use by another
  # program"); Wine's COM ports let a second program open them, so here the
  # second tool finds the stream on the line instead, and sends nothing.
  expect "port held by another program" 6 "" \
    "sensor 1 on $port is sending unrequested data (still streaming?) - run nemlo $port stop" -- "$port" hello
  # The hint quotes as Command Prompt and PowerShell take it.
  expect "stop hint, quoted" 6 "" \
    "sensor 1 on $unc is sending unrequested data (still streaming?) - run nemlo \"$unc\" stop" -- "$unc" hello
  expect "recording held by another program" 7 "" \
    "cannot record to $(winpath "$live"): another program is recording to it" -- \
    "$port" stream --count 1 -o "$(winpath "$live")"
  kill -INT "$tool_pid"
  stream_status=0
  wait "$stream_pid" || stream_status=$?
  stream_pid="" tool_pid=""
  [ "$stream_status" = 130 ] || fail "Ctrl-C: exit status $stream_status, expected 130 ($(cat "$work/stream-err"))"
  # Whole rows only, counted from 0 without a gap.
  if [ "$(head -n1 "$live")" != "index,value" ] ||
     ! tail -n +2 "$live" | awk -F, '$0 !~ /^[0-9]+,[0-9]+$/ || $1 != NR - 1 { exit 1 }'; then
    fail "Ctrl-C: the recording is not whole rows: [$(tail -n 3 "$live")]"
  fi
  [ -z "$(tail -c1 "$live")" ] || fail "Ctrl-C: the recording ends inside a row"
  # Stopped and closed: the next tool finds a quiet line, and the port.
  expect "sensor stopped after Ctrl-C" 0 "$hello" "" -- "$port" hello
fi

# ---- On a console ------------------------------------------------------------
# Started from a terminal, the tool gets a console bound to it: Wine's
# console host draws what the tool writes there with the terminal's escape
# sequences, read back here as the screen shows it (the terminal's own echo
# of a typed ^C included), and Ctrl-C typed on the terminal reaches the tool
# as the console's CTRL_C_EVENT.
# Ctrl-Break and a closed console are not tested: Wine 8.0 raises no
# CTRL_BREAK_EVENT (its server makes console events of Ctrl-C alone, so
# GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT) fails, and ^\ typed on the
# terminal is SIGQUIT, which ends the Windows process with status 0 and no
# handler called) and no CTRL_CLOSE_EVENT (the terminal hung up sends SIGHUP,
# which ends the process outright; with SIGHUP ignored the console host
# goes on without a word to the tool).
console_run=$(dirname "$0")/console_run.py
# console NAME STATUS SCREEN [--when-lines FILE N --type HEX] -- ARGS...:
# the tool on a terminal; the whole screen as it shows (a pattern for
# bash's =~ where it starts with ~), and the exit status.
console() {
  local name=$1 want_status=$2 want_screen=$3
  shift 3
  local run_opts=()
  while [ "$1" != "--" ]; do run_opts+=("$1"); shift; done
  shift
  # A Wine server this terminal's session started would get its ^C too.
  wineserver -p60 </dev/null >/dev/null 2>&1 || true
  status=0
  python3 "$console_run" --screen "$work/screen" --raw "$work/raw" --timeout 60 "${run_opts[@]}" -- \
    "${NEMLO_WINE:-wine}" "$exe" "$@" </dev/null || status=$?
  screen=$(cat "$work/screen")
  [ "$status" = "$want_status" ] || fail "$name: exit status $status, expected $want_status (screen: $screen)"
  if [ "${want_screen:0:1}" = "~" ]; then
    [[ $screen =~ ${want_screen:1} ]] || fail "$name: the screen showed [$screen], expected [${want_screen:1}]"
  else
    [ "$screen" = "$want_screen" ] || fail "$name: the screen showed [$screen], expected [$want_screen]"
  fi
}
if ! command -v python3 >/dev/null; then
  echo "skipped: the cases on a console (no python3 to give the tool a terminal)" >&2
else
  # UTF-8 on the console, exactly: a message naming a file, and one naming
  # an argument taken from the wide command line.
  console "UTF-8 path on the console" 7 "cannot write to $missing (no such file or directory)" -- \
    "$port" stream --count 1 -o "$missing"
  # The bytes as the terminal got them, not only as drawn.
  grep -qF "nowhere\\données.csv" "$work/raw" || fail "UTF-8 path on the console: the terminal did not get the name's UTF-8 bytes"
  console "UTF-8 argument on the console" 2 "unknown command 'mesurés' (see nemlo --help)" -- "$port" mesurés
  # Results drawn there, with the summary alone (TERM=dumb: no live status,
  # whose escape sequences Wine's console host keeps as characters in its
  # own picture of the screen).
  TERM=dumb console "results on the console" 0 \
    "~^index,value${nl}0,4660${nl}1,4660${nl}2,4660${nl}3 results in [0-9.]+ s \([0-9.]+ results/s\)$" -- \
    "$port" stream --count 3

  # Ctrl-C typed on the console during a stream: 130, whole rows, the
  # summary counting exactly the rows recorded, the sensor stopped.
  typed="$work/typed.csv"
  console "Ctrl-C on the console" 130 "~interrupted after ([0-9]+) results in [0-9.]+ s \([0-9.]+ results/s\)$" \
    --when-lines "$typed" 4 --type 03 -- "$port" stream -o "$(winpath "$typed")"
  rows=$(($(wc -l <"$typed" 2>/dev/null || echo 1) - 1))
  [[ $screen =~ interrupted\ after\ ([0-9]+)\ results ]] && [ "${BASH_REMATCH[1]}" = "$rows" ] ||
    fail "Ctrl-C on the console: the summary [$screen] does not count the $rows rows recorded"
  if [ "$(head -n1 "$typed")" != "index,value" ] ||
     ! tail -n +2 "$typed" | awk -F, '$0 !~ /^[0-9]+,[0-9]+$/ || $1 != NR - 1 { exit 1 }' ||
     [ -n "$(tail -c1 "$typed")" ]; then
    fail "Ctrl-C on the console: the recording is not whole rows: [$(tail -n 3 "$typed")]"
  fi
  expect "sensor stopped after Ctrl-C on the console" 0 "$hello" "" -- "$port" hello
fi

# ---- A stream into a pipe whose reader leaves -------------------------------
# As `nemlo COM3 stream | more` ended by the reader: 141, nothing printed,
# and the sensor stopped. (The || keeps errexit off inside the group.)
{
  timeout 60 "${NEMLO_WINE:-wine}" "$exe" "$port" stream </dev/null 2>"$work/pipe-err"
  echo "$?" >"$work/pipe-status"
} | head -n 3 >"$work/pipe-out" || true
pipe_status=$(cat "$work/pipe-status" 2>/dev/null || echo "none")
[ "$pipe_status" = 141 ] || fail "closed pipe: exit status $pipe_status, expected 141 ($(cat "$work/pipe-err"))"
[ ! -s "$work/pipe-err" ] || fail "closed pipe: stderr was [$(cat "$work/pipe-err")]"
[ "$(head -n1 "$work/pipe-out" | tr -d '\r')" = "index,value" ] || fail "closed pipe: stdout began [$(head -n1 "$work/pipe-out")]"
expect "sensor stopped after a closed pipe" 0 "$hello" "" -- "$port" hello

if [ "$failures" -gt 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "all cases passed" >&2
