// The runtime's side of the admin endpoint: the snapshot provider that
// describes the configuration in force, and the start of the endpoint
// during start-up.
#pragma once

#include <expected>
#include <memory>

#include "wayvane/admin/state.h"
#include "wayvane/base/cancel.h"
#include "wayvane/base/sync.h"
#include "wayvane/config/compile.h"
#include "wayvane/runtime/error.h"

namespace wayvane::runtime {

struct RuntimeState;

// Builds every admin view from the current snapshot and the recorded
// listener addresses, so the view follows reloads from the next request on.
// Transparent listeners are probed on every call.
class RuntimeAdminListenerInfos final : public admin::AdminSnapshotProvider {
 public:
  explicit RuntimeAdminListenerInfos(std::shared_ptr<const RuntimeState> state)
      : state_(std::move(state)) {}
  admin::AdminSnapshot snapshot() const override;

 private:
  std::shared_ptr<const RuntimeState> state_;
};

// The handles the admin requests of `state`'s service share.
admin::AdminState admin_state(const std::shared_ptr<RuntimeState>& state,
                              std::shared_ptr<const admin::AdminSnapshotProvider> provider,
                              bool metrics_enabled);

// Binds the admin endpoint on `config.bind` ("admin bind error on {}: {}"
// when that fails), records its address in `state` and spawns the admin
// task on `tasks`; the task serves until `token` is cancelled and logs an
// accept failure at ERROR.
std::expected<void, RuntimeError> start_admin_endpoint(const base::Executor& ex,
                                                       const std::shared_ptr<RuntimeState>& state,
                                                       const config::AdminConfig& config,
                                                       base::CancellationToken token,
                                                       const base::TaskTracker& tasks);

}  // namespace wayvane::runtime
