#!/usr/bin/python3
"""Differential test of the TOML reader against Python's tomllib.

Mutates a set of seed documents (the conformance corpus' valid documents when
installed, plus a few configuration documents), parses every mutant with both
readers and requires them to agree on accept/reject and, when both accept, on
every value. Usage: tomllib_differential.py PATH_TO_wayvane_config_dump
"""

import datetime
import json
import math
import os
import random
import subprocess
import sys
import tempfile
import tomllib

CORPUS = "/usr/share/gocode/src/github.com/BurntSushi/toml/internal/toml-test/tests/valid"
MUTANTS_PER_SEED = 30
SEED = 20240611

CONFIG_SEEDS = [
    b"""version = 1
[process]
log_level = "info"
shutdown_grace = "30s"
[[listeners]]
name = "main"
bind = "127.0.0.1:1080"
protocols = ["socks5", "http"]
connection_limit = 100
[listeners.auth]
type = "password"
username = "u"
password = 'p'
[listeners.udp]
enabled = true
max_datagram_size = 65535
[[rules]]
id = "r1"
match = { all = [ { host_suffix = ".example" }, { not = { destination_port = 443 } } ] }
direct = true
[routing]
default = "reject"
""",
    b"""a.b.c = 1
a.b.d = 0x1F
a.e = [1, 2.5, -0.0, 1e3, inf, nan, "s", 'l', \"\"\"m
l\"\"\", '''x''']
t = 1979-05-27T07:32:00Z
ld = 1979-05-27
lt = 07:32:00.999
[x.y]
z = { p = true, q = false }
[[arr]]
k = +17
[[arr]]
k = -1_000
""",
]

MUTATION_BYTES = b"[]{}=,.\"'\n#\\ 019az_:+-eE\t\r"


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        op = rng.randrange(5)
        if op == 0 and data:
            del data[rng.randrange(len(data))]
        elif op == 1:
            data.insert(rng.randrange(len(data) + 1), rng.choice(MUTATION_BYTES))
        elif op == 2 and data:
            data[rng.randrange(len(data))] = rng.choice(MUTATION_BYTES)
        else:
            lines = bytes(data).split(b"\n")
            if len(lines) > 1:
                i, j = rng.randrange(len(lines)), rng.randrange(len(lines))
                if op == 3:
                    lines.insert(j, lines[i])
                else:
                    lines[i], lines[j] = lines[j], lines[i]
                data = bytearray(b"\n".join(lines))
    return bytes(data)


def fits_int64(value):
    """tomllib keeps integers of any size; TOML 1.0 refuses those beyond 64 bits."""
    if isinstance(value, dict):
        return all(fits_int64(v) for v in value.values())
    if isinstance(value, list):
        return all(fits_int64(v) for v in value)
    if isinstance(value, int) and not isinstance(value, bool):
        return -2**63 <= value < 2**63
    return True


def tag(value):
    """The tagged form of a tomllib value."""
    if isinstance(value, dict):
        return {k: tag(v) for k, v in value.items()}
    if isinstance(value, list):
        return [tag(v) for v in value]
    if isinstance(value, bool):
        return {"type": "bool", "value": "true" if value else "false"}
    if isinstance(value, int):
        return {"type": "integer", "value": str(value)}
    if isinstance(value, float):
        return {"type": "float", "value": value}
    if isinstance(value, str):
        return {"type": "string", "value": value}
    if isinstance(value, datetime.datetime):
        kind = "datetime" if value.tzinfo is not None else "datetime-local"
        return {"type": kind, "value": value}
    if isinstance(value, datetime.date):
        return {"type": "date-local", "value": value}
    if isinstance(value, datetime.time):
        return {"type": "time-local", "value": value}
    raise TypeError(type(value))


def same(ours, theirs, where):
    if isinstance(theirs, dict) and set(theirs) == {"type", "value"} and isinstance(theirs["type"], str) \
            and not isinstance(theirs["value"], (dict, list)):
        if not isinstance(ours, dict) or ours.get("type") != theirs["type"]:
            return f"{where}: {ours!r} vs {theirs!r}"
        kind, value = theirs["type"], theirs["value"]
        if kind == "float":
            got = float(ours["value"])
            if math.isnan(value) and math.isnan(got):
                return None
            return None if got == value else f"{where}: {got!r} vs {value!r}"
        if kind in ("datetime", "datetime-local", "date-local", "time-local"):
            parsed = tomllib.loads("v = " + ours["value"])["v"]
            return None if parsed == value else f"{where}: {ours['value']} vs {value}"
        return None if ours["value"] == value else f"{where}: {ours['value']!r} vs {value!r}"
    if isinstance(theirs, dict):
        if not isinstance(ours, dict) or list(ours) != list(theirs):
            return f"{where}: keys {list(ours) if isinstance(ours, dict) else ours!r} vs {list(theirs)}"
        for key in theirs:
            diff = same(ours[key], theirs[key], f"{where}.{key}")
            if diff:
                return diff
        return None
    if isinstance(theirs, list):
        if not isinstance(ours, list) or len(ours) != len(theirs):
            return f"{where}: array differs"
        for i, (a, b) in enumerate(zip(ours, theirs)):
            diff = same(a, b, f"{where}[{i}]")
            if diff:
                return diff
        return None
    return f"{where}: unexpected {theirs!r}"


def seeds():
    out = list(CONFIG_SEEDS)
    if os.path.isdir(CORPUS):
        for root, _, files in sorted(os.walk(CORPUS)):
            for name in sorted(files):
                # TOML 1.1's \e escape is not TOML 1.0.
                if name.endswith(".toml") and name != "escape-esc.toml":
                    with open(os.path.join(root, name), "rb") as f:
                        out.append(f.read())
    return out


def main():
    tool = sys.argv[1]
    rng = random.Random(SEED)
    documents = []
    for seed in seeds():
        documents.append(seed)
        documents.extend(mutate(rng, seed) for _ in range(MUTANTS_PER_SEED))

    failures = []
    accepted = 0
    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        for i, doc in enumerate(documents):
            path = os.path.join(tmp, f"{i}.toml")
            with open(path, "wb") as f:
                f.write(doc)
            paths.append(path)
        lines = []
        for start in range(0, len(paths), 500):
            result = subprocess.run([tool, "--toml-json", *paths[start:start + 500]],
                                    capture_output=True, check=True, timeout=240)
            lines.extend(result.stdout.decode().splitlines())
        assert len(lines) == len(documents), (len(lines), len(documents))

        for doc, line in zip(documents, lines):
            ours = json.loads(line)
            try:
                parsed = tomllib.loads(doc.decode("utf-8"))
                theirs = tag(parsed) if fits_int64(parsed) else None
            except (tomllib.TOMLDecodeError, UnicodeDecodeError, ValueError):
                theirs = None
            if theirs is None:
                if "ok" in ours:
                    failures.append((doc, "accepted; tomllib refuses"))
                continue
            if "error" in ours:
                failures.append((doc, "refused; tomllib accepts:\n" + ours["error"]))
                continue
            accepted += 1
            diff = same(ours["ok"], theirs, "")
            if diff:
                failures.append((doc, diff))

    for doc, why in failures[:20]:
        print("----", why)
        print(doc.decode("utf-8", "replace"))
    passed = len(documents) - len(failures)
    print(f"{len(documents)} documents, {accepted} accepted by both")
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
