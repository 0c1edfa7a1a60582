/*
 * Parses a small subset of the WHATWG URL rules to get a scheme, host and port, turns them into a
 * ProbeTarget with scheme default ports and a credential-masked URI, and measures how long a plain
 * TCP connect to that target takes. probe_connect resolves the host, which is done on the blocking
 * pool and can be abandoned when the interrupt is active and the host is a name. It then tries the
 * resolved addresses in resolver order. It stops at the first successful connect or at an
 * interrupt; if every address fails, it keeps the last failure text. The latency it reports covers
 * only the successful attempt, not the lookup.
 */
#include "wayvane/embed/connect_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <idn2.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "wayvane/base/blocking.h"
#include "wayvane/base/text.h"

namespace wayvane::embed {

namespace {

// ---- the URL subset -------------------------------------------------------------

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return special_default_port(scheme).has_value() || scheme == "file";
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks go
// wherever they are.
std::string clean_input(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a "%" followed by two hex digits is decoded; "%4" or "%zz" stays as written. Example:
    // "a%2Eb" becomes "a.b".
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || byte <= 0x1F || c == '%' || byte == 0x7F;
}

// "[...]" with the shortest text of the address: lower-case hex, the first
// longest run of two or more zero pieces written "::". The URL standard
// writes an IPv4-mapped tail in hex too.
std::expected<std::string, std::string> parse_ipv6(std::string_view inner) {
  std::array<std::uint8_t, 16> bytes{};
  const std::string text(inner);
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
    return std::unexpected("invalid IPv6 address");
  }
  const bool mapped =
      std::all_of(bytes.begin(), bytes.begin() + 10, [](auto b) { return b == 0; }) &&
      bytes[10] == 0xFF && bytes[11] == 0xFF;
  if (mapped) {
    return fmt::format("[::ffff:{:x}:{:x}]", bytes[12] << 8 | bytes[13],
                       bytes[14] << 8 | bytes[15]);
  }
  return fmt::format("[{}]", base::ipv6_to_string(bytes));
}

// One part of an IPv4 host: "0x" hex, a leading "0" octal, else decimal.
// Saturates far above 2^32 so that every overflow is still refused.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" with nothing after it is read as hex with no digits, which gives 0. "010" is octal 8, and
  // a lone "0" stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // The cap of 2^40 is far above every IPv4 limit, so a saturated value still fails the range
    // checks in parse_ipv4 rather than wrapping to a small number.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    // When no dot is found, dot is npos and substr takes the rest of the host; the loop always
    // pushes at least one part.
    parts.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is dropped: "a.b." gives ["a", "b"], while "." gives [""].
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_a_number(std::string_view host) {
  // Decides whether the host must be read as IPv4. "example.123" and "foo.0x1f" qualify, so they
  // are then parsed as addresses and fail, while "123.example" does not qualify.
  const std::string_view last = split_dots(host).back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
  }
  return false;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  const std::vector<std::string_view> parts = split_dots(host);
  if (parts.size() > 4) return std::unexpected("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid IPv4 address");
  }
  // The last number fills all the bytes the earlier parts leave. Two parts leave 8*(5-2) = 24 bits
  // for the last one.
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) {
    return std::unexpected("invalid IPv4 address");
  }
  std::uint64_t value = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (value >> 24) & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                     value & 0xFF);
}

// UTS #46 (non-transitional) through libidn2. ASCII names without a
// punycode label only need lower-casing, and keep the characters (such as
// "_") that the strict label rules of the library would refuse.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  std::string lowered;
  bool ascii = true;
  for (char c : domain) {
    // Once a byte of 0x80 or above is seen, ascii stays false. The lower-cased copy is used only
    // on the ASCII path.
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    lowered.push_back(ascii_lower(c));
  }
  // A punycode label must pass through libidn2 so that it is checked, even though it is already
  // ASCII.
  const bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
  if (ascii && !punycode) return lowered;
  if (!base::is_valid_utf8(domain)) return std::unexpected("invalid international domain name");
  char* mapped = nullptr;
  const int rc = ::idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&mapped), IDN2_NONTRANSITIONAL);
  // On failure the output may still have been allocated, so it is freed before the error is
  // returned.
  if (rc != IDN2_OK || mapped == nullptr) {
    std::free(mapped);
    return std::unexpected("invalid international domain name");
  }
  std::string out(mapped);
  idn2_free(mapped);
  // An empty result from the library would leave a URL with no host, so it is refused.
  if (out.empty()) return std::unexpected("invalid international domain name");
  return out;
}

