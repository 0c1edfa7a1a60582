# The tessal tool functions and their read-only result classes: nothing is
# started and no traffic is sent.
import pytest

PLAIN = "socks5://127.0.0.1:1080"


def test_translate_args_and_check_args_agree(wayvane):
    args = ["-l", "socks5://u:p@127.0.0.1:1080", "-r", "http://127.0.0.1:3128"]
    result = wayvane.translate_tessal_args(args)
    checked = wayvane.check_tessal_args(tuple(args))
    assert isinstance(result, wayvane.PyTranslationResult)
    assert result.ok is True and result.unsupported == []
    assert "tessal-local-0" in result.toml
    for name in ["toml", "ok"]:
        assert getattr(checked, name) == getattr(result, name)
    for ours, theirs in [(result.warnings, checked.warnings), (result.unsupported, checked.unsupported)]:
        assert [repr(x) for x in ours] == [repr(x) for x in theirs]
    categories = [w.category for w in result.warnings]
    assert "credential-in-toml" in categories
    assert repr(result) == f"TranslationResult(warnings={len(categories)}, unsupported=0)"
    # The generated text validates into a new configuration object each call.
    first, second = result.config(), result.config()
    assert isinstance(first, wayvane.PyWayvaneConfig) and first is not second


def test_result_lists_are_new_on_every_read(wayvane):
    result = wayvane.translate_tessal_args(["-l", "socks5://u:p@127.0.0.1:1080"])
    first, second = result.warnings, result.warnings
    assert first is not second and first[0] is not second[0]
    assert (first[0].category, first[0].message) == (second[0].category, second[0].message)
    first.clear()
    assert len(result.warnings) == len(second)
    warning = second[0]
    assert repr(warning) == f"[{warning.category}] {warning.message}"


def test_unsupported_features(wayvane):
    result = wayvane.translate_tessal_args(["-l", "ssh://127.0.0.1:2222"])
    assert result.ok is False
    [feature] = result.unsupported
    assert isinstance(feature, wayvane.PyUnsupportedFeature)
    assert feature.feature == "ssh-listener"
    assert repr(feature) == f"unsupported ssh-listener: {feature.message}"


def test_results_are_read_only_and_not_constructible(wayvane):
    result = wayvane.translate_tessal_args(["-l", PLAIN])
    info = wayvane.check_tessal_uri(PLAIN)
    for obj, name in [(result, "toml"), (result, "ok"), (info, "port"), (info, "error")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)
    for cls in ["PyTranslationResult", "PyUriInfo", "PyDiagnostic", "PyReverseUriSummary"]:
        with pytest.raises(TypeError):
            getattr(wayvane, cls)()
    # Identity equality and hashing only.
    again = wayvane.check_tessal_uri(PLAIN)
    assert info != again and hash(info) != hash(again)


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "translation failed: invalid tessal arguments: no local listener specified (use -l or positional args)"),
        (["-l"], "failed to parse tessal args: "),
    ],
)
def test_translate_args_errors(wayvane, args, message):
    with pytest.raises(wayvane.UnsupportedFeatureError) as caught:
        wayvane.translate_tessal_args(args)
    assert str(caught.value).startswith(message)


def test_argument_types(wayvane):
    with pytest.raises(TypeError, match="args"):
        wayvane.translate_tessal_args(["-l", 5])
    with pytest.raises(TypeError, match="args"):
        wayvane.translate_tessal_args(5)
    with pytest.raises(TypeError):
        wayvane.translate_tessal_uri(PLAIN)
    with pytest.raises(TypeError, match="remotes"):
        wayvane.translate_tessal_uri(PLAIN, 7)
    with pytest.raises(TypeError):
        wayvane.supported_features(1)
    with pytest.raises(TypeError):
        wayvane.check_tessal_uri(uri=b"x")
    # A str is a sequence of one-character arguments.
    with pytest.raises(wayvane.UnsupportedFeatureError, match="^translation failed: "):
        wayvane.translate_tessal_args("ab")


def test_translate_uri(wayvane):
    alone = wayvane.translate_tessal_uri(PLAIN, None)
    assert alone.ok and "tessal-local-0" in alone.toml
    chained = wayvane.translate_tessal_uri(local=PLAIN, remotes=["http://127.0.0.1:3128"])
    assert "tessal-upstream-0" in chained.toml
    with pytest.raises(wayvane.UnsupportedFeatureError) as caught:
        wayvane.translate_tessal_uri(PLAIN, ["http://a:1,http://b:2"])
    assert str(caught.value) == (
        "invalid remote URI: invalid URI: semicolon and comma are not chain separators in tessal; "
        "use '__' (double underscore) to separate hops: http://a:1,http://b:2"
    )
    # The local URI is parsed before any remote item is read, and the first
    # bad chain ends the call before the later items are read.
    with pytest.raises(wayvane.UnsupportedFeatureError, match="^invalid local URI: "):
        wayvane.translate_tessal_uri("nope", [1])
    with pytest.raises(wayvane.UnsupportedFeatureError, match="^invalid remote URI: "):
        wayvane.translate_tessal_uri(PLAIN, ["http://a:1,b", 1])
    with pytest.raises(TypeError, match="remotes"):
        wayvane.translate_tessal_uri(PLAIN, ["http://a:1", 1])


