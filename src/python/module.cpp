// The extension module `_wayvane`: multi-phase initialisation with one
// execution step that registers the classes, the module functions, the
// exception classes and `__version__`, in that order, each name appended to
// `__all__` before its attribute is set. Class and exception objects are
// process-wide; the module object holds no state of its own.
#include "connection.h"
#include "entry.h"
#include "errors.h"
#include "explain.h"
#include "outbound_classes.h"
#include "pyutil.h"
#include "service_classes.h"
#include "tessal_tools.h"
#include "wayvane/embed/service.h"

namespace wayvane::python {

namespace {

constexpr const char* kVersion = "1.0.1";

// The temporary configuration files hold the configurations' secrets. A
// program that ends on an uncaught KeyboardInterrupt finalizes and then
// kills itself with SIGINT, never reaching exit's own cleanup: the files go
// when the interpreter finalizes (its last step, after every Python thread
// has stopped running). Once per process; a full table of the interpreter's
// exit functions leaves only the cleanup at exit.
void remove_temp_configs_at_finalization() {
  static const bool registered = Py_AtExit(embed::remove_all_temp_configs) == 0;
  (void)registered;
}

constexpr const char* kDoc = R"(An outbound proxy service that runs inside this Python process.

Embedded service: PyWayvaneConfig (from_toml, from_file) checks a TOML
configuration; PyWayvaneService (from_toml, from_file) starts it with
start(), which binds its listeners and returns a PyWayvaneHandle
(status, bound_addresses, metrics_text, reload_toml, shutdown).
PyConnection starts such a service from a tessal command line.

Outbound connector: PyOutboundConnector (from_toml, from_tessal_uri)
opens PyOutboundStream objects to targets of the program's choice
through the configured upstream chain, without a listener; the streams
are read and written with blocking calls.

Tools: translate_tessal_args, translate_tessal_uri and the check_,
describe_, redact_ and diagnostics_ functions translate and examine
tessal input; explain_config_toml, route_explain and
test_upstream_connect explain configurations and probe upstreams;
supported_features lists what is supported.

Errors: every failure the module detects raises a subclass of
WayvaneError carrying the system's message: ConfigError for
configurations that do not read or validate, StartupError, ReloadError
and ShutdownError from the service's life, UnsupportedFeatureError for
tessal input that cannot be carried over, ConnectionError and
ConnectionClosedError from connectors, streams and connection objects,
InternalError for internal faults. Invalid arguments raise TypeError or
ValueError. Translation warnings and reload changes that need a restart
are issued as UserWarning through the warnings module; events go to
standard error as WAYVANE_LOG asks (for example WAYVANE_LOG=info).)";

int exec_module(PyObject* module) {
  entry_detail::arm_fault_hook();
  remove_temp_configs_at_finalization();
  ModuleRegistrar registrar(module);
  // Classes.
  for (TypeCell* cell :
       {&config_type(), &service_type(), &handle_type(), &translation_warning_type(),
        &unsupported_feature_type(), &translation_result_type(), &reverse_uri_summary_type(),
        &uri_info_type(), &diagnostic_type(), &connection_type(), &outbound_connector_type(),
        &outbound_stream_type()}) {
    if (!registrar.add_type(*cell)) return -1;
  }
  // Module functions, before the exception classes.
  for (PyMethodDef* def :
       {&translate_tessal_args_def, &translate_tessal_uri_def, &check_tessal_args_def,
        &describe_reverse_tessal_uri_def, &check_tessal_uri_def, &redact_tessal_uri_def,
        &diagnostics_for_uri_def, &supported_features_def, &explain_config_toml_def,
        &explain_tessal_args_def, &explain_tessal_uri_def, &route_explain_def,
        &test_upstream_connect_def}) {
    if (!registrar.add_function(def)) return -1;
  }
  for (ExceptionCell* cell : exception_cells()) {
    if (!registrar.add_exception(*cell)) return -1;
  }
  Ref version = to_py(kVersion);
  if (!registrar.add("__version__", version.get())) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, slot<"_wayvane.exec", exec_module>()},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_wayvane", kDoc, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace wayvane::python

PyMODINIT_FUNC PyInit__wayvane() { return PyModuleDef_Init(&wayvane::python::module_def); }
