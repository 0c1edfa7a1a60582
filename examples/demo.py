"""Runs a demo proxy service from examples/demo.toml until Ctrl-C.

    /usr/bin/python3 examples/demo.py [config.toml]
"""
import os
import sys
import time

import _wayvane


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "demo.toml")
    handle = _wayvane.PyWayvaneService.from_file(path).start()
    addresses = handle.bound_addresses()
    print(f"wayvane {_wayvane.__version__} is serving:")
    for name, address in sorted(addresses.items()):
        print(f"  {name:12} {address}")
    http = addresses.get("http-proxy")
    socks = addresses.get("socks-proxy")
    if http:
        print(f"try:  curl -x http://{http} http://127.0.0.1:8000/   (any local web server)")
    if socks:
        print(f"      curl --socks5-hostname {socks} http://127.0.0.1:8000/")
    print("Ctrl-C stops the service.")
    try:
        while handle.status()["readiness"]:
            time.sleep(0.5)
    except KeyboardInterrupt:
        pass
    finally:
        handle.shutdown()
    print("stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
