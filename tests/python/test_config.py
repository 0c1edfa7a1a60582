import os
import pathlib

import pytest

LISTENER = """
[[listeners]]
name = "a"
bind = "127.0.0.1:0"
protocols = ["http"]
"""


@pytest.fixture(params=["PyWayvaneConfig", "PyWayvaneService"])
def factory(request, wayvane):
    return getattr(wayvane, request.param)


def config_error(wayvane, call, *args):
    with pytest.raises(wayvane.ConfigError) as caught:
        call(*args)
    assert len(caught.value.args) == 1
    return str(caught.value)


def test_valid_texts(wayvane, factory):
    for text in ["", "version = 1", LISTENER]:
        assert isinstance(factory.from_toml(text), factory)
    assert isinstance(factory.from_toml(toml_str=LISTENER), factory)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("version = 2", "config error: unsupported config version: 2"),
        (
            # Two validation problems come back as one error under one
            # "configuration error at", each at its key and record, joined by "; ".
            LISTENER.replace('["http"]', "[]") + LISTENER,
            "config error: configuration error at listeners[0].protocols: listener 'a': protocols "
            "must not be empty; listeners[1].name: listener 'a': duplicate listener name: a",
        ),
        (
            # A listener that could serve no client is refused before it starts.
            LISTENER.replace('["http"]', '["shadowsocks"]')
            + 'shadowsocks = { method = "aes-192-gcm", password = "p" }\n',
            "config error: configuration error at listeners[0].shadowsocks.method: listener 'a': "
            "unsupported shadowsocks method 'aes-192-gcm'; use an AEAD method (aes-128-gcm, "
            "aes-256-gcm, chacha20-ietf-poly1305)",
        ),
        (
            # Compilation reads the files the document names.
            LISTENER + 'tls = { cert = "/nonexistent/c.pem", key = "/nonexistent/k.pem" }\n',
            "config error: configuration error at listeners[0].tls.cert: listener 'a': "
            "failed to read cert file: No such file or directory (os error 2)",
        ),
        (
            # A client of a server that refuses it would reconnect in a
            # tight loop.
            '[[reverse_clients]]\nid = "r"\nserver_addr = "127.0.0.1:9"\n'
            'reconnect_initial = "0s"\ndefault_target_host = "127.0.0.1"\n'
            "default_target_port = 80\n",
            "config error: configuration error at reverse_clients[0].reconnect_initial: "
            "reverse client 'r': must be at least 1ms",
        ),
        # What a start would fail with is refused here, in the start's words.
        (
            LISTENER.replace("127.0.0.1:0", "localhost:0"),
            "config error: configuration error at listeners[0].bind: listener 'a': "
            "listener bind error on localhost:0: invalid socket address syntax",
        ),
        pytest.param(
            LISTENER + "#" * (1 << 20) + "\n",
            "config error: failed to read config file: "
            "config file exceeds maximum size of 1048576 bytes",
            id="over-1MiB",
        ),
    ]
    + [
        (
            # Built-in admin paths are answered before any static route.
            f'[[admin.static_content]]\npath = "{path}"\nbody = "x"\n',
            "config error: configuration error at admin.static_content[0].path: "
            f"static path collides with reserved admin endpoint: {path}",
        )
        for path in ["/-/udp", "/-/reverse"]
    ],
)
def test_rejected_texts(wayvane, factory, text, expected):
    assert config_error(wayvane, factory.from_toml, text) == expected


# Every mistake of a document in one message: a single "configuration error
# at", then each error at the path of its key with the record's name, in
# check order; the URI says why it was refused, without its password.
def test_every_error_named_by_its_key_under_one_prefix(wayvane, factory):
    text = (
        LISTENER.replace('["http"]', '["http", "socks6"]')
        + '[[upstreams]]\nid = "u"\nuri = "socks5://user:secret@127.0.0.1:0"\n'
        + '[[upstream_groups]]\nid = "g"\nmembers = ["u", "ghost"]\n'
        + '[[rules]]\nid = "r"\nreject = "Blocked"\n'
        + '[timeouts]\nconnect = "30"\n'
    )
    message = config_error(wayvane, factory.from_toml, text)
    assert message == (
        "config error: configuration error at "
        "listeners[0].protocols[1]: listener 'a': unknown protocol: socks6; "
        "upstreams[0].uri: upstream 'u': invalid upstream URI: socks5://****:****@127.0.0.1:0: "
        "invalid port: port cannot be 0; "
        "upstream_groups[0].members[1]: group 'g': member 1 references unknown upstream: ghost; "
        "rules[0].reject: rule 'r': unknown reject reason: Blocked; "
        "timeouts.connect: invalid duration: 30"
    )
    assert message.count("configuration error at") == 1
    assert "secret" not in message


