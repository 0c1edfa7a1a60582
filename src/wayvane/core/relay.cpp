#include "wayvane/core/relay.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <tuple>
#include <vector>

#include "wayvane/base/buffer_pool.h"
#include "wayvane/base/net.h"
#include "wayvane/base/sync.h"

namespace wayvane::core {

namespace asio = boost::asio;
using base::IoError;
using base::IoResult;
using base::Task;

std::string_view debug_name(TerminationReason reason) {
  switch (reason) {
    case TerminationReason::ClientClosed:
      return "ClientClosed";
    case TerminationReason::ServerClosed:
      return "ServerClosed";
    case TerminationReason::BothClosed:
      return "BothClosed";
    case TerminationReason::Error:
      return "Error";
    case TerminationReason::Cancelled:
      return "Cancelled";
  }
  return "Error";
}

namespace {

constexpr std::size_t kBufferSize = base::kIoBufferSize;

struct Direction {
  bool ok = false;
  std::uint64_t bytes = 0;
};

// The buffer a direction copies through, held only while bytes are on their
// way. A stream that moves whole frames per call (preferred_io_size) gets a
// large buffer, or a bulk one of at most the size it prefers while the
// process has bulk buffers to lend.
class CopyBuffer {
 public:
  explicit CopyBuffer(std::size_t preferred) : preferred_(preferred) {}

  // The bytes to read into; takes a buffer when none is held.
  std::span<std::uint8_t> bytes() {
    if (bytes_.empty()) take();
    return bytes_;
  }
  void release() {
    small_.reset();
    large_.reset();
    bulk_.reset();
    bytes_ = {};
  }

 private:
  void take() {
    if (preferred_ > base::kLargeIoBufferSize && (bulk_ = base::take_bulk_io_buffer())) {
      bytes_ = std::span(bulk_->bytes).first(std::min(preferred_, base::kBulkIoBufferSize));
    } else if (preferred_ > kBufferSize) {
      large_ = base::take_large_io_buffer();
      bytes_ = large_->bytes;
    } else {
      small_ = base::take_io_buffer();
      bytes_ = small_->bytes;
    }
  }

  std::size_t preferred_;
  base::IoBufferPtr small_;
  base::LargeIoBufferPtr large_;
  base::BulkIoBufferPtr bulk_;
  std::span<std::uint8_t> bytes_;
};

// Copies until end of stream; the count is what was written to `to`. The
// buffer is held only while a chunk is on its way when `from` is a plain
// socket (readiness is awaited without it), so an idle direction holds none;
// any other stream is read into a buffer held for the whole copy.
Task<IoResult<std::uint64_t>> copy_stream(base::AsyncStream& from, base::AsyncStream& to) {
  CopyBuffer buffer(std::max(from.preferred_io_size(), to.preferred_io_size()));
  std::uint64_t total = 0;
  for (;;) {
    base::TcpStream* plain = from.as_plain_tcp();
    if (plain != nullptr) {
      boost::system::error_code ec;
      if (plain->socket().available(ec) == 0) {
        buffer.release();
        // Data, end of stream and errors all make the socket readable.
        std::tie(ec) = co_await plain->socket().async_wait(asio::socket_base::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(IoError::from_code(ec));
      }
      if (to.can_write_from()) {
        // A sealing stream reads the socket into its own buffer.
        auto n = co_await to.write_from(*plain);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) break;
        total += *n;
        if (auto f = co_await to.flush(); !f) co_return std::unexpected(f.error());
        continue;
      }
    }
    const std::span<std::uint8_t> bytes = buffer.bytes();
    auto n = co_await from.read_some(bytes);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    std::span<const std::uint8_t> pending = bytes.first(*n);
    while (!pending.empty()) {
      auto w = co_await to.write_some(pending);
      if (!w) co_return std::unexpected(w.error());
      if (*w == 0)
        co_return std::unexpected(IoError::with_kind(IoError::Kind::WriteZero, "write zero"));
      pending = pending.subspan(*w);
      total += *w;
    }
    if (auto f = co_await to.flush(); !f) co_return std::unexpected(f.error());
  }
  buffer.release();
  if (auto f = co_await to.flush(); !f) co_return std::unexpected(f.error());
  co_return total;
}

constexpr std::size_t kPipeSize = 1024 * 1024;

// A kernel pipe that splice(2) moves bytes through, socket to socket, with no
// copy through user space. Same observable behaviour as copy_stream.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    // A larger pipe moves more per system call; the kernel may refuse the
    // size (pipe-max-size), which only costs speed.
    ::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  }
  ~Pipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2];
};

