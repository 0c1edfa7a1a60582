"""Time from start() to ready and from shutdown() to return, with 1 and 100
listeners on loopback and no open connections.

    PYTHONPATH=build/release/src/python /usr/bin/python3 bench/embed/start_stop.py [rounds]
"""
import statistics
import sys
import time

import _wayvane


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


def main() -> int:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    print(f"{'listeners':>9}  {'start p50':>10} {'start max':>10}  {'stop p50':>9} {'stop max':>9}   (ms, {rounds} rounds)")
    for listeners in (1, 100):
        starts, stops = measure(listeners, rounds)
        print(
            f"{listeners:>9}  {statistics.median(starts):10.1f} {max(starts):10.1f}"
            f"  {statistics.median(stops):9.1f} {max(stops):9.1f}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
