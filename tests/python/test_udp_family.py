# UDP of both address families: a dual-stack SOCKS5 listener serving IPv4
# and IPv6 clients at once, direct flows to IPv6 targets, danted as a SOCKS5
# UDP upstream on [::1], ss-local (shadowsocks-libev) as a standalone relay's
# client, and the refusal at UDP ASSOCIATE time of an association that could
# never receive a datagram. The targets are echoes of this process (one
# socket each, for any number of peers). Only loopback addresses (127.0.0.1,
# ::1) are used; a peer that does not start fails the test.
import contextlib
import ipaddress
import select
import socket
import struct
import textwrap
import threading

import pytest

from test_service import host_port, wait_for
from test_udp import dante_on, free_udp_port, metric, recv_exact, via_upstream
from test_udp_standalone import relay_config, ss_local  # noqa: F401 (ss_local is a fixture)


def socks_address(host, port, as_name=False):
    """ATYP, address and port: an IP address as IPv4 or IPv6 unless
    `as_name`, which sends its text as a name."""
    if not as_name:
        ip = ipaddress.ip_address(host)
        return bytes([1 if ip.version == 4 else 4]) + ip.packed + struct.pack(">H", port)
    return b"\x03" + bytes([len(host)]) + host.encode() + struct.pack(">H", port)


def associate(host, port, declared=("0.0.0.0", 0)):
    """UDP ASSOCIATE on the SOCKS5 listener at host:port, connected from the
    loopback address of `host`'s family: the control connection, REP and the
    bound address of the reply (IPv4 or IPv6)."""
    ctl = socket.create_connection((host, port), timeout=10)
    ctl.sendall(b"\x05\x01\x00")
    assert recv_exact(ctl, 2) == b"\x05\x00"
    ctl.sendall(b"\x05\x03\x00" + socks_address(*declared))
    head = recv_exact(ctl, 4)
    assert head[0] == 5 and head[3] in (1, 4), head
    ip = ipaddress.ip_address(recv_exact(ctl, 4 if head[3] == 1 else 16))
    (bound_port,) = struct.unpack(">H", recv_exact(ctl, 2))
    return ctl, head[1], (str(ip), bound_port)


def exchange(client, relay, target, payload, as_name=False, timeout=5.0):
    """One datagram for `target` through the relay; the reply's payload, or
    None when nothing came back. The reply must name the target as sent."""
    head = b"\x00\x00\x00" + socks_address(*target, as_name=as_name)
    client.settimeout(timeout)
    client.sendto(head + payload, relay)
    try:
        reply = client.recv(70000)
    except socket.timeout:
        return None
    assert reply[: len(head)] == head, reply
    return reply[len(head):]


def udp_client(host):
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))
    return s


def socks_listener(bind, udp=""):
    return textwrap.dedent(
        f"""
        [[listeners]]
        name = "socks"
        bind = "{bind}"
        protocols = ["socks5"]
        [listeners.udp]
        enabled = true
        """
    ) + udp


@contextlib.contextmanager
def echo_on(host):
    """Echoes every datagram to `host` back to its sender; yields the port."""
    sock = udp_client(host)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            if select.select([sock], [], [], 0.05)[0]:
                data, peer = sock.recvfrom(70000)
                sock.sendto(data, peer)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield sock.getsockname()[1]
    finally:
        stop.set()
        thread.join()
        sock.close()


@pytest.fixture
def udp_echo():
    with echo_on("127.0.0.1") as port:
        yield port


@pytest.fixture
def udp_echo6():
    with echo_on("::1") as port:
        yield port


@pytest.mark.parametrize("udp_bind", [None, "[::]:0"], ids=["default bind", "bind [::]:0"])
def test_dual_stack_listener_serves_both_families_at_once(wayvane, udp_echo, udp_echo6, udp_bind):
    # A listener on [::] took the IPv4 relay of the default bind for its IPv6
    # clients too, whose datagrams then came from an address not their
    # control connection's; with bind [::]:0 its IPv4 clients (seen as
    # ::ffff:127.0.0.1) were refused as not loopback.
    udp = f'bind = "{udp_bind}"\n' if udp_bind else ""
    handle = wayvane.PyWayvaneService.from_toml(socks_listener("[::]:0", udp)).start()
    try:
        _, port = host_port(handle.bound_addresses()["socks"])
        ctl4, rep4, relay4 = associate("127.0.0.1", port)
        ctl6, rep6, relay6 = associate("::1", port)
        assert (rep4, relay4[0]) == (0, "127.0.0.1")
        assert (rep6, relay6[0]) == (0, "::1")
        wait_for(lambda: handle.status()["udp_associations_active"] == 2, "both associations")
        with udp_client("127.0.0.1") as client4, udp_client("::1") as client6:
            for target in (("127.0.0.1", udp_echo), ("::1", udp_echo6)):
                assert exchange(client4, relay4, target, b"from v4") == b"from v4"
                assert exchange(client6, relay6, target, b"from v6") == b"from v6"
        metrics = handle.metrics_text()
        assert metric(metrics, "wayvane_udp_dropped_packets_total") == 0
        assert metric(metrics, "wayvane_udp_packets_down_total") == 4
        ctl4.close()
        ctl6.close()
        wait_for(lambda: handle.status()["udp_associations_active"] == 0, "the associations' end")
    finally:
        handle.shutdown()


