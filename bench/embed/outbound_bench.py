#!/usr/bin/python3
"""Throughput and connect latency of a blocking Python program through the
outbound connector, beside python3-socks (PySocks) through the same danted,
in one run. Everything stays on 127.0.0.1; every loop is bounded in count.

usage: outbound_bench.py MODULE_DIR [--rounds N] [--bulk-mib N] [--connects N]

MODULE_DIR holds the _wayvane module (build/release/src/python). The
program runs pinned to CPU 1, danted to CPU 2 and the socat source/sink and
echo to CPU 3 (taskset). Prints a markdown table of medians over the rounds.
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLIENT_CPU, PROXY_CPU, ORIGIN_CPU = "1", "2", "3"
CHUNK = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, limit=5.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def start(argv, port, cpu):
    proc = subprocess.Popen(["taskset", "-c", cpu, "timeout", "1800", *argv],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_listening(port)
    return proc


def start_peers(work):
    dante = free_port()
    conf = os.path.join(work, "danted.conf")
    with open(conf, "w") as f:
        f.write(
            "logoutput: /dev/null\n"
            f"internal: 127.0.0.1 port = {dante}\nexternal: 127.0.0.1\n"
            "clientmethod: none\nsocksmethod: none\n"
            "user.privileged: root\nuser.unprivileged: nobody\n"
            "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n")
    danted = shutil.which("danted") or "/usr/sbin/danted"
    ports = {"dante": dante, "source": free_port(), "sink": free_port()}
    procs = [
        start([danted, "-f", conf, "-p", os.path.join(work, "danted.pid"), "-N", "1"], dante,
              PROXY_CPU),
        # Sends zeros until the client closes; takes what it is sent.
        start(["socat", "-b", "262144", "-u", "OPEN:/dev/zero",
               f"TCP-LISTEN:{ports['source']},bind=127.0.0.1,reuseaddr,fork"],
              ports["source"], ORIGIN_CPU),
        start(["socat", "-b", "262144", "-u",
               f"TCP-LISTEN:{ports['sink']},bind=127.0.0.1,reuseaddr,fork", "OPEN:/dev/null"],
              ports["sink"], ORIGIN_CPU),
    ]
    echo = socket.socket()
    echo.bind(("127.0.0.1", 0))
    echo.listen(128)
    ports["echo"] = echo.getsockname()[1]

    def serve():
        while True:
            try:
                conn, _ = echo.accept()
            except OSError:
                return
            with conn:
                data = conn.recv(64)
                if data:
                    conn.sendall(data)

    threading.Thread(target=serve, daemon=True).start()
    return ports, procs, echo


# ---- the two clients ---------------------------------------------------------------


class Wayvane:
    name = "wayvane connector"

    def __init__(self, wayvane, dante):
        self.connector = wayvane.PyOutboundConnector.from_tessal_uri(f"socks5://127.0.0.1:{dante}")

    def open(self, port):
        return self.connector.connect_tcp("127.0.0.1", port)

    def download(self, port, total):
        stream = self.open(port)
        got = 0
        while got < total:
            got += len(stream.read(CHUNK))
        stream.close()

    def upload(self, port, total, block):
        stream = self.open(port)
        for _ in range(total // len(block)):
            stream.sendall(block)
        stream.close()

    def connect_echo(self, port):
        stream = self.open(port)
        stream.sendall(b"x")
        stream.readexactly(1)
        stream.close()


class PySocks:
    name = "python3-socks"

    def __init__(self, socks, dante):
        self.socks = socks
        self.dante = dante

    def open(self, port):
        s = self.socks.socksocket()
        s.set_proxy(self.socks.SOCKS5, "127.0.0.1", self.dante)
        s.connect(("127.0.0.1", port))
        return s

    def download(self, port, total):
        s = self.open(port)
        buffer = bytearray(CHUNK)  # the fastest PySocks loop: recv_into
        got = 0
        while got < total:
            got += s.recv_into(buffer)
        s.close()

    def upload(self, port, total, block):
        s = self.open(port)
        for _ in range(total // len(block)):
            s.sendall(block)
        s.close()

    def connect_echo(self, port):
        s = self.open(port)
        s.sendall(b"x")
        s.recv(1)
        s.close()


def measure(client, ports, bulk, connects):
    block = os.urandom(CHUNK)
    t = time.perf_counter()
    client.download(ports["source"], bulk)
    down = bulk / (time.perf_counter() - t) / 1e6
    t = time.perf_counter()
    client.upload(ports["sink"], bulk, block)
    up = bulk / (time.perf_counter() - t) / 1e6
    latencies = []
    for _ in range(connects):
        t = time.perf_counter()
        client.connect_echo(ports["echo"])
        latencies.append((time.perf_counter() - t) * 1e6)
    latencies.sort()
    return down, up, statistics.median(latencies), latencies[int(len(latencies) * 0.9)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("module_dir")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--bulk-mib", type=int, default=512)
    parser.add_argument("--connects", type=int, default=500)
    args = parser.parse_args()
    if os.environ.get("OUTBOUND_BENCH_PINNED") != "1":
        os.environ["OUTBOUND_BENCH_PINNED"] = "1"
        os.execvp("taskset", ["taskset", "-c", CLIENT_CPU, sys.executable, *sys.argv])
    sys.path.insert(0, args.module_dir)
    import _wayvane
    import socks

    work = tempfile.mkdtemp(prefix="outbound-bench-")
    ports, procs, echo = start_peers(work)
    try:
        clients = [Wayvane(_wayvane, ports["dante"]), PySocks(socks, ports["dante"])]
        rows = {c.name: [] for c in clients}
        bulk = args.bulk_mib << 20
        for _ in range(args.rounds):  # interleaved rounds: drift hits both alike
            for client in clients:
                rows[client.name].append(measure(client, ports, bulk, args.connects))
    finally:
        echo.close()
        for proc in procs:
            proc.terminate()
            proc.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)

    print(f"rounds {args.rounds}, bulk {args.bulk_mib} MiB per direction, "
          f"{args.connects} connects per round, medians\n")
    print("| client | download MB/s | upload MB/s | connect+1B echo p50 µs | p90 µs |")
    print("|---|---|---|---|---|")
    for name, results in rows.items():
        columns = list(zip(*results))
        print(f"| {name} | " + " | ".join(f"{statistics.median(c):.0f}" for c in columns) + " |")
    base = list(zip(*rows["python3-socks"]))
    ours = list(zip(*rows["wayvane connector"]))
    ratio = [statistics.median(o) / statistics.median(b) for o, b in zip(ours, base)]
    print(f"| ratio wayvane / python3-socks | {ratio[0]:.2f} | {ratio[1]:.2f} | "
          f"{ratio[2]:.2f} | {ratio[3]:.2f} |")


if __name__ == "__main__":
    main()
