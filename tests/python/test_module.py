import builtins
import importlib
import inspect
import sys

import pytest

CLASSES = [
    "PyWayvaneConfig",
    "PyWayvaneService",
    "PyWayvaneHandle",
    "PyTranslationWarning",
    "PyUnsupportedFeature",
    "PyTranslationResult",
    "PyReverseUriSummary",
    "PyUriInfo",
    "PyDiagnostic",
    "PyConnection",
    "PyOutboundConnector",
    "PyOutboundStream",
]
FUNCTIONS = {
    "translate_tessal_args": "(args)",
    "translate_tessal_uri": "(local, remotes)",
    "check_tessal_args": "(args)",
    "describe_reverse_tessal_uri": "(uri)",
    "check_tessal_uri": "(uri)",
    "redact_tessal_uri": "(uri)",
    "diagnostics_for_uri": "(uri)",
    "supported_features": "()",
    "explain_config_toml": "(toml_str)",
    "explain_tessal_args": "(args)",
    "explain_tessal_uri": "(uri)",
    "route_explain": "(toml_str, target)",
    "test_upstream_connect": "(uri, timeout_secs)",
}
EXCEPTIONS = [
    "WayvaneError",
    "ConfigError",
    "StartupError",
    "ReloadError",
    "ShutdownError",
    "UnsupportedFeatureError",
    "InternalError",
    "ConnectionError",
    "ConnectionClosedError",
    "TimeoutError",
    "DnsError",
    "AuthError",
    "TlsError",
    "LoopMismatchError",
    "ConnectionCancelledError",
    "UseAfterCloseError",
    "UdpAssociationError",
    "UnsupportedCompositionError",
]


def test_module_attributes(wayvane):
    assert wayvane.__version__ == "1.0.1"
    assert wayvane.__doc__ == ""
    assert wayvane.__all__ == CLASSES + list(FUNCTIONS) + EXCEPTIONS + ["__version__"]
    for name in wayvane.__all__:
        assert hasattr(wayvane, name)


def test_exception_tree(wayvane):
    base = wayvane.WayvaneError
    assert base.__bases__ == (Exception,)
    for name in EXCEPTIONS[1:]:
        cls = getattr(wayvane, name)
        assert cls.__bases__ == (base,), name
        assert cls.__module__ == "_wayvane"
        assert cls.__name__ == name
        assert cls.__doc__ is None
        with pytest.raises(base) as caught:
            raise cls("boom")
        assert str(caught.value) == "boom"
    # The module's own classes are not the built-in ones and are not caught
    # by handlers for them.
    for name in ["ConnectionError", "TimeoutError"]:
        ours = getattr(wayvane, name)
        assert ours is not getattr(builtins, name)
        assert not issubclass(ours, getattr(builtins, name))
        with pytest.raises(ours):
            try:
                raise ours("x")
            except getattr(builtins, name):
                pytest.fail("caught by the built-in class")


def test_reimport_reuses_process_wide_classes(wayvane):
    before = {name: getattr(wayvane, name) for name in CLASSES + EXCEPTIONS}
    del sys.modules["_wayvane"]
    try:
        again = importlib.import_module("_wayvane")
        assert again is not wayvane
        assert again.__all__ == wayvane.__all__
        for name, value in before.items():
            assert getattr(again, name) is value, name
    finally:
        sys.modules["_wayvane"] = wayvane


