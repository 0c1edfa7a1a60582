# SOCKS5 UDP ASSOCIATE through a service run in this process, with a raw
# SOCKS5 client, an echo thread as the UDP target and danted as a SOCKS5 UDP
# upstream. Only loopback addresses are used; a peer that does not start
# fails the test.
import contextlib
import ipaddress
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import textwrap
import threading
import time

import pytest

from test_service import host_port, wait_for

UDP_LISTENER = """
[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[listeners.udp]
enabled = true
"""


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def program(name):
    path = shutil.which(name) or (f"/usr/sbin/{name}" if os.path.exists(f"/usr/sbin/{name}") else None)
    if path is None:
        pytest.fail(f"{name} is not installed (scripts/setup installs it)")
    return path


def peer_env():
    # Peers are not built for a sanitized build's preloaded runtime.
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture
def udp_echo():
    """Echoes every datagram on 127.0.0.1, from any number of peers, from one
    socket; yields its port. (socat's UDP4-LISTEN with fork hands its socket
    to a child for each new peer and binds a new one: a new peer's datagram
    that comes meanwhile is lost, as the first one through a relay was on a
    busy machine.)"""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.1)  # how soon the thread sees that the test is over
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                data, peer = sock.recvfrom(70000)
                sock.sendto(data, peer)
            except OSError:  # socket.timeout included
                continue

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield sock.getsockname()[1]
    finally:
        stop.set()
        thread.join(10)
        sock.close()


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, "control connection closed early"
        data += chunk
    return data


def associate(address, declared=("0.0.0.0", 0), source="127.0.0.1"):
    """UDP ASSOCIATE on the SOCKS5 listener at `address` from `source`: the
    control connection, REP and the bound address of the reply."""
    ctl = socket.create_connection(host_port(address), timeout=10, source_address=(source, 0))
    ctl.sendall(b"\x05\x01\x00")
    assert recv_exact(ctl, 2) == b"\x05\x00"
    ctl.sendall(b"\x05\x03\x00\x01" + socket.inet_aton(declared[0]) + struct.pack(">H", declared[1]))
    head = recv_exact(ctl, 4)
    assert head[0] == 5 and head[3] == 1, head
    ip = socket.inet_ntoa(recv_exact(ctl, 4))
    (port,) = struct.unpack(">H", recv_exact(ctl, 2))
    return ctl, head[1], (ip, port)


def socks_datagram(host, port, payload):
    """A SOCKS5 UDP datagram for host:port: an IPv4 literal as an address,
    anything else (also "127.1") as a name."""
    try:
        head = b"\x00\x00\x00\x01" + ipaddress.IPv4Address(host).packed
    except ValueError:
        head = b"\x00\x00\x00\x03" + bytes([len(host)]) + host.encode()
    return head + struct.pack(">H", port) + payload


def exchange(client, relay, host, port, payload, timeout=3.0):
    """One datagram for host:port through the SOCKS5 UDP relay at `relay`;
    the reply's payload, or None when nothing came back. The reply must name
    the target as it was sent."""
    client.settimeout(timeout)
    client.sendto(socks_datagram(host, port, payload), relay)
    try:
        reply = client.recv(70000)
    except socket.timeout:
        return None
    head = socks_datagram(host, port, b"")
    assert reply[: len(head)] == head, reply
    return reply[len(head):]


def round_trip(client, relay, port, payload, timeout=5.0):
    return exchange(client, relay, "127.0.0.1", port, payload, timeout)


def udp_client(host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))
    return s


def metric(metrics, name):
    # The registry renders counters with its own suffix rules; accept both.
    found = re.search(rf"^{name}(?:_total)? (\d+)$", metrics, re.M)
    assert found is not None, metrics
    return int(found.group(1))


def via_upstream(uri):
    """Configuration text that routes everything through one upstream."""
    return textwrap.dedent(
        f"""
        [[upstreams]]
        id = "up"
        uri = "{uri}"

        [[upstream_groups]]
        id = "via-up"
        members = ["up"]

        [routing]
        default = "via-up"
        """
    )


@pytest.fixture
def udp_service(wayvane):
    handle = wayvane.PyWayvaneService.from_toml(UDP_LISTENER).start()
    yield handle
    handle.shutdown()


