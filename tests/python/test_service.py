# A service run in this process: start, traffic through its listeners with
# curl against a local HTTP server, status, metrics, reloads and the ways it
# stops. Only loopback addresses are used.
import glob
import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request

import pytest
from conftest import with_sigint_at_default

CONFIG = """
[[listeners]]
name = "web"
bind = "127.0.0.1:0"
protocols = ["http"]

[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
"""

def temp_files():
    tmp = os.environ.get("TMPDIR") or "/tmp"
    return sorted(glob.glob(os.path.join(tmp, f"wayvane-embed-{os.getpid()}-*.toml")))


def counter(metrics, name):
    # The registry renders counters with its own suffix rules; accept both.
    found = re.search(rf"^{name}(?:_total)? (\d+)$", metrics, re.M)
    assert found is not None, metrics
    return int(found.group(1))


def wait_for(predicate, what, limit=10.0):
    # Bounded: fails the test instead of hanging.
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)


def host_port(address):
    host, port = address.rsplit(":", 1)
    return host, int(port)


def refuses(address):
    try:
        with socket.create_connection(host_port(address), timeout=2):
            return False
    except OSError:
        return True


@pytest.fixture
def handle(wayvane):
    handle = wayvane.PyWayvaneService.from_toml(CONFIG).start()
    yield handle
    handle.shutdown()


def test_traffic_status_and_metrics(wayvane, handle, origin, run_curl):
    addresses = handle.bound_addresses()
    assert list(addresses) == ["web", "socks"]
    status = handle.status()
    assert list(status) == [
        "generation",
        "readiness",
        "active_connections",
        "uptime_secs",
        "listener_count",
        "udp_associations_active",
        "upstream_count",
        "listeners",
    ]
    assert status["readiness"] is True
    assert status["generation"] == 0
    assert status["listener_count"] == 2
    assert status["upstream_count"] == 0
    assert status["listeners"] == [
        {
            "name": "web",
            "bind": "127.0.0.1:0",
            "local_addr": addresses["web"],
            "protocols": ["http"],
            "udp_enabled": False,
        },
        {
            "name": "socks",
            "bind": "127.0.0.1:0",
            "local_addr": addresses["socks"],
            "protocols": ["socks5"],
            "udp_enabled": False,
        },
    ]
    assert not addresses["web"].endswith(":0")

    for proxy in [f"http://{addresses['web']}", f"socks5://{addresses['socks']}"]:
        out = run_curl("-x", proxy, origin)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "hello from origin\n"

    wait_for(lambda: handle.status()["active_connections"] == 0, "connections to drain")
    metrics = handle.metrics_text()
    assert counter(metrics, "wayvane_connections_total") >= 2


def test_temporary_file_threads_and_second_start(wayvane):
    before = temp_files()
    service = wayvane.PyWayvaneService.from_toml(CONFIG)
    handle = service.start()
    try:
        created = [f for f in temp_files() if f not in before]
        assert len(created) == 1
        info = os.lstat(created[0])
        assert stat.S_ISREG(info.st_mode)
        assert stat.S_IMODE(info.st_mode) == 0o600
        with open(created[0]) as f:
            assert f.read() == CONFIG
        names = set()
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as f:
                    names.add(f.read().strip())
            except OSError:
                pass
        assert "wayvane-embed-r" in names  # "wayvane-embed-run", cut to 15 bytes

        with pytest.raises(wayvane.WayvaneError) as caught:
            service.start()
        assert type(caught.value) is wayvane.WayvaneError
        assert str(caught.value) == "service already started"
    finally:
        handle.shutdown()
    assert temp_files() == before
    assert handle.shutdown() is None
    with pytest.raises(wayvane.WayvaneError, match="^handle consumed$"):
        handle.status()
    with pytest.raises(wayvane.WayvaneError, match="^handle consumed$"):
        handle.reload_toml(CONFIG)
    assert handle.__exit__(None, None, None) is False


