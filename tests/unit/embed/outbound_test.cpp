// The outbound connector: loading and its error texts, hop and upstream
// counts, direct and chained connects on a caller-driven runtime, time
// limits, and the runtime's reads and writes of plain and wrapped streams.
// Only loopback addresses are used.
#include "wayvane/embed/outbound.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wayvane/base/net.h"
#include "wayvane/base/prefixed_stream.h"
#include "wayvane/base/runtime.h"

namespace wayvane::embed {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Builds one [[upstreams]] TOML table by pasting id and uri between quotes, so the values used
// here contain no quote, backslash or newline.
std::string upstream(const std::string& id, const std::string& uri) {
  return "[[upstreams]]\nid = \"" + id + "\"\nuri = \"" + uri + "\"\n";
}

// Both loaders fail on the same inputs with the Config kind, but their texts can differ: for an
// empty document validate_outbound_config appends "; cannot make outbound connections". For a
// refused URI both give the same error, whose text is checked only for its "invalid upstream URI"
// part.
TEST(OutboundConnector, LoadingErrors) {
  struct Case {
    std::string text;
    // An empty from_toml text selects the substring check in place of exact texts.
    std::string from_toml;  // display text
    std::string validate;
  };
  const Case cases[] = {
      {"", "config error: no upstreams configured",
       "config error: no upstreams configured; cannot make outbound connections"},
      {"version = 2\n" + upstream("u", "socks5://127.0.0.1:1"),
       "config error: unsupported config version: 2",
       "config error: unsupported config version: 2"},
      {upstream("u", "direct://127.0.0.1:1"), "", ""},  // the chain grammar refuses "direct"
  };
  for (const Case& c : cases) {
    auto connector = OutboundConnector::from_toml(c.text);
    ASSERT_FALSE(connector.has_value()) << c.text;
    auto hops = OutboundConnector::validate_outbound_config(c.text);
    ASSERT_FALSE(hops.has_value()) << c.text;
    EXPECT_EQ(connector.error().kind(), WayvaneError::Kind::Config);
    if (c.from_toml.empty()) {
      EXPECT_NE(connector.error().to_string().find("invalid upstream URI"), std::string::npos)
          << connector.error().to_string();
      EXPECT_EQ(hops.error(), connector.error());
    } else {
      EXPECT_EQ(connector.error().to_string(), c.from_toml);
      EXPECT_EQ(hops.error().to_string(), c.validate);
    }
  }
  // An absent version loads.
  EXPECT_TRUE(OutboundConnector::from_toml(upstream("u", "socks5://127.0.0.1:1")).has_value());
}

// Only the first [[upstreams]] entry is used: validation returns its hop count 2 and the connector
// reports two upstreams, so the three-hop second entry has no effect.
TEST(OutboundConnector, TheFirstUpstreamDecides) {
  const std::string text =
      upstream("two", "socks5://127.0.0.1:1__http://127.0.0.1:2") +
      upstream("three", "socks5://127.0.0.1:1__http://127.0.0.1:2__socks4://127.0.0.1:3");
  EXPECT_EQ(OutboundConnector::validate_outbound_config(text), 2u);
  auto connector = OutboundConnector::from_toml(text);
  ASSERT_TRUE(connector.has_value());
  EXPECT_EQ(connector->upstream_count(), 2u);
  EXPECT_FALSE(connector->is_direct());
}

TEST(OutboundConnector, FromTessalUri) {
  auto direct = OutboundConnector::from_tessal_uri("direct://");
  ASSERT_TRUE(direct.has_value());
  EXPECT_TRUE(direct->is_direct());
  EXPECT_EQ(direct->upstream_count(), 0u);

  auto socks = OutboundConnector::from_tessal_uri("socks5://u:p@127.0.0.1:1080");
  ASSERT_TRUE(socks.has_value()) << socks.error().to_string();
  EXPECT_EQ(socks->upstream_count(), 1u);

  const std::pair<const char*, const char*> failures[] = {
      {"127.0.0.1:1080", "config error: invalid URI: missing scheme in URI: 127.0.0.1:1080"},
      {"gopher://127.0.0.1:70", "config error: unsupported protocol: gopher"},
  };
  for (const auto& [uri, text] : failures) {
    auto connector = OutboundConnector::from_tessal_uri(uri);
    ASSERT_FALSE(connector.has_value()) << uri;
    EXPECT_EQ(connector.error().to_string(), text);
  }
}

// A loopback listener on its own thread: echoes one connection, or, when
// silent, accepts nothing (the kernel still completes the handshake).
class Peer {
 public:
  // The acceptor listens on a kernel-chosen loopback port from construction on. A silent peer
  // returns before starting its thread, so its connections wait unaccepted. Otherwise the thread
  // accepts exactly one connection and echoes each chunk back until a read or write fails.
  explicit Peer(bool silent)
      : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    if (silent) return;
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      tcp::socket socket = acceptor_.accept(ec);
      if (ec) return;
      std::array<char, 4096> buffer;
      for (;;) {
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        if (ec) return;
        asio::write(socket, asio::buffer(buffer, n), ec);
        if (ec) return;
      }
    });
  }
  // The acceptor is closed before the echo thread is joined; a silent peer has no thread to join.
  ~Peer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Writes "ping" and reads back exactly four bytes. If writing or reading fails, the error text is