// "C:" or "C|": the start of a file path, not a host.
bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

std::expected<std::string, std::string> parse_host(std::string_view text, bool special) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']')) return std::unexpected("invalid IPv6 address");
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  // An opaque host keeps its case and is never read as IPv4. Example: the byte 0xC3 becomes "%C3".
  if (!special) {
    // An opaque host: kept as written, bytes outside ASCII and controls
    // percent-encoded.
    std::string out;
    for (char c : text) {
      if (is_forbidden_host_char(c)) return std::unexpected("invalid host character");
      const auto byte = static_cast<unsigned char>(c);
      if (byte <= 0x1F || byte >= 0x7F) {
        out += fmt::format("%{:02X}", byte);
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  // Decoding comes before the IDN mapping and the character check, so "%2F" reaches the check as
  // "/" and is refused.
  auto ascii = domain_to_ascii(percent_decode(text));
  if (!ascii) return ascii;
  if (std::any_of(ascii->begin(), ascii->end(), is_forbidden_domain_char)) {
    return std::unexpected("invalid domain character");
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

std::expected<WebUrl, std::string> parse_web_url(std::string_view raw) {
  const std::string text = clean_input(raw);
  const std::string_view input = text;
  std::size_t colon = 0;
  // A string starting with a digit, or with no ":", is treated as relative and refused.
  if (input.empty() || !is_ascii_alpha(input[0])) {
    return std::unexpected("relative URL without a base");
  }
  // The scheme may contain "+", "-" and ".". As a result "example.com:80" parses with the scheme
  // "example.com" and an opaque path, and probe_target then reports "URI has no host".
  while (colon < input.size() &&
         (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) || input[colon] == '+' ||
          input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon == input.size() || input[colon] != ':') {
    return std::unexpected("relative URL without a base");
  }
  WebUrl url;
  for (char c : input.substr(0, colon)) url.scheme.push_back(ascii_lower(c));
  const bool special = is_special(url.scheme);
  std::string_view rest = input.substr(colon + 1);

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (url.scheme == "file") {
    // A host only after exactly "//" (either slash), ending at the next
    // slash, "?" or "#"; "file:///etc/passwd" has the empty host, and so
    // has "localhost". A file host has no user information and no port.
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return url;
    rest.remove_prefix(2);
    const std::string_view host_text = rest.substr(0, rest.find_first_of("/\\?#"));
    if (host_text.empty() || is_windows_drive_letter(host_text)) return url;
    auto host = parse_host(host_text, true);
    if (!host) return std::unexpected(std::move(host.error()));
    if (*host != "localhost") url.host = std::move(*host);
    return url;
  }
  if (special) {
    // Any number of slashes before the authority of a special scheme that
    // has one.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  } else {
    return url;  // an opaque path: no authority, no host
  }
  const std::string_view ends = special ? std::string_view("/\\?#") : std::string_view("/?#");
  std::string_view authority = rest.substr(0, rest.find_first_of(ends));

  // The last "@" ends the user information, so "a@b@host" gives the user name "a@b". The password
  // starts after the first ":" within it.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t split = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, split));
    if (split != std::string_view::npos) url.password = std::string(userinfo.substr(split + 1));
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected("empty host");
  }

  // The port starts at the first ":" outside square brackets.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  // Tracking brackets keeps the colons of "[::1]:8080" out of the port search.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (port_colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(port_colon + 1);
    if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) {
      return std::unexpected("invalid port number");
    }
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit stops the running value before it can overflow; "65536" fails
        // on its last digit.
        if (port > 65535) return std::unexpected("invalid port number");
      }
      if (port != special_default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
    }
  }
  if (host_text.empty()) {
    if (special) return std::unexpected("empty host");
    return url;
  }
  auto host = parse_host(host_text, special);
  if (!host) return std::unexpected(std::move(host.error()));
  if (!host->empty()) url.host = std::move(*host);
  return url;
}

