#include "outbound_classes.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "instance.h"
#include "wayvane/base/text.h"
#include "wayvane/config/address.h"
#include "wayvane/embed/outbound.h"

namespace wayvane::python {

namespace {

struct ConnectorState {
  embed::OutboundConnector connector;
};

// One open (or closed) stream. The three fixed fields are read without a
// lock; `stream` and `poisoned` only under `mutex`, which is taken only after
// the interpreter lock has been released.
struct StreamState {
  std::optional<std::string> peername;
  std::optional<std::string> sockname;
  std::shared_ptr<embed::CallerRuntime> runtime;
  std::size_t hop_count = 0;

  std::mutex mutex;
  // Set when an operation ended by an internal fault while holding `mutex`.
  bool poisoned = false;
  // A read saw the end of the stream. Nothing can follow it, and asking the
  // socket again is not safe: the reactor waits for a readiness edge that an
  // end of stream reports only once. Later reads end at once.
  bool at_eof = false;
  base::StreamPtr stream;  // empty once closed
};

PyObject* raise_poisoned() { return raise(connection_error, "outbound stream lock poisoned"); }
PyObject* raise_closed() { return raise(connection_closed_error, "outbound stream is closed"); }

std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  return config::SocketAddress{endpoint.address(), endpoint.port()}.to_string();
}

// ---- stream operations ------------------------------------------------------------

using Bytes = std::span<std::uint8_t>;
using ConstBytes = std::span<const std::uint8_t>;

// The operations run on the calling thread through the stream's runtime,
// which reads and writes a plain TCP socket with the system calls
// themselves and drives any other stream on its io_context.

base::IoResult<std::size_t> read_once(base::AsyncStream& stream, embed::CallerRuntime& runtime,
                                      Bytes buffer, bool& at_eof) {
  if (at_eof) return 0;
  auto got = runtime.read_some(stream, buffer);
  if (got && *got == 0 && !buffer.empty()) at_eof = true;
  return got;
}

base::IoResult<std::size_t> read_to_end(base::AsyncStream& stream, embed::CallerRuntime& runtime,
                                        std::vector<std::uint8_t>& out, bool& at_eof) {
  constexpr std::size_t kStep = 64 * 1024;
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + kStep);
    auto got = read_once(stream, runtime, Bytes(out).subspan(used), at_eof);
    if (!got) return got;
    out.resize(used + *got);
    if (*got == 0) return out.size();
  }
}

base::IoResult<std::size_t> read_full(base::AsyncStream& stream, embed::CallerRuntime& runtime,
                                      Bytes buffer, bool& at_eof) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto got = read_once(stream, runtime, buffer.subspan(filled), at_eof);
    if (!got) return got;
    if (*got == 0) {
      return std::unexpected(
          base::IoError::with_kind(base::IoError::Kind::UnexpectedEof, "early eof"));
    }
    filled += *got;
  }
  return filled;
}

base::IoResult<std::size_t> send_all(base::AsyncStream& stream, embed::CallerRuntime& runtime,
                                     ConstBytes data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    auto accepted = runtime.write_some(stream, data.subspan(sent));
    if (!accepted) return accepted;
    if (*accepted == 0) {
      return std::unexpected(
          base::IoError::with_kind(base::IoError::Kind::WriteZero, "write zero"));
    }
    sent += *accepted;
  }
  return sent;
}

base::Task<base::IoResult<std::size_t>> flush(base::AsyncStream& stream) {
  auto done = co_await stream.flush();
  if (!done) co_return std::unexpected(done.error());
  co_return 0;
}

base::Task<base::IoResult<std::size_t>> shutdown(base::AsyncStream& stream) {
  auto done = co_await stream.shutdown();
  if (!done) co_return std::unexpected(done.error());
  co_return 0;
}

// How a locked run ended.
enum class Outcome : std::uint8_t { Done, Poisoned, Closed, Fault };

