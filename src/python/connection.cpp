#include "connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "entry.h"
#include "errors.h"
#include "instance.h"
#include "interrupt.h"
#include "text_sequence.h"
#include "wayvane/embed/service.h"
#include "wayvane/tessal_compat/args.h"
#include "wayvane/tessal_compat/regex_compat.h"

namespace wayvane::python {

namespace {

namespace tc = tessal_compat;

std::atomic<std::uint64_t> live_count{0};
std::atomic<std::uint64_t> total_created{0};

// Counters are reset from Python while objects are open; a close after the
// reset must not wrap the live count around to 2^64 - 1, so it stops at 0.
void lower_live_count() {
  std::uint64_t current = live_count.load(std::memory_order_relaxed);
  while (current > 0 &&
         !live_count.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

enum class State : std::uint8_t { Created, Closing, Closed };

std::string_view state_name(State state) {
  switch (state) {
    case State::Created:
      return "created";
    case State::Closing:
      return "closing";
    case State::Closed:
      return "closed";
  }
  return "closed";
}

struct ConnectionState {
  std::string config;
  std::optional<std::string> bound;
  std::optional<embed::WayvaneHandle> handle;  // until the close takes it
  State state = State::Created;
  BorrowFlag borrow;
  // Made by a close for its wait; another thread's close requests it to end
  // that wait (the object does not move while a method runs).
  std::shared_ptr<embed::CancelSignal> abandon;
};

ConnectionState& connection(PyObject* self) { return state_of<ConnectionState>(self); }

// Stops the service, if one is still held, without the interpreter lock.
// From a method (`interruptible`), a signal handler that raises meanwhile
// ends the wait: the stop goes on in the background and false is returned
// with the exception set. Another thread's close ends the wait the same
// way, without an exception.
bool stop_service(ConnectionState& object, bool interruptible) {
  std::optional<embed::WayvaneHandle> handle = std::exchange(object.handle, std::nullopt);
  if (!handle) return true;
  std::optional<SignalWatch> watch;
  if (interruptible) watch.emplace();
  const std::shared_ptr<embed::CancelSignal> abandon = object.abandon;
  {
    GilRelease release;
    embed::Interrupt interrupt = watch ? watch->interrupt(release) : embed::Interrupt();
    if (abandon) interrupt = interrupt.watching(*abandon);
    handle->shutdown_blocking(interrupt);
    handle.reset();
  }
  return !(watch && watch->raised());
}

void mark_closed(ConnectionState& object) {
  if (object.state == State::Closed) return;
  object.state = State::Closed;
  lower_live_count();
}

// The object is closed afterwards also when the wait was interrupted or
// abandoned: its service then finishes stopping in the background.
bool close_connection(ConnectionState& object, bool interruptible) {
  if (object.state == State::Closed) return true;
  object.state = State::Closing;
  if (interruptible) object.abandon = std::make_shared<embed::CancelSignal>();
  // Dropped on every way out. From then to the return of the method the
  // interpreter lock is held: an abandoning close that sees it gone knows
  // the object is free again.
  const struct DropAbandon {
    ConnectionState& object;
    ~DropAbandon() { object.abandon.reset(); }
  } drop{object};
  const bool waited = stop_service(object, interruptible);
  mark_closed(object);
  return waited;
}

// A close while another thread's close waits for the service to stop: that
// wait is ended, and the object is closed at once. False when no close is
// waiting (the caller then takes the object as usual).
bool abandon_waiting_close(ConnectionState& object) {
  if (object.state != State::Closing || !object.abandon) return false;
  object.abandon->request();
  mark_closed(object);
  // The waiting call needs the interpreter lock for a moment to return;
  // once it has, the object's attributes answer again.
  while (object.abandon) {
    without_gil([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  }
  return true;
}

// What runs when an open object is finalised: a warning on descriptor 2,
// then the close.
bool finalise(ConnectionState& object, bool interruptible) {
  if (object.state == State::Closed) return true;
  write_stderr("Warning: Connection object was not properly closed. Calling close() in __del__.\n");
  return close_connection(object, interruptible);
}

// ---- construction -------------------------------------------------------------------

// Why the translation blocks less than the command line asked for: a rule
// file that cannot be read or holds a refused pattern, or a refused -b
// pattern (each a "rulefile-read" warning). Nothing when all was carried
// over. A file's line diagnostics do not name the file, so the rule files
// are looked at again to name the one at fault; this runs only when a
// refusal was reported.
std::optional<std::string> refused_rules(const tc::TessalArgs& args,
                                         const tc::TranslationOutput& output) {
  const auto refusal = std::ranges::find(output.warnings, std::string_view("rulefile-read"),
                                         &tc::CompatWarning::code);
  if (refusal == output.warnings.end()) return std::nullopt;
  for (const std::string& option : args.options) {
    if (!option.starts_with("rulefile=")) continue;
    const std::string path = option.substr(std::string_view("rulefile=").size());
    auto file = tc::TessalRuleFile::load(path);
    if (!file) return fmt::format("cannot use rulefile: {}", file.error().to_string());
    for (const tc::RuleDiagnostic& diagnostic : file->diagnostics) {
      if (diagnostic.severity == tc::RuleDiagnostic::Error) {
        return fmt::format("cannot use rulefile '{}': {}", tc::printable_path(path),
                           diagnostic.message);
      }
    }
  }
  return fmt::format("cannot use block pattern: {}", refusal->message);
}

// The translation's other warnings, as "[code] message" texts.
std::vector<std::string> warning_texts(const tc::TranslationOutput& output) {
  std::vector<std::string> texts;
  for (const tc::CompatWarning& warning : output.warnings) {
    texts.push_back(fmt::format("[{}] {}", warning.code, warning.message));
  }
  return texts;
}

bool reject_keywords(PyObject* kwargs) {
  if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) return true;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  PyDict_Next(kwargs, &position, &key, &value);
  if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "uris") == 0) {
    PyErr_SetString(PyExc_TypeError,
                    "PyConnection() got some positional-only arguments passed as keyword "
                    "arguments: 'uris'");
  } else {
    PyErr_Format(PyExc_TypeError, "PyConnection() got an unexpected keyword argument '%S'", key);
  }
  return false;
}

PyObject* connection_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  if (!reject_keywords(kwargs)) return nullptr;
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  if (count == 0) {
    PyErr_SetString(PyExc_TypeError,
                    "PyConnection() missing 1 required positional argument: 'uris'");
    return nullptr;
  }
  std::vector<std::string> words;
  if (!arg_text_sequence("PyConnection", "uris", PyTuple_GET_ITEM(args, 0), words)) return nullptr;
  for (Py_ssize_t i = 1; i < count; ++i) {
    PyObject* value = PyTuple_GET_ITEM(args, i);
    if (!PyUnicode_Check(value)) {
      PyErr_Format(PyExc_TypeError, "PyConnection() argument 'args' must be str, not %.50s",
                   Py_TYPE(value)->tp_name);
      return nullptr;
    }
    const char* data = PyUnicode_AsUTF8(value);
    if (data == nullptr) return nullptr;
    words.emplace_back(data);
  }
  if (words.empty()) return raise(connection_error, "at least one URI argument is required");

  auto parsed = tc::TessalArgs::parse(words);
  if (!parsed) {
    return raise(connection_error,
                 fmt::format("argument parse error: {}", parsed.error().to_string()));
  }
  auto output = without_gil([&] { return tc::translate_tessal_args(*parsed); });
  if (!output) {
    return raise(connection_error,
                 fmt::format("translation failed: {}", output.error().to_string()));
  }
  if (!output->unsupported.empty()) {
    std::string features;
    for (const tc::UnsupportedFeature& feature : output->unsupported) {
      if (!features.empty()) features += ", ";
      features += feature.code;
    }
    return raise(unsupported_feature_error, fmt::format("unsupported features: {}", features));
  }
  // Checking a rule file again reads it: without the interpreter lock.
  if (auto refused = without_gil([&] { return refused_rules(*parsed, *output); })) {
    return raise(config_error, *refused);
  }
  auto config = embed::WayvaneConfig::from_toml_str(output->toml);
  if (!config) {
    return raise(connection_error, fmt::format("config error: {}", config.error().to_string()));
  }
  // Before the start, so that a warnings filter that makes errors of them
  // leaves nothing running.
  if (!warn_each(warning_texts(*output))) return nullptr;
  SignalWatch watch;
  std::optional<std::expected<embed::WayvaneHandle, embed::WayvaneError>> started;
  {
    GilRelease release;
    embed::StartOptions options;
    options.interrupt = watch.interrupt(release);
    started.emplace(embed::WayvaneService::start_blocking(embed::WayvaneService(std::move(*config)),
                                                          std::move(options)));
  }
  if (watch.raised()) return nullptr;
  auto& handle = *started;
  if (!handle) {
    return raise(connection_error, fmt::format("startup failed: {}", handle.error().to_string()));
  }
  const embed::BoundAddresses addresses = handle->bound_addresses();
  std::optional<std::string> bound;
  if (!addresses.listeners.empty()) bound = addresses.listeners.front().addr.to_string();

  ConnectionState state{
      std::move(output->toml), std::move(bound), std::move(*handle), State::Created, {}, nullptr};
  Ref object = allocate(connection_type(), std::move(state));
  if (!object) {
    // Not made: nothing counted; the handle's destructor inside the moved
    // state stopped the service when the state was dropped.
    return nullptr;
  }
  total_created.fetch_add(1, std::memory_order_relaxed);
  live_count.fetch_add(1, std::memory_order_relaxed);
  return object.release();
}

// ---- methods and attributes --------------------------------------------------------------

PyObject* connection_close(PyObject* self, PyObject*) {
  ConnectionState& object = connection(self);
  if (abandon_waiting_close(object)) Py_RETURN_NONE;
  ExclusiveBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  if (!close_connection(object, true)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* connection_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* connection_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const ArgBinder binder("__exit__", {"_exc_type", "_exc_value", "_traceback"}, 3);
  PyObject* bound[3];
  if (!binder.bind(args, nargs, kwnames, bound)) return nullptr;
  ConnectionState& object = connection(self);
  if (abandon_waiting_close(object)) Py_RETURN_FALSE;
  ExclusiveBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  if (!close_connection(object, true)) return nullptr;
  Py_RETURN_FALSE;
}

PyObject* connection_del(PyObject* self, PyObject*) {
  ConnectionState& object = connection(self);
  ExclusiveBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  if (!finalise(object, true)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* connection_stats(PyObject*, PyObject*) {
  return DictBuilder()
      .set("live", to_py_int(live_count.load(std::memory_order_relaxed)))
      .set("total_created", to_py_int(total_created.load(std::memory_order_relaxed)))
      .finish()
      .release();
}

PyObject* reset_connection_stats(PyObject*, PyObject*) {
  live_count.store(0, std::memory_order_relaxed);
  total_created.store(0, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

// Attribute reads share the object with other reads.
template <Ref (*Read)(const ConnectionState&)>
PyObject* shared_read(PyObject* self, void*) {
  ConnectionState& object = connection(self);
  SharedBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  return Read(object).release();
}

Ref optional_text(const std::optional<std::string>& value) {
  return value ? to_py(*value) : Ref::borrow(Py_None);
}

Ref read_state(const ConnectionState& object) { return to_py(state_name(object.state)); }
Ref read_closed(const ConnectionState& object) { return to_py_bool(object.state == State::Closed); }
Ref read_config(const ConnectionState& object) { return to_py(object.config); }
Ref read_peername(const ConnectionState&) { return Ref::borrow(Py_None); }
Ref read_sockname(const ConnectionState& object) { return optional_text(object.bound); }
Ref read_extra_info(const ConnectionState& object) {
  DictBuilder dict;
  dict.set("state", to_py(state_name(object.state)));
  if (object.bound) dict.set("bound_addr", to_py(*object.bound));
  return dict.finish();
}

PyObject* connection_repr(PyObject* self) {
  const ConnectionState& object = connection(self);
  return to_py(fmt::format("Connection(state='{}', bound='{}')", state_name(object.state),
                           object.bound.value_or("None")))
      .release();
}

// An open object is never destroyed without its service being stopped: the
// finaliser runs before the storage goes. (Done here rather than through the
// finalizer slot, which would hide the `__del__` method behind a slot
// wrapper without a signature.) Keeps any exception already set.
void connection_dealloc(PyObject* self) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  finalise(connection(self), false);
  PyErr_Restore(type, value, traceback);
  dealloc<ConnectionState>(self);
}

PyGetSetDef connection_getset[] = {
    getter<"PyConnection.state", shared_read<read_state>>(
        R"("created" while the service runs, "closing" during a close,
"closed" afterwards.)"),
    getter<"PyConnection.closed", shared_read<read_closed>>("Whether the state is \"closed\"."),
    getter<"PyConnection.config", shared_read<read_config>>(
        "The TOML configuration text the command line was translated into."),
    getter<"PyConnection.peername", shared_read<read_peername>>("Always None."),
    getter<"PyConnection.sockname", shared_read<read_sockname>>(
        R"(The first listener's bound address as "host:port" text, or None when
the configuration has no listener.)"),
    getter<"PyConnection.extra_info", shared_read<read_extra_info>>(
        R"(A new dict: "state", then "bound_addr" when there is a bound
address.)"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// What close() and the methods like it say about Ctrl-C.
#define WAYVANE_CLOSE_WAIT                                                    \
  "\n\nBlocks without the interpreter lock while the service stops. On the\n" \
  "main thread, Python's signal handlers run at least every 100 ms\n"         \
  "meanwhile; when one raises (KeyboardInterrupt on Ctrl-C) the wait ends\n"  \
  "with that exception: the object is closed all the same, and its service\n" \
  "finishes stopping in the background. A close() from another thread\n"      \
  "meanwhile (or wait_closed(), or the end of a with block) ends the wait\n"  \
  "at once: both calls return (None; __exit__ False) within about 100 ms,\n"  \
  "the object is closed, and the service finishes stopping in the\n"          \
  "background."

PyMethodDef connection_methods[] = {
    method<"PyConnection.close", connection_close>(METH_NOARGS, R"(close($self)
--

Stop the service and mark the object closed; the live count drops by
one. Closing a closed object does nothing.

Returns None.)" WAYVANE_CLOSE_WAIT),
    method<"PyConnection.wait_closed", connection_close>(METH_NOARGS, R"(wait_closed($self)
--

The same as close(): closes the object and waits until its service has
stopped. Returns None, also when another thread's close() ended the
wait early.)"),
    method<"PyConnection.__enter__", connection_enter>(METH_NOARGS, R"(__enter__($self)
--

Returns the object itself.)"),
    method<"PyConnection.__exit__", connection_exit>(
        kFastcall,
        R"(__exit__($self, _exc_type, _exc_value, _traceback)
--

Close the object as close() does.

Returns False, so an exception of the with block propagates.)"),
    method<"PyConnection.__del__", connection_del>(METH_NOARGS, R"(__del__($self)
--

The finaliser: an object that is not closed writes a warning to file
descriptor 2 and is closed.

Returns None.)" WAYVANE_CLOSE_WAIT),
    method<"PyConnection.connection_stats", connection_stats>(METH_NOARGS | METH_STATIC,
                                                              R"(connection_stats()
--

The process-wide counters of connection objects.

Returns a new dict {"live": int, "total_created": int}: objects not yet
closed, and objects made, since the start or the last reset.)"),
    method<"PyConnection.reset_connection_stats", reset_connection_stats>(
        METH_NOARGS | METH_STATIC, R"(reset_connection_stats()
--

Set both counters of connection_stats() to 0; a close after it does not
take "live" below 0.

Returns None.)"),
    {nullptr, nullptr, 0, nullptr},
};

#undef WAYVANE_CLOSE_WAIT

PyType_Slot connection_slots[] = {
    {Py_tp_new, slot<"PyConnection.__new__", connection_new>()},
    {Py_tp_dealloc, slot<"PyConnection.__dealloc__", connection_dealloc>()},
    {Py_tp_repr, slot<"PyConnection.__repr__", connection_repr>()},
    {Py_tp_getset, connection_getset},
    {Py_tp_methods, connection_methods},
    {Py_tp_doc, const_cast<char*>(R"(PyConnection(uris, /, *args)
--

A local proxy service started from a tessal command line.

uris: a sequence of str, the first command-line words (a whole list of
  words may be given here).
args: further words as str.

The words are translated into a configuration (see config), which
starts at once. Raises TypeError for words that are not str,
ConnectionError "at least one URI argument is required", "argument
parse error: ...", "translation failed: ...", "config error: ..." or
"startup failed: ...", and UnsupportedFeatureError "unsupported
features: ..." when the command line asks for what cannot be carried
over; nothing is left running then.

The constructor blocks without the interpreter lock while the service
starts. On the main thread, Python's signal handlers run at least every
100 ms meanwhile; when one raises (KeyboardInterrupt on Ctrl-C) the
start is given up and that exception propagates: no object is made,
the counters are unchanged, and whatever had started is stopped in the
background.

Close the object (close(), or a with block); one collected while open
is closed with a warning on file descriptor 2.)")},
    {0, nullptr},
};

PyType_Spec connection_spec = {
    "_wayvane.PyConnection", sizeof(Instance<ConnectionState>), 0, Py_TPFLAGS_DEFAULT,
    connection_slots,
};

TypeCell connection_cell(&connection_spec);

}  // namespace

TypeCell& connection_type() { return connection_cell; }

}  // namespace wayvane::python
