/*
 * Turns C++ exceptions caught at entry points into Python exceptions and serves the test fault
 * hook. inject_fault throws for the exact entry name, or bad_alloc for that name plus ":memory".
 * The two set/report functions rethrow the exception being handled, so they must only be called
 * inside a catch block.
 */
#include "entry.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "errors.h"

namespace wayvane::python::entry_detail {

namespace {

constexpr const char* kFaultVariable = "WAYVANE_TEST_FAULT";

// Building the message can throw, and this function is noexcept, so MemoryError is set instead.
void set_internal_error(const char* what) noexcept {
  try {
    raise(internal_error, std::string("internal error: ") + what);
  } catch (...) {
    PyErr_NoMemory();
  }
}

}  // namespace

bool fault_hook_armed = false;

void arm_fault_hook() { fault_hook_armed = std::getenv(kFaultVariable) != nullptr; }

void inject_fault(const char* name) {
  const char* value = std::getenv(kFaultVariable);
  if (value == nullptr) return;
  const std::string_view wanted(value);
  const std::string_view entry(name);
  if (wanted == entry) throw std::runtime_error("injected fault");
  // With WAYVANE_TEST_FAULT "A.b:memory" and name "A.b", the prefix matches and the rest is
  // ":memory", so bad_alloc is thrown.
  if (wanted.starts_with(entry) && wanted.substr(entry.size()) == ":memory") throw std::bad_alloc();
}

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    set_internal_error(error.what());
  } catch (...) {
    set_internal_error("unknown exception");
  }
}

void report_unraisable_current_exception() noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // The exception already set is saved here and restored afterwards, because PyErr_WriteUnraisable
  // clears the one it reports.
  PyErr_Fetch(&type, &value, &traceback);
  set_error_from_current_exception();
  PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

}  // namespace wayvane::python::entry_detail
