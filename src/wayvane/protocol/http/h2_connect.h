// HTTP/2 CONNECT tunnels over pooled connections to an HTTP/2 proxy.
//
// A tunnel is one CONNECT stream of an HTTP/2 connection; connections are
// pooled per `H2PoolKey` in a process-wide `H2PoolRegistry` and carry up to
// `max_concurrent_streams` tunnels each (100 unless the upstream sets it). A connection's I/O
// belongs to the io_context that opened it (its socket, and TLS state over it, are registered
// there), so the key also names that context: services on other contexts get pools of their own,
// and when a context is torn down its pools are dropped with it, before its sockets go (see
// h2_connect.cpp, `H2ContextService`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wayvane/base/io.h"
#include "wayvane/core/chain.h"
#include "wayvane/core/types.h"
#include "wayvane/protocol/http/error.h"
#include "wayvane/uri/uri.h"

namespace wayvane::protocol::http {

class H2ConnectError {
 public:
  enum class Kind : std::uint8_t { Io, H2, Http, PoolExhausted, DnsRebinding };

  static H2ConnectError h2(std::string text) { return H2ConnectError(Kind::H2, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "IO error: {}", "H2 protocol error: {}", "HTTP error: {}", "pool
  // exhausted: no connections available and pool at capacity", "DNS
  // rebinding detected: target resolved to reserved/private address {}".
  std::string to_string() const;
  // The case name with the payload in parentheses.
  std::string debug_string() const;

  // Only H2 is produced; the others exist for callers that map errors.
  static H2ConnectError io(base::IoError error);
  static H2ConnectError http(HttpError error);
  static H2ConnectError pool_exhausted() { return H2ConnectError(Kind::PoolExhausted, {}); }
  static H2ConnectError dns_rebinding(std::string address) {
    return H2ConnectError(Kind::DnsRebinding, std::move(address));
  }

 private:
  H2ConnectError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<base::IoError> io_;
  std::optional<HttpError> http_;
};

// Which pool a hop's tunnels share. Equal keys share connections.
struct H2PoolKey {
  // SipHash-1-3 (zero keys) of username, 0xFF, password, 0xFF; the
  // credentials themselves are not kept.
  std::optional<std::uint64_t> auth_digest;
  std::string host;
  std::optional<std::string> sni;
  std::size_t hop_index = 0;
  std::uint16_t port = 0;
  bool tls = false;
  // The hops a later hop's connection passes through (`h2_pool_path`):
  // tunnels that reach the proxy by different ways never share one.
  std::string path;
  // The connections' settings; the pool's limits come from them too.
  core::H2Settings settings;
  // The io_context whose threads drive the pool's connections (set by
  // `h2_connect_client_pooled` from the calling coroutine's executor).
  std::uint64_t context_id = 0;

  static H2PoolKey with_hop_index(std::string host, std::uint16_t port, bool tls,
                                  std::optional<std::string> sni,
                                  const std::optional<uri::CredentialSpec>& credentials,
                                  std::size_t hop_index);
  friend bool operator==(const H2PoolKey&, const H2PoolKey&) = default;
};

std::uint64_t h2_auth_digest(std::string_view username, std::string_view password);

// The key's `path` for a hop reached through `before` (empty for hop 0):
// each hop's protocols, endpoint, TLS, SNI and credential digest.
std::string h2_pool_path(std::span<const uri::ProxyHopSpec> before);

// What a connection with `settings` announces to the proxy, within
// HTTP/2's ranges (RFC 9113 6.5.2): windows of at most 2^31-1 bytes, a frame
// size of 16,384 to 16,777,215, and a connection window of at least the
// stream window times the streams allowed, so that tunnels that stop
// reading cannot hold up the others.
struct H2SessionSettings {
  std::uint32_t stream_window = 0;
  std::uint32_t connection_window = 0;
  std::uint32_t max_frame_size = 0;
  std::uint32_t max_header_list_size = 0;

  friend bool operator==(const H2SessionSettings&, const H2SessionSettings&) = default;
};
H2SessionSettings h2_session_settings(const core::H2Settings& settings);

// What a pool holds right now (for tests and diagnostics).
struct H2PoolStats {
  std::size_t entries = 0;
  std::size_t retired = 0;
  // Entries whose connection takes new tunnels (not retired, alive, no
  // GOAWAY, no missed PING).
  std::size_t usable = 0;
  std::uint64_t active_streams = 0;
  bool reaper_running = false;
};

// Pools by key. Thread-safe; pools of a context are dropped when the context
// is torn down, others live as long as the registry.
class H2PoolRegistry {
 public:
  H2PoolRegistry();
  ~H2PoolRegistry();
  H2PoolRegistry(const H2PoolRegistry&) = delete;
  H2PoolRegistry& operator=(const H2PoolRegistry&) = delete;

  // The process-wide registry, created on first use and never destroyed.
  static H2PoolRegistry& process();

  // The pool of `key`, when one exists.
  std::optional<H2PoolStats> stats(const H2PoolKey& key) const;

  struct Core;
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
};

// Opens a tunnel to `target` through the HTTP/2 proxy of `key`: on a pooled
// connection with a free slot when there is one, otherwise on a new HTTP/2
// connection over `connection`, which is opened only then (once an
// establishment permit is held, and only if no pooled connection has come
// free meanwhile). A connection carries at most the smaller of
// `key.settings.max_concurrent_streams` and the proxy's own limit (one
// until the proxy's SETTINGS arrive). The CONNECT carries :method,
// :authority, host and, with credentials, proxy-authorization; only status
// 200 opens the tunnel, and any other answer ends that stream alone. A
// pooled connection that cannot take the request, or whose proxy refused it
// unprocessed (GOAWAY, REFUSED_STREAM), is retired and the tunnel tried once
// on a new connection. The returned stream gives its slot back when
// destroyed. Every wait gives way to cancellation (the route's connect
// timeout), leaving no slot or stream behind. Fails with H2 and the reason
// (the failure's text of `connection.open()` when opening it failed).
base::Task<std::expected<base::StreamPtr, H2ConnectError>> h2_connect_client_pooled(
    core::HopConnection& connection, const core::TargetAddr& target,
    const std::optional<uri::CredentialSpec>& credentials, H2PoolKey key);
// The same against another registry.
base::Task<std::expected<base::StreamPtr, H2ConnectError>> h2_connect_client_pooled(
    H2PoolRegistry& registry, core::HopConnection& connection, const core::TargetAddr& target,
    const std::optional<uri::CredentialSpec>& credentials, H2PoolKey key);

// The pool key's context id for the calling coroutine's executor.
base::Task<std::uint64_t> h2_current_context_id();

// The CONNECT authority: the host alone for port 443, else "host:port"
// (an IPv6 host in brackets).
std::string h2_connect_authority(const core::TargetAddr& target);
// RFC 4648 Base64, standard alphabet, "=" padding.
std::string h2_base64_encode(std::string_view bytes);
// "407 Proxy Authentication Required": the code and its canonical reason
// (the code alone when it has none).
std::string h2_status_text(std::uint16_t status);

}  // namespace wayvane::protocol::http
