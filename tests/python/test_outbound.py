# PyOutboundConnector and PyOutboundStream: blocking streams through real
# proxies (danted for SOCKS4 and SOCKS5, tinyproxy for HTTP CONNECT, socat
# for a raw forwarder, a silent listener and a TLS endpoint) to a local echo
# server. Only loopback addresses are used.
import math
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import free_port, run_peer
from peers import EchoServer, executable, socat_listener_peer, socat_peer, tinyproxy_peer

WARNING = "Warning: outbound stream was not explicitly closed; cleaning up\n"


@pytest.fixture(scope="module")
def echo():
    server = EchoServer()
    yield server.port
    server.close()


@pytest.fixture(scope="module")
def tinyproxy(tmp_path_factory, echo, dante):
    # CONNECT is allowed to the echo server and, for the two-hop chain, to
    # danted.
    yield from tinyproxy_peer(tmp_path_factory.mktemp("tinyproxy"), [echo, dante])


@pytest.fixture(scope="module")
def raw_forwarder(echo):
    yield from socat_peer(f"TCP:127.0.0.1:{echo}")


@pytest.fixture(scope="module")
def silent():
    # Accepts TCP and never answers a handshake.
    yield from socat_peer("SYSTEM:sleep 60")


@pytest.fixture(scope="module")
def tls_endpoint(tmp_path_factory, dante):
    # TLS with a self-signed certificate in front of danted: the connector
    # trusts only the built-in roots, so the handshake is refused.
    work = tmp_path_factory.mktemp("tls")
    openssl = executable("openssl", "/usr/bin/openssl")
    subprocess.run(
        [openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-days", "1", "-subj", "/CN=localhost", "-keyout", str(work / "key.pem"),
         "-out", str(work / "cert.pem")],
        check=True, capture_output=True, timeout=30,
    )
    yield from socat_listener_peer(
        f"OPENSSL-LISTEN:{{port}},bind=127.0.0.1,reuseaddr,fork,"
        f"cert={work / 'cert.pem'},key={work / 'key.pem'},verify=0",
        f"TCP:127.0.0.1:{dante}",
    )


def upstream_toml(uri):
    return f'[[upstreams]]\nid = "up"\nuri = "{uri}"\n'


def round_trip(stream, payload=b"hello through the chain"):
    stream.sendall(payload)
    assert stream.readexactly(len(payload)) == payload


# ---- connects through every hop protocol ------------------------------------------


def test_socks5_through_dante(wayvane, dante, echo):
    connector = wayvane.PyOutboundConnector.from_tessal_uri(f"socks5://127.0.0.1:{dante}")
    assert connector.upstream_count() == 1
    stream = connector.connect_tcp("127.0.0.1", echo)
    try:
        assert repr(stream) == (
            f'OutboundStream(peername=Some("127.0.0.1:{dante}"), hop_count=1, closed=false)'
        )
        assert stream.peername == f"127.0.0.1:{dante}"
        assert stream.sockname is None
        assert stream.get_extra_info("peername", None) == f"127.0.0.1:{dante}"
        assert stream.get_extra_info("sockname", 7) == 7
        assert stream.get_extra_info("hop_count", None) == "1"
        assert stream.get_extra_info("other", "fallback") == "fallback"
        round_trip(stream)
        # A megabyte in 64 KiB round trips (calls on one stream take turns,
        # so the writes and reads alternate).
        for _ in range(16):
            chunk = os.urandom(64 << 10)
            stream.sendall(chunk)
            assert stream.readexactly(len(chunk)) == chunk
    finally:
        stream.close()
    assert repr(stream).endswith("closed=true)")


