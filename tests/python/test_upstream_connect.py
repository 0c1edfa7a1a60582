# test_upstream_connect against a real TLS server (openssl s_server) on
# loopback, a closed loopback port, and the URL forms it reads.
import math
import shutil
import socket
import subprocess

import pytest

from conftest import free_port, peer_env, run_peer


@pytest.fixture(scope="module")
def s_server(tmp_path_factory):
    # A peer that does not start fails the test: it is never skipped.
    openssl = shutil.which("openssl")
    assert openssl, "openssl is not installed (scripts/setup installs it)"
    work = tmp_path_factory.mktemp("s_server")
    subprocess.run(
        [openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-subj", "/CN=localhost", "-days", "1",
         "-keyout", str(work / "key.pem"), "-out", str(work / "cert.pem")],
        check=True, capture_output=True, timeout=30, env=peer_env(),
    )
    port = free_port()
    yield from run_peer(
        "openssl s_server",
        [openssl, "s_server", "-accept", f"127.0.0.1:{port}", "-cert", str(work / "cert.pem"),
         "-key", str(work / "key.pem"), "-quiet", "-naccept", "100"],
        port,
    )


def test_connects_to_a_tls_server(wayvane, s_server):
    result = wayvane.test_upstream_connect(f"https://user:secret@127.0.0.1:{s_server}/path?q", 5)
    assert list(result) == ["host", "port", "scheme", "has_auth", "redacted_uri", "connected",
                            "latency_us", "error"]
    assert result["host"] == "127.0.0.1" and result["port"] == s_server
    assert result["has_auth"] is True
    assert result["redacted_uri"] == f"https://****@127.0.0.1:{s_server}"
    assert result["connected"] is True and result["error"] is None
    assert isinstance(result["latency_us"], int) and result["latency_us"] >= 0
    # A float time limit works the same.
    assert wayvane.test_upstream_connect(uri=f"trojan://127.0.0.1:{s_server}", timeout_secs=2.5)["connected"]


def test_closed_port_is_refused(wayvane):
    port = free_port()  # nothing listens there
    result = wayvane.test_upstream_connect(f"socks5://127.0.0.1:{port}", 5)
    assert result["connected"] is False and result["latency_us"] is None
    assert result["error"] == f"connect to 127.0.0.1:{port} failed: Connection refused (os error 111)"


def test_zero_limit_fails_every_attempt(wayvane, s_server):
    result = wayvane.test_upstream_connect(f"ss://127.0.0.1:{s_server}", 0)
    assert result["connected"] is False
    assert result["error"] == f"connect to 127.0.0.1:{s_server} failed: cannot set a 0 duration timeout"


@pytest.mark.parametrize(
    "uri, host, port, scheme",
    [
        ("ws://127.0.0.1", "127.0.0.1", 0, "ws"),
        ("wss://127.0.0.1:443", "127.0.0.1", 0, "wss"),
        ("ws://127.0.0.1:9", "127.0.0.1", 9, "ws"),
        ("HTTPS://LocalHost", "localhost", 443, "https"),
        ("http://127.0.0.1:80", "127.0.0.1", 80, "http"),
        ("socks5://127.0.0.1", "127.0.0.1", 1080, "socks5"),
        ("ss://127.0.0.1", "127.0.0.1", 8388, "ss"),
        ("trojan://127.0.0.1", "127.0.0.1", 443, "trojan"),
        ("http://0x7f.1:9", "127.0.0.1", 9, "http"),
        ("socks5://[::1]", "[::1]", 1080, "socks5"),
    ],
)
def test_url_forms_and_default_ports(wayvane, uri, host, port, scheme):
    # Only loopback: every one of these either connects or is refused at once.
    result = wayvane.test_upstream_connect(uri, 2)
    assert (result["host"], result["port"], result["scheme"]) == (host, port, scheme)
    assert result["redacted_uri"] == f"{scheme}://{host}:{port}"


def test_ws_default_port_tests_port_zero(wayvane):
    result = wayvane.test_upstream_connect("ws://127.0.0.1", 2)
    assert result["port"] == 0 and result["connected"] is False
    assert result["error"].startswith("connect to 127.0.0.1:0 failed: ")


def test_ipv6_loopback(wayvane):
    with socket.socket(socket.AF_INET6) as listener:
        listener.bind(("::1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        result = wayvane.test_upstream_connect(f"socks5://[::1]:{port}", 5)
    assert result["host"] == "[::1]" and result["connected"] is True


@pytest.mark.parametrize(
    "uri, message",
    [
        ("127.0.0.1:1080", "invalid URI: relative URL without a base"),
        ("localhost:1080", "URI has no host"),
        ("socks5://h:1080__http://127.0.0.1:8080", "invalid URI: invalid port number"),
        ("http://h:70000", "invalid URI: invalid port number"),
        # A file URL's host is what lies between "//" and its path: none here.
        ("file:///etc/passwd", "URI has no host"),
        ("file://localhost/etc/passwd", "URI has no host"),
    ],
)
def test_unparsable_uris(wayvane, uri, message):
    with pytest.raises(ValueError) as caught:
        wayvane.test_upstream_connect(uri, 1)
    assert str(caught.value) == message


@pytest.mark.parametrize("timeout", [-1, math.nan, math.inf, 1e300])
def test_unusable_limits_raise_value_error(wayvane, timeout):
    with pytest.raises(ValueError, match="timeout_secs"):
        wayvane.test_upstream_connect("socks5://127.0.0.1:1", timeout)


def test_argument_types(wayvane):
    with pytest.raises(TypeError):
        wayvane.test_upstream_connect("socks5://127.0.0.1:1")
    with pytest.raises(TypeError):
        wayvane.test_upstream_connect("socks5://127.0.0.1:1", "1")
    with pytest.raises(TypeError):
        wayvane.test_upstream_connect(b"socks5://127.0.0.1:1", 1)
