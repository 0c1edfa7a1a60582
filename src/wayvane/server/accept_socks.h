// The SOCKS accept handshakes, run by the accept stage on a stream that
// replays the version byte it already read.
#pragma once

#include <expected>

#include "wayvane/base/io.h"
#include "wayvane/server/session.h"

namespace wayvane::server {

// SOCKS5 with strict method choice and RFC 1929 authentication; BIND is
// refused on the spot with REP 7. The CONNECT and UDP ASSOCIATE replies are
// left to the execution stages.
base::Task<std::expected<AcceptedSession, AcceptError>> accept_socks5(
    base::StreamPtr stream, const InboundAuthentication& auth);

// SOCKS4/4a, never authenticated; nothing is written here.
base::Task<std::expected<AcceptedSession, AcceptError>> accept_socks4(base::StreamPtr stream);

}  // namespace wayvane::server
