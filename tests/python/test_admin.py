# The admin endpoint of a service run in this process, driven with curl: the
# fixed answers, the JSON views, the route explainer, metrics, the body
# limit, HEAD and keep-alive, readiness during a stop, a port in use, and the
# PAC script evaluated by a real PAC engine (pacparser). Loopback only.
import json
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pacparser
import pytest
from conftest import free_port

CONFIG = """
[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[upstreams]]
id = "u1"
uri = "socks5://127.0.0.1:9"

[[upstream_groups]]
id = "main"
members = ["u1"]

[[rules]]
id = "block"
host_suffix = "blocked.example"
reject = "access-denied"

[[rules]]
id = "via-main"
host_suffix = "grouped.example"
upstream_group = "main"

[admin]
bind = "127.0.0.1:0"

[admin.pac]
proxy = "proxy.example.org:3128"
direct_hosts = ["intranet.example.org"]
direct_suffixes = ["example.net"]

[[admin.static_content]]
path = "/hello.html"
content_type = "text/html"
body = "<p>hello</p>"
"""

WORKED_EXAMPLE = """\
function FindProxyForURL(url, host) {
  if (isPlainHostName(host)) return "DIRECT";
  var directHosts = ["intranet.example.org"];
  for (var i = 0; i < directHosts.length; i++) {
    if (host == directHosts[i] || shExpMatch(host, "*." + directHosts[i]))
      return "DIRECT";
  }
  var directSuffixes = ["example.net"];
  for (var i = 0; i < directSuffixes.length; i++) {
    if (shExpMatch(host, "*." + directSuffixes[i]))
      return "DIRECT";
  }
  return "PROXY proxy.example.org:3128; DIRECT";
}
"""


@pytest.fixture(scope="module")
def service():
    import _wayvane

    handle = _wayvane.PyWayvaneService.from_toml(CONFIG).start()
    yield handle
    handle.shutdown()


@pytest.fixture
def admin(service):
    return "http://" + service.bound_addresses()["_admin"]


def fetch(run_curl, url, *args):
    """(status, content type, body) of one request."""
    out = run_curl("-o", "-", "-w", "\n%{http_code} %{content_type}", *args, url)
    assert out.returncode == 0, out.stderr
    body, _, trailer = out.stdout.rpartition("\n")
    status, _, content_type = trailer.partition(" ")
    return int(status), content_type, body


def test_bound_addresses_name_the_admin_endpoint(service):
    addresses = service.bound_addresses()
    assert list(addresses) == ["socks", "_admin"]
    assert addresses["_admin"].startswith("127.0.0.1:")
    assert not addresses["_admin"].endswith(":0")


def test_fixed_answers(admin, run_curl):
    cases = [
        ("/-/health", 200, "text/plain", "ok"),
        ("/-/health?probe=lb", 200, "text/plain", "ok"),
        ("/-/ready", 200, "text/plain", "ready"),
        ("/-/route-explain", 405, "text/plain", "method not allowed"),
        ("/hello.html", 200, "text/html", "<p>hello</p>"),
        ("/missing", 404, "text/plain", "not found"),
    ]
    for path, status, content_type, body in cases:
        assert fetch(run_curl, admin + path) == (status, content_type, body), path


def test_json_views(service, admin, run_curl):
    documents = {}
    for path in ["/-/status", "/-/config", "/-/routes", "/-/upstreams", "/-/udp", "/-/reverse"]:
        status, content_type, body = fetch(run_curl, admin + path)
        assert (status, content_type) == (200, "application/json"), path
        # Compact, keys in ascending order.
        assert body == json.dumps(json.loads(body), separators=(",", ":"), sort_keys=True)
        documents[path] = json.loads(body)

    status = documents["/-/status"]
    assert status["version"] == "1.0.1"
    assert status["generation"] == 0
    assert status["listeners"] == [
        {
            "bind": "127.0.0.1:0",
            "mode": "standard",
            "name": "socks",
            "protocols": ["socks5"],
            "udp_enabled": False,
        }
    ]
    config = documents["/-/config"]
    del config["uptime_seconds"]
    assert config == {
        "active_connections": 0,
        "default_action": "Direct",
        "generation": 0,
        "has_pac": True,
        "has_router": True,
        "listeners": ["socks"],
        "rule_count": 2,
        "static_routes_count": 1,
        "upstream_group_count": 1,
    }
    assert documents["/-/routes"] == {
        "default_action": "Direct",
        "rule_count": 2,
        "rules": [
            {"action": "Reject(AccessDenied)", "id": "block"},
            {"action": 'UpstreamGroup(UpstreamGroupId("main"))', "id": "via-main"},
        ],
    }
    [group] = documents["/-/upstreams"]
    assert group["group_id"] == "main"
    assert group["scheduler"] == "round-robin"
    assert [m["id"] for m in group["members"]] == ["u1"]
    assert group["members"][0]["protocols"] == ["socks5"]
    assert documents["/-/udp"] == {
        "associations_active": 0,
        "listeners": [{"active_associations": 0, "name": "socks", "udp_enabled": False}],
        "target_flows_active": 0,
        "upstream_flows_active": 0,
    }
    assert documents["/-/reverse"] == {"servers": [], "totals": {"server_count": 0}}


