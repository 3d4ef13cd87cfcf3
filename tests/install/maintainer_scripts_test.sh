#!/usr/bin/env bash
# The gateway's maintainer scripts as dpkg runs them, under a systemd whose
# commands (systemctl, deb-systemd-invoke, deb-systemd-helper) are stand-ins
# that record their arguments: installing reloads systemd and leaves the unit
# neither enabled nor started, removing stops the unit and reloads, purging
# drops the unit's state and the queue. The library package must be
# installed already; the gateway's package is purged first and at the end.
# Needs root or sudo. On a host that runs systemd itself only install,
# remove and purge are run, without the stand-ins.
#
#   maintainer_scripts_test.sh NEMLO_GATEWAY_DEB
set -euo pipefail
deb=$(realpath "$1")
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
fail() { echo "maintainer scripts: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nemlo-maintainer.XXXXXX")
chmod 755 "$work"
made_run_dir=""
cleanup() {
  $sudo dpkg -P nemlo-gateway >/dev/null 2>&1 || true
  [ -z "$made_run_dir" ] || $sudo rmdir /run/systemd/system /run/systemd 2>/dev/null || true
  $sudo rm -rf "$work"
}
trap cleanup EXIT
$sudo dpkg -P nemlo-gateway >/dev/null 2>&1 || true

if [ -d /run/systemd/system ]; then
  for step in "-i $deb" "-r nemlo-gateway" "-P nemlo-gateway"; do
    # shellcheck disable=SC2086
    $sudo dpkg $step >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg $step"; }
  done
  echo "maintainer scripts: install, remove and purge under the running systemd" >&2
  exit 0
fi

mkdir -p "$work/bin"
# The stand-ins succeed, but for the questions a first installation
# answers no to: a unit neither installed nor enabled before.
for tool in systemctl deb-systemd-invoke deb-systemd-helper; do
  printf '#!/bin/sh\necho "%s $*" >>%s/calls\ncase "$*" in *debian-installed*|*was-enabled*) exit 1 ;; esac\nexit 0\n' \
    "$tool" "$work" >"$work/bin/$tool"
  chmod 755 "$work/bin/$tool"
done
touch "$work/calls" && chmod 666 "$work/calls"
$sudo mkdir -p /run/systemd/system && made_run_dir=yes
run() {  # run STEP EXPECTED_CALL...: dpkg STEP makes exactly these calls, in order
  local step=$1; shift
  : >"$work/calls"
  # shellcheck disable=SC2086
  $sudo env PATH="$work/bin:$PATH" dpkg $step >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg $step"; }
  if ! diff -u <([ "$#" -eq 0 ] || printf '%s\n' "$@") "$work/calls" >&2; then fail "dpkg $step made other calls"; fi
}
# Installing leaves the units (the gateway's and nemlo-view's) disabled; deb-systemd-invoke starts no
# disabled unit.
run "-i $deb" \
  "deb-systemd-helper debian-installed nemlo-gateway.service" \
  "deb-systemd-helper update-state nemlo-gateway.service" \
  "deb-systemd-helper debian-installed nemlo-view.service" \
  "deb-systemd-helper update-state nemlo-view.service" \
  "systemctl --system daemon-reload" \
  "deb-systemd-invoke start nemlo-gateway.service nemlo-view.service"
# A queue, as the running unit leaves it.
$sudo mkdir -p /var/lib/private/nemlo-gateway
$sudo touch /var/lib/private/nemlo-gateway/queue.db
$sudo ln -sfn private/nemlo-gateway /var/lib/nemlo-gateway
# Removing stops the unit and reloads; it masks nothing.
run "-r nemlo-gateway" \
  "deb-systemd-invoke stop nemlo-gateway.service nemlo-view.service" \
  "systemctl --system daemon-reload"
[ -e /var/lib/private/nemlo-gateway/queue.db ] || fail "removing (not purging) deleted the queue"
# Purging drops the unit's state (and nothing is unmasked: nothing was
# masked).
run "-P nemlo-gateway" \
  "deb-systemd-helper purge nemlo-gateway.service nemlo-view.service"
[ ! -e /var/lib/private/nemlo-gateway ] && [ ! -L /var/lib/nemlo-gateway ] || fail "purging left the queue"
echo "maintainer scripts: reload on install, stop on remove, state removed on purge" >&2
