# WebSocket and HTTP/2 CONNECT upstreams through whole services: a
# python3-websockets bridge in front of the origin, and nghttpx
# --http2-proxy in front of squid used by two services of one process. The
# pooled HTTP/2 connections are process-wide but driven by the service that
# opened them: when a service stops, its connections go with it, and the
# other service keeps working.
import os
import re
import socket
import subprocess
import tempfile
import time

import pytest

from conftest import free_port, peer_env, require_listening


def value(metrics, name):
    # Counters get the registry's own suffix; accept both forms.
    found = re.search(rf"^{name}(?:_total)? (\d+)$", metrics, re.M)
    assert found is not None, metrics
    return int(found.group(1))


@pytest.fixture(scope="module")
def h2_proxy():
    """nghttpx --http2-proxy (h2c) in front of squid; its port."""
    with tempfile.TemporaryDirectory(prefix="wayvane-h2py-") as work:
        os.chmod(work, 0o777)
        squid_port, h2_port = free_port(), free_port()
        with open(os.path.join(work, "squid.conf"), "w") as conf:
            conf.write(
                f"http_port 127.0.0.1:{squid_port}\n"
                "acl to_loopback dst 127.0.0.0/8\n"
                "http_access allow localhost to_loopback\nhttp_access deny all\n"
                "cache deny all\ncache_mem 8 MB\naccess_log none\ncache_store_log none\n"
                f"cache_log {work}/cache.log\npid_filename {work}/squid.pid\n"
                f"coredump_dir {work}\nworkers 1\nshutdown_lifetime 1 seconds\n"
                "icp_port 0\nhtcp_port 0\npinger_enable off\ndns_nameservers 127.0.0.1\n"
            )
        # Without the sanitizer runtime a sanitized test run preloads.
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": peer_env()}
        squid = subprocess.Popen(["/usr/sbin/squid", "-N", "-f", f"{work}/squid.conf"], **quiet)
        nghttpx = subprocess.Popen(
            [
                "/usr/sbin/nghttpx", "--conf=/dev/null", "--http2-proxy",
                f"--frontend=127.0.0.1,{h2_port};no-tls",
                f"--backend=127.0.0.1,{squid_port}", "--workers=1", "--no-ocsp",
                f"--errorlog-file={work}/nghttpx.log",
            ],
            **quiet,
        )
        try:
            require_listening(squid_port, "squid")
            require_listening(h2_port, "nghttpx")
            yield h2_port
        finally:
            for process in (nghttpx, squid):
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def service_config(hop_uri, upstream_extra=""):
    return f"""
[[listeners]]
name = "web"
bind = "127.0.0.1:0"
protocols = ["http"]

[[upstreams]]
id = "edge"
uri = "{hop_uri}"
{upstream_extra}

[[upstream_groups]]
id = "via-hop"
members = ["edge"]

[[rules]]
id = "everything"
any = true
upstream_group = "via-hop"
"""


def test_two_services_keep_their_own_pooled_connections(wayvane, h2_proxy, origin, run_curl):
    config = service_config(f"h2://127.0.0.1:{h2_proxy}")
    first = wayvane.PyWayvaneService.from_toml(config).start()
    second = wayvane.PyWayvaneService.from_toml(config).start()
    try:

        def fetch(handle):
            result = run_curl("-p", "-x", f"http://{handle.bound_addresses()['web']}", origin)
            assert result.returncode == 0, result.stderr
            assert result.stdout == "hello from origin\n"

        def connections(handle):
            metrics = handle.metrics_text()
            return (
                value(metrics, "wayvane_h2_connections_total"),
                value(metrics, "wayvane_h2_connections_active"),
            )

        opened_before, active_before = connections(first)
        # Each service in turn, twice: one connection each, reused.
        for handle in (first, second, first, second):
            fetch(handle)
        assert connections(second) == (opened_before + 2, active_before + 2)

        first.shutdown()
        # The first service's connection closed with it; the second's
        # connection still carries new tunnels.
        fetch(second)
        fetch(second)
        assert connections(second) == (opened_before + 2, active_before + 1)
    finally:
        first.shutdown()
        second.shutdown()


def connect_tunnel(address, target):
    """An HTTP CONNECT tunnel through the service to `target` ("host:port"):
    the socket, once the service has answered 200."""
    host, port = address.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=20)
    sock.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = sock.recv(1)
        assert byte, head
        head += byte
    assert head.startswith(b"HTTP/1.1 200"), head
    return sock


def test_the_h2_table_sets_the_pool(wayvane, h2_proxy, origin):
    config = service_config(
        f"h2://127.0.0.1:{h2_proxy}", "h2 = { max_concurrent_streams = 1, idle_timeout = \"1m\" }"
    )
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:
        address = handle.bound_addresses()["web"]
        target = origin.removeprefix("http://").rstrip("/")

        def opened():
            return value(handle.metrics_text(), "wayvane_h2_connections_total")

        def streams():
            return value(handle.metrics_text(), "wayvane_h2_streams_active")

        before, streams_before = opened(), streams()
        # One tunnel per connection: two at once take two connections.
        first = connect_tunnel(address, target)
        second = connect_tunnel(address, target)
        assert opened() == before + 2
        for sock in (first, second):
            sock.sendall(b"GET / HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n")
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
            assert answer.endswith(b"hello from origin\n"), answer
            sock.close()
        # Once their slots are free again, the next tunnel takes a pooled one.
        deadline = time.monotonic() + 10
        while streams() != streams_before and time.monotonic() < deadline:
            time.sleep(0.05)
        connect_tunnel(address, target).close()
        assert opened() == before + 2
    finally:
        handle.shutdown()


def test_websocket_hop_through_a_service(wayvane, origin, run_curl):
    origin_port = int(origin.rsplit(":", 1)[1].rstrip("/"))
    bridge_port = free_port()
    bridge = subprocess.Popen(
        [
            "/usr/bin/python3",
            os.path.join(os.path.dirname(__file__), "..", "interop", "ws_bridge.py"),
            str(bridge_port), str(origin_port), "relay",
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        require_listening(bridge_port, "the python3-websockets bridge")
        handle = wayvane.PyWayvaneService.from_toml(
            service_config(f"ws://127.0.0.1:{bridge_port}")
        ).start()
        try:
            # The bridge decides where the bytes go: the CONNECT target is
            # not sent over the WebSocket hop (nothing listens on port 9).
            result = run_curl(
                "-p", "-x", f"http://{handle.bound_addresses()['web']}", "http://127.0.0.1:9/"
            )
            assert result.returncode == 0, result.stderr
            assert result.stdout == "hello from origin\n"
        finally:
            handle.shutdown()
    finally:
        bridge.terminate()
        bridge.wait(timeout=10)