@pytest.mark.parametrize("scheme", ["socks5", "socks4", "socks4a", "http", "raw"])
def test_each_hop_protocol(wayvane, dante, tinyproxy, raw_forwarder, echo, scheme):
    port = {"http": tinyproxy, "raw": raw_forwarder}.get(scheme, dante)
    uri = f"{scheme}://127.0.0.1:{port}"
    # Tessal has no raw forwarder: that hop comes from a configuration.
    connector = (
        wayvane.PyOutboundConnector.from_toml(upstream_toml(uri))
        if scheme == "raw"
        else wayvane.PyOutboundConnector.from_tessal_uri(uri)
    )
    with connector.connect_tcp("127.0.0.1", echo) as stream:
        assert stream.peername == f"127.0.0.1:{port}"
        round_trip(stream, scheme.encode() * 100)
    assert stream.closed


def test_domain_target_reaches_the_last_hop_unresolved(wayvane, dante, echo):
    # danted resolves "localhost" itself; no private-address check applies
    # to a target that a proxy resolves.
    connector = wayvane.PyOutboundConnector.from_tessal_uri(f"socks5://127.0.0.1:{dante}")
    with connector.connect_tcp("localhost", echo) as stream:
        round_trip(stream)


def test_tls_hop_against_an_untrusted_certificate(wayvane, tls_endpoint, echo):
    connector = wayvane.PyOutboundConnector.from_toml(
        upstream_toml(f"socks5+tls://127.0.0.1:{tls_endpoint}")
    )
    with pytest.raises(wayvane.ConnectionError) as caught:
        connector.connect_tcp("127.0.0.1", echo, timeout=20)
    message = str(caught.value)
    assert message.startswith("outbound connect failed: runtime error: hop 0: "), message
    assert "certificate" in message, message


def test_two_hop_chain_from_toml(wayvane, tinyproxy, dante, echo):
    toml = upstream_toml(f"http://127.0.0.1:{tinyproxy}__socks5://127.0.0.1:{dante}")
    assert wayvane.PyOutboundConnector.validate_config(toml) == 2
    connector = wayvane.PyOutboundConnector.from_toml(toml)
    with connector.connect_tcp("127.0.0.1", echo, timeout=20) as stream:
        assert stream.get_extra_info("hop_count", None) == "2"
        assert stream.peername == f"127.0.0.1:{tinyproxy}"
        round_trip(stream)


def test_direct_mode(wayvane, echo):
    connector = wayvane.PyOutboundConnector.from_tessal_uri("direct://")
    assert connector.upstream_count() == 0
    assert connector.preview_connect("", 0) == {"target_host": "", "target_port": 0, "hop_count": 0}
    with connector.connect_tcp("127.0.0.1", echo, timeout=1e15) as stream:
        assert stream.peername is None and stream.sockname is None
        assert stream.get_extra_info("hop_count", None) == "0"
        assert repr(stream) == "OutboundStream(peername=None, hop_count=0, closed=false)"
        round_trip(stream)
    # A name that resolves into private address space is refused.
    with pytest.raises(wayvane.ConnectionError, match="reserved or private target IP: 127.0.0.1"):
        connector.connect_tcp("localhost", echo)


def test_stream_outlives_connector_and_failed_connects(wayvane, dante, echo):
    connector = wayvane.PyOutboundConnector.from_tessal_uri(f"socks5://127.0.0.1:{dante}")
    with pytest.raises(wayvane.ConnectionError, match="^outbound connect failed: runtime error: "):
        connector.connect_tcp("127.0.0.1", 1)
    stream = connector.connect_tcp("127.0.0.1", echo)
    del connector
    try:
        round_trip(stream)
    finally:
        stream.close()


# ---- argument checks and errors ---------------------------------------------------


