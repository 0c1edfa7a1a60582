# Shadowsocks and Trojan listeners of a service run in this process, reached
# by the real clients (ss-local, trojan) and by the service's own ss:// hop,
# with the counters they feed. Only loopback addresses are used; a peer that
# does not start fails the test.
import hashlib
import json
import re
import socket
import ssl
import subprocess
import time

import pytest

from conftest import free_port, require_listening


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


def make_certificate(directory):
    """A self-signed certificate for localhost as cert.pem and key.pem."""
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", str(directory / "key.pem"), "-out", str(directory / "cert.pem"),
         "-subj", "/CN=localhost", "-days", "2"],
        check=True, capture_output=True, timeout=30,
    )


def test_shadowsocks_and_trojan_listeners(wayvane, origin, run_curl, peers, tmp_path):
    make_certificate(tmp_path)
    ss_port = free_port()
    config = f"""
[[listeners]]
name = "ss"
bind = "127.0.0.1:{ss_port}"
protocols = ["shadowsocks"]
[listeners.shadowsocks]
method = "chacha20-ietf-poly1305"
password = "ss-secret"

[[listeners]]
name = "trojan"
bind = "127.0.0.1:0"
protocols = ["trojan"]
[listeners.tls]
cert = "{tmp_path / 'cert.pem'}"
key = "{tmp_path / 'key.pem'}"
[listeners.trojan]
password = "trojan-secret"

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


def closed_without_answer(tls):
    """Whether the server closed the connection without sending anything
    before the socket's own timeout ran out."""
    try:
        return tls.recv(1) == b""
    except (ssl.SSLEOFError, ConnectionResetError):
        return True
    except socket.timeout:
        return False


def test_trojan_request_with_a_bad_command_is_refused_at_once(wayvane, tmp_path):
    # The handshake timeout is far longer than the client's wait: only a
    # refusal on the command byte itself closes the connection in time.
    make_certificate(tmp_path)
    config = f"""
[timeouts]
handshake = "30s"

[[listeners]]
name = "trojan"
bind = "127.0.0.1:0"
protocols = ["trojan"]
[listeners.tls]
cert = "{tmp_path / 'cert.pem'}"
key = "{tmp_path / 'key.pem'}"
[listeners.trojan]
password = "trojan-secret"
"""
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
