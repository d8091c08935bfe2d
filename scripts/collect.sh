#!/usr/bin/env bash
# Runs a collector on this machine: installs what is missing, builds the
# collector and the probe, starts a local ClickHouse server (loopback only,
# configuration and data kept in one directory), then probecollect storing
# into it, its spool in the same directory, and says how to point a probe of
# this machine at it. Ctrl-C stops both.
#
#   scripts/collect.sh [-dir DIR] [-port UDP] [-http ADDR:PORT] [probecollect options...]
#
# Defaults: DIR=var/collect, UDP port 7288, metrics on 127.0.0.1:9288, the
# engine's HTTP port 8123 and native port 9000 on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=var/collect
udp=7288
http=127.0.0.1:9288
ch_http=${CH_HTTP_PORT:-8123}
ch_tcp=${CH_TCP_PORT:-9000}
ch_inter=${CH_INTERSERVER_PORT:-9009}
extra=()
while [ $# -gt 0 ]; do
  case $1 in
    -dir) dir=$2; shift 2 ;;
    -port) udp=$2; shift 2 ;;
    -http) http=$2; shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done

scripts/install-deps.sh
cmake -S . -B build/normal >/dev/null
cmake --build build/normal -j"$(nproc)" --target probecollect probe >/dev/null

mkdir -p "$dir"/data "$dir"/log "$dir"/tmp
dir=$(cd "$dir" && pwd)
if [ ! -f "$dir/config.xml" ]; then
  cat >"$dir/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$dir/log/server.log</log><errorlog>$dir/log/error.log</errorlog><console>0</console></logger>
  <listen_host>127.0.0.1</listen_host>
  <http_port>$ch_http</http_port>
  <tcp_port>$ch_tcp</tcp_port>
  <interserver_http_port>$ch_inter</interserver_http_port>
  <path>$dir/data/</path>
  <tmp_path>$dir/tmp/</tmp_path>
  <user_files_path>$dir/user_files/</user_files_path>
  <format_schema_path>$dir/format_schemas/</format_schema_path>
  <users_config>users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>536870912</mark_cache_size>
  <max_concurrent_queries>100</max_concurrent_queries>
</yandex>
XML
  cat >"$dir/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>8000000000</max_memory_usage></default></profiles>
  <users><default><password></password><networks><ip>127.0.0.1</ip><ip>::1</ip></networks><profile>default</profile><quota>default</quota></default></users>
  <quotas><default></default></quotas>
</yandex>
XML
fi

ch_pid=""
pc_pid=""
cleanup() {
  [ -n "$pc_pid" ] && kill -TERM "$pc_pid" 2>/dev/null && wait "$pc_pid" 2>/dev/null || true
  [ -n "$ch_pid" ] && kill -TERM "$ch_pid" 2>/dev/null && wait "$ch_pid" 2>/dev/null || true
}
trap cleanup EXIT INT TERM

if curl -fsS "http://127.0.0.1:$ch_http/ping" >/dev/null 2>&1; then
  echo "collect.sh: an engine already answers on 127.0.0.1:$ch_http; using it"
else
  /usr/sbin/clickhouse-server --config-file="$dir/config.xml" >"$dir/log/stdout.log" 2>&1 &
  ch_pid=$!
  for _ in $(seq 1 120); do
    curl -fsS "http://127.0.0.1:$ch_http/ping" >/dev/null 2>&1 && break
    kill -0 "$ch_pid" 2>/dev/null || { echo "collect.sh: clickhouse-server ended; see $dir/log/" >&2; exit 1; }
    sleep 0.5
  done
  echo "collect.sh: ClickHouse on 127.0.0.1:$ch_http (data in $dir/data)"
fi

build/normal/probecollect/probecollect -port "$udp" -http "$http" \
  -clickhouse "http://127.0.0.1:$ch_http/" -spool "$dir/spool" "${extra[@]}" &
pc_pid=$!
echo "collect.sh: the page at http://$http/, metrics at http://$http/metrics, health at http://$http/healthz, spool in $dir/spool"
# The probe as built here, by a path that works from anywhere; opening a
# capture needs root.
probe_cmd="$(pwd)/build/normal/src/probe"
[ "$(id -u)" -eq 0 ] || probe_cmd="sudo $probe_cmd"
[ "$udp" = 7288 ] || probe_cmd="$probe_cmd -port $udp"
echo "collect.sh: point a probe on this machine at it (its default interface; -interface NAME for another):"
echo "    $probe_cmd 127.0.0.1"
echo "collect.sh: probes elsewhere send to this host, UDP port $udp; Ctrl-C stops"
wait "$pc_pid"
