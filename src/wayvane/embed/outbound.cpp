/*
 * Opens single outbound TCP streams through the first configured upstream's proxy chain, or
 * directly, and runs that async work on the caller's own thread. from_toml and
 * validate_outbound_config run the same checks in load_outbound. from_tessal_uri either makes a
 * direct connector or translates the URI to TOML and passes it to from_toml. connect_tcp runs on
 * any runtime, while CallerRuntime drives tasks on its io_context only while a caller blocks in
 * drive. Its read_some and write_some call recv/send and poll directly on plain sockets and send
 * every other stream through that context.
 */
#include "wayvane/embed/outbound.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "wayvane/base/net.h"
#include "wayvane/base/runtime.h"
#include "wayvane/config/compile.h"
#include "wayvane/core/chain.h"
#include "wayvane/core/connector.h"
#include "wayvane/embed/config.h"
#include "wayvane/server/execute.h"
#include "wayvane/tessal_compat/translate.h"
#include "wayvane/tessal_compat/uri.h"

namespace wayvane::embed {

namespace {

using tcp = boost::asio::ip::tcp;

base::IoError interrupted() { return base::IoError::of_kind(base::IoError::Kind::Interrupted); }

// Changes only the wording of load_outbound's errors, not which configurations pass.
enum class Purpose : std::uint8_t { Connector, Validation };

// The loading steps shared by from_toml and validate_outbound_config; the
// two word a missing upstream or an empty chain differently.
std::expected<config::RuntimeConfig, WayvaneError> load_outbound(std::string_view text,
                                                                 Purpose purpose) {
  auto compiled = compile_toml_text(text, WayvaneError::Kind::Config);
  if (!compiled) return compiled;
  // Validation gives "no upstreams configured; cannot make outbound connections"; Connector gives
  // the bare "no upstreams configured".
  const char* suffix = purpose == Purpose::Validation ? "; cannot make outbound connections" : "";
  if (compiled->upstreams.empty()) {
    return std::unexpected(WayvaneError::config(fmt::format("no upstreams configured{}", suffix)));
  }
  // Only the first upstream is checked, because connect_tcp and validate_outbound_config use only
  // front(); later upstreams may have empty chains.
  if (compiled->upstreams.front().hops.hops.empty()) {
    return std::unexpected(WayvaneError::config(fmt::format("upstream chain is empty{}", suffix)));
  }
  return compiled;
}

// Direct connectors get an executor too, so executor_ is never null, though the direct path of
// connect_tcp never uses it.
std::shared_ptr<const core::ChainExecutor> make_executor() {
  return std::make_shared<const core::ChainExecutor>(
      server::build_chain_executor(nullptr, nullptr));
}

// The first hop's endpoint for the report: an IP literal as it is, a name
// through the system resolver (first answer); nothing when that fails.
base::Task<std::optional<tcp::endpoint>> resolve_endpoint_addr(std::string host,
                                                               std::uint16_t port) {
  // An IP literal needs no lookup, so this returns without suspending.
  if (auto ip = core::parse_ip_address(host)) co_return tcp::endpoint(*ip, port);
  auto resolved = co_await core::resolve_host(std::move(host), port);
  // A failed or empty lookup is not an error: peer_addr stays absent and the connect goes on.
  if (!resolved || resolved->empty()) co_return std::nullopt;
  co_return resolved->front();
}

// Waits until `fd` is ready for `events` (or has an error or hang-up to
// report, which the next system call returns). A signal does not end the
// wait by itself; a sliced `interrupt` is asked every slice, and on EINTR;
// the request of the CancelSignal it watches ends the wait at once.
base::IoResult<void> wait_ready(int fd, short events, const Interrupt& interrupt) {
  // poll takes milliseconds; -1 blocks with no timeout, so an unsliced interrupt is only asked
  // after a signal or when the cancel fd becomes readable.
  const int slice = interrupt.sliced() ? static_cast<int>(kInterruptCheckInterval.count()) : -1;
  const CancelSignal* cancel = interrupt.cancel();
  for (;;) {
    // With no CancelSignal, poll is given a count of 1, so the second entry's -1 fd is never
    // looked at.
    pollfd entries[2] = {{fd, events, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    const int ready = ::poll(entries, cancel ? 2 : 1, slice);
    // Success depends only on the socket's revents, which POLLERR or POLLHUP also set without
    // being asked for; a readable cancel fd alone falls through to the interrupt question.
    if (ready > 0 && entries[0].revents != 0) return {};
    // A timeout slice (ready == 0) and EINTR both fall through to the interrupt check, then the
    // loop polls again.
    if (ready < 0 && errno != EINTR) return std::unexpected(base::IoError::from_os(errno));
    // An inactive interrupt never ends the wait; only the socket becoming ready or an OS error
    // does.
    if (interrupt.active() && interrupt.requested()) return std::unexpected(interrupted());
  }
}

// The system call `io` (recv or send) until it does not ask to wait.
template <class Io>
base::IoResult<std::size_t> plain_io(int fd, short events, const Interrupt& interrupt, Io io) {
  for (;;) {
    const ssize_t done = io();
    // A recv result of 0 (peer closed) is returned as 0, not as an error.
    if (done >= 0) return static_cast<std::size_t>(done);
    // Would-block means wait for readiness and retry the same call; EINTR retries at once without
    // polling.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = wait_ready(fd, events, interrupt); !ready)
        return std::unexpected(ready.error());
    } else if (errno != EINTR) {
      return std::unexpected(base::IoError::from_os(errno));
    }
  }
}

// One operation of a stream that is not a plain socket, on the io_context.
base::IoResult<std::size_t> wrapped_io(CallerRuntime& runtime,
                                       base::Task<base::IoResult<std::size_t>> operation,
                                       const Interrupt& interrupt) {
  // block_on gives nothing only when the interrupt stopped the task, which becomes Interrupted;
  // otherwise the stream's own result, success or error, passes through.
  auto done = runtime.block_on(std::move(operation), interrupt);
  if (!done) return std::unexpected(interrupted());
  return std::move(*done);
}

}  // namespace

std::expected<OutboundConnector, WayvaneError> OutboundConnector::from_toml(std::string_view text) {
  auto compiled = load_outbound(text, Purpose::Connector);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  // The compiled configuration is shared, so copies of the connector refer to one immutable
  // RuntimeConfig.
  return OutboundConnector(std::make_shared<const config::RuntimeConfig>(std::move(*compiled)),
                           make_executor());
}

std::expected<OutboundConnector, WayvaneError> OutboundConnector::from_tessal_uri(
    std::string_view uri) {
  auto parsed = tessal_compat::parse_tessal_uri(uri);
  if (!parsed) return std::unexpected(WayvaneError::config(parsed.error().to_string()));
  // A null configuration is what marks a connector as direct.
  if (parsed->scheme == "direct") return OutboundConnector(nullptr, make_executor());
  // The one parsed URI becomes a one-hop remote chain, and the TOML it translates to goes back
  // through from_toml so the same checks apply.
  const std::vector<tessal_compat::TessalChain> remotes{
      tessal_compat::TessalChain{{std::move(*parsed)}}};
  auto translated = tessal_compat::translate_from_uris({}, remotes, {});
  if (!translated) return std::unexpected(WayvaneError::config(translated.error().to_string()));
  return from_toml(translated->toml);
}

std::expected<std::size_t, WayvaneError> OutboundConnector::validate_outbound_config(
    std::string_view text) {
  auto compiled = load_outbound(text, Purpose::Validation);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  // At least 1, since load_outbound refused an empty first chain.
  return compiled->upstreams.front().hops.hops.size();
}

std::size_t OutboundConnector::upstream_count() const {
  return runtime_config_ ? runtime_config_->upstreams.size() : 0;
}

base::Task<std::expected<OutboundConnection, WayvaneError>> OutboundConnector::connect_tcp(
    std::string host, std::uint16_t port) const {
  // Built once before branching, so direct and chained connects classify host the same way (IP
  // literal or domain).
  const core::TargetAddr target = core::endpoint_to_target_addr(host, port);
  if (!runtime_config_) {
    const core::DirectConnector direct;
    // The direct path leaves info at its defaults: no peer_addr and hop_count 0.
    auto stream = co_await direct.connect(target);
    if (!stream) co_return std::unexpected(WayvaneError::runtime(stream.error().to_string()));
    co_return OutboundConnection{std::move(*stream), OutboundInfo{}};
  }
  const uri::ProxyChainSpec& chain = runtime_config_->upstreams.front().hops;
  const uri::ProxyHopSpec& first = chain.hops.front();
  OutboundInfo info;
  // This lookup finishes before the chain starts and is separate from it, so a slow lookup delays
  // the connect.
  info.peer_addr = co_await resolve_endpoint_addr(first.host, first.port);
  info.hop_count = chain.hops.size();
  const core::ChainSettings settings = runtime_config_->upstreams.front().chain_settings();
  auto stream = co_await executor_->execute(chain.hops, target, settings);
  if (!stream) co_return std::unexpected(WayvaneError::runtime(stream.error().to_string()));
  co_return OutboundConnection{std::move(*stream), std::move(info)};
}

base::Task<std::expected<OutboundConnection, WayvaneError>> OutboundConnector::connect_tcp_timeout(
    std::string host, std::uint16_t port, std::chrono::nanoseconds limit) const {
  // An empty outcome means the limit elapsed; the connect's own errors pass through unchanged.
  auto outcome = co_await base::with_timeout(limit, connect_tcp(std::move(host), port));
  if (!outcome) co_return std::unexpected(WayvaneError::runtime("connection timed out"));
  co_return std::move(*outcome);
}

std::expected<std::shared_ptr<CallerRuntime>, std::string> CallerRuntime::create() {
  try {
    // Building the io_context may throw std::system_error; any other exception propagates.
    return std::make_shared<CallerRuntime>();
  } catch (const std::system_error& error) {
    return std::unexpected(error.code().message());
  }
}

bool CallerRuntime::drive(base::Task<void> task, const Interrupt& interrupt) {
  std::exception_ptr failure;
  bool done = false;
  if (!interrupt.active()) {
    // The handler captures locals by reference; they stay alive because the loop below only exits
    // after the handler has set done.
    boost::asio::co_spawn(context_, std::move(task), [&](std::exception_ptr error) {
      failure = error;
      done = true;
    });
    while (!done) context_.run_one();
    if (failure) std::rethrow_exception(failure);
    return true;
  }
  // The task ends by itself or is cancelled through `stop`; either way the
  // loop runs until it has ended. The interrupt is asked at least every
  // slice: completions that keep coming do not put the question off. A
  // CancelSignal's request posts a wake-up, so it is seen at once.
  const base::CancellationToken stop;
  bool ended = false;
  boost::asio::co_spawn(context_, base::until_cancelled(stop, std::move(task)),
                        [&](std::exception_ptr error, std::optional<std::monostate> outcome) {
                          failure = error;
                          // An empty outcome means until_cancelled stopped the task through stop,
                          // so drive returns false.
                          ended = outcome.has_value();
                          done = true;
                        });
  CancelSignal::Waker waker;
  if (const CancelSignal* cancel = interrupt.cancel()) {
    // The empty posted handler only makes run_one_until return, so a request is seen before the
    // slice ends; the waker keeps the registration while this call runs.
    waker = cancel->on_request([this] { boost::asio::post(context_, [] {}); });
  }
  auto next_question = std::chrono::steady_clock::now() + kInterruptCheckInterval;
  while (!done) {
    // Once stop is cancelled the interrupt is not asked again; the loop only runs handlers until
    // the task has unwound.
    if (stop.is_cancelled()) {
      context_.run_one();
      continue;
    }
    // Returns after one handler or at next_question, whichever comes first.
    context_.run_one_until(next_question);
    if (done) break;
    // Asked after every wake-up, unlike the sliced question below.
    if (interrupt.cancelled()) {
      stop.cancel();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // An early wake-up leaves next_question where it is, so a steady run of completions cannot
    // postpone the sliced question.
    if (now < next_question) continue;
    if (interrupt.sliced() && interrupt.requested()) stop.cancel();
    next_question = now + kInterruptCheckInterval;
  }
  if (failure) std::rethrow_exception(failure);
  // True also when stop was cancelled but the task had already produced its value in the same
  // turn.
  return ended;
}

base::IoResult<std::size_t> CallerRuntime::read_some(base::AsyncStream& stream,
                                                     std::span<std::uint8_t> buf,
                                                     const Interrupt& interrupt) {
  base::TcpStream* plain = stream.as_plain_tcp();
  // Streams with no plain TCP socket underneath go through the io_context.
  if (plain == nullptr) return wrapped_io(*this, stream.read_some(buf), interrupt);
  if (buf.empty()) return 0;  // as the socket stream answers an empty read
  const int fd = plain->socket().native_handle();
  // Each retry after a wait sends the same full-size recv; nothing is consumed by a failed
  // attempt.
  return plain_io(fd, POLLIN, interrupt, [&] { return ::recv(fd, buf.data(), buf.size(), 0); });
}

base::IoResult<std::size_t> CallerRuntime::write_some(base::AsyncStream& stream,
                                                      std::span<const std::uint8_t> buf,
                                                      const Interrupt& interrupt) {
  base::TcpStream* plain = stream.as_plain_tcp();
  if (plain == nullptr) return wrapped_io(*this, stream.write_some(buf), interrupt);
  if (buf.empty()) return 0;
  const int fd = plain->socket().native_handle();
  // MSG_NOSIGNAL makes a send on a socket closed by its peer fail with EPIPE instead of raising
  // SIGPIPE.
  return plain_io(fd, POLLOUT, interrupt,
                  [&] { return ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL); });
}

}  // namespace wayvane::embed
