/*
 * Formats endpoints and converts between durations and millisecond settings, checks a server
 * configuration's external listener against its credentials and allowlist, and builds and prints
 * ProtocolError values, each factory filling only the field its kind's text reads. Credential
 * lines are split and redacted here without any check of their content. ReverseMetrics updates its
 * counters with relaxed atomics, while the last error and the per-state duration totals are each
 * guarded by their own mutex, so readers get consistent copies.
 */
#include "wayvane/protocol/reverse/types.h"

#include <fmt/format.h>

#include <limits>

#include "wayvane/base/text.h"
#include "wayvane/core/types.h"

namespace wayvane::protocol::reverse {

std::string endpoint_text(const Endpoint& endpoint) {
  // IPv6 gets brackets so the port's colon stands apart from the address's own colons, e.g.
  // "[::1]:80".
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", core::ip_to_string(endpoint.address()), endpoint.port());
  }
  return fmt::format("{}:{}", core::ip_to_string(endpoint.address()), endpoint.port());
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Zero or negative durations give 0; otherwise the division truncates, so 1.9999 ms yields 1.
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1000000u;
}

std::chrono::steady_clock::duration limit_of_ms(std::uint64_t ms) {
  using Duration = std::chrono::steady_clock::duration;
  // The clock's full range in whole milliseconds, the base of the saturation bound below.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
  // Kept a day below the maximum, so adding it to the current time fits.
  constexpr std::uint64_t kDayMs = 86400000;
  // Any setting at or above the bound, e.g. the largest 64-bit value, becomes the bound itself,
  // keeping the conversion and a later addition to now inside the clock's range.
  if (ms >= kMaxMs - kDayMs) return std::chrono::milliseconds(kMaxMs - kDayMs);
  return std::chrono::milliseconds(ms);
}

