/*
 * Copies a Python sequence argument into a vector of UTF-8 std::string values, raising TypeError
 * messages that name the calling function and the argument.
 */
#include "text_sequence.h"

namespace wayvane::python {

bool arg_text_sequence(const char* function, const char* name, PyObject* value,
                       std::vector<std::string>& out) {
  if (!PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%.200s() argument '%s' must be a sequence of str, not %.50s",
                 function, name, value == Py_None ? "None" : Py_TYPE(value)->tp_name);
    return false;
  }
  const Py_ssize_t length = PySequence_Size(value);
  if (length < 0) return false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    // The length is read once, and each item is fetched as a new reference that Ref owns until the
    // iteration ends; items already appended stay in `out` when a later item fails.
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "%.200s() argument '%s' item %zd must be str, not %.50s",
                   function, name, i, Py_TYPE(item.get())->tp_name);
      return false;
    }
    Py_ssize_t size = 0;
    // The explicit size keeps embedded NUL characters; the call fails, with the exception set, for
    // a str that cannot be encoded as UTF-8.
    const char* data = PyUnicode_AsUTF8AndSize(item.get(), &size);
    if (data == nullptr) return false;
    out.emplace_back(data, static_cast<std::size_t>(size));
  }
  return true;
}

}  // namespace wayvane::python
