import tomllib

import pytest


def redact(wayvane, text):
    return wayvane.PyWayvaneConfig.from_toml(text).redacted_toml()


def redacted_value(wayvane, text):
    rendered = redact(wayvane, text)
    # The rendering is a TOML document that reads back.
    return tomllib.loads(rendered)


# The keys are checked on the generic TOML value, so these documents are
# made of keys the configuration accepts.
@pytest.mark.parametrize(
    "password_key, value, expected",
    [
        ("password", '"hunter2"', "****"),
        ("password_env", '"PROXY_PASSWORD"', "****"),
    ],
)
def test_listener_auth_secrets(wayvane, password_key, value, expected, monkeypatch):
    monkeypatch.setenv("PROXY_PASSWORD", "pw")
    text = f"""
[[listeners]]
name = "a"
bind = "127.0.0.1:0"
protocols = ["socks5"]
auth = {{ type = "password", username = "u", {password_key} = {value} }}
"""
    value = redacted_value(wayvane, text)
    auth = value["listeners"][0]["auth"]
    assert auth[password_key] == expected
    assert auth["username"] == "u"


# Every string goes through the URI rule whatever its key; a rule's id takes
# any text.
RULE = """
[[rules]]
id = "{uri}"
any = true
direct = true
"""


@pytest.mark.parametrize(
    "uri, expected",
    [
        ("socks5://user:pass@127.0.0.1:1080", "socks5://****:****@127.0.0.1:1080"),
        ("http://u:p@127.0.0.1:8080", "http://****:****@127.0.0.1:8080"),
        # Several '@': the text after the last one outside brackets is kept.
        ("socks5://u@x:p@127.0.0.1:1080", "socks5://****:****@127.0.0.1:1080"),
        ("socks5://u:p@[::1]:1080", "socks5://****:****@[::1]:1080"),
        # Without user information, nothing changes; nor does an '@' that
        # lies only inside brackets.
        ("socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"),
        ("socks5://[u@h]:1080", "socks5://[u@h]:1080"),
        # Schemes outside the list and the scheme-less are left alone.
        ("tcp://u:p@127.0.0.1:1", "tcp://u:p@127.0.0.1:1"),
        ("SOCKS5://u:p@127.0.0.1:1", "SOCKS5://u:p@127.0.0.1:1"),
        ("://u:p@h", "://u:p@h"),
        ("u:p@h", "u:p@h"),
        # Compound and long schemes are masked too.
        ("socks5+tls://u:p@127.0.0.1:1080", "socks5+tls://****:****@127.0.0.1:1080"),
        ("socks4a://u@127.0.0.1:1080", "socks4a://****:****@127.0.0.1:1080"),
        ("http+tls://u:p@127.0.0.1:443", "http+tls://****:****@127.0.0.1:443"),
        ("ws+socks5://u:p@127.0.0.1:80", "ws+socks5://****:****@127.0.0.1:80"),
        ("socks5+bogus://u:p@127.0.0.1:80", "socks5+bogus://u:p@127.0.0.1:80"),
        (
            "shadowsocks://aes-256-gcm:secret@127.0.0.1:8388",
            "shadowsocks://****:****@127.0.0.1:8388",
        ),
        # A chain keeps only the first scheme and the text after the last '@'.
        (
            "socks5://a:b@127.0.0.1:1080__http://c:d@127.0.0.1:8080",
            "socks5://****:****@127.0.0.1:8080",
        ),
    ],
)
def test_uri_user_information(wayvane, uri, expected):
    value = redacted_value(wayvane, RULE.format(uri=uri))
    assert value["rules"][0]["id"] == expected


def test_key_rules_on_generic_values(wayvane):
    # reverse-tunnel secrets and a secret table under a known key
    text = """
[[reverse_clients]]
id = "c"
server_addr = "127.0.0.1:7000"
auth_username = "u"
auth_password = "hunter2"
default_target_host = "127.0.0.1"
default_target_port = 80
"""
    value = redacted_value(wayvane, text)
    client = value["reverse_clients"][0]
    assert client["auth_password"] == "****"
    assert client["auth_username"] == "u"
    assert client["default_target_port"] == 80


def test_sorted_keys_no_comments_and_stable_values(wayvane):
    text = """
# a comment
version = 1

[timeouts]
handshake = "5s"
connect = "7s"

[[listeners]]
protocols = ["socks5", "http"]
name = "b"
bind = "127.0.0.1:0"

[[listeners]]
name = "a"
bind = "[::1]:0"
protocols = ["http"]
"""
    rendered = redact(wayvane, text)
    assert "#" not in rendered
    value = tomllib.loads(rendered)
    assert value == tomllib.loads(text)
    # Plain keys come before the tables of their table, each group sorted.
    assert list(value) == ["version", "listeners", "timeouts"]
    assert list(value["listeners"][0]) == ["bind", "name", "protocols"]
    assert list(value["timeouts"]) == ["connect", "handshake"]


def test_redaction_leaves_other_strings(wayvane):
    text = """
[[rules]]
id = "tcp://u:p@host"
host_exact = "ftp://user:pw@example.org"
direct = true
"""
    rule = redacted_value(wayvane, text)["rules"][0]
    assert rule["id"] == "tcp://u:p@host"
    assert rule["host_exact"] == "ftp://user:pw@example.org"
