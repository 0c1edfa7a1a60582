/*
 * Evaluates a routing rule's match tree against one route request. MatchInput works out the
 * target's host text, its normal form and its address bits once; MatchExpr::matches then unwinds
 * Not chains, recurses through All and Any, and hands each leaf to leaf_matches. Exact and suffix
 * host tests compare against patterns already lower-cased when built, and regex tests go either to
 * a literal matcher or to RE2. HostRegexSet combines many expressions into one RE2 set for a
 * single pass, and IpNetwork keeps masked words so that each containment test is two compares.
 */
#include "wayvane/routing/match.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "wayvane/base/literal_pattern.h"
#include "wayvane/base/text.h"

namespace wayvane::routing {

namespace {

// ASCII only: 'A' + 32 gives 'a', and every other byte, UTF-8 bytes included, passes through
// unchanged.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// At most one dot is removed: "example.com.." becomes "example.com.".
std::string_view strip_one_dot(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// Only hex digits, ':' and '.' can make up an IP literal; checking first spares
// the parser (and its copy) for ordinary names.
bool looks_like_ip(std::string_view text) {
  // An empty host is never treated as an address.
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
  });
}

bool is_ip_text(std::string_view text) {
  // A name such as "example" fails the cheap filter at 'x' and is never parsed; a name made only
  // of hex letters, such as "beef", passes it and is then parsed.
  return looks_like_ip(text) && core::parse_ip_address(text).has_value();
}

// lower(host) == pattern, where `pattern` is already lower-cased.
bool equals_lowered(std::string_view host, std::string_view pattern) {
  // Different lengths cannot be equal, so the byte loop only runs on equal sizes.
  if (host.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (ascii_lower(host[i]) != pattern[i]) return false;
  }
  return true;
}

bool exact_matches(std::string_view host, const MatchExpr::HostPattern& pattern) {
  host = strip_one_dot(host);
  // An IP host is compared byte for byte, because normalize_host_for_exact keeps IP text unchanged
  // on the pattern side too.
  if (is_ip_text(host)) return host == pattern.normalized;
  return equals_lowered(host, pattern.normalized);
}

bool suffix_matches(std::string_view host, std::string_view pattern) {
  host = strip_one_dot(host);
  if (equals_lowered(host, pattern)) return true;
  // A host no longer than the pattern has no room for the separating dot.
  if (host.size() <= pattern.size()) return false;
  std::size_t dot = host.size() - pattern.size() - 1;
  return host[dot] == '.' && equals_lowered(host.substr(dot + 1), pattern);
}

}  // namespace

// Puts a pattern into the same form that exact_matches gives the host, so both sides compare
// alike.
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
          // A Set whose pointer is null matches nothing; otherwise the ports are searched one by
          // one.
          return m.ports && std::find(m.ports->begin(), m.ports->end(), port) != m.ports->end();
        }
      },
      value_);
}

// ---------------------------------------------------------------------------

IpBits::IpBits(const core::IpAddress& address)
    : v4(address.is_v4()), v4_mapped(false), high(0), low(0) {
  // IPv4 goes in the low word and high stays 0, the same layout IpNetwork uses for its IPv4 masks.
  if (v4) {
    low = address.to_v4().to_uint();
    return;
  }
  // The 16 bytes are packed big-endian: bytes 0-7 form high and bytes 8-15 form low. For
  // ::ffff:a.b.c.d the low word is 0x0000ffff followed by the four IPv4 bytes.
  v4_mapped = address.to_v6().is_v4_mapped();
  const auto bytes = address.to_v6().to_bytes();
  for (std::size_t i = 0; i < 8; ++i) {
    high = high << 8 | bytes[i];
    low = low << 8 | bytes[i + 8];
  }
}

namespace {
// The top `bits` of a word of `width` (32 or 64) bits set.
std::uint64_t top_bits(unsigned bits, unsigned width) {
  // Zero bits returns 0 at once; for width 64 the shift below would otherwise be by 64, which is
  // undefined.
  if (bits == 0) return 0;
  const std::uint64_t ones = ~std::uint64_t{0} >> (64 - width);
  // top_bits(24, 32): ones = 0xffffffff, (1 << 8) - 1 = 0xff, and the result is 0xffffff00.
  return ones & ~((std::uint64_t{1} << (width - bits)) - 1);
}
}  // namespace

