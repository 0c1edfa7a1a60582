# Shadowsocks and Trojan listeners of a service run in this process, reached
# by the real clients (ss-local, trojan) and by the service's own ss:// hop,
# with the counters they feed; what ss-local sent and what we answered,
# replayed byte for byte at the listener and at another of the same key;
# Trojan requests cut short after a bad command, and their DEBUG events; an
# ss-server upstream whose method the service lacks. Only loopback addresses are
# used; a peer that does not start fails the test.
import hashlib
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

from conftest import LocalOrigin, free_port, require_listening
from peers import EchoServer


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


def trojan_client(peers, directory, port):
    """The trojan client towards our Trojan listener at `port`, its config
    in `directory`; its SOCKS5 port, once it listens."""
    local = free_port()
    (directory / "client.json").write_text(json.dumps({
        "run_type": "client", "local_addr": "127.0.0.1", "local_port": local,
        "remote_addr": "127.0.0.1", "remote_port": port,
        "password": ["trojan-secret"], "log_level": 3,
        "ssl": {"verify": False, "verify_hostname": False, "sni": "localhost"},
    }))
    peers("/usr/bin/trojan", "-c", str(directory / "client.json"))
    require_listening(local, "trojan client")
    return local


def shadowsocks_listener(method, password, port=0, name="ss"):
    return f"""
[[listeners]]
name = "{name}"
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

        trojan_local = trojan_client(peers, tmp_path, trojan_port)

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


SERVICE_WITH_EVENTS = """
import sys, _wayvane
handle = _wayvane.PyWayvaneService.from_toml(sys.argv[1]).start()
print(handle.bound_addresses()["trojan"].rsplit(":", 1)[1], flush=True)
sys.stdin.read()
handle.shutdown()
"""


def test_refused_trojan_request_is_logged_with_its_session(peers, tmp_path):
    # The real trojan client asks for UDP ASSOCIATE (command 0x03), which the
    # listener refuses; a hand-made request names an address type that does
    # not exist. Each refusal is a DEBUG event under its connection's span.
    # The events go to standard error of a service in a process of its own,
    # since the log level is read once per process.
    log = tmp_path / "events.log"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), WAYVANE_LOG="debug")
    with open(log, "w") as err:
        service = subprocess.Popen(
            [sys.executable, "-c", SERVICE_WITH_EVENTS, trojan_listener(tmp_path)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, text=True, env=env)
    try:
        port = int(service.stdout.readline())

        trojan_local = trojan_client(peers, tmp_path, port)
        ctl, relay = socks5_udp_associate(trojan_local)
        with ctl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.sendto(b"\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x35" + b"query", relay)
            wait_for_line(log, "unsupported command: 0x03 (only CONNECT is supported)")

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        head = hashlib.sha224(b"trojan-secret").hexdigest().encode() + b"\r\n"
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(head + b"\x01\x05")
                assert closed_without_answer(tls)
        wait_for_line(log, "unsupported ATYP: 0x05")

        refused = [line for line in log.read_text().splitlines() if "trojan request refused" in line]
        assert len(refused) == 2, refused
        for line, reason in zip(refused, ["unsupported command: 0x03 (only CONNECT is supported)",
                                          "unsupported ATYP: 0x05"]):
            assert re.search(r" DEBUG wayvane_server::accept: conn\{id=\d+ peer=127\.0\.0\.1:\d+\}: "
                             rf"trojan request refused: protocol error: {re.escape(reason)}$", line), line
    finally:
        service.stdin.close()
        service.wait(timeout=30)


def wait_for_line(path, text, limit=15.0):
    deadline = time.monotonic() + limit
    while text not in path.read_text():
        assert time.monotonic() < deadline, f"no event with {text!r}: {path.read_text()}"
        time.sleep(0.05)


class TcpRecorder:
    """Relays the first connection it accepts to `port` on loopback, both
    ways, and keeps every byte the client sent and the server answered."""

    def __init__(self, port):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sent = bytearray()
        self.answered = bytearray()
        self.done = threading.Event()
        threading.Thread(target=self._serve, args=(port,), daemon=True).start()

    def _serve(self, port):
        client, _ = self.listener.accept()
        server = socket.create_connection(("127.0.0.1", port), timeout=10)
        client.settimeout(10)
        back = threading.Thread(target=self._pump, args=(server, client, self.answered))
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
                keep += data
                sink.sendall(data)
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


METHODS = ["aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"]


def receive_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        assert chunk, data
        data += chunk
    return data


@pytest.mark.parametrize("method", METHODS)
def test_recorded_shadowsocks_session_replays_nowhere(wayvane, peers, method):
    # One session of ss-local through a recorder: what ss-local sent and what
    # the listener answered, each sent again byte for byte to that listener
    # and to a second one with the same key. Both directions are sealed with
    # the password, so each opens like a request: the answer here carries a
    # target address and an HTTP request (an echo of what the client sent),
    # which a listener that opened it would deliver to the origin. Every salt
    # has been seen, at one listener or the other.
    origin = LocalOrigin(b"counted\n")
    echo = EchoServer()
    config = shadowsocks_listener(method, "replay-secret") + shadowsocks_listener(
        method, "replay-secret", name="ss-b"
    )
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:
        addresses = handle.bound_addresses()
        ports = [int(addresses[name].rsplit(":", 1)[1]) for name in ("ss", "ss-b")]
        recorder = TcpRecorder(ports[0])
        local = free_port()
        peers("/usr/bin/ss-local", "-s", "127.0.0.1", "-p", str(recorder.port), "-b", "127.0.0.1",
              "-l", str(local), "-k", "replay-secret", "-m", method)
        require_listening(local, "ss-local")
        request = (b"\x01" + socket.inet_aton("127.0.0.1") + origin.port.to_bytes(2, "big")
                   + b"GET /replayed HTTP/1.0\r\n\r\n")
        conn, _ = socks5_request(local, b"\x01", "127.0.0.1", echo.port)
        with conn:
            conn.sendall(request)
            assert receive_exactly(conn, len(request)) == request
        assert recorder.done.wait(15), "ss-local kept its connection open"
        assert len(recorder.answered) > len(request)

        # The memory of salts outlives a reload.
        handle.reload_toml(config)
        for recording in (recorder.sent, recorder.answered):
            for port in ports:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as replay:
                    replay.sendall(recording)
                    assert closed_without_answer(replay), port
        metrics = handle.metrics_text()
        assert sample(metrics, "wayvane_shadowsocks_tcp_decrypt_failures_total_total") == 4
        assert sample(metrics, "wayvane_shadowsocks_tcp_sessions_total_total") == 1
        assert origin.requests == []
    finally:
        handle.shutdown()
        echo.close()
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
    and keeps the packets each side sent."""

    def __init__(self, port):
        self.relay = ("127.0.0.1", port)
        self.sent = []
        self.answered = []
        self.client = None
        super().__init__()

    def handle(self, data, source):
        if source == self.relay:
            self.answered.append(data)
            if self.client is not None:
                self.sock.sendto(data, self.client)
        else:
            self.client = source
            self.sent.append(data)
            self.sock.sendto(data, self.relay)


