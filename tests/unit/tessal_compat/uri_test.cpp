// The tessal URI and chain grammar: parsed fields, errors with their exact
// texts, endpoint rendering and the rendering without secrets.
#include "wayvane/tessal_compat/uri.h"

#include <gtest/gtest.h>

namespace wayvane::tessal_compat {
namespace {

struct Parsed {
  const char* input;
  const char* scheme;
  const char* host;
  std::uint16_t port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  const char* endpoint;
  const char* redacted;
};

TEST(TessalUri, ParsesFieldsEndpointAndRedaction) {
  using std::nullopt;
  const Parsed cases[] = {
      {"ss://aes-256-gcm:secret@h", "ss", "h", 8388, "aes-256-gcm", "secret", "h:8388",
       "ss://****:****@h:8388"},
      // The last '@' splits; the first ':' of the user information splits.
      {"http://u:p@ss:w@rd@h:1", "http", "h", 1, "u", "p@ss:w@rd", "h:1", "http://****:****@h:1"},
      {"http://@h:1", "http", "h", 1, "", "", "h:1", "http://****:****@h:1"},
      // Trojan-style user information without ':' is all password.
      {"trojan://pass@h", "trojan", "h", 443, "", "pass", "h:443", "trojan://****:****@h:443"},
      {"socks5://u:p@[::1]:1080", "socks5", "::1", 1080, "u", "p", "[::1]:1080",
       "socks5://****:****@[::1]:1080"},
      // The last '@' ends the user information whatever stands before it:
      // a '[' or a '?' belongs to the password.
      {"socks5://user:pa[ss@h:1", "socks5", "h", 1, "user", "pa[ss", "h:1",
       "socks5://****:****@h:1"},
      {"socks5://user:12?ss@h:1", "socks5", "h", 1, "user", "12?ss", "h:1",
       "socks5://****:****@h:1"},
      {"socks5://user:pa[s?s]@[::1]:1", "socks5", "::1", 1, "user", "pa[s?s]", "[::1]:1",
       "socks5://****:****@[::1]:1"},
      {"http://admin:8080?secret@proxy:3128", "http", "proxy", 3128, "admin", "8080?secret",
       "proxy:3128", "http://****:****@proxy:3128"},
      {"socks5://user:secret?rule=x@h:1", "socks5", "h", 1, "user", "secret?rule=x", "h:1",
       "socks5://****:****@h:1"},
      // ... unless the '@' sits in a rule value after an endpoint of its own.
      {"socks5://h:8080?rule=x@evil.example:9", "socks5", "h", 8080, nullopt, nullopt, "h:8080",
       "socks5://h:8080?rule=x@evil.example:9"},
      {"socks5://u:p?w@h:1?rule=a@b", "socks5", "h", 1, "u", "p?w", "h:1",
       "socks5://****:****@h:1?rule=a@b"},
      // Without a host before the query, the '@' ends user information.
      {"http+in://?rule=r2:Pw@127.0.0.1:49037", "http", "127.0.0.1", 49037, "?rule=r2", "Pw",
       "127.0.0.1:49037", "http+in://****:****@127.0.0.1:49037"},
      {"socks5://:1080?rule=x@h:1", "socks5", "h", 1, "", "1080?rule=x", "h:1",
       "socks5://****:****@h:1"},
      {"http://h:+80", "http", "h", 80, nullopt, nullopt, "h:80", "http://h:80"},
      {"http://h", "http", "h", 80, nullopt, nullopt, "h:80", "http://h:80"},
      {"http+tls://h", "http", "h", 80, nullopt, nullopt, "h:80", "http+tls://h:80"},
      {"ws://h", "ws", "h", 443, nullopt, nullopt, "h:443", "ws://h:443"},
      {"ssr://h", "ssr", "h", 0, nullopt, nullopt, "h:0", "ssr://h:0"},
      {"redir://h", "redir", "h", 0, nullopt, nullopt, "h:0", "redir://h:0"},
      {"http://h:0", "http", "h", 0, nullopt, nullopt, "h:0", "http://h:0"},
      {"http://", "http", "", 0, nullopt, nullopt, ":0", "http://:0"},
      {"http://[]:80", "http", "", 80, nullopt, nullopt, ":80", "http://:80"},
      {"socks5://:1080", "socks5", "", 1080, nullopt, nullopt, ":1080", "socks5://:1080"},
      {"socks5://u:p@", "socks5", "", 0, "u", "p", ":0", "socks5://****:****@:0"},
      // An unbracketed IPv6 literal splits at its last colon.
      {"http://::1", "http", ":", 1, nullopt, nullopt, "[:]:1", "http://[:]:1"},
      {"http://a.b?c://d", "http", "a.b", 80, nullopt, nullopt, "a.b:80", "http://a.b:80"},
      // "+ssl" and "+tls" render alike; "+in" once whatever the count.
      {"http+ssl+in+in://user9:s3cr@h:1?rule=r&rules_file=f", "http", "h", 1, "user9", "s3cr",
       "h:1", "http+tls+in://****:****@h:1?rule=r?rules_file=f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto uri = parse_tessal_uri(c.input);
    ASSERT_TRUE(uri.has_value()) << uri.error().to_string();
    EXPECT_EQ(uri->scheme, c.scheme);
    EXPECT_EQ(uri->host, c.host);
    EXPECT_EQ(uri->port, c.port);
    EXPECT_EQ(uri->username, c.username);
    EXPECT_EQ(uri->password, c.password);
    EXPECT_EQ(uri->endpoint_display(), c.endpoint);
    EXPECT_EQ(uri->redacted_display(), c.redacted);
    // No secret survives the redaction (the cases' secrets are distinctive).
    for (const auto& secret : {c.username, c.password}) {
      if (secret && secret->size() > 1) {
        EXPECT_EQ(uri->redacted_display().find(*secret), std::string::npos) << *secret;
      }
    }
  }
}

TEST(TessalUri, Modifiers) {
  auto uri = parse_tessal_uri("socks5+in+tls+in://h:1");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->scheme, "socks5");
  EXPECT_TRUE(uri->tls);
  EXPECT_FALSE(uri->ssl);
  EXPECT_TRUE(uri->inbound);
  EXPECT_EQ(uri->backward_num, 2u);

  auto ssl = parse_tessal_uri("http+ssl+in+in://u:p@h:1?rule=r&rules_file=f");
  ASSERT_TRUE(ssl);
  EXPECT_TRUE(ssl->tls && ssl->ssl && ssl->inbound);
  EXPECT_EQ(ssl->backward_num, 2u);
  EXPECT_EQ(ssl->rule, "r");
  EXPECT_EQ(ssl->rules_file, "f");
}

TEST(TessalUri, UnixPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"unix:///tmp/a.sock", "/tmp/a.sock"},
      {"unix://tmp/a.sock", "/tmp/a.sock"},
      {"unix:///tmp/a@b:c", "/tmp/a@b:c"},
  };
  for (const auto& [input, path] : cases) {
    auto uri = parse_tessal_uri(input);
    ASSERT_TRUE(uri) << input;
    EXPECT_EQ(uri->unix_path, path);
    EXPECT_EQ(uri->host, "");
    EXPECT_EQ(uri->port, 0);
    EXPECT_FALSE(uri->username);
  }
  auto uri = parse_tessal_uri("unix+tls:///var/run/x.sock?rule=r");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->redacted_display(), "unix:///var/run/****");
  EXPECT_EQ(uri->rule, "r");
  EXPECT_EQ(parse_tessal_uri("unix:///x")->redacted_display(), "unix:///****");
  EXPECT_EQ(parse_tessal_uri("unix:///tmp/a@b:c")->redacted_display(), "unix:///tmp/****");
}

