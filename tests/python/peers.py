"""Peers of the outbound tests, on loopback ports, started through the
conftest's run_peer (a peer that does not start fails the test): tinyproxy
and socat daemons, and a threaded echo server."""
import os
import shutil
import socket
import threading

from conftest import free_port, run_peer


def executable(name, fallback):
    path = shutil.which(name) or fallback
    assert os.access(path, os.X_OK), f"{name} is not installed (scripts/setup installs it)"
    return path


def tinyproxy_peer(work, connect_ports):
    """tinyproxy allowing CONNECT to the given ports only; yields its port."""
    port = free_port()
    conf = work / "tinyproxy.conf"
    conf.write_text(
        f"Port {port}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
        + "".join(f"ConnectPort {p}\n" for p in connect_ports)
    )
    tinyproxy = executable("tinyproxy", "/usr/bin/tinyproxy")
    yield from run_peer("tinyproxy", [tinyproxy, "-d", "-c", str(conf)], port)


def socat_listener_peer(listen, connect):
    """socat with `listen` (its "{port}" filled with a fresh port) as the
    first address and `connect` as the second; yields the port."""
    port = free_port()
    socat = executable("socat", "/usr/bin/socat")
    yield from run_peer("socat", [socat, listen.format(port=port), connect], port)


def socat_peer(connect):
    """socat on a fresh loopback TCP port, joined to `connect`."""
    yield from socat_listener_peer("TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", connect)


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
