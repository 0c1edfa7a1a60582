#include "outbound_classes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "entry.h"
#include "errors.h"
#include "instance.h"
#include "interrupt.h"
#include "wayvane/base/text.h"
#include "wayvane/config/address.h"
#include "wayvane/embed/outbound.h"

namespace wayvane::python {

namespace {

struct ConnectorState {
  embed::OutboundConnector connector;
};

// One open (or closed) stream. The three fixed fields are read without a
// lock; the rest only under `mutex`, which is taken only after the
// interpreter lock has been released.
struct StreamState {
  std::optional<std::string> peername;
  std::optional<std::string> sockname;
  std::shared_ptr<embed::CallerRuntime> runtime;
  std::size_t hop_count = 0;

  std::timed_mutex mutex;
  // The thread holding `mutex`: a signal handler that runs during an
  // operation may call the stream again on the same thread.
  std::atomic<std::thread::id> owner;
  // Set when an operation ended by an internal fault while holding `mutex`.
  bool poisoned = false;
  // A read saw the end of the stream. Nothing can follow it, and asking the
  // socket again is not safe: the reactor waits for a readiness edge that an
  // end of stream reports only once. Later reads end at once.
  bool at_eof = false;
  // Bytes an interrupted read had received and not handed over; reads
  // return them before anything else.
  std::vector<std::uint8_t> held;
  base::StreamPtr stream;  // empty once closed
  // Requested by close() before it waits for `mutex`, so that an operation
  // blocked on the stream ends at once instead of holding the close up.
  // Read without a lock; never withdrawn.
  embed::CancelSignal closing;
};

PyObject* raise_poisoned() { return raise(connection_error, "outbound stream lock poisoned"); }
PyObject* raise_closed() { return raise(connection_closed_error, "outbound stream is closed"); }

std::string socket_address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  return config::SocketAddress{endpoint.address(), endpoint.port()}.to_string();
}

// ---- stream operations ------------------------------------------------------------

using Bytes = std::span<std::uint8_t>;
using ConstBytes = std::span<const std::uint8_t>;

// What an operation works with, under the stream's lock and without the
// interpreter lock. The operations run on the calling thread through the
// stream's runtime, which reads and writes a plain TCP socket with the
// system calls themselves and drives any other stream on its io_context.
struct Io {
  base::AsyncStream& stream;
  embed::CallerRuntime& runtime;
  StreamState& state;
  const embed::Interrupt& interrupt;
  const SignalWatch& watch;
  // Set by an operation whose interruption leaves bytes of unknown count
  // on their way to the peer: the stream is then closed.
  bool spoiled = false;

  bool interrupted() const { return watch.raised(); }
};

bool is_interruption(const base::IoResult<std::size_t>& result) {
  return !result && result.error().kind() == base::IoError::Kind::Interrupted;
}

base::IoError interruption() { return base::IoError::of_kind(base::IoError::Kind::Interrupted); }

// Moves up to `buffer.size()` held bytes into `buffer`; how many.
std::size_t take_held(StreamState& state, Bytes buffer) {
  const std::size_t count = std::min(buffer.size(), state.held.size());
  std::copy_n(state.held.begin(), count, buffer.begin());
  state.held.erase(state.held.begin(), state.held.begin() + static_cast<std::ptrdiff_t>(count));
  return count;
}

// Puts bytes received by an interrupted read back in front of the held ones.
void hold_back(StreamState& state, ConstBytes bytes) {
  state.held.insert(state.held.begin(), bytes.begin(), bytes.end());
}

base::IoResult<std::size_t> read_once(Io& io, Bytes buffer) {
  if (io.state.at_eof) return 0;
  auto got = io.runtime.read_some(io.stream, buffer, io.interrupt);
  if (got && *got == 0 && !buffer.empty()) io.state.at_eof = true;
  return got;
}

base::IoResult<std::size_t> read_to_end(Io& io, std::vector<std::uint8_t>& out) {
  constexpr std::size_t kStep = 64 * 1024;
  out = std::exchange(io.state.held, {});
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + kStep);
    auto got = read_once(io, Bytes(out).subspan(used));
    out.resize(used + (got ? *got : 0));
    if (io.interrupted()) {
      hold_back(io.state, out);
      return std::unexpected(interruption());
    }
    if (!got) return got;
    if (*got == 0) return out.size();
  }
}

