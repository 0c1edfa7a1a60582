// The reverse-tunnel client: keeps one control connection to a reverse-tunnel
// server. Each session connects, authenticates ("user:password\n" when both
// are set, then one answer byte: 0x00 rejected, anything else accepted),
// asks its resolver for a target, connects to it and relays the control
// connection to it until the relay ends; then the next session starts at
// once. Failed sessions are retried after a delay that doubles up to its
// maximum.
#pragma once

#include <expected>
#include <memory>

#include "wayvane/base/cancel.h"
#include "wayvane/base/sync.h"
#include "wayvane/protocol/reverse/types.h"

namespace wayvane::protocol::reverse {

class ReverseClient {
 public:
  // Builds the default resolver from the default target; no I/O.
  explicit ReverseClient(ReverseClientConfig config);

  void set_metrics(std::shared_ptr<ReverseMetrics> metrics);
  void set_resolver(std::shared_ptr<const TargetResolver> resolver);
  base::CancellationToken cancel_token() const { return token_; }
  const ReverseClientConfig& config() const { return *config_; }

  // Runs sessions until the token is cancelled, then pauses 50 ms, counts a
  // drain, logs "reverse client shut down" and returns. Notices the token
  // between sessions and during the reconnect pause; a caller that must
  // stop at once cancels the awaiting operation too, which aborts the
  // session in progress and ends `run` the same way: a session ended so
  // counts no failure. The client object may be dropped while `run` runs.
  // Run it on a strand (base::serial_executor), like one connection's
  // tasks.
  base::Task<void> run() const;

  // One session; success once its relay has ended, for whatever reason.
  base::Task<std::expected<void, ProtocolError>> run_session() const;

 private:
  std::shared_ptr<const ReverseClientConfig> config_;
  base::CancellationToken token_;
  std::shared_ptr<ReverseMetrics> metrics_;
  std::shared_ptr<const TargetResolver> resolver_;
};

}  // namespace wayvane::protocol::reverse
