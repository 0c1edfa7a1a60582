# The module under test is found through PYTHONPATH (the build directory's
# src/python, see scripts/test).
import http.server
import os
import random
import shutil
import socket
import subprocess
import threading
import time

import pytest


@pytest.fixture(scope="session")
def wayvane():
    import _wayvane

    return _wayvane


@pytest.fixture(scope="session")
def testutil():
    # Built with the tests only; it exposes the argument binder.
    return pytest.importorskip("_wayvane_testutil")


@pytest.fixture(scope="session")
def run_curl():
    """curl with the given arguments, bounded in time; its CompletedProcess."""
    curl = shutil.which("curl")
    if curl is None:
        # A peer that scripts/setup installs: its absence is a broken setup.
        pytest.fail("curl is not installed (scripts/setup installs it)")
    # curl is not built for the sanitizer runtime and hangs under it.
    env = peer_env()

    def run(*args):
        return subprocess.run(
            [curl, "-sS", "--max-time", "20", *args],
            capture_output=True,
            text=True,
            timeout=30,
            env=env,
        )

    return run


class LocalOrigin:
    """An HTTP origin on loopback answering every GET with `body`; it keeps
    the path of every request it answered."""

    def __init__(self, body=b"hello from origin\n"):
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                origin.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.requests = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="session")
def origin():
    """A local HTTP origin answering every GET with "hello from origin"."""
    server = LocalOrigin()
    yield f"http://127.0.0.1:{server.port}/"
    server.close()


def peer_env():
    """The environment for a peer: without the sanitizer runtime that a
    sanitized build's test run preloads."""
    return {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}


def with_sigint_at_default(argv):
    """`argv` started with SIGINT at its default action, as a program in the
    terminal's foreground finds it. A test run started in the background
    (`cmd &` in a script, nohup) passes SIGINT on ignored, and a program
    keeps an ignored SIGINT so: a test that sends its child Ctrl-C must not
    depend on how the run itself was started."""
    return ["/usr/bin/env", "--default-signal=INT", *argv]


def run_peer(name, argv, port):
    """Runs a peer until the generator is closed; yields `port` once the peer
    listens there. A peer that does not start fails the test."""
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=peer_env())
    try:
        if not wait_listening(port):
            proc.kill()
            _, err = proc.communicate(timeout=5)
            pytest.fail(f"{name} did not start: {err.decode(errors='replace')}")
        yield port
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A loopback port that was free a moment ago (a peer started next binds
    it), drawn at random from below the kernel's ephemeral range: every
    outgoing connection and every bind to port 0 take their ports from that
    range, so on a machine busy with other tests such a socket could take the
    port before the peer binds it."""
    low = _ephemeral_low()
    pick = random.SystemRandom()
    candidates = [pick.randrange(10000, low) for _ in range(100)] if low > 11000 else []
    for port in candidates + [0]:
        # Without SO_REUSEADDR: a port still in TIME_WAIT is passed over too.
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise OSError("no free loopback port")


def wait_listening(port, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False



def require_listening(port, what, limit=20.0):
    """Fails the test unless `what` listens on `port` within `limit` seconds:
    a peer that does not start is a broken setup, never a skip."""
    if not wait_listening(port, limit):
        pytest.fail(f"{what} did not start on port {port}")

@pytest.fixture(scope="session")
def dante(tmp_path_factory):
    # A peer that does not start fails the test: it is never skipped.
    danted = shutil.which("danted") or "/usr/sbin/danted"
    assert os.access(danted, os.X_OK), "danted is not installed (scripts/setup installs it)"
    port = free_port()
    work = tmp_path_factory.mktemp("dante")
    conf = work / "danted.conf"
    conf.write_text(
        "logoutput: stderr\n"
        f"internal: 127.0.0.1 port = {port}\n"
        "external: 127.0.0.1\n"
        "clientmethod: none\nsocksmethod: none\n"
        "user.privileged: root\nuser.unprivileged: nobody\n"
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
    )
    yield from run_peer("danted", [danted, "-f", str(conf), "-p", str(work / "danted.pid"), "-N", "1"], port)