// returned in place of the data, so a mismatch shows the failure directly in the test output.
base::Task<std::string> echo_once(base::AsyncStream& stream) {
  auto written = co_await base::write_all(stream, base::as_bytes("ping"));
  if (!written) co_return written.error().to_string();
  std::array<std::uint8_t, 4> buffer{};
  auto read = co_await base::read_exact(stream, buffer);
  if (!read) co_return read.error().to_string();
  co_return std::string(buffer.begin(), buffer.end());
}

TEST(OutboundConnector, DirectConnect) {
  auto runtime = CallerRuntime::create();
  ASSERT_TRUE(runtime.has_value());
  auto connector = OutboundConnector::from_tessal_uri("direct://");
  ASSERT_TRUE(connector.has_value());
  Peer peer(false);
  auto opened = (*runtime)->block_on(connector->connect_tcp("127.0.0.1", peer.port()));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  // A direct connection reports no peer or local address and zero hops in its info.
  EXPECT_FALSE(opened->info.peer_addr.has_value());
  EXPECT_FALSE(opened->info.local_addr.has_value());
  EXPECT_EQ(opened->info.hop_count, 0u);
  EXPECT_EQ((*runtime)->block_on(echo_once(*opened->stream)), "ping");

  // A name is resolved by the direct connector, which refuses private space.
  auto refused = (*runtime)->block_on(connector->connect_tcp("localhost", peer.port()));
  ASSERT_FALSE(refused.has_value());
  // The refusal of a private resolved address surfaces as a Runtime error.
  EXPECT_EQ(refused.error().kind(), WayvaneError::Kind::Runtime);
  EXPECT_NE(refused.error().to_string().find("reserved or private target IP: "), std::string::npos)
      << refused.error().to_string();
}

TEST(OutboundConnector, ChainedConnectReportsTheFirstHop) {
  auto runtime = CallerRuntime::create();
  ASSERT_TRUE(runtime.has_value());
  Peer peer(false);
  // A raw hop hands the stream on unchanged, so the hop is the echo server.
  const std::string port = std::to_string(peer.port());
  auto connector = OutboundConnector::from_toml(upstream("u", "raw://127.0.0.1:" + port));
  ASSERT_TRUE(connector.has_value()) << connector.error().to_string();
  auto opened = (*runtime)->block_on(connector->connect_tcp_timeout("192.0.2.1", 9, 10s));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  ASSERT_TRUE(opened->info.peer_addr.has_value());
  EXPECT_EQ(opened->info.peer_addr->address().to_string(), "127.0.0.1");
  EXPECT_EQ(opened->info.peer_addr->port(), peer.port());
  EXPECT_EQ(opened->info.hop_count, 1u);
  EXPECT_EQ((*runtime)->block_on(echo_once(*opened->stream)), "ping");
}