def test_route_explainer(admin, run_curl):
    def explain(document):
        return fetch(run_curl, admin + "/-/route-explain", "--data-binary", document)

    rejected = explain('{"target":"www.blocked.example:443","listener":"socks","protocol":"socks5"}')
    assert rejected == (
        200,
        "application/json",
        '{"target":"www.blocked.example:443","listener":"socks","protocol":"socks5",'
        '"transport":"tcp","matched_rule":"block","action":"reject(access denied)",'
        '"upstream_group":null,"scheduler":null,"eligible_upstreams":[],'
        '"selected_upstream":null,"chain":null,"generation":0}',
    )
    grouped = explain(
        '{"target":"app.grouped.example:80","listener":"socks","protocol":"http",'
        '"source":"127.0.0.1:4000","identity":"alice"}'
    )
    assert grouped == (
        200,
        "application/json",
        '{"target":"app.grouped.example:80","listener":"socks","protocol":"http",'
        '"transport":"tcp","matched_rule":"via-main","action":"upstream group main",'
        '"upstream_group":"main","scheduler":"round-robin","eligible_upstreams":'
        '[{"id":"u1","health":"Unknown","eligible":true,"active":0,"in_flight":0}],'
        '"selected_upstream":"u1","chain":"socks5://127.0.0.1:9","generation":0}',
    )
    assert explain('{"target":"x:1","listener":"socks","protocol":"HTTP"}') == (
        400,
        "application/json",
        '{"error":"unknown protocol: HTTP"}',
    )
    # No listener has the name: no connection could take the route.
    assert explain('{"target":"x:1","listener":"sock","protocol":"http"}') == (
        400,
        "application/json",
        '{"error":"unknown listener: sock"}',
    )


def test_body_limit(admin, run_curl, tmp_path):
    document = '{"target":"a.example:80","listener":"socks","protocol":"socks5"}'
    cases = [(16384, 200), (16385, 413)]
    for size, expected in cases:
        body = tmp_path / f"body-{size}.json"
        body.write_text(document + " " * (size - len(document)))
        status, content_type, text = fetch(
            run_curl, admin + "/-/route-explain", "--data-binary", f"@{body}"
        )
        assert (status, content_type) == (expected, "application/json"), size
        if expected == 413:
            assert text == '{"error":"request body too large"}'


def test_metrics(admin, run_curl):
    status, content_type, body = fetch(run_curl, admin + "/metrics")
    assert (status, content_type) == (200, "text/plain; version=0.0.4")
    assert "wayvane_connections_active" in body
    assert body.rstrip().endswith("# EOF")


@pytest.mark.parametrize(
    "accept, content_type",
    [
        # What Prometheus sends when it scrapes.
        (
            "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
            "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
            "application/openmetrics-text; version=1.0.0; charset=utf-8",
        ),
        ("application/openmetrics-text;q=0", "text/plain; version=0.0.4"),
        ("text/plain, application/openmetrics-text;q=0.5", "text/plain; version=0.0.4"),
        ("*/*", "text/plain; version=0.0.4"),
    ],
)
def test_metrics_content_type_follows_accept(admin, run_curl, accept, content_type):
    status, got, body = fetch(run_curl, admin + "/metrics", "-H", f"Accept: {accept}")
    assert (status, got) == (200, content_type)
    assert body.rstrip().endswith("# EOF")


def test_http10_client_with_expect_gets_no_interim_answer(admin, run_curl, tmp_path):
    # An HTTP/1.0 client takes any answer for the final one.
    body = tmp_path / "explain.json"
    body.write_text('{"target":"a.example:80","listener":"socks","protocol":"socks5"}')
    out = run_curl(
        "--http1.0",
        "-i",
        "-H",
        "Expect: 100-continue",
        "--data-binary",
        f"@{body}",
        admin + "/-/route-explain",
    )
    assert out.returncode == 0, out.stderr
    # (Text mode: the line ends read as "\n".)
    assert out.stdout.startswith("HTTP/1.0 200 OK\n"), out.stdout
    assert "100 Continue" not in out.stdout
    assert '"action":"direct"' in out.stdout


