#include "wayvane/routing/match.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "wayvane/base/text.h"

namespace wayvane::routing {

namespace {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view strip_one_dot(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// Only hex digits, ':' and '.' can make up an IP literal; checking first spares
// the parser (and its copy) for ordinary names.
bool looks_like_ip(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
  });
}

bool is_ip_text(std::string_view text) {
  return looks_like_ip(text) && core::parse_ip_address(text).has_value();
}

// lower(host) == pattern, where `pattern` is already lower-cased.
bool equals_lowered(std::string_view host, std::string_view pattern) {
  if (host.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (ascii_lower(host[i]) != pattern[i]) return false;
  }
  return true;
}

std::string host_text(const core::TargetHost& host) {
  return host.is_domain() ? host.domain() : core::ip_to_string(host.ip());
}

bool exact_matches(std::string_view host, const MatchExpr::HostPattern& pattern) {
  host = strip_one_dot(host);
  if (is_ip_text(host)) return host == pattern.normalized;
  return equals_lowered(host, pattern.normalized);
}

bool suffix_matches(std::string_view host, std::string_view pattern) {
  host = strip_one_dot(host);
  if (equals_lowered(host, pattern)) return true;
  if (host.size() <= pattern.size()) return false;
  std::size_t dot = host.size() - pattern.size() - 1;
  return host[dot] == '.' && equals_lowered(host.substr(dot + 1), pattern);
}

}  // namespace

std::string normalize_host_for_exact(std::string_view host) {
  host = strip_one_dot(host);
  if (is_ip_text(host)) return std::string(host);
  return ascii_lowercase(host);
}

// ---------------------------------------------------------------------------

bool PortMatcher::matches(std::uint16_t port) const {
  return std::visit(
      [port](const auto& m) -> bool {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Single>) {
          return port == m.port;
        } else if constexpr (std::is_same_v<T, Range>) {
          return port >= m.start && port <= m.end;
        } else {
          return m.ports && std::find(m.ports->begin(), m.ports->end(), port) != m.ports->end();
        }
      },
      value_);
}

// ---------------------------------------------------------------------------

IpNetwork::IpNetwork(core::IpAddress address, std::uint8_t prefix_len)
    : address_(std::move(address)), prefix_len_(prefix_len) {
  const std::uint8_t max = address_.is_v4() ? 32 : 128;
  if (prefix_len_ > max) prefix_len_ = max;
}

std::expected<IpNetwork, std::string> IpNetwork::parse(std::string_view text) {
  auto slash = text.find('/');
  auto addr = core::parse_ip_address(text.substr(0, slash));
  if (!addr) return std::unexpected(fmt::format("invalid IP network '{}'", text));
  const std::uint64_t max = addr->is_v4() ? 32 : 128;
  std::uint64_t len = max;
  if (slash != std::string_view::npos) {
    auto parsed = base::parse_unsigned(text.substr(slash + 1), max);
    if (!parsed) return std::unexpected(fmt::format("invalid IP network '{}'", text));
    len = *parsed;
  }
  return IpNetwork(*addr, static_cast<std::uint8_t>(len));
}

namespace {
template <std::size_t N>
bool prefix_equal(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                  unsigned bits) {
  std::size_t full = bits / 8;
  for (std::size_t i = 0; i < full; ++i) {
    if (a[i] != b[i]) return false;
  }
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}
}  // namespace

bool IpNetwork::contains(const core::IpAddress& address) const {
  if (address.is_v4() != address_.is_v4()) return false;
  if (address.is_v4()) {
    return prefix_equal(address.to_v4().to_bytes(), address_.to_v4().to_bytes(), prefix_len_);
  }
  return prefix_equal(address.to_v6().to_bytes(), address_.to_v6().to_bytes(), prefix_len_);
}

std::string IpNetwork::to_string() const {
  return fmt::format("{}/{}", core::ip_to_string(address_), prefix_len_);
}

// ---------------------------------------------------------------------------

std::expected<HostRegex, std::string> HostRegex::compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return std::unexpected(re->error());
  return HostRegex(std::move(re));
}