namespace {

// 127.0.0.0/8 or exactly ::1; an IPv4-mapped address is not loopback here.
bool is_loopback(const boost::asio::ip::address& ip) {
  // Only the first octet is tested, so every 127.x.y.z address counts.
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool present_and_non_empty(const std::optional<std::string>& text) {
  return text && !text->empty();
}

}  // namespace

std::expected<void, ProtocolError> ReverseServerConfig::validate() const {
  // With no external listener, or one on loopback, neither credentials nor an allowlist is
  // required.
  if (!external_bind || is_loopback(external_bind->address())) return {};
  const auto address = endpoint_text(*external_bind);
  // Stricter than auth_in_force: an empty username or password fails here even though it would
  // count as present there.
  if (!present_and_non_empty(auth_username) || !present_and_non_empty(auth_password)) {
    return std::unexpected(ProtocolError::invalid_configuration(
        fmt::format("reverse server external_bind={} is non-loopback but no authentication is "
                    "configured; set auth_username/auth_password or bind to loopback",
                    address)));
  }
  // Credentials are checked first, so a configuration lacking both reports only the credential
  // error.
  if (!allow_bind || allow_bind->empty()) {
    return std::unexpected(ProtocolError::invalid_configuration(
        fmt::format("reverse server external_bind={} is non-loopback but allow_bind is empty; "
                    "configure an explicit allowlist",
                    address)));
  }
  return {};
}

bool ReverseServerConfig::is_bind_allowed(const Endpoint& address) const {
  if (!allow_bind || allow_bind->empty()) return true;
  for (const auto& entry : *allow_bind) {
    const auto& a = entry.address();
    const auto& b = address.address();
    // Family and port must match before the address is compared, so an IPv4 entry never matches an
    // IPv4-mapped IPv6 address.
    if (a.is_v4() != b.is_v4() || entry.port() != address.port()) continue;
    // IPv6 compares the raw 16 bytes, which leaves the scope id out of the comparison.
    if (a.is_v4() ? a.to_v4() == b.to_v4() : a.to_v6().to_bytes() == b.to_v6().to_bytes()) {
      return true;
    }
  }
  return false;
}

std::string_view debug_name(ControlState state) {
  switch (state) {
    case ControlState::Disconnected:
      return "Disconnected";
    case ControlState::Connecting:
      return "Connecting";
    case ControlState::Authenticating:
      return "Authenticating";
    case ControlState::Ready:
      return "Ready";
    case ControlState::Draining:
      return "Draining";
    case ControlState::Closed:
      return "Closed";
  }
  // Reached only for a value outside the named enumerators.
  return "Closed";
}

ProtocolError ProtocolError::bind_not_allowed(Endpoint address) {
  ProtocolError e(Kind::BindNotAllowed);
  e.address_ = address;
  return e;
}

ProtocolError ProtocolError::invalid_configuration(std::string text) {
  ProtocolError e(Kind::InvalidConfiguration);
  e.text_ = std::move(text);
  return e;
}

ProtocolError ProtocolError::io(base::IoError error) {
  ProtocolError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

std::string ProtocolError::to_string() const {
  switch (kind_) {
    case Kind::AuthenticationFailed:
      return "authentication failed";
    case Kind::AuthenticationRequired:
      return "authentication required";
    case Kind::ConnectionClosed:
      return "connection closed";
    case Kind::BindNotAllowed:
      // address_ is set only by bind_not_allowed, the sole factory producing this kind, so the
      // dereference has a value.
      return fmt::format("bind address {} is not in the allow_bind allowlist",
                         endpoint_text(*address_));
    case Kind::InvalidConfiguration:
      return fmt::format("invalid configuration: {}", text_);
    case Kind::Io:
      return fmt::format("IO error: {}", io_->to_string());
  }
  return "connection closed";
}

std::pair<std::string_view, std::string_view> parse_auth_str(std::string_view text) {
  const auto colon = text.find(':');
  // "alice" gives ("alice", ""); the empty password view still points at the end of the text.
  if (colon == std::string_view::npos) return {text, text.substr(text.size())};
  // Only the first colon splits, so "a:b:c" gives user "a" and password "b:c".
  return {text.substr(0, colon), text.substr(colon + 1)};
}

std::string redact_auth(std::string_view text) {
  if (text.empty()) return {};
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return "****";
  // "bob:pw" becomes "bob:****"; the user part is kept and everything after the colon hidden.
  return fmt::format("{}:****", text.substr(0, colon));
}

void ReverseMetrics::record_error(std::string_view text) {
  constexpr std::size_t kMaxChars = 256;
  std::string stored;
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size() && chars < kMaxChars) {
    const std::size_t start = pos;
    // Advances pos by one whole code point, so a multi-byte character is never cut in half.
    base::next_code_point(text, pos);
    stored.append(text.substr(start, pos - start));
    ++chars;
  }
  // The ellipsis is added only when bytes were left unread after 256 code points.
  if (pos < text.size()) stored += "\u2026";
  std::lock_guard lock(error_mu_);
  last_error_ = std::move(stored);
}

void ReverseMetrics::record_auth_failure(std::string_view text) {
  // An authentication failure also counts as a rejected control connection.
  control_rejected_total.fetch_add(1, std::memory_order_relaxed);
  auth_failures_total.fetch_add(1, std::memory_order_relaxed);
  record_error(text);
}

void ReverseMetrics::record_control_rejected(std::string_view text) {
  control_rejected_total.fetch_add(1, std::memory_order_relaxed);
  record_error(text);
}

void ReverseMetrics::record_control_closed() {
  auto current = control_active.load(std::memory_order_relaxed);
  // The compare-exchange loop lets concurrent calls each lower the count without wrapping below
  // zero; a failed exchange reloads current and retries.
  while (current > 0 &&
         !control_active.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

void ReverseMetrics::record_state_duration(ControlState state, std::uint64_t ms) {
  std::lock_guard lock(durations_mu_);
  // The enumerator's value is the index; the six phases match the array's six slots.
  auto& total = durations_[static_cast<std::size_t>(state)];
  // Saturating add: when ms exceeds the room left, the total sticks at the maximum.
  total = ms > std::numeric_limits<std::uint64_t>::max() - total
              ? std::numeric_limits<std::uint64_t>::max()
              : total + ms;
}

std::optional<std::string> ReverseMetrics::last_error() const {
  std::lock_guard lock(error_mu_);
  return last_error_;
}

std::array<std::uint64_t, kControlStateCount> ReverseMetrics::state_durations_ms() const {
  std::lock_guard lock(durations_mu_);
  return durations_;
}

std::expected<TargetResolution, std::string> DefaultTargetResolver::resolve() const {
  // Either part missing is an error; a host alone is not enough.
  if (!host_ || !port_) return std::unexpected("no default target configured");
  return TargetResolution{*host_, *port_};
}

}  // namespace wayvane::protocol::reverse