// One read of at most `buffer.size()` bytes: held bytes when there are any,
// else one read of the stream.
base::IoResult<std::size_t> read_some_of(Io& io, Bytes buffer) {
  if (!io.state.held.empty()) return take_held(io.state, buffer);
  auto got = read_once(io, buffer);
  // Bytes that came in the moment the call was interrupted wait for the
  // next read.
  if (io.interrupted() && got && *got > 0) {
    hold_back(io.state, buffer.first(*got));
    return std::unexpected(interruption());
  }
  return got;
}

base::IoResult<std::size_t> read_full(Io& io, Bytes buffer) {
  std::size_t filled = take_held(io.state, buffer);
  while (filled < buffer.size()) {
    auto got = read_once(io, buffer.subspan(filled));
    if (got) filled += *got;
    if (io.interrupted()) {
      hold_back(io.state, buffer.first(filled));
      return std::unexpected(interruption());
    }
    if (!got) return got;
    if (*got == 0) {
      return std::unexpected(
          base::IoError::with_kind(base::IoError::Kind::UnexpectedEof, "early eof"));
    }
  }
  return filled;
}

base::IoResult<std::size_t> write_once(Io& io, ConstBytes data) {
  auto accepted = io.runtime.write_some(io.stream, data, io.interrupt);
  if (io.interrupted() && accepted && *accepted > 0) io.spoiled = true;
  return accepted;
}

