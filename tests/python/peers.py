"""Real protocol peers for the Python tests: danted, tinyproxy and socat
daemons on loopback ports, and a threaded echo server. A peer that does not
start fails the test that needs it; it is never skipped."""
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, limit=5.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def _peer_env():
    # Without the sanitizer runtime that a sanitized build's test run
    # preloads: the peers are not built for it.
    return {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}


class Daemon:
    """A peer process listening on `port`, stopped by stop()."""

    def __init__(self, name, argv, port):
        self.port = port
        self.proc = subprocess.Popen(
            argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=_peer_env()
        )
        if not wait_listening(port):
            self.proc.kill()
            _, err = self.proc.communicate(timeout=5)
            pytest.fail(f"{name} did not start: {err.decode(errors='replace')}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.proc.stderr.close()


def executable(name, fallback):
    path = shutil.which(name) or fallback
    assert os.access(path, os.X_OK), f"{name} is not installed (scripts/setup installs it)"
    return path


def start_dante(work):
    """danted speaking SOCKS4 and SOCKS5 without authentication."""
    port = free_port()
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
    danted = executable("danted", "/usr/sbin/danted")
    return Daemon(
        "danted", [danted, "-f", str(conf), "-p", str(work / "danted.pid"), "-N", "1"], port
    )


def start_tinyproxy(work, connect_ports):
    """tinyproxy allowing CONNECT to the given ports only."""
    port = free_port()
    conf = work / "tinyproxy.conf"
    conf.write_text(
        f"Port {port}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
        + "".join(f"ConnectPort {p}\n" for p in connect_ports)
    )
    tinyproxy = executable("tinyproxy", "/usr/bin/tinyproxy")
    return Daemon("tinyproxy", [tinyproxy, "-d", "-c", str(conf)], port)


def start_socat_listener(listen, connect):
    """socat with `listen` (its "{port}" filled with a fresh port) as the
    first address and `connect` as the second."""
    port = free_port()
    socat = executable("socat", "/usr/bin/socat")
    return Daemon("socat", [socat, listen.format(port=port), connect], port)


def start_socat(connect):
    """socat on a fresh loopback TCP port, joined to `connect`."""
    return start_socat_listener("TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", connect)


class EchoServer:
    """Echoes every connection until the client closes its sending side."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            while True:
                data = conn.recv(65536)
                if not data:
                    return
                conn.sendall(data)

    def close(self):
        # Wakes the thread blocked in accept before the socket goes: closing
        # alone would leave it waiting on a file whose number is reused.
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join(5)
        self.sock.close()
