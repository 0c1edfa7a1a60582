"""Translates a tessal command line into this system's configuration.

    PYTHONPATH=build/debug/src/python /usr/bin/python3 examples/tessal.py \
        -l socks5://127.0.0.1:1080 -r socks5://127.0.0.1:1081 -s rr > /tmp/translated.toml

The arguments are tessal's own (without the program name). The TOML goes to
standard output; the warnings and the features that could not be carried
over go to standard error. Exit status: 0 when everything was carried over,
1 when some feature was not (the TOML is still written), 2 when the command
line cannot be translated at all.
"""
import sys

import _wayvane


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        result = _wayvane.translate_tessal_args(sys.argv[1:])
    except _wayvane.WayvaneError as error:
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        return 2
    sys.stdout.write(result.toml)
    for warning in result.warnings:
        print(f"warning [{warning.category}]: {warning.message}", file=sys.stderr)
    for feature in result.unsupported:
        print(f"unsupported [{feature.feature}]: {feature.message}", file=sys.stderr)
    return 0 if result.ok else 1


if __name__ == "__main__":
    sys.exit(main())