def test_two_services_side_by_side(wayvane):
    first = wayvane.PyWayvaneService.from_toml(CONFIG).start()
    second = wayvane.PyWayvaneService.from_toml(CONFIG).start()
    try:
        files = temp_files()
        assert len(files) == 2
        # "wayvane-embed-{pid}-{counter}-{random}.toml"
        counters = sorted(int(os.path.basename(f).split("-")[3]) for f in files)
        assert counters[1] == counters[0] + 1
        assert first.bound_addresses() != second.bound_addresses()
    finally:
        first.shutdown()
        second.shutdown()


def test_reload(wayvane, handle):
    assert handle.reload_toml(CONFIG) == {"generation": 1, "upstreams": 0, "warnings": []}
    assert handle.reload_toml(toml_str=CONFIG) == {"generation": 2, "upstreams": 0, "warnings": []}
    renamed = CONFIG.replace('name = "web"', 'name = "www"')
    cases = [
        (renamed, "reload error: listener name changed ('web' -> 'www'); restart required"),
        (
            CONFIG.replace('0"\nprotocols = ["socks5"]', '1"\nprotocols = ["socks5"]'),
            "reload error: listener bind changed for 'socks'; restart required",
        ),
        (
            CONFIG + CONFIG.replace('"web"', '"c"').replace('"socks"', '"d"'),
            "reload error: listener count changed (2 -> 4); restart required",
        ),
        ("version = 3", "reload error: unsupported config version: 3"),
    ]
    for text, message in cases:
        with pytest.raises(wayvane.ReloadError) as caught:
            handle.reload_toml(text)
        assert str(caught.value) == message
    with pytest.raises(wayvane.ReloadError, match=r"^reload error: TOML parse error"):
        handle.reload_toml("x =")
    # A protocol change is accepted; the status shows the new list.
    changed = CONFIG.replace('protocols = ["http"]', 'protocols = ["http", "socks4"]')
    assert handle.reload_toml(changed)["generation"] == 3
    assert handle.status()["generation"] == 3
    assert handle.status()["listeners"][0]["protocols"] == ["http", "socks4"]
    assert handle.status()["readiness"] is True
    # Successful reloads count once each; failed ones count nowhere.
    metrics = handle.metrics_text()
    assert counter(metrics, "wayvane_reload_total") == 3
    assert counter(metrics, "wayvane_reload_failures_total") == 0
    assert re.search(r"^wayvane_config_generation 3$", metrics, re.M), metrics


def test_reload_toml_restarts_the_health_probes(wayvane):
    # A reload from text restarts the probes as SIGHUP does: the upstream it
    # brings is probed (it would stay Unhealthy for good), and the one it
    # replaces is probed no more.
    live = socket.create_server(("127.0.0.1", 0))
    probes = []

    def accept():
        while True:
            try:
                conn, _ = live.accept()
            except OSError:
                return
            probes.append(time.monotonic())
            conn.close()

    threading.Thread(target=accept, daemon=True).start()
    port = live.getsockname()[1]

    def config(ids):
        text = CONFIG + "\n[admin]\nbind = \"127.0.0.1:0\"\n"
        for uid in ids:
            text += textwrap.dedent(
                f"""
                [[upstreams]]
                id = "{uid}"
                uri = "socks5://127.0.0.1:{port}"
                [upstreams.health]
                interval = "100ms"
                successes_to_healthy = 1
                initial_state = "unhealthy"
                """
            )
        members = ", ".join(f'"{uid}"' for uid in ids)
        return text + f'\n[[upstream_groups]]\nid = "g"\nmembers = [{members}]\n'

    def health():
        admin = handle.bound_addresses()["_admin"]
        with urllib.request.urlopen(f"http://{admin}/-/upstreams", timeout=5) as answer:
            groups = json.load(answer)
        return {m["id"]: m["health"] for g in groups for m in g["members"]}

    handle = wayvane.PyWayvaneService.from_toml(config(["a"])).start()
    try:
        wait_for(lambda: health() == {"a": "Healthy"}, "the first upstream probed")
        handle.reload_toml(config(["b"]))
        wait_for(lambda: health() == {"b": "Healthy"}, "the new upstream probed")
        # Only b's probes reach the listener now: one every 100 ms or so.
        probes.clear()
        time.sleep(1.0)
        assert 3 <= len(probes) <= 20, probes
    finally:
        handle.shutdown()
        live.close()


