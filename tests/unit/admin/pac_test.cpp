// The PAC script generator: the exact text of the worked example, list
// order, block omission and escaping.
#include <gtest/gtest.h>

#include "wayvane/admin/pac.h"

namespace wayvane::admin {
namespace {

// Builds PAC settings; the DIRECT fallback is on unless a test turns it off.
config::PacConfig pac(std::string proxy, std::vector<std::string> hosts,
                      std::vector<std::string> suffixes, bool fallback = true) {
  config::PacConfig p;
  p.proxy = std::move(proxy);
  p.direct_hosts = std::move(hosts);
  p.direct_suffixes = std::move(suffixes);
  p.direct_fallback = fallback;
  return p;
}

// The expected script returns DIRECT for plain host names, for a listed host exactly or as any of
// its subdomains, and for a listed suffix only as a subdomain. The "; DIRECT" after the proxy
// comes from the fallback.
TEST(Pac, WorkedExampleByteForByte) {
  const auto config = pac("proxy.example.org:3128", {"intranet.example.org"}, {"example.net"});
  EXPECT_EQ(generate_pac(config),
            "function FindProxyForURL(url, host) {\n"
            "  if (isPlainHostName(host)) return \"DIRECT\";\n"
            "  var directHosts = [\"intranet.example.org\"];\n"
            "  for (var i = 0; i < directHosts.length; i++) {\n"
            "    if (host == directHosts[i] || shExpMatch(host, \"*.\" + directHosts[i]))\n"
            "      return \"DIRECT\";\n"
            "  }\n"
            "  var directSuffixes = [\"example.net\"];\n"
            "  for (var i = 0; i < directSuffixes.length; i++) {\n"
            "    if (shExpMatch(host, \"*.\" + directSuffixes[i]))\n"
            "      return \"DIRECT\";\n"
            "  }\n"
            "  return \"PROXY proxy.example.org:3128; DIRECT\";\n"
            "}\n");
  // Pure: the same text again, the settings untouched.
  EXPECT_EQ(generate_pac(config), generate_pac(config));
}

// Empty lists leave out their whole block. An empty proxy still produces "PROXY " with a trailing
// space. The fallback only appends "; DIRECT". Suffixes given as "b", "a" come out as "a", "b".
TEST(Pac, ShapesOfTheScript) {
  struct Case {
    const char* name;
    config::PacConfig config;
    std::string expected;
  };
  const std::string head =
      "function FindProxyForURL(url, host) {\n"
      "  if (isPlainHostName(host)) return \"DIRECT\";\n";
  const std::vector<Case> cases = {
      {"no lists, no fallback", pac("proxy.example.org:3128", {}, {}, false),
       head + "  return \"PROXY proxy.example.org:3128\";\n}\n"},
      {"empty proxy", pac("", {}, {}, false), head + "  return \"PROXY \";\n}\n"},
      {"empty proxy with fallback", pac("", {}, {}), head + "  return \"PROXY ; DIRECT\";\n}\n"},
      {"suffixes only", pac("p:1", {}, {"b", "a"}, false),
       head + "  var directSuffixes = [\"a\", \"b\"];\n"
              "  for (var i = 0; i < directSuffixes.length; i++) {\n"
              "    if (shExpMatch(host, \"*.\" + directSuffixes[i]))\n"
              "      return \"DIRECT\";\n"
              "  }\n"
              "  return \"PROXY p:1\";\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generate_pac(c.config), c.expected);
  }
}

// Sorting is by byte value, so "Intranet" (0x49) comes before "a" (0x61), and the duplicate host
// is kept. Quotes, backslashes, tab, CR and LF are escaped, while the two non-ASCII bytes pass
// through unchanged. "it's" stays first because 'i' (0x69) is below 0xc3.
TEST(Pac, ListsAreSortedByBytesAndEscaped) {
  auto config = pac("p\"x\\y\tz:1",
                    {"b.example.org", "Intranet.example.org", "a.example.org", "a.example.org"},
                    {"it's\r\n.example", "\xc3\xa9.example"});
  const auto script = generate_pac(config);
  EXPECT_NE(script.find("  var directHosts = [\"Intranet.example.org\", \"a.example.org\", "
                        "\"a.example.org\", \"b.example.org\"];\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("  var directSuffixes = [\"it's\\r\\n.example\", \"\xc3\xa9.example\"];\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("  return \"PROXY p\\\"x\\\\y\\tz:1; DIRECT\";\n"), std::string::npos)
      << script;
  // The configured order is left alone.
  EXPECT_EQ(config.direct_hosts.front(), "b.example.org");
}

}  // namespace
}  // namespace wayvane::admin