base::IoResult<std::size_t> send_all(Io& io, ConstBytes data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    auto accepted = io.runtime.write_some(io.stream, data.subspan(sent), io.interrupt);
    if (accepted) sent += *accepted;
    if (io.interrupted()) {
      // Part of the data is on its way: the peer must not take what
      // follows for its continuation.
      if (sent > 0) io.spoiled = true;
      return std::unexpected(interruption());
    }
    if (!accepted) return accepted;
    if (*accepted == 0) {
      return std::unexpected(
          base::IoError::with_kind(base::IoError::Kind::WriteZero, "write zero"));
    }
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

base::IoResult<std::size_t> run_to_end(Io& io, base::Task<base::IoResult<std::size_t>> task) {
  auto done = io.runtime.block_on(std::move(task), io.interrupt);
  if (!done) return std::unexpected(interruption());
  return std::move(*done);
}

// How a locked run ended.
enum class Outcome : std::uint8_t { Done, Poisoned, Closed, Interrupted, Reentered };

// Takes the stream's lock without the interpreter lock; Interrupted when a
// signal handler raised first, Reentered when this thread holds it already
// (a signal handler that called the stream during one of its operations).
class StreamLock {
 public:
  StreamLock(StreamState& state, const embed::Interrupt& interrupt) : state_(state) {
    if (state.owner.load() == std::this_thread::get_id()) {
      outcome_ = Outcome::Reentered;
    } else if (!embed::lock_interruptibly(state.mutex, interrupt)) {
      outcome_ = Outcome::Interrupted;
    } else {
      locked_ = true;
      state.owner.store(std::this_thread::get_id());
    }
  }
  ~StreamLock() {
    if (!locked_) return;
    state_.owner.store(std::thread::id());
    state_.mutex.unlock();
  }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

  bool locked() const { return locked_; }
  Outcome outcome() const { return outcome_; }

 private:
  StreamState& state_;
  bool locked_ = false;
  Outcome outcome_ = Outcome::Done;
};

// Runs `work(io)` (an IoResult<size_t>) without the interpreter lock and
// under the stream's lock, after the poisoned and closed checks. The
// interpreter lock is released before the stream's lock is waited for and
// taken back only after the stream's lock is released. An exception out of
// the work poisons the lock and goes on to the entry point.
//
// Interrupted (a signal handler raised, its exception set): the work gave
// its operation up. The stream is closed when that operation was cut
// midway in a stream that is not a plain socket, or when it had sent part
// of its data; otherwise it stays open with nothing lost.
//
// Closed also when another thread's close() cancelled the work: the
// operation was given up and the stream is dropped here already, so the
// close that waits for the lock finds nothing left to do. Work that
// finished in the same moment keeps its result.
template <class Work>
Outcome run_locked(StreamState& state, Work&& work, base::IoResult<std::size_t>& result) {
  const std::shared_ptr<embed::CallerRuntime> runtime = state.runtime;
  SignalWatch watch;
  GilRelease release;
  const embed::Interrupt interrupt = watch.interrupt(release);
  StreamLock lock(state, interrupt);
  if (!lock.locked()) return lock.outcome();
  if (state.poisoned) return Outcome::Poisoned;
  if (state.closing.requested()) state.stream.reset();
  if (!state.stream) return Outcome::Closed;
  const bool plain = state.stream->as_plain_tcp() != nullptr;
  const embed::Interrupt cancellable = interrupt.watching(state.closing);
  Io io{*state.stream, *runtime, state, cancellable, watch};
  try {
    result = work(io);
  } catch (...) {
    state.poisoned = true;
    throw;
  }
  if (!watch.raised()) {
    if (!is_interruption(result) || !state.closing.requested()) return Outcome::Done;
    state.stream.reset();
    return Outcome::Closed;
  }
  if (io.spoiled || (is_interruption(result) && !plain)) state.stream.reset();
  return Outcome::Interrupted;
}

// Raises for every outcome but Done: nullptr then, Py_None (borrowed, a
// mere marker) for Done. An interruption's exception is set already.
PyObject* check_outcome(Outcome outcome) {
  switch (outcome) {
    case Outcome::Done:
      return Py_None;
    case Outcome::Poisoned:
      return raise_poisoned();
    case Outcome::Closed:
      return raise_closed();
    case Outcome::Interrupted:
      return nullptr;
    case Outcome::Reentered:
      PyErr_SetString(PyExc_RuntimeError,
                      "outbound stream called from a signal handler during one of its operations");
      return nullptr;
  }
  return nullptr;
}

// The common shape of the I/O methods: run, then raise "<what> failed: {}"
// for an I/O error, else build the result from the count.
template <class Work, class Build>
PyObject* stream_io(PyObject* self, const char* what, Work&& work, Build&& build) {
  StreamState& state = state_of<StreamState>(self);
  base::IoResult<std::size_t> result = 0;
  const Outcome outcome = run_locked(state, work, result);
  if (check_outcome(outcome) == nullptr) return nullptr;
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
    auto work = [&](Io& io) { return read_to_end(io, all); };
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
    auto work = [&](Io& io) { return read_some_of(io, buffer); };
    return stream_io(self, "read", work, [&](std::size_t got) -> PyObject* {
      PyObject* bytes = result.release();
      if (got < size && _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(got)) < 0) return nullptr;
      return bytes;
    });
  }
  // A huge `n`: calloc'd, so it costs address space, not touched pages, and
  // only what arrived is copied into the result.
  std::unique_ptr<std::uint8_t, FreeDeleter> buffer;
  auto work = [&](Io& io) -> base::IoResult<std::size_t> {
    buffer.reset(static_cast<std::uint8_t*>(std::calloc(size, 1)));
    if (!buffer) return std::unexpected(base::IoError::of_kind(base::IoError::Kind::OutOfMemory));
    return read_some_of(io, Bytes(buffer.get(), size));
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
  auto work = [&](Io& io) {
    if (buffer.empty()) return base::IoResult<std::size_t>(0);
    return read_full(io, buffer);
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
    auto work = [&](Io& io) {
      if (data.empty()) return base::IoResult<std::size_t>(0);
      return send_all(io, data);
    };
    return stream_io(self, "sendall", work, none_result);
  } else {
    auto work = [&](Io& io) { return write_once(io, data); };
    return stream_io(self, "write", work,
                     [](std::size_t count) { return to_py_int(count).release(); });
  }
}

PyObject* stream_drain(PyObject* self, PyObject*) {
  auto work = [](Io& io) { return run_to_end(io, flush(io.stream)); };
  return stream_io(self, "drain", work, none_result);
}

PyObject* stream_write_eof(PyObject* self, PyObject*) {
  auto work = [](Io& io) { return run_to_end(io, shutdown(io.stream)); };
  return stream_io(self, "write_eof", work, none_result);
}