def test_with_statement_and_drop(wayvane):
    with pytest.raises(KeyError):
        with wayvane.PyWayvaneService.from_toml(CONFIG).start() as handle:
            assert isinstance(handle, wayvane.PyWayvaneHandle)
            address = handle.bound_addresses()["web"]
            raise KeyError("inside")
    assert refuses(address)
    with pytest.raises(wayvane.WayvaneError, match="^handle consumed$"):
        handle.status()

    before = temp_files()
    handle = wayvane.PyWayvaneService.from_toml(CONFIG).start()
    address = handle.bound_addresses()["socks"]
    assert not refuses(address)
    # Dropping the last reference stops the service before `del` returns;
    # no collection pass is needed.
    del handle
    assert refuses(address)
    assert temp_files() == before


def test_port_in_use_fails_the_start(wayvane):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    try:
        port = taken.getsockname()[1]
        before = temp_files()
        text = CONFIG.replace("127.0.0.1:0", f"127.0.0.1:{port}", 1)
        service = wayvane.PyWayvaneService.from_toml(text)
        with pytest.raises(wayvane.StartupError) as caught:
            service.start()
        # The cause, not a timeout.
        assert str(caught.value) == (
            f"startup error: listener bind error on 127.0.0.1:{port}: "
            "Address already in use (os error 98)"
        )
        assert temp_files() == before
        with pytest.raises(wayvane.WayvaneError, match="^service already started$"):
            service.start()
    finally:
        taken.close()


def unix_listener(name, path):
    return textwrap.dedent(
        f"""
        [[listeners]]
        name = "{name}"
        bind = "unused"
        protocols = ["http"]
        [listeners.unix]
        path = "{path}"
        """
    )


def test_unix_listeners_in_status_and_one_that_cannot_bind(wayvane, tmp_path, origin):
    first, second = tmp_path / "first.sock", tmp_path / "second.sock"
    text = CONFIG + unix_listener("first", first) + unix_listener("second", second)
    with wayvane.PyWayvaneService.from_toml(text).start() as handle:
        # A Unix listener's address is its path.
        assert [entry["local_addr"] for entry in handle.status()["listeners"][2:]] == [
            str(first),
            str(second),
        ]
        assert handle.bound_addresses()["second"] == str(second)
        with socket.socket(socket.AF_UNIX) as client:
            client.settimeout(10)
            client.connect(str(second))
            client.sendall(f"GET {origin} HTTP/1.1\r\nConnection: close\r\n\r\n".encode())
            assert client.recv(64).startswith(b"HTTP/1.1 200 ")

    # A file that is not a socket is never removed, and the listener that
    # would have replaced it fails the start as a TCP listener's bind does;
    # the socket file of the listener bound before it goes too.
    second.write_text("not a socket")
    before = temp_files()
    with pytest.raises(wayvane.StartupError) as caught:
        wayvane.PyWayvaneService.from_toml(text).start()
    assert str(caught.value) == (
        f"startup error: listener bind error on {second}: I/O error: refusing to unlink "
        f"non-socket path '{second}' (file_type is not a socket)"
    )
    assert second.read_text() == "not a socket"
    assert not first.exists()
    assert temp_files() == before


