// Whether an upstream chain can carry TCP sessions and UDP associations.
// Configuration validation refuses UDP routes through upstreams whose UDP
// status is not Supported; the reasons are for display only.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "wayvane/uri/uri.h"

namespace wayvane::core {

class SupportStatus {
 public:
  enum class Kind : std::uint8_t { Supported, Unsupported, Undetermined };

  static SupportStatus supported() { return SupportStatus(Kind::Supported, {}); }
  // `protocol` is the debug name of the protocol that cannot carry it ("Http").
  static SupportStatus unsupported(std::string protocol) {
    return SupportStatus(Kind::Unsupported, std::move(protocol));
  }
  // `reason` is "direct", "multi-hop" or "multi-protocol".
  static SupportStatus undetermined(std::string reason) {
    return SupportStatus(Kind::Undetermined, std::move(reason));
  }

  Kind kind() const { return kind_; }
  bool is_supported() const { return kind_ == Kind::Supported; }
  // The protocol name (Unsupported) or the reason (Undetermined); empty when Supported.
  const std::string& detail() const { return detail_; }
  // Supported, Unsupported("Http2") or Undetermined("multi-hop").
  std::string debug() const;

  friend bool operator==(const SupportStatus&, const SupportStatus&) = default;

 private:
  SupportStatus(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

struct UpstreamCapabilities {
  SupportStatus tcp;
  SupportStatus udp;

  bool is_tcp_supported() const { return tcp.is_supported(); }
  bool is_udp_supported() const { return udp.is_supported(); }

  friend bool operator==(const UpstreamCapabilities&, const UpstreamCapabilities&) = default;
};

// The TLS flag, credentials and options of a hop play no part.
UpstreamCapabilities classify_upstream_chain(std::span<const uri::ProxyHopSpec> hops);

}  // namespace wayvane::core
