// The accept stage over an in-memory client: protocol detection, the
// SOCKS4/4a and SOCKS5 handshakes with and without authentication, HTTP
// CONNECT and plain forwarding heads. The first byte picks the listener's
// protocols and authentication; the rest is what the client sends.
// Properties: the stream handed on after a handshake yields exactly the
// client's bytes that the handshake did not consume (nothing lost, nothing
// repeated), and a SOCKS client is judged the same however its bytes are
// split into reads.
#include <fmt/format.h>

#include "fuzz_support.h"
#include "support/memory_stream.h"
#include "wayvane/server/accept.h"

namespace server = wayvane::server;
using wayvane::fuzz::check;
using wayvane::testing::MemoryStream;

namespace {

struct Outcome {
  std::string verdict;  // what was accepted or why not
  std::string written;  // what the handshake answered
  std::string rest;     // what the stream handed on still yields

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

wayvane::base::Task<Outcome> run_accept(std::string input, std::size_t max_read,
                                        std::vector<wayvane::core::ProtocolId> protocols,
                                        server::InboundAuthentication auth) {
  auto [stream, state] = MemoryStream::make(input);
  state->max_read = max_read;
  auto accepted =
      co_await server::accept(std::move(stream), protocols, auth, std::nullopt, std::nullopt);
  Outcome outcome;
  if (!accepted) {
    outcome.verdict = accepted.error().to_string();
    outcome.written = state->output;
    co_return outcome;
  }
  wayvane::base::AsyncStream* rest = nullptr;
  if (auto* tunnel = std::get_if<server::PendingTunnel>(&*accepted)) {
    outcome.verdict =
        fmt::format("tunnel {} {}", tunnel->target.to_string(), tunnel->identity.debug());
    rest = tunnel->stream.get();
  } else if (auto* forward = std::get_if<server::PendingHttpForward>(&*accepted)) {
    outcome.verdict = fmt::format("forward {} {} {}", forward->request.method,
                                  forward->target.to_string(), forward->request.path);
    rest = forward->stream.get();
  } else {
    auto& udp = std::get<server::PendingUdpAssociate>(*accepted);
    outcome.verdict = "udp";
    rest = udp.stream.get();
  }
  outcome.rest = co_await wayvane::fuzz::drain(*rest);
  outcome.written = state->output;
  check(input.ends_with(outcome.rest), "the stream after the handshake is not the client's tail");
  co_return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using wayvane::core::ProtocolId;
  const std::uint8_t config = data[0];
  std::vector<ProtocolId> protocols;
  if (config & 1) protocols.push_back(ProtocolId::Socks5);
  if (config & 2) protocols.push_back(ProtocolId::Socks4);
  if (config & 4) protocols.push_back(ProtocolId::Http);
  if (protocols.empty()) protocols = {ProtocolId::Socks5, ProtocolId::Socks4, ProtocolId::Http};
  const auto auth = (config & 8) ? server::InboundAuthentication::password("bob", "pw")
                                 : server::InboundAuthentication::none();
  const std::string input(wayvane::fuzz::as_text(data + 1, size - 1));

  const auto whole = wayvane::fuzz::run(run_accept(input, SIZE_MAX, protocols, auth));
  // HTTP detection looks at what the first reads brought, by design; the
  // SOCKS handshakes must not care how the bytes arrive.
  if (!input.empty() && (input[0] == 4 || input[0] == 5)) {
    const std::size_t chunk = 1 + ((config >> 4) % 7);
    const auto split = wayvane::fuzz::run(run_accept(input, chunk, protocols, auth));
    check(split == whole, "a SOCKS handshake depends on how its bytes are split");
  }
  return 0;
}