def socks5_request(port, command, host="0.0.0.0", target_port=0):
    """A SOCKS5 request (no authentication) to the server at
    127.0.0.1:`port` for the IPv4 `host`:`target_port`: the connection (kept
    open by the caller) and the address of the reply."""
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    conn.sendall(b"\x05\x01\x00")
    assert conn.recv(2) == b"\x05\x00"
    conn.sendall(b"\x05" + command + b"\x00\x01" + socket.inet_aton(host)
                 + target_port.to_bytes(2, "big"))
    reply = receive_exactly(conn, 10)
    assert reply[:4] == b"\x05\x00\x00\x01", reply
    return conn, (socket.inet_ntoa(reply[4:8]), int.from_bytes(reply[8:10], "big"))


def socks5_udp_associate(port):
    return socks5_request(port, b"\x03")


def wait_sample(handle, name, expected, limit=15.0):
    """The sample `name` once it equals `expected`, or as it is when `limit`
    seconds have passed."""
    deadline = time.monotonic() + limit
    while (value := sample(handle.metrics_text(), name)) != expected:
        if time.monotonic() > deadline:
            break
        time.sleep(0.05)
    return value


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("method", METHODS)
def test_recorded_shadowsocks_packets_replay_nowhere(wayvane, peers, method):
    # The standalone relays of two listeners with one key: the packet
    # ss-local sent to the first and the relay's reply to it, each sent again
    # to both relays. The reply is sealed like a request (the echo's address,
    # then the payload), so a relay that opened it would send the payload to
    # the echo again. Each is dropped and counted like a packet that does not
    # open.
    echo = CountingUdpEcho()
    udp_ports = [free_udp_port(), free_udp_port()]
    config = "".join(
        shadowsocks_listener(method, "replay-secret", name=name)
        + f'[listeners.udp]\nmode = "shadowsocks_udp"\nbind = "127.0.0.1:{port}"\n'
        for name, port in zip(("ss", "ss-b"), udp_ports)
    )
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    recorder = UdpRecorder(udp_ports[0])
    try:
        local = free_port()
        peers("/usr/bin/ss-local", "-s", "127.0.0.1", "-p", str(recorder.port), "-b", "127.0.0.1",
              "-l", str(local), "-k", "replay-secret", "-m", method, "-u")
        require_listening(local, "ss-local")
        ctl, relay = socks5_udp_associate(local)
        with ctl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
            client.bind(("127.0.0.1", 0))
            client.settimeout(5)
            head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + echo.port.to_bytes(2, "big")
            client.sendto(head + b"only once", relay)
            assert client.recv(65536) == head + b"only once"
        assert echo.received == [b"only once"]
        assert len(recorder.sent) == 1 and len(recorder.answered) == 1

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as replay:
            replay.bind(("127.0.0.1", 0))
            for packet in (recorder.sent[0], recorder.answered[0]):
                for port in udp_ports:
                    replay.sendto(packet, ("127.0.0.1", port))
        assert wait_sample(handle, "wayvane_standalone_udp_malformed_total_total", 4) == 4
        metrics = handle.metrics_text()
        assert sample(metrics, "wayvane_shadowsocks_udp_decrypt_failures_total_total") == 4
        assert sample(metrics, "wayvane_shadowsocks_udp_packets_in_total_total") == 1
        assert echo.received == [b"only once"]
    finally:
        handle.shutdown()
        recorder.close()
        echo.close()


def test_upstream_whose_method_we_lack_is_refused_at_load(wayvane, peers):
    # ss-server serves aes-192-gcm, which this service cannot speak: an
    # upstream naming it would load and fail every connection with nothing
    # naming the cause. It is refused with the listener check's text.
    port = free_port()
    peers("/usr/bin/ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", "pw",
          "-m", "aes-192-gcm", "-u")
    require_listening(port, "ss-server")
    config = f"""
[[listeners]]
name = "in"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[upstreams]]
id = "libev"
uri = "ss://aes-192-gcm:pw@127.0.0.1:{port}"
"""
    with pytest.raises(wayvane.ConfigError) as caught:
        wayvane.PyWayvaneService.from_toml(config)
    assert str(caught.value) == (
        "config error: configuration error at upstreams[0].uri: upstream 'libev': unsupported "
        "shadowsocks method 'aes-192-gcm'; use an AEAD method (aes-128-gcm, aes-256-gcm, "
        "chacha20-ietf-poly1305)"
    )
