# How a host program ends while the module is busy: a thread inside a call
# when the interpreter finalizes, and every way a program ends while a
# service's temporary configuration file (which holds its passwords) exists.
# Every case runs in a Python process of its own, bounded in time, with
# SIGINT at its default action; only loopback addresses are used.
import os
import signal
import subprocess
import sys
import textwrap

import pytest
from conftest import free_port, with_sigint_at_default

# A listener with a password: the text that must not outlive the program.
SECRET = "hunter2-secret"
CONFIG = f"""
[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[listeners.auth]
type = "password"
username = "user"
password = "{SECRET}"
"""

PRELUDE = textwrap.dedent(
    f"""
    import os, signal, socket, subprocess, sys, threading, time, _wayvane

    CONFIG = {CONFIG!r}

    # A daemon thread that keeps the handle (so the interpreter never
    # collects it) and calls into it without end.
    def held_by_a_daemon_thread(handle):
        calling = threading.Event()

        def poll():
            while True:
                handle.status()
                calling.set()

        threading.Thread(target=poll, daemon=True).start()
        assert calling.wait(20)

    # The service's stop is over: its run thread has ended, and with it the
    # subscriptions that take the signals during the stop.
    def stopped(handle):
        def running():
            for task in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{{task}}/comm") as f:
                        name = f.read().strip()
                except FileNotFoundError:  # a thread that ended meanwhile
                    continue
                if name == "wayvane-embed-r":  # -run, cut to 15 bytes
                    return True
            return False

        deadline = time.monotonic() + 20
        while running():
            assert time.monotonic() < deadline, "still serving"
            time.sleep(0.01)
    """
)


def run(body, tmp_path, env=None, limit=60):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(tmp_path))
    environment.update(env or {})
    argv = with_sigint_at_default([sys.executable, "-c", PRELUDE + textwrap.dedent(body)])
    return subprocess.run(
        argv, capture_output=True, text=True, timeout=limit, env=environment, cwd=tmp_path
    )


def files_holding_the_secret(root):
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, errors="replace") as f:
                    if SECRET in f.read():
                        found.append(path)
    return found


PUMP = """
    listener = socket.create_server(("127.0.0.1", 0))
    direct = _wayvane.PyOutboundConnector.from_tessal_uri("direct://")
    stream = direct.connect_tcp("127.0.0.1", listener.getsockname()[1])
    peer, _ = listener.accept()
    # A feeder outside the interpreter, so that data keeps coming while it
    # finalizes; it ends on the broken pipe once this process is gone.
    subprocess.Popen(["yes", "wayvane"], stdout=peer.fileno(), stderr=subprocess.DEVNULL)
    peer.close()
    pumping = threading.Event()

    def pump():
        while True:
            stream.read(65536)
            pumping.set()

    threading.Thread(target=pump, daemon=True).start()
    held_by_a_daemon_thread(_wayvane.PyWayvaneService.from_toml(CONFIG).start())
    assert pumping.wait(20)
    print("returning")
"""


def test_exit_while_daemon_threads_are_inside_calls(tmp_path):
    # The main thread returns while one daemon thread reads a stream that
    # data keeps arriving on and another asks a running service for its
    # status: the interpreter ends both as they take its lock back. Every
    # run exits 0 and leaves no configuration file behind.
    procs = []
    for run_index in range(20):
        directory = tmp_path / str(run_index)
        directory.mkdir()
        environment = dict(
            os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(directory)
        )
        argv = with_sigint_at_default([sys.executable, "-c", PRELUDE + textwrap.dedent(PUMP)])
        procs.append(
            subprocess.Popen(
                argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment
            )
        )
        if len(procs) % 4 == 0:  # a few at a time
            for proc in procs[-4:]:
                proc.wait(timeout=60)
    results = [(proc.wait(timeout=60), *proc.communicate()) for proc in procs]
    failed = [(code, err[-300:]) for code, out, err in results if code != 0]
    assert failed == [], failed
    assert all(out.strip() == "returning" for _, out, _ in results)
    assert files_holding_the_secret(tmp_path) == []


# Each way a program ends, with a running service whose handle a daemon
# thread holds: the script's last lines, and the exit status expected.
ENDINGS = {
    "returns": ("print('end')", 0),
    "sys-exit": ("sys.exit(3)", 3),
    "uncaught-exception": ("raise RuntimeError('boom')", 1),
    "uncaught-keyboard-interrupt": ("raise KeyboardInterrupt", -signal.SIGINT),
    # Python's own handler raises KeyboardInterrupt in the main thread; the
    # service stops too.
    "ctrl-c": ("os.kill(os.getpid(), signal.SIGINT)\ntime.sleep(30)", -signal.SIGINT),
    # The first SIGTERM stops the service, the program lives on; the second
    # ends it by the default action.
    "sigterm": (
        "os.kill(os.getpid(), signal.SIGTERM)\nstopped(handle)\n"
        "os.kill(os.getpid(), signal.SIGTERM)\ntime.sleep(30)",
        -signal.SIGTERM,
    ),
    # SIGHUP's default action, once no service listens for it.
    "sighup-after-stop": (
        "os.kill(os.getpid(), signal.SIGTERM)\nstopped(handle)\n"
        "os.kill(os.getpid(), signal.SIGHUP)\ntime.sleep(30)",
        -signal.SIGHUP,
    ),
}


