// The JSON documents of the admin views: compact, keys in ascending byte
// order, built anew from fresh values for every request.
#pragma once

#include <string>

#include "wayvane/admin/state.h"

namespace wayvane::admin {

// "/-/status": listeners with their modes, generation, uptime, version.
std::string status_document(const AdminState& state, const AdminSnapshot& snapshot);
// "/-/config": counts and flags of the configuration in force.
std::string config_document(const AdminState& state, const AdminSnapshot& snapshot);
// "/-/routes": the default action and every rule in the order tried.
std::string routes_document(const AdminSnapshot& snapshot);
// "/-/upstreams": one entry per group (in no defined order) with its
// members' live state. Throws nlohmann's exception when a text is not UTF-8.
std::string upstreams_document(const AdminSnapshot& snapshot);
// "/-/udp": live associations per listener and the totals of the last
// metrics rendering.
std::string udp_document(const AdminState& state, const AdminSnapshot& snapshot);
// "/-/reverse": the registered reverse-tunnel servers and their counters.
std::string reverse_document(const AdminState& state);

}  // namespace wayvane::admin
