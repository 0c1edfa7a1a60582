// The single entry of the connection server: one accepted client stream in,
// one session report out.
#pragma once

#include <memory>

#include "wayvane/base/events.h"
#include "wayvane/base/io.h"
#include "wayvane/server/execute.h"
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

// serve_connection for a caller that keeps `config` alive until the task has
// ended (one configuration may serve many connections: the client's address
// is `peer`, and config.peer_addr is not read), with the report handed back
// on the heap. No frame then holds a copy of the configuration or a place
// for the report while the session runs, which is what every idle tunnel of
// a service would otherwise pay for.
//
// With `hand_over`, a tunnel between two plain TCP sockets ends the task
// before its relay: the open tunnel is moved into *hand_over and the task
// returns null, having counted nothing of the session's end. The caller then
// relays it (core::start_relay) and ends the session with
// finish_handed_over once the relay has ended, or drops it, recording
// nothing further, when the relay was stopped. No frame of the session then
// stays alive while the tunnel relays.
//
// `stop` is the calling task's own (see base::TaskStop): the handshake
// timeout is then that task's deadline rather than a task of its own.
base::Task<std::unique_ptr<SessionReport>> serve_connection_boxed(base::StreamPtr stream,
                                                                  const ConnectionConfig& config,
                                                                  PeerAddr peer,
                                                                  const base::Span* span = nullptr,
                                                                  OpenTunnel* hand_over = nullptr,
                                                                  base::TaskStop* stop = nullptr);

// The end of a handed-over tunnel's session after its relay ended on its
// own: what serve_connection_boxed does after a relay (the relay's debug
// event, the lease released, the session counted, "connection completed").
std::unique_ptr<SessionReport> finish_handed_over(OpenTunnel& tunnel,
                                                  const core::RelayResult& result,
                                                  const ConnectionConfig& config,
                                                  const base::Span* span);

}  // namespace wayvane::server
