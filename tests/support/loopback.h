// Test helpers: connected loopback socket pairs and a stream wrapper that
// hides the plain-TCP fast path.
#pragma once

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "wayvane/base/io.h"
#include "wayvane/base/net.h"

namespace wayvane::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connected TCP pair on 127.0.0.1 (both ends with the caller's executor).
inline base::Task<std::pair<tcp::socket, tcp::socket>> tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::make_pair(std::move(client), std::move(server));
}

// Forwards everything to the inner stream but never offers the plain-TCP
// shortcut, so the generic copy path is exercised.
class OpaqueStream final : public base::AsyncStream {
 public:
  explicit OpaqueStream(base::StreamPtr inner) : inner_(std::move(inner)) {}
  base::Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return inner_->read_some(buf);
  }
  base::Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    return inner_->write_some(buf);
  }
  base::Task<base::IoResult<void>> flush() override { return inner_->flush(); }
  base::Task<base::IoResult<void>> shutdown() override { return inner_->shutdown(); }

 private:
  base::StreamPtr inner_;
};

// Makes the next close of `s` send a reset instead of a FIN.
inline void arm_reset(tcp::socket& s) { s.set_option(asio::socket_base::linger(true, 0)); }

}  // namespace wayvane::testing

// ASSERT_* cannot be used inside a coroutine (it expands to `return`). This
// records the failure and leaves the coroutine.
#define CO_ASSERT(cond)                                  \
  if (!(cond)) {                                         \
    GTEST_NONFATAL_FAILURE_("Assertion failed: " #cond); \
    co_return;                                           \
  } else                                                 \
    (void)0
