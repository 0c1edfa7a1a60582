# What a program learns without reading the log: a connection object whose
# rule file cannot be used refuses to start, the other translation warnings
# and the reload changes that wait for a restart come through the warnings
# module, and WAYVANE_LOG values that do not read still log and say so.
# Each case runs in a Python process of its own (WAYVANE_LOG is read once
# per process; a service must not outlive a failed case).
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import with_sigint_at_default
from test_service import CONFIG


def run_child(body, env=None, limit=60):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    environment.pop("WAYVANE_LOG", None)
    environment.update(env or {})
    argv = with_sigint_at_default(
        [sys.executable, "-c", "import json, sys, warnings, _wayvane\n" + textwrap.dedent(body)]
    )
    out = subprocess.run(argv, capture_output=True, text=True, timeout=limit, env=environment)
    assert out.returncode == 0, out.stdout + out.stderr
    return out


def unreadable_rule_files(tmp_path):
    too_large = tmp_path / "too-large.rules"
    too_large.write_text("#" * (4 * 1024 * 1024 + 1))
    refused = tmp_path / "refused.rules"
    refused.write_text("example\\.com -> block\n(unclosed -> block\n")
    return [
        (["--rulefile", str(tmp_path / "missing.rules")],
         f"cannot use rulefile: failed to read '{tmp_path}/missing.rules': No such file or "
         "directory (os error 2)"),
        (["--rulefile", str(tmp_path)],
         f"cannot use rulefile: failed to read '{tmp_path}': not a regular file"),
        (["--rulefile", "/dev/zero"],
         "cannot use rulefile: failed to read '/dev/zero': not a regular file"),
        (["--rulefile", str(too_large)],
         f"cannot use rulefile: failed to read '{too_large}': rule file exceeds maximum size of "
         "4194304 bytes"),
        (["--rulefile", str(refused)],
         f"cannot use rulefile '{refused}': line 2: failed to compile regex '(unclosed': "),
        (["-b", "(unclosed"], "cannot use block pattern: block regex '(unclosed' is invalid: "),
    ]


def test_connection_refuses_rules_it_cannot_use(tmp_path):
    cases = unreadable_rule_files(tmp_path)
    out = run_child(
        f"""
        for words in {[words for words, _ in cases]!r}:
            try:
                _wayvane.PyConnection(["-l", "socks5://127.0.0.1:0", *words])
                print(json.dumps(["started"]))
            except _wayvane.WayvaneError as error:
                print(json.dumps([type(error).__name__, str(error)]))
        print(json.dumps(_wayvane.PyConnection.connection_stats()))
        """
    )
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    assert len(lines) == len(cases) + 1
    for (words, expected), (kind, text) in zip(cases, lines):
        assert kind == "ConfigError", words
        assert text.startswith(expected), (words, text)
    assert lines[-1] == {"live": 0, "total_created": 0}


def test_connection_warns_through_the_warnings_module():
    out = run_child(
        """
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            conn = _wayvane.PyConnection(["-l", "socks5://user:secret@127.0.0.1:0", "-v"])
            conn.close()
        for warning in caught:
            print(json.dumps([warning.category.__name__, str(warning.message)]))
        warnings.simplefilter("error")
        try:
            _wayvane.PyConnection(["-l", "socks5://127.0.0.1:0", "-v"])
        except UserWarning as error:
            print(json.dumps(["raised", str(error)[:30]]))
        print(json.dumps(_wayvane.PyConnection.connection_stats()))
        """
    )
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    assert lines[:3] == [
        ["UserWarning",
         "[verbose-mode] tessal -v flag detected; set the environment variable "
         "WAYVANE_LOG=debug for the same effect (events are written to standard error)"],
        ["UserWarning",
         "[credential-in-toml] Listener 'tessal-local-0' has plaintext credentials in "
         "generated TOML"],
        ["UserWarning",
         "[direct-mode] Listener 'tessal-local-0' has no upstream; traffic will be direct"],
    ]
    # A filter that makes errors of warnings stops the start: nothing runs.
    assert lines[3:] == [["raised", "[verbose-mode] tessal -v flag "],
                         {"live": 0, "total_created": 1}]


def test_reload_reports_what_waits_for_a_restart():
    changed = CONFIG.replace('protocols = ["socks5"]', 'protocols = ["socks5", "http"]')
    limited = CONFIG.replace('protocols = ["http"]', 'protocols = ["http"]\nconnection_limit = 8')
    out = run_child(
        f"""
        handle = _wayvane.PyWayvaneService.from_toml({CONFIG!r}).start()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for text in ({changed!r}, {changed!r}, {limited!r}):
                print(json.dumps(handle.reload_toml(text)))
        for warning in caught:
            print(json.dumps([warning.category.__name__, str(warning.message)]))
        handle.shutdown()
        """
    )
    lines = [json.loads(line) for line in out.stdout.splitlines()]
    socks = ("listener 'socks' settings changed; the running listener keeps its previous "
             "settings until the service is restarted")
    web = socks.replace("'socks'", "'web'")
    assert lines == [
        {"generation": 1, "upstreams": 0, "warnings": [socks]},
        # Compared with the configuration in force, nothing changed.
        {"generation": 2, "upstreams": 0, "warnings": []},
        # Both listeners differ from the last configuration.
        {"generation": 3, "upstreams": 0, "warnings": [web, socks]},
        ["UserWarning", socks],
        ["UserWarning", web],
        ["UserWarning", socks],
    ]


LISTENING = "INFO wayvane_runtime::supervisor: listening on 127.0.0.1:"
NOTE = "wayvane: WAYVANE_LOG value {} not understood; logging at level info"


@pytest.mark.parametrize(
    "value, listening, note",
    [
        ("INFO", True, False),
        ("Debug", True, False),
        ("warn", False, False),
        ("info,wayvane_server=debug", True, False),
        ("warn,wayvane_runtime=info", True, False),
        ("wayvane_server=debug", False, False),
        ("verbose", True, True),
        ("1", True, True),
        ("info,wayvane_server=loud", True, True),
    ],
)
def test_wayvane_log_forms(value, listening, note):
    out = run_child(
        f"""
        _wayvane.PyWayvaneService.from_toml({CONFIG!r}).start().shutdown()
        """,
        env={"WAYVANE_LOG": value},
    )
    assert (LISTENING in out.stderr) == listening, out.stderr
    shown = NOTE.format(json.dumps(value))
    assert out.stderr.count(shown) == (1 if note else 0), out.stderr
