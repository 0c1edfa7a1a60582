# The argument binder and converters, through the test-only module
# _wayvane_testutil; the messages are those of the interpreter's own
# built-in functions.
import inspect

import pytest


def test_binds_positional_and_keyword(testutil):
    f = testutil.take_endpoint
    assert f("h", 80) == ("h", 80, None)
    assert f(host="h", port=65535, note="n") == ("h", 65535, "n")
    assert f("h", port=0, note=None) == ("h", 0, None)
    assert str(inspect.signature(f)) == "(host, port, note=None)"
    assert f.__module__ == "_wayvane_testutil"
    assert testutil.__all__ == ["take_endpoint", "take_flags", "sleep_without_gil", "map_error"]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "take_endpoint() missing required argument 'host' (pos 1)"),
        (("h",), {}, TypeError, "take_endpoint() missing required argument 'port' (pos 2)"),
        (
            ("h", 1, "n", 4),
            {},
            TypeError,
            "take_endpoint() takes at most 3 arguments (4 given)",
        ),
        (
            ("h", 1),
            {"bogus": 1},
            TypeError,
            "'bogus' is an invalid keyword argument for take_endpoint()",
        ),
        (
            ("h", 1),
            {"host": "x"},
            TypeError,
            "argument for take_endpoint() given by name ('host') and position (1)",
        ),
        (
            (b"h", 1),
            {},
            TypeError,
            "take_endpoint() argument 'host' must be str, not bytes",
        ),
        (("h", "80"), {}, TypeError, "take_endpoint() argument 'port' must be int, not str"),
        (("h", 80.0), {}, TypeError, "take_endpoint() argument 'port' must be int, not float"),
        (
            ("h", 1, 5),
            {},
            TypeError,
            "take_endpoint() argument 'note' must be str or None, not int",
        ),
        (
            ("h", 70000),
            {},
            OverflowError,
            "take_endpoint() argument 'port' must be in the range 0-65535, not 70000",
        ),
        (
            ("h", -1),
            {},
            OverflowError,
            "take_endpoint() argument 'port' must be in the range 0-65535, not -1",
        ),
        (
            ("h", 2**70),
            {},
            OverflowError,
            f"take_endpoint() argument 'port' must be in the range 0-65535, not {2**70}",
        ),
    ],
)
def test_argument_errors(testutil, args, kwargs, error, message):
    with pytest.raises(error) as caught:
        testutil.take_endpoint(*args, **kwargs)
    assert type(caught.value) is error
    assert str(caught.value) == message


def test_integer_and_bool_converters(testutil):
    assert testutil.take_flags(True, 2**64 - 1) == {"flag": True, "count": 2**64 - 1}
    with pytest.raises(OverflowError):
        testutil.take_flags(False, 2**64)
    with pytest.raises(TypeError, match=r"argument 'flag' must be bool, not int"):
        testutil.take_flags(1, 1)
    with pytest.raises(UnicodeEncodeError):
        testutil.take_endpoint("\udc80", 1)