// Runs `use(state)` under the stream's lock, without the interpreter lock;
// the lock's outcome when it was not taken (Interrupted: the exception is
// set). `interruptible` is false only for the finaliser, which cannot raise.
template <class Use>
Outcome with_stream_lock(StreamState& state, bool interruptible, Use&& use) {
  std::optional<SignalWatch> watch;
  if (interruptible) watch.emplace();
  GilRelease release;
  const embed::Interrupt interrupt = watch ? watch->interrupt(release) : embed::Interrupt();
  StreamLock lock(state, interrupt);
  if (!lock.locked()) return lock.outcome();
  use(state);
  return Outcome::Done;
}

// Drops the byte stream, which closes the connection. Poisoned when the
// lock is poisoned; closing a closed stream succeeds.
Outcome close_stream(StreamState& state, bool interruptible = true) {
  bool poisoned = false;
  const Outcome outcome = with_stream_lock(state, interruptible, [&](StreamState& locked) {
    poisoned = locked.poisoned;
    if (!poisoned) locked.stream.reset();
  });
  if (outcome != Outcome::Done) return outcome;
  return poisoned ? Outcome::Poisoned : Outcome::Done;
}

// Whether the stream is closed (or poisoned); nothing with the exception
// set when the wait for the lock was interrupted.
std::optional<bool> is_closed(StreamState& state, bool interruptible = true) {
  bool closed = false;
  const Outcome outcome = with_stream_lock(state, interruptible, [&](StreamState& locked) {
    closed = locked.poisoned || !locked.stream;
  });
  if (outcome != Outcome::Done) {
    check_outcome(outcome);
    return std::nullopt;
  }
  return closed;
}

// close(), wait_closed() and __exit__: an operation that another thread
// has under way is cancelled first, so the close does not wait for it.
Outcome close_cancelling(StreamState& state) {
  state.closing.request();
  return close_stream(state);
}

PyObject* stream_close(PyObject* self, PyObject*) {
  if (check_outcome(close_cancelling(state_of<StreamState>(self))) == nullptr) return nullptr;
  Py_RETURN_NONE;
}

PyObject* stream_is_closing(PyObject* self, PyObject*) {
  const std::optional<bool> closed = is_closed(state_of<StreamState>(self));
  if (!closed) return nullptr;
  return to_py_bool(*closed).release();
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
  if (check_outcome(close_cancelling(state_of<StreamState>(self))) == nullptr) return nullptr;
  Py_RETURN_FALSE;
}

// The finaliser: an open stream reports that it was not closed and is
// closed; a closed (or poisoned) one is left alone. Called as `__del__()`
// it waits interruptibly; from the collection it cannot raise.
bool finalize_stream(PyObject* self, bool interruptible) {
  StreamState& state = state_of<StreamState>(self);
  const std::optional<bool> closed = is_closed(state, interruptible);
  if (!closed) return false;
  if (*closed) return true;
  write_stderr("Warning: outbound stream was not explicitly closed; cleaning up\n");
  const Outcome outcome = close_stream(state, interruptible);
  return outcome != Outcome::Interrupted;
}

PyObject* stream_del(PyObject* self, PyObject*) {
  if (!finalize_stream(self, true)) return nullptr;
  Py_RETURN_NONE;
}

void stream_tp_finalize(PyObject* self) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  finalize_stream(self, false);
  PyErr_Restore(type, value, traceback);
}

PyObject* stream_repr(PyObject* self) {
  StreamState& state = state_of<StreamState>(self);
  const std::string peer =
      state.peername ? "Some(" + base::debug_quote(*state.peername) + ")" : "None";
  const std::optional<bool> closed = is_closed(state);
  if (!closed) return nullptr;
  return to_py("OutboundStream(peername=" + peer + ", hop_count=" +
               std::to_string(state.hop_count) + ", closed=" + (*closed ? "true" : "false") + ")")
      .release();
}

// The finaliser runs first, so an open stream warns and is closed.
void stream_dealloc(PyObject* self) {
  if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  dealloc<StreamState>(self);
}

