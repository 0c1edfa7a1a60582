// A minimal SOCKS5 server on Asio's C++20 coroutines, the runtime the service
// is built on: one coroutine per connection for the handshake (the
// no-authentication method and CONNECT to an IPv4 address, nothing checked
// beyond that), then a relay on completion handlers that reads into a small
// buffer of its own and writes straight back out. Beside the C floor of
// bench_server, its cost per connection is what the coroutine runtime itself
// adds, without the service's layers (streams, detection, routing, metrics,
// tracking). With "callbacks" the handshake runs on completion handlers too;
// only the accept loop, one for all connections, stays a coroutine.
//
//   bench_asio_floor PORT [callbacks]
#include <boost/asio.hpp>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::array<std::uint8_t, 2> kNoAuthentication{5, 0};
constexpr std::array<std::uint8_t, 10> kSucceeded{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

bool is_greeting(const std::array<std::uint8_t, 262>& in, std::size_t n) {
  return n >= 3 && in[0] == 5;
}

// The target of a CONNECT to an IPv4 address; nothing else is served.
std::optional<tcp::endpoint> connect_target(const std::array<std::uint8_t, 262>& in,
                                            std::size_t n) {
  if (n < 10 || in[1] != 1 || in[3] != 1) return std::nullopt;
  return tcp::endpoint(asio::ip::address_v4({in[4], in[5], in[6], in[7]}),
                       static_cast<std::uint16_t>((in[8] << 8) | in[9]));
}

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(tcp::socket client, tcp::socket upstream)
      : sockets_{std::move(client), std::move(upstream)} {}

  void start() {
    read(0);
    read(1);
  }

 private:
  void read(int d) {
    sockets_[d].async_read_some(
        asio::buffer(buffers_[d]),
        [self = shared_from_this(), d](boost::system::error_code ec, std::size_t n) {
          self->on_read(d, ec, n);
        });
  }

  void on_read(int d, boost::system::error_code ec, std::size_t n) {
    tcp::socket& to = sockets_[1 - d];
    boost::system::error_code ignored;
    if (ec) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
      if (++ended_ == 2) {
        sockets_[0].close(ignored);
        sockets_[1].close(ignored);
      }
      return;
    }
    asio::write(to, asio::buffer(buffers_[d].data(), n), ignored);
    read(d);
  }

  std::array<tcp::socket, 2> sockets_;
  std::array<std::array<std::uint8_t, 128>, 2> buffers_{};
  int ended_ = 0;
};

asio::awaitable<void> session(tcp::socket client) {
  std::array<std::uint8_t, 262> in{};
  auto [greeting_error, greeting] = co_await client.async_read_some(asio::buffer(in), kTuple);
  if (greeting_error || !is_greeting(in, greeting)) co_return;
  auto [method_error, method] =
      co_await asio::async_write(client, asio::buffer(kNoAuthentication), kTuple);
  if (method_error) co_return;
  auto [request_error, request] = co_await client.async_read_some(asio::buffer(in), kTuple);
  const auto target = request_error ? std::nullopt : connect_target(in, request);
  if (!target) co_return;
  tcp::socket upstream(client.get_executor());
  auto [connect_error] = co_await upstream.async_connect(*target, kTuple);
  if (connect_error) co_return;
  boost::system::error_code ignored;
  upstream.set_option(tcp::no_delay(true), ignored);
  auto [reply_error, reply] = co_await asio::async_write(client, asio::buffer(kSucceeded), kTuple);
  if (reply_error) co_return;
  std::make_shared<Relay>(std::move(client), std::move(upstream))->start();
}

// The same handshake on completion handlers; the short replies are written
// at once, as a socket with room takes them.
class Handshake : public std::enable_shared_from_this<Handshake> {
 public:
  explicit Handshake(tcp::socket client)
      : client_(std::move(client)), upstream_(client_.get_executor()) {}

  void start() {
    client_.async_read_some(asio::buffer(in_), [self = shared_from_this()](
                                                   boost::system::error_code ec, std::size_t n) {
      self->on_greeting(ec, n);
    });
  }

 private:
  void on_greeting(boost::system::error_code ec, std::size_t n) {
    if (ec || !is_greeting(in_, n)) return;
    asio::write(client_, asio::buffer(kNoAuthentication), ec);
    if (ec) return;
    client_.async_read_some(
        asio::buffer(in_), [self = shared_from_this()](boost::system::error_code ec,
                                                       std::size_t n) { self->on_request(ec, n); });
  }

  void on_request(boost::system::error_code ec, std::size_t n) {
    const auto target = ec ? std::nullopt : connect_target(in_, n);
    if (!target) return;
    upstream_.async_connect(*target, [self = shared_from_this()](boost::system::error_code ec) {
      self->on_connected(ec);
    });
  }

  void on_connected(boost::system::error_code ec) {
    if (ec) return;
    upstream_.set_option(tcp::no_delay(true), ec);
    asio::write(client_, asio::buffer(kSucceeded), ec);
    if (ec) return;
    std::make_shared<Relay>(std::move(client_), std::move(upstream_))->start();
  }

  tcp::socket client_;
  tcp::socket upstream_;
  std::array<std::uint8_t, 262> in_{};
};

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, bool callbacks) {
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(kTuple);
    if (ec) continue;
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    if (callbacks) {
      std::make_shared<Handshake>(std::move(client))->start();
    } else {
      asio::co_spawn(acceptor.get_executor(), session(std::move(client)), asio::detached);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool callbacks = argc == 3 && std::string_view(argv[2]) == "callbacks";
  if (argc != 2 && !callbacks) return 2;
  asio::io_context context(1);
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                static_cast<std::uint16_t>(std::atoi(argv[1]))));
  asio::co_spawn(context, accept_loop(std::move(acceptor), callbacks), asio::detached);
  context.run();
}
