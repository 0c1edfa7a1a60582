#!/usr/bin/env bash
# What the admin endpoint costs the proxy path, and how fast it answers.
#
#   flock /tmp/peerbench.lock bench/admin/run.sh MODULE_DIR
#
# MODULE_DIR holds the release build of _wayvane (build/release/src/python).
# One service (bench/admin/socks.toml) is hosted by the shared harness's
# serve.py, pinned to PROXY_CPU. Then, in ROUNDS interleaved rounds:
#   1. the SOCKS5 connection rate (the shared harness's `pb rate`, bye close)
#      at concurrency 1 and 32, without a scraper;
#   2. the same with scraper.py (on SCRAPER_CPU) reading /metrics 10 times a
#      second;
#   3. /-/ready requests per second at concurrency 32 over keep-alive
#      connections (bench_admin_ready_load).
# Finally the service's own CPU time for SCRAPES requests to /metrics (and,
# as the HTTP baseline, to /-/ready), one at a time, read from /proc by
# `pb mem`: the cost of one scrape, which at 10 a second is the share of the
# proxy's core that a scraper takes. The connection-rate comparison of
# rounds 1 and 2 is the end-to-end check, but on a shared machine its noise
# is larger than the effect.
# Prints the RESULT lines and the medians. Loopback only; fixed ports 18121,
# 18122 and the harness's sink on 19000, hence the shared lock.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
MODULE_DIR=$(cd "$1" && pwd)
PEERBENCH=${PEERBENCH:-$(cd "$HERE/../../../shared/peerbench" && pwd)}
WORK=${WORK:-/tmp/peerbench-admin}
ROUNDS=${ROUNDS:-5}
RATE_SECS=${RATE_SECS:-2}
PROXY_CPU=${PROXY_CPU:-1}
SCRAPER_CPU=${SCRAPER_CPU:-3}
HARNESS_CPUS=${HARNESS_CPUS:-4-7}
LOAD=${LOAD:-$MODULE_DIR/../../bench/admin/bench_admin_ready_load}
mkdir -p "$WORK"
PB="$WORK/pb"
[ -x "$PB" ] && [ "$PB" -nt "$PEERBENCH/pb.cc" ] || g++ -O2 -pthread -o "$PB" "$PEERBENCH/pb.cc"
RES="$WORK/results-$(date -u +%Y%m%dT%H%M%SZ).txt"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done; wait 2> /dev/null || true; }
trap cleanup EXIT

timeout 3600 taskset -c "$HARNESS_CPUS" "$PB" sink --listen 127.0.0.1:19000 --threads 4 --lifetime 3600 \
  > "$WORK/sink.log" 2>&1 &
pids+=($!)
timeout 3600 taskset -c "$PROXY_CPU" /usr/bin/python3 "$PEERBENCH/serve.py" "$MODULE_DIR" "$HERE/socks.toml" \
  > "$WORK/serve.log" 2>&1 &
SERVE_PID=$!
pids+=($SERVE_PID)
for _ in $(seq 100); do
  grep -q ready "$WORK/serve.log" 2> /dev/null && break
  sleep 0.1
done
grep -q ready "$WORK/serve.log" || { echo "service did not start"; cat "$WORK/serve.log"; exit 1; }

rate() {  # label conc
  taskset -c "$HARNESS_CPUS" "$PB" rate --via socks5:127.0.0.1:18121 --target 127.0.0.1:19000 --conc "$2" \
    --secs "$RATE_SECS" --conns 200000 --warmup 200 --close bye --label "$1" --mem-port 18121
}

for rd in $(seq 1 "$ROUNDS"); do
  for c in 1 32; do
    rate socks5 "$c" | sed "s/\$/ round=$rd/" | tee -a "$RES"
    taskset -c "$SCRAPER_CPU" /usr/bin/python3 "$HERE/scraper.py" http://127.0.0.1:18122/metrics 10 \
      > "$WORK/scraper.log" 2>&1 &
    scraper=$!
    sleep 0.5
    rate socks5-scraped "$c" | sed "s/\$/ round=$rd/" | tee -a "$RES"
    kill -TERM "$scraper"
    wait "$scraper" || true
    sed "s/^/RESULT label=scraper round=$rd conc=$c /" "$WORK/scraper.log" | tee -a "$RES"
  done
  taskset -c "$HARNESS_CPUS" "$LOAD" 127.0.0.1:18122 --path /-/ready --conc 32 --secs "$RATE_SECS" \
    | sed "s/\$/ round=$rd/" | tee -a "$RES"
done

cpu_s() { "$PB" mem --mem-port 18121 | sed -n 's/.* cpu_s=\([0-9.]*\).*/\1/p'; }
SCRAPES=${SCRAPES:-5000}
for path in /metrics /-/ready; do
  before=$(cpu_s)
  taskset -c "$HARNESS_CPUS" "$LOAD" 127.0.0.1:18122 --path "$path" --conc 1 --secs 60 --max "$SCRAPES" > /dev/null
  after=$(cpu_s)
  echo "RESULT mode=request-cost path=$path requests=$SCRAPES cpu_s=$(echo "$after - $before" | bc)" | tee -a "$RES"
done

echo "== medians ($RES)"
/usr/bin/python3 - "$RES" << 'PY'
import re, statistics, sys
rows = {}
cpu = {}
for line in open(sys.argv[1]):
    f = dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
    if f.get("mode") == "rate":
        rows.setdefault((f["label"], f["conc"]), []).append(float(f["cps"]))
        cpu.setdefault((f["label"], f["conc"]), []).append(float(f["cpu_us_per_conn"]))
    elif f.get("mode") == "request-cost":
        us = float(f["cpu_s"]) * 1e6 / int(f["requests"])
        print(f"service CPU per request to {f['path']}: {us:.0f} us"
              + (f" (at 10 scrapes/s: {us * 10 / 1e4:.2f} % of one core)" if f["path"] == "/metrics" else ""))
    elif "req_per_s" in f:
        rows.setdefault(("ready", f["conc"]), []).append(float(f["req_per_s"]))
for key, values in sorted(rows.items()):
    extra = ""
    if key in cpu:
        extra = f", proxy CPU {statistics.median(cpu[key]):.1f} us/conn"
    print(f"{key[0]:>16} conc={key[1]:>2}: median {statistics.median(values):>9.0f}/s  "
          f"(min {min(values):.0f}, max {max(values):.0f}, n={len(values)}{extra})")
for conc in ("1", "32"):
    plain = rows.get(("socks5", conc))
    scraped = rows.get(("socks5-scraped", conc))
    if plain and scraped:
        # Per-round ratios: drift hits both halves of a round alike.
        ratios = [s / p for p, s in zip(plain, scraped)]
        print(f"scraped/plain conc={conc}: median ratio {statistics.median(ratios):.3f} "
              f"(per round: {', '.join(f'{r:.3f}' for r in ratios)})")
PY
