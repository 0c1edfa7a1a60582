// The runtime snapshot: generations, reuse of unchanged upstream runtimes,
// probe targets and the errors of groups and rules.
#include <gtest/gtest.h>

#include "wayvane/runtime/snapshot.h"

namespace wayvane::runtime {
namespace {

config::UpstreamConfig upstream(std::string id, std::string uri) {
  config::UpstreamConfig u;
  u.id = std::move(id);
  u.hops = *uri::parse_proxy_chain(uri);
  return u;
}

config::UpstreamGroupConfig group(std::string id, std::vector<std::string> members) {
  config::UpstreamGroupConfig g{routing::UpstreamGroupId(std::move(id)), std::move(members)};
  return g;
}

config::RuntimeConfig base_config() {
  config::RuntimeConfig c;
  c.upstreams.push_back(upstream("a", "socks5://10.0.0.1:1080"));
  c.upstreams.push_back(upstream("b", "http://proxy.example:3128"));
  c.upstreams.push_back(upstream("c", "socks5://[2001:db8::1]:1080"));
  c.upstream_groups.push_back(group("g", {"a", "b"}));
  c.rules.push_back(routing::CompiledRule{
      routing::RuleId("r"), routing::MatchExpr::always(),
      routing::RouteActionSpec::upstream_group(routing::UpstreamGroupId("g"))});
  return c;
}

TEST(Snapshot, FirstGenerationBuildsEveryUpstreamWithItsProbeTarget) {
  const auto config = base_config();
  // A null previous snapshot leaves nothing to reuse, so the generation count starts at 0 and
  // every upstream runtime is built fresh.
  auto snapshot = compile_runtime_snapshot(config, nullptr);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const auto& s = **snapshot;
  EXPECT_EQ(s.generation, 0u);
  ASSERT_EQ(s.upstreams.size(), 3u);
  // Only an IPv4 literal first hop is probed.
  ASSERT_TRUE(s.upstreams.at("a")->probe_target());
  EXPECT_EQ(s.upstreams.at("a")->probe_target()->port, 1080);
  EXPECT_EQ(s.upstreams.at("a")->probe_target()->ip.to_string(), "10.0.0.1");
  EXPECT_FALSE(s.upstreams.at("b")->probe_target());
  EXPECT_FALSE(s.upstreams.at("c")->probe_target());
  const auto* g = s.router->group("g");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->members().size(), 2u);
  // Group members are the very runtime pointers held in the snapshot's upstream map, so equality
  // here is pointer identity, not equal contents.
  EXPECT_EQ(g->members()[0], s.upstreams.at("a"));
}

TEST(Snapshot, ReloadKeepsUnchangedUpstreamRuntimesAndReplacesChangedOnes) {
  auto config = base_config();
  auto first = compile_runtime_snapshot(config, nullptr);
  ASSERT_TRUE(first);

  // Only `a` stays unchanged. `b` changes only its health interval and `c` only its hop port (1080
  // to 1081); either change alone is enough to get a new runtime.
  config.upstreams[1].health.interval = config::Duration::from_secs(31);  // health: new
  config.upstreams[2] = upstream("c", "socks5://[2001:db8::1]:1081");     // hop: new
  // Passing the previous snapshot lets compilation reuse unchanged runtimes, and it raises the
  // generation from 0 to 1.
  auto second = compile_runtime_snapshot(config, first->get());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->generation, 1u);
  EXPECT_EQ((*second)->upstreams.at("a"), (*first)->upstreams.at("a"));
  EXPECT_NE((*second)->upstreams.at("b"), (*first)->upstreams.at("b"));
  EXPECT_NE((*second)->upstreams.at("c"), (*first)->upstreams.at("c"));
  // The kept runtime is the very member of the new group.
  EXPECT_EQ((*second)->router->group("g")->members()[0], (*first)->upstreams.at("a"));

  // Compiling the same config again still raises the generation, to 2: the count grows on each
  // compile, whether or not anything changed.
  auto third = compile_runtime_snapshot(config, second->get());
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->generation, 2u);

  // New HTTP/2 settings take effect: a runtime with the new ones; the same
  // settings again keep it.
  config.upstreams[0].h2 = config::CompiledH2Config{};
  auto fourth = compile_runtime_snapshot(config, third->get());
  ASSERT_TRUE(fourth);
  EXPECT_NE((*fourth)->upstreams.at("a"), (*third)->upstreams.at("a"));
  EXPECT_EQ((*fourth)->upstreams.at("a")->chain_settings().h2.keepalive_interval,
            std::chrono::seconds(30));
  // An unchanged HTTP/2 config compares equal, so `a`'s runtime is reused by pointer.
  auto fifth = compile_runtime_snapshot(config, fourth->get());
  ASSERT_TRUE(fifth);
  EXPECT_EQ((*fifth)->upstreams.at("a"), (*fourth)->upstreams.at("a"));
}

TEST(Snapshot, GroupAndRuleErrorsNameTheFirstOffender) {
  // Each case names its SCOPED_TRACE label, edits a copy of the base config and gives the exact
  // error text expected.
  struct Case {
    const char* name;
    std::function<void(config::RuntimeConfig&)> change;
    std::string message;
  };
  // With every upstream cleared, the error names 'a', the first member of g. The last case breaks
  // both a group and a rule but gets the group's error, so groups are checked before rules.
  const std::vector<Case> cases = {
      {"unknown member", [](auto& c) { c.upstream_groups[0].members.push_back("zz"); },
       "group 'g' references unknown upstream 'zz'"},
      {"no members", [](auto& c) { c.upstream_groups[0].members.clear(); },
       "group 'g' has no valid members"},
      {"no upstreams at all", [](auto& c) { c.upstreams.clear(); },
       "group 'g' references unknown upstream 'a'"},
      {"rule to unknown group",
       [](auto& c) {
         c.rules.push_back(routing::CompiledRule{
             routing::RuleId("bad"), routing::MatchExpr::always(),
             routing::RouteActionSpec::upstream_group(routing::UpstreamGroupId("nope"))});
       },
       "rule 'bad' references unknown group 'nope'"},
      {"group errors before rule errors",
       [](auto& c) {
         c.rules.push_back(routing::CompiledRule{
             routing::RuleId("bad"), routing::MatchExpr::always(),
             routing::RouteActionSpec::upstream_group(routing::UpstreamGroupId("nope"))});
         c.upstream_groups[0].members.clear();
       },
       "group 'g' has no valid members"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh base config, so one case's edit never carries into the next.
    auto config = base_config();
    c.change(config);
    auto snapshot = compile_runtime_snapshot(config, nullptr);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message, c.message);
  }
}

TEST(Snapshot, DefaultActionNamingAMissingGroupCompiles) {
  auto config = base_config();
  // Unlike a rule, a default action that names a missing group does not stop compilation.
  config.default_action = routing::RouteActionSpec::upstream_group(routing::UpstreamGroupId("x"));
  EXPECT_TRUE(compile_runtime_snapshot(config, nullptr));
}

}  // namespace
}  // namespace wayvane::runtime
