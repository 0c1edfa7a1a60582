// Builders shared by the routing tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wayvane/core/types.h"
#include "wayvane/routing/router.h"
#include "wayvane/routing/upstream.h"

namespace wayvane::routing::testing {

// Builds one chain hop that lists only the SOCKS5 protocol; make_upstream wraps this single hop in
// a whole chain.
inline uri::ProxyHopSpec socks5_hop(std::string host, std::uint16_t port) {
  uri::ProxyHopSpec hop;
  hop.protocols = {uri::ProtocolSpec::Socks5};
  hop.host = std::move(host);
  hop.port = port;
  return hop;
}

inline UpstreamPtr make_upstream(std::string name, HealthState state = HealthState::Unknown,
                                 std::string host = "127.0.0.1", std::uint16_t port = 1080) {
  auto chain = std::make_shared<const uri::ProxyChainSpec>(
      uri::ProxyChainSpec{{socks5_hop(std::move(host), port)}});
  auto upstream = UpstreamRuntime::create(core::UpstreamId(std::move(name)), std::move(chain));
  HealthConfig config;
  config.initial_state = state;
  upstream->with_health_config(config);
  return upstream;
}

// Moves the list into a shared const vector, which is the form MemberList takes.
inline MemberList members(std::vector<UpstreamPtr> list) {
  return std::make_shared<const std::vector<UpstreamPtr>>(std::move(list));
}

// Owns what a RouteRequest borrows.
struct RequestData {
  core::TargetAddr target;
  std::string listener = "main";
  core::ProtocolId protocol = core::ProtocolId::Socks5;
  // Left empty by to_host. With no client set, the source CIDR and source port leaves never match.
  std::optional<ClientAddress> client;
  core::ClientIdentity identity;
  RouteTransport transport = RouteTransport::Tcp;

  // RouteRequest only borrows these fields, so this RequestData must outlive the returned request.
  // Callers keep the data in a named local first and call request() on it.
  RouteRequest request() const {
    return RouteRequest{target, listener, protocol, client, identity, transport};
  }
};

// Sets only the target and leaves every other field at its default: listener "main", SOCKS5, no
// client, an anonymous identity and TCP. The call to value() expects valid "host:port" text.
inline RequestData to_host(const std::string& host_port) {
  auto target = core::TargetAddr::from_str(host_port);
  return RequestData{target.value()};
}

}  // namespace wayvane::routing::testing
