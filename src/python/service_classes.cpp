/*
 * Defines three Python classes over the embedded service: a checked configuration, a service ready
 * to start, and the handle of a running service. Data moves in one direction. A configuration is
 * copied into a service, or the service is made directly from text or a file. start() takes the
 * service out of its instance and wraps the running result in a new handle. shutdown(), __exit__
 * and collection take the handle out and stop it. Each instance's state carries a BorrowFlag:
 * reading calls take a shared borrow and consuming calls an exclusive one, so overlapping calls
 * made while the interpreter lock is released are refused. Blocking work runs without the lock,
 * with arguments copied to C++ values before it and Python results built after it.
 */
#include "service_classes.h"

#include <optional>
#include <utility>

#include "entry.h"
#include "errors.h"
#include "instance.h"
#include "interrupt.h"
#include "wayvane/embed/service.h"

namespace wayvane::python {

namespace {

// The configuration is only read after creation, so only shared borrows are taken on it.
struct ConfigState {
  embed::WayvaneConfig config;
  BorrowFlag borrow;
};

// An empty service means start() has run, whether or not the start succeeded.
struct ServiceSlot {
  std::optional<embed::WayvaneService> service;  // until start() takes it
  BorrowFlag borrow;
};

struct HandleState {
  std::optional<embed::WayvaneHandle> handle;  // until shutdown() or __exit__ takes it
  BorrowFlag borrow;
};

// ---- PyWayvaneConfig ---------------------------------------------------------------

// The static methods from_toml(toml_str) and from_file(path) of both
// classes: the argument copied, the configuration read and checked without
// the interpreter lock. Nothing, with the exception set, on failure.
enum class ConfigSource : std::uint8_t { Text, File };

// Each source has its own static binder. PyWayvaneService.from_toml therefore shares the
// "from_toml" binder with PyWayvaneConfig.from_toml, and both word their errors as "from_toml()".
template <ConfigSource source>
std::optional<embed::WayvaneConfig> config_argument(PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  constexpr bool text = source == ConfigSource::Text;
  constexpr const char* parameter = text ? "toml_str" : "path";
  static const ArgBinder binder(text ? "from_toml" : "from_file", {parameter}, 1);
  PyObject* bound[1];
  std::string value;
  // Conversion runs only after binding succeeds, and it copies the text into a std::string before
  // the lock is released.
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_text(binder, parameter, bound[0], value)) {
    return std::nullopt;
  }
  // The lambda touches only the copied string and the embed library, never a Python object.
  auto result = without_gil([&] {
    return text ? embed::WayvaneConfig::from_toml_str(value)
                : embed::WayvaneConfig::from_toml_file(value);
  });
  if (!result) {
    raise_error(result.error());
    return std::nullopt;
  }
  return std::move(*result);
}

// The first parameter is unused: these are static methods.
template <ConfigSource source>
PyObject* config_from(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto config = config_argument<source>(args, nargs, kwnames);
  if (!config) return nullptr;
  // release() hands the new reference to the interpreter; a null result from a failed allocation
  // passes through with its exception set.
  return make_config_object(std::move(*config)).release();
}

PyObject* config_redacted_toml(PyObject* self, PyObject*) {
  ConfigState& object = state_of<ConfigState>(self);
  SharedBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  // Rendering runs without the lock, while the shared borrow keeps any exclusive call out.
  auto result = without_gil([&] { return object.config.to_redacted_toml(); });
  if (!result) return raise_error(result.error());
  return to_py(*result).release();
}

PyMethodDef config_methods[] = {
    method<"PyWayvaneConfig.from_toml", config_from<ConfigSource::Text>>(kFastcall | METH_STATIC,
                                                                         R"(from_toml(toml_str)
--

Check a configuration text and keep it.

toml_str: the TOML text of a service configuration.

Returns a new PyWayvaneConfig. Raises ConfigError "config error: ..."
when the text does not read, has a version other than 1, does not
validate (every error, joined by "; ") or does not compile.)"),
    method<"PyWayvaneConfig.from_file", config_from<ConfigSource::File>>(kFastcall | METH_STATIC,
                                                                         R"(from_file(path)
--

Read a configuration file and check it as from_toml does.

path: the file's path as a str (not a path object).

Returns a new PyWayvaneConfig. Raises ConfigError "config error:
failed to read ...: ..." when the file cannot be read as UTF-8 text,
and what from_toml raises.)"),
    method<"PyWayvaneConfig.redacted_toml", config_redacted_toml>(METH_NOARGS,
                                                                  R"(redacted_toml($self)
--

The configuration rendered as TOML with its secrets masked: values of
password, token and similar keys, and the user information of proxy
URIs, read "****". Comments and key order are not kept.

Returns str. Raises ConfigError when the text does not read as TOML.)"),
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_new, and the spec forbids instantiation, so make_config_object is the only way
// to get an instance.
PyType_Slot config_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(R"(A checked service configuration: a TOML text that reads, validates and
compiles. Made by from_toml, from_file or PyTranslationResult.config();
the class cannot be called. Start it with PyWayvaneService(config).)")},
    {Py_tp_dealloc, slot<"PyWayvaneConfig.__dealloc__", dealloc<ConfigState>>()},
    {Py_tp_methods, config_methods},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is absent, so the class cannot be subclassed.
PyType_Spec config_spec = {
    "_wayvane.PyWayvaneConfig",
    sizeof(Instance<ConfigState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    config_slots,
};

TypeCell config_cell(&config_spec);

// ---- PyWayvaneHandle ---------------------------------------------------------------

// A Unix-socket listener's address is its path, as Python's getsockname()
// gives it for such a socket.
std::string address_text(const config::SocketAddress& addr,
                         const std::optional<std::string>& unix_socket_path) {
  return unix_socket_path ? *unix_socket_path : addr.to_string();
}

// If any value fails, the dict ends up null with its exception set. The caller's
// ListBuilder::append then drops its list, so the failure reaches the caller's result.
Ref listener_status(const embed::ListenerStatus& listener) {
  ListBuilder protocols;
  for (const std::string& protocol : listener.protocols) protocols.append(to_py(protocol));
  return DictBuilder()
      .set("name", to_py(listener.name))
      .set("bind", to_py(listener.bind))
      .set("local_addr", to_py(address_text(listener.local_addr, listener.unix_socket_path)))
      .set("protocols", protocols.finish())
      .set("udp_enabled", to_py_bool(listener.udp_enabled))
      .finish();
}

// Runs `work` on the handle under a shared borrow; "handle consumed" when
// the handle was shut down.
template <class Work>
PyObject* with_handle(PyObject* self, Work&& work) {
  // The shared borrow lets status, metrics and reload calls overlap; shutdown's exclusive borrow
  // refuses them while it runs, and they refuse it in turn.
  HandleState& object = state_of<HandleState>(self);
  SharedBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  // The handle is empty once shutdown(), __exit__ or a refused wait has taken it.
  if (!object.handle) return raise(wayvane_error, "handle consumed");
  return work(*object.handle);
}

PyObject* handle_status(PyObject* self, PyObject*) {
  return with_handle(self, [](const embed::WayvaneHandle& handle) -> PyObject* {
    // The status is collected as a C++ value without the lock; the dict is built only after the
    // lock is back.
    const embed::ServiceStatus status = without_gil([&] { return handle.status(); });
    ListBuilder listeners;
    for (const embed::ListenerStatus& listener : status.listeners) {
      listeners.append(listener_status(listener));
    }
    // Any failure in the chain makes finish() return null, so release() returns null with the
    // exception set.
    return DictBuilder()
        .set("generation", to_py_int(status.generation))
        .set("readiness", to_py_bool(status.readiness))
        .set("active_connections", to_py_int(status.active_connections))
        .set("uptime_secs", to_py_int(status.uptime_secs))
        .set("listener_count", to_py_int(status.listener_count))
        .set("udp_associations_active", to_py_int(status.udp_associations_active))
        .set("upstream_count", to_py_int(status.upstream_count))
        .set("listeners", listeners.finish())
        .finish()
        .release();
  });
}

PyObject* handle_bound_addresses(PyObject* self, PyObject*) {
  return with_handle(self, [](const embed::WayvaneHandle& handle) -> PyObject* {
    // Listener names become dict keys, so a later listener with an equal name overwrites the
    // earlier one. "_admin" is set last and would replace a listener of that name.
    const embed::BoundAddresses addresses = without_gil([&] { return handle.bound_addresses(); });
    DictBuilder dict;
    for (const embed::ListenerAddress& listener : addresses.listeners) {
      dict.set(listener.name, to_py(address_text(listener.addr, listener.unix_socket_path)));
    }
    if (addresses.admin) dict.set("_admin", to_py(addresses.admin->to_string()));
    return dict.finish().release();
  });
}

PyObject* handle_metrics_text(PyObject* self, PyObject*) {
  return with_handle(self, [](const embed::WayvaneHandle& handle) -> PyObject* {
    // A library error becomes the matching Python exception through raise_error.
    auto text = without_gil([&] { return handle.metrics_text(); });
    if (!text) return raise_error(text.error());
    return to_py(*text).release();
  });
}

PyObject* handle_reload_toml(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  // The argument is bound and copied before the borrow is taken; the lambda captures the copy by
  // reference.
  static const ArgBinder binder("reload_toml", {"toml_str"}, 1);
  PyObject* bound[1];
  std::string text;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_text(binder, "toml_str", bound[0], text)) {
    return nullptr;
  }
  return with_handle(self, [&](const embed::WayvaneHandle& handle) -> PyObject* {
    auto outcome = without_gil([&] { return handle.reload_toml_str(text); });
    if (!outcome) return raise_error(outcome.error());
    ListBuilder warnings;
    for (const std::string& text : outcome->warnings) warnings.append(to_py(text));
    // The key "upstreams" carries the outcome's upstream_count.
    Ref result = DictBuilder()
                     .set("generation", to_py_int(outcome->generation))
                     .set("upstreams", to_py_int(outcome->upstream_count))
                     .set("warnings", warnings.finish())
                     .finish();
    // The reload is in force either way; a warnings filter that makes
    // errors of warnings raises after it.
    if (!result || !warn_each(outcome->warnings)) return nullptr;
    return result.release();
  });
}

// Takes the handle out and stops the service without the interpreter lock.
// From a method (`interruptible`), a signal handler that raises meanwhile
// ends the wait: the stop goes on in the background and false is returned
// with the exception set.
bool shut_down(HandleState& object, bool interruptible) {
  // The handle is moved out first, so the instance counts as consumed even when the wait is
  // interrupted.
  std::optional<embed::WayvaneHandle> handle = std::exchange(object.handle, std::nullopt);
  // An already consumed handle succeeds at once, which makes a second shutdown() return None.
  if (!handle) return true;
  if (!interruptible) {
    // The handle is also destroyed inside the lambda, so that destruction runs without the lock as
    // well.
    without_gil([&] {
      handle->shutdown_blocking();
      handle.reset();
    });
    return true;
  }
  // The watch is given the GilRelease so that the wait can react to signals while the lock is
  // released; watch.raised() afterwards reports whether a handler raised.
  SignalWatch watch;
  {
    // The scope ends before watch.raised() is read, so the lock is held again by then.
    GilRelease release;
    handle->shutdown_blocking(watch.interrupt(release));
    handle.reset();
  }
  // False leaves the handler's exception set; the handle has already been consumed.
  return !watch.raised();
}

PyObject* handle_shutdown(PyObject* self, PyObject*) {
  HandleState& object = state_of<HandleState>(self);
  // While a status, metrics or reload call is running on this handle, the call is refused with
  // RuntimeError "Already borrowed".
  ExclusiveBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  if (!shut_down(object, true)) return nullptr;
  Py_RETURN_NONE;
}

// The service is already running; entering does nothing but return a new reference.
PyObject* handle_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* handle_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // All three parameters are required so that the with statement's call binds; their values are
  // ignored.
  static const ArgBinder binder("__exit__", {"_exc_type", "_exc_value", "_traceback"}, 3);
  PyObject* bound[3];
  if (!binder.bind(args, nargs, kwnames, bound)) return nullptr;
  HandleState& object = state_of<HandleState>(self);
  ExclusiveBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  // shutdown_blocking reports no error, so nothing is ever written to
  // descriptor 2 here ("shutdown error in __exit__: {}").
  if (!shut_down(object, true)) return nullptr;
  Py_RETURN_FALSE;
}

// Collection stops a running service before it completes. The interpreter
// lock is released meanwhile, as for shutdown(): the drain may wait for
// connections that only another Python thread of this process (a client,
// an in-process origin) can end, and nothing of the stop touches Python.
void handle_dealloc(PyObject* self) {
  // The wait is not interruptible here, since a deallocator cannot raise. An already consumed
  // handle returns at once, before the state is destroyed.
  shut_down(state_of<HandleState>(self), false);
  dealloc<HandleState>(self);
}

PyMethodDef handle_methods[] = {
    method<"PyWayvaneHandle.status", handle_status>(METH_NOARGS, R"(status($self)
--

The service's state now.

Returns a new dict: "generation" (int, 0 at start, one more per
reload), "readiness" (bool, False once a stop has begun),
"active_connections", "uptime_secs", "listener_count",
"udp_associations_active", "upstream_count" (ints) and "listeners": a
list with one dict per listener, in configuration order, of "name",
"bind", "local_addr" (the bound address as "host:port", or the socket
path of a Unix-socket listener), "protocols" (list of str) and
"udp_enabled" (bool).

Raises WayvaneError "handle consumed" after shutdown().)"),
    method<"PyWayvaneHandle.bound_addresses", handle_bound_addresses>(METH_NOARGS,
                                                                      R"(bound_addresses($self)
--

The addresses the service's listeners are bound to.

Returns a new dict mapping each listener's name to its address as
"host:port" text (a Unix-socket listener's: its socket path), then "_admin" to the admin endpoint's address when
one runs.

Raises WayvaneError "handle consumed" after shutdown().)"),
    method<"PyWayvaneHandle.metrics_text", handle_metrics_text>(METH_NOARGS,
                                                                R"(metrics_text($self)
--

The service's metrics in the OpenMetrics text format.

Returns str. Raises WayvaneError "handle consumed" after shutdown().)"),
    method<"PyWayvaneHandle.reload_toml", handle_reload_toml>(kFastcall,
                                                              R"(reload_toml($self, toml_str)
--

Replace the running service's configuration.

toml_str: the new configuration text. Its listeners must keep their
  count, names and bind texts; everything else may change. Running
  listeners keep the settings they started with; routing and upstreams
  take the new ones at once.

Returns a new dict {"generation": int, "upstreams": int, "warnings":
list of str}. "warnings" names each change that applies only after a
restart (a listener's protocols, limits, credentials or TLS files: the
running listener keeps its settings); it is empty when everything
applied. Each of those texts is also issued as a UserWarning through
the warnings module (with a filter that makes errors of warnings, the
first one raises, after the new configuration is in force). Raises
ReloadError "reload error: ..." when the text is refused (the service
keeps its configuration), WayvaneError "handle consumed" after
shutdown(). Reloads of one service run one after the other.)"),
    method<"PyWayvaneHandle.shutdown", handle_shutdown>(METH_NOARGS, R"(shutdown($self)
--

Stop the service: its listeners close, open connections get the
configured drain time, then its threads end and its temporary
configuration file is deleted. The handle is consumed; a second call
does nothing.

Returns None.

Blocks without the interpreter lock. On the main thread, Python's
signal handlers run at least every 100 ms meanwhile; when one raises
(KeyboardInterrupt on Ctrl-C) the wait ends with that exception: the
handle is consumed all the same, and the stop that has begun finishes
in the background (its threads end and the file is deleted then).)"),
    method<"PyWayvaneHandle.__enter__", handle_enter>(METH_NOARGS, R"(__enter__($self)
--

Returns the handle itself.)"),
    method<"PyWayvaneHandle.__exit__", handle_exit>(
        kFastcall,
        R"(__exit__($self, _exc_type, _exc_value, _traceback)
--

Stop the service as shutdown() does, interruptions included.

Returns False, so an exception of the with block propagates.)"),
    {nullptr, nullptr, 0, nullptr},
};

// Like PyWayvaneConfig, there is no Py_tp_new and the spec forbids instantiation, so instances
// come only from start().
PyType_Slot handle_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(R"(A running service, as PyWayvaneService.start() returns it; the class
cannot be called.

It answers status(), bound_addresses() and metrics_text() also after a
SIGTERM or Ctrl-C has stopped the service. shutdown(), leaving a with
block, or collecting the handle stops the service.)")},
    {Py_tp_dealloc, slot<"PyWayvaneHandle.__dealloc__", handle_dealloc>()},
    {Py_tp_methods, handle_methods},
    {0, nullptr},
};

PyType_Spec handle_spec = {
    "_wayvane.PyWayvaneHandle",
    sizeof(Instance<HandleState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    handle_slots,
};

TypeCell handle_cell(&handle_spec);

// ---- PyWayvaneService ------------------------------------------------------------------

PyObject* service_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // Errors read as calls of the class, for example "PyWayvaneService() argument 'config' must be
  // PyWayvaneConfig, not str".
  static const ArgBinder binder("PyWayvaneService", {"config"}, 1);
  PyObject* bound[1];
  if (!binder.bind_tuple(args, kwargs, bound)) return nullptr;
  // A null class means the cell failed to create it, and its exception is already set.
  PyTypeObject* config_class = config_cell.get();
  if (config_class == nullptr || !arg_instance(binder, "config", bound[0], config_class)) {
    return nullptr;
  }
  // PyWayvaneConfig cannot be subclassed, so passing the instance check means the object holds a
  // ConfigState.
  ConfigState& config = state_of<ConfigState>(bound[0]);
  // The shared borrow is held while the service is built from the config object's configuration.
  SharedBorrow borrow(config.borrow);
  if (!borrow.ok()) return nullptr;
  return allocate(service_type(), ServiceSlot{embed::WayvaneService(config.config), {}}).release();
}

template <ConfigSource source>
PyObject* service_from(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The checked configuration is moved straight into the service, without a PyWayvaneConfig in
  // between.
  auto config = config_argument<source>(args, nargs, kwnames);
  if (!config) return nullptr;
  return allocate(service_type(), ServiceSlot{embed::WayvaneService(std::move(*config)), {}})
      .release();
}

PyObject* service_start(PyObject* self, PyObject*) {
  ServiceSlot& object = state_of<ServiceSlot>(self);
  ExclusiveBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  // Taken out first: the instance is started whatever happens next.
  std::optional<embed::WayvaneService> service = std::exchange(object.service, std::nullopt);
  // Both a second call and a call after a failed start find the slot empty.
  if (!service) return raise(wayvane_error, "service already started");
  SignalWatch watch;
  // The result lives outside the GilRelease scope so that it can be examined and wrapped once the
  // lock is back; the optional lets it be built inside that scope.
  std::optional<std::expected<embed::WayvaneHandle, embed::WayvaneError>> started;
  {
    GilRelease release;
    embed::StartOptions options;
    options.interrupt = watch.interrupt(release);
    started.emplace(embed::WayvaneService::start_blocking(std::move(*service), std::move(options)));
  }
  // An exception raised by a signal handler takes precedence over the start's outcome.
  if (watch.raised()) return nullptr;
  if (!*started) return raise_error(started->error());
  // The running handle moves into a new PyWayvaneHandle; a failed allocation passes null through
  // with its exception set.
  return allocate(handle_cell, HandleState{std::move(**started), {}}).release();
}

PyMethodDef service_methods[] = {
    method<"PyWayvaneService.from_toml", service_from<ConfigSource::Text>>(kFastcall | METH_STATIC,
                                                                           R"(from_toml(toml_str)
--

A service of a configuration text, checked as PyWayvaneConfig.from_toml
checks it.

Returns a new PyWayvaneService. Raises ConfigError "config error: ...".)"),
    method<"PyWayvaneService.from_file", service_from<ConfigSource::File>>(kFastcall | METH_STATIC,
                                                                           R"(from_file(path)
--

A service of a configuration file, read and checked as
PyWayvaneConfig.from_file does.

Returns a new PyWayvaneService. Raises ConfigError "config error: ...".)"),
    method<"PyWayvaneService.start", service_start>(METH_NOARGS, R"(start($self)
--

Start the service and wait until it is ready: every listener bound and
serving. A service starts once.

Returns a new PyWayvaneHandle. Raises WayvaneError "service already
started" on a second call (also after a failed start), StartupError
"startup error: ..." when the service does not start (a listener that
cannot be bound ends the wait early or after 30 s with "readiness
timeout"), ConfigError when the temporary configuration file cannot be
written.

Blocks without the interpreter lock. On the main thread, Python's
signal handlers run at least every 100 ms meanwhile; when one raises
(KeyboardInterrupt on Ctrl-C) the start is given up and that exception
propagates once the sockets the service's listeners bound are closed
(a new start may bind them again at once); the rest of the stop and the
deletion of the temporary file go on in the background; this object
counts as started.)"),
    {nullptr, nullptr, 0, nullptr},
};

// Unlike the other two classes, this one has Py_tp_new and allows instantiation, so
// PyWayvaneService(config) works.
PyType_Slot service_slots[] = {
    {Py_tp_new, slot<"PyWayvaneService.__new__", service_new>()},
    {Py_tp_dealloc, slot<"PyWayvaneService.__dealloc__", dealloc<ServiceSlot>>()},
    {Py_tp_methods, service_methods},
    {Py_tp_doc, const_cast<char*>(R"(PyWayvaneService(config)
--

A proxy service ready to start, made of a checked configuration.

config: a PyWayvaneConfig; its text is copied.

Raises TypeError when config is not a PyWayvaneConfig. start() runs
the service inside this process: SIGTERM and Ctrl-C stop it, SIGHUP
reloads its configuration file; a process started with SIGINT ignored
(in the background, under nohup) keeps ignoring it.)")},
    {0, nullptr},
};

PyType_Spec service_spec = {
    "_wayvane.PyWayvaneService",
    sizeof(Instance<ServiceSlot>),
    0,
    Py_TPFLAGS_DEFAULT,
    service_slots,
};

TypeCell service_cell(&service_spec);

}  // namespace

// These accessors hand the cells to module setup and to other code that allocates these classes.
TypeCell& config_type() { return config_cell; }
TypeCell& service_type() { return service_cell; }
TypeCell& handle_type() { return handle_cell; }

// This is the only maker of PyWayvaneConfig instances, since the class cannot be called;
// config_from uses it.
Ref make_config_object(embed::WayvaneConfig config) {
  return allocate(config_cell, ConfigState{std::move(config), {}});
}

}  // namespace wayvane::python
