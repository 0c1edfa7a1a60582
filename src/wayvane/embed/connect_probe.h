// The upstream connect test: an upstream URI read as a web URL, its endpoint
// with the scheme's default port, and one plain TCP connect per resolved
// address with a time limit. No proxy protocol, no TLS, no byte sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wayvane/embed/interrupt.h"

namespace wayvane::embed {

// The parts of an absolute URL that the connect test reads, as the URL
// standard serialises them: the scheme lower-cased; the host of a special
// scheme (http, https, ws, wss, ftp, file) percent-decoded, mapped through
// IDNA (UTS #46) or read as an IPv4 number in any of its forms and written
// dotted; a bracketed IPv6 host written in its shortest form, brackets kept;
// the host of any other scheme kept as an opaque text. A special scheme's
// standard port is reported as no port.
struct WebUrl {
  std::string scheme;
  std::optional<std::string> host;  // absent, or present and not empty
  std::optional<std::uint16_t> port;
  std::string username;  // as written (percent-encoded), possibly empty
  std::string password;
};

// The error is the parser's text ("relative URL without a base", "invalid
// port number", "invalid IPv4 address", "invalid IPv6 address", "empty
// host", "invalid international domain name", "invalid domain character").
std::expected<WebUrl, std::string> parse_web_url(std::string_view text);

// What the test connects to and how it names it.
struct ProbeTarget {
  std::string host;  // an IPv6 address in brackets
  std::uint16_t port = 0;
  std::string scheme;
  bool has_auth = false;
  // "{scheme}://{host}:{port}", or "{scheme}://****@{host}:{port}" with auth.
  std::string redacted_uri;
};

// The port the URI gives, else the default of http 80, https 443, socks4,
// socks4a and socks5 1080, ss 8388, trojan 443, else 0. The error is the
// whole message: "invalid URI: {}" or "URI has no host".
std::expected<ProbeTarget, std::string> probe_target(std::string_view uri);

// Seconds as a time limit: a negative, non-finite or too large value is
// refused with the message to raise. Zero is accepted (every attempt then
// fails with "cannot set a 0 duration timeout").
std::expected<std::chrono::nanoseconds, std::string> probe_timeout(double seconds);

struct ProbeOutcome {
  // The interrupt asked to stop: nothing else here holds.
  bool interrupted = false;
  bool connected = false;
  std::optional<std::uint64_t> latency_us;  // the successful attempt
  // "DNS resolution failed: {}", or the last "connect to {} failed: {}";
  // absent after a success and when the resolver returned no address.
  std::optional<std::string> error;
};

// Resolves "host:port" with the system resolver (no time limit of its own),
// then tries the addresses in the resolver's order, each with `timeout`,
// closing the first connection that opens. Blocks the calling thread.
// With an active `interrupt` the lookup runs on the blocking pool (one that
// is given up finishes there and is dropped) and the waits are sliced; an
// interrupted probe has closed its socket.
ProbeOutcome probe_connect(const ProbeTarget& target, std::chrono::nanoseconds timeout,
                           const Interrupt& interrupt = {});

}  // namespace wayvane::embed