// Pipes are held only while bytes are on their way: a direction takes one
// when its source has data and gives it back once the pipe is empty again,
// so an idle tunnel holds no pipe (no descriptors, no kernel buffer). Only
// empty pipes go back; one that still holds bytes is closed with them.
using PipeCache = base::ThreadCache<Pipe, 16>;

constexpr std::size_t kSpliceChunk = kPipeSize;

// splice(2) into a socket whose peer is gone raises SIGPIPE (there is no
// MSG_NOSIGNAL for it). A network process must not die of that: when nobody
// installed a disposition, ignore the signal, as the Python interpreter does.
bool splice_allowed() {
  static const bool allowed = [] {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) != 0) return false;
    if (current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      return ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
    }
    return true;
  }();
  return allowed;
}

Task<void> run_direction(std::shared_ptr<base::AsyncStream> from,
                         std::shared_ptr<base::AsyncStream> to, std::shared_ptr<Direction> result) {
  const IoResult<std::uint64_t> copied = co_await copy_stream(*from, *to);
  if (!copied) {
    // The far side must not wait on a direction that can no longer deliver.
    (void)co_await to->shutdown();
    co_return;
  }
  if (auto s = co_await to->shutdown(); !s) co_return;
  result->ok = true;
  result->bytes = *copied;
}

TerminationReason reason_of(bool ok_a, bool ok_b) {
  if (ok_a && ok_b) return TerminationReason::BothClosed;
  if (!ok_a && ok_b) return TerminationReason::ClientClosed;
  if (ok_a && !ok_b) return TerminationReason::ServerClosed;
  return TerminationReason::Error;
}

// ---------------------------------------------------------------------------
// Between two plain sockets: one state object, no task per direction.
//
// An idle direction has a read pending into a small buffer of its own and
// holds nothing else. What a read brings goes straight back out. A read that
// fills the small buffer means more is waiting: the direction takes an 8 KiB
// buffer from the cache for one more read and sends both in one call, so a
// message of a few KiB still costs one read and one write. When that buffer
// fills too, the source is streaming: the direction moves bytes with
// splice(2) through a pipe from the cache until the source has nothing
// more, and goes back to small reads once a wake-up brings little. When no
// pipe can be made, it keeps copying through its buffers. Every completion
// runs on the relay's executor.

// Small: every idle tunnel holds two. Short messages (requests, replies,
// keep-alives) still go in one read; a longer one costs one more recv.
constexpr std::size_t kSmallRead = 128;

// The caller's completion handler, whatever its type, with the cancellation
// slot it brings.
template <class Handler>
class RelayCompletionOf final : public RelayEnd {
 public:
  explicit RelayCompletionOf(Handler handler) : handler_(std::move(handler)) {}
  asio::cancellation_slot cancellation_slot() const {
    return asio::get_associated_cancellation_slot(handler_);
  }
  void relayed(const RelayResult& result, bool stopped) override {
    const auto ec = stopped ? boost::system::error_code(asio::error::operation_aborted)
                            : boost::system::error_code();
    std::move(handler_)(ec, result);
  }

 private:
  Handler handler_;
};

// Memory for the one operation a relay direction has pending at a time (a
// read, a write or a wait): taken over and over without the heap. Asio frees
// an operation's memory before it calls the handler, which keeps the relay
// alive, so the next operation finds it free. A request that does not fit,
// or comes while it is taken, goes to the heap.
struct OpMemory {
  alignas(std::max_align_t) std::array<std::byte, 256> bytes;
  bool taken = false;
};

