// The extension module `_wayvane`: multi-phase initialisation with one
// execution step that registers the classes, the module functions, the
// exception classes and `__version__`, in that order, each name appended to
// `__all__` before its attribute is set. Class and exception objects are
// process-wide; the module object holds no state of its own.
#include "errors.h"
#include "outbound_classes.h"
#include "pyutil.h"
#include "service_classes.h"

namespace wayvane::python {

namespace {

constexpr const char* kVersion = "1.0.1";

int exec_module(PyObject* module) {
  ModuleRegistrar registrar(module);
  // Classes. The translation result classes and the connection are to
  // follow PyWayvaneHandle, before the outbound connector and stream.
  for (TypeCell* cell : {&config_type(), &service_type(), &handle_type()}) {
    if (!registrar.add_type(*cell)) return -1;
  }
  for (TypeCell* cell : {&outbound_connector_type(), &outbound_stream_type()}) {
    if (!registrar.add_type(*cell)) return -1;
  }
  // Module functions (the translation tools, the explainers and the connect
  // test) are to be registered here with registrar.add_function, before the
  // exception classes.
  for (ExceptionCell* cell : exception_cells()) {
    if (!registrar.add_exception(*cell)) return -1;
  }
  Ref version = to_py(kVersion);
  if (!registrar.add("__version__", version.get())) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_wayvane", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace wayvane::python

PyMODINIT_FUNC PyInit__wayvane() { return PyModuleDef_Init(&wayvane::python::module_def); }