// Each blocking method of the stream ends its description with this, then
// says what an interruption leaves.
#define WAYVANE_STREAM_WAIT                                                   \
  "\n\nBlocks without the interpreter lock; another thread's call on the\n"   \
  "stream waits for its turn. A close() from another thread cancels the\n"    \
  "call within about 100 ms: it raises ConnectionClosedError \"outbound\n"    \
  "stream is closed\", and what it had received goes with the connection\n"   \
  "(a call that completed in the same moment returns its result).\n"          \
  "On the main thread, Python's signal handlers\n"                            \
  "run at least every 100 ms meanwhile; when one raises (KeyboardInterrupt\n" \
  "on Ctrl-C) the call stops and that exception propagates. "

PyMethodDef stream_methods[] = {
    method<"PyOutboundStream.is_closing", stream_is_closing>(METH_NOARGS, R"(is_closing($self)
--

Whether the stream is closed: by close(), wait_closed(), a with block,
the finaliser, an interrupted call that had to close it, or an
internal fault. Waits while another thread's call on the stream runs.

Returns bool.)"),
    method<"PyOutboundStream.get_extra_info", stream_get_extra_info>(
        kFastcall,
        R"(get_extra_info($self, name, default)
--

Information about the stream, as an asyncio transport gives it.

name: "peername" or "sockname" (the address as "host:port" text, when
  known), or "hop_count" (the number of proxy hops, as decimal text).
default: returned for any other name and for an unknown address.

Returns str or default. Raises TypeError when name is not a str.)"),
    method<"PyOutboundStream.read", stream_read>(kFastcall, R"(read($self, n)
--

Read from the stream.

n: -1 reads until the peer ends the stream and returns all of it;
  n >= 0 returns what one read delivers, at most n bytes (empty bytes
  at the end of the stream).

Returns bytes. Raises ValueError for n < -1, ConnectionClosedError
"outbound stream is closed", ConnectionError "read failed: ..." for an
I/O error (the stream stays open).)" WAYVANE_STREAM_WAIT R"(Nothing
received is lost: what an interrupted read(-1) had collected comes
first from the next read. Through a last hop that is not a plain socket
(TLS, WebSocket, HTTP/2, Shadowsocks) an interrupted read closes the
stream instead.)"),
    method<"PyOutboundStream.readexactly", stream_readexactly>(kFastcall, R"(readexactly($self, n)
--

Read exactly n bytes.

n: a non-negative int; 0 returns empty bytes at once.

Returns bytes of length n. Raises OverflowError for a negative n,
ConnectionClosedError "outbound stream is closed", ConnectionError
"readexactly failed: early eof" when the stream ends first (the bytes
read are dropped) or "readexactly failed: ..." for an I/O error.)" WAYVANE_STREAM_WAIT
                                                                          R"(The bytes
an interrupted readexactly had received come first from the next read;
through a last hop that is not a plain socket the stream is closed
instead.)"),
    method<"PyOutboundStream.write", stream_write<false>>(kFastcall, R"(write($self, data)
--

Write once: the stream takes a prefix of data, possibly all of it.

data: bytes.

Returns the number of bytes taken (int). Raises TypeError when data is
not bytes, ConnectionClosedError "outbound stream is closed",
ConnectionError "write failed: ..." for an I/O error.)" WAYVANE_STREAM_WAIT
                                                                     R"(An interrupted