TEST(OutboundConnector, TimeLimits) {
  auto runtime = CallerRuntime::create();
  ASSERT_TRUE(runtime.has_value());
  // The silent peer completes TCP but never answers the socks5 handshake, so only the time limit
  // can end the connect.
  Peer silent(true);
  auto connector = OutboundConnector::from_toml(
      upstream("u", "socks5://127.0.0.1:" + std::to_string(silent.port())));
  ASSERT_TRUE(connector.has_value());
  // Both a zero limit and 200 ms end as a timeout. Unlike probe_connect, a zero limit here is a
  // timeout rather than a refusal.
  for (const auto limit : {0ns, std::chrono::nanoseconds(200ms)}) {
    auto result = (*runtime)->block_on(connector->connect_tcp_timeout("127.0.0.1", 1, limit));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), "runtime error: connection timed out");
  }
  // A limit beyond the clock's range is no limit.
  auto direct = OutboundConnector::from_tessal_uri("direct://");
  ASSERT_TRUE(direct.has_value());
  Peer peer(false);
  auto opened = (*runtime)->block_on(
      direct->connect_tcp_timeout("127.0.0.1", peer.port(), std::chrono::nanoseconds::max()));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ((*runtime)->block_on(echo_once(*opened->stream)), "ping");
}

// block_on runs the task on the calling thread, rethrows an exception the task throws, and stays
// usable for the next task.
TEST(CallerRuntime, RunsOnTheCallerAndRethrows) {
  auto runtime = CallerRuntime::create();
  ASSERT_TRUE(runtime.has_value());
  const auto caller = std::this_thread::get_id();
  auto where = [](std::thread::id expected) -> base::Task<bool> {
    co_return std::this_thread::get_id() == expected;
  };
  auto first = where(caller);
  EXPECT_TRUE((*runtime)->block_on(std::move(first)));
  auto fails = []() -> base::Task<int> {
    throw std::runtime_error("boom");
    // The unreachable co_return is what makes the lambda a coroutine, so the throw happens inside
    // the task rather than at the call.
    co_return 0;
  };
  auto failing = fails();
  EXPECT_THROW((*runtime)->block_on(std::move(failing)), std::runtime_error);
  auto again = where(caller);
  EXPECT_TRUE((*runtime)->block_on(std::move(again)));
}

// A plain TCP stream opened by the direct connector, and the peer's end of it
// (blocking, on the test thread).
struct SocketPair {
  // All members, including the listening acceptor, are initialised before the body runs. The
  // connect completes against the listen queue before accept is called. Failure throws because a
  // constructor cannot return an error.
  explicit SocketPair(CallerRuntime& runtime) {
    auto connector = OutboundConnector::from_tessal_uri("direct://");
    auto opened =
        runtime.block_on(connector->connect_tcp("127.0.0.1", acceptor.local_endpoint().port()));
    if (!opened) throw std::runtime_error(opened.error().to_string());
    stream = std::move(opened->stream);
    acceptor.accept(peer);
  }
  asio::io_context context;
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::socket peer{context};
  base::StreamPtr stream;
};

