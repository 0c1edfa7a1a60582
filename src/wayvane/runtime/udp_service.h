// The runtime's UDP ASSOCIATE service: admits an association in the
// service's registry, binds its relay socket, chooses the address the client
// is told to send to and starts the association's relay task.
#pragma once

#include <expected>
#include <memory>

#include "wayvane/admin/state.h"
#include "wayvane/base/sync.h"
#include "wayvane/config/compile.h"
#include "wayvane/runtime/error.h"
#include "wayvane/server/session.h"
#include "wayvane/udp/registry.h"

namespace wayvane::runtime {

struct RuntimeState;

// The registry's limits: the service-wide limit from the first listener with
// UDP settings (`config::udp_limit_listener`; 1024 without one), the rest
// defaults. Each listener's own limit comes with its requests.
udp::UdpRelayLimits registry_limits(const std::vector<config::ListenerConfig>& listeners);

// The registry as the admin views count it.
std::shared_ptr<const admin::UdpAssociationCounter> association_counter(
    std::shared_ptr<const udp::UdpAssociationRegistry> registry);

// One per listener with UDP settings, shared by its connections.
std::shared_ptr<server::UdpService> make_udp_service(config::CompiledListenerUdpConfig settings,
                                                     std::shared_ptr<RuntimeState> state,
                                                     base::Executor executor);

// The standalone Shadowsocks UDP relays of the listeners in "shadowsocks_udp"
// mode, in order: each needs Shadowsocks settings with a known method and
// binds its UDP address (a failure ends start-up with that error, before any
// relay runs); then every relay runs on `tasks` until `shutdown`.
std::expected<void, RuntimeError> start_standalone_relays(
    const std::vector<const config::ListenerConfig*>& listeners,
    const std::shared_ptr<RuntimeState>& state, const base::Executor& executor,
    const base::TaskTracker& tasks, const base::CancellationToken& shutdown);

}  // namespace wayvane::runtime
