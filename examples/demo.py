"""Runs a demo proxy service on loopback until Ctrl-C.

    /usr/bin/python3 examples/demo.py [config.toml]

The service comes from examples/demo.toml unless another configuration file
is given. A small web server on 127.0.0.1 gives the printed curl commands
something to fetch, so they work without any network access.
"""
import http.server
import os
import sys
import threading
import time

import _wayvane


class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello through wayvane\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def curl_commands(listeners, url):
    # One command per proxy protocol a listener speaks.
    for listener in listeners:
        address = listener["local_addr"]
        if "http" in listener["protocols"]:
            yield f"curl -x http://{address} {url}"
        if "socks5" in listener["protocols"]:
            yield f"curl -x socks5h://{address} {url}"


def main() -> int:
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "demo.toml")
    path = sys.argv[1] if len(sys.argv) > 1 else default

    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{origin.server_address[1]}/"

    try:
        handle = _wayvane.PyWayvaneService.from_file(path).start()
    except _wayvane.WayvaneError as error:
        print(error, file=sys.stderr)
        return 1
    try:
        print(f"wayvane {_wayvane.__version__} is serving {path}")
        for name, address in handle.bound_addresses().items():
            print(f"  {name:14} {address}")
        print("Try:")
        commands = list(curl_commands(handle.status()["listeners"], url))
        for command in commands:
            print(f"  {command}")
        if commands and path == default:
            # demo.toml refuses this documentation range by a rule.
            print(f"  {commands[0].rsplit(' ', 1)[0]} http://192.0.2.1/   # refused: 403")
        print("Ctrl-C stops the service.", flush=True)
        # Ctrl-C (or SIGTERM) also stops the service itself; either way the
        # loop ends.
        while handle.status()["readiness"]:
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    finally:
        handle.shutdown()
        origin.shutdown()
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