std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(CallerRuntime, ReadsAndWritesPlainSocketsOnTheCaller) {
  auto runtime = CallerRuntime::create();
  ASSERT_TRUE(runtime.has_value());
  CallerRuntime& rt = **runtime;
  SocketPair pair(rt);
  // The direct connector's stream must be a plain TCP stream, since later steps reach its socket
  // directly.
  ASSERT_NE(pair.stream->as_plain_tcp(), nullptr);
  std::array<std::uint8_t, 8> buffer{};

  asio::write(pair.peer, asio::buffer(std::string_view("abc")));
  auto got = rt.read_some(*pair.stream, buffer);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(text(std::span(buffer).first(*got)), "abc");
  // Empty buffers complete at once with 0 for both read and write, without waiting on the socket.
  EXPECT_EQ(rt.read_some(*pair.stream, {}).value(), 0u);
  EXPECT_EQ(rt.write_some(*pair.stream, {}).value(), 0u);

  // A read waits for data that comes later.
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    asio::write(pair.peer, asio::buffer(std::string_view("late")));
  });
  got = rt.read_some(*pair.stream, buffer);
  late.join();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(text(std::span(buffer).first(*got)), "late");

  // More than the socket buffers hold: with nobody reading, a write takes a
  // prefix; the later ones wait for room while the peer drains.
  pair.stream->as_plain_tcp()->socket().set_option(asio::socket_base::send_buffer_size(1 << 16));
  pair.peer.set_option(asio::socket_base::receive_buffer_size(1 << 16));
  std::vector<std::uint8_t> data(32 << 20);
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  auto first = rt.write_some(*pair.stream, data);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_GT(*first, 0u);
  ASSERT_LT(*first, data.size());
  std::vector<std::uint8_t> received(data.size());
  // The reader drains exactly data.size() bytes on another thread while this thread writes the
  // rest. The loop stops on an error or a zero count instead of spinning.
  std::thread reader([&] { asio::read(pair.peer, asio::buffer(received)); });
  std::size_t sent = *first;
  while (sent < data.size()) {
    auto accepted = rt.write_some(*pair.stream, std::span(data).subspan(sent));
    if (!accepted || *accepted == 0) break;
    sent += *accepted;
  }
  reader.join();
  EXPECT_EQ(sent, data.size());
  EXPECT_TRUE(received == data);

  // End of stream, then a reset connection's error text.
  pair.peer.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(rt.read_some(*pair.stream, buffer).value(), 0u);
  SocketPair reset(rt);
  // Linger on with a zero timeout makes close send a reset, so the next read fails with the reset
  // error.
  reset.peer.set_option(asio::socket_base::linger(true, 0));
  reset.peer.close();
  got = rt.read_some(*reset.stream, buffer);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "Connection reset by peer (os error 104)");
}

// The prefix is served first, and by itself: the first read returns only "pre" although "xyz" is
// waiting and the buffer has room. as_plain_tcp returns null until the prefix is used up and the
// inner socket afterwards. Writes go straight to the inner stream.
TEST(CallerRuntime, WrappedBytesComeFirst) {
  auto runtime = CallerRuntime::create();
  ASSERT_TRUE(runtime.has_value());
  CallerRuntime& rt = **runtime;
  SocketPair pair(rt);
  base::PrefixedStream wrapped({'p', 'r', 'e'}, std::move(pair.stream));
  EXPECT_EQ(wrapped.as_plain_tcp(), nullptr);
  asio::write(pair.peer, asio::buffer(std::string_view("xyz")));
  std::array<std::uint8_t, 8> buffer{};
  auto got = rt.read_some(wrapped, buffer);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(text(std::span(buffer).first(*got)), "pre");
  EXPECT_NE(wrapped.as_plain_tcp(), nullptr);
  got = rt.read_some(wrapped, buffer);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(text(std::span(buffer).first(*got)), "xyz");
  EXPECT_EQ(rt.write_some(wrapped, base::as_bytes("out")).value(), 3u);
  std::array<char, 3> out{};
  asio::read(pair.peer, asio::buffer(out));
  EXPECT_EQ(std::string_view(out.data(), out.size()), "out");
}

// An interrupt that asks to stop from its `n`-th question on.
Interrupt stop_at(int n) {
  // The counter is kept in a shared_ptr so every copy of the Interrupt counts the same questions:
  // with stop_at(2), the first question answers false and the second true.
  auto asked = std::make_shared<int>(0);
  return Interrupt([asked, n] { return ++*asked >= n; });
}

bool was_interrupted(const base::IoResult<std::size_t>& result) {
  // True only for the Interrupted kind; any other failure or a success returns false.
  return !result && result.error().kind() == base::IoError::Kind::Interrupted;
}

// A wrapping stream whose operations wait until cancelled.
class Stalled final : public base::AsyncStream {
 public:
  // Both operations sleep for an hour, so only cancellation ends them; flush and shutdown succeed
  // at once.
  base::Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t>) override {
    co_await base::sleep_for(1h);
    co_return 0;
  }
  base::Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t>) override {
    co_await base::sleep_for(1h);
    co_return 0;
  }
  base::Task<base::IoResult<void>> flush() override { co_return base::IoResult<void>(); }
  base::Task<base::IoResult<void>> shutdown() override { co_return base::IoResult<void>(); }
};

