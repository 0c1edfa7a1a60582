/*
 * Parses tessal command lines and URIs, translates them into this system's configuration and hands
 * the outcome to Python through read-only value classes. Each Python-facing function binds its
 * arguments with a static ArgBinder, parses the text with tessal_compat, runs the translation with
 * the GIL released, and wraps the TranslationOutput or parsed URI in an instance allocated from
 * one of the TypeCells. Each value class is built by a macro from a State struct, a getset table
 * and a method table, and its getters build a new Python object from a State field on every read.
 * Failures return null with a Python exception set, mostly UnsupportedFeatureError, whose text is
 * a message template filled with the compat error's text.
 */
#include "tessal_tools.h"

#include <fmt/format.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "entry.h"
#include "errors.h"
#include "explain.h"
#include "instance.h"
#include "service_classes.h"
#include "text_sequence.h"
#include "wayvane/embed/config.h"
#include "wayvane/tessal_compat/args.h"
#include "wayvane/tessal_compat/diagnostics.h"
#include "wayvane/tessal_compat/translate.h"
#include "wayvane/tessal_compat/uri.h"

namespace wayvane::python {

namespace tc = tessal_compat;

namespace {

// ---- read-only value classes ----------------------------------------------------------
//
// Every attribute read builds a new Python object from the held value.

template <class T>
Ref value_to_py(const T& value) {
  // bool must be tested before the integral branch because bool is itself an integral type; in the
  // other order a true field would come out as the int 1 instead of True.
  if constexpr (std::is_same_v<T, bool>) {
    return to_py_bool(value);
  } else if constexpr (std::is_integral_v<T>) {
    return to_py_int(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return to_py(value);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // An empty optional maps to None, so an unset field reads as None rather than as an empty
    // string.
    return value ? to_py(*value) : Ref::borrow(Py_None);
  } else {
    // Any other field type stops compilation here, so a State that gains a field of a new type
    // needs a branch in this chain before it can be exposed with member.
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    ListBuilder list;
    for (const std::string& item : value) list.append(to_py(item));
    return list.finish();
  }
}

// MemberOf recovers the owning class from a pointer-to-member type:
// decltype(&WarningState::message) is std::string WarningState::*, so its type is WarningState.
template <class Pointer>
struct MemberOf;
template <class State, class T>
struct MemberOf<T State::*> {
  using type = State;
};

// Taking the member pointer as a template argument gives every attribute its own function with the
// plain getter signature that PyGetSetDef needs; the closure pointer goes unused. The returned
// object is a new reference handed over by release.
template <auto Member>
PyObject* get_member(PyObject* self, void*) {
  using State = typename MemberOf<decltype(Member)>::type;
  return value_to_py(state_of<State>(self).*Member).release();
}

// A read-only attribute holding a field of the state.
template <EntryName name, auto Member>
PyGetSetDef member(const char* doc) {
  // Pairs the qualified attribute name with the generated getter; no setter is produced, so every
  // attribute made this way is read-only.
  return getter<name, get_member<Member>>(doc);
}

// Reprs spell booleans in lowercase, as the describe functions show them, rather than as Python's
// True and False.
const char* flag(bool value) { return value ? "true" : "false"; }

template <class State>
PyObject* repr_of(PyObject* self) {
  // The describe overloads are declared after this template; they are found at instantiation by
  // argument-dependent lookup, so each must sit in the same namespace as its State struct.
  return to_py(describe(state_of<State>(self))).release();
}

// Builds the type spec of a class that Python cannot construct; `getset` and
// `methods` end with a zeroed entry.
#define WAYVANE_VALUE_CLASS(cell, State, Name, doc, getset, methods)                 \
  PyType_Slot cell##_slots[] = {                                                     \
      {Py_tp_doc, const_cast<char*>(doc)},                                           \
      {Py_tp_dealloc, slot<#Name ".__dealloc__", dealloc<State>>()},                 \
      {Py_tp_repr, slot<#Name ".__repr__", repr_of<State>>()},                       \
      {Py_tp_getset, getset},                                                        \
      {Py_tp_methods, methods},                                                      \
      {0, nullptr},                                                                  \
  };                                                                                 \
  PyType_Spec cell##_spec = {"_wayvane." #Name, sizeof(Instance<State>), 0,          \
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, \
                             cell##_slots};                                          \
  TypeCell cell(&cell##_spec);

// A method table holding only the terminating zeroed entry, shared by every value class that has
// no methods.
PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// -- PyTranslationWarning, PyUnsupportedFeature

struct WarningState {
  // Filled from CompatWarning.code when result_warnings builds the object.
  std::string category;
  std::string message;
};
// With category "credential-in-toml" and message "token kept" the repr reads "[credential-in-toml]
// token kept".
std::string describe(const WarningState& state) {
  return fmt::format("[{}] {}", state.category, state.message);
}
// The zeroed last entry ends the table; the type machinery reads entries until it meets it.
PyGetSetDef warning_getset[] = {
    member<"PyTranslationWarning.category", &WarningState::category>(
        R"(The warning's code, such as "credential-in-toml".)"),
    member<"PyTranslationWarning.message", &WarningState::message>("What the warning says."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Defines warning_cell; the class disallows instantiation, so its objects come only from allocate
// calls in this file.
WAYVANE_VALUE_CLASS(warning_cell, WarningState, PyTranslationWarning,
                    R"(One warning of a translation (PyTranslationResult.warnings): something
carried over with a caveat. Read-only; repr "[<category>] <message>".)",
                    warning_getset, no_methods)

struct FeatureState {
  // Filled from UnsupportedFeature.code.
  std::string feature;
  std::string message;
};
std::string describe(const FeatureState& state) {
  return fmt::format("unsupported {}: {}", state.feature, state.message);
}
PyGetSetDef feature_getset[] = {
    member<"PyUnsupportedFeature.feature", &FeatureState::feature>(
        R"(The feature's code, such as "ssh-listener".)"),
    member<"PyUnsupportedFeature.message", &FeatureState::message>("Why the feature was left out."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
WAYVANE_VALUE_CLASS(feature_cell, FeatureState, PyUnsupportedFeature,
                    R"(One feature a translation could not carry over and left out
(PyTranslationResult.unsupported). Read-only; repr "unsupported
<feature>: <message>".)",
                    feature_getset, no_methods)

// -- PyTranslationResult

struct ResultState {
  // The whole translation output is kept, and every getter derives its value from it on each read.
  tc::TranslationOutput output;
};
std::string describe(const ResultState& state) {
  // The repr shows only the two counts, so the generated text, which can hold credentials in
  // plain, never appears in a repr.
  return fmt::format("TranslationResult(warnings={}, unsupported={})", state.output.warnings.size(),
                     state.output.unsupported.size());
}

// Each read converts the stored text into a new str.
PyObject* result_toml(PyObject* self, void*) {
  return to_py(state_of<ResultState>(self).output.toml).release();
}

// Every read builds a fresh list of fresh warning objects that copy code and message, so two reads
// give distinct lists and changing one leaves the result untouched.
PyObject* result_warnings(PyObject* self, void*) {
  ListBuilder list;
  for (const tc::CompatWarning& warning : state_of<ResultState>(self).output.warnings) {
    list.append(allocate(warning_cell, WarningState{warning.code, warning.message}));
  }
  return list.finish().release();
}

// Same pattern as result_warnings, with each UnsupportedFeature copied into a new
// PyUnsupportedFeature.
PyObject* result_unsupported(PyObject* self, void*) {
  ListBuilder list;
  for (const tc::UnsupportedFeature& feature : state_of<ResultState>(self).output.unsupported) {
    list.append(allocate(feature_cell, FeatureState{feature.code, feature.message}));
  }
  return list.finish().release();
}

// Delegates to the output's complete(), so ok follows whatever rule that method applies.
PyObject* result_ok(PyObject* self, void*) {
  return to_py_bool(state_of<ResultState>(self).output.complete()).release();
}

// The configuration object of the generated text, whatever `ok` says.
PyObject* result_config(PyObject* self, PyObject*) {
  // The text is read by reference; the caller holds self for the whole call and the class has no
  // setters, so the string stays valid while the GIL is released.
  const std::string& toml = state_of<ResultState>(self).output.toml;
  // The lambda touches only C++ data, which is why it may run without the GIL; the text is parsed
  // and checked on every call, and nothing is cached.
  auto config = without_gil([&] { return embed::WayvaneConfig::from_toml_str(toml); });
  // raise_error turns the configuration error into the Python exception, which the docstring below
  // names as ConfigError.
  if (!config) return raise_error(config.error());
  return make_config_object(std::move(*config)).release();
}

// All attributes here are computed getters rather than member fields, since they read into the
// nested output.
PyGetSetDef result_getset[] = {
    getter<"PyTranslationResult.toml", result_toml>(
        "The generated configuration text (credentials appear in it in plain)."),
    getter<"PyTranslationResult.warnings", result_warnings>(
        "A new list of PyTranslationWarning, in the order they arose."),
    getter<"PyTranslationResult.unsupported", result_unsupported>(
        "A new list of PyUnsupportedFeature: what was left out."),
    getter<"PyTranslationResult.ok", result_ok>(
        "True when nothing was left out (warnings do not count)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// config takes no arguments (METH_NOARGS) and is the only method among the value classes.
PyMethodDef result_methods[] = {
    method<"PyTranslationResult.config", result_config>(METH_NOARGS, R"(config($self)
--

The generated text as a checked configuration, whatever ok says.

Returns a new PyWayvaneConfig. Raises ConfigError "config error: ..."
when the text does not validate or compile.)"),
    {nullptr, nullptr, 0, nullptr},
};
// The raw-string delimiter ~( is needed because the docstring contains )".
WAYVANE_VALUE_CLASS(result_cell, ResultState, PyTranslationResult,
                    R"~(A translation of tessal input into this system's configuration, as the
translate and check functions return it. Read-only; repr
"TranslationResult(warnings=<count>, unsupported=<count>)".)~",
                    result_getset, result_methods)

// -- PyReverseUriSummary

struct SummaryState {
  // Set by describe_reverse_tessal_uri together with toml_section, from the same branch.
  std::string role;
  std::string scheme;
  std::string target;
  bool has_auth = false;
  std::string toml_section;
  bool tls = false;
  std::vector<std::string> modifiers;
};
// The repr leaves out scheme, tls and modifiers; has_auth uses the lowercase flag spelling.
std::string describe(const SummaryState& state) {
  return fmt::format("ReverseUriSummary(role={}, target={}, toml_section={}, has_auth={})",
                     state.role, state.target, state.toml_section, flag(state.has_auth));
}
PyGetSetDef summary_getset[] = {
    member<"PyReverseUriSummary.role", &SummaryState::role>(
        R"("server" (a reverse-listener scheme), "client" (a URI with "+in") or
"unknown".)"),
    member<"PyReverseUriSummary.scheme", &SummaryState::scheme>(
        "The scheme without its modifiers."),
    member<"PyReverseUriSummary.target", &SummaryState::target>(
        "The URI rendered without its secrets."),
    member<"PyReverseUriSummary.has_auth", &SummaryState::has_auth>(
        "Whether the URI carries user information."),
    member<"PyReverseUriSummary.toml_section", &SummaryState::toml_section>(
        R"("reverse_servers", "reverse_clients" or "unknown".)"),
    member<"PyReverseUriSummary.tls", &SummaryState::tls>(R"(Whether "+tls" or "+ssl" is set.)"),
    member<"PyReverseUriSummary.modifiers", &SummaryState::modifiers>(
        R"(A new list of "+tls", "+ssl" and one "+in" per "+in" modifier.)"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
WAYVANE_VALUE_CLASS(summary_cell, SummaryState, PyReverseUriSummary,
                    R"(How one tessal URI maps onto a reverse tunnel, as
describe_reverse_tessal_uri returns it. Read-only.)",
                    summary_getset, no_methods)

// -- PyUriInfo

struct UriInfoState {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  bool ssl = false;
  bool inbound = false;
  // Counts the "+in" modifiers; describe_reverse_tessal_uri repeats "+in" this many times.
  std::uint32_t backward_num = 0;
  bool has_auth = false;
  bool has_rule = false;
  bool is_reverse_listener = false;
  std::string redacted_display;
  std::optional<std::string> error;
};
std::string describe(const UriInfoState& state) {
  // A failed parse shows only the error, for example UriInfo(error='...'); otherwise scheme, host,
  // port and tls are shown.
  if (state.error) return fmt::format("UriInfo(error='{}')", *state.error);
  return fmt::format("UriInfo(scheme='{}', host='{}', port={}, tls={})", state.scheme, state.host,
                     state.port, flag(state.tls));
}
// The error attribute maps to None through the optional branch of value_to_py.
PyGetSetDef uri_info_getset[] = {
    member<"PyUriInfo.scheme", &UriInfoState::scheme>(
        R"(The scheme without modifiers ("" when the URI did not parse).)"),
    member<"PyUriInfo.host", &UriInfoState::host>("The host."),
    member<"PyUriInfo.port", &UriInfoState::port>("The port (int; 0 when none)."),
    member<"PyUriInfo.tls", &UriInfoState::tls>(R"(Whether "+tls" or "+ssl" is set.)"),
    member<"PyUriInfo.ssl", &UriInfoState::ssl>(R"(Whether "+ssl" is set.)"),
    member<"PyUriInfo.inbound", &UriInfoState::inbound>(R"(Whether "+in" is set.)"),
    member<"PyUriInfo.backward_num", &UriInfoState::backward_num>(
        R"(How many "+in" modifiers there are.)"),
    member<"PyUriInfo.has_auth", &UriInfoState::has_auth>("Whether a user name is given."),
    member<"PyUriInfo.has_rule", &UriInfoState::has_rule>("Whether a rule is given."),
    member<"PyUriInfo.is_reverse_listener", &UriInfoState::is_reverse_listener>(
        "Whether the scheme is bind, listen, rebind or backward."),
    member<"PyUriInfo.redacted_display", &UriInfoState::redacted_display>(
        "The URI rendered without its secrets."),
    member<"PyUriInfo.error", &UriInfoState::error>(
        "Why the URI did not parse, or None; the other attributes are empty then."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Only check_tessal_uri allocates this class.
WAYVANE_VALUE_CLASS(uri_info_cell, UriInfoState, PyUriInfo,
                    R"(What check_tessal_uri found in one URI. Read-only.)", uri_info_getset,
                    no_methods)

// -- PyDiagnostic

struct DiagnosticState {
  // Either the name of a diagnostic code or the fixed "unsupported_protocol", depending on which
  // list of the output produced it.
  std::string code;
  std::optional<std::string> feature_id;
  std::optional<std::string> tier;
  std::string message;
  std::optional<std::string> suggestion;
};
std::string describe(const DiagnosticState& state) {
  return fmt::format("[{}] {}", state.code, state.message);
}
PyGetSetDef diagnostic_getset[] = {
    member<"PyDiagnostic.code", &DiagnosticState::code>(
        R"(The diagnostic's code in snake case, such as "unsupported_protocol".)"),
    member<"PyDiagnostic.feature_id", &DiagnosticState::feature_id>(
        "The tessal flag or feature concerned, or None."),
    member<"PyDiagnostic.tier", &DiagnosticState::tier>(
        R"(The category ("unsupported" for a feature left out), or None.)"),
    member<"PyDiagnostic.message", &DiagnosticState::message>("What the diagnostic says."),
    member<"PyDiagnostic.suggestion", &DiagnosticState::suggestion>("A hint, or None."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// Only diagnostics_for_uri allocates this class.
WAYVANE_VALUE_CLASS(diagnostic_cell, DiagnosticState, PyDiagnostic,
                    R"(One structured diagnostic of diagnostics_for_uri. Read-only; repr
"[<code>] <message>".)",
                    diagnostic_getset, no_methods)

#undef WAYVANE_VALUE_CLASS

// ---- the functions -----------------------------------------------------------------------

constexpr std::array<const char*, 13> kSupportedFeatures = {
    "http", "socks4", "socks4a", "socks5",   "shadowsocks", "trojan", "redir",
    "unix", "bind",   "listen",  "backward", "rebind",      "direct",
};

// Exact, case-sensitive matches of four scheme names; check_tessal_uri and
// describe_reverse_tessal_uri both call it, so they always agree on which URIs are reverse
// listeners.
bool is_reverse_listener(std::string_view scheme) {
  return scheme == "bind" || scheme == "listen" || scheme == "rebind" || scheme == "backward";
}

// template_text is a runtime format string with a single {} slot for the error's text. Callers
// that return PyObject* return its result directly, while the optional-returning helpers ignore it
// and return nullopt.
PyObject* raise_unsupported(std::string_view template_text, const tc::CompatError& error) {
  return raise(unsupported_feature_error,
               fmt::format(fmt::runtime(template_text), error.to_string()));
}

// The translation of an argument list; nothing, with the exception set, on
// failure.
std::optional<tc::TranslationOutput> translate_args_object(const char* function, PyObject* args) {
  // arg_text_sequence fills words from the Python sequence and raises when an item is not a str;
  // the function name goes into its messages.
  std::vector<std::string> words;
  if (!arg_text_sequence(function, "args", args, words)) return std::nullopt;
  // Parsing runs with the GIL held; only the translation below releases it.
  auto parsed = tc::TessalArgs::parse(words);
  if (!parsed) {
    // Parse and translation failures get different prefixes, so the caller can tell which stage
    // failed from the message alone.
    raise_unsupported("failed to parse tessal args: {}", parsed.error());
    return std::nullopt;
  }
  // Only C++ values are captured, which is why the translation can run without the GIL.
  auto output = without_gil([&] { return tc::translate_tessal_args(*parsed); });
  if (!output) {
    raise_unsupported("translation failed: {}", output.error());
    return std::nullopt;
  }
  return std::move(*output);
}

// The one URI as the only local of a translation.
std::optional<tc::TranslationOutput> translate_uri(const tc::TessalUri& uri) {
  // The URI becomes the single local, with an empty list of remotes and an empty third argument.
  auto output = without_gil([&] { return tc::translate_from_uris({uri}, {}, {}); });
  if (!output) {
    raise_unsupported("translation failed: {}", output.error());
    return std::nullopt;
  }
  return std::move(*output);
}

// Binds the single text parameter `name` of `function`.
bool one_text(const ArgBinder& binder, const char* name, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames, std::string& out) {
  // One slot, so the binder passed in must declare exactly one parameter; bind fills bound[0] on
  // success.
  PyObject* bound[1];
  return binder.bind(args, nargs, kwnames, bound) && arg_text(binder, name, bound[0], out);
}

// Binds `args` of `function` and translates it.
std::optional<tc::TranslationOutput> args_call(const ArgBinder& binder, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames) {
  // Same one-slot precondition as one_text: the binder must declare only "args".
  PyObject* bound[1];
  if (!binder.bind(args, nargs, kwnames, bound)) return std::nullopt;
  // The binder's function name is passed on so type errors about the sequence name the Python
  // function that was called.
  return translate_args_object(binder.function_name(), bound[0]);
}

// Binds `uri` and parses it; "invalid tessal URI: {}" when it does not parse.
std::optional<tc::TessalUri> uri_call(const ArgBinder& binder, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
  // The text is bound under the parameter name "uri", which every binder passed in must use.
  std::string text;
  if (!one_text(binder, "uri", args, nargs, kwnames, text)) return std::nullopt;
  auto uri = tc::parse_tessal_uri(text);
  if (!uri) {
    raise_unsupported("invalid tessal URI: {}", uri.error());
    return std::nullopt;
  }
  return std::move(*uri);
}

// Takes the output by value and moves it into the new object's state, so callers move in and no
// copy is made.
PyObject* make_result(tc::TranslationOutput output) {
  return allocate(result_cell, ResultState{std::move(output)}).release();
}

// The static binder is built once, on the first call, and reused for every later call.
PyObject* translate_tessal_args(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  // One parameter named "args"; this matches the one slot args_call binds into.
  static const ArgBinder binder("translate_tessal_args", {"args"}, 1);
  auto output = args_call(binder, args, nargs, kwnames);
  return output ? make_result(std::move(*output)) : nullptr;
}

// Same body as translate_tessal_args; only the function name that appears in binding and type
// errors differs.
PyObject* check_tessal_args(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("check_tessal_args", {"args"}, 1);
  auto output = args_call(binder, args, nargs, kwnames);
  return output ? make_result(std::move(*output)) : nullptr;
}

PyObject* translate_tessal_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  // Two slots, matching the two-element bound array below.
  static const ArgBinder binder("translate_tessal_uri", {"local", "remotes"}, 2);
  PyObject* bound[2];
  std::string local_text;
  if (!binder.bind(args, nargs, kwnames, bound) ||
      !arg_text(binder, "local", bound[0], local_text)) {
    return nullptr;
  }
  // Passing None for remotes is treated the same as having no remotes: remote_list stays null and
  // count becomes 0.
  PyObject* remote_list = bound[1] == Py_None ? nullptr : bound[1];
  // Non-sequences are rejected before anything is parsed, so a bad remotes type raises TypeError
  // even when the local URI is also invalid.
  if (remote_list != nullptr && !PySequence_Check(remote_list)) {
    PyErr_Format(PyExc_TypeError,
                 "%.200s() argument 'remotes' must be None or a sequence of str, "
                 "not %.50s",
                 binder.function_name(), Py_TYPE(remote_list)->tp_name);
    return nullptr;
  }
  // The local URI is parsed only after both arguments passed the type checks.
  auto local = tc::parse_tessal_uri(local_text);
  if (!local) return raise_unsupported("invalid local URI: {}", local.error());
  // Read and parsed one by one: the first chain that does not parse ends
  // the call before the later items are read.
  std::vector<tc::TessalChain> remotes;
  // PySequence_Size returns -1 with an exception set on failure, and the next line passes that
  // exception on.
  const Py_ssize_t count = remote_list == nullptr ? 0 : PySequence_Size(remote_list);
  if (count < 0) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // GetItem returns a new reference, taken over here; null means it failed with an exception
    // set, which the next line checks.
    Ref item = Ref::steal(PySequence_GetItem(remote_list, i));
    std::string text;
    if (!item || !arg_text(binder, "remotes", item.get(), text)) return nullptr;
    auto chain = tc::parse_tessal_chain(text);
    if (!chain) return raise_unsupported("invalid remote URI: {}", chain.error());
    remotes.push_back(std::move(*chain));
  }
  // The local URI is wrapped as the only element of the locals list, next to the collected remote
  // chains.
  auto output = without_gil([&] { return tc::translate_from_uris({*local}, remotes, {}); });
  if (!output) return raise_unsupported("translation failed: {}", output.error());
  return make_result(std::move(*output));
}

// Unlike the other URI functions, a parse failure is not raised here; it is stored in the error
// attribute of the returned object.
PyObject* check_tessal_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("check_tessal_uri", {"uri"}, 1);
  std::string text;
  if (!one_text(binder, "uri", args, nargs, kwnames, text)) return nullptr;
  UriInfoState info;
  auto uri = tc::parse_tessal_uri(text);
  if (!uri) {
    // Only the error is set on this path; the other fields keep their defaults.
    info.error = uri.error().to_string();
  } else {
    info.scheme = uri->scheme;
    info.host = uri->host;
    info.port = uri->port;
    info.tls = uri->tls;
    info.ssl = uri->ssl;
    info.inbound = uri->inbound;
    info.backward_num = uri->backward_num;
    // has_auth and has_rule report only whether the username and rule are present, never their
    // values.
    info.has_auth = uri->username.has_value();
    info.has_rule = uri->rule.has_value();
    info.is_reverse_listener = is_reverse_listener(uri->scheme);
    // The redacted form is stored in place of the raw text, so no secret in the URI reaches the
    // result.
    info.redacted_display = uri->redacted_display();
  }
  return allocate(uri_info_cell, std::move(info)).release();
}

PyObject* redact_tessal_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("redact_tessal_uri", {"uri"}, 1);
  auto uri = uri_call(binder, args, nargs, kwnames);
  // Returns a plain str rather than a value object; a parse failure raises through uri_call.
  return uri ? to_py(uri->redacted_display()).release() : nullptr;
}

// The configuration explanation of the generated text, followed by the
// translation's own keys.
PyObject* explain_translation(const tc::TranslationOutput& output) {
  // parse_toml_config builds the explanation dict from the generated text; null means it failed
  // with an exception set, which is passed on.
  Ref dict = parse_toml_config(output.toml);
  if (!dict) return nullptr;
  ListBuilder warnings;
  for (const tc::CompatWarning& warning : output.warnings) {
    // Warning dicts use "category" and "message", matching PyTranslationWarning's attribute names.
    warnings.append(DictBuilder()
                        .set("category", to_py(warning.code))
                        .set("message", to_py(warning.message))
                        .finish());
  }
  ListBuilder unsupported;
  for (const tc::UnsupportedFeature& feature : output.unsupported) {
    // Feature dicts name the message "detail", unlike the "message" attribute of
    // PyUnsupportedFeature.
    unsupported.append(DictBuilder()
                           .set("feature", to_py(feature.code))
                           .set("detail", to_py(feature.message))
                           .finish());
  }
  // The four translation keys are written after the explanation keys, so they replace any keys of
  // the same name the explanation holds.
  Ref value = warnings.finish();
  // PyDict_SetItemString takes its own reference, so value keeps ownership and drops each old
  // object when it is reassigned.
  if (!value || PyDict_SetItemString(dict.get(), "warnings", value.get()) < 0) return nullptr;
  value = unsupported.finish();
  if (!value || PyDict_SetItemString(dict.get(), "unsupported", value.get()) < 0) return nullptr;
  value = to_py(output.toml);
  if (!value || PyDict_SetItemString(dict.get(), "toml", value.get()) < 0) return nullptr;
  // True and False are passed straight in; the dict takes its own reference to them, so no Ref is
  // needed.
  if (PyDict_SetItemString(dict.get(), "ok", output.complete() ? Py_True : Py_False) < 0) {
    return nullptr;
  }
  return dict.release();
}

PyObject* explain_tessal_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const ArgBinder binder("explain_tessal_uri", {"uri"}, 1);
  auto uri = uri_call(binder, args, nargs, kwnames);
  if (!uri) return nullptr;
  // translate_uri raises and returns nothing on failure, so the explanation runs only when the
  // translation succeeded.
  auto output = translate_uri(*uri);
  return output ? explain_translation(*output) : nullptr;
}

PyObject* explain_tessal_args(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const ArgBinder binder("explain_tessal_args", {"args"}, 1);
  auto output = args_call(binder, args, nargs, kwnames);
  // Shares args_call with translate_tessal_args, so it raises the same binding, parse and
  // translation errors.
  return output ? explain_translation(*output) : nullptr;
}

PyObject* diagnostics_for_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const ArgBinder binder("diagnostics_for_uri", {"uri"}, 1);
  auto uri = uri_call(binder, args, nargs, kwnames);
  if (!uri) return nullptr;
  auto output = translate_uri(*uri);
  if (!output) return nullptr;
  ListBuilder list;
  for (const tc::CompatWarning& warning : output->warnings) {
    // from_warning supplies the code, flag, category and hint, while the message is copied from
    // the warning itself.
    tc::StructuredDiagnostic diagnostic = tc::StructuredDiagnostic::from_warning(warning);
    list.append(
        allocate(diagnostic_cell,
                 DiagnosticState{std::string(tc::diagnostic_code_name(diagnostic.code)),
                                 std::move(diagnostic.tessal_flag), std::move(diagnostic.category),
                                 warning.message, std::move(diagnostic.hint)}));
  }
  // Each feature left out becomes a diagnostic with the fixed code "unsupported_protocol" and tier
  // "unsupported", with the feature's code as feature_id and no suggestion; these follow every
  // warning diagnostic.
  for (const tc::UnsupportedFeature& feature : output->unsupported) {
    list.append(
        allocate(diagnostic_cell, DiagnosticState{"unsupported_protocol", feature.code,
                                                  "unsupported", feature.message, std::nullopt}));
  }
  return list.finish().release();
}

PyObject* describe_reverse_tessal_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static const ArgBinder binder("describe_reverse_tessal_uri", {"uri"}, 1);
  auto uri = uri_call(binder, args, nargs, kwnames);
  if (!uri) return nullptr;
  SummaryState summary;
  // The scheme test comes first, so a reverse-listener scheme is classed "server" even when the
  // URI also carries "+in".
  if (is_reverse_listener(uri->scheme)) {
    summary.role = "server";
    summary.toml_section = "reverse_servers";
  } else if (uri->inbound) {
    summary.role = "client";
    summary.toml_section = "reverse_clients";
  } else {
    summary.role = "unknown";
    summary.toml_section = "unknown";
  }
  summary.scheme = uri->scheme;
  summary.target = uri->redacted_display();
  summary.has_auth = uri->username.has_value();
  // tls is copied from the URI's tls flag alone.
  summary.tls = uri->tls;
  // Modifiers come out in a fixed order: with tls set, ssl unset and backward_num 2 the list is
  // ["+tls", "+in", "+in"]. The "+in" count follows backward_num, not the inbound flag.
  if (uri->tls) summary.modifiers.emplace_back("+tls");
  if (uri->ssl) summary.modifiers.emplace_back("+ssl");
  for (std::uint32_t i = 0; i < uri->backward_num; ++i) summary.modifiers.emplace_back("+in");
  return allocate(summary_cell, std::move(summary)).release();
}

// Every call builds a new list of the names in kSupportedFeatures, in array order.
PyObject* supported_features(PyObject*, PyObject*) {
  ListBuilder list;
  for (const char* name : kSupportedFeatures) list.append(to_py(name));
  return list.finish().release();
}

}  // namespace

// These accessors hand out the file-local cells, so code outside this file can reach the classes
// only through them.
TypeCell& translation_warning_type() { return warning_cell; }
TypeCell& unsupported_feature_type() { return feature_cell; }
TypeCell& translation_result_type() { return result_cell; }
TypeCell& reverse_uri_summary_type() { return summary_cell; }
TypeCell& uri_info_type() { return uri_info_cell; }
TypeCell& diagnostic_type() { return diagnostic_cell; }

// Each docstring begins with the signature line and a "--" line, the form CPython reads as the
// function's text signature.
PyMethodDef translate_tessal_args_def =
    method<"translate_tessal_args", translate_tessal_args>(kFastcall, R"(translate_tessal_args(args)
--

Translate a tessal command line into this system's configuration.

args: a sequence of str, the command-line words (no program name).

Returns a new PyTranslationResult; a result with unsupported features
is returned too (its ok is False). Raises TypeError for words that are
not str, UnsupportedFeatureError "failed to parse tessal args: ..." or
"translation failed: ...".)");
PyMethodDef translate_tessal_uri_def = method<"translate_tessal_uri", translate_tessal_uri>(
    kFastcall, R"(translate_tessal_uri(local, remotes)
--

Translate one local tessal URI and its remote chains.

local: the URI of the local listener, a str.
remotes: None, or a sequence of str, each a chain of hops joined by
  "__".

Returns a new PyTranslationResult. Raises TypeError,
UnsupportedFeatureError "invalid local URI: ...", "invalid remote URI:
..." or "translation failed: ...".)");
// Shares its docstring's behaviour with translate_tessal_args; the result's ok, unsupported and
// warnings carry the check.
PyMethodDef check_tessal_args_def =
    method<"check_tessal_args", check_tessal_args>(kFastcall, R"(check_tessal_args(args)
--

The same as translate_tessal_args: look at the result's ok,
unsupported and warnings.)");
PyMethodDef describe_reverse_tessal_uri_def =
    method<"describe_reverse_tessal_uri", describe_reverse_tessal_uri>(
        kFastcall, R"(describe_reverse_tessal_uri(uri)
--

How a tessal URI maps onto a reverse tunnel.

uri: one tessal URI, a str.

Returns a new PyReverseUriSummary. Raises UnsupportedFeatureError
"invalid tessal URI: ..." when it does not parse.)");
PyMethodDef check_tessal_uri_def =
    method<"check_tessal_uri", check_tessal_uri>(kFastcall, R"(check_tessal_uri(uri)
--

Parse one tessal URI and report its parts.

uri: a str.

Returns a new PyUriInfo; a URI that does not parse is reported in its
error attribute, not raised.)");
PyMethodDef redact_tessal_uri_def =
    method<"redact_tessal_uri", redact_tessal_uri>(kFastcall, R"(redact_tessal_uri(uri)
--

A tessal URI rendered without its secrets (user information reads
"****:****").

Returns str. Raises UnsupportedFeatureError "invalid tessal URI: ...".)");
PyMethodDef diagnostics_for_uri_def =
    method<"diagnostics_for_uri", diagnostics_for_uri>(kFastcall, R"(diagnostics_for_uri(uri)
--

Structured diagnostics of translating one tessal URI as a local
listener.

Returns a new list of PyDiagnostic: the warnings first, then one
"unsupported_protocol" diagnostic per feature left out. Raises
UnsupportedFeatureError "invalid tessal URI: ..." or "translation
failed: ...".)");
// METH_NOARGS, so it takes no arguments and needs no binder.
PyMethodDef supported_features_def =
    method<"supported_features", supported_features>(METH_NOARGS, R"(supported_features()
--

The tessal schemes the translation understands.

Returns a new list of str.)");
PyMethodDef explain_tessal_args_def =
    method<"explain_tessal_args", explain_tessal_args>(kFastcall, R"(explain_tessal_args(args)
--

Translate a tessal command line and explain the configuration it makes.

args: a sequence of str, as for translate_tessal_args.

Returns a new dict: the keys of explain_config_toml, then "warnings"
(list of {"category", "message"}), "unsupported" (list of {"feature",
"detail"}), "toml" (the generated text) and "ok" (bool). Raises what
translate_tessal_args raises, and ConfigError when the generated text
is not TOML.)");
PyMethodDef explain_tessal_uri_def =
    method<"explain_tessal_uri", explain_tessal_uri>(kFastcall, R"(explain_tessal_uri(uri)
--

Translate one tessal URI as a local listener and explain the
configuration it makes.

Returns a new dict with the keys of explain_tessal_args. Raises
UnsupportedFeatureError "invalid tessal URI: ..." or "translation
failed: ...", and ConfigError when the generated text is not TOML.)");

}  // namespace wayvane::python
