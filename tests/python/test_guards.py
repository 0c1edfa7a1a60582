# The address guards and the routing tests that keep clients off the
# proxy's own host, driven by real clients: curl through the HTTP proxy,
# raw SOCKS5 UDP datagrams to an association relay, and ss-local -u
# (shadowsocks-libev) in front of the standalone Shadowsocks relay, with
# ss-server -u as its upstream. The UDP target is socat bound to 127.0.0.1
# only; Linux delivers traffic for 0.0.0.0 and :: to such a service, and a
# host with routes for the IPv6 forms that carry an IPv4 address reaches
# that address through them. Only loopback addresses are used, and no test
# makes the service resolve a name through DNS.
import ipaddress
import re
import socket
import struct
import textwrap

import pytest

from conftest import LocalOrigin
from test_examples import ROOT, SECRETS, start_on_free_ports
from test_udp import (  # noqa: F401 (udp_echo and ss_server are fixtures)
    UDP_LISTENER,
    associate,
    free_udp_port,
    metric,
    ss_server,
    udp_client,
    udp_echo,
    via_upstream,
)
from test_udp_standalone import (  # noqa: F401 (ss_local is a fixture)
    relay_config,
    ss_local,
    started,
    wait_metric,
)

# Each form of a target that reaches the host itself or its loopback
# service: (host, how it is sent). A name is resolved by the relay.
HOST_FORMS = [
    ("0.0.0.0", "name"),
    ("0", "name"),
    ("0.0.0.0", "address"),
    ("::", "address"),
    ("::ffff:127.0.0.1", "address"),
    ("::127.0.0.1", "address"),  # IPv4-compatible
    ("64:ff9b::7f00:1", "address"),  # NAT64
    ("2002:7f00:1::", "address"),  # 6to4
    ("::", "name"),
    ("::ffff:127.0.0.1", "name"),
    ("::127.0.0.1", "name"),
    ("64:ff9b::7f00:1", "name"),
    ("2002:7f00:1::", "name"),
]


def form_id(form):
    return f"{form[0]} as {form[1]}"


def socks_datagram(host, sent_as, port, payload):
    """A SOCKS5 UDP datagram for host:port, the host sent as an address
    (ATYP 1 or 4) or as a name (ATYP 3)."""
    if sent_as == "name":
        head = b"\x00\x00\x00\x03" + bytes([len(host)]) + host.encode()
    else:
        address = ipaddress.ip_address(host)
        head = b"\x00\x00\x00" + (b"\x01" if address.version == 4 else b"\x04") + address.packed
    return head + struct.pack(">H", port) + payload


def answer(client, relay, host, sent_as, port, payload, timeout):
    """Sends one datagram through the SOCKS5 UDP relay at `relay`; the
    reply's payload, or None when nothing came back in time."""
    client.settimeout(timeout)
    client.sendto(socks_datagram(host, sent_as, port, payload), relay)
    head = socks_datagram(host, sent_as, port, b"")
    try:
        reply = client.recv(70000)
    except socket.timeout:
        return None
    assert reply.startswith(head), reply
    return reply[len(head):]


def counted(handle, name, expected):
    """Waits until the counter `name` reaches `expected`; its value then (or
    at the deadline)."""
    return wait_metric(handle, name, lambda value: value >= expected)


GUARDED_ASSOCIATION = UDP_LISTENER + "allow_private_egress = false\n"


