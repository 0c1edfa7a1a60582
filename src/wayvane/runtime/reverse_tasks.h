// The reverse-tunnel servers and clients of a service: built from the
// start-up snapshot, each run in a background task that ends on the
// service's shutdown token, and the resolver through which every client asks
// the service's routing rules whether its target may be used.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wayvane/base/cancel.h"
#include "wayvane/base/sync.h"
#include "wayvane/config/compile.h"
#include "wayvane/protocol/reverse/types.h"
#include "wayvane/routing/service.h"

namespace wayvane::runtime {

struct RuntimeState;

// Puts the client's default target through the routing rules as a policy
// check: a rejection refuses the session ("route rejected: {reason}"), any
// other decision gives the default target unchanged (the client connects
// to it itself). The host is always routed as a domain name, also when it
// is an IP literal.
class RouteEngineTargetResolver final : public protocol::reverse::TargetResolver {
 public:
  RouteEngineTargetResolver(protocol::reverse::Endpoint server, std::string host,
                            std::uint16_t port,
                            std::shared_ptr<routing::SharedRoutingService> routing,
                            std::shared_ptr<const std::string> client_id);
  std::expected<protocol::reverse::TargetResolution, std::string> resolve() const override;

 private:
  protocol::reverse::Endpoint server_;
  core::TargetAddr target_;
  std::shared_ptr<routing::SharedRoutingService> routing_;
  std::shared_ptr<const std::string> client_id_;
};

struct ReverseTaskContext {
  std::shared_ptr<RuntimeState> state;
  base::Executor executor;
  base::CancellationToken shutdown_token;
  base::TaskTracker background_tasks;
  // Bounds each control handshake on both ends.
  std::chrono::nanoseconds handshake_timeout{};
  // A stop cancels these in this order: the clients stop parking control
  // connections first, then the servers close theirs, so that a server of
  // the same service ends sessions only of clients that already stop (no
  // failure counted or logged). A client also ends on `shutdown_token`.
  base::CancellationToken clients_stop_token;
  base::CancellationToken servers_token;
};

// One task per server whose settings validate (the others are logged and
// skipped); each started server is recorded in the state's reverse-server
// list before its task is spawned.
void start_reverse_servers(const std::vector<config::CompiledReverseServerConfig>& servers,
                           const ReverseTaskContext& ctx);
// max(parallel_connections, 1) clients per entry, one task each.
void start_reverse_clients(const std::vector<config::CompiledReverseClientConfig>& clients,
                           const ReverseTaskContext& ctx);

}  // namespace wayvane::runtime