@pytest.mark.parametrize(
    "uri, expected",
    [
        ("socks5+in+in://h:1", dict(scheme="socks5", inbound=True, backward_num=2, port=1)),
        ("bind://0.0.0.0:9000", dict(scheme="bind", is_reverse_listener=True, has_auth=False)),
        ("http://user:pw@h:3128?rule=x", dict(has_auth=True, has_rule=True, redacted_display="http://****:****@h:3128?rule=x")),
        ("http+tls://h:443", dict(tls=True, ssl=False, error=None)),
    ],
)
def test_check_uri(wayvane, uri, expected):
    info = wayvane.check_tessal_uri(uri)
    for name, value in expected.items():
        assert getattr(info, name) == value, name


def test_check_uri_reports_parse_errors_in_the_result(wayvane):
    info = wayvane.check_tessal_uri("127.0.0.1:1080")
    assert info.error == "invalid URI: missing scheme in URI: 127.0.0.1:1080"
    assert (info.scheme, info.host, info.redacted_display, info.port, info.backward_num) == ("", "", "", 0, 0)
    assert not any([info.tls, info.ssl, info.inbound, info.has_auth, info.has_rule, info.is_reverse_listener])
    assert repr(info) == "UriInfo(error='invalid URI: missing scheme in URI: 127.0.0.1:1080')"
    assert repr(wayvane.check_tessal_uri("http+tls://h:1")) == "UriInfo(scheme='http', host='h', port=1, tls=true)"


def test_redact_uri(wayvane):
    assert wayvane.redact_tessal_uri("socks5://u:p@h:1080") == "socks5://****:****@h:1080"
    with pytest.raises(wayvane.UnsupportedFeatureError, match="^invalid tessal URI: "):
        wayvane.redact_tessal_uri("x")


@pytest.mark.parametrize(
    "uri, role, section, tls, modifiers, has_auth",
    [
        ("http+ssl://u:p@h:1", "unknown", "unknown", True, ["+tls", "+ssl"], True),
        ("socks5+in://h:1080", "client", "reverse_clients", False, ["+in"], False),
        ("listen://0.0.0.0:9000", "server", "reverse_servers", False, [], False),
    ],
)
def test_describe_reverse_uri(wayvane, uri, role, section, tls, modifiers, has_auth):
    summary = wayvane.describe_reverse_tessal_uri(uri)
    assert (summary.role, summary.toml_section, summary.tls, summary.modifiers, summary.has_auth) == (
        role, section, tls, modifiers, has_auth)
    assert repr(summary) == (
        f"ReverseUriSummary(role={role}, target={summary.target}, toml_section={section}, "
        f"has_auth={'true' if has_auth else 'false'})")


def test_diagnostics(wayvane):
    # A lone listener translates with one warning: traffic goes direct.
    [direct] = wayvane.diagnostics_for_uri("socks5://127.0.0.1:1080")
    assert direct.code == "missing_target"
    assert direct.message == "Listener 'tessal-local-0' has no upstream; traffic will be direct"
    diagnostics = wayvane.diagnostics_for_uri("ssh://127.0.0.1:2222")
    last = diagnostics[-1]
    assert isinstance(last, wayvane.PyDiagnostic)
    assert (last.code, last.tier, last.feature_id, last.suggestion) == (
        "unsupported_protocol", "unsupported", "ssh-listener", None)
    assert repr(last) == f"[unsupported_protocol] {last.message}"
    with_warning = wayvane.diagnostics_for_uri("socks5://u:p@127.0.0.1:1080")
    assert with_warning and all(isinstance(d.code, str) for d in with_warning)


def test_explain_tessal(wayvane):
    explained = wayvane.explain_tessal_uri(PLAIN)
    assert list(explained) == [
        "listeners", "upstreams", "upstream_groups", "rules", "reverse_servers",
        "reverse_clients", "security_notes", "warnings", "unsupported", "toml", "ok",
    ]
    assert explained["ok"] is True and explained["unsupported"] == []
    assert explained["listeners"][0]["name"] == "tessal-local-0"
    by_args = wayvane.explain_tessal_args(["-l", "ssh://127.0.0.1:2222"])
    assert list(by_args) == list(explained)
    assert by_args["ok"] is False
    assert list(by_args["unsupported"][0]) == ["feature", "detail"]
    credentials = wayvane.explain_tessal_args(["-l", "socks5://u:p@127.0.0.1:1080"])
    assert list(credentials["warnings"][0]) == ["category", "message"]
    assert "listener has plaintext auth credentials in TOML" in credentials["security_notes"]


def test_supported_features(wayvane):
    first = wayvane.supported_features()
    assert first == ["http", "socks4", "socks4a", "socks5", "shadowsocks", "trojan", "redir",
                     "unix", "bind", "listen", "backward", "rebind", "direct"]
    first.append("x")
    assert len(wayvane.supported_features()) == 13
