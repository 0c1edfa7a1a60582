#!/bin/bash
# A/B runs of the wayvane-to-wayvane Shadowsocks pair alone: two builds of the
# Python module, alternated run by run, each process pinned to its own core.
# Prints one line per run (build, method, direction, MB/s, CPU seconds per GB
# of both processes) and the medians per build at the end.
#
#   pair_ab.sh MODULE_DIR_A MODULE_DIR_B [RUNS]
#
# Knobs: METHODS="aes256" (any of aes128 aes256 chacha), DIRS="up down",
# SECS=2 (per run), PB=path/to/pb (peerbench's harness, compiled from
# ../shared/peerbench/pb.cc beside this tree), CLIENT_CPU=1 SERVER_CPU=2 HARNESS_CPUS=4-7.
# It uses the fixed ports of client.toml and server.toml and the sink port
# 19000, so run it under the benchmark lock:
#   flock /tmp/peerbench.lock bench/shadowsocks/pair_ab.sh A B 5
set -euo pipefail

A=$1
B=$2
RUNS=${3:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
SERVE=${SERVE:-$HERE/../../../shared/peerbench/serve.py}
PB=${PB:-/tmp/pb}
METHODS=${METHODS:-aes256}
DIRS=${DIRS:-"up down"}
SECS=${SECS:-2}
CLIENT_CPU=${CLIENT_CPU:-1}
SERVER_CPU=${SERVER_CPU:-2}
HARNESS_CPUS=${HARNESS_CPUS:-4-7}
SINK=127.0.0.1:19000
LOG=$(mktemp -d)

declare -A client_port=([aes128]=18114 [aes256]=18115 [chacha]=18116)
declare -A server_port=([aes128]=18131 [aes256]=18132 [chacha]=18133)

pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
trap stop_all EXIT

wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "port $1 did not open" >&2
  return 1
}

start_pair() {
  local module=$1
  taskset -c "$SERVER_CPU" timeout 900 /usr/bin/python3 "$SERVE" "$module" "$HERE/server.toml" \
    >"$LOG/server.log" 2>&1 &
  pids+=($!)
  taskset -c "$CLIENT_CPU" timeout 900 /usr/bin/python3 "$SERVE" "$module" "$HERE/client.toml" \
    >"$LOG/client.log" 2>&1 &
  pids+=($!)
  wait_port 18132
  wait_port 18115
}

taskset -c "$HARNESS_CPUS" timeout 900 "$PB" sink --listen "$SINK" --threads 4 --lifetime 900 \
  >"$LOG/sink.log" 2>&1 &
sink=$!
trap 'stop_all; kill $sink 2>/dev/null || true' EXIT
wait_port 19000

results=$LOG/results.txt
for run in $(seq 1 "$RUNS"); do
  for build in A B; do
    module=$A
    [ "$build" = B ] && module=$B
    start_pair "$module"
    for m in $METHODS; do
      for d in $DIRS; do
        line=$(taskset -c "$HARNESS_CPUS" "$PB" bulk --via "socks5:127.0.0.1:${client_port[$m]}" \
          --target "$SINK" --dir "$d" --target-secs "$SECS" \
          --mem-port "${client_port[$m]},${server_port[$m]}" | grep '^RESULT')
        mbps=$(sed -n 's/.* MBps=\([0-9.]*\).*/\1/p' <<<"$line")
        cpu=$(sed -n 's/.* cpu_s_per_GB=\([0-9.]*\).*/\1/p' <<<"$line")
        echo "$build $m $d $mbps $cpu" | tee -a "$results"
      done
    done
    stop_all
  done
done

echo "medians (MB/s, CPU s/GB of both processes):"
/usr/bin/python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    build, method, direction, mbps, cpu = line.split()
    rows.setdefault((method, direction, build), []).append((float(mbps), float(cpu)))
for (method, direction, build), runs in sorted(rows.items()):
    print(f"{build} {method:6} {direction:4} {statistics.median(r[0] for r in runs):7.0f} MB/s"
          f"  {statistics.median(r[1] for r in runs):.3f} s/GB  (n={len(runs)})")
PY
