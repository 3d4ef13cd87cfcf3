#!/usr/bin/env bash
# Installs what building and testing Nemlo needs on a Debian machine, where
# it is missing. Quiet when everything is there already.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libcli11-dev clang libclang-rt-14-dev clang-format clang-tidy
          # manual pages; the install test (pkg-config, make) and the Debian
          # packages (dpkg-buildpackage with debhelper, file, lintian)
          scdoc man-db pkg-config make dpkg-dev build-essential debhelper file lintian)
# nemlo-gateway: MQTT (libmosquitto; the broker and its clients for the
# tests), the durable queue (SQLite), the configuration (toml++), TLS
# (OpenSSL; openssl makes the tests' certificates).
packages+=(libmosquitto-dev libtomlplusplus-dev libsqlite3-dev libssl-dev mosquitto mosquitto-clients openssl)
# The gateway's cluster test: a three-node RabbitMQ cluster (its MQTT
# plugin) and a durable subscriber in Python.
packages+=(rabbitmq-server python3-paho-mqtt)
# The Python package's tests, plots and offline install, for Debian's /usr/bin/python3.
packages+=(python3 python3-pytest python3-matplotlib python3-setuptools python3-pip python3-venv python3-mypy
          python3-numpy python3-pandas python3-wheel)
# The shells whose completions for nemlo the tests load.
packages+=(zsh fish)
# nemlo-view's page in a real browser (driven over the DevTools protocol) and
# its metrics read as Prometheus reads them.
packages+=(chromium python3-websocket python3-prometheus-client)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}" >&2
# One apt-get at a time on a machine that runs several setups at once.
apt=(apt-get)
command -v flock >/dev/null && apt=(flock /tmp/apt.lock apt-get)
$sudo "${apt[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