TEST(CallerRuntime, InterruptedWaitsGiveTheirOperationUp) {
  auto runtime = CallerRuntime::create();
  ASSERT_TRUE(runtime.has_value());
  CallerRuntime& rt = **runtime;

  // A plain socket: nothing is taken from it, so the next read gets what
  // arrives later.
  SocketPair pair(rt);
  std::array<std::uint8_t, 8> buffer{};
  // With no data waiting, the read is given up at the interrupt's second question. The data
  // written afterwards is then read whole, which shows that the given-up read took nothing.
  EXPECT_TRUE(was_interrupted(rt.read_some(*pair.stream, buffer, stop_at(2))));
  asio::write(pair.peer, asio::buffer(std::string_view("abc")));
  auto got = rt.read_some(*pair.stream, buffer, stop_at(2));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(text(std::span(buffer).first(*got)), "abc");

  // A wrapped stream's operation is cancelled; the runtime goes on working.
  Stalled stalled;
  EXPECT_TRUE(was_interrupted(rt.read_some(stalled, buffer, stop_at(2))));
  EXPECT_TRUE(was_interrupted(rt.write_some(stalled, base::as_bytes("x"), stop_at(3))));
  auto answer = []() -> base::Task<int> { co_return 42; };
  auto task = answer();
  // A task that finishes without waiting yields its value even under an interrupt that would stop
  // at its first question.
  EXPECT_EQ(rt.block_on(std::move(task), stop_at(1)), 42);

  // A connect through a hop that never answers its handshake.
  Peer silent(true);
  auto connector = OutboundConnector::from_toml(
      upstream("u", "socks5://127.0.0.1:" + std::to_string(silent.port())));
  ASSERT_TRUE(connector.has_value());
  // The connect through the silent hop is given up at the third question and fails instead of
  // waiting.
  EXPECT_FALSE(rt.block_on(connector->connect_tcp("127.0.0.1", 1), stop_at(3)).has_value());
}

// A CancelSignal requested from another thread ends a wait that no slice
// would end: a plain socket's poll, a wrapped stream on the io_context and a
// condition wait, each with an Interrupt that watches nothing else. Once
// requested, later waits end at once.
TEST(CancelSignal, WakesWaitsOnOtherThreads) {
  auto runtime = CallerRuntime::create();
  ASSERT_TRUE(runtime.has_value());
  CallerRuntime& rt = **runtime;
  SocketPair pair(rt);
  Stalled stalled;
  std::mutex mutex;
  std::condition_variable changed;
  std::array<std::uint8_t, 8> buffer{};
  // Each wait returns true when the interrupt ended it. The condition's predicate is never true,
  // so only the interrupt can end that wait; wait_interruptibly's result is negated, so it too
  // reports true when interrupted.
  const std::function<bool(const Interrupt&)> waits[] = {
      [&](const Interrupt& i) { return was_interrupted(rt.read_some(*pair.stream, buffer, i)); },
      [&](const Interrupt& i) { return was_interrupted(rt.read_some(stalled, buffer, i)); },
      [&](const Interrupt& i) {
        std::unique_lock lock(mutex);
        return !wait_interruptibly(
            changed, lock, [] { return false; }, i);
      },
  };
  for (const auto& wait : waits) {
    CancelSignal cancel;
    // Watching only the signal makes the Interrupt active but not sliced, so no periodic check
    // ends the wait; only the request from the other thread can.
    const Interrupt interrupt = Interrupt().watching(cancel);
    ASSERT_TRUE(interrupt.active());
    ASSERT_FALSE(interrupt.sliced());
    // The signal is requested from another thread after 50 ms. The second wait, started after the
    // join, finds it already requested and must end at once.
    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      cancel.request();
    });
    EXPECT_TRUE(wait(interrupt));
    closer.join();
    EXPECT_TRUE(wait(interrupt));
  }
  // The socket lost nothing: what arrives now is read.
  asio::write(pair.peer, asio::buffer(std::string_view("abc")));
  auto got = rt.read_some(*pair.stream, buffer);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(text(std::span(buffer).first(*got)), "abc");
}

}  // namespace
}  // namespace wayvane::embed