def test_association_relay_refuses_every_form_of_the_host(wayvane, udp_echo):
    # A name that resolves to 0.0.0.0 used to reach the loopback-only echo,
    # and the IPv6 forms that carry 127.0.0.1 passed the guard.
    with wayvane.PyWayvaneService.from_toml(UDP_LISTENER).start() as handle:
        ctl, rep, relay = associate(handle.bound_addresses()["socks"])
        assert rep == 0
        with udp_client() as client:
            # Without the guard the name 0.0.0.0 is the loopback service.
            assert answer(client, relay, "0.0.0.0", "name", udp_echo, b"host", 5.0) == b"host"
        ctl.close()

    with wayvane.PyWayvaneService.from_toml(GUARDED_ASSOCIATION).start() as handle:
        ctl, rep, relay = associate(handle.bound_addresses()["socks"])
        assert rep == 0
        with udp_client() as client:
            for dropped, (host, sent_as) in enumerate(HOST_FORMS, start=1):
                what = form_id((host, sent_as))
                assert answer(client, relay, host, sent_as, udp_echo, b"no", 0.5) is None, what
                # Counted as every refusal of the guard is.
                assert counted(handle, "wayvane_udp_dropped_packets_total", dropped) == dropped, what
        assert metric(handle.metrics_text(), "wayvane_udp_target_flows_total") == 0
        ctl.close()


@pytest.mark.parametrize("route", ["direct", "ss-server"])
def test_standalone_relay_refuses_every_form_of_the_host(wayvane, ss_local, ss_server, udp_echo,
                                                         route):
    # Through ss-local -u. Addresses are refused before routing, whatever
    # the route, and not counted in; a name on a direct flow is refused by
    # the address it resolves to. Through an upstream a name is the
    # upstream's to resolve.
    udp_port = free_udp_port()
    config = relay_config(udp_port, allow_private_egress="false")
    forms = HOST_FORMS
    if route == "ss-server":
        port, method, password = ss_server
        config += via_upstream(f"ss://{method}:{password}@127.0.0.1:{port}")
        forms = [form for form in HOST_FORMS if form[1] == "address"]
    handle = started(wayvane, config)
    try:
        ctl, rep, relay = associate(ss_local(udp_port))
        assert rep == 0
        names = 0
        with udp_client() as client:
            for rejected, (host, sent_as) in enumerate(forms, start=1):
                what = form_id((host, sent_as))
                assert answer(client, relay, host, sent_as, udp_echo, b"no", 0.5) is None, what
                assert counted(handle, "wayvane_standalone_udp_rejected_total", rejected) == rejected, what
                names += sent_as == "name"
                metrics = handle.metrics_text()
                assert metric(metrics, "wayvane_standalone_udp_packets_in_total") == names, what
        assert metric(handle.metrics_text(), "wayvane_standalone_udp_flows_total") == 0
        ctl.close()
    finally:
        handle.shutdown()


CIDR_RULES = """
[[listeners]]
name = "http"
bind = "{bind}"
protocols = ["http"]

[[rules]]
id = "no-loopback"
reject = "access-denied"
match = {{ {leaf} = "127.0.0.0/8" }}
"""


def status(run_curl, proxy, url):
    out = run_curl("-o", "/dev/null", "-w", "%{http_code}", "-x", proxy, url)
    return out.stdout


@pytest.mark.parametrize(
    "leaf, bind, url, via",
    [
        # The IPv4-mapped form of a loopback target is the loopback target,
        # also when the route would hand it to danted, which reaches it.
        ("destination_cidr", "127.0.0.1:0", "http://[::ffff:127.0.0.1]:{port}/", "direct"),
        ("destination_cidr", "127.0.0.1:0", "http://[::ffff:127.0.0.1]:{port}/", "danted"),
        ("destination_cidr", "127.0.0.1:0", "http://127.0.0.1:{port}/", "direct"),
        # A listener on [::] sees an IPv4 client as ::ffff:127.0.0.1.
        ("source_cidr", "[::]:0", "http://127.0.0.1:{port}/", "direct"),
        ("source_cidr", "127.0.0.1:0", "http://127.0.0.1:{port}/", "direct"),
    ],
)
def test_cidr_rules_match_ipv4_mapped_addresses(wayvane, request, run_curl, leaf, bind, url, via):
    origin = LocalOrigin()
    config = CIDR_RULES.format(bind=bind, leaf=leaf)
    if via == "danted":
        config += via_upstream(f"socks5://127.0.0.1:{request.getfixturevalue('dante')}")
    try:
        with wayvane.PyWayvaneService.from_toml(config).start() as handle:
            port = handle.bound_addresses()["http"].rsplit(":", 1)[1]
            proxy = f"http://127.0.0.1:{port}"
            assert status(run_curl, proxy, url.format(port=origin.port)) == "403"
        # Without the rule the same request reaches the origin: the rule is
        # what refused it.
        open_config = re.sub(r"\[\[rules\]\][^[]*", "", config)
        with wayvane.PyWayvaneService.from_toml(open_config).start() as handle:
            port = handle.bound_addresses()["http"].rsplit(":", 1)[1]
            proxy = f"http://127.0.0.1:{port}"
            assert status(run_curl, proxy, url.format(port=origin.port)) == "200"
        assert origin.requests == ["/"]
    finally:
        origin.close()