TEST(TessalUri, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.b?c://d", "invalid URI: missing scheme in URI: a.b?c://d"},
      {"h:1", "invalid URI: missing scheme in URI: h:1"},
      {"HTTP://h:1", "unsupported protocol: HTTP"},
      {"http+TLS://h:1", "unsupported protocol: http+TLS"},
      {"http+tls+x://h:1", "unsupported protocol: http+tls+x"},
      {"://h:1", "unsupported protocol: "},
      {"+tls://h:1", "unsupported protocol: "},
      {"ftp://h", "unsupported protocol: ftp"},
      {"unix://", "invalid URI: unix:// URI requires a path (e.g. unix:///tmp/socket)"},
      {"unix://?rule=x", "invalid URI: unix:// URI requires a path (e.g. unix:///tmp/socket)"},
      {"socks5://[::1", "invalid URI: unterminated IPv6 bracket"},
      {"socks5://[::1]", "invalid URI: expected ':' after IPv6 bracket"},
      {"socks5://[::1]x", "invalid URI: expected ':' after IPv6 bracket"},
      {"socks5://[::1]:", "invalid URI: invalid port: cannot parse integer from empty string"},
      {"socks5://[::1]:x", "invalid URI: invalid port: invalid digit found in string"},
      {"http://h:", "invalid URI: invalid port '': cannot parse integer from empty string"},
      {"http://h:65536",
       "invalid URI: invalid port '65536': number too large to fit in target type"},
      {"http://h:80/path", "invalid URI: invalid port '****': invalid digit found in string"},
      {"http://h:-1", "invalid URI: invalid port '****': invalid digit found in string"},
      {"http://h:+", "invalid URI: invalid port '****': invalid digit found in string"},
      // A port with more than digits is not shown: it may be a password.
      {"socks5://user:secret", "invalid URI: invalid port '****': invalid digit found in string"},
  };
  for (const auto& [input, text] : cases) {
    auto uri = parse_tessal_uri(input);
    ASSERT_FALSE(uri) << input;
    EXPECT_EQ(uri.error().to_string(), text) << input;
  }
  EXPECT_EQ(parse_tessal_uri("HTTP://h:1").error().kind(), CompatError::Kind::UnsupportedProtocol);
}