def test_round_trip_pinning_and_end_with_the_control_connection(udp_service, udp_echo):
    address = udp_service.bound_addresses()["socks"]
    ctl, rep, relay = associate(address)
    assert rep == 0
    assert relay[0] == "127.0.0.1" and relay[1] != 0
    wait_for(lambda: udp_service.status()["udp_associations_active"] == 1, "the association")

    with udp_client() as client, udp_client() as intruder:
        assert round_trip(client, relay, udp_echo, b"hello over udp") == b"hello over udp"
        big = bytes(range(256)) * 4
        assert round_trip(client, relay, udp_echo, big) == big
        # Another source port of the same host is not the pinned client.
        assert round_trip(intruder, relay, udp_echo, b"not mine", timeout=0.5) is None
        assert round_trip(client, relay, udp_echo, b"still mine") == b"still mine"

    metrics = udp_service.metrics_text()
    assert metric(metrics, "wayvane_udp_packets_up_total") == 3
    assert metric(metrics, "wayvane_udp_packets_down_total") == 3
    assert metric(metrics, "wayvane_udp_dropped_packets_total") == 1
    assert metric(metrics, "wayvane_udp_associations_total") == 1

    ctl.close()
    wait_for(lambda: udp_service.status()["udp_associations_active"] == 0, "the association's end")
    assert metric(udp_service.metrics_text(), "wayvane_udp_associations_active") == 0


def test_refusals(wayvane):
    config = textwrap.dedent(
        """
        [[listeners]]
        name = "plain"
        bind = "127.0.0.1:0"
        protocols = ["socks5"]

        [[listeners]]
        name = "one-udp"
        bind = "127.0.0.1:0"
        protocols = ["socks5"]
        [listeners.udp]
        max_associations_global = 1
        """
    )
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:
        addresses = handle.bound_addresses()
        # Without UDP settings: REP 02, the request's address echoed.
        ctl, rep, bound = associate(addresses["plain"], ("127.0.0.9", 4567))
        assert (rep, bound) == (2, ("127.0.0.9", 4567))
        ctl.close()

        first, rep, _ = associate(addresses["one-udp"])
        assert rep == 0
        second, rep, bound = associate(addresses["one-udp"])
        assert (rep, bound) == (1, ("0.0.0.0", 0))
        second.close()
        first.close()
        wait_for(lambda: handle.status()["udp_associations_active"] == 0, "the first to end")
        again, rep, _ = associate(addresses["one-udp"])
        assert rep == 0
        again.close()
    finally:
        handle.shutdown()


def test_udp_rule_through_a_group_without_udp_capable_members_is_refused(wayvane):
    config = UDP_LISTENER + via_upstream("http://127.0.0.1:3128")
    with pytest.raises(wayvane.WayvaneError, match="contains no UDP-capable upstreams"):
        wayvane.PyWayvaneService.from_toml(config)


def wait_listening(port, proc, name, host="127.0.0.1"):
    """Waits until `proc` accepts TCP on `host`:`port`; fails the test when
    it exits or does not listen within 10 s."""
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline or proc.poll() is not None:
                pytest.fail(f"{name} did not start")
            time.sleep(0.05)


