"""Serves one configuration file until Ctrl-C or SIGTERM.

    PYTHONPATH=build/debug/src/python /usr/bin/python3 examples/serve.py examples/routing.toml

Prints every bound address (the admin endpoint's as "_admin"), then a line
for each configuration generation the service moves to: SIGHUP makes the
service reload its configuration. Ctrl-C and SIGTERM stop the service; the
program then waits for the drain (process.shutdown_grace) and exits 0.
Relative paths in the file (rules_file, TLS files) resolve against the
current directory.
"""
import sys
import time

import _wayvane


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = sys.argv[1]
    try:
        handle = _wayvane.PyWayvaneService.from_file(path).start()
    except _wayvane.WayvaneError as error:
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        return 1
    with handle:
        for name, address in sorted(handle.bound_addresses().items()):
            print(f"{name:20} {address}")
        generation = handle.status()["generation"]
        print(f"serving {path} (generation {generation}); Ctrl-C or SIGTERM stops it", flush=True)
        try:
            # SIGTERM (and Ctrl-C) stop the service itself: readiness drops.
            while (status := handle.status())["readiness"]:
                if status["generation"] != generation:
                    generation = status["generation"]
                    print(f"reloaded: generation {generation}", flush=True)
                time.sleep(0.2)
        except KeyboardInterrupt:
            pass
        print("stopping", flush=True)
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