// Runs `work(stream, runtime, at_eof)` (an IoResult<size_t>) without the interpreter
// lock and under the stream's lock, after the poisoned and closed checks.
// The interpreter lock is released before the stream's lock is waited for
// and taken back only after the stream's lock is released. An exception out
// of the work poisons the lock and is reported as Fault with its text.
template <class Work>
Outcome run_locked(StreamState& state, Work&& work, base::IoResult<std::size_t>& result,
                   std::string& fault) {
  const std::shared_ptr<embed::CallerRuntime> runtime = state.runtime;
  GilRelease release;
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return Outcome::Poisoned;
  if (!state.stream) return Outcome::Closed;
  try {
    result = work(*state.stream, *runtime, state.at_eof);
  } catch (const std::exception& error) {
    state.poisoned = true;
    fault = error.what();
    return Outcome::Fault;
  }
  return Outcome::Done;
}

// Raises for every outcome but Done: nullptr then, Py_None (borrowed, a
// mere marker) for Done.
PyObject* check_outcome(Outcome outcome, const std::string& fault) {
  switch (outcome) {
    case Outcome::Done:
      return Py_None;
    case Outcome::Poisoned:
      return raise_poisoned();
    case Outcome::Closed:
      return raise_closed();
    case Outcome::Fault:
      return raise(connection_error, "internal error: " + fault);
  }
  return nullptr;
}

// The common shape of the I/O methods: run, then raise "<what> failed: {}"
// for an I/O error, else build the result from the count.
template <class Work, class Build>
PyObject* stream_io(PyObject* self, const char* what, Work&& work, Build&& build) {
  StreamState& state = state_of<StreamState>(self);
  base::IoResult<std::size_t> result = 0;
  std::string fault;
  const Outcome outcome = run_locked(state, work, result, fault);
  if (check_outcome(outcome, fault) == nullptr) return nullptr;
  if (!result) {
    return raise(connection_error, std::string(what) + " failed: " + result.error().to_string());
  }
  return build(*result);
}

PyObject* none_result(std::size_t) { Py_RETURN_NONE; }

// read(n) up to this size reads straight into its result object; beyond it
// the buffer is calloc'd and the bytes that arrived are copied.
constexpr std::size_t kDirectReadLimit = std::size_t{16} << 20;

struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

PyObject* stream_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("read", {"n"}, 1);
  PyObject* bound[1];
  Py_ssize_t n = 0;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_ssize(binder, "n", bound[0], n)) {
    return nullptr;
  }
  if (n < -1) {
    PyErr_SetString(PyExc_ValueError, "read length must be -1 or non-negative");
    return nullptr;
  }
  if (n == -1) {
    std::vector<std::uint8_t> all;
    auto work = [&](base::AsyncStream& stream, embed::CallerRuntime& runtime, bool& at_eof) {
      return read_to_end(stream, runtime, all, at_eof);
    };
    return stream_io(self, "read", work, [&](std::size_t size) {
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(all.data()),
                                       static_cast<Py_ssize_t>(size));
    });
  }
  const auto size = static_cast<std::size_t>(n);
  if (size <= kDirectReadLimit) {
    // The result object is the buffer, cut to what arrived: no copy.
    Ref result = Ref::steal(PyBytes_FromStringAndSize(nullptr, n));
    if (!result) return nullptr;
    const Bytes buffer(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(result.get())), size);
    auto work = [&](base::AsyncStream& stream, embed::CallerRuntime& runtime, bool& at_eof) {
      return read_once(stream, runtime, buffer, at_eof);
    };
    return stream_io(self, "read", work, [&](std::size_t got) -> PyObject* {
      PyObject* bytes = result.release();
      if (got < size && _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(got)) < 0) return nullptr;
      return bytes;
    });
  }
  // A huge `n`: calloc'd, so it costs address space, not touched pages, and
  // only what arrived is copied into the result.
  std::unique_ptr<std::uint8_t, FreeDeleter> buffer;
  auto work = [&](base::AsyncStream& stream, embed::CallerRuntime& runtime,
                  bool& at_eof) -> base::IoResult<std::size_t> {
    buffer.reset(static_cast<std::uint8_t*>(std::calloc(size, 1)));
    if (!buffer) return std::unexpected(base::IoError::of_kind(base::IoError::Kind::OutOfMemory));
    return read_once(stream, runtime, Bytes(buffer.get(), size), at_eof);
  };
  return stream_io(self, "read", work, [&](std::size_t got) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.get()),
                                     static_cast<Py_ssize_t>(got));
  });
}