def test_connect_argument_checks(wayvane, echo):
    connector = wayvane.PyOutboundConnector.from_tessal_uri("direct://")
    cases = [
        (("", echo), {"timeout": -1}, ValueError, "host must not be empty"),
        (("127.0.0.1", echo), {"timeout": 0}, ValueError, "timeout must be finite and positive"),
        (("127.0.0.1", echo), {"timeout": -0.0}, ValueError, "timeout must be finite and positive"),
        (("127.0.0.1", echo), {"timeout": -1}, ValueError, "timeout must be finite and positive"),
        (("127.0.0.1", echo), {"timeout": math.nan}, ValueError, "finite and positive"),
        (("127.0.0.1", echo), {"timeout": math.inf}, ValueError, "finite and positive"),
        (("127.0.0.1", echo), {"timeout": 2.0**64}, ValueError, "less than 2\\*\\*64 seconds"),
        (("127.0.0.1", 70000), {}, OverflowError, "70000"),
        (("127.0.0.1", -1), {}, OverflowError, "port"),
        (("127.0.0.1", "80"), {}, TypeError, "'port' must be int"),
        ((b"127.0.0.1", echo), {}, TypeError, "'host' must be str"),
        (("127.0.0.1", echo), {"timeout": "1"}, TypeError, "'timeout'"),
        (("127.0.0.1",), {}, TypeError, "port"),
    ]
    for args, kwargs, error, text in cases:
        with pytest.raises(error, match=text):
            connector.connect_tcp(*args, **kwargs)
    with pytest.raises(OverflowError):
        connector.preview_connect("h", 70000)
    # Module errors are not the interpreter's built-in classes.
    assert not issubclass(wayvane.ConnectionError, ConnectionError)


def test_timeouts_against_a_silent_upstream(wayvane, silent, echo):
    connector = wayvane.PyOutboundConnector.from_tessal_uri(f"socks5://127.0.0.1:{silent}")
    expected = "outbound connect failed: runtime error: connection timed out"
    started = time.monotonic()
    with pytest.raises(wayvane.ConnectionError) as caught:
        connector.connect_tcp("127.0.0.1", echo, timeout=2.5)
    elapsed = time.monotonic() - started
    assert str(caught.value) == expected
    assert 2.4 <= elapsed < 10, elapsed
    with pytest.raises(wayvane.ConnectionError) as caught:
        connector.connect_tcp("127.0.0.1", echo, timeout=1e-12)
    assert str(caught.value) == expected


def test_connector_construction_errors(wayvane):
    Connector = wayvane.PyOutboundConnector
    with pytest.raises(TypeError):
        Connector()
    with pytest.raises(TypeError):
        wayvane.PyOutboundStream()
    cases = [
        (Connector.from_toml, "not = [valid", "failed to create connector: config error: "),
        (Connector.from_toml, "version = 2\n", "failed to create connector: config error: "
         "unsupported config version: 2"),
        (Connector.from_toml, "", "failed to create connector: config error: no upstreams configured"),
        (Connector.validate_config, "", "config validation failed: config error: no upstreams "
         "configured; cannot make outbound connections"),
        (Connector.from_tessal_uri, "127.0.0.1:1080", "failed to create connector: config error: "
         "invalid URI: missing scheme in URI: "),
        (Connector.from_tessal_uri, "gopher://127.0.0.1:70", "failed to create connector: config "
         "error: unsupported protocol: gopher"),
    ]
    for method, text, message in cases:
        with pytest.raises(wayvane.ConnectionError) as caught:
            method(text)
        assert str(caught.value).startswith(message), str(caught.value)
    three = upstream_toml("socks5://127.0.0.1:1__http://127.0.0.1:2__socks4://127.0.0.1:3")
    assert Connector.validate_config(config_toml=three) == 3
    two_upstreams = three + '[[upstreams]]\nid = "second"\nuri = "http://127.0.0.1:4"\n'
    connector = Connector.from_toml(two_upstreams)
    assert connector.upstream_count() == 2
    assert connector.preview_connect(host="example.com", port=443) == {
        "target_host": "example.com", "target_port": 443, "hop_count": 2}
    # The static constructors work on an instance too.
    assert type(connector.from_toml(three)) is Connector


