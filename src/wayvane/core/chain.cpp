/*
 * Opens an upstream's proxy chain one hop at a time and reports failures as ChainError values.
 * execute checks the hops and picks a handler for each, all before any connection, then
 * open_through runs the handshakes in order. Each hop's stream becomes the next hop's
 * HopConnection. A hop whose handler shares connections may never open its connection; when it
 * does, HopConnection::open calls back into open_through for the hops before it. open records its
 * own connect or TLS failure in failure_, and open_through reports that in place of the handler's
 * error.
 */
#include "wayvane/core/chain.h"

#include <fmt/format.h>

#include <algorithm>

#include "wayvane/core/connector.h"

namespace wayvane::core {

ChainError ChainError::connect_failed(std::size_t hop, std::string target, ConnectError error) {
  ChainError e(Kind::ConnectFailed);
  e.hop_ = hop;
  e.text_ = std::move(target);
  e.connect_error_ = std::move(error);
  return e;
}

ChainError ChainError::empty_chain() { return ChainError(Kind::EmptyChain); }

ChainError ChainError::invalid_chain(std::string message) {
  ChainError e(Kind::InvalidChain);
  e.text_ = std::move(message);
  return e;
}

ChainError ChainError::handshake_failed(std::size_t hop, std::string protocol, std::string error) {
  ChainError e(Kind::HandshakeFailed);
  e.hop_ = hop;
  e.text_ = std::move(protocol);
  e.error_ = std::move(error);
  return e;
}

std::string ChainError::to_string() const {
  switch (kind_) {
    case Kind::ConnectFailed:
      return fmt::format("hop {}: connection to {} failed: {}", hop_, text_,
                         connect_error_->to_string());
    case Kind::EmptyChain:
      return "chain is empty, at least one hop is required";
    case Kind::InvalidChain:
      return fmt::format("invalid chain: {}", text_);
    case Kind::HandshakeFailed:
      return fmt::format("hop {}: {} handshake failed: {}", hop_, text_, error_);
  }
  // Reached only when kind_ holds a value outside the enumerators.
  return {};
}

// Callable only on an rvalue and moves the executor out, so the builders chain, as in
// ChainExecutor(h).with_tls_wrapper(w).
ChainExecutor ChainExecutor::with_tls_wrapper(TlsWrapper wrapper) && {
  tls_wrapper_ = std::move(wrapper);
  return std::move(*this);
}

ChainExecutor ChainExecutor::with_shared_tls_config(
    std::shared_ptr<const transport::tls::ClientConfig> config) && {
  shared_tls_config_ = std::move(config);
  return std::move(*this);
}

std::expected<void, ChainError> ChainExecutor::validate_chain(
    std::span<const uri::ProxyHopSpec> hops) {
  // Stops at the first bad hop, checking protocols, then host, then port; a hop 1 with port 0
  // yields "invalid chain: hop 1: port cannot be 0".
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const auto& hop = hops[i];
    if (hop.protocols.empty()) {
      return std::unexpected(
          ChainError::invalid_chain(fmt::format("hop {}: no protocols specified", i)));
    }
    if (hop.host.empty()) {
      return std::unexpected(
          ChainError::invalid_chain(fmt::format("hop {}: empty endpoint host", i)));
    }
    if (hop.port == 0) {
      return std::unexpected(ChainError::invalid_chain(fmt::format("hop {}: port cannot be 0", i)));
    }
  }
  return {};
}

namespace {

std::string debug_names(std::span<const uri::ProtocolSpec> protocols, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i) out += sep;
    out += uri::debug_name(protocols[i]);
  }
  return out;
}

}  // namespace

std::expected<HopHandlerPtr, std::string> find_handler(
    std::span<const HopHandlerPtr> handlers, std::span<const uri::ProtocolSpec> protocols) {
  // Registration order decides, not the hop's protocol order: for a hop listing WebSocket then
  // Socks5, a Socks5 handler registered first is the one chosen.
  for (const auto& handler : handlers) {
    if (std::find(protocols.begin(), protocols.end(), handler->protocol()) != protocols.end()) {
      return handler;
    }
  }
  return std::unexpected(
      fmt::format("no handler for protocols: [{}]", debug_names(protocols, ", ")));
}

std::string format_protocols(std::span<const uri::ProtocolSpec> protocols) {
  return debug_names(protocols, "+");
}

TargetAddr endpoint_to_target_addr(const std::string& host, std::uint16_t port) {
  if (auto ip = parse_ip_address(host)) return TargetAddr::from_ip(*ip, port);
  return TargetAddr::from_domain(host, port);
}

const ChainSettings& ChainExecutor::default_settings() {
  // One function-local instance, built once, so the reference the default argument of execute
  // binds to stays valid for the whole program.
  static const ChainSettings settings;
  return settings;
}