IpNetwork::IpNetwork(core::IpAddress address, std::uint8_t prefix_len)
    : address_(std::move(address)), prefix_len_(prefix_len) {
  // A prefix longer than the family allows is clamped, so /40 on IPv4 acts as /32.
  const std::uint8_t max = address_.is_v4() ? 32 : 128;
  if (prefix_len_ > max) prefix_len_ = max;
  if (address_.is_v4()) {
    // For IPv4 mask_high_ and high_ stay 0, so the high compare in contains always holds for IPv4
    // addresses.
    mask_low_ = top_bits(prefix_len_, 32);
  } else {
    // An IPv6 prefix is split across the words: /48 gives a high mask of 48 bits and a low mask of
    // 0; /72 gives all 64 high bits and the top 8 low bits.
    mask_high_ = top_bits(std::min<unsigned>(prefix_len_, 64), 64);
    mask_low_ = top_bits(prefix_len_ > 64 ? prefix_len_ - 64u : 0u, 64);
  }
  const IpBits bits(address_);
  high_ = bits.high & mask_high_;
  low_ = bits.low & mask_low_;
}

std::expected<IpNetwork, std::string> IpNetwork::parse(std::string_view text) {
  const auto error = [&] { return std::unexpected(fmt::format("invalid IP network '{}'", text)); };
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return error();
  // The address is parsed before the prefix is checked; both failures share one error message.
  auto addr = core::parse_ip_address(text.substr(0, slash));
  const std::string_view prefix = text.substr(slash + 1);
  // Decimal digits only: no sign, no white space, at most three of them.
  if (!addr || prefix.empty() || prefix.size() > 3 ||
      !std::ranges::all_of(prefix, [](char c) { return c >= '0' && c <= '9'; })) {
    return error();
  }
  // With at most three digits len stays at or below 999, so the loop cannot overflow; "/33" on
  // IPv4 and "/129" on IPv6 are then refused.
  unsigned len = 0;
  for (char c : prefix) len = len * 10 + static_cast<unsigned>(c - '0');
  if (len > (addr->is_v4() ? 32u : 128u)) return error();
  return IpNetwork(*addr, static_cast<std::uint8_t>(len));
}

std::string IpNetwork::to_string() const {
  return fmt::format("{}/{}", core::ip_to_string(address_), prefix_len_);
}

// ---------------------------------------------------------------------------

namespace {
// The engine's defaults (UTF-8, case-sensitive), without writing a refused
// pattern to standard error.
RE2::Options regex_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}
}  // namespace

// Shared by every copy of a HostRegex. compile sets exactly one of literal and engine.
struct HostRegex::Compiled {
  // One of the two.
  std::optional<base::LiteralPattern> literal;
  std::unique_ptr<const RE2> engine;
  // Kept only for literals, because no engine exists to hand back the pattern text.
  std::string literal_source;
};

std::expected<HostRegex, std::string> HostRegex::compile(std::string_view pattern) {
  auto compiled = std::make_shared<Compiled>();
  // When the pattern parses as literal text, RE2 is never built for it.
  compiled->literal = base::LiteralPattern::parse(pattern);
  if (compiled->literal) {
    compiled->literal_source = pattern;
    return HostRegex(std::move(compiled));
  }
  auto engine = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                            regex_options());
  // On a refused pattern the engine's own message is returned and the partly built Compiled is
  // discarded.
  if (!engine->ok()) return std::unexpected(engine->error());
  compiled->engine = std::move(engine);
  return HostRegex(std::move(compiled));
}

bool HostRegex::is_match(std::string_view text) const {
  if (compiled_->literal) return compiled_->literal->matches(text);
  // PartialMatch searches unanchored, as RE2::Set does in HostRegexSet; any '^' or '$' in the
  // pattern still applies.
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *compiled_->engine);
}

const std::string& HostRegex::source() const {
  // HostRegexSet::build re-adds expressions to its set through this text.
  return compiled_->literal ? compiled_->literal_source : compiled_->engine->pattern();
}

