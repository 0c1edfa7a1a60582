// The entry points of the module: every function the interpreter calls in
// this module (methods, module functions, getters, type slots, the execution
// step) runs inside Guard, so that no C++ exception ever reaches the
// interpreter: std::bad_alloc becomes MemoryError, any other exception the
// module's InternalError "internal error: {what}". Method tables and slots
// are built with method(), getter() and slot(), which apply it.
//
// The one thing Guard lets through is the forced unwind of a thread that
// the interpreter ends (pthread_exit, see GilRelease): it is not an error
// but the end of the thread, and stopping it would abort the process.
//
// A hook for tests: when the environment variable WAYVANE_TEST_FAULT is set
// as the module is executed, every entry point reads it on each call and,
// when it names that entry point ("PyOutboundStream.read", or
// "PyOutboundStream.read:memory" for std::bad_alloc), throws before doing
// anything. Unset at import, it costs one test of a flag per call.
#pragma once

#include <cxxabi.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "pyutil.h"

namespace wayvane::python {

// An entry point's name as a template argument: "Class.member" for what a
// class holds, the bare name for a module function.
template <std::size_t N>
struct EntryName {
  char text[N]{};
  constexpr EntryName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT
  // Where the name the interpreter shows starts: after the last '.'.
  constexpr std::size_t member_offset() const {
    std::size_t start = N - 1;
    while (start > 0 && text[start - 1] != '.') --start;
    return start;
  }
};

namespace entry_detail {

// Set when the module is executed with WAYVANE_TEST_FAULT in the environment.
extern bool fault_hook_armed;
void arm_fault_hook();
// Throws when WAYVANE_TEST_FAULT names `name`.
void inject_fault(const char* name);
// Inside a catch block: sets the Python exception for the C++ exception
// being handled.
void set_error_from_current_exception() noexcept;
// Inside a catch block of an entry point that cannot fail (dealloc): reports
// the exception as unraisable, keeping any exception that was already set.
void report_unraisable_current_exception() noexcept;

}  // namespace entry_detail

template <EntryName name, auto F>
struct Guard;

template <EntryName name, class R, class... Args, R (*F)(Args...)>
struct Guard<name, F> {
  // Not noexcept: a forced unwind passes through.
  static R call(Args... args) {
    try {
      if (entry_detail::fault_hook_armed) [[unlikely]] {
        entry_detail::inject_fault(name.text);
      }
      return F(args...);
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if constexpr (std::is_void_v<R>) {
        entry_detail::report_unraisable_current_exception();
      } else {
        entry_detail::set_error_from_current_exception();
        if constexpr (std::is_pointer_v<R>) {
          return nullptr;
        } else {
          return static_cast<R>(-1);
        }
      }
    }
  }
};

template <EntryName name, auto F>
PyMethodDef method(int flags, const char* doc) {
  return {name.text + name.member_offset(),
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Guard<name, F>::call)), flags,
          doc};
}

template <EntryName name, auto F>
PyGetSetDef getter(const char* doc) {
  return {name.text + name.member_offset(), &Guard<name, F>::call, nullptr, doc, nullptr};
}

template <EntryName name, auto F>
void* slot() {
  return reinterpret_cast<void*>(&Guard<name, F>::call);
}

inline constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

}  // namespace wayvane::python
