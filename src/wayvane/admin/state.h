// What every admin request reads: the configuration view the runtime hands
// out per request (`AdminSnapshotProvider`, `AdminSnapshot`) and the live
// handles shared by all requests (`AdminState`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wayvane/config/compile.h"
#include "wayvane/metrics/registry.h"
#include "wayvane/routing/router.h"

namespace wayvane::admin {

class ReverseRegistry;

// The admin view of one configured listener.
struct ListenerInfo {
  std::string name;
  std::string bind;  // the configured bind text, as written
  // The bound address ("[::1]:80" for IPv6); empty for Unix listeners and
  // before binding. Kept for callers of the provider; no document shows it.
  std::string local_addr;
  std::vector<std::string> protocols;
  bool udp_enabled = false;
  std::optional<std::string> mode;  // "standard", "transparent" or "unix"
  // Transparent listeners only.
  std::optional<std::string> capability_status;
  std::optional<bool> original_dst_support;
  // Unix-socket listeners only.
  std::optional<std::string> unix_socket_path;
  std::optional<bool> unix_socket_unlink_existing;
};

// The configuration in force when it was taken; self-contained, owned by
// the request that asked for it.
struct AdminSnapshot {
  std::vector<config::StaticRoute> static_routes;  // configuration order
  std::vector<ListenerInfo> listeners;             // configuration order
  std::optional<config::PacConfig> pac;
  std::shared_ptr<const routing::Router> router;  // never null
  std::uint64_t generation = 0;
};

// Supplies the configuration view. Called from any admin request, possibly
// from several at once; it must not block for long and cannot fail.
class AdminSnapshotProvider {
 public:
  virtual ~AdminSnapshotProvider() = default;
  virtual AdminSnapshot snapshot() const = 0;
};

// Live UDP associations per listener, as the UDP relay counts them. Safe
// for concurrent use; each call reads the relay's registry on its own.
class UdpAssociationCounter {
 public:
  virtual ~UdpAssociationCounter() = default;
  virtual std::size_t active_count_for_listener(std::string_view listener) const = 0;
};

// The handles every admin request reads. Copies share every object, so all
// requests see the same live values.
struct AdminState {
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<metrics::MetricsRegistry> metrics;      // never null
  std::shared_ptr<const std::atomic<bool>> ready;         // never null
  std::shared_ptr<const AdminSnapshotProvider> provider;  // never null
  // Absent: every listener counts 0.
  std::shared_ptr<const UdpAssociationCounter> udp_associations;
  std::shared_ptr<const ReverseRegistry> reverse;  // never null
  // Absent reads as 0.
  std::shared_ptr<const std::atomic<std::uint64_t>> active_connections;
  // The `admin.metrics` flag, fixed when the endpoint starts.
  bool metrics_enabled = true;

  AdminSnapshot snapshot() const { return provider->snapshot(); }
};

}  // namespace wayvane::admin
