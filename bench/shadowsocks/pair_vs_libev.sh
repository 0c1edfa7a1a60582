#!/bin/bash
# The Shadowsocks pair beside shadowsocks-libev, in one peerbench run: our
# client (a SOCKS5 listener with an ss:// hop, client.toml) towards ss-server
# and towards our own listeners in a second process (server.toml), beside
# the ss-local + ss-server pairs, per method, phases crypto and bulk. Each
# process is pinned to one core (PROXY_CPU=1 client side, PROXY2_CPU=2
# server side). The tables go to stdout and to $WORK/results/<stamp>/.
#
#   bench/shadowsocks/pair_vs_libev.sh [MODULE_DIR]
#
# MODULE_DIR: the folder holding the built _wayvane module (default: the
# release build of this tree, build/release/src/python). Knobs: WORK
# (default /tmp/peerbench-ss), ROUNDS (3), PEERBENCH (the harness folder,
# found beside this tree's parent: ../shared/peerbench). It takes the
# benchmark lock itself, since it uses peerbench's fixed ports.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
PEERBENCH=${PEERBENCH:-$(cd "$ROOT/../shared/peerbench" && pwd)}
MOD=${1:-$ROOT/build/release/src/python}
SP="$PEERBENCH/serve.py"
C="$SP $MOD $HERE/client.toml"
export WORK=${WORK:-/tmp/peerbench-ss} ROUNDS=${ROUNDS:-3}

exec flock /tmp/peerbench.lock "$PEERBENCH/run.sh" \
  --phases "crypto bulk" \
  --only direct,ss-aes128gcm-nd,ss-aes256gcm-nd,ss-chacha20-nd,ours-ss-aes128,ours-ss-aes256,ours-ss-chacha,ours-pair-aes128,ours-pair-aes256,ours-pair-chacha \
  --aux "18121|ss-server -s 127.0.0.1 -p 18121 -k pb-bench-password -m aes-128-gcm --no-delay" \
  --aux "18122|ss-server -s 127.0.0.1 -p 18122 -k pb-bench-password -m aes-256-gcm --no-delay" \
  --aux "18123|ss-server -s 127.0.0.1 -p 18123 -k pb-bench-password -m chacha20-ietf-poly1305 --no-delay" \
  --aux "18131,18132,18133|$SP $MOD $HERE/server.toml" \
  --row "ours-ss-aes128|socks5:127.0.0.1:18111|18111,18121|b|$C" \
  --row "ours-ss-aes256|socks5:127.0.0.1:18112|18112,18122|b|$C" \
  --row "ours-ss-chacha|socks5:127.0.0.1:18113|18113,18123|b|$C" \
  --row "ours-pair-aes128|socks5:127.0.0.1:18114|18114,18131|b|$C" \
  --row "ours-pair-aes256|socks5:127.0.0.1:18115|18115,18132|b|$C" \
  --row "ours-pair-chacha|socks5:127.0.0.1:18116|18116,18133|b|$C"
