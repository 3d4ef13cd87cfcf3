#!/usr/bin/env bash
# Builds Nemlo and runs every test suite: the style checks, the Linux build
# (and the Python package against it), the same suites under the address and
# undefined-behaviour sanitizers and under the thread sanitizer, a one-minute
# run of the fuzzer over every operation, nemlo-view's page in a headless
# browser, the Debian packages, the Windows DLLs under Wine, and
# nemlo-gateway on a three-node RabbitMQ cluster.
#
# The phases share nothing but the source tree (each builds in a folder of
# its own), so they run as lanes, a few at a time: NEMLO_LANES lanes at once
# (2 below 8 cores, else 4), sharing NEMLO_JOBS jobs (default nproc) between
# them. A lane's output goes to build/test-logs/LANE.log and is shown when
# the lane fails; the last lines give every lane's time and the tests counted.
#
# A new phase is a function lane_NAME that runs its steps in order, named in
# the list of lanes below, longest first. A step that needs another lane's
# build goes into that lane (as python follows default); a lane that must
# not overlap another names it in `needs` (as packages does).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# The Windows lane's packages too, now: two lanes must not both run apt-get.
scripts/setup-windows.sh

cores=$(nproc)
jobs=${NEMLO_JOBS:-$cores}
lanes=${NEMLO_LANES:-$((cores < 8 ? 2 : 4))}
# Each lane builds with half as many jobs again as its share of the cores,
# so a lane that waits on its tests leaves none idle; no more, as a
# sanitizer build's compilers take half a gigabyte each.
lane_jobs=$(((3 * jobs + 2 * lanes - 1) / (2 * lanes)))
# Most tests wait on a simulated sensor rather than compute: two at least.
test_jobs=$((lane_jobs < 2 ? 2 : lane_jobs))
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"

preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$lane_jobs"
  ctest --preset "$1" -j "$test_jobs"
}

# ---- style: clang-format on the formatted folders, clang-tidy on src ---------
lane_style() {
  local sources
  mapfile -t sources < <(git ls-files -- 'src/*' 'include/*' 'tools/*' 'sim/*' |
                         grep -E '\.(c|cpp|h|hpp)$')
  clang-format --dry-run -Werror "${sources[@]}"
  echo "clang-format: ${#sources[@]} files formatted"
  # The library's sources as the default build compiles them (configure only).
  cmake --preset default -B build/style >/dev/null
  local tidy
  tidy=$(run-clang-tidy -quiet -p build/style -j "$lane_jobs" "$PWD/src/" 2>&1) || { echo "$tidy"; return 1; }
  if grep -E 'warning:|error:' <<<"$tidy"; then
    return 1
  fi
  echo "clang-tidy: src clean"
}

lane_default() {
  preset default
  # The Python package: pytest against the default build (library,
  # nemlo-sim, D2XX double), with Debian's interpreter, which setup.sh gives
  # pytest and matplotlib (the python3 first on PATH may be another one).
  NEMLO_BUILD_DIR="$PWD/build/default" /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
}

lane_sanitize() { preset sanitize; }
lane_tsan() { preset tsan; }
lane_fuzz() { preset fuzz; }

# The Debian packages, installed and used (cmake --install and the examples
# run in the default lane's ctest, as install_and_consume). Installed, the
# system's libnemlo would be found by the Python tests that expect none, so
# this lane waits for the lanes that run the default suite.
# The lane builds the packages twice with dpkg-buildpackage (once with the
# tests, as a distribution's build machine runs them).
lane_packages() { NEMLO_JOBS=$lane_jobs scripts/package.sh --test; }

lane_windows() { NEMLO_JOBS=$lane_jobs scripts/windows-tests.sh; }

# ---- nemlo-view in a real browser -------------------------------------------
# mosquitto, two gateways with simulated sensors and nemlo-view, the page in
# Debian's headless Chromium driven over the DevTools protocol; screenshots
# into the log folder.
lane_view() {
  # The default lane's programs (it has built them by now: see needs).
  cmake --build build/default -j "$lane_jobs" --target nemlo-view nemlo-gateway nemlo-sim
  /usr/bin/python3 tests/view/browser_test.py --build build/default --logs "$logs"
}