PyObject* stream_readexactly(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const ArgBinder binder("readexactly", {"n"}, 1);
  PyObject* bound[1];
  std::size_t n = 0;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_unsigned(binder, "n", bound[0], n)) {
    return nullptr;
  }
  if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
  // The result object itself is the buffer: no copy after the read. Nobody
  // else can see it until it is returned.
  Ref result = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
  if (!result) return nullptr;
  const Bytes buffer(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(result.get())), n);
  auto work = [&](base::AsyncStream& stream, embed::CallerRuntime& runtime, bool& at_eof) {
    if (buffer.empty()) return base::IoResult<std::size_t>(0);
    return read_full(stream, runtime, buffer, at_eof);
  };
  return stream_io(self, "readexactly", work, [&](std::size_t) { return result.release(); });
}

// write(data) and sendall(data).
template <bool all>
PyObject* stream_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder(all ? "sendall" : "write", {"data"}, 1);
  PyObject* bound[1];
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_bytes(binder, "data", bound[0])) {
    return nullptr;
  }
  // Read without the interpreter lock: bytes are immutable and the caller's
  // reference keeps the object alive for the call.
  const ConstBytes data(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bound[0])),
                        static_cast<std::size_t>(PyBytes_GET_SIZE(bound[0])));
  if constexpr (all) {
    auto work = [&](base::AsyncStream& stream, embed::CallerRuntime& runtime, bool&) {
      if (data.empty()) return base::IoResult<std::size_t>(0);
      return send_all(stream, runtime, data);
    };
    return stream_io(self, "sendall", work, none_result);
  } else {
    auto work = [&](base::AsyncStream& stream, embed::CallerRuntime& runtime, bool&) {
      return runtime.write_some(stream, data);
    };
    return stream_io(self, "write", work,
                     [](std::size_t count) { return to_py_int(count).release(); });
  }
}

PyObject* stream_drain(PyObject* self, PyObject*) {
  auto work = [](base::AsyncStream& stream, embed::CallerRuntime& runtime, bool&) {
    return runtime.block_on(flush(stream));
  };
  return stream_io(self, "drain", work, none_result);
}

PyObject* stream_write_eof(PyObject* self, PyObject*) {
  auto work = [](base::AsyncStream& stream, embed::CallerRuntime& runtime, bool&) {
    return runtime.block_on(shutdown(stream));
  };
  return stream_io(self, "write_eof", work, none_result);
}

// Drops the byte stream, which closes the connection. False when the lock
// is poisoned; closing a closed stream succeeds.
bool close_stream(StreamState& state) {
  base::StreamPtr dropped;
  GilRelease release;
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return false;
  dropped = std::move(state.stream);
  dropped.reset();
  return true;
}

bool is_closed(StreamState& state) {
  GilRelease release;
  std::lock_guard lock(state.mutex);
  return state.poisoned || !state.stream;
}

PyObject* stream_close(PyObject* self, PyObject*) {
  if (!close_stream(state_of<StreamState>(self))) return raise_poisoned();
  Py_RETURN_NONE;
}

PyObject* stream_is_closing(PyObject* self, PyObject*) {
  return to_py_bool(is_closed(state_of<StreamState>(self))).release();
}

PyObject* stream_closed(PyObject* self, void*) { return stream_is_closing(self, nullptr); }

PyObject* optional_text(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return to_py(*text).release();
}

PyObject* stream_peername(PyObject* self, void*) {
  return optional_text(state_of<StreamState>(self).peername);
}

PyObject* stream_sockname(PyObject* self, void*) {
  return optional_text(state_of<StreamState>(self).sockname);
}

