# The service inside a host program that forks, collects handles while its
# own threads hold connections, and reloads: every case runs in a Python
# process of its own, bounded in time, so a hang fails the test instead of
# stalling the run. Only loopback addresses are used.
import os
import subprocess
import sys
import textwrap

import pytest
from conftest import free_port, run_peer, with_sigint_at_default
from test_service import CONFIG

# Shared by the scripts: start a service and wait until its SIGTERM handler
# is in place (the runtime installs it right after readiness).
PRELUDE = textwrap.dedent(
    f"""
    import gc, glob, multiprocessing, os, signal, socket, sys, threading, time, _wayvane

    CONFIG = {CONFIG!r}

    def catches(signo):
        with open("/proc/self/status") as f:
            caught = next(l for l in f if l.startswith("SigCgt:")).split()[1]
        return int(caught, 16) >> (signo - 1) & 1

    def start(text=CONFIG):
        handle = _wayvane.PyWayvaneService.from_toml(text).start()
        deadline = time.monotonic() + 20
        while not catches(signal.SIGTERM):
            assert time.monotonic() < deadline, "no SIGTERM handler"
            time.sleep(0.001)
        return handle

    def own_files():
        tmp = os.environ.get("TMPDIR") or "/tmp"
        return sorted(glob.glob(f"{{tmp}}/wayvane-embed-{{os.getpid()}}-*.toml"))

    def threads():
        return len(os.listdir("/proc/self/task"))

    # Runs `call` and sends this process SIGINT `after` seconds into it; how
    # long after the signal KeyboardInterrupt came out.
    def interrupted(call, after=0.3):
        sent = []

        def send():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(after, send)
        timer.start()
        try:
            call()
        except KeyboardInterrupt:
            timer.join()
            return time.monotonic() - sent[0]
        finally:
            timer.cancel()
        raise AssertionError("not interrupted")

    def wait_child(pid, limit=20):
        deadline = time.monotonic() + limit
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return status
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise AssertionError("the child hung")
            time.sleep(0.01)
    """
)


