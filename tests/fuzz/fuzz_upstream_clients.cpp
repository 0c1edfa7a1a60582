// The upstream handshake clients (SOCKS4, SOCKS5 with and without
// credentials, HTTP CONNECT) reading a hostile proxy's replies. The first
// byte picks the client. Property: after a successful handshake the tunnel
// yields exactly the proxy's bytes that follow its replies (the SOCKS
// clients read no byte of the tunnel at all).
#include "fuzz_support.h"
#include "support/memory_stream.h"
#include "wayvane/protocol/http/connect_client.h"
#include "wayvane/protocol/socks/socks4_client.h"
#include "wayvane/protocol/socks/socks5_client.h"

namespace socks = wayvane::protocol::socks;
namespace http = wayvane::protocol::http;
using wayvane::base::Task;
using wayvane::fuzz::check;
using wayvane::testing::MemoryStream;

namespace {

// The length of the replies a successful SOCKS5 handshake must have read.
std::size_t socks5_replies_length(std::string_view replies) {
  std::size_t at = 2;
  if (static_cast<std::uint8_t>(replies[1]) == 2) at += 2;
  const auto atyp = static_cast<std::uint8_t>(replies[at + 3]);
  const std::size_t address = atyp == 1   ? 4
                              : atyp == 4 ? 16
                                          : 1 + static_cast<std::uint8_t>(replies[at + 4]);
  return at + 4 + address + 2;
}

Task<bool> client(std::uint8_t selector, std::string replies) {
  auto [stream, state] = MemoryStream::make(replies);
  state->max_read = 1 + (selector >> 3) % 5;
  const auto target = wayvane::core::TargetAddr::from_domain("example.com", 443);
  switch (selector % 5) {
    case 0:
    case 1: {
      const auto r =
          selector % 5 == 0
              ? co_await socks::socks4_connect(*stream, target, std::nullopt)
              : co_await socks::socks4_connect(
                    *stream, wayvane::core::TargetAddr::from_str("192.0.2.1:80").value(), "user");
      if (r) check(state->position == 8, "SOCKS4 read other than its 8-byte reply");
      co_return true;
    }
    case 2:
    case 3: {
      std::optional<socks::Socks5Credentials> credentials;
      if (selector % 5 == 3) credentials = socks::Socks5Credentials{"user", "pass"};
      const auto r = co_await socks::socks5_connect(
          *stream, socks::SocksAddr::domain("example.com", 443), credentials);
      if (r) {
        check(state->position == socks5_replies_length(replies),
              "SOCKS5 read other than its replies");
      }
      co_return true;
    }
    default: {
      auto tunnel = co_await http::http_connect(std::move(stream), target,
                                                wayvane::uri::CredentialSpec{"user", "pass"});
      if (!tunnel) {
        (void)tunnel.error().to_string();
        co_return true;
      }
      const auto end = replies.find("\r\n\r\n");
      check(end != std::string::npos, "CONNECT succeeded without a whole answer head");
      check(co_await wayvane::fuzz::drain(**tunnel) == replies.substr(end + 4),
            "the tunnel after CONNECT is not what followed the answer head");
      co_return true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  wayvane::fuzz::run(client(data[0], std::string(wayvane::fuzz::as_text(data + 1, size - 1))));
  return 0;
}
