#include "service_classes.h"

#include <optional>
#include <utility>

#include "errors.h"
#include "instance.h"
#include "wayvane/embed/service.h"

namespace wayvane::python {

namespace {

struct ConfigState {
  embed::WayvaneConfig config;
  BorrowFlag borrow;
};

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

template <ConfigSource source>
std::optional<embed::WayvaneConfig> config_argument(PyObject* const* args, Py_ssize_t nargs,
                                                    PyObject* kwnames) {
  constexpr bool text = source == ConfigSource::Text;
  constexpr const char* parameter = text ? "toml_str" : "path";
  static const ArgBinder binder(text ? "from_toml" : "from_file", {parameter}, 1);
  PyObject* bound[1];
  std::string value;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_text(binder, parameter, bound[0], value)) {
    return std::nullopt;
  }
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

template <ConfigSource source>
PyObject* config_from(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto config = config_argument<source>(args, nargs, kwnames);
  if (!config) return nullptr;
  return make_config_object(std::move(*config)).release();
}

PyObject* config_redacted_toml(PyObject* self, PyObject*) {
  ConfigState& object = state_of<ConfigState>(self);
  SharedBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  auto result = without_gil([&] { return object.config.to_redacted_toml(); });
  if (!result) return raise_error(result.error());
  return to_py(*result).release();
}

PyMethodDef config_methods[] = {
    {"from_toml",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_from<ConfigSource::Text>)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_toml(toml_str)\n--\n\n"},
    {"from_file",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_from<ConfigSource::File>)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_file(path)\n--\n\n"},
    {"redacted_toml", config_redacted_toml, METH_NOARGS, "redacted_toml($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot config_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ConfigState>)},
    {Py_tp_methods, config_methods},
    {0, nullptr},
};

PyType_Spec config_spec = {
    "_wayvane.PyWayvaneConfig",
    sizeof(Instance<ConfigState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    config_slots,
};

TypeCell config_cell(&config_spec);

// ---- PyWayvaneHandle ---------------------------------------------------------------

Ref listener_status(const embed::ListenerStatus& listener) {
  ListBuilder protocols;
  for (const std::string& protocol : listener.protocols) protocols.append(to_py(protocol));
  return DictBuilder()
      .set("name", to_py(listener.name))
      .set("bind", to_py(listener.bind))
      .set("local_addr", to_py(listener.local_addr.to_string()))
      .set("protocols", protocols.finish())
      .set("udp_enabled", to_py_bool(listener.udp_enabled))
      .finish();
}

// Runs `work` on the handle under a shared borrow; "handle consumed" when
// the handle was shut down.
template <class Work>
PyObject* with_handle(PyObject* self, Work&& work) {
  HandleState& object = state_of<HandleState>(self);
  SharedBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  if (!object.handle) return raise(wayvane_error, "handle consumed");
  return work(*object.handle);
}

PyObject* handle_status(PyObject* self, PyObject*) {
  return with_handle(self, [](const embed::WayvaneHandle& handle) -> PyObject* {
    const embed::ServiceStatus status = without_gil([&] { return handle.status(); });
    ListBuilder listeners;
    for (const embed::ListenerStatus& listener : status.listeners) {
      listeners.append(listener_status(listener));
    }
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
    const embed::BoundAddresses addresses = without_gil([&] { return handle.bound_addresses(); });
    DictBuilder dict;
    for (const embed::ListenerAddress& listener : addresses.listeners) {
      dict.set(listener.name, to_py(listener.addr.to_string()));
    }
    if (addresses.admin) dict.set("_admin", to_py(addresses.admin->to_string()));
    return dict.finish().release();
  });
}

PyObject* handle_metrics_text(PyObject* self, PyObject*) {
  return with_handle(self, [](const embed::WayvaneHandle& handle) -> PyObject* {
    auto text = without_gil([&] { return handle.metrics_text(); });
    if (!text) return raise_error(text.error());
    return to_py(*text).release();
  });
}

PyObject* handle_reload_toml(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const ArgBinder binder("reload_toml", {"toml_str"}, 1);
  PyObject* bound[1];
  std::string text;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_text(binder, "toml_str", bound[0], text)) {
    return nullptr;
  }
  return with_handle(self, [&](const embed::WayvaneHandle& handle) -> PyObject* {
    auto outcome = without_gil([&] { return handle.reload_toml_str(text); });
    if (!outcome) return raise_error(outcome.error());
    return DictBuilder()
        .set("generation", to_py_int(outcome->generation))
        .set("upstreams", to_py_int(outcome->upstream_count))
        .finish()
        .release();
  });
}

// Takes the handle out and stops the service without the interpreter lock.
void shut_down(HandleState& object) {
  std::optional<embed::WayvaneHandle> handle = std::exchange(object.handle, std::nullopt);
  if (!handle) return;
  without_gil([&] {
    handle->shutdown_blocking();
    handle.reset();
  });
}

PyObject* handle_shutdown(PyObject* self, PyObject*) {
  HandleState& object = state_of<HandleState>(self);
  ExclusiveBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  shut_down(object);
  Py_RETURN_NONE;
}

PyObject* handle_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* handle_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("__exit__", {"_exc_type", "_exc_value", "_traceback"}, 3);
  PyObject* bound[3];
  if (!binder.bind(args, nargs, kwnames, bound)) return nullptr;
  HandleState& object = state_of<HandleState>(self);
  ExclusiveBorrow borrow(object.borrow);
  if (!borrow.ok()) return nullptr;
  // shutdown_blocking reports no error, so nothing is ever written to
  // descriptor 2 here ("shutdown error in __exit__: {}").
  shut_down(object);
  Py_RETURN_FALSE;
}

// Collection stops a running service before it completes. The interpreter
// lock is released meanwhile, as for shutdown(): the drain may wait for
// connections that only another Python thread of this process (a client,
// an in-process origin) can end, and nothing of the stop touches Python.
void handle_dealloc(PyObject* self) {
  shut_down(state_of<HandleState>(self));
  dealloc<HandleState>(self);
}

PyMethodDef handle_methods[] = {
    {"status", handle_status, METH_NOARGS, "status($self)\n--\n\n"},
    {"bound_addresses", handle_bound_addresses, METH_NOARGS, "bound_addresses($self)\n--\n\n"},
    {"metrics_text", handle_metrics_text, METH_NOARGS, "metrics_text($self)\n--\n\n"},
    {"reload_toml", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(handle_reload_toml)),
     METH_FASTCALL | METH_KEYWORDS, "reload_toml($self, toml_str)\n--\n\n"},
    {"shutdown", handle_shutdown, METH_NOARGS, "shutdown($self)\n--\n\n"},
    {"__enter__", handle_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(handle_exit)),
     METH_FASTCALL | METH_KEYWORDS, "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot handle_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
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
  static const ArgBinder binder("PyWayvaneService", {"config"}, 1);
  PyObject* bound[1];
  if (!binder.bind_tuple(args, kwargs, bound)) return nullptr;
  PyTypeObject* config_class = config_cell.get();
  if (config_class == nullptr || !arg_instance(binder, "config", bound[0], config_class)) {
    return nullptr;
  }
  ConfigState& config = state_of<ConfigState>(bound[0]);
  SharedBorrow borrow(config.borrow);
  if (!borrow.ok()) return nullptr;
  return allocate(service_type(), ServiceSlot{embed::WayvaneService(config.config), {}}).release();
}

template <ConfigSource source>
PyObject* service_from(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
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
  if (!service) return raise(wayvane_error, "service already started");
  auto started =
      without_gil([&] { return embed::WayvaneService::start_blocking(std::move(*service)); });
  if (!started) return raise_error(started.error());
  return allocate(handle_cell, HandleState{std::move(*started), {}}).release();
}

PyMethodDef service_methods[] = {
    {"from_toml",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(service_from<ConfigSource::Text>)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_toml(toml_str)\n--\n\n"},
    {"from_file",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(service_from<ConfigSource::File>)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_file(path)\n--\n\n"},
    {"start", service_start, METH_NOARGS, "start($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot service_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(service_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ServiceSlot>)},
    {Py_tp_methods, service_methods},
    {Py_tp_doc, const_cast<char*>("PyWayvaneService(config)\n--\n\n")},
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

TypeCell& config_type() { return config_cell; }
TypeCell& service_type() { return service_cell; }
TypeCell& handle_type() { return handle_cell; }

Ref make_config_object(embed::WayvaneConfig config) {
  return allocate(config_cell, ConfigState{std::move(config), {}});
}

}  // namespace wayvane::python
