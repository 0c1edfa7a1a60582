#!/bin/bash
# Download throughput through an HTTP/2 CONNECT hop beside a plain HTTP
# CONNECT hop, both to squid, with the service hosted by the Python module:
#
#   ours-h2:      pb -> service (HTTP in) -> nghttpx --http2-proxy -> squid -> sink
#   ours-h2-1m:   the same, the upstream's h2 table setting a 1 MiB stream window
#   ours-connect: pb -> service (HTTP in) -> squid (CONNECT)           -> sink
#   squid:        pb -> squid (CONNECT)                                -> sink
#
# Each row is measured with one tunnel and with 32 concurrent tunnels (the 32
# HTTP/2 tunnels share pooled connections), in interleaved rounds. The
# peerbench harness (pb) does the measuring; its sink has the fixed port
# 19000, so run this under the shared lock:
#
#   flock /tmp/peerbench.lock bench/hops/h2_connect_bench.sh build/release/src/python
#
# Knobs: ROUNDS (3), BULK_SECS (2), PEERBENCH (../shared/peerbench beside the
# repository),
# WORK (/tmp/peerbench-h2ws), PROXY_CPU (1, the service), PROXY2_CPU (2,
# squid), PROXY3_CPU (3, nghttpx), HARNESS_CPUS (4-7). Each peer has a CPU
# of its own, as the service has: the HTTP/2 path runs one process more than
# the plain one, and sharing squid's CPU with it would measure the peers.
set -eu
MODULE_DIR=$(cd "${1:?usage: h2_connect_bench.sh MODULE_DIR}" && pwd)
PEERBENCH=${PEERBENCH:-$(cd "$(dirname "$0")/../../../shared/peerbench" && pwd)}
WORK=${WORK:-/tmp/peerbench-h2ws}
ROUNDS=${ROUNDS:-3}
BULK_SECS=${BULK_SECS:-2}
PROXY_CPU=${PROXY_CPU:-1}
PROXY2_CPU=${PROXY2_CPU:-2}
PROXY3_CPU=${PROXY3_CPU:-3}
HARNESS_CPUS=${HARNESS_CPUS:-4-7}
LIFETIME=900
SQUID_PORT=18030
H2_PORT=18064
OURS_H2=18101
OURS_CONNECT=18102
OURS_H2_1M=18103

mkdir -p "$WORK/run"
[ -x "$WORK/pb" ] && [ "$WORK/pb" -nt "$PEERBENCH/pb.cc" ] || g++ -O2 -pthread -o "$WORK/pb" "$PEERBENCH/pb.cc"
PB=$WORK/pb
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
start() {  # CPU LOG CMD...
  local cpu=$1 log=$2; shift 2
  timeout --kill-after=5 "$LIFETIME" taskset -c "$cpu" "$@" > "$log" 2>&1 &
  PIDS+=($!)
}
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2; exit 1
}

chmod 777 "$WORK/run"
sed "s|@RUN@|$WORK/run|g" "$PEERBENCH/conf/squid.conf" > "$WORK/run/squid.conf"
start "$HARNESS_CPUS" "$WORK/run/sink.log" "$PB" sink --listen 127.0.0.1:19000 --threads 4 --lifetime "$LIFETIME"
start "$PROXY2_CPU" "$WORK/run/squid.log" squid -N -f "$WORK/run/squid.conf"
start "$PROXY3_CPU" "$WORK/run/nghttpx.log" nghttpx --conf=/dev/null --http2-proxy \
  "--frontend=127.0.0.1,$H2_PORT;no-tls" "--backend=127.0.0.1,$SQUID_PORT" --workers=1 \
  --backend-connections-per-host=1000 --no-ocsp --errorlog-file="$WORK/run/nghttpx-error.log"
cat > "$WORK/run/service.toml" <<TOML
[[listeners]]
name = "via-h2"
bind = "127.0.0.1:$OURS_H2"
protocols = ["http"]
connection_limit = 20000

[[listeners]]
name = "via-h2-1m"
bind = "127.0.0.1:$OURS_H2_1M"
protocols = ["http"]
connection_limit = 20000

[[listeners]]
name = "via-connect"
bind = "127.0.0.1:$OURS_CONNECT"
protocols = ["http"]
connection_limit = 20000

[[upstreams]]
id = "h2-edge"
uri = "h2://127.0.0.1:$H2_PORT"

[[upstreams]]
id = "h2-edge-1m"
uri = "h2://127.0.0.1:$H2_PORT"
h2 = { stream_receive_window = 1048576 }

[[upstreams]]
id = "squid"
uri = "http://127.0.0.1:$SQUID_PORT"

[[upstream_groups]]
id = "h2"
members = ["h2-edge"]

[[upstream_groups]]
id = "h2-1m"
members = ["h2-edge-1m"]

[[upstream_groups]]
id = "connect"
members = ["squid"]

[[rules]]
id = "h2"
upstream_group = "h2"
match = { listener = "via-h2" }

[[rules]]
id = "h2-1m"
upstream_group = "h2-1m"
match = { listener = "via-h2-1m" }

[[rules]]
id = "connect"
upstream_group = "connect"
match = { listener = "via-connect" }
TOML
start "$PROXY_CPU" "$WORK/run/service.log" /usr/bin/python3 "$PEERBENCH/serve.py" "$MODULE_DIR" "$WORK/run/service.toml"
for p in 19000 $SQUID_PORT $H2_PORT $OURS_H2 $OURS_H2_1M $OURS_CONNECT; do wait_port "$p"; done

echo "date: $(date -u +%FT%TZ)  nproc: $(nproc)  rounds: $ROUNDS  bulk_secs: $BULK_SECS"
for round in $(seq "$ROUNDS"); do
  for row in "squid|http:127.0.0.1:$SQUID_PORT|$SQUID_PORT" \
             "ours-connect|http:127.0.0.1:$OURS_CONNECT|$OURS_CONNECT,$SQUID_PORT" \
             "ours-h2|http:127.0.0.1:$OURS_H2|$OURS_H2,$H2_PORT,$SQUID_PORT" \
             "ours-h2-1m|http:127.0.0.1:$OURS_H2_1M|$OURS_H2_1M,$H2_PORT,$SQUID_PORT"; do
    IFS='|' read -r name via ports <<< "$row"
    for streams in 1 32; do
      taskset -c "$HARNESS_CPUS" "$PB" bulk --via "$via" --target 127.0.0.1:19000 --dir down \
        --bytes auto --target-secs "$BULK_SECS" --streams "$streams" --mem-port "$ports" \
        --label "$name" | sed "s/^RESULT /RESULT round=$round /"
    done
  done
done
