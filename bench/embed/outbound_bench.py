#!/usr/bin/python3
"""Throughput and connect latency of a blocking Python program through the
outbound connector, beside python3-socks (PySocks) through the same danted,
in one run, with the CPU time every process spends. Everything stays on
127.0.0.1; every loop is bounded in count.

usage: outbound_bench.py MODULE_DIR [--rounds N] [--bulk-mib N] [--connects N]

MODULE_DIR holds the _wayvane module (build/release/src/python). The
program runs pinned to CPU 1, danted to CPU 2 and the socat sources, sinks
and the echo server to CPU 3 (taskset). Two socat clients give the ceiling:
one through the same danted (SOCKS4; a client that costs next to nothing),
one straight to the origin (what loopback does without danted). Prints
markdown tables of medians over the rounds.
"""
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

CLIENT_CPU, PROXY_CPU, ORIGIN_CPU = "1", "2", "3"
CHUNK = 1 << 20
TICK = os.sysconf("SC_CLK_TCK")

ECHO_SERVER = r"""
import socket, sys, threading
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
listener.listen(512)
while True:
    conn, _ = listener.accept()
    with conn:
        data = conn.recv(64)
        if data:
            conn.sendall(data)
"""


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


def tree_cpu(root):
    """CPU seconds of `root` and every descendant, with the reaped children
    each of them accounts for."""
    parents, times = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        pid = int(entry)
        parents[pid] = int(fields[1])
        times[pid] = sum(int(v) for v in fields[11:15])
    total = 0
    for pid, ticks in times.items():
        p = pid
        while p > 1 and p != root:
            p = parents.get(p, 1)
        if p == root:
            total += ticks
    return total / TICK


def own_cpu(who=resource.RUSAGE_SELF):
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def start_peers(work, bulk):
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
    ports = {"dante": dante, "source": free_port(), "sink": free_port(), "bounded": free_port(),
             "echo": free_port()}
    procs = {
        "danted": start([danted, "-f", conf, "-p", os.path.join(work, "danted.pid"), "-N", "1"],
                        dante, PROXY_CPU),
        # Sends zeros until the client closes.
        "source": start(["socat", "-b", "262144", "-u", "OPEN:/dev/zero",
                         f"TCP-LISTEN:{ports['source']},bind=127.0.0.1,reuseaddr,fork"],
                        ports["source"], ORIGIN_CPU),
        # Sends exactly `bulk` zeros and closes: the socat clients end there.
        "bounded": start(["socat", "-b", "262144", "-u", f"OPEN:/dev/zero,readbytes={bulk}",
                          f"TCP-LISTEN:{ports['bounded']},bind=127.0.0.1,reuseaddr,fork"],
                         ports["bounded"], ORIGIN_CPU),
        # Takes what it is sent.
        "sink": start(["socat", "-b", "262144", "-u",
                       f"TCP-LISTEN:{ports['sink']},bind=127.0.0.1,reuseaddr,fork",
                       "OPEN:/dev/null"], ports["sink"], ORIGIN_CPU),
        # One connection at a time: reads up to 64 bytes, echoes them, closes.
        "echo": start([sys.executable, "-c", ECHO_SERVER, str(ports["echo"])], ports["echo"],
                      ORIGIN_CPU),
    }
    # The readiness probes above reached the bounded source too; let its
    # children finish before anything is measured.
    time.sleep(0.5)
    return ports, procs


# ---- the clients ------------------------------------------------------------------


