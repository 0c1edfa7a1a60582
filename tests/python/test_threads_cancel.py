# A blocked call stopped from another thread: close() of an outbound stream
# while a read waits on a silent peer (a plain socket, and a Shadowsocks hop
# through ss-server whose password does not match), and close() of a
# connection object while another thread waits in wait_closed(). Each case
# runs in a child process, so that a call that never returns ends with the
# child's time limit instead of hanging the test run.
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import with_sigint_at_default
from test_outbound import echo, ss_server  # noqa: F401  (ss-server of shadowsocks-libev)

PRELUDE = textwrap.dedent(
    """
    import os, socket, sys, threading, time, _wayvane

    # System calls a thread waits in while it blocks on a socket or a
    # condition: poll, epoll_wait, epoll_pwait, ppoll, futex.
    WAITING = {7, 232, 281, 271, 202}

    def blocked(thread):
        with open(f"/proc/self/task/{thread.native_id}/syscall") as f:
            call = f.read().split()[0]  # "running" while on a processor
        return call.isdigit() and int(call) in WAITING

    # Runs `call` on a thread of its own; what it returned or raised, and
    # when it ended.
    class Call:
        def __init__(self, call):
            self.outcome = None
            self.ended = None
            self.thread = threading.Thread(target=self._run, args=(call,), daemon=True)
            self.thread.start()

        def _run(self, call):
            try:
                self.outcome = ("returned", call())
            except Exception as error:
                self.outcome = (type(error).__name__, str(error))
            self.ended = time.monotonic()

    def wait_for(condition, limit=20):
        deadline = time.monotonic() + limit
        while not condition():
            assert time.monotonic() < deadline, "condition not reached"
            time.sleep(0.005)

    # Closes with `close` once `waiter` (a Call) blocks; prints how each
    # ended and whether both ended within `limit` seconds of the close.
    def close_while_blocked(waiter, inside, close, limit=0.5):
        wait_for(lambda: inside() and blocked(waiter.thread))
        started = time.monotonic()
        closer = Call(close)
        closer.thread.join(10)
        waiter.thread.join(10)
        print("waiter", waiter.outcome)
        print("close", closer.outcome)
        print("prompt", closer.ended is not None and closer.ended - started < limit,
              waiter.ended is not None and waiter.ended - started < limit)
        sys.stdout.flush()
        # A call that never returns must not keep the child alive.
        os._exit(0)
    """
)


def run_child(body, limit=60):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    argv = with_sigint_at_default([sys.executable, "-c", PRELUDE + textwrap.dedent(body)])
    out = subprocess.run(argv, capture_output=True, text=True, timeout=limit, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.splitlines()


CANCELLED_READ = """
    silent = socket.create_server(("127.0.0.1", 0))  # accepts, never answers
    connector = _wayvane.PyOutboundConnector.{make}
    stream = connector.connect_tcp("127.0.0.1", silent.getsockname()[1], timeout=20)
    stream.sendall(b"hello")
    reader = Call(lambda: stream.{read})
    close_while_blocked(reader, lambda: True, stream.close)
"""


@pytest.mark.parametrize("read", ["read(10)", "read(-1)", "readexactly(4)"])
@pytest.mark.parametrize("hop", ["direct", "ss-wrong-password"])
def test_close_from_another_thread_cancels_a_blocked_read(hop, read, ss_server):
    # The Shadowsocks server cannot open what a wrong password sealed and
    # stays silent, as the peer does in the direct case.
    make = (
        'from_tessal_uri("direct://")'
        if hop == "direct"
        else "from_toml('[[upstreams]]\\nid = \"ss\"\\nuri = "
        f"\"ss://chacha20-ietf-poly1305:wrong-secret@127.0.0.1:{ss_server}\"\\n')"
    )
    out = run_child(CANCELLED_READ.format(make=make, read=read))
    assert out == [
        "waiter ('ConnectionClosedError', 'outbound stream is closed')",
        "close ('returned', None)",
        "prompt True True",
    ]


def test_a_stream_closed_meanwhile_stays_closed():
    # The cancelled read leaves the stream closed for every later call, and
    # a read that finished before the close keeps its bytes.
    out = run_child(
        """
        server = socket.create_server(("127.0.0.1", 0))
        stream = _wayvane.PyOutboundConnector.from_tessal_uri("direct://").connect_tcp(
            "127.0.0.1", server.getsockname()[1], timeout=20)
        peer, _ = server.accept()
        peer.sendall(b"first")
        print(stream.read(5))
        reader = Call(lambda: stream.read(5))
        wait_for(lambda: blocked(reader.thread))
        stream.close()
        reader.thread.join(10)
        print(reader.outcome)
        print(stream.closed, stream.is_closing())
        for call in (lambda: stream.read(1), lambda: stream.write(b"x")):
            try:
                call()
            except _wayvane.ConnectionClosedError as error:
                print(error)
        stream.close()
        print("closed again")
        """
    )
    assert out == [
        "b'first'",
        "('ConnectionClosedError', 'outbound stream is closed')",
        "True True",
        "outbound stream is closed",
        "outbound stream is closed",
        "closed again",
    ]


def test_close_ends_another_threads_wait_closed():
    # A client that never finishes its handshake keeps the stop's drain
    # waiting; a close() from another thread ends wait_closed()'s wait.
    out = run_child(
        """
        conn = _wayvane.PyConnection(["-l", "socks5://127.0.0.1:0"])
        host, port = conn.sockname.rsplit(":", 1)
        client = socket.create_connection((host, int(port)), timeout=5)

        def inside():
            try:
                conn.state
                return False
            except RuntimeError:  # the waiting call holds the object
                return True

        def close():
            result = conn.close()
            return (result, conn.state, _wayvane.PyConnection.connection_stats()["live"])

        waiter = Call(conn.wait_closed)
        close_while_blocked(waiter, inside, close)
        """
    )
    assert out == [
        "waiter ('returned', None)",
        "close ('returned', (None, 'closed', 0))",
        "prompt True True",
    ]
