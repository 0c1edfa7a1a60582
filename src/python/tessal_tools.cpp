#include "tessal_tools.h"

#include <fmt/format.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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
  if constexpr (std::is_same_v<T, bool>) {
    return to_py_bool(value);
  } else if constexpr (std::is_integral_v<T>) {
    return to_py_int(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return to_py(value);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return value ? to_py(*value) : Ref::borrow(Py_None);
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>);
    ListBuilder list;
    for (const std::string& item : value) list.append(to_py(item));
    return list.finish();
  }
}

template <class State, auto Member>
PyObject* get_member(PyObject* self, void*) {
  return value_to_py(state_of<State>(self).*Member).release();
}

template <class State, auto Member>
constexpr PyGetSetDef member(const char* name) {
  return {name, get_member<State, Member>, nullptr, nullptr, nullptr};
}

const char* flag(bool value) { return value ? "true" : "false"; }

template <class State>
PyObject* repr_of(PyObject* self) {
  return to_py(describe(state_of<State>(self))).release();
}

// Builds the type spec of a class that Python cannot construct; `getset` and
// `methods` end with a zeroed entry.
#define WAYVANE_VALUE_CLASS(cell, State, qualified, getset, methods)                 \
  PyType_Slot cell##_slots[] = {                                                     \
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<State>)},                      \
      {Py_tp_repr, reinterpret_cast<void*>(repr_of<State>)},                         \
      {Py_tp_getset, getset},                                                        \
      {Py_tp_methods, methods},                                                      \
      {0, nullptr},                                                                  \
  };                                                                                 \
  PyType_Spec cell##_spec = {qualified, sizeof(Instance<State>), 0,                  \
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, \
                             cell##_slots};                                          \
  TypeCell cell(&cell##_spec);

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// -- PyTranslationWarning, PyUnsupportedFeature

struct WarningState {
  std::string category;
  std::string message;
};
std::string describe(const WarningState& state) {
  return fmt::format("[{}] {}", state.category, state.message);
}
PyGetSetDef warning_getset[] = {
    member<WarningState, &WarningState::category>("category"),
    member<WarningState, &WarningState::message>("message"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
WAYVANE_VALUE_CLASS(warning_cell, WarningState, "_wayvane.PyTranslationWarning", warning_getset,
                    no_methods)

struct FeatureState {
  std::string feature;
  std::string message;
};
std::string describe(const FeatureState& state) {
  return fmt::format("unsupported {}: {}", state.feature, state.message);
}
PyGetSetDef feature_getset[] = {
    member<FeatureState, &FeatureState::feature>("feature"),
    member<FeatureState, &FeatureState::message>("message"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
WAYVANE_VALUE_CLASS(feature_cell, FeatureState, "_wayvane.PyUnsupportedFeature", feature_getset,
                    no_methods)

// -- PyTranslationResult

struct ResultState {
  tc::TranslationOutput output;
};
std::string describe(const ResultState& state) {
  return fmt::format("TranslationResult(warnings={}, unsupported={})", state.output.warnings.size(),
                     state.output.unsupported.size());
}

PyObject* result_toml(PyObject* self, void*) {
  return to_py(state_of<ResultState>(self).output.toml).release();
}

PyObject* result_warnings(PyObject* self, void*) {
  ListBuilder list;
  for (const tc::CompatWarning& warning : state_of<ResultState>(self).output.warnings) {
    list.append(allocate(warning_cell, WarningState{warning.code, warning.message}));
  }
  return list.finish().release();
}

PyObject* result_unsupported(PyObject* self, void*) {
  ListBuilder list;
  for (const tc::UnsupportedFeature& feature : state_of<ResultState>(self).output.unsupported) {
    list.append(allocate(feature_cell, FeatureState{feature.code, feature.message}));
  }
  return list.finish().release();
}

PyObject* result_ok(PyObject* self, void*) {
  return to_py_bool(state_of<ResultState>(self).output.complete()).release();
}

// The configuration object of the generated text, whatever `ok` says.
PyObject* result_config(PyObject* self, PyObject*) {
  const std::string& toml = state_of<ResultState>(self).output.toml;
  auto config = without_gil([&] { return embed::WayvaneConfig::from_toml_str(toml); });
  if (!config) return raise_error(config.error());
  return make_config_object(std::move(*config)).release();
}

PyGetSetDef result_getset[] = {
    {"toml", result_toml, nullptr, nullptr, nullptr},
    {"warnings", result_warnings, nullptr, nullptr, nullptr},
    {"unsupported", result_unsupported, nullptr, nullptr, nullptr},
    {"ok", result_ok, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef result_methods[] = {
    {"config", result_config, METH_NOARGS, "config($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
WAYVANE_VALUE_CLASS(result_cell, ResultState, "_wayvane.PyTranslationResult", result_getset,
                    result_methods)

// -- PyReverseUriSummary

struct SummaryState {
  std::string role;
  std::string scheme;
  std::string target;
  bool has_auth = false;
  std::string toml_section;
  bool tls = false;
  std::vector<std::string> modifiers;
};
std::string describe(const SummaryState& state) {
  return fmt::format("ReverseUriSummary(role={}, target={}, toml_section={}, has_auth={})",
                     state.role, state.target, state.toml_section, flag(state.has_auth));
}
PyGetSetDef summary_getset[] = {
    member<SummaryState, &SummaryState::role>("role"),
    member<SummaryState, &SummaryState::scheme>("scheme"),
    member<SummaryState, &SummaryState::target>("target"),
    member<SummaryState, &SummaryState::has_auth>("has_auth"),
    member<SummaryState, &SummaryState::toml_section>("toml_section"),
    member<SummaryState, &SummaryState::tls>("tls"),
    member<SummaryState, &SummaryState::modifiers>("modifiers"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
WAYVANE_VALUE_CLASS(summary_cell, SummaryState, "_wayvane.PyReverseUriSummary", summary_getset,
                    no_methods)

// -- PyUriInfo

struct UriInfoState {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  bool ssl = false;
  bool inbound = false;
  std::uint32_t backward_num = 0;
  bool has_auth = false;
  bool has_rule = false;
  bool is_reverse_listener = false;
  std::string redacted_display;
  std::optional<std::string> error;
};
std::string describe(const UriInfoState& state) {
  if (state.error) return fmt::format("UriInfo(error='{}')", *state.error);
  return fmt::format("UriInfo(scheme='{}', host='{}', port={}, tls={})", state.scheme, state.host,
                     state.port, flag(state.tls));
}
PyGetSetDef uri_info_getset[] = {
    member<UriInfoState, &UriInfoState::scheme>("scheme"),
    member<UriInfoState, &UriInfoState::host>("host"),
    member<UriInfoState, &UriInfoState::port>("port"),
    member<UriInfoState, &UriInfoState::tls>("tls"),
    member<UriInfoState, &UriInfoState::ssl>("ssl"),
    member<UriInfoState, &UriInfoState::inbound>("inbound"),
    member<UriInfoState, &UriInfoState::backward_num>("backward_num"),
    member<UriInfoState, &UriInfoState::has_auth>("has_auth"),
    member<UriInfoState, &UriInfoState::has_rule>("has_rule"),
    member<UriInfoState, &UriInfoState::is_reverse_listener>("is_reverse_listener"),
    member<UriInfoState, &UriInfoState::redacted_display>("redacted_display"),
    member<UriInfoState, &UriInfoState::error>("error"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
WAYVANE_VALUE_CLASS(uri_info_cell, UriInfoState, "_wayvane.PyUriInfo", uri_info_getset, no_methods)

// -- PyDiagnostic

struct DiagnosticState {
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
    member<DiagnosticState, &DiagnosticState::code>("code"),
    member<DiagnosticState, &DiagnosticState::feature_id>("feature_id"),
    member<DiagnosticState, &DiagnosticState::tier>("tier"),
    member<DiagnosticState, &DiagnosticState::message>("message"),
    member<DiagnosticState, &DiagnosticState::suggestion>("suggestion"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
WAYVANE_VALUE_CLASS(diagnostic_cell, DiagnosticState, "_wayvane.PyDiagnostic", diagnostic_getset,
                    no_methods)

#undef WAYVANE_VALUE_CLASS

// ---- the functions -----------------------------------------------------------------------

constexpr std::array<const char*, 13> kSupportedFeatures = {
    "http", "socks4", "socks4a", "socks5",   "shadowsocks", "trojan", "redir",
    "unix", "bind",   "listen",  "backward", "rebind",      "direct",
};

bool is_reverse_listener(std::string_view scheme) {
  return scheme == "bind" || scheme == "listen" || scheme == "rebind" || scheme == "backward";
}

PyObject* raise_unsupported(std::string_view template_text, const tc::CompatError& error) {
  return raise(unsupported_feature_error,
               fmt::format(fmt::runtime(template_text), error.to_string()));
}

// The translation of an argument list; nothing, with the exception set, on
// failure.
std::optional<tc::TranslationOutput> translate_args_object(const char* function, PyObject* args) {
  std::vector<std::string> words;
  if (!arg_text_sequence(function, "args", args, words)) return std::nullopt;
  auto parsed = tc::TessalArgs::parse(words);
  if (!parsed) {
    raise_unsupported("failed to parse tessal args: {}", parsed.error());
    return std::nullopt;
  }
  auto output = without_gil([&] { return tc::translate_tessal_args(*parsed); });
  if (!output) {
    raise_unsupported("translation failed: {}", output.error());
    return std::nullopt;
  }
  return std::move(*output);
}

// The one URI as the only local of a translation.
std::optional<tc::TranslationOutput> translate_uri(const tc::TessalUri& uri) {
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
  PyObject* bound[1];
  return binder.bind(args, nargs, kwnames, bound) && arg_text(binder, name, bound[0], out);
}

// Binds `args` of `function` and translates it.
std::optional<tc::TranslationOutput> args_call(const ArgBinder& binder, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!binder.bind(args, nargs, kwnames, bound)) return std::nullopt;
  return translate_args_object(binder.function_name(), bound[0]);
}

// Binds `uri` and parses it; "invalid tessal URI: {}" when it does not parse.
std::optional<tc::TessalUri> uri_call(const ArgBinder& binder, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
  std::string text;
  if (!one_text(binder, "uri", args, nargs, kwnames, text)) return std::nullopt;
  auto uri = tc::parse_tessal_uri(text);
  if (!uri) {
    raise_unsupported("invalid tessal URI: {}", uri.error());
    return std::nullopt;
  }
  return std::move(*uri);
}

PyObject* make_result(tc::TranslationOutput output) {
  return allocate(result_cell, ResultState{std::move(output)}).release();
}

PyObject* translate_tessal_args(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const ArgBinder binder("translate_tessal_args", {"args"}, 1);
  auto output = args_call(binder, args, nargs, kwnames);
  return output ? make_result(std::move(*output)) : nullptr;
}

PyObject* check_tessal_args(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("check_tessal_args", {"args"}, 1);
  auto output = args_call(binder, args, nargs, kwnames);
  return output ? make_result(std::move(*output)) : nullptr;
}

PyObject* translate_tessal_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static const ArgBinder binder("translate_tessal_uri", {"local", "remotes"}, 2);
  PyObject* bound[2];
  std::string local_text;
  if (!binder.bind(args, nargs, kwnames, bound) ||
      !arg_text(binder, "local", bound[0], local_text)) {
    return nullptr;
  }
  PyObject* remote_list = bound[1] == Py_None ? nullptr : bound[1];
  if (remote_list != nullptr && !PySequence_Check(remote_list)) {
    PyErr_Format(PyExc_TypeError,
                 "%.200s() argument 'remotes' must be None or a sequence of str, "
                 "not %.50s",
                 binder.function_name(), Py_TYPE(remote_list)->tp_name);
    return nullptr;
  }
  auto local = tc::parse_tessal_uri(local_text);
  if (!local) return raise_unsupported("invalid local URI: {}", local.error());
  // Read and parsed one by one: the first chain that does not parse ends
  // the call before the later items are read.
  std::vector<tc::TessalChain> remotes;
  const Py_ssize_t count = remote_list == nullptr ? 0 : PySequence_Size(remote_list);
  if (count < 0) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(remote_list, i));
    std::string text;
    if (!item || !arg_text(binder, "remotes", item.get(), text)) return nullptr;
    auto chain = tc::parse_tessal_chain(text);
    if (!chain) return raise_unsupported("invalid remote URI: {}", chain.error());
    remotes.push_back(std::move(*chain));
  }
  auto output = without_gil([&] { return tc::translate_from_uris({*local}, remotes, {}); });
  if (!output) return raise_unsupported("translation failed: {}", output.error());
  return make_result(std::move(*output));
}

PyObject* check_tessal_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("check_tessal_uri", {"uri"}, 1);
  std::string text;
  if (!one_text(binder, "uri", args, nargs, kwnames, text)) return nullptr;
  UriInfoState info;
  auto uri = tc::parse_tessal_uri(text);
  if (!uri) {
    info.error = uri.error().to_string();
  } else {
    info.scheme = uri->scheme;
    info.host = uri->host;
    info.port = uri->port;
    info.tls = uri->tls;
    info.ssl = uri->ssl;
    info.inbound = uri->inbound;
    info.backward_num = uri->backward_num;
    info.has_auth = uri->username.has_value();
    info.has_rule = uri->rule.has_value();
    info.is_reverse_listener = is_reverse_listener(uri->scheme);
    info.redacted_display = uri->redacted_display();
  }
  return allocate(uri_info_cell, std::move(info)).release();
}

PyObject* redact_tessal_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("redact_tessal_uri", {"uri"}, 1);
  auto uri = uri_call(binder, args, nargs, kwnames);
  return uri ? to_py(uri->redacted_display()).release() : nullptr;
}

// The configuration explanation of the generated text, followed by the
// translation's own keys.
PyObject* explain_translation(const tc::TranslationOutput& output) {
  Ref dict = parse_toml_config(output.toml);
  if (!dict) return nullptr;
  ListBuilder warnings;
  for (const tc::CompatWarning& warning : output.warnings) {
    warnings.append(DictBuilder()
                        .set("category", to_py(warning.code))
                        .set("message", to_py(warning.message))
                        .finish());
  }
  ListBuilder unsupported;
  for (const tc::UnsupportedFeature& feature : output.unsupported) {
    unsupported.append(DictBuilder()
                           .set("feature", to_py(feature.code))
                           .set("detail", to_py(feature.message))
                           .finish());
  }
  Ref value = warnings.finish();
  if (!value || PyDict_SetItemString(dict.get(), "warnings", value.get()) < 0) return nullptr;
  value = unsupported.finish();
  if (!value || PyDict_SetItemString(dict.get(), "unsupported", value.get()) < 0) return nullptr;
  value = to_py(output.toml);
  if (!value || PyDict_SetItemString(dict.get(), "toml", value.get()) < 0) return nullptr;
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
  auto output = translate_uri(*uri);
  return output ? explain_translation(*output) : nullptr;
}

PyObject* explain_tessal_args(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const ArgBinder binder("explain_tessal_args", {"args"}, 1);
  auto output = args_call(binder, args, nargs, kwnames);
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
    tc::StructuredDiagnostic diagnostic = tc::StructuredDiagnostic::from_warning(warning);
    list.append(
        allocate(diagnostic_cell,
                 DiagnosticState{std::string(tc::diagnostic_code_name(diagnostic.code)),
                                 std::move(diagnostic.tessal_flag), std::move(diagnostic.category),
                                 warning.message, std::move(diagnostic.hint)}));
  }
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
  summary.tls = uri->tls;
  if (uri->tls) summary.modifiers.emplace_back("+tls");
  if (uri->ssl) summary.modifiers.emplace_back("+ssl");
  for (std::uint32_t i = 0; i < uri->backward_num; ++i) summary.modifiers.emplace_back("+in");
  return allocate(summary_cell, std::move(summary)).release();
}

PyObject* supported_features(PyObject*, PyObject*) {
  ListBuilder list;
  for (const char* name : kSupportedFeatures) list.append(to_py(name));
  return list.finish().release();
}

template <auto Function>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

}  // namespace

TypeCell& translation_warning_type() { return warning_cell; }
TypeCell& unsupported_feature_type() { return feature_cell; }
TypeCell& translation_result_type() { return result_cell; }
TypeCell& reverse_uri_summary_type() { return summary_cell; }
TypeCell& uri_info_type() { return uri_info_cell; }
TypeCell& diagnostic_type() { return diagnostic_cell; }

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef translate_tessal_args_def = {"translate_tessal_args", fastcall<translate_tessal_args>(),
                                         kFastcall, "translate_tessal_args(args)\n--\n\n"};
PyMethodDef translate_tessal_uri_def = {"translate_tessal_uri", fastcall<translate_tessal_uri>(),
                                        kFastcall, "translate_tessal_uri(local, remotes)\n--\n\n"};
PyMethodDef check_tessal_args_def = {"check_tessal_args", fastcall<check_tessal_args>(), kFastcall,
                                     "check_tessal_args(args)\n--\n\n"};
PyMethodDef describe_reverse_tessal_uri_def = {"describe_reverse_tessal_uri",
                                               fastcall<describe_reverse_tessal_uri>(), kFastcall,
                                               "describe_reverse_tessal_uri(uri)\n--\n\n"};
PyMethodDef check_tessal_uri_def = {"check_tessal_uri", fastcall<check_tessal_uri>(), kFastcall,
                                    "check_tessal_uri(uri)\n--\n\n"};
PyMethodDef redact_tessal_uri_def = {"redact_tessal_uri", fastcall<redact_tessal_uri>(), kFastcall,
                                     "redact_tessal_uri(uri)\n--\n\n"};
PyMethodDef diagnostics_for_uri_def = {"diagnostics_for_uri", fastcall<diagnostics_for_uri>(),
                                       kFastcall, "diagnostics_for_uri(uri)\n--\n\n"};
PyMethodDef supported_features_def = {"supported_features", supported_features, METH_NOARGS,
                                      "supported_features()\n--\n\n"};
PyMethodDef explain_tessal_args_def = {"explain_tessal_args", fastcall<explain_tessal_args>(),
                                       kFastcall, "explain_tessal_args(args)\n--\n\n"};
PyMethodDef explain_tessal_uri_def = {"explain_tessal_uri", fastcall<explain_tessal_uri>(),
                                      kFastcall, "explain_tessal_uri(uri)\n--\n\n"};

}  // namespace wayvane::python