class CountingExit:
    """A stand-in upstream that counts the connections that sent it a byte
    (a health probe only connects) and closes each one."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.used = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            conn.settimeout(10)
            try:
                if conn.recv(1):
                    self.used += 1
            except OSError:
                pass

    def close(self):
        self.server.close()


@pytest.mark.parametrize(
    "fallback, status", [("reject", 403), ("direct", 200), ("use-unhealthy", 403)]
)
def test_a_disabled_upstream_carries_nothing(wayvane, origin, run_curl, fallback, status):
    # The group's only member is Disabled: no fallback may use it.
    exit_ = CountingExit()
    text = CONFIG + textwrap.dedent(
        f"""
        [routing]
        default = "g"

        [[upstreams]]
        id = "exit"
        uri = "socks5://127.0.0.1:{exit_.port}"
        [upstreams.health]
        initial_state = "disabled"

        [[upstream_groups]]
        id = "g"
        members = ["exit"]
        fallback = "{fallback}"
        """
    )
    try:
        with wayvane.PyWayvaneService.from_toml(text).start() as handle:
            web = handle.bound_addresses()["web"]
            out = run_curl("-o", "/dev/null", "-w", "%{http_code}", "-x", f"http://{web}", origin)
            assert out.stdout == str(status), out.stderr
        assert exit_.used == 0
    finally:
        exit_.close()


def test_a_request_for_the_proxy_itself_is_told_what_it_reached(handle, run_curl):
    # A browser pointed straight at the port asks for "/" in origin form.
    web = handle.bound_addresses()["web"]
    out = run_curl("-i", f"http://{web}/")
    assert out.returncode == 0, out.stderr
    head, body = out.stdout.split("\n\n", 1)  # text mode: CR LF read as LF
    assert head.splitlines()[0] == "HTTP/1.1 400 Bad Request"
    assert "Connection: close" in head.splitlines()
    assert body == (
        "This is an HTTP proxy: set it as your proxy rather than requesting pages from it.\n"
    )
    wait_for(lambda: handle.status()["active_connections"] == 0, "the connection to end")
    assert counter(handle.metrics_text(), "wayvane_connection_failures_total") == 1


def test_signals_in_a_child_process(tmp_path):
    # SIGTERM stops the service (readiness turns false, the handle still
    # answers), and Ctrl-C still raises KeyboardInterrupt afterwards.
    script = textwrap.dedent(
        f"""
        import glob, os, signal, time, _wayvane
        handle = _wayvane.PyWayvaneService.from_toml({CONFIG!r}).start()
        assert handle.status()["readiness"] is True

        def catches_sigterm():
            with open("/proc/self/status") as f:
                caught = next(l for l in f if l.startswith("SigCgt:")).split()[1]
            return int(caught, 16) >> (signal.SIGTERM - 1) & 1

        # The runtime installs its handler right after it reports ready.
        deadline = time.monotonic() + 20
        while not catches_sigterm():
            assert time.monotonic() < deadline, "no SIGTERM handler"
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGTERM)
        deadline = time.monotonic() + 20
        while handle.status()["readiness"]:
            assert time.monotonic() < deadline, "service did not stop"
            time.sleep(0.01)
        assert handle.status()["generation"] == 0
        tmp = os.environ.get("TMPDIR") or "/tmp"
        [path] = glob.glob(f"{{tmp}}/wayvane-embed-{{os.getpid()}}-0-*.toml")
        handle.shutdown()
        assert not os.path.exists(path)
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
            print("no interrupt")
        except KeyboardInterrupt:
            print("interrupted")
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run(
        with_sigint_at_default([sys.executable, "-c", script]),
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "interrupted"


def test_sighup_and_reload_toml_at_once(tmp_path):
    # SIGHUP reloads the file the service started from while another thread
    # reloads from text: every reload gets its own generation, one more than
    # the one before. Run in a child so that no signal can reach pytest.
    script = textwrap.dedent(
        f"""
        import os, re, signal, threading, time, _wayvane
        handle = _wayvane.PyWayvaneService.from_toml({CONFIG!r}).start()

        def counter(name):
            text = handle.metrics_text()
            return int(re.search(rf"^{{name}}(?:_total)? (\\d+)$", text, re.M).group(1))

        generations = []

        def reload_text():
            for _ in range(200):
                generations.append(handle.reload_toml({CONFIG!r})["generation"])

        thread = threading.Thread(target=reload_text)
        thread.start()
        for _ in range(200):
            os.kill(os.getpid(), signal.SIGHUP)
            time.sleep(0.001)
        thread.join()
        # Signals that arrive during a reload merge into one more reload;
        # wait until the count stands still.
        deadline = time.monotonic() + 20
        last = -1
        while counter("wayvane_reload_total") != last:
            assert time.monotonic() < deadline, "reloads did not settle"
            last = counter("wayvane_reload_total")
            time.sleep(0.5)
        assert counter("wayvane_reload_failures_total") == 0
        assert len(set(generations)) == 200
        assert generations == sorted(generations)
        assert last > 200, last
        assert handle.status()["generation"] == last
        handle.shutdown()
        print("ok")
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_exit_with_a_handle_never_collected_removes_the_file(tmp_path):
    # A daemon thread running a function of __main__ keeps the module's
    # globals, and so the handle, alive through interpreter exit.
    script = textwrap.dedent(
        f"""
        import threading, time, _wayvane
        handle = _wayvane.PyWayvaneService.from_toml({CONFIG!r}).start()
        def idle():
            time.sleep(600)
        threading.Thread(target=idle, daemon=True).start()
        print("started")
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(tmp_path))
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "started"
    assert list(tmp_path.iterdir()) == []


def test_borrow_conflicts_during_a_draining_shutdown(wayvane):
    # An idle client keeps the stop in its drain phase until it closes, so the
    # shutdown call is still in progress while the other calls are made.
    text = '[process]\nshutdown_grace = "60s"\n' + CONFIG
    handle = wayvane.PyWayvaneService.from_toml(text).start()
    addresses = handle.bound_addresses()
    client = socket.create_connection(host_port(addresses["web"]), timeout=10)
    try:
        wait_for(lambda: handle.status()["active_connections"] == 1, "the client to be counted")
        stopper = threading.Thread(target=handle.shutdown)
        stopper.start()
        wait_for(lambda: refuses(addresses["socks"]), "the listeners to close")
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            handle.status()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            handle.shutdown()
    finally:
        client.close()
    stopper.join(timeout=60)
    assert not stopper.is_alive()
    with pytest.raises(wayvane.WayvaneError, match="^handle consumed$"):
        handle.status()


def worker_threads_under_affinity(cpus):
    """How many "wayvane-worker" threads a service runs in a process whose
    affinity mask holds `cpus` CPUs (the mask is set before the import)."""
    script = textwrap.dedent(
        f"""
        import os, _wayvane
        allowed = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, allowed[:{cpus}])
        import time
        handle = _wayvane.PyWayvaneService.from_toml({CONFIG!r}).start()
        def workers():
            names = []
            for tid in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{{tid}}/comm") as comm:
                        names.append(comm.read().strip())
                except FileNotFoundError:
                    pass
            return names.count("wayvane-worker")
        # Workers name themselves once they run: wait for the expected ones,
        # then give any surplus the time to show too.
        deadline = time.monotonic() + 10
        while workers() < {cpus} and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)
        print(workers())
        handle.shutdown()
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env
    )
    assert out.returncode == 0, out.stderr
    return int(out.stdout.strip())


@pytest.mark.parametrize("cpus", [1, 2])
def test_worker_pool_follows_the_affinity_mask(cpus):
    if len(os.sched_getaffinity(0)) < cpus:
        pytest.fail(f"this test needs {cpus} CPUs in the affinity mask")
    assert worker_threads_under_affinity(cpus) == cpus