write has sent nothing and the stream stays open; through a last hop
that is not a plain socket it closes the stream instead.)"),
    method<"PyOutboundStream.sendall", stream_write<true>>(kFastcall, R"(sendall($self, data)
--

Write all of data, waiting for room as needed.

data: bytes; empty bytes return at once.

Returns None. Raises TypeError when data is not bytes,
ConnectionClosedError "outbound stream is closed", ConnectionError
"sendall failed: ..." for an I/O error ("write zero" when the stream
takes nothing).)" WAYVANE_STREAM_WAIT R"(When nothing had been sent,
the stream stays open. Once part of data is on its way, an interrupted
sendall closes the stream, so that the peer never takes later bytes for
the rest of this data.)"),
    method<"PyOutboundStream.drain", stream_drain>(METH_NOARGS, R"(drain($self)
--

Push buffered output towards the peer.

Returns None. Raises ConnectionClosedError "outbound stream is closed",
ConnectionError "drain failed: ...".)" WAYVANE_STREAM_WAIT R"(An interrupted
drain closes a stream that is not a plain socket.)"),
    method<"PyOutboundStream.write_eof", stream_write_eof>(METH_NOARGS, R"(write_eof($self)
--

End the sending direction: the peer reads the end of the stream;
reading goes on.

Returns None. Raises ConnectionClosedError "outbound stream is closed",
ConnectionError "write_eof failed: ...".)" WAYVANE_STREAM_WAIT R"(An interrupted
write_eof closes a stream that is not a plain socket.)"),
    method<"PyOutboundStream.close", stream_close>(METH_NOARGS, R"(close($self)
--

Close the stream: the connection is dropped. Closing a closed stream
does nothing.

Returns None. Raises ConnectionError "outbound stream lock poisoned"
after an internal fault.

A call that another thread has under way on the stream (a read that
waits for a silent peer, say) is cancelled: it raises
ConnectionClosedError "outbound stream is closed", and close() returns
once it has given up, within about 100 ms. On the main thread a signal
handler that raises while close() waits ends the wait with its
exception; the stream is closed all the same as soon as the cancelled
call has given up.)"),
    method<"PyOutboundStream.wait_closed", stream_close>(METH_NOARGS, R"(wait_closed($self)
--

The same as close().)"),
    method<"PyOutboundStream.__enter__", stream_enter>(METH_NOARGS, R"(__enter__($self)
--

Returns the stream itself.)"),
    method<"PyOutboundStream.__exit__", stream_exit>(
        kFastcall,
        R"(__exit__($self, _exc_type, _exc_value, _traceback)
--

Close the stream as close() does.

Returns False, so an exception of the with block propagates.)"),
    // Replaces the wrapper the interpreter would make for tp_finalize, so
    // that the method carries its signature.
    method<"PyOutboundStream.__del__", stream_del>(METH_NOARGS | METH_COEXIST, R"(__del__($self)
--

The finaliser: an open stream writes a warning to file descriptor 2
and is closed; a closed one is left alone.

Returns None.)"),
    {nullptr, nullptr, 0, nullptr},
};

#undef WAYVANE_STREAM_WAIT

PyGetSetDef stream_getset[] = {
    getter<"PyOutboundStream.closed", stream_closed>(
        "Whether the stream is closed, as is_closing()."),
    getter<"PyOutboundStream.peername", stream_peername>(
        R"(The first hop's address as "host:port" text, or None (a direct
connection, or a first hop whose name did not resolve).)"),
    getter<"PyOutboundStream.sockname", stream_sockname>(
        R"(The local address as "host:port" text; None, as no connect reports
one.)"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(R"(One outbound TCP stream opened by PyOutboundConnector.connect_tcp.

read() and write() are the canonical operations; every call blocks
until it is done and releases the interpreter lock meanwhile. Calls
from several threads take turns. No file descriptor is exposed: behind
TLS, several hops or other wrapping protocols there need not be a
meaningful operating-system socket.

Ctrl-C interrupts a blocking call on the main thread within about
100 ms; each method says what state it leaves the stream in. close()
from another thread cancels a blocking call within about 100 ms, as
closing a socket does: the call raises ConnectionClosedError. Use the
stream in a with block or call close(): a stream collected while open
is closed with a warning on file descriptor 2.)")},
    {Py_tp_dealloc, slot<"PyOutboundStream.__dealloc__", stream_dealloc>()},
    {Py_tp_finalize, slot<"PyOutboundStream.__finalize__", stream_tp_finalize>()},
    {Py_tp_repr, slot<"PyOutboundStream.__repr__", stream_repr>()},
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
  StreamState* state = nullptr;
  try {
    state = new (&state_of<StreamState>(object)) StreamState();
  } catch (...) {
    // No state to destroy yet (the close signal's descriptor could not be
    // made): only the storage goes.
    type->tp_free(object);
    Py_DECREF(type);
    throw;
  }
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
  std::optional<std::expected<embed::OutboundConnection, embed::WayvaneError>> connected;
  SignalWatch watch;
  {
    GilRelease release;
    const embed::Interrupt interrupt = watch.interrupt(release);
    try {
      connected =
          limit ? (*runtime)->block_on(connector.connect_tcp_timeout(host, port, *limit), interrupt)
                : (*runtime)->block_on(connector.connect_tcp(host, port), interrupt);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& error) {
      connected = std::unexpected(embed::WayvaneError::internal(error.what()));
    }
  }
  // Interrupted: the connect was cancelled and has closed what it opened;
  // the runtime goes with this call.
  if (watch.raised()) return nullptr;
  if (!*connected) {
    return raise(connection_error, "outbound connect failed: " + connected->error().to_string());
  }
  return make_stream(std::move(*runtime), std::move(**connected));
}

