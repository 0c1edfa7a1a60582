/*
 * Defines the module's exception classes, all derived from WayvaneError, and turns errors from the
 * embedded service into them. exception_cells exposes the cells in kCells, with WayvaneError
 * first. map_error picks a class by the error's kind and calls it with the error's text, and
 * raise_error sets the result as the current exception. warn_each issues each text as a
 * UserWarning and stops at the first one that a warnings filter turns into an exception.
 */
#include "errors.h"

#include <array>

namespace wayvane::python {

// This is the only cell given no base; every other cell here names wayvane_error as its base.
ExceptionCell wayvane_error(
    "_wayvane.WayvaneError", nullptr,
    R"(The base of every error this module raises itself; raised as it stands
for "service already started" and "handle consumed". The message is
its only argument.)");
ExceptionCell config_error("_wayvane.ConfigError", &wayvane_error,
                           R"(A configuration that does not read, validate or compile ("config
error: ..."), or a TOML text the explainers cannot read.)");
ExceptionCell startup_error("_wayvane.StartupError", &wayvane_error,
                            R"(A service that did not start ("startup error: ...").)");
ExceptionCell reload_error("_wayvane.ReloadError", &wayvane_error,
                           R"(A configuration reload that was refused ("reload error: ..."); the
service keeps its configuration.)");
ExceptionCell shutdown_error("_wayvane.ShutdownError", &wayvane_error,
                             R"(A failed stop ("shutdown error: ...").)");
ExceptionCell unsupported_feature_error(
    "_wayvane.UnsupportedFeatureError", &wayvane_error,
    R"(Tessal input that does not parse or translate, or that asks for features
that cannot be carried over.)");
ExceptionCell internal_error("_wayvane.InternalError", &wayvane_error,
                             R"(A fault inside the module ("internal error: ...", or "runtime error:
..." from the service runtime). The object it came from may be left
closed; the process goes on.)");
// The module's own ConnectionError and TimeoutError: they derive only from
// WayvaneError, so handlers for the built-in classes do not catch them.
ExceptionCell connection_error(
    "_wayvane.ConnectionError", &wayvane_error,
    R"(A failure of an outbound connector, an outbound stream or a connection
object. Not the built-in ConnectionError, which does not catch it.)");
ExceptionCell connection_closed_error("_wayvane.ConnectionClosedError", &wayvane_error,
                                      R"(An operation on an outbound stream that is closed.)");

namespace {

// Registered so that Python code can name them; nothing raises them.
constexpr const char* kReserved =
    "Registered so that programs can name it; this module never raises it.";
// This cell has its own text instead of kReserved, so that it can add the note about the built-in
// TimeoutError.
ExceptionCell timeout_error("_wayvane.TimeoutError", &wayvane_error,
                            R"(Registered so that programs can name it; this module never raises it.
Not the built-in TimeoutError, which does not catch it.)");
ExceptionCell dns_error("_wayvane.DnsError", &wayvane_error, kReserved);
ExceptionCell auth_error("_wayvane.AuthError", &wayvane_error, kReserved);
ExceptionCell tls_error("_wayvane.TlsError", &wayvane_error, kReserved);
ExceptionCell loop_mismatch_error("_wayvane.LoopMismatchError", &wayvane_error, kReserved);
ExceptionCell connection_cancelled_error("_wayvane.ConnectionCancelledError", &wayvane_error,
                                         kReserved);
ExceptionCell use_after_close_error("_wayvane.UseAfterCloseError", &wayvane_error, kReserved);
ExceptionCell udp_association_error("_wayvane.UdpAssociationError", &wayvane_error, kReserved);
ExceptionCell unsupported_composition_error("_wayvane.UnsupportedCompositionError", &wayvane_error,
                                            kReserved);

// Holds all 18 cells. More initialisers than the declared size fail to compile, while fewer would
// leave null pointers at the end. A cell missing from this list is not returned by
// exception_cells.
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

// Kind::Runtime and Kind::Internal both map to InternalError. The return after the switch covers a
// value outside the listed enumerators.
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

// Returns an empty Ref when the cell gives no type, when the text does not convert, or when the
// class call fails.
Ref map_error(const embed::WayvaneError& error) {
  PyObject* type = cell_for(error.kind()).get();
  if (type == nullptr) return {};
  Ref text = to_py(error.to_string());
  if (!text) return {};
  // For example, a Kind::Reload error becomes ReloadError called with error.to_string() as its
  // only argument.
  return Ref::steal(PyObject_CallOneArg(type, text.get()));
}

// Always returns nullptr, so an entry point can return raise_error(...) directly. When map_error
// gives nothing, no exception is set here.
PyObject* raise_error(const embed::WayvaneError& error) {
  Ref exception = map_error(error);
  if (exception)
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
  return nullptr;
}

bool warn_each(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    // Stacklevel 1 attributes the warning to the caller. A negative result means a filter raised
    // the warning as an exception, which stays set, so the remaining texts are not warned.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) return false;
  }
  return true;
}

}  // namespace wayvane::python