PyObject* stream_get_extra_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const ArgBinder binder("get_extra_info", {"name", "default"}, 2);
  PyObject* bound[2];
  std::string name;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_text(binder, "name", bound[0], name)) {
    return nullptr;
  }
  const StreamState& state = state_of<StreamState>(self);
  const std::optional<std::string>* field = nullptr;
  if (name == "peername") field = &state.peername;
  if (name == "sockname") field = &state.sockname;
  if (field != nullptr && *field) return to_py(**field).release();
  if (name == "hop_count") return to_py(std::to_string(state.hop_count)).release();
  return Py_NewRef(bound[1]);
}

PyObject* stream_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* stream_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const ArgBinder binder("__exit__", {"_exc_type", "_exc_value", "_traceback"}, 3);
  PyObject* bound[3];
  if (!binder.bind(args, nargs, kwnames, bound)) return nullptr;
  if (!close_stream(state_of<StreamState>(self))) return raise_poisoned();
  Py_RETURN_FALSE;
}

// The finaliser: an open stream reports that it was not closed and is
// closed; a closed (or poisoned) one is left alone.
void finalize_stream(PyObject* self) {
  StreamState& state = state_of<StreamState>(self);
  if (is_closed(state)) return;
  write_stderr("Warning: outbound stream was not explicitly closed; cleaning up\n");
  close_stream(state);
}

PyObject* stream_del(PyObject* self, PyObject*) {
  finalize_stream(self);
  Py_RETURN_NONE;
}

void stream_tp_finalize(PyObject* self) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  finalize_stream(self);
  PyErr_Restore(type, value, traceback);
}

PyObject* stream_repr(PyObject* self) {
  StreamState& state = state_of<StreamState>(self);
  const std::string peer =
      state.peername ? "Some(" + base::debug_quote(*state.peername) + ")" : "None";
  const bool closed = is_closed(state);
  return to_py("OutboundStream(peername=" + peer + ", hop_count=" +
               std::to_string(state.hop_count) + ", closed=" + (closed ? "true" : "false") + ")")
      .release();
}

// The finaliser runs first, so an open stream warns and is closed.
void stream_dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  dealloc<StreamState>(self);
}