std::expected<ProbeTarget, std::string> probe_target(std::string_view uri) {
  auto url = parse_web_url(uri);
  if (!url) return std::unexpected(fmt::format("invalid URI: {}", url.error()));
  if (!url->host) return std::unexpected("URI has no host");
  ProbeTarget target;
  target.scheme = url->scheme;
  target.host = *url->host;
  // An explicit port wins. Otherwise each known scheme gets its usual port, and an unknown scheme
  // keeps ProbeTarget's default port.
  if (url->port) {
    target.port = *url->port;
  } else if (target.scheme == "http") {
    target.port = 80;
  } else if (target.scheme == "https" || target.scheme == "trojan") {
    target.port = 443;
  } else if (target.scheme == "socks4" || target.scheme == "socks4a" || target.scheme == "socks5") {
    target.port = 1080;
  } else if (target.scheme == "ss") {
    target.port = 8388;
  }
  target.has_auth = !url->username.empty() || !url->password.empty();
  target.redacted_uri = fmt::format("{}://{}{}:{}", target.scheme, target.has_auth ? "****@" : "",
                                    target.host, target.port);
  return target;
}

std::expected<std::chrono::nanoseconds, std::string> probe_timeout(double seconds) {
  // The largest limit a nanosecond count can hold, with room for the clock.
  constexpr double kMaxSeconds = 9.0e9;
  // NaN and infinities fail isfinite, and negative values fail the range check. The upper bound
  // times 1e9 is 9e18 ns, which is still below the int64 maximum.
  if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kMaxSeconds) {
    return std::unexpected(
        fmt::format("timeout_secs must be a finite number of seconds from 0 to {:.0f}, not {}",
                    kMaxSeconds, seconds));
  }
  // Rounds to the nearest nanosecond: 1.5 gives 1,500,000,000 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