def test_metrics_off_answers_not_found(wayvane, run_curl):
    text = CONFIG.replace('[admin]\nbind = "127.0.0.1:0"\n', '[admin]\nbind = "127.0.0.1:0"\nmetrics = false\n')
    handle = wayvane.PyWayvaneService.from_toml(text).start()
    try:
        admin = "http://" + handle.bound_addresses()["_admin"]
        assert fetch(run_curl, admin + "/metrics") == (404, "text/plain", "not found")
    finally:
        handle.shutdown()


def test_head_and_keep_alive(admin, run_curl):
    out = run_curl("-I", admin + "/-/health")
    assert out.returncode == 0, out.stderr
    head = out.stdout.lower()
    assert head.startswith("http/1.1 200")
    # (Text mode: the line ends read as "\n".)
    assert "content-length: 2\n" in head
    assert "date: " in head
    assert head.endswith("\n\n")

    # Two requests in one curl run share one connection.
    out = run_curl("-v", admin + "/-/health", admin + "/-/ready")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "okready"
    assert "Re-using existing connection" in out.stderr


def test_pac_script_byte_for_byte_and_evaluated(admin, run_curl):
    status, content_type, script = fetch(run_curl, admin + "/pac")
    assert (status, content_type) == (200, "application/x-ns-proxy-autoconfig")
    assert script == WORKED_EXAMPLE
    proxy = "PROXY proxy.example.org:3128; DIRECT"
    assert evaluate(
        script,
        [
            "intranet",
            "intranet.example.org",
            "app.intranet.example.org",
            "app.example.net",
            "example.net",
            "www.example.org",
        ],
    ) == ["DIRECT", "DIRECT", "DIRECT", "DIRECT", proxy, proxy]


def evaluate(script, hosts):
    pacparser.init()
    try:
        pacparser.parse_pac_string(script)
        return [pacparser.find_proxy(f"http://{host}/", host) for host in hosts]
    finally:
        pacparser.cleanup()


def test_pac_escaping_survives_a_javascript_engine(wayvane, run_curl):
    # Each special character in a TOML basic string, written with its escape.
    text = textwrap.dedent(
        r"""
        [admin]
        bind = "127.0.0.1:0"
        [admin.pac]
        path = "/wpad.dat"
        proxy = "odd\"proxy\\name\t:8080"
        direct_fallback = false
        direct_hosts = ["quo\"te.example", "back\\slash.example", "it's.example"]
        direct_suffixes = ["line\nfeed.example", "carriage\rreturn.example"]
        """
    )
    handle = wayvane.PyWayvaneService.from_toml(text).start()
    try:
        admin = "http://" + handle.bound_addresses()["_admin"]
        status, _, script = fetch(run_curl, admin + "/wpad.dat")
        assert status == 200
        # Every entry stays on its own line of the script; a single quote
        # passes unchanged.
        assert len(script.splitlines()) == 14
        assert '"it\'s.example"' in script
        assert fetch(run_curl, admin + "/pac") == (404, "text/plain", "not found")
    finally:
        handle.shutdown()
    # The engine passes no line break or backslash in a host name through: a
    # wrapper turns "~", "^" and "%" into a line feed, a carriage return and
    # a backslash before the script sees the name.
    wrapped = script.replace("function FindProxyForURL(", "function Generated(") + (
        "function FindProxyForURL(url, host) {\n"
        '  return Generated(url, host.replace("~", "\\n").replace("^", "\\r").replace("%", "\\\\"));\n'
        "}\n"
    )
    answers = evaluate(
        wrapped,
        [
            'quo"te.example',
            "back%slash.example",
            "a.line~feed.example",
            "a.carriage^return.example",
            "line~feed.example",
            "other.example",
        ],
    )
    proxy = 'PROXY odd"proxy\\name\t:8080'
    assert answers == ["DIRECT"] * 4 + [proxy, proxy]


