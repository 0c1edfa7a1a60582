/*
 * Implements the helpers that pyutil.h declares, all of which run with the interpreter lock held.
 * A method binds its call with an ArgBinder, which goes through the interpreter's own keyword
 * unpacker. It then converts each bound slot with an arg_* converter; these share one TypeError
 * wording and return false with the exception set. Results are built with to_py and the dict and
 * list builders, which keep the first failure. Class and exception cells create their object on
 * first get() and keep it, and ModuleRegistrar publishes those objects while appending each name
 * to __all__. BorrowFlag refuses an exclusive call while any other call is running on the same
 * instance.
 */
#include "pyutil.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace wayvane::python {

// ---- arguments ---------------------------------------------------------------
//
// The only use of the interpreter's private argument helpers: the parser
// record and _PyArg_UnpackKeywords, which the interpreter's own built-in
// functions use, so that argument errors are worded exactly as theirs.

struct ArgBinder::Parser {
  // parser.keywords points into this vector's storage, so the vector must not grow after the
  // constructor has filled it.
  std::vector<const char*> keywords;  // null-terminated
  _PyArg_Parser parser{};
};

ArgBinder::ArgBinder(const char* function_name, std::initializer_list<const char*> names,
                     std::size_t required)
    : function_name_(function_name),
      count_(names.size()),
      required_(required),
      // Never freed: the interpreter links the parser into its own list and
      // clears it at finalization.
      parser_(new Parser) {
  // The terminator is pushed before data() is taken, so the pointer stays valid: nothing grows the
  // vector afterwards.
  parser_->keywords.assign(names.begin(), names.end());
  parser_->keywords.push_back(nullptr);
  parser_->parser.keywords = parser_->keywords.data();
  parser_->parser.fname = function_name_;
}

// The unpacker either hands back the caller's positional array or fills `buffer` slot by slot;
// comparing `bound` with `args` tells which. For names {a, b, c} with one required, a call f(1,
// c=3) fills buffer with [1, nullptr, 3].
bool ArgBinder::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::span<PyObject*> out) const {
  // At least one slot, so data() is never null even for a function without parameters.
  std::vector<PyObject*> buffer(count_ == 0 ? 1 : count_, nullptr);
  // max is the parameter count, so a surplus positional argument raises TypeError.
  const int max = static_cast<int>(count_);
  const int min = static_cast<int>(required_);
  // Parenthesised: the header also defines a macro of this name.
  PyObject* const* bound = (_PyArg_UnpackKeywords)(args, nargs, nullptr, kwnames, &parser_->parser,
                                                   min, max, 0, buffer.data());
  if (bound == nullptr) return false;
  // Stops at the shorter of the parameter count and out; any extra slots of out are left
  // untouched.
  for (std::size_t i = 0; i < count_ && i < out.size(); ++i) {
    if (bound == args) {
      // Fast path: only the positional arguments exist.
      out[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
    } else {
      out[i] = bound[i];
    }
  }
  return true;
}

bool ArgBinder::bind_tuple(PyObject* args, PyObject* kwargs, std::span<PyObject*> out) const {
  std::vector<PyObject*> buffer(count_ == 0 ? 1 : count_, nullptr);
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
  // An empty keyword dict is passed as no dict at all, so f(*t, **{}) unpacks like f(*t).
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) == 0) kwargs = nullptr;
  PyObject* const* bound = (_PyArg_UnpackKeywords)(items, nargs, kwargs, nullptr, &parser_->parser,
                                                   static_cast<int>(required_),
                                                   static_cast<int>(count_), 0, buffer.data());
  if (bound == nullptr) return false;
  for (std::size_t i = 0; i < count_ && i < out.size(); ++i) {
    if (bound == items) {
      out[i] = static_cast<Py_ssize_t>(i) < nargs ? items[i] : nullptr;
    } else {
      out[i] = bound[i];
    }
  }
  return true;
}

namespace {

const char* type_name_of(PyObject* value) {
  // None is reported as "None" rather than its type name "NoneType", as the interpreter words it.
  return value == Py_None ? "None" : Py_TYPE(value)->tp_name;
}

// The interpreter's wording for an argument of the wrong type.
bool bad_argument(const ArgBinder& binder, const char* name, const char* expected,
                  PyObject* value) {
  // For a bytes value this produces, for example, "from_toml() argument 'toml_str' must be str,
  // not bytes"; the %.N limits cap each inserted text.
  PyErr_Format(PyExc_TypeError, "%.200s() argument '%s' must be %.50s, not %.50s",
               binder.function_name(), name, expected, type_name_of(value));
  return false;
}

}  // namespace