def test_docstrings(wayvane):
    Connector, Stream = wayvane.PyOutboundConnector, wayvane.PyOutboundStream
    assert Connector.connect_tcp.__text_signature__ == "($self, host, port, timeout=None)"
    assert Connector.connect_tcp.__doc__.startswith(
        "Open a native outbound TCP stream. No local listener is created.\n")
    assert Connector.validate_config.__doc__.startswith(
        "Validate that a TOML config is usable for outbound connections.\n\n"
        "Returns the number of hops in the first upstream's chain.")
    assert Connector.preview_connect.__doc__.startswith(
        "Get connection metadata for a target host:port.")
    assert Stream.read.__text_signature__ == "($self, n)"
    assert Stream.__del__.__text_signature__ == "($self)"
    assert Stream.get_extra_info.__text_signature__ == "($self, name, default)"
    assert "read" in Stream.__doc__ and "write" in Stream.__doc__
    assert not hasattr(Stream, "recv") and not hasattr(Stream, "hop_count")


# ---- the stream's operations ------------------------------------------------------


@pytest.fixture
def direct(wayvane):
    return wayvane.PyOutboundConnector.from_tessal_uri("direct://")


def test_read_variants(wayvane, direct, echo):
    with direct.connect_tcp("127.0.0.1", echo) as stream:
        assert stream.read(0) == b""
        stream.sendall(b"abc")
        assert stream.read(5) == b"abc"
        assert stream.write(b"") == 0
        assert stream.sendall(b"") is None
        stream.sendall(b"xy")
        stream.write_eof()
        with pytest.raises(wayvane.ConnectionError, match="^readexactly failed: early eof$"):
            stream.readexactly(4)
        # The two bytes went with the failed readexactly; the end of the
        # stream is reported again and again.
        assert stream.read(-1) == b""
        assert stream.read(1) == b""
        with pytest.raises(ValueError, match="read length must be -1 or non-negative"):
            stream.read(-2)
        with pytest.raises(OverflowError):
            stream.readexactly(-1)
        with pytest.raises(OverflowError):
            stream.read(1 << 64)
        with pytest.raises(TypeError, match="'data' must be bytes"):
            stream.write("text")
        with pytest.raises(TypeError):
            stream.get_extra_info("peername")
    # A huge read allocates lazily: nothing arrives, so nothing is touched.
    with direct.connect_tcp("127.0.0.1", echo) as stream:
        stream.sendall(b"q")
        assert stream.read(1 << 31) == b"q"
        stream.write_eof()
        assert stream.read(-1) == b""


def test_read_to_end_after_peer_close(direct, echo):
    with direct.connect_tcp("127.0.0.1", echo) as stream:
        payload = os.urandom(300_000)
        stream.sendall(payload)
        stream.drain()
        stream.write_eof()
        assert stream.read(-1) == payload


def test_closed_stream(wayvane, direct, echo):
    stream = direct.connect_tcp("127.0.0.1", echo)
    assert not stream.closed and not stream.is_closing()
    stream.wait_closed()
    assert stream.closed and stream.is_closing()
    assert stream.close() is None
    for call in (lambda: stream.read(1), lambda: stream.readexactly(0), lambda: stream.write(b"x"),
                 lambda: stream.sendall(b"x"), stream.drain, stream.write_eof):
        with pytest.raises(wayvane.ConnectionClosedError, match="^outbound stream is closed$"):
            call()
    with pytest.raises(ValueError):
        stream.read(-2)
    assert stream.__exit__(None, None, None) is False
    assert repr(stream) == "OutboundStream(peername=None, hop_count=0, closed=true)"


def test_with_block_propagates_and_closes(direct, echo):
    with pytest.raises(KeyError):
        with direct.connect_tcp("127.0.0.1", echo) as stream:
            raise KeyError("inside")
    assert stream.closed


