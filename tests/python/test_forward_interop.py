# Plain HTTP forwarding between curl and Python's HTTP/1.1 server, which keeps
# its connections open: responses without a body, interim responses and
# HTTP/1.0 clients must end where HTTP says they end, not when the origin
# closes. Only loopback addresses are used.
import http.server
import re
import threading
import time

import pytest

CONFIG = """
[[listeners]]
name = "web"
bind = "127.0.0.1:0"
protocols = ["http"]
"""


@pytest.fixture(scope="module")
def keep_alive_origin():
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keeps every connection open

        def reply(self, status, body, send_body=True):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if send_body:
                self.wfile.write(body)

        def do_HEAD(self):
            self.reply(200, b"x" * 1000, send_body=False)

        def do_GET(self):
            if self.path == "/not-modified":
                self.send_response(304)
                self.send_header("Content-Length", "1000")
                self.end_headers()
            else:
                self.reply(200, b"hello from origin\n")

        def do_POST(self):
            body = self.rfile.read(int(self.headers["Content-Length"]))
            self.reply(200, b"got " + str(len(body)).encode() + b"\n")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture
def proxy(wayvane):
    handle = wayvane.PyWayvaneService.from_toml(CONFIG).start()
    yield handle
    handle.shutdown()


def counter(metrics, name):
    found = re.search(rf"^{name}(?:_total)? (\d+)$", metrics, re.M)
    assert found is not None, metrics
    return int(found.group(1))


@pytest.mark.parametrize(
    "args, expected",
    [
        # HEAD: the head carries the length of a body that never comes.
        (["-I", "-o", "/dev/null", "-w", "%{http_code}"], "200"),
        # 304 with a Content-Length: no body either.
        (["-o", "/dev/null", "-w", "%{http_code}", "{origin}/not-modified"], "304"),
        # 100 Continue goes on to curl, then the final response.
        (
            ["-H", "Expect: 100-continue", "--data-binary", "0123456789", "-w", "%{http_code}"],
            "got 10\n200",
        ),
        # HTTP/1.0 without keep-alive: closed after its response.
        (["-0", "-w", "%{http_code}"], "hello from origin\n200"),
    ],
    ids=["head", "not-modified", "continue", "http10"],
)
def test_curl_through_the_forward_proxy(run_curl, keep_alive_origin, proxy, args, expected):
    args = [a.replace("{origin}", keep_alive_origin) for a in args]
    if not any(a.startswith(keep_alive_origin) for a in args):
        args.append(keep_alive_origin + "/")
    # curl's own limit is 20 s; an origin that keeps its socket open would
    # hold a response that waits for its end until then.
    out = run_curl("-x", "http://" + proxy.bound_addresses()["web"], *args)
    assert out.returncode == 0, out.stderr
    assert out.stdout == expected
    # curl knows where these responses end; the proxy must know it too, and
    # end the session as a success with the bytes it sent (bounded wait).
    deadline = time.monotonic() + 10
    while proxy.status()["active_connections"] != 0:
        assert time.monotonic() < deadline, "the proxy still holds the session"
        time.sleep(0.01)
    metrics = proxy.metrics_text()
    assert counter(metrics, "wayvane_connection_failures_total") == 0, metrics
    assert counter(metrics, "wayvane_bytes_downstream_total") > 0, metrics
