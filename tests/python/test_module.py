import builtins
import os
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
    doc = wayvane.__doc__
    assert doc.startswith("An outbound proxy service that runs inside this Python process.")
    for name in ("PyWayvaneService", "PyOutboundConnector", "WayvaneError", "ConfigError"):
        assert name in doc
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


@pytest.mark.parametrize("name, expected", FUNCTIONS.items())
def test_function_signatures(wayvane, name, expected):
    function = getattr(wayvane, name)
    assert str(inspect.signature(function)) == expected
    assert function.__module__ == "_wayvane"
    assert function.__name__ == name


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


def public_members(owner):
    """What help() shows of a class of the module: its own methods, static
    methods and attributes (not what the interpreter adds, such as __repr__'s
    wrapper)."""
    for name, member in vars(owner).items():
        if name in ("__doc__", "__module__", "__new__", "__dict__", "__weakref__"):
            continue
        if type(member).__name__ in ("wrapper_descriptor", "member_descriptor"):
            continue
        yield name, member


def test_everything_public_has_a_docstring(wayvane):
    # help(_wayvane) is the reference: every class, function, exception,
    # method and attribute says what it does (more than its signature).
    undocumented = []
    for name in wayvane.__all__[:-1]:
        value = getattr(wayvane, name)
        if not (value.__doc__ or "").strip():
            undocumented.append(name)
        if isinstance(value, type) and not issubclass(value, BaseException):
            for member_name, member in public_members(value):
                if isinstance(member, staticmethod):
                    member = member.__func__
                if not (member.__doc__ or "").strip():
                    undocumented.append(f"{name}.{member_name}")
    assert undocumented == []
    # The text signatures are still there for inspect and help().
    assert wayvane.PyOutboundStream.read.__text_signature__ == "($self, n)"
    assert str(inspect.signature(wayvane.PyWayvaneService)) == "(config)"
    assert wayvane.PyWayvaneService.__doc__.startswith("A proxy service")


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


# One entry point of every class, and a module function, made to fail with a
# C++ exception through the test hook (armed when WAYVANE_TEST_FAULT is set at
# import): each call raises the Python exception that fits, and the object
# keeps working once the fault is gone. Runs in a child of its own, as the
# hook is read at import.
FAULT_SCRIPT = r'''
import os, socket, _wayvane as w

listener = socket.create_server(("127.0.0.1", 0))
port = listener.getsockname()[1]
config = w.PyWayvaneConfig.from_toml('[[listeners]]\nname = "s"\nbind = "127.0.0.1:0"\nprotocols = ["socks5"]\n')
handle = w.PyWayvaneService(config).start()
result = w.translate_tessal_uri("socks5://u:p@127.0.0.1:0", None)
warning = result.warnings[0]
result_with_feature = w.translate_tessal_uri("ssh://127.0.0.1:22", None)
feature = result_with_feature.unsupported[0]
connector = w.PyOutboundConnector.from_tessal_uri("direct://")
stream = connector.connect_tcp("127.0.0.1", port)
peer, _ = listener.accept()
peer.sendall(b"abcd")

calls = {
    "PyWayvaneConfig.redacted_toml": lambda: config.redacted_toml(),
    "PyWayvaneService.__new__": lambda: w.PyWayvaneService(config),
    "PyWayvaneHandle.status": lambda: handle.status(),
    "PyTranslationWarning.category": lambda: warning.category,
    "PyUnsupportedFeature.__repr__": lambda: repr(feature),
    "PyTranslationResult.config": lambda: result.config(),
    "PyReverseUriSummary.role": lambda: w.describe_reverse_tessal_uri("bind://0.0.0.0:1").role,
    "PyUriInfo.__repr__": lambda: repr(w.check_tessal_uri("socks5://h:1")),
    "PyDiagnostic.message": lambda: w.diagnostics_for_uri("ssh://127.0.0.1:22")[0].message,
    "PyConnection.connection_stats": lambda: w.PyConnection.connection_stats(),
    "PyOutboundConnector.preview_connect": lambda: connector.preview_connect("h", 1),
    "PyOutboundStream.read": lambda: stream.read(2),
    "route_explain": lambda: w.route_explain("", "h:1"),
}
for entry, call in calls.items():
    for kind, expected in [("", w.InternalError), (":memory", MemoryError)]:
        os.environ["WAYVANE_TEST_FAULT"] = entry + kind
        try:
            call()
            print(entry, kind, "no exception")
        except expected as error:
            if expected is w.InternalError and str(error) != "internal error: injected fault":
                print(entry, kind, "text", error)
        except BaseException as error:
            print(entry, kind, "raised", type(error).__name__, error)
    os.environ["WAYVANE_TEST_FAULT"] = ""
    call()
print("stream", stream.read(4))
stream.close()
handle.shutdown()
print("done")
'''


def test_cpp_exceptions_become_python_exceptions():
    import subprocess

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), WAYVANE_TEST_FAULT="")
    out = subprocess.run(
        [sys.executable, "-c", FAULT_SCRIPT], capture_output=True, text=True, timeout=120, env=env
    )
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.split("\n") == ["stream b'cd'", "done", ""], out.stdout + out.stderr
