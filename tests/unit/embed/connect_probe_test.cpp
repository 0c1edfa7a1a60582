/*
 * Checks URL reading, probe target building, timeout conversion and the TCP probe. parse_web_url
 * is compared field by field with the expected scheme, host and port, and with exact refusal
 * texts. probe_target builds on it: it fills per-scheme default ports and hides user information
 * in the printed URI. probe_timeout turns seconds into a duration, and probe_connect is run
 * against real loopback listeners for success, refusal, a zero limit, interruption and a name
 * lookup.
 */
#include "wayvane/embed/connect_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace wayvane::embed {
namespace {

// A nullopt host means the URL has no authority. A nullopt port means no port was written or the
// written one equals the scheme's default.
struct UrlCase {
  std::string input;
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
};

// Number forms follow the special-scheme IPv4 rules. In "0x7f.1" the first part is one byte (127)
// and the last part fills the remaining three bytes, giving 127.0.0.1. A non-special scheme such
// as socks5 keeps "2130706433" as an opaque host. Unlike the core IP printer, the URL reader
// prints a mapped IPv6 address in hex groups ("[::ffff:7f00:1]").
TEST(WebUrlTest, ReadsTheStandardForms) {
  const UrlCase cases[] = {
      // Default ports of special schemes are not reported; others are kept.
      {"http://example.com", "http", "example.com", std::nullopt},
      {"http://example.com:80", "http", "example.com", std::nullopt},
      {"https://example.com:443/x", "https", "example.com", std::nullopt},
      {"https://example.com:8443", "https", "example.com", 8443},
      {"ws://h", "ws", "h", std::nullopt},
      {"wss://h:443", "wss", "h", std::nullopt},
      {"ws://h:8080", "ws", "h", 8080},
      {"socks5://h:1080", "socks5", "h", 1080},
      {"ss://h", "ss", "h", std::nullopt},
      // Case: the scheme and a special host are lower-cased, an opaque host
      // is kept as written.
      {"HTTP://Example.COM:8080", "http", "example.com", 8080},
      {"SOCKS5://Proxy.Example:1", "socks5", "Proxy.Example", 1},
      // IDNA.
      {"http://B\xC3\xBC\x63her.example/", "http", "xn--bcher-kva.example", std::nullopt},
      {"http://ex%41mple.com", "http", "example.com", std::nullopt},
      // IPv4 number forms on special schemes only.
      {"http://0x7f.1:81", "http", "127.0.0.1", 81},
      {"http://2130706433/", "http", "127.0.0.1", std::nullopt},
      {"http://0177.0.0.01", "http", "127.0.0.1", std::nullopt},
      {"http://127.0.0.1.", "http", "127.0.0.1", std::nullopt},
      {"socks5://2130706433:1", "socks5", "2130706433", 1},
      // IPv6 in brackets, written in its shortest form.
      {"socks5://[::1]:1080", "socks5", "[::1]", 1080},
      {"http://[0:0:0:0:0:0:0:1]", "http", "[::1]", std::nullopt},
      {"http://[2001:DB8:0:0:1:0:0:1]:8080", "http", "[2001:db8::1:0:0:1]", 8080},
      {"http://[::ffff:127.0.0.1]", "http", "[::ffff:7f00:1]", std::nullopt},
      // User information, path, query and fragment around the host.
      {"trojan://pass@h:443?sni=x#f", "trojan", "h", 443},
      {"socks5://u:p@w@h:1", "socks5", "h", 1},
      // Surrounding blanks and embedded line breaks.
      {"  http://h\n:81 ", "http", "h", 81},
      // No authority: no host.
      {"example.com:8080", "example.com", std::nullopt, std::nullopt},
      {"socks5:h", "socks5", std::nullopt, std::nullopt},
      // A file URL has a host only between "//" and the path; "localhost"
      // is the empty host. Other special schemes skip any slashes.
      {"file:///etc/passwd", "file", std::nullopt, std::nullopt},
      {"file:/etc/passwd", "file", std::nullopt, std::nullopt},
      {"file:etc", "file", std::nullopt, std::nullopt},
      {"file://localhost/etc", "file", std::nullopt, std::nullopt},
      {"file://C:/x", "file", std::nullopt, std::nullopt},
      {"file://Server/share", "file", "server", std::nullopt},
      {"file:\\\\h\\x", "file", "h", std::nullopt},
      {"http:///h/x", "http", "h", std::nullopt},
      {"http:\\\\h", "http", "h", std::nullopt},
  };
  for (const UrlCase& c : cases) {
    auto url = parse_web_url(c.input);
    // Every case must parse; the reader's error is streamed so a failing input shows why it was
    // refused.
    ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.input;
    EXPECT_EQ(url->host, c.host) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
  }
}

// In the "__" chain case, the port text runs on past 1080 into non-digits, so the whole string
// fails as a port rather than being split into two URLs. "0x100000000" needs more than 32 bits and
// is refused as IPv4.
TEST(WebUrlTest, RefusesWhatTheStandardRefuses) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:8080", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"//h:1", "relative URL without a base"},
      {"http://h:65536", "invalid port number"},
      {"http://h:8o", "invalid port number"},
      {"socks5://h:1080__http://x:8080", "invalid port number"},
      {"http://", "empty host"},
      {"http://u:p@", "empty host"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[zz::1]", "invalid IPv6 address"},
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://0x100000000", "invalid IPv4 address"},
      {"http://a%20b", "invalid domain character"},
      {"socks5://a<b", "invalid host character"},
      // A file host has no user information and no port.
      {"file://u@h/", "invalid domain character"},
      {"file://h:1/", "invalid domain character"},
  };
  for (const auto& [input, error] : cases) {
    auto url = parse_web_url(input);
    ASSERT_FALSE(url.has_value()) << input;
    EXPECT_EQ(url.error(), error) << input;
  }
}

