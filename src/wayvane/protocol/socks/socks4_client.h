// Client side of SOCKS4/4a: a domain target always uses the 4a form; IPv6
// targets are refused before anything is written.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "wayvane/base/io.h"
#include "wayvane/core/types.h"
#include "wayvane/protocol/socks/error.h"

namespace wayvane::protocol::socks {

base::Task<std::expected<void, Socks4Error>> socks4_connect(
    base::AsyncStream& stream, const core::TargetAddr& target,
    std::optional<std::string_view> user_id);

}  // namespace wayvane::protocol::socks
