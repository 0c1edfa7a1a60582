# PyConnection: a service started from tessal command-line words, carrying
# curl traffic through a real SOCKS5 server (danted) to a local origin. Only
# loopback addresses are used.
import os
import socket
import subprocess
import sys
import textwrap
import threading

import pytest


@pytest.fixture
def counters(wayvane):
    wayvane.PyConnection.reset_connection_stats()
    yield wayvane.PyConnection.connection_stats
    wayvane.PyConnection.reset_connection_stats()


def test_connection_through_dante(wayvane, origin, dante, run_curl, counters):
    conn = wayvane.PyConnection(["-l", "socks5://127.0.0.1:0"], "-r", f"socks5://127.0.0.1:{dante}")
    try:
        assert counters() == {"live": 1, "total_created": 1}
        assert (conn.state, conn.closed, conn.peername) == ("created", False, None)
        host, port = conn.sockname.rsplit(":", 1)
        assert host == "127.0.0.1" and int(port) > 0
        assert conn.extra_info == {"state": "created", "bound_addr": conn.sockname}
        assert repr(conn) == f"Connection(state='created', bound='{conn.sockname}')"
        assert "tessal-upstream-0" in conn.config
        out = run_curl("--socks5-hostname", conn.sockname, origin)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "hello from origin\n"
    finally:
        conn.close()
    assert (conn.state, conn.closed) == ("closed", True)
    assert conn.extra_info == {"state": "closed", "bound_addr": conn.sockname}
    assert counters() == {"live": 0, "total_created": 1}
    conn.close()
    conn.wait_closed()
    assert counters() == {"live": 0, "total_created": 1}
    # The service is gone.
    assert run_curl("--socks5-hostname", conn.sockname, origin).returncode != 0


def test_with_block_closes_and_propagates(wayvane, counters):
    with pytest.raises(KeyError):
        with wayvane.PyConnection(["socks5://127.0.0.1:0"]) as conn:
            assert counters()["live"] == 1
            raise KeyError("inside")
    assert conn.closed and counters() == {"live": 0, "total_created": 1}


@pytest.mark.parametrize(
    "uris, args, error, message",
    [
        ([], (), "ConnectionError", "at least one URI argument is required"),
        (["-l"], (), "ConnectionError", "argument parse error: "),
        (["-r", "socks5://127.0.0.1:1"], (), "ConnectionError", "translation failed: "),
        (["-l", "ssh://127.0.0.1:0"], (), "UnsupportedFeatureError", "unsupported features: ssh-listener"),
        (["-l", "socks5://127.0.0.1:0"], ("-l", "direct://127.0.0.1:0"), "UnsupportedFeatureError",
         "unsupported features: "),
        (["-l", "http://127.0.0.1:0", "--ssl", "/nonexistent/cert.pem"], (), "ConnectionError",
         "config error: config error: configuration error at listeners[0].tls.cert: "),
    ],
)
def test_refused_command_lines(wayvane, counters, uris, args, error, message):
    with pytest.raises(getattr(wayvane, error)) as caught:
        wayvane.PyConnection(uris, *args)
    assert str(caught.value).startswith(message)
    assert counters() == {"live": 0, "total_created": 0}


def test_service_that_does_not_start(wayvane, counters):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        with pytest.raises(wayvane.ConnectionError) as caught:
            wayvane.PyConnection(["-l", f"socks5://127.0.0.1:{port}"])
    assert str(caught.value).startswith("startup failed: startup error: ")
    assert counters() == {"live": 0, "total_created": 0}


def test_argument_errors(wayvane, counters):
    with pytest.raises(TypeError):
        wayvane.PyConnection(uris=["socks5://127.0.0.1:0"])
    with pytest.raises(TypeError):
        wayvane.PyConnection()
    with pytest.raises(TypeError, match="uris"):
        wayvane.PyConnection(5)
    with pytest.raises(TypeError):
        wayvane.PyConnection([1])
    with pytest.raises(TypeError, match="args"):
        wayvane.PyConnection(["socks5://127.0.0.1:0"], 1)
    assert counters() == {"live": 0, "total_created": 0}


def test_live_count_stays_at_zero_after_a_reset(wayvane, counters):
    conn = wayvane.PyConnection(["socks5://127.0.0.1:0"])
    wayvane.PyConnection.reset_connection_stats()
    conn.close()
    assert counters() == {"live": 0, "total_created": 0}
    later = wayvane.PyConnection(["socks5://127.0.0.1:0"])
    later.close()
    assert counters() == {"live": 0, "total_created": 1}


def test_concurrent_close_is_refused_while_one_runs(wayvane, counters):
    conn = wayvane.PyConnection(["socks5://127.0.0.1:0"])
    outcomes = []

    def close():
        try:
            conn.close()
            outcomes.append("closed")
        except RuntimeError as error:
            outcomes.append(str(error))

    threads = [threading.Thread(target=close) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert outcomes.count("closed") >= 1
    assert set(outcomes) <= {"closed", "Already borrowed"}
    assert conn.closed and counters()["live"] == 0


def test_collection_of_an_open_object_stops_the_service(wayvane):
    # In a child process, so that its descriptor 2 can be read whole.
    script = textwrap.dedent(
        """
        import gc, socket, _wayvane
        conn = _wayvane.PyConnection(["socks5://127.0.0.1:0"])
        host, port = conn.sockname.rsplit(":", 1)
        del conn
        gc.collect()
        print(_wayvane.PyConnection.connection_stats())
        try:
            socket.create_connection((host, int(port)), timeout=2).close()
            print("still listening")
        except OSError:
            print("stopped")
        closed = _wayvane.PyConnection(["socks5://127.0.0.1:0"])
        closed.close()
        del closed
        """
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(wayvane.__file__)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["{'live': 0, 'total_created': 1}", "stopped"]
    assert out.stderr.count(
        "Warning: Connection object was not properly closed. Calling close() in __del__.\n") == 1