// Every error a URI or chain with credentials can give: the password is
// never part of the text (it reaches Python exceptions and messages).
TEST(TessalUri, ErrorsNeverShowThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"user:s3cr3t@h:1", "invalid URI: missing scheme in URI: ****:****@h:1"},
      {"user:s3cr3t@h?x://y", "invalid URI: missing scheme in URI: ****:****@h?x://y"},
      {"socks5://user:s3cr3t", "invalid URI: invalid port '****': invalid digit found in string"},
      {"socks5://user:s3cr3t@h:x",
       "invalid URI: invalid port '****': invalid digit found in string"},
      {"socks5://user:s3cr3t@[::1]:x", "invalid URI: invalid port: invalid digit found in string"},
      {"socks5://user:s3cr3t@[::1", "invalid URI: unterminated IPv6 bracket"},
      {"socks5://user:s3cr3t@[::1]", "invalid URI: expected ':' after IPv6 bracket"},
      {"ftp://user:s3cr3t@h:1", "unsupported protocol: ftp"},
      {"socks5://user:s3cr3t@h:1,http://p:1",
       "invalid URI: semicolon and comma are not chain separators in tessal; use '__' (double "
       "underscore) to separate hops: socks5://****:****@h:1,http://p:1"},
      {"socks5://user:s3,cr3t@h:1",
       "invalid URI: semicolon and comma are not chain separators in tessal; use '__' (double "
       "underscore) to separate hops: socks5://****:****@h:1"},
      {"socks5://user:s3cr3t@h:1__",
       "invalid URI: chain URI has leading or trailing '__' separator: socks5://****:****@h:1__"},
      {"__socks5://user:s3cr3t@h:1",
       "invalid URI: chain URI has leading or trailing '__' separator: "
       "__socks5://****:****@h:1"},
      {"socks5://user:s3cr3t@h:1____http://u:pw2@p:1",
       "invalid URI: chain URI has doubled '____' separator: "
       "socks5://****:****@h:1____http://****:****@p:1"},
      {"socks5://user:s3cr3t@h:1__http://u:pw2",
       "invalid URI: invalid port '****': invalid digit "
       "found in string"},
  };
  for (const auto& [input, text] : cases) {
    auto chain = parse_tessal_chain(input);
    ASSERT_FALSE(chain) << input;
    EXPECT_EQ(chain.error().to_string(), text) << input;
    for (const char* secret : {"s3cr3t", "s3,cr3t", "pw2"}) {
      EXPECT_EQ(chain.error().to_string().find(secret), std::string::npos) << input;
    }
  }
}

