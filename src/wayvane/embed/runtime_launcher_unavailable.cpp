// The launcher of a build without the service runtime: every start fails
// with a start-up error saying so.
#include "wayvane/embed/runtime_port.h"

namespace wayvane::embed {

SupervisorLauncher runtime_supervisor_launcher() {
  return [](const std::string&) -> std::expected<std::unique_ptr<StartedSupervisor>, std::string> {
    return std::unexpected(std::string("service runtime not available in this build"));
  };
}

}  // namespace wayvane::embed