def test_security_example_keeps_clients_off_the_admin_endpoint(run_curl, wayvane, monkeypatch,
                                                               tmp_path):
    # examples/security.toml as the guide runs it: an authenticated client
    # used to reach the loopback-only admin endpoint at 0.0.0.0 and at the
    # IPv4-mapped form of 127.0.0.1.
    for name, value in SECRETS.items():
        monkeypatch.setenv(name, value)
    text = (ROOT / "examples" / "security.toml").read_text()
    handle, _ = start_on_free_ports(wayvane, text, tmp_path)
    with handle:
        addresses = handle.bound_addresses()
        proxy = f"http://alice:example-password@{addresses['proxy'].replace('0.0.0.0', '127.0.0.1')}"
        admin_port = addresses["_admin"].rsplit(":", 1)[1]
        direct = run_curl("-o", "/dev/null", "-w", "%{http_code}", f"http://0.0.0.0:{admin_port}/-/health")
        assert direct.stdout == "200", "the admin endpoint answers on this host"
        for host in ("127.0.0.1", "0.0.0.0", "[::ffff:127.0.0.1]", "[::]", "[::ffff:0.0.0.0]"):
            url = f"http://{host}:{admin_port}/-/health"
            assert status(run_curl, proxy, url) == "403", host


HOST_REGEX_BLOCK = """
[[listeners]]
name = "http"
bind = "127.0.0.1:0"
protocols = ["http"]

[[rules]]
id = "no-ads"
host_regex = '^ads\\.example$'
reject = "blocked"
"""


def test_host_regex_blocks_a_host_whatever_its_letter_case_or_final_dot(wayvane, run_curl):
    # Every host that is not blocked reaches the local origin through a raw
    # hop, so no name is looked up. ADS.example and ads.example. used to
    # pass the block and reach the same server.
    origin = LocalOrigin()
    try:
        config = HOST_REGEX_BLOCK + via_upstream(f"raw://127.0.0.1:{origin.port}")
        with wayvane.PyWayvaneService.from_toml(config).start() as handle:
            proxy = f"http://{handle.bound_addresses()['http']}"
            cases = [
                ("ads.example", "403"),
                ("ADS.example", "403"),
                ("ads.example.", "403"),
                ("Ads.Example.", "403"),
                ("ads.example..", "200"),  # one final dot only, as the other host tests
                ("my-ads.example", "200"),
            ]
            for host, expected in cases:
                assert status(run_curl, proxy, f"http://{host}/") == expected, host
        assert len(origin.requests) == 2
    finally:
        origin.close()


def test_translated_block_patterns_inherit_the_normalised_host(wayvane):
    translated = wayvane.translate_tessal_args(
        ["-l", "http://127.0.0.1:0", "-b", r"^ads\.example$", "-r", "socks5://127.0.0.1:1080"]
    )
    for target, rule in [
        ("ads.example:80", "tessal-block-0"),
        ("ADS.example:80", "tessal-block-0"),
        ("ads.example.:80", "tessal-block-0"),
        ("ads.example.net:80", "tessal-default"),
    ]:
        explained = wayvane.route_explain(translated.toml, target)
        assert explained["matched_rule"] == rule, target