base::Task<std::expected<base::StreamPtr, std::string>> HopConnection::open() {
  // opened_ is set before any await, so a second call fails even if the first one failed.
  if (opened_) co_return std::unexpected(std::string("hop connection already taken"));
  opened_ = true;
  // Built by the public constructor: the stream is handed back as given, with no TLS.
  if (!chain_) co_return std::move(stream_);
  const auto& hop = chain_->hops[index_];
  if (!stream_) {
    const TargetAddr endpoint = endpoint_to_target_addr(hop.host, hop.port);
    // Hop 0 is a direct TCP connect; a later hop runs open_through with count index_, so the hops
    // before it run only at this point.
    if (index_ == 0) {
      auto connected = co_await DirectConnector().connect(endpoint);
      if (!connected) {
        failure_ = ChainError::connect_failed(0, endpoint.to_string(), connected.error());
        co_return std::unexpected(connected.error().to_string());
      }
      stream_ = std::move(*connected);
    } else {
      auto through = co_await chain_->executor->open_through(chain_->hops, chain_->handlers, index_,
                                                             endpoint, *chain_->settings);
      if (!through) {
        std::string text = through.error().to_string();
        // Kept so that open_through reports this failure rather than the handler's error.
        failure_ = std::move(through.error());
        co_return std::unexpected(std::move(text));
      }
      stream_ = std::move(*through);
    }
  }
  const TlsWrapper& tls = chain_->executor->tls_wrapper_;
  // A hop without TLS, or an executor without a wrapper, gets the stream unwrapped.
  if (!hop.tls || !tls) co_return std::move(stream_);
  std::optional<std::vector<std::string>> alpn;
  if (hop.has_protocol(uri::ProtocolSpec::Http2)) {
    alpn = std::vector<std::string>{"h2", "http/1.1"};
  }
  // The SNI name falls back to the hop's host when no sni is set.
  auto wrapped = co_await tls(std::move(stream_), hop.sni.value_or(hop.host), std::move(alpn));
  if (!wrapped) failure_ = ChainError::handshake_failed(index_, "tls", wrapped.error());
  co_return wrapped;
}

base::Task<std::expected<base::StreamPtr, std::string>> HopHandler::handshake_shared(
    const HopStep& step) const {
  auto opened = co_await step.connection.open();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return co_await handshake(std::move(*opened), step.next, step.hop(), step.index);
}

base::Task<std::expected<base::StreamPtr, ChainError>> ChainExecutor::execute(
    std::span<const uri::ProxyHopSpec> hops, const TargetAddr& target,
    const ChainSettings& settings) const {
  // Every hop is checked and every handler is resolved before anything connects, so a bad hop or a
  // missing handler fails without any network traffic.
  if (hops.empty()) co_return std::unexpected(ChainError::empty_chain());
  if (auto valid = validate_chain(hops); !valid) co_return std::unexpected(valid.error());

  std::vector<HopHandlerPtr> chosen;
  chosen.reserve(hops.size());
  for (std::size_t i = 0; i < hops.size(); ++i) {
    auto handler = find_handler(handlers_, hops[i].protocols);
    if (!handler) {
      co_return std::unexpected(
          ChainError::invalid_chain(fmt::format("hop {}: {}", i, handler.error())));
    }
    chosen.push_back(std::move(*handler));
  }
  co_return co_await open_through(hops, chosen, hops.size(), target, settings);
}

base::Task<std::expected<base::StreamPtr, ChainError>> ChainExecutor::open_through(
    std::span<const uri::ProxyHopSpec> hops, std::span<const HopHandlerPtr> handlers,
    std::size_t count, const TargetAddr& target, const ChainSettings& settings) const {
  std::size_t first = 0;
  // Searches backwards for the last hop whose handler shares connections; for [Socks5, Http2,
  // Socks5] with the Http2 handler sharing, first is 1, and hop 0 runs only if hop 1 opens its
  // connection. The i-- > 0 form also ends cleanly when count is 0.
  for (std::size_t i = count; i-- > 0;) {
    if (handlers[i]->shares_connections()) {
      first = i;
      break;
    }
  }
  // Holds spans and pointers into the caller's hops, handlers and settings, which must outlive
  // this call.
  const HopConnection::Chain chain{this, hops, handlers, &settings};
  base::StreamPtr stream;
  for (std::size_t i = first; i < count; ++i) {
    const auto& hop = hops[i];
    // On the first hop run, stream is empty, so the connection opens from scratch; after that, it
    // is the previous hop's tunnel.
    HopConnection connection(chain, i, std::move(stream));
    const TargetAddr next =
        i + 1 < count ? endpoint_to_target_addr(hops[i + 1].host, hops[i + 1].port) : target;
    std::expected<base::StreamPtr, std::string> shaken;
    if (handlers[i]->shares_connections()) {
      const HopStep step{connection, next, hops, i, settings};
      shaken = co_await handlers[i]->handshake_shared(step);
    } else {
      auto opened = co_await connection.open();
      if (opened) {
        shaken = co_await handlers[i]->handshake(std::move(*opened), next, hop, i);
      } else {
        shaken = std::unexpected(std::move(opened.error()));
      }
    }
    if (!shaken) {
      // A failure that the connection recorded takes precedence, so a failed connect or TLS
      // handshake is not blamed on this hop's handler.
      if (connection.failure_) co_return std::unexpected(std::move(*connection.failure_));
      co_return std::unexpected(ChainError::handshake_failed(i, format_protocols(hop.protocols),
                                                             std::move(shaken.error())));
    }
    // Becomes the given stream of the next hop's connection, or the result after hop count-1.
    stream = std::move(*shaken);
  }
  co_return std::move(stream);
}

}  // namespace wayvane::core