PyMethodDef connector_methods[] = {
    method<"PyOutboundConnector.from_tessal_uri", connector_from_tessal_uri>(
        kFastcall | METH_STATIC,
        R"(from_tessal_uri(uri)
--

Create a connector from a tessal-style URI string.

uri: one proxy URI, such as "socks5://user:pass@host:1080"; the scheme
  "direct" makes a connector that connects straight to its targets.

Returns a new PyOutboundConnector. Raises ConnectionError "failed to
create connector: ..." when the URI does not parse, or does not
translate into a configuration with an upstream.)"),
    method<"PyOutboundConnector.from_toml", connector_from_toml>(kFastcall | METH_STATIC,
                                                                 R"(from_toml(config_toml)
--

Create a connector from a TOML config string.

config_toml: a configuration text; every connect goes through the
  chain of its first upstream.

Returns a new PyOutboundConnector. Raises ConnectionError "failed to
create connector: config error: ..." when the text does not read,
validate or compile, or has no upstream.)"),
    method<"PyOutboundConnector.validate_config", connector_validate_config>(
        kFastcall | METH_STATIC,
        R"(validate_config(config_toml)
--

Validate that a TOML config is usable for outbound connections.

Returns the number of hops in the first upstream's chain.

Raises ConnectionError "config validation failed: ..." for a text that
from_toml would refuse. Keeps nothing.)"),
    method<"PyOutboundConnector.upstream_count", connector_upstream_count>(METH_NOARGS,
                                                                           R"(upstream_count($self)
--

Get the number of upstreams configured.

Returns int; 0 for a direct connector.)"),
    method<"PyOutboundConnector.connect_tcp", connector_connect_tcp>(
        kFastcall,
        R"(connect_tcp($self, host, port, timeout=None)
--

Open a native outbound TCP stream. No local listener is created.

host: the target's name or IP address (IPv6 without brackets); a name
  reaches the last hop unresolved.
port: an int from 0 to 65535.
timeout: None for no time limit, or seconds (finite and positive) for
  the whole connect, name lookups and handshakes included.

Returns a new PyOutboundStream. Raises ValueError for an empty host or
a timeout that is not finite and positive, OverflowError for a port
out of range, ConnectionError "outbound connect failed: ..." when the
connect fails or its time runs out.

Blocks without the interpreter lock. On the main thread, Python's
signal handlers run at least every 100 ms meanwhile; when one raises
(KeyboardInterrupt on Ctrl-C) the connect is cancelled, whatever it had
opened is closed, and that exception propagates.)"),
    method<"PyOutboundConnector.preview_connect", connector_preview_connect>(
        kFastcall,
        R"(preview_connect($self, host, port)
--

Get connection metadata for a target host:port. Nothing is resolved or
connected; hop_count is the number of configured upstreams.

Returns a new dict {"target_host": str, "target_port": int,
"hop_count": int}. Raises OverflowError for a port out of range.)"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot connector_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(R"(Opens outbound TCP connections through the configured proxy chain
without starting a listener service.

Each stream returned by connect_tcp owns the asynchronous runtime it
needs, so it stays usable after the connector is dropped. The blocking
methods release the interpreter lock while they wait for network I/O.

Made by from_toml or from_tessal_uri; the class cannot be called.)")},
    {Py_tp_dealloc, slot<"PyOutboundConnector.__dealloc__", dealloc<ConnectorState>>()},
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
