# The files of examples/ as the guide uses them: every configuration loads
# and starts, every PAC script it serves is one that browsers accept, the
# guide shows them as they are, and the two helper programs (serve.py,
# tessal.py) behave as the guide says. The
# fixed ports of the examples are mapped to free ones first, the same port
# to the same port across a file, so listeners and the upstreams or reverse
# clients that reach them still meet.
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import urllib.request

import pytest

from conftest import free_port, peer_env

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
CONFIGS = sorted(EXAMPLES.rglob("*.toml"))

# Variables the examples read their secrets from.
SECRETS = {
    "WAYVANE_TUNNEL_PASSWORD": "example-tunnel-secret",
    "WAYVANE_PROXY_PASSWORD": "example-password",
}

ADDRESS = re.compile(r"(127\.0\.0\.1|0\.0\.0\.0|\[::1\]):(\d+)")


def free_tcp_and_udp_port():
    """A loopback port free for TCP and for UDP alike: an example may bind
    both on one port (a Shadowsocks listener and its UDP relay)."""
    for _ in range(100):
        port = free_port()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            try:
                udp.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise AssertionError("no port free for both TCP and UDP")


def with_free_ports(text, tmp_path):
    """The text with every fixed port replaced and /tmp paths moved into
    tmp_path."""
    ports = {}

    def replace(match):
        port = match.group(2)
        if port == "0":
            return match.group(0)
        while port not in ports:
            # Two fixed ports must not land on one free port.
            candidate = str(free_tcp_and_udp_port())
            if candidate not in ports.values():
                ports[port] = candidate
        return f"{match.group(1)}:{ports[port]}"

    text = ADDRESS.sub(replace, text)
    return re.sub(r'"/tmp/([^"]+)"', lambda m: f'"{tmp_path / m.group(1)}"', text)


@pytest.fixture
def example_env(monkeypatch):
    # Relative paths of the examples (rules files, certificates) are meant
    # from the repository root.
    monkeypatch.chdir(ROOT)
    for name, value in SECRETS.items():
        monkeypatch.setenv(name, value)


SHOWN = re.compile(r"<!-- example: (\S+) -->\n```[a-z]*\n(.*?)```\n", re.S)


def test_guide_shows_the_examples_as_they_are():
    shown = 0
    for page in sorted((ROOT / "docs" / "guide").glob("*.md")):
        for name, block in SHOWN.findall(page.read_text()):
            shown += 1
            assert block == (ROOT / name).read_text(), f"docs/guide/{page.name} shows {name}"
    assert shown > 0


def test_the_guides_examples_are_found():
    # The guide's pages name these; a moved folder must not leave the
    # parametrized tests below with nothing to check.
    names = {str(path.relative_to(EXAMPLES)) for path in CONFIGS}
    assert {
        "python.toml", "routing.toml", "chains.toml", "udp.toml", "reverse-server.toml",
        "reverse-client.toml", "admin.toml", "monitoring.toml", "security.toml",
        "many/instance-a.toml", "many/instance-b.toml", "full.toml",
    } <= names, names


def start_on_free_ports(wayvane, text, tmp_path):
    """The example started on free ports: (handle, text as started). A port
    found free can be taken before the service binds it (by any process's
    outgoing connection); such a start is tried again on other ports."""
    for attempt in range(3):
        moved = with_free_ports(text, tmp_path)
        try:
            return wayvane.PyWayvaneService.from_toml(moved).start(), moved
        except wayvane.StartupError as error:
            if "Address already in use" not in str(error) or attempt == 2:
                raise


@pytest.mark.parametrize("path", CONFIGS, ids=lambda p: str(p.relative_to(EXAMPLES)))
def test_example_loads_and_starts(wayvane, example_env, tmp_path, path):
    wayvane.PyWayvaneConfig.from_file(str(path))
    handle, _ = start_on_free_ports(wayvane, path.read_text(), tmp_path)
    with handle:
        status = handle.status()
        assert status["readiness"] is True
        names = {listener["name"] for listener in status["listeners"]}
        assert names <= set(handle.bound_addresses())
        admin = handle.bound_addresses().get("_admin")
        if admin:
            with urllib.request.urlopen(f"http://{admin}/-/ready", timeout=10) as answer:
                assert answer.status == 200


