// Match expressions: the compiled tree of tests a routing rule applies to a
// route request, with the port matcher, IP networks and the host
// normalisation of exact host tests.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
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

// An IP address as two 64-bit words (IPv4 in the low word): the form in
// which networks test addresses.
struct IpBits {
  explicit IpBits(const core::IpAddress& address);
  bool v4;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d): the IPv4 address is the
  // low 32 bits of `low`.
  bool v4_mapped;
  std::uint64_t high;
  std::uint64_t low;
};

// An IP network: an address and a prefix length. An IPv4-mapped IPv6 address
// is inside an IPv4 network when the IPv4 address it carries is (the socket
// layer delivers it there), and inside an IPv6 network by its IPv6 bits;
// other addresses of the other family are never inside.
class IpNetwork {
 public:
  // Precondition: prefix_len <= 32 for IPv4, <= 128 for IPv6.
  IpNetwork(core::IpAddress address, std::uint8_t prefix_len);
  // "a.b.c.d/n" or "v6/n": the prefix length is required, in decimal digits
  // only. The configuration's CIDR syntax (`config::parse_cidr`).
  static std::expected<IpNetwork, std::string> parse(std::string_view text);

  bool contains(const core::IpAddress& address) const { return contains(IpBits(address)); }
  bool contains(const IpBits& address) const {
    if (address.v4 == address_.is_v4()) {
      return (address.high & mask_high_) == high_ && (address.low & mask_low_) == low_;
    }
    return address.v4_mapped && (address.low & 0xffffffffu & mask_low_) == low_;
  }
  const core::IpAddress& address() const { return address_; }
  std::uint8_t prefix_len() const { return prefix_len_; }
  std::string to_string() const;

 private:
  core::IpAddress address_;
  std::uint8_t prefix_len_;
  // The network's bits and mask as two 64-bit words (IPv4 in the low word),
  // so that a test is two masked compares.
  std::uint64_t high_ = 0, low_ = 0, mask_high_ = 0, mask_low_ = 0;
};

// A host regular expression, compiled once and shared by every copy of the
// expression that holds it. Searched unanchored over text as given; a rule
// searches the host text and its normal form (`MatchInput`).
//
// The engine is RE2 (linear time, UTF-8, case-sensitive by default). Its
// Perl classes \d \w \s \b are ASCII-only; use \p{Nd}, \pL and the like for
// Unicode classes. A pattern that is only literal text (`base::LiteralPattern`:
// literal strings, alternatives, '^' and '$') is matched without the engine,
// with the same answers, and costs the engine nothing to compile.
class HostRegex {
 public:
  // The engine's error message on failure; nothing is written to stderr.
  static std::expected<HostRegex, std::string> compile(std::string_view pattern);

  bool is_match(std::string_view text) const;
  const std::string& source() const;
  // The size of the compiled program (the engine's instruction count; for
  // literal text, about what the engine would compile it to): what
  // searching and combining the expression costs.
  std::size_t program_size() const;

 private:
  struct Compiled;
  explicit HostRegex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

// Many host regular expressions searched in one pass over the host text
// (a rules file of thousands of lines costs about as much as one line).
// Answers exactly what testing each expression on its own would.
class HostRegexSet {
 public:
  // nullptr when the engine cannot combine the expressions within its memory
  // budget; the caller then tests them one by one.
  static std::shared_ptr<const HostRegexSet> build(std::span<const HostRegex* const> regexes);
  ~HostRegexSet();

  // The position of the first expression found in `text`, size() when none
  // is, or nullopt when the engine ran out of memory during this search.
  std::optional<std::size_t> first_match(std::string_view text) const;
  std::size_t size() const { return size_; }

 private:
  struct Engine;
  HostRegexSet(std::unique_ptr<Engine> engine, std::size_t size);
  std::unique_ptr<Engine> engine_;
  std::size_t size_;
};

// What the leaves of a tree compare, worked out once per request: the
// target host's text form (the domain as stored, or the IP address without
// brackets), that text normalised as the exact and suffix tests see it, and
// the target's address bits. Only an IPv6 text and the normal form of a
// domain with capital letters are allocated. Borrows the request; neither
// copied nor moved.
class MatchInput {
 public:
  explicit MatchInput(const RouteRequest& request);
  MatchInput(const MatchInput&) = delete;
  MatchInput& operator=(const MatchInput&) = delete;

  const RouteRequest& request() const { return request_; }
  std::string_view host_text() const { return host_text_; }
  // The host text with one final "." removed and ASCII A-Z lower-cased; the
  // same view as host_text() when that changes nothing.
  std::string_view normalized_host() const { return normalized_host_; }
  // Set when the target host is an IP address.
  const std::optional<IpBits>& target_ip() const { return target_ip_; }

 private:
  const RouteRequest& request_;
  std::optional<IpBits> target_ip_;
  std::array<char, 16> v4_text_;
  std::string v6_text_;
  std::string lowered_;
  std::string_view host_text_;
  std::string_view normalized_host_;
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

  // Pure: no locks, no side effects; allocates only the host text of an IPv6
  // target.
  bool matches(const RouteRequest& request) const;
  // The same for a request whose input the caller worked out once (the
  // router evaluates many rules per request).
  bool matches(const MatchInput& input) const;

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
  bool leaf_matches(const MatchInput& input) const;

  Tag tag_;
  Payload payload_;
};

}  // namespace wayvane::routing