TEST(ProbeTargetTest, FillsDefaultPortsAndHidesUserInformation) {
  struct Case {
    std::string uri;
    std::string host;
    std::uint16_t port;
    bool has_auth;
    std::string redacted;
  };
  const Case cases[] = {
      {"socks5://h", "h", 1080, false, "socks5://h:1080"},
      {"socks4a://h", "h", 1080, false, "socks4a://h:1080"},
      {"ss://h", "h", 8388, false, "ss://h:8388"},
      {"trojan://h", "h", 443, false, "trojan://h:443"},
      {"https://h", "h", 443, false, "https://h:443"},
      {"https://h:443", "h", 443, false, "https://h:443"},
      {"http://h:80", "h", 80, false, "http://h:80"},
      {"ws://h", "h", 0, false, "ws://h:0"},
      {"wss://h:443", "h", 0, false, "wss://h:0"},
      {"ws://h:9000", "h", 9000, false, "ws://h:9000"},
      {"gopher://h", "h", 0, false, "gopher://h:0"},
      {"socks5://user:secret@h:1/p?q#f", "h", 1, true, "socks5://****@h:1"},
      {"socks5://:secret@h:1", "h", 1, true, "socks5://****@h:1"},
      {"socks5://@h:1", "h", 1, false, "socks5://h:1"},
      {"socks5://[::1]", "[::1]", 1080, false, "socks5://[::1]:1080"},
  };
  for (const Case& c : cases) {
    auto target = probe_target(c.uri);
    ASSERT_TRUE(target.has_value()) << c.uri << ": " << target.error();
    EXPECT_EQ(target->host, c.host) << c.uri;
    EXPECT_EQ(target->port, c.port) << c.uri;
    EXPECT_EQ(target->has_auth, c.has_auth) << c.uri;
    EXPECT_EQ(target->redacted_uri, c.redacted) << c.uri;
  }
  // A relative input fails in the reader and keeps its message behind an "invalid URI: " prefix. A
  // URL that parses but has no authority or an empty file host fails with one shared text.
  EXPECT_EQ(probe_target("127.0.0.1:1080").error(), "invalid URI: relative URL without a base");
  EXPECT_EQ(probe_target("example.com:1080").error(), "URI has no host");
  EXPECT_EQ(probe_target("socks5://").error(), "URI has no host");
  EXPECT_EQ(probe_target("file:///etc/passwd").error(), "URI has no host");
}