# ---- the default suite as an ordinary user ----------------------------------
# Distribution build machines and most developers are not root, and root
# passes checks an ordinary user meets (a terminal's exclusive flag, file
# modes). Run as root, this builds and tests a copy of the tree that an
# unprivileged user owns, as that user; run as anyone else, the default lane
# already is that.
lane_unprivileged() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "not root: the default lane runs as an ordinary user already"
    return 0
  fi
  local unprivileged=nemlo-test copy
  id -u "$unprivileged" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$unprivileged"
  copy=$(mktemp -d /tmp/nemlo-unprivileged.XXXXXX)
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$copy"
  chown -R "$unprivileged": "$copy"
  runuser -u "$unprivileged" -- sh -c \
    'cd "$1" && cmake --preset default >/dev/null && cmake --build --preset default -j "$2" && ctest --preset default -j "$3"' \
    sh "$copy" "$lane_jobs" "$test_jobs"
  rm -rf "$copy"
}

# ---- nemlo-gateway on a RabbitMQ cluster ----------------------------------------
# Three nodes started by the test on loopback, each killed and restarted in
# turn under 32 streaming sensors (tests/cluster); about three minutes, most
# of it the nodes starting. Skipped, saying so, without rabbitmq-server.
lane_cluster() {
  if [ ! -x /usr/lib/rabbitmq/bin/rabbitmq-server ]; then
    echo "SKIP: rabbitmq-server is not installed"
    return 0
  fi
  # The default lane's programs (it has built them by now: see needs).
  cmake --build build/default -j "$lane_jobs" --target nemlo-gateway nemlo-sim
  tests/cluster/cluster_test.sh build/default
}

all_lanes=(style sanitize tsan windows default unprivileged cluster fuzz view packages)
# The view and cluster lanes run the default lane's programs rather than
# building their own.
declare -A needs=([packages]="default unprivileged" [view]="default" [cluster]="default")

# ---- running the lanes --------------------------------------------------------
declare -A started=() pid_of=() finished=()
results=()
failed=0
run_lane() {
  local lane=$1
  (set -euo pipefail; "lane_$lane") >"$logs/$lane.log" 2>&1 &
  pid_of[$lane]=$!
  started[$lane]=$SECONDS
  echo "== $lane (log: $logs/$lane.log)" >&2
}
finish_lane() {
  local lane=$1 status=$2
  local took=$((SECONDS - started[$lane]))
  finished[$lane]=$status
  if [ "$status" -eq 0 ]; then
    results+=("$(printf '%-12s ok     %4d s' "$lane" "$took")")
  else
    results+=("$(printf '%-12s FAILED %4d s' "$lane" "$took")")
    failed=1
    echo "== $lane failed (exit $status); the end of its log:" >&2
    tail -n 150 "$logs/$lane.log" >&2
  fi
  unset "pid_of[$lane]"
}
# Waits for any running lane and records it.
reap_one() {
  local done_pid status=0 lane
  wait -n -p done_pid "${pid_of[@]}" || status=$?
  for lane in "${!pid_of[@]}"; do
    if [ "${pid_of[$lane]}" = "$done_pid" ]; then
      finish_lane "$lane" "$status"
      return
    fi
  done
}
# The first lane not yet started whose needs have finished, or nothing.
next_lane() {
  local lane need ready
  for lane in "${all_lanes[@]}"; do
    [ -n "${started[$lane]:-}" ] && continue
    ready=1
    for need in ${needs[$lane]:-}; do
      [ -n "${finished[$need]:-}" ] || ready=0
    done
    [ "$ready" -eq 1 ] || continue
    echo "$lane"
    return
  done
}
trap 'kill "${pid_of[@]}" 2>/dev/null || true' EXIT

while :; do
  lane=$(next_lane)
  if [ -n "$lane" ] && [ "${#pid_of[@]}" -lt "$lanes" ]; then
    run_lane "$lane"
  elif [ "${#pid_of[@]}" -gt 0 ]; then
    reap_one
  else
    break
  fi
done
trap - EXIT

# ---- summary --------------------------------------------------------------------
echo "lanes ($lanes at once, $lane_jobs jobs each, $SECONDS s in all):"
printf '  %s\n' "${results[@]}"
# ctest's "N tests failed out of M" and pytest's "N passed, N failed in Ts"
# in every log.
passed=0 not_passed=0
while read -r bad total; do
  passed=$((passed + total - bad))
  not_passed=$((not_passed + bad))
done < <(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$logs"/*.log)
read -r p f < <(grep -hE '^=*[ ]*[0-9]+ (passed|failed|errors?)\b.* in [0-9.]+s' "$logs"/*.log |
  awk '{ for (i = 1; i < NF; i++) { if ($(i + 1) ~ /^passed/) p += $i; if ($(i + 1) ~ /^(failed|error)/) f += $i } }
       END { print p + 0, f + 0 }')
passed=$((passed + p))
not_passed=$((not_passed + f))
echo "tests: $passed passed, $not_passed failed"
exit "$failed"