namespace {

std::string address_text(const sockaddr* address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
    return fmt::format("[{}]:{}", buffer, ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
  ::inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
  return fmt::format("{}:{}", buffer, ntohs(v4->sin_port));
}

struct Interrupted {};

// One non-blocking connect waited for with one poll (in slices when the
// interrupt is active); the error text on failure.
std::expected<void, std::variant<std::string, Interrupted>> connect_once(
    const addrinfo& address, std::chrono::nanoseconds timeout, const Interrupt& interrupt) {
  // A zero timeout is refused before any socket is opened, so 0 never means "wait forever".
  if (timeout.count() == 0) return std::unexpected("cannot set a 0 duration timeout");
  const int fd = ::socket(address.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::os_error_text(errno));
  struct Closer {
    int fd;
    // The destructor closes the socket on every return path, including a successful connect,
    // because the probe only measures the connect.
    ~Closer() { ::close(fd); }
  } closer{fd};
  // An immediate success, which can happen for a local address, needs no wait.
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return {};
  if (errno != EINPROGRESS) return std::unexpected(base::os_error_text(errno));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::max(deadline - std::chrono::steady_clock::now(),
                         std::chrono::steady_clock::duration::zero());
    // While an interrupt is active, each ppoll waits at most one check interval, so a stop request
    // is noticed within about that long.
    const bool sliced = interrupt.active() && left > kInterruptCheckInterval;
    if (sliced) left = kInterruptCheckInterval;
    const auto left_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
    // Example: 2.5 s left gives tv_sec 2 and tv_nsec 500,000,000.
    timespec wait{static_cast<time_t>(left_ns.count() / 1'000'000'000),
                  static_cast<long>(left_ns.count() % 1'000'000'000)};
    pollfd entry{fd, POLLOUT, 0};
    const int ready = ::ppoll(&entry, 1, &wait, nullptr);
    if (ready > 0) break;
    // An EINTR without a stop request goes round the loop again with the time that is left.
    if (ready < 0 && errno != EINTR) return std::unexpected(base::os_error_text(errno));
    if ((ready < 0 || sliced) && interrupt.requested()) return std::unexpected(Interrupted{});
    // A zero result from a full, unsliced wait means the deadline has passed. A zero from a slice
    // just loops until the slices use up the time.
    if (ready == 0 && !sliced) return std::unexpected("connection timed out");
  }
  int error = 0;
  socklen_t length = sizeof error;
  // Writability alone does not mean success; SO_ERROR holds the outcome of the connect, such as a
  // refusal.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) return std::unexpected(base::os_error_text(error));
  return {};
}

// The resolver's answer: the list (to free with freeaddrinfo) or the
// "DNS resolution failed: {}" text.
using Lookup = std::expected<addrinfo*, std::string>;

Lookup lookup(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno, not in gai_strerror's text.
    const std::string detail = rc == EAI_SYSTEM ? base::os_error_text(errno) : ::gai_strerror(rc);
    return std::unexpected(
        fmt::format("DNS resolution failed: failed to lookup address information: {}", detail));
  }
  return found;
}

bool is_ip_literal(const std::string& host) {
  std::array<std::uint8_t, 16> bytes{};
  return ::inet_pton(AF_INET, host.c_str(), bytes.data()) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1;
}

// lookup() on the blocking pool, waited for in slices; nothing when the
// interrupt asked to stop first (the lookup then ends on its own and its
// answer is freed there).
std::optional<Lookup> lookup_interruptibly(std::string host, std::string service,
                                           const Interrupt& interrupt) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Lookup> answer;
    bool abandoned = false;
  };
  // The shared state is owned jointly, so the worker can still use it after this function has
  // returned on an interrupt.
  auto shared = std::make_shared<Shared>();
  base::post_blocking([shared, host = std::move(host), service = std::move(service)] {
    Lookup answer = lookup(host, service);
    std::lock_guard lock(shared->mutex);
    // Checking abandoned under the mutex makes exactly one side own the address list. Either the
    // worker frees it here, or the caller receives it and frees it in probe_connect.
    if (shared->abandoned) {
      if (answer) ::freeaddrinfo(*answer);
      return;
    }
    shared->answer = std::move(answer);
    shared->changed.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  // Returns false when the interrupt asks to stop before an answer arrives.
  if (!wait_interruptibly(
          shared->changed, lock, [&] { return shared->answer.has_value(); }, interrupt)) {
    shared->abandoned = true;
    return std::nullopt;
  }
  return std::move(shared->answer);
}

}  // namespace

ProbeOutcome probe_connect(const ProbeTarget& target, std::chrono::nanoseconds timeout,
                           const Interrupt& interrupt) {
  std::string host = target.host;
  // getaddrinfo expects a bare IPv6 literal, so the brackets kept by parse_ipv6 are removed first.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::string service = std::to_string(target.port);
  ProbeOutcome outcome;
  std::optional<Lookup> found;
  // Only a name waits for the resolver; an address is read at once.
  if (interrupt.active() && !is_ip_literal(host)) {
    found = lookup_interruptibly(std::move(host), std::move(service), interrupt);
  } else {
    found = lookup(host, service);
  }
  // An empty optional means the lookup was interrupted; a present optional holding an error means
  // the lookup itself failed.
  if (!found) {
    outcome.interrupted = true;
    return outcome;
  }
  if (!*found) {
    outcome.error = std::move(found->error());
    return outcome;
  }
  for (const addrinfo* entry = **found; entry != nullptr; entry = entry->ai_next) {
    // The clock starts at each attempt, so the latency does not include failed addresses or the
    // lookup.
    const auto start = std::chrono::steady_clock::now();
    auto attempt = connect_once(*entry, timeout, interrupt);
    if (attempt) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start);
      outcome.connected = true;
      outcome.latency_us = static_cast<std::uint64_t>(elapsed.count());
      // A success clears the failure text left by earlier addresses.
      outcome.error.reset();
      break;
    }
    if (std::holds_alternative<Interrupted>(attempt.error())) {
      // An interrupt discards earlier failures, so the outcome reports only that the probe was
      // interrupted.
      outcome = ProbeOutcome{};
      outcome.interrupted = true;
      break;
    }
    // Each failure overwrites the previous one, so after the loop only the last address's error
    // remains.
    outcome.error = fmt::format("connect to {} failed: {}", address_text(entry->ai_addr),
                                std::get<std::string>(attempt.error()));
  }
  ::freeaddrinfo(**found);
  return outcome;
}

}  // namespace wayvane::embed
