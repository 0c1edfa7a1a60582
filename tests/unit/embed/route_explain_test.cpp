#include "wayvane/embed/route_explain.h"

#include <gtest/gtest.h>

#include <string>

namespace wayvane::embed {
namespace {

core::TargetAddr target(std::string_view text) { return core::TargetAddr::from_str(text).value(); }

constexpr std::string_view kGroupConfig = R"(
version = 7

[[upstreams]]
id = "u1"
uri = "socks5://127.0.0.1:1080"

[[upstream_groups]]
id = "g"
scheduler = "round-robin"
members = ["u1"]

[[rules]]
id = "to-g"
match = { host_exact = "example.com" }
upstream_group = "g"
)";

TEST(RouteExplainTest, NamesTheGroupButSelectsNothing) {
  auto hit = explain_route(kGroupConfig, target("example.com:443"));
  ASSERT_TRUE(hit.has_value()) << hit.error();
  EXPECT_EQ(hit->target, "example.com:443");
  EXPECT_EQ(hit->listener, "");
  EXPECT_EQ(hit->protocol, "socks5");
  EXPECT_EQ(hit->transport, "tcp");
  EXPECT_EQ(hit->matched_rule, "to-g");
  EXPECT_EQ(hit->action, "upstream group g");
  EXPECT_EQ(hit->upstream_group, "g");
  EXPECT_FALSE(hit->scheduler.has_value());
  EXPECT_TRUE(hit->eligible_upstreams.empty());
  EXPECT_FALSE(hit->selected_upstream.has_value());
  EXPECT_EQ(hit->generation, 0u);

  auto miss = explain_route(kGroupConfig, target("[::1]:80"));
  ASSERT_TRUE(miss.has_value());
  EXPECT_EQ(miss->target, "[::1]:80");
  EXPECT_EQ(miss->matched_rule, "default");
  EXPECT_EQ(miss->action, "direct");
}

TEST(RouteExplainTest, DefaultRejectAndErrors) {
  auto blocked = explain_route("[routing]\ndefault = \"reject\"\n", target("h:1"));
  ASSERT_TRUE(blocked.has_value()) << blocked.error();
  EXPECT_EQ(blocked->action, "reject(target address blocked)");

  auto unknown_key = explain_route("bogus = 1\n", target("h:1"));
  ASSERT_FALSE(unknown_key.has_value());
  EXPECT_TRUE(unknown_key.error().starts_with("failed to parse TOML: ")) << unknown_key.error();

  auto bad_rule = explain_route("[[rules]]\nid = \"r\"\nhost_regex = \"(\"\n", target("h:1"));
  ASSERT_FALSE(bad_rule.has_value());
  EXPECT_TRUE(bad_rule.error().starts_with("failed to compile config: configuration error at "))
      << bad_rule.error();
}

TEST(MaskUriUserinfoTest, HidesUpToTheLastAtOutsideBrackets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"socks5://user:pass@h:1080", "socks5://****@h:1080"},
      {"socks5://h:1080", "socks5://h:1080"},
      {"socks5://u:p@ss@h:1", "socks5://****@h:1"},
      {"socks5://a:1__http://u:p@b:2", "socks5://****@b:2"},
      {"http://[fe80::1@x]:1", "http://[fe80::1@x]:1"},
      {"no-scheme@h", "no-scheme@h"},
      {"socks5://", "socks5://"},
  };
  for (const auto& [uri, masked] : cases) EXPECT_EQ(mask_uri_userinfo(uri), masked) << uri;
}

}  // namespace
}  // namespace wayvane::embed