@contextlib.contextmanager
def dante_on(host="127.0.0.1"):
    """danted listening on `host` (127.0.0.1 or ::1) without authentication,
    relaying to IPv4 loopback; yields its port."""
    port = free_tcp_port()
    # An IPv6 client's rules take any destination (and so the replies of
    # IPv4 targets to it).
    clients, to = ("0/0", "0/0") if ":" in host else ("127.0.0.0/8", "0.0.0.0/0")
    with tempfile.TemporaryDirectory(prefix="wayvane-dante-") as tmp:
        conf = os.path.join(tmp, "danted.conf")
        with open(conf, "w") as f:
            f.write(
                textwrap.dedent(
                    f"""\
                    logoutput: stderr
                    internal: {host} port = {port}
                    external: 127.0.0.1
                    clientmethod: none
                    socksmethod: none
                    user.privileged: root
                    user.unprivileged: nobody
                    client pass {{ from: {clients} to: {to} }}
                    socks pass {{ from: {clients} to: {to} }}
                    """
                )
            )
        proc = subprocess.Popen(
            [program("danted"), "-f", conf, "-p", os.path.join(tmp, "danted.pid"), "-N", "1"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=peer_env(),
        )
        try:
            wait_listening(port, proc, "danted", host)
            yield port
        finally:
            proc.terminate()
            proc.wait(timeout=10)


@pytest.fixture
def danted():
    """danted on 127.0.0.1 without authentication; yields its port."""
    with dante_on() as port:
        yield port


def test_round_trip_through_a_socks5_upstream(wayvane, danted, udp_echo):
    config = UDP_LISTENER + via_upstream(f"socks5://127.0.0.1:{danted}")
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:
        ctl, rep, relay = associate(handle.bound_addresses()["socks"])
        assert rep == 0
        with udp_client() as client:
            assert round_trip(client, relay, udp_echo, b"through dante") == b"through dante"
            assert round_trip(client, relay, udp_echo, b"and back again") == b"and back again"
        metrics = handle.metrics_text()
        assert metric(metrics, "wayvane_udp_target_flows_total") == 1
        ctl.close()
    finally:
        handle.shutdown()


def test_relay_address_and_bind_failure(wayvane):
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    taken.bind(("127.0.0.1", 0))
    config = textwrap.dedent(
        f"""
        [[listeners]]
        name = "any"
        bind = "127.0.0.1:0"
        protocols = ["socks5"]
        [listeners.udp]
        bind = "0.0.0.0:0"

        [[listeners]]
        name = "advertised"
        bind = "127.0.0.1:0"
        protocols = ["socks5"]
        [listeners.udp]
        bind = "0.0.0.0:0"
        advertise = "203.0.113.9"

        [[listeners]]
        name = "taken"
        bind = "127.0.0.1:0"
        protocols = ["socks5"]
        [listeners.udp]
        bind = "127.0.0.1:{taken.getsockname()[1]}"
        """
    )
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:
        addresses = handle.bound_addresses()
        # An unspecified bind answers a loopback client with 127.0.0.1.
        first, rep, relay = associate(addresses["any"], source="127.0.0.5")
        assert rep == 0 and relay[0] == "127.0.0.1" and relay[1] != 0
        # Nothing is sent to the advertised address; only the reply is read.
        second, rep, relay = associate(addresses["advertised"])
        assert rep == 0 and relay[0] == "203.0.113.9" and relay[1] != 0
        wait_for(lambda: handle.status()["udp_associations_active"] == 2, "two associations")
        # A relay socket that cannot be bound leaves no association behind.
        third, rep, _ = associate(addresses["taken"])
        assert rep == 1
        time.sleep(0.2)
        assert handle.status()["udp_associations_active"] == 2
        for ctl in (first, second, third):
            ctl.close()
        wait_for(lambda: handle.status()["udp_associations_active"] == 0, "the associations' end")
    finally:
        handle.shutdown()
        taken.close()


def test_admin_counts_live_associations_per_listener(wayvane):
    import json
    import urllib.request

    admin_port = free_tcp_port()
    config = UDP_LISTENER + textwrap.dedent(
        f"""
        [admin]
        bind = "127.0.0.1:{admin_port}"
        """
    )
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:

        def udp_view():
            url = f"http://127.0.0.1:{admin_port}/-/udp"
            # No proxy from the environment: the request stays on loopback.
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(url, timeout=10) as response:
                return json.load(response)

        ctl, rep, _ = associate(handle.bound_addresses()["socks"])
        assert rep == 0
        wait_for(lambda: udp_view()["listeners"][0]["active_associations"] == 1, "the count")
        assert udp_view()["listeners"][0]["name"] == "socks"
        ctl.close()
        wait_for(lambda: udp_view()["listeners"][0]["active_associations"] == 0, "the end")
    finally:
        handle.shutdown()


@pytest.fixture
def ss_server():
    """ss-server with UDP relaying on 127.0.0.1; yields (port, method, password)."""
    port = free_tcp_port()
    method, password = "aes-256-gcm", "udp-secret"
    proc = subprocess.Popen(
        [program("ss-server"), "-s", "127.0.0.1", "-p", str(port), "-k", password, "-m", method, "-u"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env=peer_env(),
    )
    try:
        wait_listening(port, proc, "ss-server")
        yield port, method, password
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def test_round_trip_through_a_shadowsocks_upstream(wayvane, ss_server, udp_echo):
    port, method, password = ss_server
    config = UDP_LISTENER + via_upstream(f"ss://{method}:{password}@127.0.0.1:{port}")
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:
        ctl, rep, relay = associate(handle.bound_addresses()["socks"])
        assert rep == 0
        with udp_client() as client:
            assert round_trip(client, relay, udp_echo, b"through ss-server") == b"through ss-server"
            big = bytes(range(256)) * 4
            assert round_trip(client, relay, udp_echo, big) == big
        metrics = handle.metrics_text()
        assert metric(metrics, "wayvane_udp_target_flows_total") == 1
        ctl.close()
    finally:
        handle.shutdown()


@pytest.mark.parametrize("case", ["zeros declared", "address and port declared", "unpinned"])
def test_other_hosts_cannot_take_an_association_over(wayvane, udp_echo, case):
    # Whoever sent first to the relay port used to be pinned and answered,
    # and the owner's datagrams dropped from then on.
    config = UDP_LISTENER + ("client_pin = false\n" if case == "unpinned" else "")
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:
        with udp_client() as owner, udp_client() as neighbour, udp_client("127.0.0.2") as intruder:
            declared = ("127.0.0.1", owner.getsockname()[1]) if "port" in case else ("0.0.0.0", 0)
            ctl, rep, relay = associate(handle.bound_addresses()["socks"], declared)
            assert rep == 0
            assert round_trip(intruder, relay, udp_echo, b"mine now", timeout=0.5) is None
            refused = 1
            if "port" in case:
                # Another port of the owner's host is not the declared one.
                assert round_trip(neighbour, relay, udp_echo, b"me?", timeout=0.5) is None
                refused += 1
            assert round_trip(owner, relay, udp_echo, b"still mine") == b"still mine"
            assert round_trip(intruder, relay, udp_echo, b"again", timeout=0.5) is None
            refused += 1
            metrics = handle.metrics_text()
            assert metric(metrics, "wayvane_udp_dropped_packets_total") == refused
            assert metric(metrics, "wayvane_udp_packets_up_total") == 1
            ctl.close()
    finally:
        handle.shutdown()


def test_private_egress_guard_of_a_socks5_listener_covers_its_direct_flows(wayvane, danted, udp_echo):
    guarded = UDP_LISTENER + "allow_private_egress = false\n"
    handle = wayvane.PyWayvaneService.from_toml(guarded).start()
    try:
        ctl, rep, relay = associate(handle.bound_addresses()["socks"])
        assert rep == 0
        with udp_client() as client:
            # A literal, and names that resolve to loopback, alike.
            for host in ("127.0.0.1", "localhost", "127.1"):
                assert exchange(client, relay, host, udp_echo, b"refused", timeout=0.5) is None, host
        metrics = handle.metrics_text()
        assert metric(metrics, "wayvane_udp_dropped_packets_total") == 3
        assert metric(metrics, "wayvane_udp_target_flows_total") == 0
        ctl.close()
    finally:
        handle.shutdown()

    # Through an upstream the target is the upstream's to reach.
    proxied = guarded + via_upstream(f"socks5://127.0.0.1:{danted}")
    handle = wayvane.PyWayvaneService.from_toml(proxied).start()
    try:
        ctl, rep, relay = associate(handle.bound_addresses()["socks"])
        with udp_client() as client:
            assert exchange(client, relay, "127.0.0.1", udp_echo, b"proxied") == b"proxied"
        ctl.close()
    finally:
        handle.shutdown()


@pytest.mark.parametrize("peer", ["danted", "ss_server"])
def test_named_targets_are_answered_through_an_upstream(wayvane, request, udp_echo, peer):
    # The upstream reports the reply's source as 127.0.0.1; such replies used
    # to be dropped as not the flow's target.
    if peer == "danted":
        uri = f"socks5://127.0.0.1:{request.getfixturevalue('danted')}"
    else:
        port, method, password = request.getfixturevalue("ss_server")
        uri = f"ss://{method}:{password}@127.0.0.1:{port}"
    config = UDP_LISTENER + via_upstream(uri)
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:
        ctl, rep, relay = associate(handle.bound_addresses()["socks"])
        assert rep == 0
        with udp_client() as client:
            assert exchange(client, relay, "localhost", udp_echo, b"by name") == b"by name"
            assert exchange(client, relay, "localhost", udp_echo, b"once more") == b"once more"
            assert exchange(client, relay, "127.0.0.1", udp_echo, b"by address") == b"by address"
        metrics = handle.metrics_text()
        assert metric(metrics, "wayvane_udp_packets_down_total") == 3
        assert metric(metrics, "wayvane_udp_target_flows_total") == 2
        ctl.close()
    finally:
        handle.shutdown()


def test_each_listener_holds_its_own_association_limit(wayvane):
    # Every listener used to be held to 256, whatever it set.
    config = textwrap.dedent(
        """
        [[listeners]]
        name = "two"
        bind = "127.0.0.1:0"
        protocols = ["socks5"]
        [listeners.udp]
        max_associations = 2

        [[listeners]]
        name = "wide"
        bind = "127.0.0.1:0"
        protocols = ["socks5"]
        [listeners.udp]
        max_associations = 300
        """
    )
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    controls = []
    try:
        addresses = handle.bound_addresses()
        for _ in range(2):
            ctl, rep, _ = associate(addresses["two"])
            controls.append(ctl)
            assert rep == 0
        ctl, rep, _ = associate(addresses["two"])
        controls.append(ctl)
        assert rep == 1
        for _ in range(257):
            ctl, rep, _ = associate(addresses["wide"])
            controls.append(ctl)
            assert rep == 0
        wait_for(lambda: handle.status()["udp_associations_active"] == 259, "259 associations")
    finally:
        for ctl in controls:
            ctl.close()
        handle.shutdown()