bool arg_text(const ArgBinder& binder, const char* name, PyObject* value, std::string& out) {
  // PyUnicode_Check accepts str subclasses too.
  if (!PyUnicode_Check(value)) return bad_argument(binder, name, "str", value);
  Py_ssize_t size = 0;
  // Fails for a str that cannot be encoded as UTF-8, such as one holding lone surrogates; the
  // interpreter's exception is left set.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool arg_optional_text(const ArgBinder& binder, const char* name, PyObject* value,
                       std::optional<std::string>& out) {
  if (value == nullptr || value == Py_None) {
    out.reset();
    return true;
  }
  // Checked here so that the message reads "str or None" instead of arg_text's "str".
  if (!PyUnicode_Check(value)) return bad_argument(binder, name, "str or None", value);
  std::string text;
  if (!arg_text(binder, name, value, text)) return false;
  out = std::move(text);
  return true;
}

bool arg_bool(const ArgBinder& binder, const char* name, PyObject* value, bool& out) {
  // Only True and False pass; 0, 1 and other objects are refused.
  if (!PyBool_Check(value)) return bad_argument(binder, name, "bool", value);
  out = value == Py_True;
  return true;
}

// With max 65535, 70000 converts without overflow but exceeds max and raises OverflowError. A
// value of -1 converts without error but is negative, so it raises the same error. A value of
// 2**64 - 1 overflows the signed conversion, succeeds as unsigned, and then passes only when max
// is the full 64-bit range.
bool arg_unsigned_impl(const ArgBinder& binder, const char* name, PyObject* value,
                       std::uint64_t max, std::uint64_t& out) {
  if (!PyLong_Check(value)) return bad_argument(binder, name, "int", value);
  int overflow = 0;
  const long long signed_value = PyLong_AsLongLongAndOverflow(value, &overflow);
  // -1 together with an exception means the conversion itself failed; an overflow is reported
  // through the flag instead.
  if (signed_value == -1 && PyErr_Occurred()) return false;
  bool in_range = overflow == 0 && signed_value >= 0;
  // A negative value wraps here, which does no harm because in_range is already false.
  std::uint64_t wide = static_cast<std::uint64_t>(signed_value);
  if (overflow > 0) {
    // Above the signed range: may still fit an unsigned 64-bit value.
    wide = PyLong_AsUnsignedLongLong(value);
    if (wide == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
      // The interpreter's own OverflowError is cleared so that the range message below takes its
      // place.
      PyErr_Clear();
    } else {
      in_range = true;
    }
  }
  if (!in_range || wide > max) {
    PyErr_Format(PyExc_OverflowError, "%.200s() argument '%s' must be in the range 0-%llu, not %R",
                 binder.function_name(), name, static_cast<unsigned long long>(max), value);
    return false;
  }
  out = wide;
  return true;
}

bool arg_bytes(const ArgBinder& binder, const char* name, PyObject* value) {
  if (!PyBytes_Check(value)) return bad_argument(binder, name, "bytes", value);
  return true;
}

bool arg_ssize(const ArgBinder& binder, const char* name, PyObject* value, Py_ssize_t& out) {
  if (!PyLong_Check(value)) return bad_argument(binder, name, "int", value);
  out = PyLong_AsSsize_t(value);
  // -1 with an exception set separates the interpreter's OverflowError from a genuine -1.
  return !(out == -1 && PyErr_Occurred());
}

bool arg_optional_float(const ArgBinder& binder, const char* name, PyObject* value,
                        std::optional<double>& out) {
  if (value == nullptr || value == Py_None) {
    out.reset();
    return true;
  }
  // An int is accepted and converted; because bool is an int subclass, True becomes 1.0.
  if (!PyFloat_Check(value) && !PyLong_Check(value)) {
    return bad_argument(binder, name, "float or None", value);
  }
  const double number = PyFloat_AsDouble(value);
  // An int too large for a double raises OverflowError here.
  if (number == -1.0 && PyErr_Occurred()) return false;
  out = number;
  return true;
}

bool arg_instance(const ArgBinder& binder, const char* name, PyObject* value, PyTypeObject* type) {
  const int is = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(type));
  // A negative result means the check itself raised.
  if (is < 0) return false;
  // _PyType_Name gives the text after the last dot of tp_name, so the message names the bare
  // class.
  if (is == 0) return bad_argument(binder, name, _PyType_Name(type), value);
  return true;
}

// ---- values --------------------------------------------------------------------

