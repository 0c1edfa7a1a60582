// The module's exception tree (WayvaneError under the interpreter's
// Exception, seventeen direct subclasses of it) and the mapping of the
// embedding layer's errors onto it.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "pyutil.h"
#include "wayvane/embed/error.h"

namespace wayvane::python {

extern ExceptionCell wayvane_error;
extern ExceptionCell config_error;
extern ExceptionCell startup_error;
extern ExceptionCell reload_error;
extern ExceptionCell shutdown_error;
extern ExceptionCell unsupported_feature_error;
extern ExceptionCell internal_error;
extern ExceptionCell connection_error;
extern ExceptionCell connection_closed_error;

// Every exception class in registration order, WayvaneError first.
std::span<ExceptionCell* const> exception_cells();

// A new exception of the class for `error`'s case whose only argument is its
// display text; null with the exception set when it cannot be built.
Ref map_error(const embed::WayvaneError& error);
// Raises map_error(error); returns nullptr.
PyObject* raise_error(const embed::WayvaneError& error);

// Issues each text through Python's warnings module as a UserWarning, in
// order. False with the exception set when the warnings filter turned one
// into an error (the texts after it are not issued).
bool warn_each(const std::vector<std::string>& texts);

}  // namespace wayvane::python
