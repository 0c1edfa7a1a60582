# The standalone Shadowsocks UDP relay of a listener in "shadowsocks_udp"
# mode, driven by ss-local (shadowsocks-libev) as the Shadowsocks UDP client
# and an echo thread as the UDP target. Only loopback addresses are used; a peer
# that does not start fails the test.
import subprocess
import textwrap
import time

import pytest

from test_udp import (  # noqa: F401 (udp_echo and ss_server are fixtures)
    associate,
    exchange,
    free_tcp_port,
    free_udp_port,
    metric,
    peer_env,
    program,
    ss_server,
    udp_client,
    udp_echo,
    via_upstream,
    wait_listening,
)

METHOD, PASSWORD = "aes-256-gcm", "standalone-secret"


def relay_config(udp_port, **udp):
    extra = "".join(f"{key} = {value}\n" for key, value in udp.items())
    return textwrap.dedent(
        f"""
        [[listeners]]
        name = "ss-in"
        bind = "127.0.0.1:0"
        protocols = ["shadowsocks"]
        [listeners.shadowsocks]
        method = "{METHOD}"
        password = "{PASSWORD}"
        [listeners.udp]
        mode = "shadowsocks_udp"
        bind = "127.0.0.1:{udp_port}"
        """
    ) + extra


@pytest.fixture
def ss_local():
    """Starts ss-local with UDP relaying towards a relay port; yields a
    function that gives the SOCKS5 address of a started ss-local."""
    started = []

    def start(relay_port):
        port = free_tcp_port()
        proc = subprocess.Popen(
            [program("ss-local"), "-s", "127.0.0.1", "-p", str(relay_port), "-b", "127.0.0.1",
             "-l", str(port), "-k", PASSWORD, "-m", METHOD, "-u"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=peer_env(),
        )
        started.append(proc)
        wait_listening(port, proc, "ss-local")
        return f"127.0.0.1:{port}"

    yield start
    for proc in started:
        proc.terminate()
        proc.wait(timeout=10)


def wait_metric(handle, name, predicate, limit=10.0):
    deadline = time.monotonic() + limit
    while True:
        value = metric(handle.metrics_text(), name)
        if predicate(value) or time.monotonic() > deadline:
            return value
        time.sleep(0.1)


def started(wayvane, config):
    return wayvane.PyWayvaneService.from_toml(config).start()


def test_round_trip_and_malformed_packets(wayvane, ss_local, udp_echo):
    udp_port = free_udp_port()
    handle = started(wayvane, relay_config(udp_port))
    try:
        ctl, rep, relay = associate(ss_local(udp_port))
        assert rep == 0
        with udp_client() as client:
            assert exchange(client, relay, "127.0.0.1", udp_echo, b"standalone") == b"standalone"
            big = bytes(range(256)) * 4
            assert exchange(client, relay, "127.0.0.1", udp_echo, big) == big
        ctl.close()
        # Garbage and a packet too short for salt and tag are malformed.
        with udp_client() as raw:
            raw.sendto(b"\x00" * 100, ("127.0.0.1", udp_port))
            raw.sendto(b"short", ("127.0.0.1", udp_port))
        assert wait_metric(handle, "wayvane_standalone_udp_malformed_total", lambda v: v >= 2) == 2
        metrics = handle.metrics_text()
        assert metric(metrics, "wayvane_shadowsocks_udp_decrypt_failures_total") == 2
        assert metric(metrics, "wayvane_standalone_udp_packets_in_total") == 2
        assert metric(metrics, "wayvane_standalone_udp_packets_out_total") == 2
        assert metric(metrics, "wayvane_shadowsocks_udp_packets_out_total") == 2
        assert metric(metrics, "wayvane_standalone_udp_flows_total") == 1
        assert metric(metrics, "wayvane_standalone_udp_flows_active") == 1
    finally:
        handle.shutdown()


def test_private_egress_is_refused_for_addresses_and_names_that_resolve_to_them(
    wayvane, ss_local, udp_echo
):
    # A name used to pass unchecked and reach the loopback service.
    udp_port = free_udp_port()
    handle = started(wayvane, relay_config(udp_port, allow_private_egress="false"))
    try:
        ctl, rep, relay = associate(ss_local(udp_port))
        with udp_client() as client:
            for refused, host in enumerate(("127.0.0.1", "localhost", "127.1"), start=1):
                assert exchange(client, relay, host, udp_echo, b"refused", timeout=1.0) is None, host
                rejected = wait_metric(
                    handle, "wayvane_standalone_udp_rejected_total", lambda v: v >= refused
                )
                assert rejected == refused, host
        assert metric(handle.metrics_text(), "wayvane_standalone_udp_flows_total") == 0
        ctl.close()
    finally:
        handle.shutdown()


def test_shadowsocks_upstream_named_by_host_name(wayvane, ss_local, ss_server, udp_echo):
    # Only an address literal used to be taken as the upstream's host; and
    # ss-server's replies for a named target, which it reports under the
    # address the name resolved to, reach the client under the name.
    port, method, password = ss_server
    udp_port = free_udp_port()
    config = relay_config(udp_port) + via_upstream(f"ss://{method}:{password}@localhost:{port}")
    handle = started(wayvane, config)
    try:
        ctl, rep, relay = associate(ss_local(udp_port))
        with udp_client() as client:
            assert exchange(client, relay, "127.0.0.1", udp_echo, b"by address") == b"by address"
            assert exchange(client, relay, "localhost", udp_echo, b"by name") == b"by name"
        metrics = handle.metrics_text()
        assert metric(metrics, "wayvane_standalone_udp_rejected_total") == 0
        assert metric(metrics, "wayvane_standalone_udp_flows_total") == 2
        ctl.close()
    finally:
        handle.shutdown()


def test_client_and_flow_limits(wayvane, ss_local, udp_echo):
    udp_port = free_udp_port()
    config = relay_config(udp_port, max_associations_global=2, max_targets_per_association=1)
    handle = started(wayvane, config)
    second_echo = free_udp_port()
    echo2 = subprocess.Popen(
        [program("socat"), f"UDP4-LISTEN:{second_echo},bind=127.0.0.1,reuseaddr,fork", "PIPE"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=peer_env(),
    )
    try:
        ctl, rep, relay = associate(ss_local(udp_port))
        clients = [udp_client() for _ in range(3)]
        try:
            # One flow per client: a second target is refused.
            assert exchange(clients[0], relay, "127.0.0.1", udp_echo, b"first") == b"first"
            assert exchange(clients[0], relay, "127.0.0.1", second_echo, b"x", timeout=1.0) is None
            assert exchange(clients[0], relay, "127.0.0.1", udp_echo, b"again") == b"again"
            # Two flows of all clients: a second client takes the last one, a
            # third client is refused.
            assert exchange(clients[1], relay, "127.0.0.1", udp_echo, b"second") == b"second"
            assert exchange(clients[2], relay, "127.0.0.1", udp_echo, b"third", timeout=1.0) is None
            metrics = handle.metrics_text()
            assert metric(metrics, "wayvane_standalone_udp_rejected_total") == 2
            assert metric(metrics, "wayvane_standalone_udp_flows_active") == 2
        finally:
            for c in clients:
                c.close()
        ctl.close()
    finally:
        echo2.terminate()
        echo2.wait(timeout=10)
        handle.shutdown()


def test_idle_clients_and_flows_are_reaped(wayvane, ss_local, udp_echo):
    udp_port = free_udp_port()
    config = relay_config(
        udp_port, idle_timeout='"1s"', target_idle_timeout='"1s"', max_associations_global=1
    )
    handle = started(wayvane, config)
    try:
        ctl, rep, relay = associate(ss_local(udp_port))
        with udp_client() as first, udp_client() as second:
            assert exchange(first, relay, "127.0.0.1", udp_echo, b"one") == b"one"
            # The only client place is taken until the first client is reaped.
            assert exchange(second, relay, "127.0.0.1", udp_echo, b"two", timeout=0.5) is None
            assert wait_metric(handle, "wayvane_standalone_udp_flows_active", lambda v: v == 0) == 0
            assert metric(handle.metrics_text(), "wayvane_standalone_udp_flow_reaps_total") >= 1
            time.sleep(1.5)  # the client itself falls idle a tick later
            assert exchange(second, relay, "127.0.0.1", udp_echo, b"two") == b"two"
        ctl.close()
    finally:
        handle.shutdown()


def test_zero_timeouts_mean_the_defaults(wayvane, ss_local, udp_echo):
    # A zero period would spin or reap every client and flow at once.
    udp_port = free_udp_port()
    handle = started(wayvane, relay_config(udp_port, idle_timeout='"0s"', target_idle_timeout='"0s"'))
    try:
        ctl, rep, relay = associate(ss_local(udp_port))
        with udp_client() as client:
            assert exchange(client, relay, "127.0.0.1", udp_echo, b"kept") == b"kept"
            time.sleep(0.5)
            assert exchange(client, relay, "127.0.0.1", udp_echo, b"still") == b"still"
        metrics = handle.metrics_text()
        assert metric(metrics, "wayvane_standalone_udp_flows_active") == 1
        assert metric(metrics, "wayvane_standalone_udp_flows_total") == 1
        assert metric(metrics, "wayvane_standalone_udp_flow_reaps_total") == 0
        ctl.close()
    finally:
        handle.shutdown()
