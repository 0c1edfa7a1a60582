// `_wayvane_testutil`: a test-only extension module that exposes the
// argument binder and converters of pyutil.h through a few functions, so the
// tests can check their errors without a product function that takes such
// arguments. Built with the tests, never installed.
#include <unistd.h>

#include "../errors.h"
#include "../pyutil.h"

namespace wayvane::python {

namespace {

// connect(host, port, note=None) -> (host, port, note)
PyObject* take_endpoint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("take_endpoint", {"host", "port", "note"}, 2);
  PyObject* bound[3];
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> note;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_text(binder, "host", bound[0], host) ||
      !arg_unsigned(binder, "port", bound[1], port) ||
      !arg_optional_text(binder, "note", bound[2], note)) {
    return nullptr;
  }
  Ref py_note = note ? to_py(*note) : Ref::borrow(Py_None);
  Ref py_host = to_py(host);
  Ref py_port = to_py_int(port);
  if (!py_note || !py_host || !py_port) return nullptr;
  return PyTuple_Pack(3, py_host.get(), py_port.get(), py_note.get());
}

// take_flags(flag, count) -> (flag, count), count an unsigned 64-bit value
PyObject* take_flags(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("take_flags", {"flag", "count"}, 2);
  PyObject* bound[2];
  bool flag = false;
  std::uint64_t count = 0;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_bool(binder, "flag", bound[0], flag) ||
      !arg_unsigned(binder, "count", bound[1], count)) {
    return nullptr;
  }
  return DictBuilder()
      .set("flag", to_py_bool(flag))
      .set("count", to_py_int(count))
      .finish()
      .release();
}

// Releases the interpreter lock around a sleep, so another thread can run.
PyObject* sleep_without_gil(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("sleep_without_gil", {"millis"}, 1);
  PyObject* bound[1];
  std::uint32_t millis = 0;
  if (!binder.bind(args, nargs, kwnames, bound) ||
      !arg_unsigned(binder, "millis", bound[0], millis)) {
    return nullptr;
  }
  without_gil([&] { ::usleep(millis * 1000U); });
  Py_RETURN_NONE;
}

// map_error(kind, text): the exception map_error builds for the embedding
// error of case `kind` (the declaration index) carrying `text`. The classes
// are this module's own copies of the module's exception tree.
PyObject* map_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("map_error", {"kind", "text"}, 2);
  PyObject* bound[2];
  std::uint8_t kind = 0;
  std::string text;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_unsigned(binder, "kind", bound[0], kind) ||
      !arg_text(binder, "text", bound[1], text)) {
    return nullptr;
  }
  using Kind = embed::WayvaneError::Kind;
  if (kind > static_cast<std::uint8_t>(Kind::Internal)) {
    PyErr_SetString(PyExc_ValueError, "no such case");
    return nullptr;
  }
  const auto error = static_cast<Kind>(kind) == Kind::UnsupportedFeature
                         ? embed::WayvaneError::unsupported_feature("feature", text)
                         : embed::WayvaneError::of(static_cast<Kind>(kind), text);
  return python::map_error(error).release();
}

PyMethodDef functions[] = {
    {"take_endpoint", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(take_endpoint)),
     METH_FASTCALL | METH_KEYWORDS, "take_endpoint(host, port, note=None)\n--\n\n"},
    {"take_flags", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(take_flags)),
     METH_FASTCALL | METH_KEYWORDS, "take_flags(flag, count)\n--\n\n"},
    {"sleep_without_gil",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sleep_without_gil)),
     METH_FASTCALL | METH_KEYWORDS, "sleep_without_gil(millis)\n--\n\n"},
    {"map_error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(map_error)),
     METH_FASTCALL | METH_KEYWORDS, "map_error(kind, text)\n--\n\n"},
};

int exec_module(PyObject* module) {
  ModuleRegistrar registrar(module);
  for (PyMethodDef& def : functions) {
    if (!registrar.add_function(&def)) return -1;
  }
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_wayvane_testutil", "", 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace wayvane::python

PyMODINIT_FUNC PyInit__wayvane_testutil() { return PyModuleDef_Init(&wayvane::python::module_def); }
