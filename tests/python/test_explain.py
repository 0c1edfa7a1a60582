# The configuration and route explainers: nothing is started.
import pytest

KEYS = ["listeners", "upstreams", "upstream_groups", "rules", "reverse_servers", "reverse_clients",
        "security_notes"]
ROUTE_KEYS = ["target", "listener", "protocol", "transport", "matched_rule", "action", "upstream_group",
              "scheduler", "eligible_upstreams", "selected_upstream", "chain", "generation"]

DOCUMENT = """
[[listeners]]
name = "a"
bind = "127.0.0.1:1080"
protocols = ["socks5", 7, "http"]
udp = {}
transparent = {}
auth = { username = "u", password_env = "P" }
unix = { path = "/tmp/s" }

[[listeners]]
name = "b"
auth = { username = "u", password = "p" }
shadowsocks = { method = "aes-256-gcm", password = "x" }

[[upstreams]]
id = "u1"
uri = "socks5://user:p@ss@h:1080"

[[upstreams]]
id = "u2"
uri = "socks5://a:1__http://u:p@b:2"

[[upstreams]]
id = "u3"
uri = "http://h:3128"

[[upstream_groups]]
id = "g"
scheduler = "round-robin"
members = ["u1", 3, "u3"]

[[rules]]
id = "both"
direct = true
reject = "blocked"
any = true
match = { host_exact = "x" }

[[rules]]
id = "to-group"
direct = false
upstream_group = "g"

[[rules]]
id = "blocked"
reject = "blocked"
any = false

[[reverse_servers]]
id = "rs"
control_bind = "127.0.0.1:9000"
auth_password = "x"

[[reverse_clients]]
id = "rc"
server_addr = "127.0.0.1:9000"
auth_password_env = "X"
"""


def test_explain_config(wayvane):
    explained = wayvane.explain_config_toml(DOCUMENT)
    assert list(explained) == KEYS
    a, b = explained["listeners"]
    # No "tls" key: the listener has no `tls` table.
    assert list(a) == ["name", "bind", "protocols", "udp_enabled", "transparent", "unix_socket",
                       "unix_path"]
    assert a["protocols"] == ["socks5", "http"]
    assert a["udp_enabled"] is True and a["transparent"] is True and a["unix_path"] == "/tmp/s"
    assert b == {"name": "b"}
    assert [u["uri"] for u in explained["upstreams"]] == [
        "socks5://****@h:1080", "socks5://****@b:2", "http://h:3128"]
    assert explained["upstream_groups"] == [
        {"id": "g", "scheduler": "round-robin", "members": ["u1", "u3"]}]
    assert explained["rules"] == [
        {"id": "both", "action": "direct", "has_match": True},
        {"id": "to-group", "upstream_group": "g", "action": "upstream"},
        {"id": "blocked", "action": "reject(blocked)"},
    ]
    assert explained["reverse_servers"] == [{"id": "rs", "control_bind": "127.0.0.1:9000"}]
    assert explained["reverse_clients"] == [{"id": "rc", "server_addr": "127.0.0.1:9000"}]
    assert explained["security_notes"] == [
        "listener has plaintext auth credentials in TOML",
        "listener has plaintext auth credentials in TOML",
        "listener has Shadowsocks credentials in TOML",
        "reverse server has plaintext credentials in TOML",
        "transparent proxy listener requires elevated privileges",
    ]


def test_explain_config_edges(wayvane):
    assert wayvane.explain_config_toml("") == {key: [] for key in KEYS}
    odd = wayvane.explain_config_toml('listeners = 5\nupstreams = [1, {id = "x"}]\n[[rules]]\nany = true\n')
    assert odd["listeners"] == [] and odd["upstreams"] == [{}, {"id": "x"}]
    assert odd["rules"] == [{"match_all": True}]
    with pytest.raises(wayvane.ConfigError, match="^failed to parse TOML: "):
        wayvane.explain_config_toml("[[")
    with pytest.raises(TypeError):
        wayvane.explain_config_toml(None)


GROUPED = """
version = 9

[[upstreams]]
id = "u1"
uri = "socks5://127.0.0.1:1080"

[[upstream_groups]]
id = "g"
scheduler = "round-robin"
members = ["u1"]

[[rules]]
id = "to-g"
match = { host_exact = "example.com" }
upstream_group = "g"
"""


def test_route_explain(wayvane):
    hit = wayvane.route_explain(GROUPED, "example.com:443")
    assert list(hit) == ROUTE_KEYS
    assert hit == {
        "target": "example.com:443", "listener": "", "protocol": "socks5", "transport": "tcp",
        "matched_rule": "to-g", "action": "upstream group g", "upstream_group": "g",
        "scheduler": None, "eligible_upstreams": [], "selected_upstream": None, "chain": None,
        "generation": 0,
    }
    miss = wayvane.route_explain(toml_str=GROUPED, target="[::1]:80")
    assert (miss["target"], miss["matched_rule"], miss["action"], miss["upstream_group"]) == (
        "[::1]:80", "default", "direct", None)
    blocked = wayvane.route_explain('[routing]\ndefault = "reject"\n', "h:1")
    assert blocked["action"] == "reject(target address blocked)"


@pytest.mark.parametrize(
    "toml_str, target, error, message",
    [
        ("not toml [[", "::1:80", ValueError, "invalid target: "),
        ("", "h", ValueError, "invalid target: "),
        ("bogus = 1", "h:1", "ConfigError", "failed to parse TOML: "),
        ('[[rules]]\nid = "r"\nhost_regex = "("\n', "h:1", "ConfigError", "failed to compile config: "),
    ],
)
def test_route_explain_errors(wayvane, toml_str, target, error, message):
    if isinstance(error, str):
        error = getattr(wayvane, error)
    with pytest.raises(error) as caught:
        wayvane.route_explain(toml_str, target)
    assert str(caught.value).startswith(message)
    with pytest.raises(TypeError):
        wayvane.route_explain(toml_str)