def run_process(body, tmp_path, limit=60, sigint_ignored=False, **env_extra):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(tmp_path), **env_extra)
    argv = [sys.executable, "-c", PRELUDE + textwrap.dedent(body)]
    if sigint_ignored:
        # As a shell starts a background job: the ignored SIGINT survives exec.
        argv = ["/bin/sh", "-c", 'trap "" INT; exec "$0" "$@"', *argv]
    else:
        argv = with_sigint_at_default(argv)
    out = subprocess.run(argv, capture_output=True, text=True, timeout=limit, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    return out


def run_script(body, tmp_path, limit=60, sigint_ignored=False):
    return run_process(body, tmp_path, limit, sigint_ignored).stdout


def test_signals_of_a_forked_child_are_its_own(tmp_path):
    # multiprocessing's fork start method: the child inherits the handler of
    # the service's signal dispatcher. Its SIGTERM ends the child, its SIGINT
    # raises KeyboardInterrupt in it, and neither reaches the parent's service.
    out = run_script(
        """
        handle = start()
        context = multiprocessing.get_context("fork")

        def nap(running):
            running.set()
            time.sleep(30)

        def started():
            running = context.Event()
            child = context.Process(target=nap, args=(running,))
            child.start()
            assert running.wait(20), "the child did not start"
            return child

        child = started()
        child.terminate()
        child.join(20)
        if child.exitcode is None:
            child.kill()
            child.join()
        print("terminate", child.exitcode)

        child = started()
        os.kill(child.pid, signal.SIGINT)
        child.join(20)
        if child.exitcode is None:
            child.kill()
            child.join()
        print("interrupt", child.exitcode)

        time.sleep(0.3)
        print("ready", handle.status()["readiness"])
        handle.shutdown()
        """,
        tmp_path,
    )
    assert out.split("\n")[:3] == [f"terminate {-15}", "interrupt 1", "ready True"]


@pytest.mark.parametrize(
    "child_ends",
    [
        # Frees its copy of the handle, then leaves without any cleanup.
        "del handle\ngc.collect()\nos._exit(0)",
        # Leaves normally: the interpreter collects the handle and the exit
        # hook for temporary files runs.
        "sys.exit(0)",
    ],
    ids=["frees-the-handle", "exits-normally"],
)
def test_forked_child_leaves_the_parents_service_and_file(tmp_path, child_ends):
    out = run_script(
        f"""
        handle = start()
        files = own_files()
        assert len(files) == 1, files
        pid = os.fork()
        if pid == 0:
{textwrap.indent(child_ends, " " * 12)}
        status = wait_child(pid)
        print("child", os.waitstatus_to_exitcode(status))
        print("file", os.path.exists(files[0]))
        print("ready", handle.status()["readiness"])
        address = handle.bound_addresses()["socks"]
        host, port = address.rsplit(":", 1)
        socket.create_connection((host, int(port)), timeout=5).close()
        handle.shutdown()
        print("after shutdown", os.path.exists(files[0]))
        """,
        tmp_path,
    )
    assert out.split("\n")[:4] == ["child 0", "file True", "ready True", "after shutdown False"]


def test_collecting_a_handle_lets_the_process_threads_end_their_connections(tmp_path):
    # A drain that could last an hour ends when the last connection does; that
    # connection belongs to a client thread of this process, which needs the
    # interpreter lock to close it (and so does the in-process origin).
    out = run_script(
        """
        handle = start('[process]\\nshutdown_grace = "1h"\\n' + CONFIG)
        origin = socket.create_server(("127.0.0.1", 0))

        def serve_origin():
            conn, _ = origin.accept()
            while conn.recv(4096):
                pass
            conn.close()

        tunnel_open = threading.Event()

        def client():
            host, port = handle.bound_addresses()["web"].rsplit(":", 1)
            s = socket.create_connection((host, int(port)), timeout=20)
            target = f"127.0.0.1:{origin.getsockname()[1]}"
            s.sendall(f"CONNECT {target} HTTP/1.1\\r\\nHost: {target}\\r\\n\\r\\n".encode())
            assert s.recv(4096).startswith(b"HTTP/1.1 200")
            tunnel_open.set()
            time.sleep(1)
            s.close()

        threading.Thread(target=serve_origin, daemon=True).start()
        client_thread = threading.Thread(target=client, daemon=True)
        client_thread.start()
        assert tunnel_open.wait(20)
        began = time.monotonic()
        del handle
        print("collected within a minute", time.monotonic() - began < 60)
        client_thread.join(5)
        print("client done", not client_thread.is_alive())
        """,
        tmp_path,
        limit=120,
    )
    assert out.split("\n")[:2] == ["collected within a minute True", "client done True"]


def test_ctrl_c_stops_the_service_unless_sigint_is_ignored(tmp_path):
    # Started with SIGINT at its default, Ctrl-C stops the service and the
    # interpreter's handler raises KeyboardInterrupt.
    out = run_script(
        """
        handle = start()
        print("raised", interrupted(lambda: time.sleep(30)) < 5)
        deadline = time.monotonic() + 20
        while handle.status()["readiness"]:
            assert time.monotonic() < deadline, "still serving"
            time.sleep(0.01)
        print("stopped")
        handle.shutdown()
        """,
        tmp_path,
    )
    assert out.split("\n")[:2] == ["raised True", "stopped"]

    # Started in the background (SIGINT ignored, as a shell or nohup leaves
    # it), the service installs no handler for it and keeps serving.
    out = run_script(
        """
        assert signal.getsignal(signal.SIGINT) == signal.SIG_IGN
        handle = start()
        print("catches SIGINT", catches(signal.SIGINT))
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.5)
        print("ready", handle.status()["readiness"])
        host, port = handle.bound_addresses()["socks"].rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=5) as client:
            client.sendall(b"\\x05\\x01\\x00")
            print("greeting", client.recv(2))
        handle.shutdown()
        """,
        tmp_path,
        sigint_ignored=True,
    )
    assert out.split("\n")[:3] == ["catches SIGINT 0", "ready True", "greeting b'\\x05\\x00'"]


def test_ctrl_c_interrupts_blocking_calls(tmp_path):
    # Each call blocks on a peer that never answers until SIGINT arrives:
    # KeyboardInterrupt comes out within a second, the stream is left as the
    # call's docstring says, and nothing of the call keeps running.
    out = run_script(
        """
        silent = socket.create_server(("127.0.0.1", 0))  # never accepts
        full = socket.socket()
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        queued = []
        for _ in range(3):  # its accept queue is full: more SYNs are dropped
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(full.getsockname())
            queued.append(c)
        time.sleep(0.2)
        listener = socket.create_server(("127.0.0.1", 0))
        direct = _wayvane.PyOutboundConnector.from_tessal_uri("direct://")
        stream = direct.connect_tcp("127.0.0.1", listener.getsockname()[1])
        peer, _ = listener.accept()
        before = threads()

        print("read", interrupted(lambda: stream.read(10)) < 1)
        peer.sendall(b"late")
        print(stream.closed, stream.read(10))

        peer.sendall(b"ab")
        print("readexactly", interrupted(lambda: stream.readexactly(4)) < 1)
        peer.sendall(b"cd")
        print(stream.closed, stream.readexactly(4))

        def write_until_blocked():
            while True:
                stream.write(b"x" * 65536)

        print("write", interrupted(write_until_blocked) < 1)
        print(stream.closed)
        print("sendall", interrupted(lambda: stream.sendall(b"y" * (64 << 20))) < 1)
        print(stream.closed)

        hop = f"socks5://127.0.0.1:{silent.getsockname()[1]}"
        stalled = _wayvane.PyOutboundConnector.from_tessal_uri(hop)
        print("connect_tcp", interrupted(lambda: stalled.connect_tcp("127.0.0.1", 9)) < 1)
        target = f"socks5://127.0.0.1:{full.getsockname()[1]}"
        print("test_upstream_connect",
              interrupted(lambda: _wayvane.test_upstream_connect(target, 60)) < 1)
        # A joined thread (the timers above) is still listed while its OS
        # thread exits; one the calls left running stays past the deadline.
        deadline = time.monotonic() + 10
        while threads() != before and time.monotonic() < deadline:
            time.sleep(0.01)
        print("threads", threads() == before)
        """,
        tmp_path,
    )
    assert out.split("\n")[:12] == [
        "read True",
        "False b'late'",
        "readexactly True",
        "False b'abcd'",
        "write True",
        "False",
        "sendall True",
        "True",
        "connect_tcp True",
        "test_upstream_connect True",
        "threads True",
        "",
    ]


@pytest.fixture
def ss_server():
    port = free_port()
    argv = ["/usr/bin/ss-server", "-s", "127.0.0.1", "-p", str(port), "-k", "ss-secret",
            "-m", "chacha20-ietf-poly1305"]
    yield from run_peer("ss-server", argv, port)


def test_ctrl_c_closes_a_stream_that_is_not_a_plain_socket(tmp_path, ss_server):
    # Through a Shadowsocks hop (ss-server of shadowsocks-libev) the stream
    # frames and seals its bytes: a read cut midway cannot be resumed, so the
    # interrupted read closes the stream.
    out = run_script(
        f"""
        silent = socket.create_server(("127.0.0.1", 0))  # never answers
        uri = "ss://chacha20-ietf-poly1305:ss-secret@127.0.0.1:{ss_server}"
        connector = _wayvane.PyOutboundConnector.from_toml(
            f'[[upstreams]]\\nid = "ss"\\nuri = "{{uri}}"\\n')
        stream = connector.connect_tcp("127.0.0.1", silent.getsockname()[1], timeout=20)
        stream.sendall(b"hello")
        print("read", interrupted(lambda: stream.read(10)) < 1)
        print("closed", stream.closed)
        try:
            stream.read(10)
        except _wayvane.ConnectionClosedError as error:
            print(error)
        """,
        tmp_path,
    )
    assert out.split("\n")[:3] == ["read True", "closed True", "outbound stream is closed"]


def test_ctrl_c_during_shutdown_leaves_the_stop_to_finish(tmp_path):
    # A client that never finishes its handshake keeps the drain waiting.
    # Ctrl-C ends the wait: the handle is consumed, and the stop ends on its
    # own once the handshake times out, deleting the file.
    out = run_script(
        """
        handle = start('[timeouts]\\nhandshake = "2s"\\n' + CONFIG)
        before = threads()
        files = own_files()
        host, port = handle.bound_addresses()["socks"].rsplit(":", 1)
        client = socket.create_connection((host, int(port)), timeout=5)
        deadline = time.monotonic() + 20
        while handle.status()["active_connections"] == 0:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        print("raised", interrupted(handle.shutdown) < 5)
        try:
            handle.status()
        except _wayvane.WayvaneError as error:
            print(error)
        print("file", os.path.exists(files[0]))
        deadline = time.monotonic() + 30
        while os.path.exists(files[0]) or threads() >= before:
            assert time.monotonic() < deadline, "the stop did not finish"
            time.sleep(0.05)
        print("stopped")
        """,
        tmp_path,
    )
    assert out.split("\n")[:4] == ["raised True", "handle consumed", "file True", "stopped"]


# Configurations the checks accept but a build may not serve yet; whatever a
# start refuses for a missing feature, a reload refuses with the same reason.
FEATURES = [
    '[admin]\nbind = "127.0.0.1:0"\n',
    '[[upstreams]]\nid = "edge"\nuri = "http://127.0.0.1:3128__ws://127.0.0.1:8080"\n',
    '[[reverse_clients]]\nid = "rc"\nserver_addr = "127.0.0.1:9"\n'
    'default_target_host = "127.0.0.1"\ndefault_target_port = 9\n',
    CONFIG.replace(
        'protocols = ["socks5"]', 'protocols = ["socks5"]\n[listeners.udp]\nenabled = true'
    ),
]


@pytest.mark.parametrize("extra", FEATURES, ids=["admin", "ws-hop", "reverse-client", "udp"])
def test_reload_refuses_what_start_refuses(wayvane, extra):
    text = extra if extra.startswith("\n[[listeners]]") else CONFIG + extra
    marker = "feature not available in this build: "
    try:
        wayvane.PyWayvaneService.from_toml(text).start().shutdown()
        start_refusal = None
    except wayvane.StartupError as error:
        assert marker in str(error), str(error)
        start_refusal = str(error).split(marker, 1)[1]
    handle = wayvane.PyWayvaneService.from_toml(CONFIG).start()
    try:
        if start_refusal is None:
            assert handle.reload_toml(text)["generation"] == 1
        else:
            with pytest.raises(wayvane.ReloadError) as caught:
                handle.reload_toml(text)
            assert str(caught.value) == "reload error: " + marker + start_refusal
            assert handle.status()["generation"] == 0
    finally:
        handle.shutdown()


@pytest.mark.parametrize("source", ["file", "text"])
def test_sighup_reloads_the_users_file_and_keeps_what_reload_toml_installed(tmp_path, source):
    # A real SIGHUP to the hosting process. A service made from a file
    # reloads that file (named relative to a directory the program has left
    # since); after reload_toml closed a route, a SIGHUP keeps it closed,
    # whatever the service was made from. The admin endpoint shows the
    # rules, a request through the proxy shows the route.
    out = run_script(
        f"""
        import http.client, json

        origin = socket.create_server(("127.0.0.1", 0))
        port = origin.getsockname()[1]

        def serve_origin():
            while True:
                conn, _ = origin.accept()
                with conn:
                    head = b""
                    while b"\\r\\n\\r\\n" not in head:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        head += chunk
                    conn.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok")

        threading.Thread(target=serve_origin, daemon=True).start()
        BASE = CONFIG + '[admin]\\nbind = "127.0.0.1:0"\\n'
        EDITED = BASE + '[[rules]]\\nid = "edited"\\ndestination_port = 1\\nreject = "blocked"\\n'
        CLOSED = BASE + f'[[rules]]\\nid = "closed"\\ndestination_port = {{port}}\\nreject = "blocked"\\n'

        def route():
            host, p = handle.bound_addresses()["web"].rsplit(":", 1)
            with socket.create_connection((host, int(p)), timeout=10) as s:
                s.sendall(f"GET http://127.0.0.1:{{port}}/ HTTP/1.1\\r\\nHost: o\\r\\n"
                          "Connection: close\\r\\n\\r\\n".encode())
                return s.recv(4096).split(b"\\r\\n", 1)[0].decode()

        def rules():
            conn = http.client.HTTPConnection(handle.bound_addresses()["_admin"], timeout=10)
            conn.request("GET", "/-/routes")
            ids = [rule["id"] for rule in json.loads(conn.getresponse().read())["rules"]]
            conn.close()
            return ids

        def show(step):
            print(step, handle.status()["generation"], rules(), route(), len(own_files()))

        def sighup():
            before = handle.status()["generation"]
            os.kill(os.getpid(), signal.SIGHUP)
            deadline = time.monotonic() + 20
            while handle.status()["generation"] == before:
                assert time.monotonic() < deadline, "no reload"
                time.sleep(0.01)

        if {source!r} == "file":
            os.chdir({str(tmp_path)!r})
            with open("service.toml", "w") as f:
                f.write(BASE)
            handle = _wayvane.PyWayvaneService.from_file("service.toml").start()
            os.chdir("/")
        else:
            handle = _wayvane.PyWayvaneService.from_toml(BASE).start()
        deadline = time.monotonic() + 20
        while not (catches(signal.SIGTERM) and catches(signal.SIGHUP)):
            assert time.monotonic() < deadline, "no signal handlers"
            time.sleep(0.001)
        show("started")
        if {source!r} == "file":
            with open({str(tmp_path / "service.toml")!r}, "w") as f:
                f.write(EDITED)
            sighup()
            show("edited")
        handle.reload_toml(CLOSED)
        show("reload_toml")
        sighup()
        show("sighup")
        handle.shutdown()
        print("after shutdown", len(own_files()))
        """,
        tmp_path,
    )
    expected = ["started 0 [] HTTP/1.1 200 OK 1"]
    if source == "file":
        expected.append("edited 1 ['edited'] HTTP/1.1 200 OK 1")
    generation = len(expected)
    expected += [
        f"reload_toml {generation} ['closed'] HTTP/1.1 403 Forbidden 1",
        f"sighup {generation + 1} ['closed'] HTTP/1.1 403 Forbidden 1",
        "after shutdown 0",
    ]
    assert out.strip().split("\n") == expected


def test_a_sighup_reload_of_a_deleted_file_names_the_file(tmp_path):
    # The service runs on; the log says which file could not be read.
    out = run_process(
        """
        import re

        handle = start()
        deadline = time.monotonic() + 20
        while not catches(signal.SIGHUP):
            assert time.monotonic() < deadline, "no SIGHUP handler"
            time.sleep(0.001)

        def failures():
            text = handle.metrics_text()
            return int(re.search(r"^wayvane_reload_failures_total(?:_total)? (\\d+)$", text, re.M).group(1))

        [path] = own_files()
        os.remove(path)
        os.kill(os.getpid(), signal.SIGHUP)
        while failures() == 0:
            assert time.monotonic() < deadline + 20, "no failed reload"
            time.sleep(0.01)
        print(path, handle.status()["generation"])
        handle.shutdown()
        """,
        tmp_path,
        WAYVANE_LOG="error",
    )
    path, generation = out.stdout.split()
    assert generation == "0"
    assert (
        f"reload failed (config load): failed to read config file: {path}: "
        "No such file or directory (os error 2)"
    ) in out.stderr, out.stderr
