# Shadowsocks and Trojan listeners of a service run in this process, reached
# by the real clients (ss-local, trojan) and by the service's own ss:// hop,
# with the counters they feed; what ss-local sent, replayed byte for byte;
# Trojan requests cut short after a bad command. Only loopback addresses are
# used; a peer that does not start fails the test.
import hashlib
import json
import re
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import LocalOrigin, free_port, require_listening


def sample(metrics, name):
    found = re.search(rf"^{name} (-?\d+)$", metrics, re.M)
    assert found is not None, metrics
    return int(found.group(1))


@pytest.fixture
def peers():
    started = []

    def start(*argv):
        started.append(
            subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        )

    yield start
    for process in started:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def trojan_listener(directory):
    """A Trojan listener "trojan" with password trojan-secret, its TLS
    certificate (self-signed, for localhost) made in `directory`."""
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", str(directory / "key.pem"), "-out", str(directory / "cert.pem"),
         "-subj", "/CN=localhost", "-days", "2"],
        check=True, capture_output=True, timeout=30,
    )
    return f"""
[[listeners]]
name = "trojan"
bind = "127.0.0.1:0"
protocols = ["trojan"]
[listeners.tls]
cert = "{directory / 'cert.pem'}"
key = "{directory / 'key.pem'}"
[listeners.trojan]
password = "trojan-secret"
"""


def shadowsocks_listener(method, password, port=0):
    return f"""
[[listeners]]
name = "ss"
bind = "127.0.0.1:{port}"
protocols = ["shadowsocks"]
[listeners.shadowsocks]
method = "{method}"
password = "{password}"
"""


def test_shadowsocks_and_trojan_listeners(wayvane, origin, run_curl, peers, tmp_path):
    ss_port = free_port()
    config = shadowsocks_listener("chacha20-ietf-poly1305", "ss-secret", ss_port)
    config += trojan_listener(tmp_path) + f"""
[[listeners]]
name = "via-ss"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[upstreams]]
id = "own-ss"
uri = "ss://chacha20-ietf-poly1305:ss-secret@127.0.0.1:{ss_port}"

[[upstream_groups]]
id = "g"
members = ["own-ss"]

[[rules]]
id = "through-ss"
upstream_group = "g"
match = {{ listener = "via-ss" }}
"""
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:
        addresses = handle.bound_addresses()
        trojan_port = int(addresses["trojan"].rsplit(":", 1)[1])

        local = free_port()
        peers("/usr/bin/ss-local", "-s", "127.0.0.1", "-p", str(ss_port), "-b", "127.0.0.1",
              "-l", str(local), "-k", "ss-secret", "-m", "chacha20-ietf-poly1305")
        require_listening(local, "ss-local")

        trojan_local = free_port()
        (tmp_path / "client.json").write_text(json.dumps({
            "run_type": "client", "local_addr": "127.0.0.1", "local_port": trojan_local,
            "remote_addr": "127.0.0.1", "remote_port": trojan_port,
            "password": ["trojan-secret"], "log_level": 3,
            "ssl": {"verify": False, "verify_hostname": False, "sni": "localhost"},
        }))
        peers("/usr/bin/trojan", "-c", str(tmp_path / "client.json"))
        require_listening(trojan_local, "trojan client")

        for proxy in [f"socks5h://127.0.0.1:{local}", f"socks5h://127.0.0.1:{trojan_local}",
                      f"socks5://{addresses['via-ss']}"]:
            out = run_curl("-x", proxy, origin)
            assert out.returncode == 0, (proxy, out.stderr)
            assert out.stdout == "hello from origin\n"

        deadline = time.monotonic() + 10
        while handle.status()["active_connections"] and time.monotonic() < deadline:
            time.sleep(0.01)
        metrics = handle.metrics_text()
        # ss-local and our own hop each opened one inbound session.
        assert sample(metrics, "wayvane_shadowsocks_tcp_sessions_total_total") == 2
        assert sample(metrics, "wayvane_shadowsocks_tcp_upstream_sessions_total_total") == 1
        assert sample(metrics, "wayvane_shadowsocks_tcp_sessions_active") == 0
        assert sample(metrics, "wayvane_shadowsocks_tcp_active_flows") == 0
    finally:
        handle.shutdown()


def closed_without_answer(connection):
    """Whether the server closed `connection` (a socket, plain or TLS)
    without sending anything, before the socket's own timeout ran out."""
    try:
        return connection.recv(1) == b""
    except (ssl.SSLEOFError, ConnectionResetError):
        return True
    except socket.timeout:
        return False


def test_trojan_request_with_a_bad_command_is_refused_at_once(wayvane, tmp_path):
    # The handshake timeout is far longer than the client's wait: only a
    # refusal on the command byte itself closes the connection in time.
    config = '[timeouts]\nhandshake = "30s"\n' + trojan_listener(tmp_path)
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:
        port = int(handle.bound_addresses()["trojan"].rsplit(":", 1)[1])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        head = hashlib.sha224(b"trojan-secret").hexdigest().encode() + b"\r\n"
        # UDP ASSOCIATE (0x03), which this listener does not serve, and a
        # byte that is no command at all; nothing follows either.
        for command in (b"\x03", b"\x7f"):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    tls.sendall(head + command)
                    assert closed_without_answer(tls), command
    finally:
        handle.shutdown()


class TcpRecorder:
    """Relays the first connection it accepts to `port` on loopback, both
    ways, and keeps every byte the client sent."""

    def __init__(self, port):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sent = bytearray()
        self.done = threading.Event()
        threading.Thread(target=self._serve, args=(port,), daemon=True).start()

    def _serve(self, port):
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", port), timeout=10)
        client.settimeout(10)
        back = threading.Thread(target=self._pump, args=(server, client, None))
        back.start()
        self._pump(client, server, self.sent)
        back.join(15)
        client.close()
        server.close()
        self.done.set()

    @staticmethod
    def _pump(source, sink, keep):
        try:
            while data := source.recv(65536):
                if keep is not None:
                    keep += data
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


