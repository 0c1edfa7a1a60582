// A thin C++ layer over the CPython C API: owned references, release of the
// interpreter lock, an argument binder whose errors read like the
// interpreter's own, per-parameter converters, process-wide class and
// exception cells, module registration, dict and list builders, and the
// shared/exclusive borrow state of an instance.
//
// Everything here runs with the interpreter lock held, except what runs
// inside a GilRelease scope (which must not touch Python objects).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace wayvane::python {

// ---- a thread the interpreter ended -----------------------------------------

namespace gil_detail {
// Set on a thread whose attempt to take the interpreter lock back ended it:
// in a finalizing interpreter, CPython ends every other thread that asks for
// the lock with pthread_exit, whose forced unwind then runs the destructors
// of the frames above. Those must let it pass and must not touch Python
// objects any more (the thread holds no lock, and never will again).
inline thread_local bool interpreter_lost = false;
}  // namespace gil_detail

// ---- references -------------------------------------------------------------

// One strong reference, released when the Ref is destroyed.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  // A thread the interpreter ended leaves its references behind, as the
  // interpreter's own frames on that thread do. Releasing the last one may
  // run a finaliser that ends the thread (GilRelease): let that unwind pass.
  ~Ref() noexcept(false) {
    if (!gil_detail::interpreter_lost) Py_XDECREF(object_);
  }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller (for returning it to the interpreter).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// ---- the interpreter lock ------------------------------------------------------

// Releases the interpreter lock for its lifetime and takes it back when
// destroyed. Copy arguments into C++ values before, build results after.
//
// Taking the lock back may end the thread: a daemon thread that returns
// while the interpreter finalizes is ended by CPython 3.11 with
// pthread_exit. Its forced unwind (abi::__forced_unwind) must pass through
// every frame up to the thread's start, so the destructor may throw it and
// every guard on the way rethrows it (entry.h); the frames above no longer
// touch Python objects (gil_detail::interpreter_lost).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) { take_back(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

  // Runs `work` with the lock taken back for that moment.
  template <class F>
  decltype(auto) holding(F&& work) {
    take_back(state_);
    struct ReleaseAgain {
      GilRelease& owner;
      ~ReleaseAgain() { owner.state_ = PyEval_SaveThread(); }
    } again{*this};
    return std::forward<F>(work)();
  }

 private:
  static void take_back(PyThreadState* state) {
    try {
      PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
      gil_detail::interpreter_lost = true;
      throw;
    }
  }

  PyThreadState* state_;
};

template <class F>
decltype(auto) without_gil(F&& work) {
  GilRelease release;
  return std::forward<F>(work)();
}

// ---- arguments ---------------------------------------------------------------

// The parameter list of one function or method: names in order, the first
// `required` of them required. Binds a call's positional and keyword
// arguments to the parameters; every misuse (missing, surplus, unknown or
// repeated keyword) raises TypeError worded exactly as the interpreter's own
// built-in functions word it. Create once per function (a static local):
// the interpreter keeps a pointer to its parser for the life of the process.
class ArgBinder {
 public:
  ArgBinder(const char* function_name, std::initializer_list<const char*> names,
            std::size_t required);
  ArgBinder(const ArgBinder&) = delete;
  ArgBinder& operator=(const ArgBinder&) = delete;

  // METH_FASTCALL | METH_KEYWORDS. `out` (one slot per parameter) receives
  // borrowed references, nullptr for an absent optional parameter. Returns
  // false with TypeError set.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
            std::span<PyObject*> out) const;
  // tp_new / tp_init style: a tuple and an optional dict.
  bool bind_tuple(PyObject* args, PyObject* kwargs, std::span<PyObject*> out) const;

  const char* function_name() const { return function_name_; }

 private:
  struct Parser;
  const char* function_name_;
  std::size_t count_;
  std::size_t required_;
  Parser* parser_;  // lives for the process
};

// Converters. Each raises an error that names the function and the argument
// ("f() argument 'x' must be str, not bytes") and returns false; on success
// it fills `out`.

// A str (never bytes, never a path object), as UTF-8.
bool arg_text(const ArgBinder& binder, const char* name, PyObject* value, std::string& out);
// None or a str.
bool arg_optional_text(const ArgBinder& binder, const char* name, PyObject* value,
                       std::optional<std::string>& out);
// A bool (not any object with a truth value).
bool arg_bool(const ArgBinder& binder, const char* name, PyObject* value, bool& out);
// An int within 0..max: TypeError for another type, OverflowError outside
// the range ("f() argument 'port' must be in the range 0-65535, not 70000").
bool arg_unsigned_impl(const ArgBinder& binder, const char* name, PyObject* value,
                       std::uint64_t max, std::uint64_t& out);
