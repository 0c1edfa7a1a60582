# A service started from a translated tessal command line carries curl
# traffic through a real SOCKS5 server (danted) to a local origin. The
# translation comes from the test-only tool built beside the module. Only
# loopback addresses are used.
import os
import re
import subprocess

import pytest


@pytest.fixture(scope="module")
def translate(wayvane):
    # build/<preset>/src/python/_wayvane*.so -> build/<preset>/tests/tools
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(wayvane.__file__))))
    tool = os.path.join(build, "tests", "tools", "wayvane_tessal_translate")
    assert os.access(tool, os.X_OK), f"translator tool not built: {tool}"

    def run(*args):
        out = subprocess.run([tool, *args], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, out.stderr
        return out.stdout, out.stderr

    return run


@pytest.mark.parametrize(
    "local, scheme",
    [("http://127.0.0.1:0", "http"), ("socks5://u:p@127.0.0.1:0", "socks5")],
)
def test_translated_service_through_dante(wayvane, translate, origin, dante, run_curl, local, scheme):
    toml, _ = translate("-l", local, "-r", f"socks5://127.0.0.1:{dante}")
    assert 'upstream_group = "tessal-chain"' in toml
    handle = wayvane.PyWayvaneService.from_toml(toml).start()
    try:
        address = handle.bound_addresses()["tessal-local-0"]
        proxy = f"{scheme}://{address}"
        if scheme == "socks5":
            proxy = f"socks5://u:p@{address}"
        out = run_curl("-x", proxy, origin)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "hello from origin\n"
        assert handle.status()["upstream_count"] == 1
        # The request was routed to the translated upstream group (dante).
        routed = re.search(
            r'^wayvane_route_decisions_total(?:_total)?\{rule="tessal-default",'
            r'action="upstream",outcome="selected"\} (\d+)$',
            handle.metrics_text(),
            re.M,
        )
        assert routed is not None and int(routed.group(1)) >= 1, handle.metrics_text()
    finally:
        handle.shutdown()


def test_translated_direct_service(wayvane, translate, origin, run_curl):
    # A lone direct remote becomes the catch-all direct rule.
    toml, err = translate("-l", "http://127.0.0.1:0", "-r", "direct://")
    assert "unsupported" not in err
    handle = wayvane.PyWayvaneService.from_toml(toml).start()
    try:
        address = handle.bound_addresses()["tessal-local-0"]
        out = run_curl("-x", f"http://{address}", origin)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "hello from origin\n"
    finally:
        handle.shutdown()
