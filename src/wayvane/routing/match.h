// Match expressions: the compiled tree of tests a routing rule applies to a
// route request, with the port matcher, IP networks and the host
// normalisation of exact host tests.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wayvane/core/types.h"
#include "wayvane/routing/request.h"

namespace re2 {
class RE2;
}

namespace wayvane::routing {

// Removes one trailing "."; then returns the text unchanged when it is an IP
// address literal, else with ASCII A-Z lower-cased.
std::string normalize_host_for_exact(std::string_view host);

// A port test.
class PortMatcher {
 public:
  struct Single {
    std::uint16_t port;
  };
  struct Range {
    std::uint16_t start;  // inclusive
    std::uint16_t end;    // inclusive
  };
  struct Set {
    // Shared, never changed; searched in order.
    std::shared_ptr<const std::vector<std::uint16_t>> ports;
  };

  static PortMatcher single(std::uint16_t port) { return PortMatcher(Single{port}); }
  static PortMatcher range(std::uint16_t start, std::uint16_t end) {
    return PortMatcher(Range{start, end});
  }
  static PortMatcher set(std::vector<std::uint16_t> ports) {
    return PortMatcher(Set{std::make_shared<const std::vector<std::uint16_t>>(std::move(ports))});
  }

  bool matches(std::uint16_t port) const;
  const std::variant<Single, Range, Set>& value() const { return value_; }

 private:
  template <class T>
  explicit PortMatcher(T v) : value_(std::move(v)) {}
  std::variant<Single, Range, Set> value_;
};

// An IP network: an address and a prefix length. Addresses of the other
// family are never inside (an IPv4-mapped IPv6 address is not inside an IPv4
// network).
class IpNetwork {
 public:
  // Precondition: prefix_len <= 32 for IPv4, <= 128 for IPv6.
  IpNetwork(core::IpAddress address, std::uint8_t prefix_len);
  // "a.b.c.d/n" or "v6/n"; a bare address is a host network (/32, /128).
  static std::expected<IpNetwork, std::string> parse(std::string_view text);

  bool contains(const core::IpAddress& address) const;
  const core::IpAddress& address() const { return address_; }
  std::uint8_t prefix_len() const { return prefix_len_; }
  std::string to_string() const;

 private:
  core::IpAddress address_;
  std::uint8_t prefix_len_;
};

// A host regular expression, compiled once and shared by every copy of the
// expression that holds it. Searched unanchored over the unchanged host text.
//
// The engine is RE2 (linear time, UTF-8, case-sensitive by default). Its
// Perl classes \d \w \s \b are ASCII-only; use \p{Nd}, \pL and the like for
// Unicode classes.
class HostRegex {
 public:
  // The engine's error message on failure; nothing is written to stderr.
  static std::expected<HostRegex, std::string> compile(std::string_view pattern);

  bool is_match(std::string_view text) const;
  const std::string& source() const;

 private:
  explicit HostRegex(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}
  std::shared_ptr<const re2::RE2> re_;
};

// A node of a match expression tree. Children are owned by their parent;
// copying an expression copies the tree (texts, port sets and compiled
// regular expressions are shared, not copied). Immutable once built.
class MatchExpr {
 public:
  // The tag codes are part of the configuration model.
  enum class Tag : std::uint8_t {
    Always = 0,
    All = 1,
    Any = 2,
    Not = 3,
    HostExact = 4,
    HostSuffix = 5,
    HostRegex = 6,
    DestinationCidr = 7,
    DestinationPort = 8,
    SourceCidr = 9,
    SourcePort = 10,
    Listener = 11,
    Protocol = 12,
    Identity = 13,
    Transport = 14,
    ReverseListener = 15,
  };

  // A host pattern as written, with the form it is compared in.
  struct HostPattern {
    std::string text;
    std::string normalized;
  };

  static MatchExpr always() { return MatchExpr(Tag::Always, std::monostate{}); }
  // An empty list is true.
  static MatchExpr all(std::vector<MatchExpr> children);
  // An empty list is false.
  static MatchExpr any(std::vector<MatchExpr> children);
  static MatchExpr negate(MatchExpr child);
  static MatchExpr host_exact(std::string pattern);
  static MatchExpr host_suffix(std::string pattern);
  static MatchExpr host_regex(HostRegex regex);
  static MatchExpr destination_cidr(IpNetwork network);
  static MatchExpr destination_port(PortMatcher ports);
  static MatchExpr source_cidr(IpNetwork network);
  static MatchExpr source_port(PortMatcher ports);
  static MatchExpr listener(std::string name);
  static MatchExpr protocol(core::ProtocolId protocol);
  static MatchExpr identity(std::string user);
  static MatchExpr transport(RouteTransport transport);
  static MatchExpr reverse_listener(std::string name);

  // Pure: no locks, no side effects; allocates only a temporary host text
  // for an IP target of a host test.
  bool matches(const RouteRequest& request) const;
  // The same with the target host's text form computed once by the caller
  // (the router evaluates many rules per request). `host_text` must equal the
  // domain as stored, or the IP address text without brackets.
  bool matches(const RouteRequest& request, std::string_view host_text) const;

  // A deep copy (the same as the copy constructor, spelled out).
  MatchExpr clone() const { return *this; }

  Tag tag() const { return tag_; }
  // All, Any: the children; Not: its one child.
  const std::vector<MatchExpr>& children() const;
  // HostExact, HostSuffix: the pattern; Listener, Identity, ReverseListener:
  // the text in `text`.
  const HostPattern& text() const;
  const HostRegex& regex() const;
  const IpNetwork& network() const;
  const PortMatcher& ports() const;
  core::ProtocolId protocol_id() const;
  RouteTransport transport_code() const;

 private:
  using Payload =
      std::variant<std::monostate, std::vector<MatchExpr>, std::shared_ptr<const HostPattern>,
                   HostRegex, IpNetwork, PortMatcher, core::ProtocolId, RouteTransport>;
  MatchExpr(Tag tag, Payload payload) : tag_(tag), payload_(std::move(payload)) {}
  bool leaf_matches(const RouteRequest& request, std::string_view host_text) const;

  Tag tag_;
  Payload payload_;
};

}  // namespace wayvane::routing
