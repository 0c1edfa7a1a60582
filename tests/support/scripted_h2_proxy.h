// Test helper: the proxy's end of an HTTP/2 connection as an in-memory
// stream. Its scripted bytes become readable only once the client has sent
// its preface and a HEADERS frame (its CONNECT): a proxy answers a request,
// and nghttp2 refuses frames on a stream it has not opened yet.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "wayvane/base/io.h"

namespace wayvane::testing {

// Whether the client's bytes (the preface, then frames) hold a HEADERS frame.
inline bool sent_h2_headers(std::string_view out) {
  constexpr std::size_t kPreface = 24;
  for (std::size_t at = kPreface; at + 9 <= out.size();) {
    if (out[at + 3] == 0x1) return true;
    at += 9 + (static_cast<std::size_t>(static_cast<std::uint8_t>(out[at])) << 16 |
               static_cast<std::size_t>(static_cast<std::uint8_t>(out[at + 1])) << 8 |
               static_cast<std::uint8_t>(out[at + 2]));
  }
  return false;
}

struct ScriptedH2ProxyState {
  std::string input;  // the proxy's bytes, then end of stream
  std::size_t position = 0;
  // Each read hands out at most this many bytes.
  std::size_t max_read = SIZE_MAX;
  std::string output;  // what the client wrote
};

class ScriptedH2Proxy final : public base::AsyncStream {
 public:
  explicit ScriptedH2Proxy(std::shared_ptr<ScriptedH2ProxyState> state)
      : state_(std::move(state)) {}

  base::Task<base::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto& s = *state_;
    // The client's write loop runs beside this read; a client that never
    // sends its CONNECT gets the bytes after a while all the same.
    for (int turn = 0; !sent_h2_headers(s.output) && turn < 64; ++turn) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
    }
    const std::size_t n = std::min({buf.size(), s.input.size() - s.position, s.max_read});
    std::memcpy(buf.data(), s.input.data() + s.position, n);
    s.position += n;
    co_return n;
  }
  base::Task<base::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    state_->output.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    co_return buf.size();
  }
  base::Task<base::IoResult<void>> flush() override { co_return base::IoResult<void>{}; }
  base::Task<base::IoResult<void>> shutdown() override { co_return base::IoResult<void>{}; }

 private:
  std::shared_ptr<ScriptedH2ProxyState> state_;
};

}  // namespace wayvane::testing