@pytest.mark.parametrize(
    "owner, name, expected",
    [
        ("PyWayvaneConfig", "from_toml", "(toml_str)"),
        ("PyWayvaneConfig", "from_file", "(path)"),
        ("PyWayvaneConfig", "redacted_toml", "(self, /)"),
        ("PyWayvaneService", "from_toml", "(toml_str)"),
        ("PyWayvaneService", "from_file", "(path)"),
        ("PyWayvaneService", "start", "(self, /)"),
        ("PyWayvaneHandle", "status", "(self, /)"),
        ("PyWayvaneHandle", "bound_addresses", "(self, /)"),
        ("PyWayvaneHandle", "metrics_text", "(self, /)"),
        ("PyWayvaneHandle", "reload_toml", "(self, /, toml_str)"),
        ("PyWayvaneHandle", "shutdown", "(self, /)"),
        ("PyWayvaneHandle", "__enter__", "(self, /)"),
        ("PyWayvaneHandle", "__exit__", "(self, /, _exc_type, _exc_value, _traceback)"),
        ("PyTranslationResult", "config", "(self, /)"),
        ("PyConnection", "close", "(self, /)"),
        ("PyConnection", "wait_closed", "(self, /)"),
        ("PyConnection", "__enter__", "(self, /)"),
        ("PyConnection", "__exit__", "(self, /, _exc_type, _exc_value, _traceback)"),
        ("PyConnection", "__del__", "(self, /)"),
        ("PyConnection", "connection_stats", "()"),
        ("PyConnection", "reset_connection_stats", "()"),
    ],
)
def test_method_signatures(wayvane, owner, name, expected):
    method = getattr(getattr(wayvane, owner), name)
    assert str(inspect.signature(method)) == expected
    # The docstring holds nothing but the text signature.
    assert not method.__doc__


@pytest.mark.parametrize("name, expected", FUNCTIONS.items())
def test_function_signatures(wayvane, name, expected):
    function = getattr(wayvane, name)
    assert str(inspect.signature(function)) == expected
    assert function.__module__ == "_wayvane"
    assert function.__name__ == name
    assert not function.__doc__


def test_class_signatures_and_construction(wayvane):
    assert str(inspect.signature(wayvane.PyWayvaneService)) == "(config)"
    assert str(inspect.signature(wayvane.PyConnection)) == "(uris, /, *args)"
    for name in CLASSES:
        cls = getattr(wayvane, name)
        inspect.signature(cls)
        assert cls.__module__ == "_wayvane"
        assert cls.__qualname__ == name
        with pytest.raises(TypeError):

            class Sub(cls):  # noqa: F811 - the classes are final
                pass

    assert wayvane.PyWayvaneConfig.__doc__ is None
    assert wayvane.PyWayvaneHandle.__doc__ is None
    for name in CLASSES[3:9] + ["PyWayvaneConfig", "PyWayvaneHandle"]:
        with pytest.raises(TypeError):
            getattr(wayvane, name)()


def test_service_constructor_arguments(wayvane):
    with pytest.raises(TypeError, match=r"argument 'config' must be PyWayvaneConfig, not int"):
        wayvane.PyWayvaneService(42)
    with pytest.raises(TypeError, match=r"missing required argument 'config'"):
        wayvane.PyWayvaneService()
    config = wayvane.PyWayvaneConfig.from_toml("")
    with pytest.raises(TypeError, match=r"^PyWayvaneService\(\) takes at most 1 argument \(2 given\)$"):
        wayvane.PyWayvaneService(config, config)
    assert isinstance(wayvane.PyWayvaneService(config=config), wayvane.PyWayvaneService)


@pytest.mark.parametrize(
    "kind, name, message",
    [
        (0, "ConfigError", "config error: x"),
        (1, "InternalError", "runtime error: x"),
        (2, "StartupError", "startup error: x"),
        (3, "ReloadError", "reload error: x"),
        (4, "ShutdownError", "shutdown error: x"),
        (5, "UnsupportedFeatureError", "unsupported feature: feature: x"),
        (6, "InternalError", "internal error: x"),
    ],
)
def test_map_error(testutil, kind, name, message):
    # The test module carries its own copies of the classes, so they are
    # compared by name.
    error = testutil.map_error(kind, "x")
    assert type(error).__name__ == name
    assert type(error).__module__ == "_wayvane"
    assert [base.__name__ for base in type(error).__mro__[1:3]] == ["WayvaneError", "Exception"]
    assert error.args == (message,)
