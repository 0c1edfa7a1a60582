// Joins two byte streams: client to upstream and upstream to client, in two
// independent directions, until both have ended.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "wayvane/base/io.h"
#include "wayvane/base/sync.h"

namespace wayvane::core {

enum class TerminationReason : std::uint8_t {
  ClientClosed = 0,  // client-to-upstream failed, the other direction ended normally
  ServerClosed = 1,  // upstream-to-client failed, the other direction ended normally
  BothClosed = 2,    // both directions ended normally
  Error = 3,         // both directions failed
  Cancelled = 4,     // never produced by relay(); for callers that stop a relay themselves
};

std::string_view debug_name(TerminationReason reason);

struct RelayResult {
  std::uint64_t bytes_upstream = 0;    // client to upstream
  std::uint64_t bytes_downstream = 0;  // upstream to client
  TerminationReason reason = TerminationReason::BothClosed;
};

// Relays until both directions end; never fails (failures show in the reason
// and counts: a failed direction counts 0 bytes). A direction that ends
// normally half-closes the side it wrote to; one that fails shuts down that
// side's write half too, so the peer sees end of stream instead of waiting on
// a dead connection. Both directions run on the caller's executor, which
// must run one handler at a time (a connection's strand, see
// base::serial_executor): they share the relay's state. When the
// caller abandons the relay (cancels or destroys it before it returned) both
// are stopped and the streams closed, and the relay throws operation_aborted.
// That is deliberate: a relay is abandoned only when the service gives up on
// the connection (its drain time ran out at stop), and directions copying on
// after that would keep sockets, buffers and the runtime's threads busy for
// a connection the service has already reported as ended.
//
// When no splice pipe can be made (no descriptors left), a direction keeps
// copying through its buffers instead; nothing is lost.
//
// Between two plain TCP sockets both directions are driven by completion
// handlers (no task each): an idle direction holds only a 128-byte read
// buffer; a longer message borrows an 8 KiB buffer from the per-thread pool
// while it is written, and a stream moves with splice(2) through a pipe held
// only while data flows. Other streams are copied by one task per direction
// through an 8 KiB pooled buffer (64 KiB when either stream prefers larger
// calls; up to 1 MiB, while the process has such buffers to lend, when it
// prefers more, as the Shadowsocks stream does), which a direction reading a
// plain socket takes only once the socket is readable. A plain socket copied
// into a stream that can_write_from (the Shadowsocks stream) is read by that
// stream into its own buffer, so that direction holds none of the relay's.
base::Task<RelayResult> relay(base::StreamPtr client, base::StreamPtr upstream);

// Whether start_relay can take these streams: both are plain TCP sockets
// (and splice(2) may be used).
bool relays_on_handlers(base::AsyncStream& client, base::AsyncStream& upstream);

// Hears how a relay started by start_relay ended: once, on the relay's
// executor, after both streams are closed.
class RelayEnd {
 public:
  virtual ~RelayEnd() = default;
  // `stopped`: the relay was stopped before both directions ended (what
  // relay() reports by throwing operation_aborted).
  virtual void relayed(const RelayResult& result, bool stopped) = 0;
};

// A relay started by start_relay. stop() may be called from any thread; it
// does nothing once the relay has ended.
class DetachedRelay {
 public:
  virtual void stop() = 0;

 protected:
  ~DetachedRelay() = default;
};

// The same relay as relay() between two plain sockets, for a caller that
// does not wait for it: no task and no frame stay alive beside it. The relay
// owns the streams and `end`; it runs on `ex` (one handler at a time) until
// both directions end or it is stopped, then calls `end`. When the runtime
// goes away first, its pending operations take the relay, `end` (never
// called) and the streams with them. Precondition:
// relays_on_handlers(*client, *upstream).
std::weak_ptr<DetachedRelay> start_relay(base::StreamPtr client, base::StreamPtr upstream,
                                         base::Executor ex, std::unique_ptr<RelayEnd> end);

}  // namespace wayvane::core