bool HostRegex::is_match(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

const std::string& HostRegex::source() const { return re_->pattern(); }

// ---------------------------------------------------------------------------

MatchExpr MatchExpr::all(std::vector<MatchExpr> children) {
  return MatchExpr(Tag::All, std::move(children));
}
MatchExpr MatchExpr::any(std::vector<MatchExpr> children) {
  return MatchExpr(Tag::Any, std::move(children));
}
MatchExpr MatchExpr::negate(MatchExpr child) {
  std::vector<MatchExpr> one;
  one.push_back(std::move(child));
  return MatchExpr(Tag::Not, std::move(one));
}

namespace {
std::shared_ptr<const MatchExpr::HostPattern> plain_text(std::string text) {
  auto normalized = text;
  return std::make_shared<const MatchExpr::HostPattern>(
      MatchExpr::HostPattern{std::move(text), std::move(normalized)});
}
}  // namespace

MatchExpr MatchExpr::host_exact(std::string pattern) {
  auto normalized = normalize_host_for_exact(pattern);
  return MatchExpr(Tag::HostExact, std::make_shared<const HostPattern>(
                                       HostPattern{std::move(pattern), std::move(normalized)}));
}
MatchExpr MatchExpr::host_suffix(std::string pattern) {
  auto normalized = ascii_lowercase(strip_one_dot(pattern));
  return MatchExpr(Tag::HostSuffix, std::make_shared<const HostPattern>(
                                        HostPattern{std::move(pattern), std::move(normalized)}));
}
MatchExpr MatchExpr::host_regex(HostRegex regex) {
  return MatchExpr(Tag::HostRegex, std::move(regex));
}
MatchExpr MatchExpr::destination_cidr(IpNetwork network) {
  return MatchExpr(Tag::DestinationCidr, std::move(network));
}
MatchExpr MatchExpr::destination_port(PortMatcher ports) {
  return MatchExpr(Tag::DestinationPort, std::move(ports));
}
MatchExpr MatchExpr::source_cidr(IpNetwork network) {
  return MatchExpr(Tag::SourceCidr, std::move(network));
}
MatchExpr MatchExpr::source_port(PortMatcher ports) {
  return MatchExpr(Tag::SourcePort, std::move(ports));
}
MatchExpr MatchExpr::listener(std::string name) {
  return MatchExpr(Tag::Listener, plain_text(std::move(name)));
}
MatchExpr MatchExpr::protocol(core::ProtocolId protocol) {
  return MatchExpr(Tag::Protocol, protocol);
}
MatchExpr MatchExpr::identity(std::string user) {
  return MatchExpr(Tag::Identity, plain_text(std::move(user)));
}
MatchExpr MatchExpr::transport(RouteTransport transport) {
  return MatchExpr(Tag::Transport, transport);
}
MatchExpr MatchExpr::reverse_listener(std::string name) {
  return MatchExpr(Tag::ReverseListener, plain_text(std::move(name)));
}

const std::vector<MatchExpr>& MatchExpr::children() const {
  return std::get<std::vector<MatchExpr>>(payload_);
}
const MatchExpr::HostPattern& MatchExpr::text() const {
  return *std::get<std::shared_ptr<const HostPattern>>(payload_);
}
const HostRegex& MatchExpr::regex() const { return std::get<HostRegex>(payload_); }
const IpNetwork& MatchExpr::network() const { return std::get<IpNetwork>(payload_); }
const PortMatcher& MatchExpr::ports() const { return std::get<PortMatcher>(payload_); }
core::ProtocolId MatchExpr::protocol_id() const { return std::get<core::ProtocolId>(payload_); }
RouteTransport MatchExpr::transport_code() const { return std::get<RouteTransport>(payload_); }

bool MatchExpr::matches(const RouteRequest& request) const {
  const core::TargetHost& host = request.target.host;
  if (host.is_domain()) return matches(request, host.domain());
  return matches(request, host_text(host));
}

bool MatchExpr::matches(const RouteRequest& request, std::string_view host_text) const {
  // Unwind a chain of Not nodes iteratively; each one flips the answer.
  const MatchExpr* node = this;
  bool invert = false;
  while (node->tag_ == Tag::Not) {
    invert = !invert;
    node = &node->children().front();
  }
  bool result;
  switch (node->tag_) {
    case Tag::All:
      result = std::all_of(node->children().begin(), node->children().end(),
                           [&](const MatchExpr& c) { return c.matches(request, host_text); });
      break;
    case Tag::Any:
      result = std::any_of(node->children().begin(), node->children().end(),
                           [&](const MatchExpr& c) { return c.matches(request, host_text); });
      break;
    default:
      result = node->leaf_matches(request, host_text);
  }
  return result != invert;
}

bool MatchExpr::leaf_matches(const RouteRequest& request, std::string_view host_text) const {
  const core::TargetHost& host = request.target.host;
  switch (tag_) {
    case Tag::Always:
      return true;
    case Tag::HostExact:
      // The text of an IP target is always an IP literal: no need to parse it.
      if (host.is_ip()) return host_text == text().normalized;
      return exact_matches(host_text, text());
    case Tag::HostSuffix:
      return suffix_matches(host_text, text().normalized);
    case Tag::HostRegex:
      return regex().is_match(host_text);
    case Tag::DestinationCidr:
      return host.is_ip() && network().contains(host.ip());
    case Tag::DestinationPort:
      return ports().matches(request.target.port);
    case Tag::SourceCidr:
      return request.client.has_value() && network().contains(request.client->ip);
    case Tag::SourcePort:
      return request.client.has_value() && ports().matches(request.client->port);
    case Tag::Listener:
      return request.listener == text().text;
    case Tag::Protocol:
      return request.protocol == protocol_id();
    case Tag::Identity: {
      const std::string* user = request.identity.user_name();
      return user != nullptr && *user == text().text;
    }
    case Tag::Transport:
      return request.transport == transport_code();
    case Tag::ReverseListener:
      return request.transport == RouteTransport::ReverseTcp && request.listener == text().text;
    case Tag::All:
    case Tag::Any:
    case Tag::Not:
      break;
  }
  return false;
}

}  // namespace wayvane::routing
