#!/usr/bin/env bash
# The service beside other proxies, every figure from one run of the shared
# loopback harness (../shared/peerbench, see its README): builds the release
# module, writes the service's configuration (a SOCKS5 and an HTTP listener in
# one Python process, hosted by the harness's serve.py, direct to the sink),
# and runs the harness with these rows next to direct loopback, haproxy,
# danted, tinyproxy and squid, the minimal C SOCKS5 and HTTP CONNECT
# servers of bench/server as the floor of this machine, and a minimal SOCKS5
# server on Asio's coroutines (bench/server/asio_floor.cpp) as the floor of
# the runtime the service is built on (floor-asio-cb-socks5, its handshake on
# completion handlers, runs only when ONLY names it). The harness uses fixed
# ports, so the run holds /tmp/peerbench.lock.
#
#   bench/peers.sh [run.sh options...]     e.g. --quick, --rounds 3, --phases "rate idle"
#
# Environment: PEERBENCH (harness folder, default ../shared/peerbench next to
# the repository's parent), WORK (scratch and results, default
# /tmp/peerbench-$USER), BUILD_PRESET (default release), NO_BUILD=1 to use
# the module as built, ONLY (rows, default all listed below), and every knob
# of run.sh (ROUNDS, PROXY_CPU, ...).
set -euo pipefail

HERE=$(cd "$(dirname "$0")/.." && pwd)
PEERBENCH=${PEERBENCH:-$(cd "$HERE/../shared/peerbench" && pwd)}
export WORK=${WORK:-/tmp/peerbench-${USER:-$(id -un)}}
PRESET=${BUILD_PRESET:-release}
BUILD=$HERE/build/$PRESET

if [ "${NO_BUILD:-0}" != 1 ]; then
  (cd "$HERE" && cmake --preset "$PRESET" >/dev/null && cmake --build --preset "$PRESET" -j2 \
     --target _wayvane bench_server bench_asio_floor)
fi
MODULE_DIR=$BUILD/src/python
REFERENCE=$BUILD/bench/server/bench_server
ASIO_FLOOR=$BUILD/bench/server/bench_asio_floor
[ -e "$MODULE_DIR/_wayvane.so" ] || ls "$MODULE_DIR"/_wayvane*.so >/dev/null
[ -x "$REFERENCE" ]
[ -x "$ASIO_FLOOR" ]

mkdir -p "$WORK"
CONFIG=$WORK/wayvane-peers.toml
cat > "$CONFIG" <<'TOML'
# Written by bench/peers.sh: SOCKS5 and HTTP CONNECT, direct to the sink.
version = 1

[[listeners]]
name = "bench-socks5"
bind = "127.0.0.1:18101"
protocols = ["socks5"]
connection_limit = 20000

[[listeners]]
name = "bench-http"
bind = "127.0.0.1:18102"
protocols = ["http"]
connection_limit = 20000
TOML

SERVE="/usr/bin/python3 $PEERBENCH/serve.py $MODULE_DIR $CONFIG"
ONLY=${ONLY:-direct,haproxy,danted-socks5,tinyproxy-connect,squid-connect,wayvane-socks5,wayvane-http,floor-c-socks5,floor-c-connect,floor-asio-socks5}
export ONLY PHASES=${PHASES:-"bulk rate idle"}

exec flock /tmp/peerbench.lock "$PEERBENCH/run.sh" \
  --row "wayvane-socks5|socks5:127.0.0.1:18101|18101|bri|$SERVE" \
  --row "wayvane-http|http:127.0.0.1:18102|18102|bri|$SERVE" \
  --row "floor-c-socks5|socks5:127.0.0.1:18103|18103|bri|$REFERENCE --reference-socks5 18103" \
  --row "floor-c-connect|http:127.0.0.1:18104|18104|bri|$REFERENCE --reference-connect 18104" \
  --row "floor-asio-socks5|socks5:127.0.0.1:18105|18105|bri|$ASIO_FLOOR 18105" \
  --row "floor-asio-cb-socks5|socks5:127.0.0.1:18106|18106|bri|$ASIO_FLOOR 18106 callbacks" \
  "$@"