// Seconds given as a double become nanoseconds, so 1e-9 gives exactly one. Negative, NaN, infinite
// and values too large for the duration are refused. Zero is accepted here even though
// probe_connect later refuses a zero limit.
TEST(ProbeTimeoutTest, AcceptsZeroAndRefusesWhatNoDurationHolds) {
  EXPECT_EQ(probe_timeout(0.0).value(), std::chrono::nanoseconds(0));
  EXPECT_EQ(probe_timeout(1.5).value(), std::chrono::milliseconds(1500));
  EXPECT_EQ(probe_timeout(1e-9).value(), std::chrono::nanoseconds(1));
  for (double bad : {-1.0, -1e-12, std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    EXPECT_FALSE(probe_timeout(bad).has_value()) << bad;
  }
}

// A loopback listener on an ephemeral port, closed with the test.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  // Binding port 0 on loopback lets the kernel choose a free port, which getsockname then reads
  // back into port.
  explicit Listener(int backlog = 4) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(ProbeConnectTest, ReportsSuccessRefusalAndAZeroLimit) {
  std::uint16_t closed_port = 0;
  {
    // A listener closed at the end of its block leaves a port with nothing behind it, so a later
    // connect there is refused.
    Listener gone;
    closed_port = gone.port;
  }
  Listener open;
  auto target = probe_target("socks5://127.0.0.1:" + std::to_string(open.port)).value();
  ProbeOutcome ok = probe_connect(target, std::chrono::seconds(5));
  EXPECT_TRUE(ok.connected);
  EXPECT_TRUE(ok.latency_us.has_value());
  EXPECT_FALSE(ok.error.has_value());

  // A zero limit is not read as "no limit": the probe reports an error without connecting.
  ProbeOutcome zero = probe_connect(target, std::chrono::nanoseconds(0));
  EXPECT_FALSE(zero.connected);
  EXPECT_EQ(zero.error, "connect to 127.0.0.1:" + std::to_string(open.port) +
                            " failed: cannot set a 0 duration timeout");

  auto refused_target = probe_target("http://127.0.0.1:" + std::to_string(closed_port)).value();
  ProbeOutcome refused = probe_connect(refused_target, std::chrono::seconds(5));
  EXPECT_FALSE(refused.connected);
  EXPECT_FALSE(refused.latency_us.has_value());
  EXPECT_EQ(refused.error, "connect to 127.0.0.1:" + std::to_string(closed_port) +
                               " failed: Connection refused (os error 111)");
}

TEST(ProbeConnectTest, InterruptedProbeStopsWaiting) {
  // A listener whose accept queue is full drops further connection
  // requests: the probe's connect would wait out its whole limit.
  Listener full(0);
  // Three nonblocking connects are aimed at the backlog-0 listener so its queue is occupied before
  // the probe connects.
  std::vector<int> queued;
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(full.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(fd);
  }
  auto target = probe_target("socks5://127.0.0.1:" + std::to_string(full.port)).value();
  int asked = 0;
  const auto begin = std::chrono::steady_clock::now();
  // The callback answers true on its third call, so the probe gives up long before its five-minute
  // limit. Interruption is reported through interrupted, not as an error.
  ProbeOutcome outcome =
      probe_connect(target, std::chrono::minutes(5), Interrupt([&] { return ++asked >= 3; }));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::minutes(1));
  EXPECT_TRUE(outcome.interrupted);
  EXPECT_FALSE(outcome.connected);
  EXPECT_FALSE(outcome.error.has_value());
  for (int fd : queued) ::close(fd);

  // A lookup given up is dropped; the result of one that ends is used.
  Listener open;
  // "localhost" forces a name lookup under an interrupt that never fires; the lookup's result must
  // still be used and the connect must succeed.
  auto reachable = probe_target("socks5://localhost:" + std::to_string(open.port)).value();
  ProbeOutcome ok =
      probe_connect(reachable, std::chrono::seconds(5), Interrupt([] { return false; }));
  EXPECT_TRUE(ok.connected) << ok.error.value_or("");
}

}  // namespace
}  // namespace wayvane::embed