std::size_t HostRegex::program_size() const {
  // The engine compiles literal text to one instruction per byte and a few.
  if (compiled_->literal) return compiled_->literal_source.size() + 4;
  // Clamped at zero so that a negative count cannot wrap when converted to size_t.
  return static_cast<std::size_t>(std::max(compiled_->engine->ProgramSize(), 0));
}

// ---------------------------------------------------------------------------

struct HostRegexSet::Engine {
  // UNANCHORED gives the same search as HostRegex::is_match, so a set answers as the single
  // expressions would.
  explicit Engine(const RE2::Options& options) : set(options, RE2::UNANCHORED) {}
  RE2::Set set;
};

HostRegexSet::HostRegexSet(std::unique_ptr<Engine> engine, std::size_t size)
    : engine_(std::move(engine)), size_(size) {}

HostRegexSet::~HostRegexSet() = default;

// Patterns are added in span order, so a set index is a position in the span; the router relies on
// this to map hits back to rules. Any refused Add or a failed Compile yields nullptr.
std::shared_ptr<const HostRegexSet> HostRegexSet::build(std::span<const HostRegex* const> regexes) {
  RE2::Options options = regex_options();
  // The automaton of a set follows up to a thousand patterns at once; more
  // room than the engine's default 8 MiB keeps its state cache from being
  // flushed over and over. States are built lazily, so the budget is a
  // ceiling, not an allocation.
  options.set_max_mem(std::int64_t{64} << 20);
  auto engine = std::make_unique<Engine>(options);
  for (const HostRegex* regex : regexes) {
    if (engine->set.Add(regex->source(), nullptr) < 0) return nullptr;
  }
  if (!engine->set.Compile()) return nullptr;
  // The constructor is private, so make_shared cannot be used here.
  return std::shared_ptr<const HostRegexSet>(new HostRegexSet(std::move(engine), regexes.size()));
}

std::optional<std::size_t> HostRegexSet::first_match(std::string_view text) const {
  const re2::StringPiece piece(text.data(), text.size());
  RE2::Set::ErrorInfo error{RE2::Set::kNoError};
  // Most hosts match no line of a rules file: ask only whether any matches
  // first, which needs no list of positions.
  if (!engine_->set.Match(piece, nullptr, &error)) {
    // No match and no error means none matched, reported as size_; an error means the search
    // failed.
    if (error.kind == RE2::Set::kNoError) return size_;
    return std::nullopt;
  }
  // One vector per thread is reused across searches to avoid allocating one each time.
  thread_local std::vector<int> hits;
  if (!engine_->set.Match(piece, &hits, &error) || hits.empty()) return std::nullopt;
  // The lowest index is the earliest rule, which keeps first-match order: hits {5, 2} give 2.
  return static_cast<std::size_t>(*std::min_element(hits.begin(), hits.end()));
}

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
  // Not holds its child in a one-element vector, so children().front() in matches always finds it.
  return MatchExpr(Tag::Not, std::move(one));
}

namespace {
// Listener, Identity and ReverseListener compare against the text as written; the normalized copy
// is only filled in to complete the struct.
std::shared_ptr<const MatchExpr::HostPattern> plain_text(std::string text) {
  auto normalized = text;
  return std::make_shared<const MatchExpr::HostPattern>(
      MatchExpr::HostPattern{std::move(text), std::move(normalized)});
}
}  // namespace