# Errors that only compilation finds use the same form.
def test_compile_errors_name_the_key_and_the_record(wayvane, factory):
    text = LISTENER + "[[listeners]]\nname = \"u\"\nbind = \"x\"\nprotocols = [\"http\"]\n"
    text += 'unix = { path = "proxy.sock" }\n'
    assert config_error(wayvane, factory.from_toml, text) == (
        "config error: configuration error at listeners[1].unix.path: listener 'u': socket path "
        "must be absolute or have a valid parent directory: proxy.sock"
    )


AEAD_ONLY = "use an AEAD method (aes-128-gcm, aes-256-gcm, chacha20-ietf-poly1305)"


@pytest.mark.parametrize(
    "uri, problems",
    [
        ("ss://aes-192-gcm:pw@127.0.0.1:8388",
         [f"unsupported shadowsocks method 'aes-192-gcm'; {AEAD_ONLY}"]),
        ("ss://none:pw@127.0.0.1:8388", [f"unsupported shadowsocks method 'none'; {AEAD_ONLY}"]),
        ("ss://rc4-md5:pw@127.0.0.1:8388",
         [f"legacy stream cipher 'rc4-md5' is not supported; {AEAD_ONLY}"]),
        ("ss://aes-128-gcm:@127.0.0.1:8388", ["shadowsocks password must not be empty"]),
        ("ss://127.0.0.1:8388",
         ["shadowsocks method must not be empty", "shadowsocks password must not be empty"]),
        # The second hop of a chain is checked like the first.
        ("socks5://127.0.0.1:1080__ss://rc4:pw@127.0.0.1:8388",
         [f"legacy stream cipher 'rc4' is not supported; {AEAD_ONLY}"]),
    ],
)
def test_shadowsocks_upstream_that_no_connection_could_use(wayvane, factory, uri, problems):
    # Every connection through such an upstream would fail, with nothing
    # naming the cause; the listener's check refuses the same settings.
    text = LISTENER + f'[[upstreams]]\nid = "u"\nuri = "{uri}"\n'
    assert config_error(
        wayvane, factory.from_toml, text
    ) == "config error: configuration error at " + "; ".join(
        f"upstreams[0].uri: upstream 'u': {problem}" for problem in problems
    )


def test_reader_errors_carry_the_readers_text_only(wayvane, factory):
    message = config_error(wayvane, factory.from_toml, "x = ")
    assert message.startswith("config error: TOML parse error at line 1, column 5\n")
    assert "failed to parse TOML" not in message
    message = config_error(wayvane, factory.from_toml, "bogus = 1")
    assert message.startswith("config error: TOML parse error at line 1, column 1\n")
    assert "unknown field `bogus`" in message


def test_from_file(wayvane, factory, tmp_path):
    path = tmp_path / "wayvane.toml"
    path.write_text(LISTENER)
    assert isinstance(factory.from_file(str(path)), factory)
    assert isinstance(factory.from_file(path=str(path)), factory)

    missing = str(tmp_path / 'no "such" file')
    assert config_error(wayvane, factory.from_file, missing) == (
        'config error: failed to read "'
        + missing.replace('"', '\\"')
        + '": No such file or directory (os error 2)'
    )
    # The start reads at most 1 MiB of the file; so does the check.
    padded = tmp_path / "padded.toml"
    padded.write_text(LISTENER + "#" * (1048576 - len(LISTENER) - 1) + "\n")
    assert isinstance(factory.from_file(str(padded)), factory)
    padded.write_text(LISTENER + "#" * (1048576 - len(LISTENER)) + "\n")
    assert config_error(wayvane, factory.from_file, str(padded)) == (
        f'config error: failed to read "{padded}": '
        "config file exceeds maximum size of 1048576 bytes"
    )
    latin1 = tmp_path / "latin1.toml"
    latin1.write_bytes(b'# caf\xe9\nversion = 1\n')
    assert config_error(wayvane, factory.from_file, str(latin1)).endswith(
        ": stream did not contain valid UTF-8"
    )
    if os.geteuid() != 0:
        path.chmod(0)
        assert "Permission denied (os error 13)" in config_error(
            wayvane, factory.from_file, str(path)
        )


def test_arguments_must_be_text(wayvane, factory, tmp_path):
    with pytest.raises(TypeError, match=r"^from_file\(\) argument 'path' must be str, not PosixPath$"):
        factory.from_file(pathlib.Path(tmp_path))
    with pytest.raises(TypeError, match=r"^from_toml\(\) argument 'toml_str' must be str, not bytes$"):
        factory.from_toml(b"")
    with pytest.raises(TypeError, match=r"^from_toml\(\) missing required argument 'toml_str'"):
        factory.from_toml()


def test_service_from_config_keeps_its_own_copy(wayvane):
    config = wayvane.PyWayvaneConfig.from_toml(LISTENER)
    service = wayvane.PyWayvaneService(config)
    del config
    assert isinstance(service, wayvane.PyWayvaneService)