class Wayvane:
    name = "wayvane connector"

    def __init__(self, wayvane, dante):
        self.connector = wayvane.PyOutboundConnector.from_tessal_uri(f"socks5://127.0.0.1:{dante}")

    def open(self, port):
        return self.connector.connect_tcp("127.0.0.1", port)

    def download(self, ports, total):
        stream = self.open(ports["source"])
        got = 0
        while got < total:
            got += len(stream.read(CHUNK))
        stream.close()

    def upload(self, ports, total, block):
        stream = self.open(ports["sink"])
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
        self.buffer = bytearray(CHUNK)  # the fastest PySocks loop: recv_into

    def open(self, port):
        s = self.socks.socksocket()
        s.set_proxy(self.socks.SOCKS5, "127.0.0.1", self.dante)
        s.connect(("127.0.0.1", port))
        return s

    def download(self, ports, total):
        s = self.open(ports["source"])
        got = 0
        while got < total:
            got += s.recv_into(self.buffer)
        s.close()

    def upload(self, ports, total, block):
        s = self.open(ports["sink"])
        for _ in range(total // len(block)):
            s.sendall(block)
        s.close()

    def connect_echo(self, port):
        s = self.open(port)
        s.sendall(b"x")
        s.recv(1)
        s.close()


class SocatClient:
    """A C client: socat, pinned to the client CPU, through danted (SOCKS4)
    or straight to the origin. Bulk only; its CPU is that of the child."""

    def __init__(self, name, dante):
        self.name = name
        self.dante = dante

    def address(self, port):
        if self.dante is None:
            return f"TCP:127.0.0.1:{port}"
        return f"SOCKS4:127.0.0.1:127.0.0.1:{port},socksport={self.dante}"

    def run(self, *argv):
        subprocess.run(["taskset", "-c", CLIENT_CPU, "timeout", "300", "socat", "-b", "262144",
                        "-u", *argv], check=True, stdout=subprocess.DEVNULL)

    def download(self, ports, total):
        self.run(self.address(ports["bounded"]), "OPEN:/dev/null")

    def upload(self, ports, total, block):
        self.run(f"OPEN:/dev/zero,readbytes={total}", self.address(ports["sink"]))


# ---- measuring --------------------------------------------------------------------


def measured(procs, client_usage, work):
    """Runs `work`; returns its wall seconds and the CPU seconds the client,
    danted and the origin side spent meanwhile."""
    before = (own_cpu(client_usage), tree_cpu(procs["danted"].pid),
              sum(tree_cpu(procs[k].pid) for k in ("source", "bounded", "sink", "echo")))
    t = time.perf_counter()
    work()
    wall = time.perf_counter() - t
    time.sleep(0.3)  # the origin's per-connection children exit and are reaped
    after = (own_cpu(client_usage), tree_cpu(procs["danted"].pid),
             sum(tree_cpu(procs[k].pid) for k in ("source", "bounded", "sink", "echo")))
    return (wall, *(a - b for a, b in zip(after, before)))


def measure(client, phase, ports, procs, bulk, connects):
    """One phase ("down", "up" or "connect") of one client: a tuple of
    figures, or None when the client has no such phase."""
    usage = resource.RUSAGE_CHILDREN if isinstance(client, SocatClient) else resource.RUSAGE_SELF
    gb = bulk / 1e9
    if phase in ("down", "up"):
        block = os.urandom(CHUNK)
        work = ((lambda: client.download(ports, bulk)) if phase == "down" else
                (lambda: client.upload(ports, bulk, block)))
        wall, mine, proxy, origin = measured(procs, usage, work)
        return (bulk / wall / 1e6, mine / gb, proxy / gb, proxy / wall * 100, origin / gb)
    if not connects or not hasattr(client, "connect_echo"):
        return None
    latencies = []

    def run():
        for _ in range(connects):
            t = time.perf_counter()
            client.connect_echo(ports["echo"])
            latencies.append((time.perf_counter() - t) * 1e6)

    _, mine, proxy, _ = measured(procs, usage, run)
    latencies.sort()
    return (statistics.median(latencies), latencies[int(len(latencies) * 0.9)],
            mine / connects * 1e6, proxy / connects * 1e6)


PHASES = ("down", "up", "connect")


def medians(results, phase):
    return [statistics.median(c) for c in zip(*(r[phase] for r in results))]


def ratio(ours, base, phase, column):
    """The median over the rounds of the per-round ratio."""
    return statistics.median(o[phase][column] / b[phase][column] for o, b in zip(ours, base))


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
    bulk = args.bulk_mib << 20
    ports, procs = start_peers(work, bulk)
    try:
        clients = [Wayvane(_wayvane, ports["dante"]), PySocks(socks, ports["dante"]),
                   SocatClient("socat client through danted (SOCKS4)", ports["dante"]),
                   SocatClient("socat client, no proxy", None)]
        rows = {c.name: [] for c in clients}
        # Interleaved: each round runs each phase for every client in turn, so
        # drift and the other load on the machine hit every client alike.
        for _ in range(args.rounds):
            for client in clients:
                rows[client.name].append({})
            for phase in PHASES:
                for client in clients:
                    rows[client.name][-1][phase] = measure(client, phase, ports, procs, bulk,
                                                           args.connects)
    finally:
        for proc in procs.values():
            proc.terminate()
            proc.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)

    print(f"rounds {args.rounds}, bulk {args.bulk_mib} MiB per direction, "
          f"{args.connects} connects per round, medians\n")
    # danted's bound: the rate at which its CPU time per GB would fill its core.
    print("| client | direction | MB/s | client CPU s/GB | danted CPU s/GB | danted CPU % "
          "| danted bound MB/s | origin CPU s/GB |")
    print("|---|---|---|---|---|---|---|---|")
    for name, results in rows.items():
        for direction in ("down", "up"):
            m = medians(results, direction)
            bound = f"{1e3 / m[2]:.0f}" if m[2] > 0 else "-"
            print(f"| {name} | {direction} | {m[0]:.0f} | {m[1]:.2f} | {m[2]:.2f} | {m[3]:.0f} "
                  f"| {bound} | {m[4]:.2f} |")
    print("\n| client | connect+1B echo p50 µs | p90 µs | client CPU µs/connect "
          "| danted CPU µs/connect |")
    print("|---|---|---|---|---|")
    for name, results in rows.items():
        if results[0]["connect"] is not None:
            m = medians(results, "connect")
            print(f"| {name} | {m[0]:.0f} | {m[1]:.0f} | {m[2]:.0f} | {m[3]:.0f} |")
    ours, base = rows["wayvane connector"], rows["python3-socks"]
    ceiling = rows["socat client through danted (SOCKS4)"]
    print("\nmedians of the per-round ratios:")
    print("wayvane / python3-socks: download {:.2f}, upload {:.2f}, connect p50 {:.2f}, "
          "p90 {:.2f} (time: below 1 is faster)".format(
              ratio(ours, base, "down", 0), ratio(ours, base, "up", 0),
              ratio(ours, base, "connect", 0), ratio(ours, base, "connect", 1)))
    print("socat through danted / python3-socks: download {:.2f}, upload {:.2f}".format(
        ratio(ceiling, base, "down", 0), ratio(ceiling, base, "up", 0)))


if __name__ == "__main__":
    main()