PAC_ENTRY = re.compile(r"^(DIRECT|(PROXY|HTTPS|SOCKS|SOCKS4|SOCKS5) [^\s;:]+:\d+)$")


@pytest.mark.parametrize(
    "path", [p for p in CONFIGS if "[admin.pac]" in p.read_text()], ids=lambda p: p.name
)
def test_served_pac_script_names_proxies_browsers_accept(wayvane, example_env, tmp_path, path):
    import pacparser

    handle, text = start_on_free_ports(wayvane, path.read_text(), tmp_path)
    pac_path = re.search(r'^path = "(/[^"]*)"', text.split("[admin.pac]")[1], re.M)
    with handle:
        admin = handle.bound_addresses()["_admin"]
        url = f"http://{admin}{pac_path.group(1) if pac_path else '/pac'}"
        with urllib.request.urlopen(url, timeout=10) as answer:
            script = answer.read().decode()
    pacparser.init()
    try:
        pacparser.parse_pac_string(script)
        for host in ("www.example.com", "intranet"):
            answer = pacparser.find_proxy(f"http://{host}/", host)
            entries = [entry.strip() for entry in answer.split(";")]
            assert all(PAC_ENTRY.match(entry) for entry in entries), (host, answer)
    finally:
        pacparser.cleanup()


def test_serve_reloads_on_sighup_and_stops_on_sigterm(example_env, tmp_path):
    config = tmp_path / "python.toml"
    config.write_text(with_free_ports((EXAMPLES / "python.toml").read_text(), tmp_path))
    serve = subprocess.Popen(
        [sys.executable, str(EXAMPLES / "serve.py"), str(config)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    try:
        lines = []
        for line in serve.stdout:
            lines.append(line)
            if line.startswith("serving "):
                break
        assert any(line.startswith("proxy ") for line in lines), lines
        serve.send_signal(signal.SIGHUP)
        assert serve.stdout.readline() == "reloaded: generation 1\n"
        serve.send_signal(signal.SIGTERM)
        rest, errors = serve.communicate(timeout=60)
    finally:
        if serve.poll() is None:
            serve.kill()
            serve.wait()
    assert serve.returncode == 0, errors
    assert rest.splitlines() == ["stopping", "stopped"]


def test_tessal_translation_output_loads(wayvane):
    args = [
        "-l", "socks5://127.0.0.1:1080",
        "-r", "socks5://127.0.0.1:1081",
        "-s", "rr",
        "--rulefile", str(EXAMPLES / "tessal-rules.txt"),
    ]
    out = subprocess.run(
        [sys.executable, str(EXAMPLES / "tessal.py"), *args],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert out.returncode == 0, out.stderr
    config = wayvane.PyWayvaneConfig.from_toml(out.stdout)
    assert 'host_regex = "(^|\\\\.)ads\\\\.example$"' in out.stdout
    assert config is not None

    refused = subprocess.run(
        [sys.executable, str(EXAMPLES / "tessal.py"), "-l", "socks5://127.0.0.1:1080", "--daemon"],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
    )
    assert refused.returncode == 1
    assert "unsupported [daemon]" in refused.stderr


def test_load_balancer_configuration_is_valid():
    haproxy = shutil.which("haproxy") or "/usr/sbin/haproxy"
    assert os.access(haproxy, os.X_OK), "haproxy is not installed (scripts/setup installs it)"
    check = subprocess.run(
        [haproxy, "-c", "-f", str(EXAMPLES / "many" / "haproxy.cfg")],
        capture_output=True,
        text=True,
        timeout=60,
        env=peer_env(),
    )
    assert check.returncode == 0, check.stdout + check.stderr


def test_systemd_unit_is_one_systemd_accepts(tmp_path):
    unit = EXAMPLES / "production" / "wayvane.service"
    checked = subprocess.run(
        ["systemd-analyze", "verify", str(unit)], capture_output=True, text=True, timeout=60
    )
    assert checked.returncode == 0 and checked.stderr == "", checked.stderr
    # The check itself speaks up about a value systemd would ignore.
    broken = tmp_path / "broken.service"
    broken.write_text(unit.read_text().replace("Restart=on-failure", "Restart=sometimes"))
    checked = subprocess.run(
        ["systemd-analyze", "verify", str(broken)], capture_output=True, text=True, timeout=60
    )
    assert "sometimes" in checked.stderr
