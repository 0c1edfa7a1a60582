#include "errors.h"

#include <array>

namespace wayvane::python {

ExceptionCell wayvane_error("_wayvane.WayvaneError", nullptr);
ExceptionCell config_error("_wayvane.ConfigError", &wayvane_error);
ExceptionCell startup_error("_wayvane.StartupError", &wayvane_error);
ExceptionCell reload_error("_wayvane.ReloadError", &wayvane_error);
ExceptionCell shutdown_error("_wayvane.ShutdownError", &wayvane_error);
ExceptionCell unsupported_feature_error("_wayvane.UnsupportedFeatureError", &wayvane_error);
ExceptionCell internal_error("_wayvane.InternalError", &wayvane_error);
// The module's own ConnectionError and TimeoutError: they derive only from
// WayvaneError, so handlers for the built-in classes do not catch them.
ExceptionCell connection_error("_wayvane.ConnectionError", &wayvane_error);
ExceptionCell connection_closed_error("_wayvane.ConnectionClosedError", &wayvane_error);

namespace {

// Registered so that Python code can name them; nothing raises them.
ExceptionCell timeout_error("_wayvane.TimeoutError", &wayvane_error);
ExceptionCell dns_error("_wayvane.DnsError", &wayvane_error);
ExceptionCell auth_error("_wayvane.AuthError", &wayvane_error);
ExceptionCell tls_error("_wayvane.TlsError", &wayvane_error);
ExceptionCell loop_mismatch_error("_wayvane.LoopMismatchError", &wayvane_error);
ExceptionCell connection_cancelled_error("_wayvane.ConnectionCancelledError", &wayvane_error);
ExceptionCell use_after_close_error("_wayvane.UseAfterCloseError", &wayvane_error);
ExceptionCell udp_association_error("_wayvane.UdpAssociationError", &wayvane_error);
ExceptionCell unsupported_composition_error("_wayvane.UnsupportedCompositionError", &wayvane_error);

constexpr std::array<ExceptionCell*, 18> kCells = {
    &wayvane_error,
    &config_error,
    &startup_error,
    &reload_error,
    &shutdown_error,
    &unsupported_feature_error,
    &internal_error,
    &connection_error,
    &connection_closed_error,
    &timeout_error,
    &dns_error,
    &auth_error,
    &tls_error,
    &loop_mismatch_error,
    &connection_cancelled_error,
    &use_after_close_error,
    &udp_association_error,
    &unsupported_composition_error,
};

ExceptionCell& cell_for(embed::WayvaneError::Kind kind) {
  using Kind = embed::WayvaneError::Kind;
  switch (kind) {
    case Kind::Config:
      return config_error;
    case Kind::Startup:
      return startup_error;
    case Kind::Reload:
      return reload_error;
    case Kind::Shutdown:
      return shutdown_error;
    case Kind::UnsupportedFeature:
      return unsupported_feature_error;
    case Kind::Runtime:
    case Kind::Internal:
      return internal_error;
  }
  return internal_error;
}

}  // namespace

std::span<ExceptionCell* const> exception_cells() { return kCells; }

Ref map_error(const embed::WayvaneError& error) {
  PyObject* type = cell_for(error.kind()).get();
  if (type == nullptr) return {};
  Ref text = to_py(error.to_string());
  if (!text) return {};
  return Ref::steal(PyObject_CallOneArg(type, text.get()));
}

PyObject* raise_error(const embed::WayvaneError& error) {
  Ref exception = map_error(error);
  if (exception)
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return nullptr;
}

}  // namespace wayvane::python
