# Plain HTTP forwarding between curl and Python's HTTP/1.1 server, which keeps
# its connections open: responses without a body, interim responses and
# HTTP/1.0 clients must end where HTTP says they end, not when the origin
# closes. Heads whose lines end in a bare LF reach the other side with CR LF
# line ends. Only loopback addresses are used.
import http.server
import re
import socket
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


class RawOrigin:
    """An origin on a plain socket that answers every connection with the
    bytes given, whatever their line ends, and keeps each request head it
    read (up to its empty line, CR LF or bare LF)."""

    def __init__(self, answer):
        self.answer = answer
        self.requests = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}/"

    def serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            with conn:
                conn.settimeout(10)
                head = b""
                while not re.search(rb"\r?\n\r?\n", head):
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                self.requests.append(head)
                conn.sendall(self.answer)

    def close(self):
        self.stop.set()
        self.thread.join()
        self.listener.close()


@pytest.mark.parametrize(
    "answer, status_line",
    [
        (b"HTTP/1.1 200 OK\nContent-Length: 5\nX-Origin: bare\n\nhello", b"HTTP/1.1 200 OK"),
        # A status line alone with a bare LF: the header after it is a
        # header, not part of the reason.
        (b"HTTP/1.1 200 OK\nX-Origin: bare\r\nContent-Length: 5\r\n\r\nhello", b"HTTP/1.1 200 OK"),
        (b"HTTP/1.1 200 Fine\rX\r\nX-Origin: bare\r\nContent-Length: 5\r\n\nhello", b"HTTP/1.1 200 Fine X"),
    ],
    ids=["bare-lf", "status-line-bare-lf", "bare-cr-in-reason"],
)
def test_origin_heads_with_bare_line_ends_reach_curl_in_crlf(
    run_curl, proxy, tmp_path, answer, status_line
):
    origin = RawOrigin(answer)
    try:
        headers = tmp_path / "headers"
        out = run_curl("-x", "http://" + proxy.bound_addresses()["web"], "-D", str(headers), origin.url)
    finally:
        origin.close()
    assert out.returncode == 0, out.stderr
    assert out.stdout == "hello"
    head = headers.read_bytes()
    assert head.endswith(b"\r\n\r\n"), head
    lines = head[: -len(b"\r\n\r\n")].split(b"\r\n")
    assert lines[0] == status_line, head
    assert b"\n" not in b"".join(lines) and b"\r" not in b"".join(lines), head
    assert b"X-Origin: bare" in lines and b"Content-Length: 5" in lines, head


def test_client_head_with_bare_line_ends_reaches_the_origin_in_crlf(proxy):
    origin = RawOrigin(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    try:
        host, port = proxy.bound_addresses()["web"].rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=10) as client:
            client.sendall(
                f"GET {origin.url}x HTTP/1.1\nHost: origin\nX-Client: bare\n"
                "Connection: close\n\n".encode()
            )
            answer = b""
            while chunk := client.recv(4096):
                answer += chunk
    finally:
        origin.close()
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n") and answer.endswith(b"\r\n\r\nok"), answer
    assert len(origin.requests) == 1
    request = origin.requests[0]
    assert request.endswith(b"\r\n\r\n"), request
    lines = request[: -len(b"\r\n\r\n")].split(b"\r\n")
    assert lines[0] == b"GET /x HTTP/1.1", request
    assert b"Host: origin" in lines and b"X-Client: bare" in lines, request
    assert b"\n" not in b"".join(lines), request