def test_ready_answers_not_ready_while_the_stop_drains(wayvane, run_curl):
    text = '[process]\nshutdown_grace = "30s"\n' + CONFIG
    handle = wayvane.PyWayvaneService.from_toml(text).start()
    addresses = handle.bound_addresses()
    admin = "http://" + addresses["_admin"]
    host, port = addresses["socks"].rsplit(":", 1)
    # An idle client holds the stop in its connection drain.
    client = socket.create_connection((host, int(port)), timeout=10)
    stopper = threading.Thread(target=handle.shutdown)
    try:
        deadline = time.monotonic() + 10
        while fetch(run_curl, admin + "/-/status")[2].find('"active_connections":1') < 0:
            assert time.monotonic() < deadline, "client not counted"
            time.sleep(0.01)
        assert fetch(run_curl, admin + "/-/ready") == (200, "text/plain", "ready")
        stopper.start()
        deadline = time.monotonic() + 10
        while True:
            answer = fetch(run_curl, admin + "/-/ready")
            if answer[0] != 200:
                break
            assert time.monotonic() < deadline, "still ready"
            time.sleep(0.01)
        assert answer == (503, "text/plain", "not ready")
        assert fetch(run_curl, admin + "/-/health") == (200, "text/plain", "ok")
    finally:
        client.close()
        if stopper.ident:
            stopper.join(timeout=60)
        else:
            handle.shutdown()
    assert not stopper.is_alive()


def test_admin_port_in_use_fails_the_start(tmp_path):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    port = taken.getsockname()[1]
    text = CONFIG.replace('[admin]\nbind = "127.0.0.1:0"', f'[admin]\nbind = "127.0.0.1:{port}"')
    script = textwrap.dedent(
        f"""
        import _wayvane
        try:
            _wayvane.PyWayvaneService.from_toml({text!r}).start()
        except _wayvane.StartupError as error:
            print(error)
        """
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), WAYVANE_LOG="error")
    try:
        out = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env
        )
    finally:
        taken.close()
    assert out.returncode == 0, out.stderr
    # The start reports the run's own error, and the log says it too.
    cause = f"admin bind error on 127.0.0.1:{port}: bind error: Address already in use (os error 98)"
    assert out.stdout.strip() == f"startup error: {cause}"
    assert cause in out.stderr, out.stderr


def test_reload_shows_from_the_next_request(wayvane, run_curl):
    handle = wayvane.PyWayvaneService.from_toml(CONFIG).start()
    try:
        admin = "http://" + handle.bound_addresses()["_admin"]
        assert fetch(run_curl, admin + "/pac")[0] == 200
        # The new configuration drops the rules and the PAC table.
        reloaded = CONFIG[: CONFIG.index("[[rules]]")] + '[admin]\nbind = "127.0.0.1:0"\n'
        assert handle.reload_toml(reloaded)["generation"] == 1
        config = json.loads(fetch(run_curl, admin + "/-/config")[2])
        assert (config["generation"], config["rule_count"], config["has_pac"]) == (1, 0, False)
        assert fetch(run_curl, admin + "/pac") == (404, "text/plain", "pac not configured")
        # The endpoint itself is not rebound.
        assert handle.bound_addresses()["_admin"] == admin[len("http://") :]
    finally:
        handle.shutdown()


def test_reverse_view_lists_live_servers(wayvane, run_curl):
    # A reverse server and two clients of the same service that park their
    # control connections with it: "/-/reverse" shows the server's live
    # counters.
    control = free_port()
    text = f"""
[[reverse_servers]]
id = "rs"
control_bind = "127.0.0.1:{control}"
external_bind = "127.0.0.1:0"

[[reverse_clients]]
id = "rc"
server_addr = "127.0.0.1:{control}"
default_target_host = "127.0.0.1"
default_target_port = 9
parallel_connections = 2

[admin]
bind = "127.0.0.1:0"
"""
    handle = wayvane.PyWayvaneService.from_toml(text).start()
    try:
        admin = "http://" + handle.bound_addresses()["_admin"]
        deadline = time.monotonic() + 10
        while True:
            status, content_type, body = fetch(run_curl, admin + "/-/reverse")
            assert (status, content_type) == (200, "application/json")
            document = json.loads(body)
            if document["servers"] and document["servers"][0]["active_control"] == 2:
                break
            assert time.monotonic() < deadline, body
            time.sleep(0.05)
        assert document == {
            "servers": [
                {
                    "active_control": 2,
                    "active_streams": 0,
                    "control_bind": f"127.0.0.1:{control}",
                    "denied_bind": 0,
                    "dropped_pending_limit": 0,
                    "dropped_stream_limit": 0,
                    "id": "rs",
                    "pending_external": 0,
                }
            ],
            "totals": {"server_count": 1},
        }
    finally:
        handle.shutdown()