def test_direct_flows_reach_ipv6_targets_by_address_and_by_name(wayvane, udp_echo6):
    # A flow's socket was IPv4 whatever it sent to: "Address family not
    # supported". "::1" sent as a name is looked up like one.
    handle = wayvane.PyWayvaneService.from_toml(socks_listener("127.0.0.1:0")).start()
    try:
        _, port = host_port(handle.bound_addresses()["socks"])
        ctl, rep, relay = associate("127.0.0.1", port)
        assert rep == 0
        with udp_client("127.0.0.1") as client:
            assert exchange(client, relay, ("::1", udp_echo6), b"by address") == b"by address"
            assert exchange(client, relay, ("::1", udp_echo6), b"by name", as_name=True) == b"by name"
        assert metric(handle.metrics_text(), "wayvane_udp_target_flows_total") == 2
        ctl.close()
    finally:
        handle.shutdown()


def test_socks5_upstream_on_ipv6_loopback(wayvane, udp_echo):
    # The flow's socket was IPv4 and every send to the proxy's [::1] relay
    # address failed: each datagram was dropped without an event.
    with dante_on("::1") as dante_port:
        config = socks_listener("127.0.0.1:0") + via_upstream(f"socks5://[::1]:{dante_port}")
        handle = wayvane.PyWayvaneService.from_toml(config).start()
        try:
            _, port = host_port(handle.bound_addresses()["socks"])
            ctl, rep, relay = associate("127.0.0.1", port)
            assert rep == 0
            with udp_client("127.0.0.1") as client:
                target = ("127.0.0.1", udp_echo)
                assert exchange(client, relay, target, b"through dante") == b"through dante"
                assert exchange(client, relay, target, b"and back") == b"and back"
            metrics = handle.metrics_text()
            assert metric(metrics, "wayvane_udp_dropped_packets_total") == 0
            assert metric(metrics, "wayvane_udp_target_flows_total") == 1
            ctl.close()
        finally:
            handle.shutdown()


def test_standalone_relay_reaches_an_ipv6_target(wayvane, ss_local, udp_echo6):
    udp_port = free_udp_port()
    handle = wayvane.PyWayvaneService.from_toml(relay_config(udp_port)).start()
    try:
        local_host, local_port = host_port(ss_local(udp_port))
        ctl, rep, relay = associate(local_host, local_port)
        assert rep == 0
        with udp_client("127.0.0.1") as client:
            assert exchange(client, relay, ("::1", udp_echo6), b"standalone v6") == b"standalone v6"
        ctl.close()
    finally:
        handle.shutdown()


def test_associations_that_could_never_receive_are_refused(wayvane):
    # Told 127.0.0.1, an IPv6 client would send from an IPv4 address, which
    # is not its own; a request declaring another host than the client's
    # would have every datagram refused. Both used to be granted.
    config = socks_listener("[::]:0", 'advertise = "127.0.0.1"\n')
    handle = wayvane.PyWayvaneService.from_toml(config).start()
    try:
        _, port = host_port(handle.bound_addresses()["socks"])
        ctl6, rep, bound = associate("::1", port)
        assert (rep, bound) == (8, ("0.0.0.0", 0))  # address type not supported
        ctl_declared, rep, bound = associate("127.0.0.1", port, declared=("127.0.0.2", 5000))
        assert (rep, bound) == (1, ("127.0.0.2", 5000))
        ctl4, rep, bound = associate("127.0.0.1", port)
        assert (rep, bound[0]) == (0, "127.0.0.1")
        wait_for(lambda: handle.status()["udp_associations_active"] == 1, "one association")
        for ctl in (ctl6, ctl_declared, ctl4):
            ctl.close()
    finally:
        handle.shutdown()