template <class F>
PyCFunction fastcall(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef stream_methods[] = {
    {"is_closing", stream_is_closing, METH_NOARGS, "is_closing($self)\n--\n\n"},
    {"get_extra_info", fastcall(stream_get_extra_info), METH_FASTCALL | METH_KEYWORDS,
     "get_extra_info($self, name, default)\n--\n\n"},
    {"read", fastcall(stream_read), METH_FASTCALL | METH_KEYWORDS, "read($self, n)\n--\n\n"},
    {"readexactly", fastcall(stream_readexactly), METH_FASTCALL | METH_KEYWORDS,
     "readexactly($self, n)\n--\n\n"},
    {"write", fastcall(stream_write<false>), METH_FASTCALL | METH_KEYWORDS,
     "write($self, data)\n--\n\n"},
    {"sendall", fastcall(stream_write<true>), METH_FASTCALL | METH_KEYWORDS,
     "sendall($self, data)\n--\n\n"},
    {"drain", stream_drain, METH_NOARGS, "drain($self)\n--\n\n"},
    {"write_eof", stream_write_eof, METH_NOARGS, "write_eof($self)\n--\n\n"},
    {"close", stream_close, METH_NOARGS, "close($self)\n--\n\n"},
    {"wait_closed", stream_close, METH_NOARGS, "wait_closed($self)\n--\n\n"},
    {"__enter__", stream_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fastcall(stream_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    // Replaces the wrapper the interpreter would make for tp_finalize, so
    // that the method carries its signature.
    {"__del__", stream_del, METH_NOARGS | METH_COEXIST, "__del__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {"closed", stream_closed, nullptr, nullptr, nullptr},
    {"peername", stream_peername, nullptr, nullptr, nullptr},
    {"sockname", stream_sockname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("One outbound TCP stream opened by PyOutboundConnector.connect_tcp.\n\n"
                       "read() and write() are the canonical operations; every call blocks "
                       "until it is done and releases the interpreter lock meanwhile. Calls "
                       "from several threads take turns. No file descriptor is exposed: "
                       "behind TLS, several hops or other wrapping protocols there need not "
                       "be a meaningful operating-system socket.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(stream_tp_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(stream_repr)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {0, nullptr},
};

PyType_Spec stream_spec = {
    "_wayvane.PyOutboundStream",
    sizeof(Instance<StreamState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    stream_slots,
};

TypeCell stream_cell(&stream_spec);

// ---- PyOutboundConnector ----------------------------------------------------------

PyObject* make_connector(std::expected<embed::OutboundConnector, embed::WayvaneError> built) {
  if (!built) {
    return raise(connection_error, "failed to create connector: " + built.error().to_string());
  }
  return allocate(outbound_connector_type(), ConnectorState{std::move(*built)}).release();
}

// from_tessal_uri(uri), from_toml(config_toml) and validate_config(config_toml)
// take one str; they run with the interpreter lock held.
bool one_text(const ArgBinder& binder, const char* parameter, PyObject* const* args,
              Py_ssize_t nargs, PyObject* kwnames, std::string& out) {
  PyObject* bound[1];
  return binder.bind(args, nargs, kwnames, bound) && arg_text(binder, parameter, bound[0], out);
}

PyObject* connector_from_tessal_uri(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static const ArgBinder binder("from_tessal_uri", {"uri"}, 1);
  std::string uri;
  if (!one_text(binder, "uri", args, nargs, kwnames, uri)) return nullptr;
  return make_connector(embed::OutboundConnector::from_tessal_uri(uri));
}

PyObject* connector_from_toml(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const ArgBinder binder("from_toml", {"config_toml"}, 1);
  std::string text;
  if (!one_text(binder, "config_toml", args, nargs, kwnames, text)) return nullptr;
  return make_connector(embed::OutboundConnector::from_toml(text));
}

PyObject* connector_validate_config(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static const ArgBinder binder("validate_config", {"config_toml"}, 1);
  std::string text;
  if (!one_text(binder, "config_toml", args, nargs, kwnames, text)) {
    return nullptr;
  }
  auto hops = embed::OutboundConnector::validate_outbound_config(text);
  if (!hops)
    return raise(connection_error, "config validation failed: " + hops.error().to_string());
  return to_py_int(*hops).release();
}

PyObject* connector_upstream_count(PyObject* self, PyObject*) {
  return to_py_int(state_of<ConnectorState>(self).connector.upstream_count()).release();
}

PyObject* connector_preview_connect(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  static const ArgBinder binder("preview_connect", {"host", "port"}, 2);
  PyObject* bound[2];
  std::string host;
  std::uint16_t port = 0;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_text(binder, "host", bound[0], host) ||
      !arg_unsigned(binder, "port", bound[1], port)) {
    return nullptr;
  }
  return DictBuilder()
      .set("target_host", to_py(host))
      .set("target_port", to_py_int(port))
      .set("hop_count", to_py_int(state_of<ConnectorState>(self).connector.upstream_count()))
      .finish()
      .release();
}

// A checked timeout as a duration: nanoseconds, rounded to the nearest;
// beyond the clock's range it saturates (no practical limit). Values of
// 2^64 seconds or more are refused.
std::optional<std::chrono::nanoseconds> timeout_duration(double seconds) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (seconds >= kTwoTo64) return std::nullopt;
  const double nanos = std::round(seconds * 1e9);
  constexpr auto kMax = std::chrono::nanoseconds::max();
  if (nanos >= static_cast<double>(kMax.count())) return kMax;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

PyObject* make_stream(std::shared_ptr<embed::CallerRuntime> runtime,
                      embed::OutboundConnection connection) {
  PyTypeObject* type = stream_cell.get();
  if (type == nullptr) return nullptr;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  StreamState* state = new (&state_of<StreamState>(object)) StreamState();
  const embed::OutboundInfo& info = connection.info;
  if (info.peer_addr) state->peername = socket_address_text(*info.peer_addr);
  if (info.local_addr) state->sockname = socket_address_text(*info.local_addr);
  state->runtime = std::move(runtime);
  state->hop_count = info.hop_count;
  state->stream = std::move(connection.stream);
  return object;
}

PyObject* connector_connect_tcp(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const ArgBinder binder("connect_tcp", {"host", "port", "timeout"}, 2);
  PyObject* bound[3];
  std::string host;
  std::uint16_t port = 0;
  std::optional<double> timeout;
  if (!binder.bind(args, nargs, kwnames, bound) || !arg_text(binder, "host", bound[0], host) ||
      !arg_unsigned(binder, "port", bound[1], port) ||
      !arg_optional_float(binder, "timeout", bound[2], timeout)) {
    return nullptr;
  }
  if (host.empty()) {
    PyErr_SetString(PyExc_ValueError, "host must not be empty");
    return nullptr;
  }
  std::optional<std::chrono::nanoseconds> limit;
  if (timeout) {
    if (!std::isfinite(*timeout) || *timeout <= 0.0) {
      PyErr_SetString(PyExc_ValueError, "timeout must be finite and positive");
      return nullptr;
    }
    limit = timeout_duration(*timeout);
    if (!limit) {
      PyErr_SetString(PyExc_ValueError, "timeout must be less than 2**64 seconds");
      return nullptr;
    }
  }
  auto runtime = embed::CallerRuntime::create();
  if (!runtime) return raise(connection_error, "runtime setup failed: " + runtime.error());
  const embed::OutboundConnector& connector = state_of<ConnectorState>(self).connector;
  std::expected<embed::OutboundConnection, embed::WayvaneError> connected =
      std::unexpected(embed::WayvaneError::internal("connect did not run"));
  {
    GilRelease release;
    try {
      connected = limit ? (*runtime)->block_on(connector.connect_tcp_timeout(host, port, *limit))
                        : (*runtime)->block_on(connector.connect_tcp(host, port));
    } catch (const std::exception& error) {
      connected = std::unexpected(embed::WayvaneError::internal(error.what()));
    }
  }
  if (!connected) {
    return raise(connection_error, "outbound connect failed: " + connected.error().to_string());
  }
  return make_stream(std::move(*runtime), std::move(*connected));
}

PyMethodDef connector_methods[] = {
    {"from_tessal_uri", fastcall(connector_from_tessal_uri),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_tessal_uri(uri)\n--\n\nCreate a connector from a tessal-style URI string."},
    {"from_toml", fastcall(connector_from_toml), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_toml(config_toml)\n--\n\nCreate a connector from a TOML config string."},
    {"validate_config", fastcall(connector_validate_config),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "validate_config(config_toml)\n--\n\n"
     "Validate that a TOML config is usable for outbound connections.\n\n"
     "Returns the number of hops in the first upstream's chain."},
    {"upstream_count", connector_upstream_count, METH_NOARGS,
     "upstream_count($self)\n--\n\nGet the number of upstreams configured."},
    {"connect_tcp", fastcall(connector_connect_tcp), METH_FASTCALL | METH_KEYWORDS,
     "connect_tcp($self, host, port, timeout=None)\n--\n\n"
     "Open a native outbound TCP stream. No local listener is created."},
    {"preview_connect", fastcall(connector_preview_connect), METH_FASTCALL | METH_KEYWORDS,
     "preview_connect($self, host, port)\n--\n\n"
     "Get connection metadata for a target host:port. Nothing is resolved or "
     "connected; hop_count is the number of configured upstreams."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot connector_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Opens outbound TCP connections through the configured proxy chain "
                       "without starting a listener service.\n\n"
                       "Each stream returned by connect_tcp owns the asynchronous runtime it "
                       "needs, so it stays usable after the connector is dropped. The "
                       "blocking methods release the interpreter lock while they wait for "
                       "network I/O.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<ConnectorState>)},
    {Py_tp_methods, connector_methods},
    {0, nullptr},
};

PyType_Spec connector_spec = {
    "_wayvane.PyOutboundConnector",
    sizeof(Instance<ConnectorState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    connector_slots,
};

TypeCell connector_cell(&connector_spec);

}  // namespace

TypeCell& outbound_connector_type() { return connector_cell; }
TypeCell& outbound_stream_type() { return stream_cell; }

}  // namespace wayvane::python