MatchExpr MatchExpr::host_exact(std::string pattern) {
  // "Example.COM." is stored as "example.com"; an IP literal is stored unchanged.
  auto normalized = normalize_host_for_exact(pattern);
  return MatchExpr(Tag::HostExact, std::make_shared<const HostPattern>(
                                       HostPattern{std::move(pattern), std::move(normalized)}));
}
MatchExpr MatchExpr::host_suffix(std::string pattern) {
  // Unlike exact patterns there is no IP case: "Example.COM." is stored as "example.com".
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
  // Every accessor uses std::get, so a call that does not match the node's payload throws
  // std::bad_variant_access.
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

MatchInput::MatchInput(const RouteRequest& request) : request_(request) {
  const core::TargetHost& host = request.target.host;
  if (host.is_domain()) {
    host_text_ = host.domain();
    normalized_host_ = strip_one_dot(host_text_);
    if (std::ranges::any_of(normalized_host_, [](char c) { return c >= 'A' && c <= 'Z'; })) {
      lowered_ = ascii_lowercase(normalized_host_);
      normalized_host_ = lowered_;
    }
    return;
  }
  target_ip_.emplace(host.ip());
  if (host.ip().is_v4()) {
    // The dotted quad is written in place: an IPv4 target allocates nothing.
    const auto bytes = host.ip().to_v4().to_bytes();
    char* out = v4_text_.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) *out++ = '.';
      out = std::to_chars(out, v4_text_.data() + v4_text_.size(), bytes[i]).ptr;
    }
    host_text_ = std::string_view(v4_text_.data(), static_cast<std::size_t>(out - v4_text_.data()));
  } else {
    v6_text_ = core::ip_to_string(host.ip());
    host_text_ = v6_text_;
  }
  // An address's text is already in its normal form.
  normalized_host_ = host_text_;
}

bool MatchExpr::matches(const RouteRequest& request) const {
  const MatchInput input(request);
  return matches(input);
}

bool MatchExpr::matches(const MatchInput& input) const {
  // Unwind a chain of Not nodes iteratively; each one flips the answer.
  const MatchExpr* node = this;
  bool invert = false;
  // Not(Not(x)) flips invert twice, so the answer is x's own answer.
  while (node->tag_ == Tag::Not) {
    invert = !invert;
    node = &node->children().front();
  }
  bool result;
  switch (node->tag_) {
    case Tag::All:
      // all_of stops at the first false child and is true for an empty list; any_of stops at the
      // first true child and is false for an empty list.
      result = std::all_of(node->children().begin(), node->children().end(),
                           [&](const MatchExpr& c) { return c.matches(input); });
      break;
    case Tag::Any:
      result = std::any_of(node->children().begin(), node->children().end(),
                           [&](const MatchExpr& c) { return c.matches(input); });
      break;
    default:
      result = node->leaf_matches(input);
  }
  // Comparing with != acts as XOR: invert true turns true into false and false into true.
  return result != invert;
}

bool MatchExpr::leaf_matches(const MatchInput& input) const {
  const RouteRequest& request = input.request();
  const std::string_view host_text = input.host_text();
  switch (tag_) {
    case Tag::Always:
      return true;
    case Tag::HostExact:
      // The text of an IP target is always an IP literal: no need to parse it.
      if (input.target_ip()) return host_text == text().normalized;
      return exact_matches(host_text, text());
    case Tag::HostSuffix:
      // Suffix tests run on an IP target's text as well.
      return suffix_matches(host_text, text().normalized);
    case Tag::HostRegex:
      // A host that differs only in letter case or a final dot reaches the
      // same server: the normal form is searched too, so that such a host
      // cannot pass a rule that blocks it.
      return regex().is_match(host_text) ||
             (input.normalized_host() != host_text && regex().is_match(input.normalized_host()));
    case Tag::DestinationCidr:
      // A domain target has no address bits, so a destination network never matches it.
      return input.target_ip() && network().contains(*input.target_ip());
    case Tag::DestinationPort:
      return ports().matches(request.target.port);
    case Tag::SourceCidr:
      // A request with no client address fails every source test.
      return request.client.has_value() && network().contains(request.client->ip);
    case Tag::SourcePort:
      return request.client.has_value() && ports().matches(request.client->port);
    case Tag::Listener:
      return request.listener == text().text;
    case Tag::Protocol:
      return request.protocol == protocol_id();
    case Tag::Identity: {
      const std::string* user = request.identity.user_name();
      // A request with no user name fails every identity test.
      return user != nullptr && *user == text().text;
    }
    case Tag::Transport:
      return request.transport == transport_code();
    case Tag::ReverseListener:
      return request.transport == RouteTransport::ReverseTcp && request.listener == text().text;
    case Tag::All:
    case Tag::Any:
    // Composite tags are handled in matches; if one reaches this switch it matches nothing.
    case Tag::Not:
      break;
  }
  return false;
}

}  // namespace wayvane::routing