@pytest.mark.parametrize("ending", ENDINGS, ids=list(ENDINGS))
def test_no_configuration_file_outlives_the_program(tmp_path, ending):
    last_lines, expected = ENDINGS[ending]
    out = run(
        f"""
        handle = _wayvane.PyWayvaneService.from_toml(CONFIG).start()
        held_by_a_daemon_thread(handle)
        files = [n for n in os.listdir(os.environ["TMPDIR"]) if n.startswith("wayvane-embed-")]
        print("files", len(files), flush=True)
{textwrap.indent(last_lines, " " * 8)}
        """,
        tmp_path,
    )
    assert out.returncode == expected, out.stdout + out.stderr
    assert out.stdout.startswith("files 1\n"), out.stdout + out.stderr
    assert files_holding_the_secret(tmp_path) == []


def test_ctrl_c_during_a_start_that_reads_its_rules_leaves_no_file(tmp_path):
    # The rules file is a FIFO with a silent writer when the service loads
    # it, so the start waits there until Ctrl-C gives it up; the start-up thread is still stuck when
    # the program ends on the uncaught KeyboardInterrupt.
    out = run(
        f"""
        with open("rules.txt", "w") as f:
            f.write("example\\\\.com\\n")
        service = _wayvane.PyWayvaneService.from_toml('rules_file = "{tmp_path}/rules.txt"\\n' + CONFIG)
        os.unlink("rules.txt")
        os.mkfifo("rules.txt")
        writer = os.open("rules.txt", os.O_RDWR)  # that never writes
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            service.start()
        finally:
            print("files", len([n for n in os.listdir(".") if n.startswith("wayvane-embed-")]),
                  flush=True)
        """,
        tmp_path,
    )
    assert out.returncode == -signal.SIGINT, out.stdout + out.stderr
    assert out.stdout.startswith("files 1\n"), out.stdout + out.stderr
    assert files_holding_the_secret(tmp_path) == []


def test_planted_names_neither_stop_a_start_nor_get_touched(tmp_path):
    # Another user who knows the process id creates the names the id and the
    # counter alone would give: a link to a file of the program's and a
    # directory. start() and reload_toml() go on under names of their own.
    out = run(
        """
        tmp = os.environ["TMPDIR"]
        with open("victim", "w") as f:
            f.write("keep")
        for n in range(4):
            os.symlink(f"{tmp}/victim", f"{tmp}/wayvane-embed-{os.getpid()}-{n}.toml")
            os.mkdir(f"{tmp}/wayvane-embed-{os.getpid()}-{n}-0.toml")
        handle = _wayvane.PyWayvaneService.from_toml(CONFIG).start()
        print("generation", handle.reload_toml(CONFIG)["generation"])
        own = [n for n in os.listdir(tmp)
               if os.path.isfile(f"{tmp}/{n}") and not os.path.islink(f"{tmp}/{n}")
               and n.startswith("wayvane-embed-")]
        print("own", len(own), oct(os.stat(f"{tmp}/{own[0]}").st_mode & 0o777))
        handle.shutdown()
        print("victim", open("victim").read())
        """,
        tmp_path,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.split("\n")[:3] == ["generation 1", "own 1 0o600", "victim keep"]
    assert files_holding_the_secret(tmp_path) == []


def test_relative_temporary_directory_survives_a_change_of_directory(tmp_path):
    # TMPDIR=spool, relative to where the program started; the program then
    # moves to another directory. A SIGHUP still reloads, and shutdown()
    # still removes the file.
    (tmp_path / "spool").mkdir()
    out = run(
        """
        import re
        handle = _wayvane.PyWayvaneService.from_toml(CONFIG).start()
        os.chdir("/")
        os.kill(os.getpid(), signal.SIGHUP)

        def count(name):
            text = handle.metrics_text()
            return int(re.search(rf"^{name}(?:_total)? (\\d+)$", text, re.M).group(1))

        deadline = time.monotonic() + 20
        while count("wayvane_reload_total") + count("wayvane_reload_failures_total") == 0:
            assert time.monotonic() < deadline, "no reload"
            time.sleep(0.01)
        print("reloads", count("wayvane_reload_total"), count("wayvane_reload_failures_total"))
        handle.shutdown()
        """,
        tmp_path,
        env={"TMPDIR": "spool"},
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.split("\n")[0] == "reloads 1 0"
    assert list((tmp_path / "spool").iterdir()) == []


def test_ctrl_c_at_any_moment_of_a_start_leaves_the_port_free(tmp_path):
    # Ctrl-C at a different moment of each start; right after it a new start
    # binds the same port. Whether Ctrl-C gave the start up, stopped the
    # service as it got ready, or came after the start, nothing of the first
    # service holds the port any more. (The embedding tests prove the
    # interrupted start with a service that is slow to stop.)
    port = free_port()
    out = run(
        f"""
        config = CONFIG.replace("127.0.0.1:0", "127.0.0.1:{port}")
        for attempt in range(15):
            timer = threading.Timer(0.003 * attempt, os.kill, (os.getpid(), signal.SIGINT))
            handle = None
            try:
                try:
                    timer.start()
                    handle = _wayvane.PyWayvaneService.from_toml(config).start()
                except _wayvane.StartupError:
                    pass  # the service saw Ctrl-C first and stopped
                time.sleep(0.5)  # KeyboardInterrupt comes here at the latest
            except KeyboardInterrupt:
                pass
            timer.join()
            if handle is not None:
                handle.shutdown()
            _wayvane.PyWayvaneService.from_toml(config).start().shutdown()
        print("ok")
        """,
        tmp_path,
        limit=240,
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.split("\n")[0] == "ok"
