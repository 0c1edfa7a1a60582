#!/bin/sh
# Datagrams through one SOCKS5 UDP association: the service hosted by the
# Python module (release build) and danted, each pinned to PROXY_CPU, beside
# direct loopback, in one run; then the Shadowsocks UDP pairs: ss-local -u
# with ss-server -u, the service with a Shadowsocks upstream (ss-server), and
# ss-local with the service's standalone Shadowsocks UDP relay. Ephemeral
# loopback ports only.
#
#   bench/udp/run.sh [BUILD_DIR]      (default build/release)
#   knobs: ROUNDS=3 SECS=2 WINDOW=32 PROXY_CPU=1 HARNESS_CPUS=4-7 WORK=/tmp/udp-bench
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/release}
peerbench=${PEERBENCH:-$(cd "$here/../../../shared/peerbench" && pwd)}
ROUNDS=${ROUNDS:-3} SECS=${SECS:-2} WINDOW=${WINDOW:-32}
PROXY_CPU=${PROXY_CPU:-1} HARNESS_CPUS=${HARNESS_CPUS:-4-7}
WORK=${WORK:-${TMPDIR:-/tmp}/udp-bench}
mkdir -p "$WORK"
pids=""
cleanup() { for p in $pids; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The service: one SOCKS5 listener with UDP, every datagram direct.
cat > "$WORK/wayvane.toml" <<TOML
[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[listeners.udp]
enabled = true
TOML
timeout 1800 taskset -c "$PROXY_CPU" python3 "$peerbench/serve.py" \
  "$build/src/python" "$WORK/wayvane.toml" > "$WORK/wayvane.out" 2>&1 &
pids="$pids $!"

dante_port=$(free_port)
cat > "$WORK/danted.conf" <<CONF
logoutput: $WORK/danted.log
internal: 127.0.0.1 port = $dante_port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
CONF
timeout 1800 taskset -c "$PROXY_CPU" /usr/sbin/danted -f "$WORK/danted.conf" -p "$WORK/danted.pid" -N 1 &
pids="$pids $!"

# Shadowsocks UDP: ss-server, ss-local towards it, the service routing every
# datagram through it, and the service's standalone relay with an ss-local.
ss_method=aes-256-gcm ss_password=bench-secret
ss_port=$(free_port) sslocal_port=$(free_port) standalone_port=$(free_port)
sslocal2_port=$(free_port)
timeout 1800 taskset -c "$PROXY_CPU" ss-server -s 127.0.0.1 -p "$ss_port" -k "$ss_password" \
  -m "$ss_method" -u > "$WORK/ss-server.log" 2>&1 &
pids="$pids $!"
timeout 1800 taskset -c "$PROXY_CPU" ss-local -s 127.0.0.1 -p "$ss_port" -b 127.0.0.1 \
  -l "$sslocal_port" -k "$ss_password" -m "$ss_method" -u > "$WORK/ss-local.log" 2>&1 &
pids="$pids $!"
cat > "$WORK/wayvane-ss.toml" <<TOML
[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[listeners.udp]
enabled = true
[[upstreams]]
id = "ss"
uri = "ss://$ss_method:$ss_password@127.0.0.1:$ss_port"
[[upstream_groups]]
id = "via-ss"
members = ["ss"]
[routing]
default = "via-ss"
TOML
timeout 1800 taskset -c "$PROXY_CPU" python3 "$peerbench/serve.py" \
  "$build/src/python" "$WORK/wayvane-ss.toml" > "$WORK/wayvane-ss.out" 2>&1 &
pids="$pids $!"
cat > "$WORK/wayvane-standalone.toml" <<TOML
[[listeners]]
name = "ss-in"
bind = "127.0.0.1:0"
protocols = ["shadowsocks"]
[listeners.shadowsocks]
method = "$ss_method"
password = "$ss_password"
[listeners.udp]
mode = "shadowsocks_udp"
bind = "127.0.0.1:$standalone_port"
TOML
timeout 1800 taskset -c "$PROXY_CPU" python3 "$peerbench/serve.py" \
  "$build/src/python" "$WORK/wayvane-standalone.toml" > "$WORK/wayvane-standalone.out" 2>&1 &
pids="$pids $!"
timeout 1800 taskset -c "$PROXY_CPU" ss-local -s 127.0.0.1 -p "$standalone_port" -b 127.0.0.1 \
  -l "$sslocal2_port" -k "$ss_password" -m "$ss_method" -u > "$WORK/ss-local2.log" 2>&1 &
pids="$pids $!"

ready_port() {  # the SOCKS5 port a serve.py output reports
  for _ in $(seq 100); do
    grep -q '^ready' "$1" 2>/dev/null && break
    sleep 0.1
  done
  sed -n "s/^ready.*'socks': '127.0.0.1:\([0-9]*\)'.*/\1/p" "$1"
}
wayvane_port=$(ready_port "$WORK/wayvane.out")
[ -n "$wayvane_port" ] || { echo "the service did not start:"; cat "$WORK/wayvane.out"; exit 1; }
wayvane_ss_port=$(ready_port "$WORK/wayvane-ss.out")
[ -n "$wayvane_ss_port" ] || { echo "the service did not start:"; cat "$WORK/wayvane-ss.out"; exit 1; }
for _ in $(seq 100); do
  grep -q '^ready' "$WORK/wayvane-standalone.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready' "$WORK/wayvane-standalone.out" ||
  { echo "the standalone relay did not start:"; cat "$WORK/wayvane-standalone.out"; exit 1; }

echo "nproc $(nproc); proxies on CPU $PROXY_CPU, harness on $HARNESS_CPUS; $(date -u)"
timeout 900 taskset -c "$HARNESS_CPUS" "$build/bench/udp/bench_udp_assoc" --rounds "$ROUNDS" \
  --secs "$SECS" --window "$WINDOW" direct "wayvane=$wayvane_port" "danted=$dante_port" \
  "ss-local+ss-server=$sslocal_port" "wayvane+ss-server=$wayvane_ss_port" \
  "ss-local+wayvane=$sslocal2_port"