def test_concurrent_read_and_write(wayvane, dante):
    # The peer speaks first after a pause: one thread is blocked in read
    # while another writes; the write waits its turn and both finish.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    received = []

    def peer():
        conn, _ = listener.accept()
        with conn:
            time.sleep(0.5)
            conn.sendall(b"ping")
            received.append(conn.recv(4))

    threading.Thread(target=peer, daemon=True).start()
    connector = wayvane.PyOutboundConnector.from_tessal_uri(f"socks5://127.0.0.1:{dante}")
    stream = connector.connect_tcp("127.0.0.1", listener.getsockname()[1])
    results = {}
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    reader = threading.Thread(target=lambda: results.setdefault("read", stream.read(4)))
    writer = threading.Thread(target=lambda: results.setdefault("write", stream.sendall(b"pong")))
    other = threading.Thread(target=ticker)
    other.start()
    reader.start()
    time.sleep(0.1)
    writer.start()
    reader.join(10)
    writer.join(10)
    stop.set()
    other.join()
    try:
        assert results == {"read": b"ping", "write": None}
        deadline = time.monotonic() + 5
        while not received and time.monotonic() < deadline:
            time.sleep(0.01)
        assert received == [b"pong"]
        assert len(ticks) > 10  # other Python threads ran meanwhile
    finally:
        stream.close()
        listener.close()


def test_explicit_del(direct, echo, capfd):
    stream = direct.connect_tcp("127.0.0.1", echo)
    stream.__del__()
    stream.__del__()
    assert stream.closed
    assert capfd.readouterr().err == WARNING


def test_dropped_open_stream_warns_on_fd2(echo):
    script = f"""
import sys, _wayvane
connector = _wayvane.PyOutboundConnector.from_tessal_uri("direct://")
open_stream = connector.connect_tcp("127.0.0.1", {echo})
closed_stream = connector.connect_tcp("127.0.0.1", {echo})
closed_stream.close()
del closed_stream
sys.stderr.write("-\\n")
sys.stderr.flush()
del open_stream
sys.stderr.write("end\\n")
"""
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=os.environ
    )
    assert out.returncode == 0, out.stderr
    assert out.stderr == "-\n" + WARNING + "end\n"


# ---- the hops that wrap the stream: Shadowsocks, WebSocket, HTTP/2 ----------------

from test_upstream_hops import h2_proxy  # noqa: E402,F401  (nghttpx in front of squid)


@pytest.fixture(scope="module")
def ss_server(echo):
    port = free_port()
    yield from run_peer(
        "ss-server",
        [executable("ss-server", "/usr/bin/ss-server"), "-s", "127.0.0.1", "-p", str(port),
         "-k", "ss-secret", "-m", "chacha20-ietf-poly1305"],
        port,
    )


@pytest.fixture(scope="module")
def ws_bridge(origin):
    # python3-websockets relaying each WebSocket connection to the origin.
    origin_port = int(origin.rsplit(":", 1)[1].rstrip("/"))
    port = free_port()
    bridge = os.path.join(os.path.dirname(__file__), "..", "interop", "ws_bridge.py")
    yield from run_peer(
        "ws bridge", ["/usr/bin/python3", bridge, str(port), str(origin_port), "relay"], port
    )


@pytest.mark.parametrize("hop", ["ss", "ws", "h2"])
def test_wrapping_hops(wayvane, request, origin, hop):
    origin_port = int(origin.rsplit(":", 1)[1].rstrip("/"))
    uri = {
        "ss": lambda: f"ss://chacha20-ietf-poly1305:ss-secret@127.0.0.1:"
                      f"{request.getfixturevalue('ss_server')}",
        "ws": lambda: f"ws://127.0.0.1:{request.getfixturevalue('ws_bridge')}",
        "h2": lambda: f"h2://127.0.0.1:{request.getfixturevalue('h2_proxy')}",
    }[hop]()
    connector = wayvane.PyOutboundConnector.from_toml(upstream_toml(uri))
    # Two streams one after the other: each owns its runtime, and nothing
    # one of them opened is left for the other to depend on.
    for _ in range(2):
        with connector.connect_tcp("127.0.0.1", origin_port, timeout=20) as stream:
            stream.sendall(b"GET / HTTP/1.0\r\nHost: origin\r\n\r\n")
            response = stream.read(-1)
        assert response.startswith(b"HTTP/1.0 200"), response
        assert response.endswith(b"hello from origin\n"), response