template <class T>
struct OpAllocator {
  using value_type = T;
  OpMemory* memory;
  OpAllocator(OpMemory* m) noexcept : memory(m) {}
  template <class U>
  OpAllocator(const OpAllocator<U>& other) noexcept : memory(other.memory) {}
  T* allocate(std::size_t n) {
    if (!memory->taken && n * sizeof(T) <= memory->bytes.size() &&
        alignof(T) <= alignof(std::max_align_t)) {
      memory->taken = true;
      return reinterpret_cast<T*>(memory->bytes.data());
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (reinterpret_cast<std::byte*>(p) == memory->bytes.data()) {
      memory->taken = false;
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const OpAllocator<U>& other) const noexcept {
    return memory == other.memory;
  }
};

class PlainRelay final : public DetachedRelay, public std::enable_shared_from_this<PlainRelay> {
 public:
  PlainRelay(base::StreamPtr client, base::StreamPtr upstream, base::Executor ex)
      : client_(std::move(client)), upstream_(std::move(upstream)), ex_(std::move(ex)) {
    auto& c = client_->as_plain_tcp()->socket();
    auto& u = upstream_->as_plain_tcp()->socket();
    pumps_[0].from = &c;
    pumps_[0].to = &u;
    pumps_[1].from = &u;
    pumps_[1].to = &c;
  }

  // `slot`, when connected, stops the relay (on the relay's executor).
  void start(std::unique_ptr<RelayEnd> done, asio::cancellation_slot slot) {
    done_ = std::move(done);
    slot_ = slot;
    if (slot_.is_connected()) {
      slot_.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) {
          asio::dispatch(self->ex_, [self] { self->abandon(); });
        }
      });
    }
    read(0);
    read(1);
  }

  void stop() override {
    asio::post(ex_, [self = shared_from_this()] { self->abandon(); });
  }

 private:
  // What a direction does once the bytes it holds are written.
  enum class Next : std::uint8_t { Read, Stream, EndOfStream, Fail };

  struct Pump {
    asio::ip::tcp::socket* from = nullptr;
    asio::ip::tcp::socket* to = nullptr;
    std::uint64_t total = 0;
    bool finished = false;
    bool ok = false;
    Next next = Next::Read;
    std::size_t held = 0;        // bytes in `small` to write
    base::IoBufferPtr chunk;     // only while a longer message is written
    std::size_t chunk_held = 0;  // bytes in `chunk` to write
    std::unique_ptr<Pipe> pipe;  // only while streaming
    std::size_t in_pipe = 0;     // bytes taken into the pipe, not yet written
    std::uint64_t spliced_since_ready = 0;
    std::array<std::uint8_t, kSmallRead> small;
    OpMemory op;  // the direction's pending operation
  };

  // A completion handler that calls `Method` for direction `d`: it runs on
  // the relay's executor and keeps the relay alive while its operation is
  // pending, whose memory is the direction's own.
  template <auto Method>
  struct Call {
    std::shared_ptr<PlainRelay> self;
    int d;
    using executor_type = base::Executor;
    executor_type get_executor() const noexcept { return self->ex_; }
    using allocator_type = OpAllocator<void>;
    allocator_type get_allocator() const noexcept { return {&self->pumps_[d].op}; }
    template <class... Args>
    void operator()(const Args&... args) {
      ((*self).*Method)(d, args...);
    }
  };

  void read(int d) {
    Pump& p = pumps_[d];
    p.from->async_read_some(asio::buffer(p.small),
                            Call<&PlainRelay::on_read>{shared_from_this(), d});
  }

  void on_read(int d, const boost::system::error_code& ec, std::size_t n) {
    Pump& p = pumps_[d];
    if (ec == asio::error::eof && !abandoned_) return end(d, true);
    if (ec || abandoned_) return end(d, false);
    p.held = n;
    p.next = Next::Read;
    if (n == p.small.size()) read_more(d);
    write_held(d);
  }

  // The small buffer came back full: whatever else is already there joins
  // it. End of stream or an error found here comes after the bytes held.
  void read_more(int d) {
    Pump& p = pumps_[d];
    p.chunk = base::take_io_buffer();
    for (;;) {
      const ssize_t r = ::recv(p.from->native_handle(), p.chunk->bytes.data(),
                               p.chunk->bytes.size(), MSG_DONTWAIT);
      if (r > 0) {
        p.chunk_held = static_cast<std::size_t>(r);
        if (p.chunk_held == p.chunk->bytes.size()) p.next = Next::Stream;
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) p.next = Next::EndOfStream;
      if (r < 0 && errno != EAGAIN) p.next = Next::Fail;
      return;
    }
  }

  // Writes what the direction holds: usually all of it at once, otherwise the
  // rest once the destination drains.
  void write_held(int d) {
    Pump& p = pumps_[d];
    std::array<iovec, 2> parts{iovec{p.small.data(), p.held}, iovec{nullptr, 0}};
    if (p.chunk) parts[1] = iovec{p.chunk->bytes.data(), p.chunk_held};
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = p.chunk ? 2 : 1;
    const std::size_t total = p.held + p.chunk_held;
    std::size_t sent = 0;
    while (sent < total) {
      const ssize_t w = ::sendmsg(p.to->native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN) return end(d, false);
      if (w <= 0) break;
      sent += static_cast<std::size_t>(w);
      // Skip what went out.
      for (std::size_t skip = static_cast<std::size_t>(w); skip > 0;) {
        iovec& part = message.msg_iov[0];
        const std::size_t step = std::min(skip, part.iov_len);
        part.iov_base = static_cast<std::uint8_t*>(part.iov_base) + step;
        part.iov_len -= step;
        skip -= step;
        if (part.iov_len == 0 && message.msg_iovlen > 1) {
          ++message.msg_iov;
          --message.msg_iovlen;
        }
      }
    }
    p.total += sent;
    if (sent == total) return after_write(d);
    const iovec* rest = message.msg_iov;
    std::array<asio::const_buffer, 2> remaining{
        asio::const_buffer(rest[0].iov_base, rest[0].iov_len),
        message.msg_iovlen > 1 ? asio::const_buffer(rest[1].iov_base, rest[1].iov_len)
                               : asio::const_buffer()};
    asio::async_write(*p.to, remaining, Call<&PlainRelay::on_written>{shared_from_this(), d});
  }

  void on_written(int d, const boost::system::error_code& ec, std::size_t n) {
    if (ec || abandoned_) return end(d, false);
    pumps_[d].total += n;
    after_write(d);
  }

  void after_write(int d) {
    Pump& p = pumps_[d];
    p.chunk.reset();
    p.held = p.chunk_held = 0;
    switch (p.next) {
      case Next::Read:
        return read(d);
      case Next::Stream:
        p.spliced_since_ready = 0;
        return splice_pump(d);
      case Next::EndOfStream:
        return end(d, true);
      case Next::Fail:
        return end(d, false);
    }
  }

  void on_readable(int d, const boost::system::error_code& ec) {
    if (ec || abandoned_) return end(d, false);
    pumps_[d].spliced_since_ready = 0;
    splice_pump(d);
  }

  void on_writable(int d, const boost::system::error_code& ec) {
    if (ec || abandoned_) return end(d, false);
    splice_pump(d);
  }

  // Moves bytes through the pipe until the source has none ready, ends (end
  // of stream) or fails, or the destination is full (a wait for it to
  // drain). A source that had little to give since it was last found
  // readable goes back to small reads; one that keeps the pipe busy stays
  // here and waits for readiness.
  void splice_pump(int d) {
    Pump& p = pumps_[d];
    const int from = p.from->native_handle();
    const int to = p.to->native_handle();
    for (;;) {
      if (p.in_pipe == 0) {
        if (!p.pipe) {
          p.pipe = PipeCache::take();
          // No descriptors for a pipe (EMFILE, ENFILE): the direction goes on
          // copying through its buffers, and the dead pipe is dropped, never
          // cached for a later tunnel.
          if (!p.pipe->ok()) {
            p.pipe.reset();
            return read(d);
          }
        }
        const ssize_t in = ::splice(from, nullptr, p.pipe->write_end(), nullptr, kSpliceChunk,
                                    SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (in < 0 && errno == EINTR) continue;
        if (in <= 0) {
          const int error = errno;
          PipeCache::give_back(std::move(p.pipe));
          if (in == 0) return end(d, true);
          if (error != EAGAIN) return end(d, false);
          if (p.spliced_since_ready < kBufferSize) return read(d);
          p.from->async_wait(asio::socket_base::wait_read,
                             Call<&PlainRelay::on_readable>{shared_from_this(), d});
          return;
        }
        p.in_pipe = static_cast<std::size_t>(in);
        p.spliced_since_ready += p.in_pipe;
      }
      while (p.in_pipe > 0) {
        const ssize_t out = ::splice(p.pipe->read_end(), nullptr, to, nullptr, p.in_pipe,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (out < 0 && errno == EINTR) continue;
        if (out < 0 && errno == EAGAIN) {
          p.to->async_wait(asio::socket_base::wait_write,
                           Call<&PlainRelay::on_writable>{shared_from_this(), d});
          return;
        }
        // A pipe that still holds bytes is closed with them, never reused.
        if (out < 0) return end(d, false);
        p.in_pipe -= static_cast<std::size_t>(out);
        p.total += static_cast<std::uint64_t>(out);
      }
    }
  }

  // A direction that ended normally half-closes the side it wrote to; one
  // that failed shuts it down too, so that peer is not left waiting. When the
  // other direction has already ended normally, both sockets are drained
  // and close right away, which sends the same end of stream.
  void end(int d, bool normal) {
    Pump& p = pumps_[d];
    const Pump& other = pumps_[1 - d];
    bool shut = true;
    if (!(normal && other.finished && other.ok)) {
      boost::system::error_code ec;
      p.to->shutdown(asio::socket_base::shutdown_send, ec);
      shut = !ec || ec == asio::error::not_connected;
    }
    p.ok = normal && shut;
    p.finished = true;
    p.chunk.reset();
    if (p.pipe && p.in_pipe == 0) PipeCache::give_back(std::move(p.pipe));
    p.pipe.reset();
    if (pumps_[0].finished && pumps_[1].finished) complete();
  }

  void abandon() {
    if (abandoned_ || !done_) return;
    abandoned_ = true;
    boost::system::error_code ignored;
    for (Pump& p : pumps_) {
      if (!p.finished) p.from->cancel(ignored);
      if (!p.finished) p.to->cancel(ignored);
    }
  }

  void complete() {
    RelayResult r;
    const bool ok_a = pumps_[0].ok;
    const bool ok_b = pumps_[1].ok;
    r.bytes_upstream = ok_a ? pumps_[0].total : 0;
    r.bytes_downstream = ok_b ? pumps_[1].total : 0;
    r.reason = reason_of(ok_a, ok_b);
    // Both streams close before the caller hears of the end.
    pumps_[0].from = pumps_[0].to = pumps_[1].from = pumps_[1].to = nullptr;
    client_.reset();
    upstream_.reset();
    auto done = std::move(done_);
    if (slot_.is_connected()) slot_.clear();
    done->relayed(r, abandoned_);
  }

  base::StreamPtr client_;
  base::StreamPtr upstream_;
  base::Executor ex_;
  std::unique_ptr<RelayEnd> done_;
  asio::cancellation_slot slot_;
  Pump pumps_[2];
  bool abandoned_ = false;
};

// Relays two plain sockets. No coroutine frame of its own: the state
// belongs to its pending operations alone, so when the runtime goes away
// with the relay still running, the operations die and take the state, the
// caller's handler and the streams with them.
Task<RelayResult> relay_plain(base::StreamPtr client, base::StreamPtr upstream) {
  auto initiation = [client = std::move(client),
                     upstream = std::move(upstream)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    auto state = std::make_shared<PlainRelay>(std::move(client), std::move(upstream), ex);
    auto done = std::make_unique<RelayCompletionOf<decltype(handler)>>(std::move(handler));
    const auto slot = done->cancellation_slot();
    state->start(std::move(done), slot);
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&,
                              void(boost::system::error_code, RelayResult)>(std::move(initiation),
                                                                            asio::use_awaitable);
}

// Stops both copy tasks when the relay is abandoned before it joined them:
// the session that owns the streams is going away, and so must they.
struct AbortUnlessJoined {
  base::TaskHandle a;
  base::TaskHandle b;
  bool joined = false;
  ~AbortUnlessJoined() {
    if (joined) return;
    a.abort();
    b.abort();
  }
};

// Both directions as tasks of their own, for streams that are not plain
// sockets.
Task<RelayResult> relay_tasks(base::StreamPtr client, base::StreamPtr upstream) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<base::AsyncStream> c(std::move(client));
  std::shared_ptr<base::AsyncStream> u(std::move(upstream));
  auto a = std::make_shared<Direction>();
  auto b = std::make_shared<Direction>();
  AbortUnlessJoined tasks{base::spawn(ex, run_direction(c, u, a)),
                          base::spawn(ex, run_direction(u, c, b))};
  c.reset();
  u.reset();
  bool joined_a = co_await tasks.a.join();
  bool joined_b = co_await tasks.b.join();
  tasks.joined = true;
  bool ok_a = joined_a && a->ok;
  bool ok_b = joined_b && b->ok;
  RelayResult r;
  r.bytes_upstream = ok_a ? a->bytes : 0;
  r.bytes_downstream = ok_b ? b->bytes : 0;
  r.reason = reason_of(ok_a, ok_b);
  co_return r;
}

}  // namespace

bool relays_on_handlers(base::AsyncStream& client, base::AsyncStream& upstream) {
  return client.as_plain_tcp() && upstream.as_plain_tcp() && splice_allowed();
}

Task<RelayResult> relay(base::StreamPtr client, base::StreamPtr upstream) {
  if (relays_on_handlers(*client, *upstream)) {
    return relay_plain(std::move(client), std::move(upstream));
  }
  return relay_tasks(std::move(client), std::move(upstream));
}

std::weak_ptr<DetachedRelay> start_relay(base::StreamPtr client, base::StreamPtr upstream,
                                         base::Executor ex, std::unique_ptr<RelayEnd> end) {
  auto state = std::make_shared<PlainRelay>(std::move(client), std::move(upstream), std::move(ex));
  state->start(std::move(end), asio::cancellation_slot());
  return state;
}

}  // namespace wayvane::core
