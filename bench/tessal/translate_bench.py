"""Translating a tessal command line with many long block patterns, then
validating and compiling the generated configuration (`result.config()`),
as a Python program does it. Goal: 10,000 patterns of 4,000 bytes in under
5 s for both steps together.

Each shape runs in a fresh interpreter (pinned to one CPU when `taskset`
exists), so that one run's heap does not shape the next:

    cmake --preset release && cmake --build --preset release --target _wayvane
    flock /tmp/peerbench.lock /usr/bin/python3 bench/tessal/translate_bench.py \
        build/release/src/python [patterns] [bytes] [shape,...]

Shapes of pattern (each pattern distinct; the first two by default):
  literal  a run of one letter and the pattern's number: the longest
           program per byte for the regex engine
  hosts    an alternation of host names ("ads7\\.example12\\.com|..."): what
           a long block list entry looks like
  classes  the same alternation with a class and a repeat in each name
           ("ads[0-9]+\\.example12\\.com|..."): a long pattern that only the
           regex engine can match, compiled by it
"""
import os
import resource
import shutil
import subprocess
import sys
import time

GOAL_S = 5.0
SHAPES = ("literal", "hosts")


def pattern(shape: str, index: int, size: int) -> str:
    if shape == "literal":
        tag = f"{index:06d}"
        return "x" * (size - len(tag)) + tag
    names = []
    length = 0
    n = 0
    while True:
        if shape == "classes":
            name = f"ads{n}[0-9]+\\.example{index}\\.com"
        else:
            name = f"ads{n}\\.example{index}\\.com"
        if length + len(name) + 1 > size:
            break
        names.append(name)
        length += len(name) + 1
        n += 1
    return "|".join(names)


def child(shape: str, count: int, size: int) -> None:
    import _wayvane

    args = ["-l", "socks5://127.0.0.1:1080"]
    for i in range(count):
        args += ["-b", pattern(shape, i, size)]
    t0 = time.perf_counter()
    result = _wayvane.translate_tessal_args(args)
    t1 = time.perf_counter()
    result.config()
    t2 = time.perf_counter()
    rules = result.toml.count('reject = "blocked"')
    assert rules == count and result.ok, (rules, [u.message for u in result.unsupported][:3])
    peak_mib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"{t1 - t0:.2f} {t2 - t1:.2f} {peak_mib:.0f}")


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        return 0
    module_dir = sys.argv[1] if len(sys.argv) > 1 else "build/release/src/python"
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 4000
    shapes = sys.argv[4].split(",") if len(sys.argv) > 4 else SHAPES
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
    pin = ["taskset", "-c", "1"] if shutil.which("taskset") else []
    print(f"{count} patterns of {size} bytes; seconds; peak RSS of the interpreter")
    print(f"{'shape':<8} {'translate':>9} {'config()':>9} {'total':>7} {'peak MiB':>9}  goal {GOAL_S:.0f} s")
    for shape in shapes:
        out = subprocess.run(
            [*pin, sys.executable, __file__, "--child", shape, str(count), str(size)],
            env=env, capture_output=True, text=True, check=True,
        ).stdout.split()
        translate, config, peak = float(out[0]), float(out[1]), float(out[2])
        total = translate + config
        verdict = "ok" if total < GOAL_S else "OVER"
        print(f"{shape:<8} {translate:9.2f} {config:9.2f} {total:7.2f} {peak:9.0f}  {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
