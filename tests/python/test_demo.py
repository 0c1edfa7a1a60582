# The demo program of examples/: it starts its service from demo.toml, prints
# curl commands that work as printed (through both proxies, and the one the
# demo's rule refuses), and stops cleanly on Ctrl-C.
import os
import pathlib
import shlex
import signal
import subprocess
import sys

from conftest import with_sigint_at_default

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"


def test_demo_configuration_is_valid(wayvane):
    wayvane.PyWayvaneConfig.from_file(str(EXAMPLES / "demo.toml"))


def test_demo_serves_until_ctrl_c(run_curl):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    demo = subprocess.Popen(
        with_sigint_at_default([sys.executable, str(EXAMPLES / "demo.py")]),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        lines = []
        for line in demo.stdout:
            lines.append(line)
            if line.startswith("Ctrl-C stops"):
                break
        commands = [line.strip() for line in lines if line.lstrip().startswith("curl ")]
        assert len(commands) == 3, "".join(lines)
        for command in commands:
            argv, _, note = command.partition("#")
            assert argv.startswith("curl ")
            out = run_curl(*shlex.split(argv)[1:], "-w", "%{http_code}")
            if "refused" in note:
                assert out.stdout.endswith("403"), (command, out)
            else:
                assert out.returncode == 0, (command, out.stderr)
                assert out.stdout == "hello through wayvane\n200", command
        demo.send_signal(signal.SIGINT)
        rest, errors = demo.communicate(timeout=60)
    finally:
        if demo.poll() is None:
            # A failed check: stop it the way a user would, so it removes
            # its temporary file, before resorting to SIGKILL.
            demo.send_signal(signal.SIGINT)
            try:
                demo.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                demo.kill()
                demo.wait()
    assert demo.returncode == 0, errors
    assert rest.strip().endswith("stopped")