template <std::unsigned_integral T>
bool arg_unsigned(const ArgBinder& binder, const char* name, PyObject* value, T& out) {
  std::uint64_t wide = 0;
  if (!arg_unsigned_impl(binder, name, value, std::numeric_limits<T>::max(), wide)) return false;
  out = static_cast<T>(wide);
  return true;
}
// An instance of `type` (subclasses included): TypeError naming the class.
bool arg_instance(const ArgBinder& binder, const char* name, PyObject* value, PyTypeObject* type);
// A bytes object (subclasses included; not bytearray or memoryview).
bool arg_bytes(const ArgBinder& binder, const char* name, PyObject* value);
// An int as a signed machine word: TypeError for another type, the
// interpreter's OverflowError outside the range.
bool arg_ssize(const ArgBinder& binder, const char* name, PyObject* value, Py_ssize_t& out);
// None (or absent) or a real number (int or float) as a double.
bool arg_optional_float(const ArgBinder& binder, const char* name, PyObject* value,
                        std::optional<double>& out);

// ---- values --------------------------------------------------------------------

Ref to_py(std::string_view text);  // str from UTF-8 (invalid bytes replaced)
Ref to_py_int(std::uint64_t value);
Ref to_py_bool(bool value);

// A dict built key by key in insertion order. The first failure is kept:
// finish() then returns null with that exception set.
class DictBuilder {
 public:
  DictBuilder() : dict_(Ref::steal(PyDict_New())) {}
  DictBuilder& set(std::string_view key, Ref value);
  Ref finish() { return std::move(dict_); }

 private:
  Ref dict_;
};

class ListBuilder {
 public:
  ListBuilder() : list_(Ref::steal(PyList_New(0))) {}
  ListBuilder& append(Ref value);
  Ref finish() { return std::move(list_); }

 private:
  Ref list_;
};

// ---- class and exception cells ---------------------------------------------------

// One class object for the whole process, made from its spec on first use
// and never released, so a second import (after `del sys.modules[...]`)
// gets the same class.
class TypeCell {
 public:
  explicit constexpr TypeCell(PyType_Spec* spec) : spec_(spec) {}
  // Borrowed; nullptr with the exception set when creation failed.
  PyTypeObject* get();

 private:
  PyType_Spec* spec_;
  PyObject* type_ = nullptr;
};

// One exception class for the whole process, "_wayvane.Name", made with the
// interpreter's exception factory on first use; its base cell is obtained
// first (nullptr: the interpreter's Exception).
class ExceptionCell {
 public:
  constexpr ExceptionCell(const char* qualified_name, ExceptionCell* base,
                          const char* doc = nullptr)
      : qualified_name_(qualified_name), base_(base), doc_(doc) {}
  PyObject* get();
  // The name after the last dot.
  const char* name() const;

 private:
  const char* qualified_name_;
  ExceptionCell* base_;
  const char* doc_;
  PyObject* type_ = nullptr;
};

// Sets `cell`'s exception with the single argument `message`; returns nullptr
// for `return raise(...)`.
PyObject* raise(ExceptionCell& cell, std::string_view message);

// ---- module registration ------------------------------------------------------------

// Adds names to a module: each name is appended to `__all__` (created on the
// first registration) before the attribute is set. Every call returns false
// with the exception set on failure, ending the registration.
class ModuleRegistrar {
 public:
  explicit ModuleRegistrar(PyObject* module) : module_(module) {}
  bool add(const char* name, PyObject* value);
  bool add_type(TypeCell& cell);
  bool add_exception(ExceptionCell& cell);
  // A built-in function bound to the module, whose __module__ is the
  // module's name; registered under its __name__.
  bool add_function(PyMethodDef* def);

 private:
  PyObject* module_;
};

// ---- borrow state --------------------------------------------------------------------

// Which calls are in progress on one instance. Shared calls may overlap one
// another; an exclusive call needs the instance alone. Read and changed only
// with the interpreter lock held.
class BorrowFlag {
 public:
  // RuntimeError "Already mutably borrowed" during an exclusive call.
  bool acquire_shared();
  // RuntimeError "Already borrowed" during any other call.
  bool acquire_exclusive();
  void release_shared() { --shared_; }
  void release_exclusive() { exclusive_ = false; }

 private:
  Py_ssize_t shared_ = 0;
  bool exclusive_ = false;
};

// Holds a borrow for its scope; check ok() right after construction.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag), ok_(flag.acquire_shared()) {}
  ~SharedBorrow() {
    if (ok_ && !gil_detail::interpreter_lost) flag_.release_shared();
  }
  bool ok() const { return ok_; }

 private:
  BorrowFlag& flag_;
  bool ok_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag), ok_(flag.acquire_exclusive()) {}
  ~ExclusiveBorrow() {
    if (ok_ && !gil_detail::interpreter_lost) flag_.release_exclusive();
  }
  bool ok() const { return ok_; }

 private:
  BorrowFlag& flag_;
  bool ok_;
};

// Writes `text` to file descriptor 2 directly (not through sys.stderr), for
// reports made where raising is impossible.
void write_stderr(std::string_view text);

}  // namespace wayvane::python