TEST(TessalUri, Query) {
  const struct {
    const char* query;
    std::optional<std::string> rule;
    std::optional<std::string> rules_file;
  } cases[] = {
      {"rule=a&rule=b", "b", std::nullopt},  {"rule=", std::nullopt, std::nullopt},
      {"rule", std::nullopt, std::nullopt},  {"x=1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},      {"rule=a=b&rules_file=f&&", "a=b", "f"},
      {"c://d", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto params = extract_query_params(c.query);
    EXPECT_EQ(params.rule, c.rule) << c.query;
    EXPECT_EQ(params.rules_file, c.rules_file) << c.query;
  }
  auto uri = parse_tessal_uri("http://h:1?");
  ASSERT_TRUE(uri);
  EXPECT_FALSE(uri->rule);
}

TEST(TessalChain, ParsesAndRefuses) {
  auto chain = parse_tessal_chain("http://a:1__socks5://b:2");
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->hops.size(), 2u);
  EXPECT_EQ(chain->redacted_display(), "http://a:1__socks5://b:2");
  EXPECT_TRUE(validate_chain_hops(*chain).empty());

  auto secret = parse_tessal_chain("ss://aes-256-gcm:pw@h:1__direct://x:1");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->redacted_display(), "ss://****:****@h:1__direct://x:1");
  const auto refused = validate_chain_hops(*secret);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], (std::pair<std::size_t, std::string>{1, "direct"}));

  auto refused_all = parse_tessal_chain("ssh://h:22__unix:///s__ssr://h:1__redir://h:2");
  ASSERT_TRUE(refused_all);
  EXPECT_EQ(validate_chain_hops(*refused_all).size(), 4u);

  const std::pair<const char*, const char*> errors[] = {
      {"", "invalid URI: chain URI has empty hop segment: "},
      {"__http://a:1",
       "invalid URI: chain URI has leading or trailing '__' separator: __http://a:1"},
      {"http://a:1__",
       "invalid URI: chain URI has leading or trailing '__' separator: http://a:1__"},
      {"http://a:1____socks5://b:2",
       "invalid URI: chain URI has doubled '____' separator: http://a:1____socks5://b:2"},
      {"http://a:1,socks5://b:2",
       "invalid URI: semicolon and comma are not chain separators in tessal; use '__' (double "
       "underscore) to separate hops: http://a:1,socks5://b:2"},
      {"http://u:a;b@h:1",
       "invalid URI: semicolon and comma are not chain separators in tessal; use '__' (double "
       "underscore) to separate hops: http://****:****@h:1"},
      {"http://a:1___socks5://b:2", "unsupported protocol: _socks5"},
      {"http://a:1__ftp://b", "unsupported protocol: ftp"},
  };
  for (const auto& [input, text] : errors) {
    auto parsed = parse_tessal_chain(input);
    ASSERT_FALSE(parsed) << input;
    EXPECT_EQ(parsed.error().to_string(), text) << input;
  }
}

TEST(TessalUri, SchemeTableAndLegacyCiphers) {
  EXPECT_EQ(default_port_for_scheme("ws"), 443);
  EXPECT_EQ(default_port_for_scheme("ssh"), 22);
  EXPECT_EQ(default_port_for_scheme("shadowsocks"), 8388);
  EXPECT_EQ(default_port_for_scheme("raw"), std::nullopt);
  EXPECT_EQ(default_port_for_scheme("HTTP"), std::nullopt);
  for (const char* scheme :
       {"ss",     "shadowsocks", "h2",      "ws",     "wss",    "http",   "https",
        "trojan", "socks4",      "socks4a", "socks5", "ssh",    "ssr",    "redir",
        "direct", "raw",         "tunnel",  "bind",   "listen", "rebind", "backward"}) {
    EXPECT_TRUE(parse_tessal_uri(std::string(scheme) + "://h:1")) << scheme;
  }
  EXPECT_TRUE(is_legacy_ss_method("AES-128-CFB"));
  EXPECT_TRUE(is_legacy_ss_method("rc4-md5"));
  EXPECT_FALSE(is_legacy_ss_method("aes-128-cfb1"));
  EXPECT_FALSE(is_legacy_ss_method("aes-256-gcm"));
}

}  // namespace
}  // namespace wayvane::tessal_compat
