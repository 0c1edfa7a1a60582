"""Time from start() to ready and from shutdown() to return, with 1 and 100
listeners on loopback and no open connections. Goal: under 50 ms each.

    cmake --preset release && cmake --build --preset release --target _wayvane
    PYTHONPATH=build/release/src/python /usr/bin/python3 bench/embed/start_stop.py [rounds]
"""
import statistics
import sys
import time

import _wayvane

GOAL_MS = 50.0


def config(listeners: int) -> str:
    parts = []
    for i in range(listeners):
        proto = "socks5" if i % 2 else "http"
        parts.append(f'[[listeners]]\nname = "l{i}"\nbind = "127.0.0.1:0"\nprotocols = ["{proto}"]\n')
    return "\n".join(parts)


def measure(listeners: int, rounds: int):
    service_text = config(listeners)
    starts, stops = [], []
    for _ in range(rounds):
        service = _wayvane.PyWayvaneService.from_toml(service_text)
        t0 = time.perf_counter()
        handle = service.start()
        t1 = time.perf_counter()
        assert len(handle.bound_addresses()) == listeners
        t2 = time.perf_counter()
        handle.shutdown()
        t3 = time.perf_counter()
        starts.append((t1 - t0) * 1000)
        stops.append((t3 - t2) * 1000)
    return starts, stops


def row(what: str, listeners: int, samples) -> str:
    ordered = sorted(samples)
    p90 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.9))]
    p50 = statistics.median(ordered)
    verdict = "ok" if p50 < GOAL_MS else "OVER"
    return (
        f"{what:<8} {listeners:>9}  {p50:8.1f} {p90:8.1f} {ordered[-1]:8.1f}"
        f"  {GOAL_MS:6.0f}  {verdict}"
    )


def main() -> int:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    print(f"milliseconds, {rounds} rounds each")
    print(f"{'':<8} {'listeners':>9}  {'p50':>8} {'p90':>8} {'max':>8}  {'goal':>6}  p50")
    results = {listeners: measure(listeners, rounds) for listeners in (1, 100)}
    for index, what in enumerate(("start", "stop")):
        for listeners, samples in results.items():
            print(row(what, listeners, samples[index]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
