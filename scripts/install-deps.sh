#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running need,
# only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libpcap-dev libcap-dev libncurses-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  iproute2 tcpdump tcpreplay tmux procps jq passwd
  dpkg-dev file groff-base man-db mandoc systemd util-linux lintian
  libcpp-httplib-dev libmicrohttpd-dev clickhouse-server clickhouse-client zookeeper curl
  nlohmann-json3-dev libjs-chart.js chromium chromium-driver
  prometheus-alertmanager prometheus libfaketime
  libgnutls28-dev libyaml-cpp-dev libssl-dev libcrypt-dev libsodium-dev openssl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
$sudo apt-get update -q
# The engine, ZooKeeper and Alertmanager are started by the tests and by
# scripts/collect.sh with configurations of their own; the packages' system
# services are not wanted (RUNLEVEL=1 keeps invoke-rc.d from starting them),
# and where no init system runs they could not start anyway.
DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
