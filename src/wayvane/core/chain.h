// Runs an upstream's proxy chain: connects to the first hop, wraps hops in TLS
// where asked, and runs each hop's protocol handshake towards the next hop or,
// on the last hop, towards the final target.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wayvane/base/io.h"
#include "wayvane/core/types.h"
#include "wayvane/uri/uri.h"

namespace wayvane::transport::tls {
class ClientConfig;
}

namespace wayvane::core {

// One outbound protocol step. Handlers are shared, immutable and usable from
// any thread.
class HopHandler {
 public:
  virtual ~HopHandler() = default;
  // The protocol this handler speaks.
  virtual uri::ProtocolSpec protocol() const = 0;
  // Runs the hop's handshake on `stream` (connected to hop `index`) so that
  // the returned stream leads to `next` (the next hop's endpoint, or the final
  // target on the last hop). The error is a display text.
  virtual base::Task<std::expected<base::StreamPtr, std::string>> handshake(
      base::StreamPtr stream, const TargetAddr& next, const uri::ProxyHopSpec& hop,
      std::size_t index) const = 0;
};

using HopHandlerPtr = std::shared_ptr<const HopHandler>;

// Wraps a stream in TLS: (stream, SNI server name, optional ALPN names).
using TlsWrapper = std::function<base::Task<std::expected<base::StreamPtr, std::string>>(
    base::StreamPtr, std::string, std::optional<std::vector<std::string>>)>;

class ChainError {
 public:
  enum class Kind : std::uint8_t { ConnectFailed, EmptyChain, InvalidChain, HandshakeFailed };

  static ChainError connect_failed(std::size_t hop, std::string target, ConnectError error);
  static ChainError empty_chain();
  static ChainError invalid_chain(std::string message);
  static ChainError handshake_failed(std::size_t hop, std::string protocol, std::string error);

  Kind kind() const { return kind_; }
  std::size_t hop() const { return hop_; }
  // ConnectFailed: the target text; InvalidChain: the message;
  // HandshakeFailed: the protocol text.
  const std::string& text() const { return text_; }
  // HandshakeFailed: the handler's or TLS wrapper's error text.
  const std::string& error_text() const { return error_; }
  // ConnectFailed: the connect error.
  const std::optional<ConnectError>& connect_error() const { return connect_error_; }

  // "hop {}: connection to {} failed: {}", "chain is empty, at least one hop
  // is required", "invalid chain: {}", "hop {}: {} handshake failed: {}".
  std::string to_string() const;

 private:
  explicit ChainError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t hop_ = 0;
  std::string text_;
  std::string error_;
  std::optional<ConnectError> connect_error_;
};

class ChainExecutor {
 public:
  explicit ChainExecutor(std::vector<HopHandlerPtr> handlers) : handlers_(std::move(handlers)) {}

  ChainExecutor with_tls_wrapper(TlsWrapper wrapper) &&;
  ChainExecutor with_shared_tls_config(
      std::shared_ptr<const transport::tls::ClientConfig> config) &&;

  const std::shared_ptr<const transport::tls::ClientConfig>& shared_tls_config() const {
    return shared_tls_config_;
  }

  static std::expected<void, ChainError> validate_chain(std::span<const uri::ProxyHopSpec> hops);

  // Opens the chain to `target`. No retries and no time limit of its own;
  // abandoning it closes every stream opened so far.
  base::Task<std::expected<base::StreamPtr, ChainError>> execute(
      std::span<const uri::ProxyHopSpec> hops, const TargetAddr& target) const;

 private:
  std::vector<HopHandlerPtr> handlers_;
  TlsWrapper tls_wrapper_;
  std::shared_ptr<const transport::tls::ClientConfig> shared_tls_config_;
};

// The first handler in registration order whose protocol the hop lists, or
// the message "no handler for protocols: [{}]".
std::expected<HopHandlerPtr, std::string> find_handler(
    std::span<const HopHandlerPtr> handlers, std::span<const uri::ProtocolSpec> protocols);
// Debug names joined by "+" (WebSocket+Socks5).
std::string format_protocols(std::span<const uri::ProtocolSpec> protocols);
// An IP literal becomes an Ip host, anything else a Domain.
TargetAddr endpoint_to_target_addr(const std::string& host, std::uint16_t port);

}  // namespace wayvane::core
