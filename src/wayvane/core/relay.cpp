#include "wayvane/core/relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <tuple>
#include <vector>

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

// A per-thread free list of reusable objects (copy buffers, pipes). An object
// taken on one thread and given back on another joins the second thread's
// list. A thread's list is freed when the thread ends; an object given back
// after that (during process exit) is simply destroyed.
template <class T, std::size_t Keep>
class ThreadCache {
 public:
  static std::unique_ptr<T> take() {
    if (List* free = list(); free != nullptr && !free->empty()) {
      auto item = std::move(free->back());
      free->pop_back();
      return item;
    }
    return std::make_unique<T>();
  }
  static void give_back(std::unique_ptr<T> item) {
    if (List* free = list(); free != nullptr && free->size() < Keep) {
      free->push_back(std::move(item));
    }
  }

 private:
  using List = std::vector<std::unique_ptr<T>>;
  static List* list() {
    // Trivially destructible flags stay readable after the owner is gone.
    thread_local List* current = nullptr;
    thread_local bool ended = false;
    if (current != nullptr || ended) return current;
    struct Owner {
      List items;
      Owner() { current = &items; }
      ~Owner() {
        current = nullptr;
        ended = true;
      }
    };
    thread_local Owner owner;
    return current;
  }
};

constexpr std::size_t kBufferSize = 8192;

struct CopyBuffer {
  CopyBuffer() {}  // left uninitialised: every byte is written before it is read
  std::array<std::uint8_t, kBufferSize> bytes;
};
using BufferCache = ThreadCache<CopyBuffer, 64>;

struct Direction {
  bool ok = false;
  std::uint64_t bytes = 0;
};

// Copies until end of stream; the count is what was written to `to`. The
// buffer is held only while a chunk is on its way when `from` is a plain
// socket (readiness is awaited without it), so an idle direction holds none;
// any other stream is read into a buffer held for the whole copy.
Task<IoResult<std::uint64_t>> copy_stream(base::AsyncStream& from, base::AsyncStream& to) {
  std::unique_ptr<CopyBuffer> buffer;
  std::uint64_t total = 0;
  for (;;) {
    if (base::TcpStream* plain = from.as_plain_tcp()) {
      boost::system::error_code ec;
      if (plain->socket().available(ec) == 0) {
        if (buffer) BufferCache::give_back(std::move(buffer));
        // Data, end of stream and errors all make the socket readable.
        std::tie(ec) = co_await plain->socket().async_wait(asio::socket_base::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::unexpected(IoError::from_code(ec));
      }
    }
    if (!buffer) buffer = BufferCache::take();
    auto n = co_await from.read_some(buffer->bytes);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    std::span<const std::uint8_t> pending(buffer->bytes.data(), *n);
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
  if (buffer) BufferCache::give_back(std::move(buffer));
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
using PipeCache = ThreadCache<Pipe, 16>;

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

Task<IoResult<std::uint64_t>> splice_stream(asio::ip::tcp::socket& from,
                                            asio::ip::tcp::socket& to) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  std::uint64_t total = 0;
  for (;;) {
    auto pipe = PipeCache::take();
    if (!pipe->ok()) co_return std::unexpected(IoError::from_os(errno));
    ssize_t in = ::splice(from.native_handle(), nullptr, pipe->write_end(), nullptr, kSpliceChunk,
                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (in <= 0) {
      const int error = errno;
      PipeCache::give_back(std::move(pipe));
      if (in == 0) co_return total;
      if (error == EINTR) continue;
      if (error != EAGAIN) co_return std::unexpected(IoError::from_os(error));
      auto [ec] = co_await from.async_wait(asio::socket_base::wait_read, tuple);
      if (ec) co_return std::unexpected(IoError::from_code(ec));
      continue;
    }
    std::size_t pending = static_cast<std::size_t>(in);
    while (pending > 0) {
      ssize_t out = ::splice(pipe->read_end(), nullptr, to.native_handle(), nullptr, pending,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (out < 0) {
        // A pipe that still holds bytes is closed with them, never reused.
        if (errno == EINTR) continue;
        if (errno != EAGAIN) co_return std::unexpected(IoError::from_os(errno));
        auto [ec] = co_await to.async_wait(asio::socket_base::wait_write, tuple);
        if (ec) co_return std::unexpected(IoError::from_code(ec));
        continue;
      }
      pending -= static_cast<std::size_t>(out);
      total += static_cast<std::uint64_t>(out);
    }
    PipeCache::give_back(std::move(pipe));
  }
}

Task<void> run_direction(std::shared_ptr<base::AsyncStream> from,
                         std::shared_ptr<base::AsyncStream> to, std::shared_ptr<Direction> result) {
  IoResult<std::uint64_t> copied = 0;
  base::TcpStream* from_tcp = from->as_plain_tcp();
  base::TcpStream* to_tcp = to->as_plain_tcp();
  if (from_tcp && to_tcp && splice_allowed()) {
    boost::system::error_code ignored;
    from_tcp->socket().native_non_blocking(true, ignored);
    to_tcp->socket().native_non_blocking(true, ignored);
    copied = co_await splice_stream(from_tcp->socket(), to_tcp->socket());
  } else {
    copied = co_await copy_stream(*from, *to);
  }
  if (!copied) {
    // The far side must not wait on a direction that can no longer deliver.
    (void)co_await to->shutdown();
    co_return;
  }
  if (auto s = co_await to->shutdown(); !s) co_return;
  result->ok = true;
  result->bytes = *copied;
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

}  // namespace

Task<RelayResult> relay(base::StreamPtr client, base::StreamPtr upstream) {
  std::shared_ptr<base::AsyncStream> c(std::move(client));
  std::shared_ptr<base::AsyncStream> u(std::move(upstream));
  auto a = std::make_shared<Direction>();
  auto b = std::make_shared<Direction>();
  auto ex = co_await asio::this_coro::executor;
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
  if (ok_a && ok_b) {
    r.reason = TerminationReason::BothClosed;
  } else if (!ok_a && ok_b) {
    r.reason = TerminationReason::ClientClosed;
  } else if (ok_a && !ok_b) {
    r.reason = TerminationReason::ServerClosed;
  } else {
    r.reason = TerminationReason::Error;
  }
  co_return r;
}

}  // namespace wayvane::core
