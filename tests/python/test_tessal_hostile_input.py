# What a user may hand the tessal translator by mistake or on purpose: rule
# files that are no files or far too large, URIs whose passwords hold the
# grammar's own delimiters, values that would move an upstream. Nothing is
# started and no traffic is sent.
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import free_port
from peers import EchoServer

LOCAL = "socks5://127.0.0.1:1080"

# Translates with one --rulefile in a fresh interpreter and prints the rule
# file warnings, the number of block rules and how far the translation
# raised the interpreter's peak RSS: a fault here used to end the interpreter
# (bad_alloc) or hang it. The peak is the child's own (VmHWM): getrusage's
# ru_maxrss carries the parent's resident size over the exec.
CHILD = textwrap.dedent(
    """
    import json, sys
    import _wayvane

    def peak_mib():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:")) / 1024

    before = peak_mib()
    result = _wayvane.translate_tessal_args(["-l", "%s", "--rulefile", sys.argv[1]])
    print(json.dumps({
        "warnings": [[w.category, w.message] for w in result.warnings
                     if w.category.startswith("rulefile")],
        "rules": result.toml.count('reject = "blocked"'),
        "growth_mib": peak_mib() - before,
    }))
    """
    % LOCAL
)


def translate_in_child(path):
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        # AddressSanitizer keeps freed memory from reuse, resident, up to
        # 256 MiB by default; a small quarantine leaves the figure to what
        # the translator holds (a file of bad lines frees a message a line).
        options = [env.get("ASAN_OPTIONS", ""), "quarantine_size_mb=16"]
        env["ASAN_OPTIONS"] = ":".join(filter(None, options))
    out = subprocess.run(
        [sys.executable, "-c", CHILD, path],
        capture_output=True,
        text=True,
        timeout=120,
        env=env,
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.fixture
def fifo_with_idle_writer(tmp_path):
    # A writer that never writes: reading the FIFO would wait forever.
    path = tmp_path / "rules.fifo"
    os.mkfifo(path)
    writer = os.open(path, os.O_RDWR)
    yield str(path)
    os.close(writer)


@pytest.mark.parametrize(
    "kind, reason",
    [
        ("/dev/zero", "not a regular file"),
        ("fifo", "not a regular file"),
        ("directory", "not a regular file"),
        ("10 MB file", "rule file exceeds maximum size of 4194304 bytes"),
    ],
)
def test_rule_files_that_cannot_be_read(tmp_path, fifo_with_idle_writer, kind, reason):
    if kind == "fifo":
        path = fifo_with_idle_writer
    elif kind == "directory":
        path = str(tmp_path)
    elif kind == "10 MB file":
        path = str(tmp_path / "big.rules")
        with open(path, "w") as f:
            f.write("bad line\n" * (10 * 1024 * 1024 // 9))
    else:
        path = kind
    report = translate_in_child(path)
    assert report["warnings"] == [
        [
            "rulefile-read",
            f"failed to load rulefile '{path}': failed to read "
            f"'{path}': {reason}; configure rules in wayvane TOML instead",
        ]
    ]
    assert report["rules"] == 0
    assert report["growth_mib"] < 256


def test_a_file_of_bad_lines_gives_bounded_diagnostics(tmp_path):
    path = tmp_path / "bad.rules"
    lines = 4 * 1024 * 1024 // 4 - 8  # just under the size cap
    with open(path, "w") as f:
        f.write("bad\n" * (lines - 2) + "ok\\.example -> block\n")
    report = translate_in_child(str(path))
    warnings = report["warnings"]
    assert len(warnings) == 101
    assert warnings[0] == [
        "rulefile-partial",
        "line 1: unrecognized format 'bad'; expected 'pattern -> action'",
    ]
    assert warnings[-1] == [
        "rulefile-partial",
        f"{lines - 2 - 100} more diagnostics of this rule file left out",
    ]
    assert report["rules"] == 1
    assert report["growth_mib"] < 256


def test_a_rule_file_name_with_a_nul_byte(wayvane):
    result = wayvane.translate_tessal_args(["-l", LOCAL, "--rulefile", "/tmp/a\0b"])
    [warning] = [w for w in result.warnings if w.category == "rulefile-read"]
    assert warning.message.startswith("failed to load rulefile '/tmp/a\\0b': ")
    assert "file name contained an unexpected NUL byte" in warning.message
    assert "\0" not in warning.message


def test_an_empty_pattern_blocks_nothing(wayvane, tmp_path):
    # One stray line (or "-b $UNSET") would otherwise block every host.
    path = tmp_path / "rules"
    path.write_text("# list\n-> block\nads\\.example -> block\n")
    result = wayvane.translate_tessal_args(["-l", LOCAL, "--rulefile", str(path), "-b", ""])
    messages = [(w.category, w.message) for w in result.warnings]
    assert ("rulefile-read", "line 2: empty pattern before '->' would block every host; line ignored") in messages
    assert ("rulefile-read", "block regex '' is empty and would block every host; ignored") in messages
    assert result.toml.count('reject = "blocked"') == 1
    assert 'host_regex = "ads\\\\.example"' in result.toml
    result.config()


SECRET = "S3cr3tPw"

# Texts that do not parse: every error path that can hold the user
# information. Each call must raise, and the message must not show it.
FAILING = [
    f"socks5://user:{SECRET},x@h:1",  # chain separator refused
    f"socks5://user:{SECRET};x@h:1",
    f"user:{SECRET}@h:1",  # no scheme
    f"socks5://user:{SECRET}",  # "@host" left out: the password is the port
    f"socks5://user:{SECRET}@h:bad",
    f"socks5://user:{SECRET}@h:1__",
    f"socks5://user:{SECRET}@h:1____http://p:1",
    f"http://p:1__socks5://user:{SECRET}",
]


def failing_calls(wayvane, text):
    yield lambda: wayvane.translate_tessal_uri(LOCAL, [text])
    yield lambda: wayvane.translate_tessal_uri(text, None)
    yield lambda: wayvane.translate_tessal_args(["-l", LOCAL, "-r", text])
    yield lambda: wayvane.translate_tessal_args(["-l", text])
    yield lambda: wayvane.translate_tessal_args(["-l", LOCAL, "-ur", text])
    yield lambda: wayvane.redact_tessal_uri(text)
    yield lambda: wayvane.explain_tessal_uri(text)
    yield lambda: wayvane.diagnostics_for_uri(text)
    yield lambda: wayvane.describe_reverse_tessal_uri(text)
    yield lambda: wayvane.PyConnection([LOCAL, text])
    yield lambda: wayvane.PyOutboundConnector.from_tessal_uri(text)


@pytest.mark.parametrize("text", FAILING)
def test_errors_never_show_the_password(wayvane, text):
    checked = 0
    for call in failing_calls(wayvane, text):
        try:
            call()
        except (wayvane.WayvaneError, ConnectionError) as error:
            assert SECRET not in str(error), str(error)
            checked += 1
        else:
            # A chain-only refusal ("," "__") lets a single URI parse; then
            # nothing was raised and nothing shown.
            assert "__" in text or "," in text or ";" in text
    assert checked > 0
    info = wayvane.check_tessal_uri(text)
    assert SECRET not in (info.error or "") + info.redacted_display


# Passwords holding '[' or '?' before the '@': they parse, and every text
# the result shows is redacted.
@pytest.mark.parametrize("password", [f"{SECRET}[x", f"x?{SECRET}", f"[{SECRET}]?"])
def test_passwords_with_brackets_and_question_marks_are_redacted(wayvane, password):
    uri = f"socks5://user:{password}@proxy.example:1080"
    assert wayvane.redact_tessal_uri(uri) == "socks5://****:****@proxy.example:1080"
    info = wayvane.check_tessal_uri(uri)
    assert (info.host, info.port, info.has_auth) == ("proxy.example", 1080, True)
    result = wayvane.translate_tessal_uri(LOCAL, [uri, "ssh://user:" + password + "@h:22"])
    shown = [w.message for w in result.warnings] + [u.message for u in result.unsupported]
    assert shown and all(SECRET not in text for text in shown), shown
    explained = wayvane.explain_config_toml(result.toml)
    assert SECRET not in json.dumps(explained)


def test_the_validator_masks_a_hand_written_upstream_uri(wayvane):
    text = f"""
[[upstreams]]
id = "u"
uri = "socks5://user:{SECRET}[x@h:1"
"""
    with pytest.raises(wayvane.ConfigError) as caught:
        wayvane.PyWayvaneConfig.from_toml(text)
    assert "invalid upstream URI: socks5://****:****@h:1" in str(caught.value)
    assert SECRET not in str(caught.value)


# A rule value holding '@' used to move the upstream to the host after it;
# here that host is a closed port, and the stream must go through danted.
def test_a_rule_value_does_not_move_the_upstream(wayvane, dante):
    echo = EchoServer()
    closed = free_port()
    try:
        connector = wayvane.PyOutboundConnector.from_tessal_uri(
            f"socks5://127.0.0.1:{dante}?rule=x@127.0.0.1:{closed}"
        )
        with connector.connect_tcp("127.0.0.1", echo.port, timeout=20) as stream:
            assert stream.peername == f"127.0.0.1:{dante}"
            stream.sendall(b"through danted")
            assert stream.readexactly(14) == b"through danted"
    finally:
        echo.close()
