// The single entry of the connection server: one accepted client stream in,
// one session report out.
#pragma once

#include "wayvane/base/events.h"
#include "wayvane/base/io.h"
#include "wayvane/server/session.h"

namespace wayvane::server {

// Serves one client connection: counts the session's start, runs the accept
// stage under the handshake timeout, carries an accepted session through
// route execution, counts the finished session (every session, exactly
// once) and, for sessions that passed the accept stage, emits the INFO event
// "connection completed". Never fails: the report says how the session
// ended. Abandoning the call (cancellation) closes every stream it holds and
// records nothing further. `span`, when given, is the caller's connection
// span: the session's events are emitted in it; it must outlive the call.
base::Task<SessionReport> serve_connection(base::StreamPtr stream, ConnectionConfig config,
                                           const base::Span* span = nullptr);

}  // namespace wayvane::server
