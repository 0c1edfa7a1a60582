// Runs an upstream's proxy chain: connects to the first hop, wraps hops in TLS
// where asked, and runs each hop's protocol handshake towards the next hop or,
// on the last hop, towards the final target.
#pragma once

#include <chrono>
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

// The HTTP/2 connection settings of an upstream's HTTP/2 hops (its `h2`
// table). Tunnels share a pooled connection only when their hops' settings
// are equal.
struct H2Settings {
  // A connection that carried no tunnel for this long is not reused.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  // A PING every interval while the connection lives; one left unanswered
  // for `keepalive_timeout` retires the connection. None (or zero): no PINGs.
  std::optional<std::chrono::nanoseconds> keepalive_interval;
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(10);
  // The most tunnels one connection carries at once (fewer when the proxy
  // allows fewer).
  std::uint32_t max_concurrent_streams = 100;
  // The most connections of one pool being set up at once.
  std::uint32_t pool_size = 4;
  // How far the proxy may send ahead of what one tunnel has read.
  std::uint32_t stream_receive_window = 65535;
  // How far it may send ahead on the whole connection. Never less than
  // stream_receive_window * max_concurrent_streams where used, so that no
  // tunnel that stops reading can hold up the others.
  std::uint32_t connection_receive_window = 65535;
  std::uint32_t max_frame_size = 16384;
  std::uint32_t max_header_list_size = 65535;

  friend bool operator==(const H2Settings&, const H2Settings&) = default;
};

// What an upstream sets for its chain beyond the hops of its URI.
struct ChainSettings {
  H2Settings h2;

  friend bool operator==(const ChainSettings&, const ChainSettings&) = default;
};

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

// Wraps a stream in TLS: (stream, SNI server name, optional ALPN names).
using TlsWrapper = std::function<base::Task<std::expected<base::StreamPtr, std::string>>(
    base::StreamPtr, std::string, std::optional<std::vector<std::string>>)>;

class ChainExecutor;
class HopHandler;
using HopHandlerPtr = std::shared_ptr<const HopHandler>;

// The way to one hop, opened only when asked for: for hop 0 the TCP
// connection to the hop's endpoint, for a later hop a tunnel through the
// hops before it; either wrapped in TLS when the hop has TLS. What is never
// asked for is never opened: neither a connection nor the hops before.
class HopConnection {
 public:
  // A connection already open (tests, and callers that open it themselves).
  explicit HopConnection(base::StreamPtr stream) : stream_(std::move(stream)) {}
  HopConnection(const HopConnection&) = delete;
  HopConnection& operator=(const HopConnection&) = delete;

  // Opens it, once; a second call fails. The error is a display text; the
  // chain reports such a failure as its own (a failed connect, or a failed
  // TLS or handshake of an earlier hop), not as the handler's.
  base::Task<std::expected<base::StreamPtr, std::string>> open();

 private:
  friend class ChainExecutor;
  struct Chain {
    const ChainExecutor* executor;
    std::span<const uri::ProxyHopSpec> hops;
    std::span<const HopHandlerPtr> handlers;
    const ChainSettings* settings;
  };
  // Hop `index` of `chain`, through `given` when that is set (the previous
  // hop's tunnel), else opened from scratch.
  HopConnection(const Chain& chain, std::size_t index, base::StreamPtr given)
      : chain_(chain), index_(index), stream_(std::move(given)) {}

  std::optional<Chain> chain_;
  std::size_t index_ = 0;
  base::StreamPtr stream_;
  bool opened_ = false;
  std::optional<ChainError> failure_;
};

// One hop of a chain being opened, as the executor hands it to a handler
// that shares connections.
struct HopStep {
  HopConnection& connection;
  // The next hop's endpoint, or the final target on the last hop.
  const TargetAddr& next;
  // The whole chain; hops[index] is this hop, the ones before it are what
  // its connection passes through.
  std::span<const uri::ProxyHopSpec> hops;
  std::size_t index;
  const ChainSettings& settings;

  const uri::ProxyHopSpec& hop() const { return hops[index]; }
};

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

  // Whether the handler may serve a hop without a connection of its own
  // (HTTP/2 tunnels share pooled connections). The executor then calls
  // `handshake_shared`, which opens `step.connection` only when it needs a
  // new connection; for other handlers it opens the connection itself and
  // calls `handshake`.
  virtual bool shares_connections() const { return false; }
  // As `handshake`, over `step.connection`, opened here when needed; the
  // default opens it and calls `handshake`. The error is a display text.
  virtual base::Task<std::expected<base::StreamPtr, std::string>> handshake_shared(
      const HopStep& step) const;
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

  // Opens the chain to `target`, with the upstream's `settings` for the
  // handlers that read them. No retries and no time limit of its own;
  // abandoning it closes every stream opened so far.
  base::Task<std::expected<base::StreamPtr, ChainError>> execute(
      std::span<const uri::ProxyHopSpec> hops, const TargetAddr& target,
      const ChainSettings& settings = default_settings()) const;

  static const ChainSettings& default_settings();

 private:
  friend class HopConnection;
  // Runs the first `count` hops (their handlers in `handlers`): the stream
  // that leads to hops[count]'s endpoint, or to `target` after the last hop.
  // The last of them that shares connections is run first, and the hops
  // before it only when it asks for its connection.
  base::Task<std::expected<base::StreamPtr, ChainError>> open_through(
      std::span<const uri::ProxyHopSpec> hops, std::span<const HopHandlerPtr> handlers,
      std::size_t count, const TargetAddr& target, const ChainSettings& settings) const;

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
