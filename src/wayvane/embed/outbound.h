// Outbound connections without a service: single TCP byte streams to targets
// the caller names, opened through the first configured upstream's chain (or
// directly, for a connector made from a "direct" tessal URI). No listener,
// routing rule, health state or metric is involved; the only time limit of a
// connect is the one its caller passes.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wayvane/base/io.h"
#include "wayvane/embed/error.h"
#include "wayvane/embed/interrupt.h"

namespace wayvane::config {
struct RuntimeConfig;
}
namespace wayvane::core {
class ChainExecutor;
}

namespace wayvane::embed {

// What a connect reports beside the opened stream.
struct OutboundInfo {
  // The first hop's endpoint as resolved at the start of the connect; absent
  // for a direct connect and when the hop's name did not resolve. The chain
  // resolves the name again to connect, so the two may differ.
  std::optional<boost::asio::ip::tcp::endpoint> peer_addr;
  // No connect fills it.
  std::optional<boost::asio::ip::tcp::endpoint> local_addr;
  // Hops of the chain used; 0 for a direct connect.
  std::size_t hop_count = 0;
};

struct OutboundConnection {
  base::StreamPtr stream;
  OutboundInfo info;
};

// Immutable after construction and shared by any number of concurrent
// connects. Building errors are the Config case, connect errors the Runtime
// case. A returned stream does not refer to the connector.
class OutboundConnector {
 public:
  // Reads, checks the version of, validates and compiles `text`; refuses a
  // configuration without upstreams ("no upstreams configured") or whose
  // first upstream has no hops ("upstream chain is empty"). No I/O.
  static std::expected<OutboundConnector, WayvaneError> from_toml(std::string_view text);
  // One tessal URI (not a chain). Scheme "direct": a direct connector, the
  // rest of the URI ignored. Otherwise the URI is translated and loaded as
  // by from_toml; the translation's warnings are dropped.
  static std::expected<OutboundConnector, WayvaneError> from_tessal_uri(std::string_view uri);
  // The checks of from_toml; the hop count of the first upstream's chain.
  static std::expected<std::size_t, WayvaneError> validate_outbound_config(std::string_view text);

  // Compiled upstreams; 0 for a direct connector.
  std::size_t upstream_count() const;
  bool is_direct() const { return runtime_config_ == nullptr; }

  // Opens a stream to host:port (an IPv4 or unbracketed IPv6 literal is an
  // IP target, any other text a domain name that the last hop receives
  // unresolved). No time limit, no retry, no fallback to a later upstream;
  // a failed connect closes whatever it opened. The connector must outlive
  // the returned task.
  base::Task<std::expected<OutboundConnection, WayvaneError>> connect_tcp(std::string host,
                                                                          std::uint16_t port) const;
  // connect_tcp bounded by `limit` ("connection timed out"). A limit beyond
  // the clock's range is no limit.
  base::Task<std::expected<OutboundConnection, WayvaneError>> connect_tcp_timeout(
      std::string host, std::uint16_t port, std::chrono::nanoseconds limit) const;

 private:
  OutboundConnector(std::shared_ptr<const config::RuntimeConfig> runtime_config,
                    std::shared_ptr<const core::ChainExecutor> executor)
      : runtime_config_(std::move(runtime_config)), executor_(std::move(executor)) {}

  std::shared_ptr<const config::RuntimeConfig> runtime_config_;  // null: direct
  std::shared_ptr<const core::ChainExecutor> executor_;
};

// A single-threaded asynchronous runtime that runs only while its caller
// drives an operation on it: no thread of its own, nothing runs between
// operations. One caller at a time (callers serialise externally). Name
// lookups go to the process-wide blocking pool, whose results come back
// through this runtime's queue.
class CallerRuntime {
 public:
  // The operating system's error text when the runtime cannot be built.
  static std::expected<std::shared_ptr<CallerRuntime>, std::string> create();

  CallerRuntime() : context_(1), keep_(context_.get_executor()) {}
  CallerRuntime(const CallerRuntime&) = delete;
  CallerRuntime& operator=(const CallerRuntime&) = delete;

  // Runs `task` to completion on the calling thread; rethrows what it threw.
  template <class T>
  T block_on(base::Task<T> task) {
    std::optional<T> result;
    drive(store(std::move(task), result), Interrupt());
    return std::move(*result);
  }

  // block_on, interruptible: nothing when `interrupt` asked to stop before
  // the task ended. The task is then cancelled (what it opened is closed)
  // and has ended when this returns; a task that ended in the same moment
  // gives its value.
  template <class T>
  std::optional<T> block_on(base::Task<T> task, const Interrupt& interrupt) {
    std::optional<T> result;
    if (!drive(store(std::move(task), result), interrupt)) return std::nullopt;
    return result;
  }

  // One read_some or write_some of `stream`, driven on the calling thread.
  // A plain TCP socket is read or written with the system call itself and
  // waited for with poll(2), as a blocking socket would be: between
  // operations nothing is in flight on this runtime, so the reactor has
  // nothing to add but system calls and coroutine frames. Any other stream
  // runs on the io_context.
  //
  // When `interrupt` asks to stop, the result is the Interrupted error. On a
  // plain socket nothing was read or written then. Any other stream's
  // operation was cancelled midway: what its protocol layer had half read or
  // half written is unknown, so the stream should not be used again.
  base::IoResult<std::size_t> read_some(base::AsyncStream& stream, std::span<std::uint8_t> buf,
                                        const Interrupt& interrupt = {});
  base::IoResult<std::size_t> write_some(base::AsyncStream& stream,
                                         std::span<const std::uint8_t> buf,
                                         const Interrupt& interrupt = {});

 private:
  template <class T>
  static base::Task<void> store(base::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  // Runs the context until `task` has ended; when `interrupt` asks to stop
  // first, the task is cancelled and run to its end, and false is returned
  // (what the task left behind then is no result).
  bool drive(base::Task<void> task, const Interrupt& interrupt);

  boost::asio::io_context context_;
  // The context never runs out of work, so it never stops itself between
  // operations: each operation's loop ends when its task has ended.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_;
};

}  // namespace wayvane::embed