Ref to_py(std::string_view text) {
  return Ref::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Ref to_py_int(std::uint64_t value) {
  return Ref::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

// borrow adds a reference, so the Ref can release its own on the singleton.
Ref to_py_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

DictBuilder& DictBuilder::set(std::string_view key, Ref value) {
  // Once a failure has nulled dict_, every later set() does nothing, so the first exception stays
  // set. A null value from a failed to_py ends the building with that conversion's exception.
  if (!dict_) return *this;
  Ref py_key = to_py(key);
  if (!py_key || !value || PyDict_SetItem(dict_.get(), py_key.get(), value.get()) != 0) {
    dict_ = Ref();
  }
  return *this;
}

ListBuilder& ListBuilder::append(Ref value) {
  if (!list_) return *this;
  // As in DictBuilder::set: a null value or a failed append drops the list, and later appends do
  // nothing.
  if (!value || PyList_Append(list_.get(), value.get()) != 0) list_ = Ref();
  return *this;
}

// ---- cells ---------------------------------------------------------------------------

PyTypeObject* TypeCell::get() {
  // A failed creation leaves type_ null, so the next get() tries again.
  if (type_ == nullptr) type_ = PyType_FromSpec(spec_);
  return reinterpret_cast<PyTypeObject*>(type_);
}

PyObject* ExceptionCell::get() {
  if (type_ != nullptr) return type_;
  PyObject* base = PyExc_Exception;
  if (base_ != nullptr) {
    // The base is created first; its failure is returned before this class is made.
    base = base_->get();
    if (base == nullptr) return nullptr;
  }
  type_ = PyErr_NewExceptionWithDoc(qualified_name_, doc_, base, nullptr);
  return type_;
}

const char* ExceptionCell::name() const {
  // "_wayvane.ConfigError" gives "ConfigError"; a name without a dot is returned whole.
  const char* dot = std::strrchr(qualified_name_, '.');
  return dot == nullptr ? qualified_name_ : dot + 1;
}

PyObject* raise(ExceptionCell& cell, std::string_view message) {
  PyObject* type = cell.get();
  if (type == nullptr) return nullptr;
  Ref text = to_py(message);
  // If the message cannot be converted, that conversion's exception stays set instead.
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

// ---- module registration ------------------------------------------------------------

bool ModuleRegistrar::add(const char* name, PyObject* value) {
  // A null value means the cell failed to create its object, whose exception is already set.
  if (value == nullptr) return false;
  // Looked up on every call, so the first registration creates __all__ and later ones append to
  // it.
  PyObject* all = PyDict_GetItemString(PyModule_GetDict(module_), "__all__");  // borrowed
  Ref created;
  if (all == nullptr) {
    created = Ref::steal(PyList_New(0));
    if (!created || PyModule_AddObjectRef(module_, "__all__", created.get()) != 0) return false;
    all = created.get();
  }
  Ref py_name = Ref::steal(PyUnicode_FromString(name));
  // The name goes into __all__ before the attribute is set on the module.
  if (!py_name || PyList_Append(all, py_name.get()) != 0) return false;
  return PyModule_AddObjectRef(module_, name, value) == 0;
}

bool ModuleRegistrar::add_type(TypeCell& cell) {
  PyTypeObject* type = cell.get();
  if (type == nullptr) return false;
  return add(_PyType_Name(type), reinterpret_cast<PyObject*>(type));
}

bool ModuleRegistrar::add_exception(ExceptionCell& cell) {
  PyObject* type = cell.get();
  if (type == nullptr) return false;
  return add(cell.name(), type);
}

bool ModuleRegistrar::add_function(PyMethodDef* def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module_));
  if (!module_name) return false;
  // Binds def with the module as self and the module's name as __module__.
  Ref function = Ref::steal(PyCMethod_New(def, module_, module_name.get(), nullptr));
  if (!function) return false;
  // The name is read back from the new function object, which takes it from def.
  Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) return false;
  return add(text, function.get());
}

// ---- borrow state --------------------------------------------------------------------

bool BorrowFlag::acquire_shared() {
  if (exclusive_) {
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
    return false;
  }
  // Shared calls only count up, so any number of them may overlap.
  ++shared_;
  return true;
}

bool BorrowFlag::acquire_exclusive() {
  // An exclusive call needs no shared call and no other exclusive call in progress.
  if (exclusive_ || shared_ > 0) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  exclusive_ = true;
  return true;
}

void write_stderr(std::string_view text) {
  // A partial write advances past what was written; EINTR retries; any other error drops the rest
  // without a report.
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace wayvane::python
