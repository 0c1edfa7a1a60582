#include "wayvane/embed/redact.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "wayvane/embed/config.h"

namespace wayvane::embed {
namespace {

TomlValue read(std::string_view text) {
  auto value = read_toml_value(text);
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error());
  return value ? *value : TomlValue{};
}

const TomlValue& at(const TomlValue& table, const std::string& key) { return table.table.at(key); }

bool same(const TomlValue& a, const TomlValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TomlValue::Kind::String:
    case TomlValue::Kind::DateTime:
      return a.text == b.text;
    case TomlValue::Kind::Integer:
      return a.integer == b.integer;
    case TomlValue::Kind::Float:
      return (std::isnan(a.number) && std::isnan(b.number)) ||
             (a.number == b.number && std::signbit(a.number) == std::signbit(b.number));
    case TomlValue::Kind::Boolean:
      return a.boolean == b.boolean;
    case TomlValue::Kind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same(a.items[i], b.items[i])) return false;
      }
      return true;
    case TomlValue::Kind::Table:
      if (a.table.size() != b.table.size()) return false;
      for (const auto& [key, value] : a.table) {
        auto other = b.table.find(key);
        if (other == b.table.end() || !same(value, other->second)) return false;
      }
      return true;
  }
  return false;
}

TEST(RedactTest, KeyRules) {
  TomlValue value = read(R"(
Password = "a"
password = 5
TOKEN = "t"
api_key = ["not", "a", "string"]
auth_password = "p"
AUTH_PASSWORD_ENV = "VAR"
note = "plain"
[credentials]
token = "inner"
user = "u"
uri = "socks5://u:p@127.0.0.1:1"
)");
  redact_toml_value_inner(value);
  EXPECT_EQ(at(value, "Password").text, "****");
  EXPECT_EQ(at(value, "password").kind, TomlValue::Kind::Integer);
  EXPECT_EQ(at(value, "password").integer, 5);
  EXPECT_EQ(at(value, "TOKEN").text, "****");
  // A listed key whose value is not a string is redacted recursively.
  ASSERT_EQ(at(value, "api_key").items.size(), 3u);
  EXPECT_EQ(at(value, "api_key").items[0].text, "not");
  EXPECT_EQ(at(value, "auth_password").text, "****");
  EXPECT_EQ(at(value, "AUTH_PASSWORD_ENV").text, "****");
  EXPECT_EQ(at(value, "note").text, "plain");
  const TomlValue& credentials = at(value, "credentials");
  ASSERT_EQ(credentials.kind, TomlValue::Kind::Table);
  EXPECT_EQ(at(credentials, "token").text, "****");
  EXPECT_EQ(at(credentials, "user").text, "u");
  EXPECT_EQ(at(credentials, "uri").text, "socks5://****:****@127.0.0.1:1");
}

TEST(RedactTest, UriRule) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"socks5://u:p@h:1", "socks5://****:****@h:1"},
      {"https://token@example.org/x", "https://****:****@example.org/x"},
      {"unix://u@/run/x.sock", "unix://****:****@/run/x.sock"},
      {"socks5://a@b]@h:1", "socks5://****:****@h:1"},
      {"socks5://[a@b]:1", "socks5://[a@b]:1"},
      {"socks5://]]@h:1", "socks5://****:****@h:1"},
      {"tls+socks5://u:p@h:1", "tls+socks5://****:****@h:1"},
      {"shadowsocks+tls://m:k@h:1", "shadowsocks+tls://****:****@h:1"},
      {"socks5+://u:p@h:1", "socks5+://u:p@h:1"},
      {"tcp://u:p@h:1", "tcp://u:p@h:1"},
      {"://u:p@h", "://u:p@h"},
      {"no scheme u:p@h", "no scheme u:p@h"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_uri_userinfo(c.in), c.out) << c.in;
}

// The writer's output reads back as the value it was given.
TEST(RedactTest, RenderingReadsBack) {
  const char* documents[] = {
      "",
      R"(
title = "quote \" backslash \\ tab \t nl \n ctl \u0001 del \u007F é"
"key with spaces" = 1
"dotted.key" = 2
"" = "empty key"
big = 9223372036854775807
small = -9223372036854775808
floats = [0.5, -0.0, 1e300, inf, -inf, nan, 3.0]
when = [1979-05-27T07:32:00Z, 1979-05-27 07:32:00.5-07:00, 1979-05-27T07:32:00, 1979-05-27, 07:32:00]
flags = [true, false]
nested = [[1, 2], [], ["a", { x = 1, "y z" = [{}] }]]
mixed = [{ a = 1 }, 2]
empty_array = []
[empty]
[only.sub.tables]
leaf = 1
[[fruit]]
name = "apple"
[fruit.physical]
color = "red"
[[fruit.variety]]
name = "red delicious"
[[fruit]]
[[fruit]]
name = "banana"
[a."b.c".d]
e = "f"
)",
  };
  for (const char* text : documents) {
    const TomlValue value = read(text);
    auto rendered = render_toml_document(value);
    ASSERT_TRUE(rendered.has_value());
    auto again = read_toml_value(*rendered);
    ASSERT_TRUE(again.has_value()) << again.error() << "\n" << *rendered;
    EXPECT_TRUE(same(value, *again)) << *rendered;
  }
}

TEST(RedactTest, ConfigurationRendering) {
  auto config = WayvaneConfig::from_toml_str(R"(
# comment
[[upstreams]]
uri = "socks5://user:pass@127.0.0.1:1080"
id = "up"
)");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  auto rendered = config->to_redacted_toml();
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(*rendered, "[[upstreams]]\nid = \"up\"\nuri = \"socks5://****:****@127.0.0.1:1080\"\n");
  EXPECT_EQ(config->text().find("# comment"), 1u);
}

}  // namespace
}  // namespace wayvane::embed