@pytest.mark.parametrize("method", ["aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"])
def test_replayed_shadowsocks_connection_is_refused(wayvane, run_curl, peers, method):
    # What ss-local sent for one request, sent again byte for byte: it opens
    # as well as the first time, but its salt has been seen.
    origin = LocalOrigin(b"counted\n")
    config = shadowsocks_listener(method, "replay-secret")
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:
        ss_port = int(handle.bound_addresses()["ss"].rsplit(":", 1)[1])
        recorder = TcpRecorder(ss_port)
        local = free_port()
        peers("/usr/bin/ss-local", "-s", "127.0.0.1", "-p", str(recorder.port), "-b", "127.0.0.1",
              "-l", str(local), "-k", "replay-secret", "-m", method)
        require_listening(local, "ss-local")
        out = run_curl("-x", f"socks5h://127.0.0.1:{local}",
                       f"http://127.0.0.1:{origin.port}/once")
        assert out.returncode == 0, out.stderr
        assert out.stdout == "counted\n"
        assert recorder.done.wait(15), "ss-local kept its connection open"
        assert origin.requests == ["/once"]

        # The listener's memory of salts outlives a reload.
        handle.reload_toml(config)
        with socket.create_connection(("127.0.0.1", ss_port), timeout=5) as replay:
            replay.sendall(recorder.sent)
            assert closed_without_answer(replay)
        metrics = handle.metrics_text()
        assert sample(metrics, "wayvane_shadowsocks_tcp_decrypt_failures_total_total") == 1
        assert sample(metrics, "wayvane_shadowsocks_tcp_sessions_total_total") == 1
        assert origin.requests == ["/once"]
    finally:
        handle.shutdown()
        origin.close()


class UdpPeer:
    """A loopback UDP socket served by a thread of its own: `handle` sees
    every datagram with its source."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                data, source = self.sock.recvfrom(65536)
            except OSError:
                continue
            self.handle(data, source)

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()


class CountingUdpEcho(UdpPeer):
    """Echoes every datagram and keeps what it received."""

    def __init__(self):
        self.received = []
        super().__init__()

    def handle(self, data, source):
        self.received.append(data)
        self.sock.sendto(data, source)


class UdpRecorder(UdpPeer):
    """Stands between ss-local and the relay at `port`: forwards both ways
    and keeps the packets the client side sent."""

    def __init__(self, port):
        self.relay = ("127.0.0.1", port)
        self.sent = []
        self.client = None
        super().__init__()

    def handle(self, data, source):
        if source == self.relay:
            if self.client is not None:
                self.sock.sendto(data, self.client)
        else:
            self.client = source
            self.sent.append(data)
            self.sock.sendto(data, self.relay)


def socks5_udp_associate(port):
    """UDP ASSOCIATE on the SOCKS5 server at 127.0.0.1:`port`: the control
    connection (kept open by the caller) and the relay's address."""
    ctl = socket.create_connection(("127.0.0.1", port), timeout=10)
    ctl.sendall(b"\x05\x01\x00")
    assert ctl.recv(2) == b"\x05\x00"
    ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    reply = b""
    while len(reply) < 10:
        chunk = ctl.recv(10 - len(reply))
        assert chunk, "the SOCKS5 server closed the control connection"
        reply += chunk
    assert reply[:4] == b"\x05\x00\x00\x01", reply
    return ctl, (socket.inet_ntoa(reply[4:8]), int.from_bytes(reply[8:10], "big"))


def test_replayed_shadowsocks_udp_packet_is_dropped(wayvane, peers):
    # The standalone relay of a listener in shadowsocks_udp mode: the packet
    # ss-local sent, sent again, is dropped and counted like one that does
    # not open.
    echo = CountingUdpEcho()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        udp_port = probe.getsockname()[1]
    config = shadowsocks_listener("aes-256-gcm", "replay-secret") + f"""
[listeners.udp]
mode = "shadowsocks_udp"
bind = "127.0.0.1:{udp_port}"
"""
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    recorder = UdpRecorder(udp_port)
    try:
        local = free_port()
        peers("/usr/bin/ss-local", "-s", "127.0.0.1", "-p", str(recorder.port), "-b", "127.0.0.1",
              "-l", str(local), "-k", "replay-secret", "-m", "aes-256-gcm", "-u")
        require_listening(local, "ss-local")
        ctl, relay = socks5_udp_associate(local)
        with ctl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.bind(("127.0.0.1", 0))
            client.settimeout(5)
            head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + echo.port.to_bytes(2, "big")
            client.sendto(head + b"only once", relay)
            assert client.recv(65536) == head + b"only once"
        assert echo.received == [b"only once"]
        assert len(recorder.sent) == 1

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as replay:
            replay.bind(("127.0.0.1", 0))
            replay.settimeout(1)
            replay.sendto(recorder.sent[0], ("127.0.0.1", udp_port))
            with pytest.raises(socket.timeout):
                replay.recv(65536)
        metrics = handle.metrics_text()
        assert sample(metrics, "wayvane_shadowsocks_udp_decrypt_failures_total_total") == 1
        assert sample(metrics, "wayvane_standalone_udp_malformed_total_total") == 1
        assert sample(metrics, "wayvane_shadowsocks_udp_packets_in_total_total") == 1
        assert echo.received == [b"only once"]
    finally:
        handle.shutdown()
        recorder.close()
        echo.close()
