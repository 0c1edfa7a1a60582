# The module under test is found through PYTHONPATH (the build directory's
# src/python, see scripts/test).
import http.server
import os
import shutil
import subprocess
import threading

import pytest


@pytest.fixture(scope="session")
def wayvane():
    import _wayvane

    return _wayvane


@pytest.fixture(scope="session")
def testutil():
    # Built with the tests only; it exposes the argument binder.
    return pytest.importorskip("_wayvane_testutil")


@pytest.fixture(scope="session")
def run_curl():
    """curl with the given arguments, bounded in time; its CompletedProcess."""
    curl = shutil.which("curl")
    if curl is None:
        # A peer that scripts/setup installs: its absence is a broken setup.
        pytest.fail("curl is not installed (scripts/setup installs it)")
    # Without the sanitizer runtime that a sanitized build's test run
    # preloads: curl is not built for it and hangs under it.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}

    def run(*args):
        return subprocess.run(
            [curl, "-sS", "--max-time", "20", *args],
            capture_output=True,
            text=True,
            timeout=30,
            env=env,
        )

    return run


@pytest.fixture(scope="session")
def origin():
    """A local HTTP origin answering every GET with "hello from origin"."""
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"hello from origin\n"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()
