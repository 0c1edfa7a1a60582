#include "wayvane/routing/router.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "fixtures.h"
#include "wayvane/routing/scheduler.h"

namespace wayvane::routing {
namespace {

using testing::make_upstream;
using testing::members;
using testing::RequestData;
using testing::to_host;
using S = HealthState;

void set_state(const UpstreamPtr& u, HealthState state) { u->health().reset(state); }

CompiledRule rule(std::string name, MatchExpr expr, RouteActionSpec action) {
  return CompiledRule{RuleId(std::move(name)), std::move(expr), std::move(action)};
}

RouteActionSpec to_group(std::string name) {
  return RouteActionSpec::upstream_group(UpstreamGroupId(std::move(name)));
}

Router router_with_group(UpstreamGroup group, RouteActionSpec default_action = to_group("g")) {
  std::vector<std::pair<UpstreamGroupId, UpstreamGroup>> groups;
  UpstreamGroupId id = group.id();
  groups.emplace_back(std::move(id), std::move(group));
  return Router::with_groups({}, std::move(default_action), std::move(groups));
}

std::string selected_name(const std::expected<SelectedRoute, RouteError>& result) {
  if (!result) return "error";
  if (const auto* up = result->as_upstream()) return up->upstream.str();
  return "direct";
}

std::expected<SelectedRoute, RouteError> route(const Router& router, const RequestData& data) {
  auto request = data.request();
  return router.select(router.decide(request), request);
}

// ---------------------------------------------------------------------------
// Deciding

TEST(RouterDecideTest, FirstMatchingRuleWinsElseDefault) {
  std::vector<CompiledRule> rules;
  rules.push_back(rule("block-ads", MatchExpr::host_suffix("ads.example"),
                       RouteActionSpec::reject(core::RejectReason::Blocked)));
  rules.push_back(rule("web", MatchExpr::destination_port(PortMatcher::set({80, 443})),
                       RouteActionSpec::direct()));
  rules.push_back(rule("also-web", MatchExpr::always(), to_group("g")));
  Router router = Router::with_groups(
      std::move(rules), RouteActionSpec::reject(core::RejectReason::AccessDenied), {});

  auto d = router.decide(to_host("x.ads.example:443").request());
  EXPECT_EQ(d.rule.str(), "block-ads");
  EXPECT_EQ(d.action.debug(), "Reject(Blocked)");
  d = router.decide(to_host("example.org:443").request());
  EXPECT_EQ(d.rule.str(), "web");
  d = router.decide(to_host("example.org:22").request());
  EXPECT_EQ(d.rule.str(), "also-web");

  Router empty = Router::with_groups({}, RouteActionSpec::direct(), {});
  d = empty.decide(to_host("example.org:22").request());
  EXPECT_EQ(d.rule.str(), "default");
  EXPECT_TRUE(d.action.is_direct());
  auto selected = empty.select(d, to_host("example.org:22").request());
  ASSERT_TRUE(selected);
  EXPECT_TRUE(selected->is_direct());
  EXPECT_EQ(selected->reason(), SelectionReason::Normal);
}

TEST(RouterSelectTest, RejectAndUnknownGroup) {
  std::vector<CompiledRule> rules;
  rules.push_back(rule("deny", MatchExpr::destination_port(PortMatcher::single(25)),
                       RouteActionSpec::reject(core::RejectReason::Blocked)));
  Router router = Router::with_groups(std::move(rules), to_group("missing"), {});
  auto r = route(router, to_host("mail.example:25"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RouteError::Kind::Rejected);
  EXPECT_EQ(r.error().reason(), core::RejectReason::Blocked);
  EXPECT_EQ(r.error().rule()->str(), "deny");
  r = route(router, to_host("mail.example:26"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RouteError::Kind::UnknownGroup);
  EXPECT_EQ(r.error().group()->str(), "missing");
  EXPECT_EQ(r.error().debug(), "UnknownGroup(\"missing\")");
}

// Rules files are searched as sets of expressions; the decision must be the
// one a rule-by-rule scan gives: the first matching rule in configuration
// order, also across the boundaries of the sets and around other rules.
TEST(RouterDecideTest, RulesFileRunsDecideLikeRuleByRule) {
  std::string file;
  for (int i = 0; i < 2500; ++i) file += fmt::format("^h{}\\.example$\n", i);
  file +=
      "(?i)ADS\\.\n"         // unanchored, case folding
      "tracker\n"            // matches anywhere in the host
      "\\.example$\n"        // matches every host of the numbered lines too
      "^\\pL+\\.unicode$\n"  // a large program, tested on its own amid a run
      "^[^.]+\\.test\\.$\n"  // a trailing dot belongs to the host text
      "^10\\.\n";            // the text of an IPv4 target
  auto lines = CompatRegexRule::parse_file(file);
  ASSERT_TRUE(lines) << lines.error().to_string();

  std::vector<CompiledRule> rules;
  auto add_line = [&](std::size_t n) {
    rules.push_back(rule(fmt::format("rules-file-{}", n + 1),
                         MatchExpr::host_regex((*lines)[n].regex), RouteActionSpec::direct()));
  };
  // A lone line, a suffix rule between two runs, and one run of 2,500 lines
  // (more than one set) followed by the six other lines.
  add_line(2500);
  rules.push_back(
      rule("suffix", MatchExpr::host_suffix("suffix.example"), RouteActionSpec::direct()));
  for (std::size_t n = 0; n < lines->size(); ++n) {
    if (n != 2500) add_line(n);
  }
  rules.push_back(
      rule("port", MatchExpr::destination_port(PortMatcher::single(7)), RouteActionSpec::direct()));
  add_line(2501);
  add_line(2502);
  const std::vector<CompiledRule> copy = rules;
  Router router = Router::with_groups(std::move(rules), RouteActionSpec::direct(), {});

  auto rule_by_rule = [&](const RequestData& data) -> std::string {
    for (const auto& r : copy) {
      if (r.expression.matches(data.request())) return r.id.str();
    }
    return "default";
  };
  const std::pair<const char*, const char*> cases[] = {
      {"h0.example:1", "rules-file-1"},
      {"h1023.example:1", "rules-file-1024"},
      {"h1024.example:1", "rules-file-1025"},
      {"h2499.example:1", "rules-file-2500"},
      {"h2500.example:1", "rules-file-2503"},  // no numbered line: the '\.example$' line
      {"x.h7.example:1", "rules-file-2503"},
      // The host in lower case without its final dot is searched too: the
      // first line found in either text wins.
      {"H7.example:1", "rules-file-8"},
      {"H2499.EXAMPLE.:1", "rules-file-2500"},
      {"x.H7.Example.:1", "rules-file-2503"},
      {"my.ads.net:1", "rules-file-2501"},
      {"suffix.example:1", "suffix"},  // before the run that would match it
      {"a.tracker.example:1", "rules-file-2502"},
      {"bücher.unicode:1", "rules-file-2504"},
      {"host.test.:1", "rules-file-2505"},
      {"host.test:1", "default"},
      {"10.1.2.3:1", "rules-file-2506"},
      {"10.1.2.3:7", "rules-file-2506"},
      {"11.1.2.3:7", "port"},
      {"[2001:db8::10]:1", "default"},
      {"nothing.here:1", "default"},
  };
  for (auto [target, expected] : cases) {
    auto data = to_host(target);
    EXPECT_EQ(router.decide(data.request()).rule.str(), expected) << target;
    EXPECT_EQ(rule_by_rule(data), expected) << target;
  }
}

TEST(RouterTest, LaterGroupWithSameIdReplacesEarlier) {
  auto first = make_upstream("first");
  auto second = make_upstream("second");
  std::vector<std::pair<UpstreamGroupId, UpstreamGroup>> groups;
  groups.emplace_back(UpstreamGroupId("g"),
                      UpstreamGroup(UpstreamGroupId("g"), SchedulerKind::FirstAvailable,
                                    members({first}), GroupFallback::Reject));
  groups.emplace_back(UpstreamGroupId("g"),
                      UpstreamGroup(UpstreamGroupId("g"), SchedulerKind::FirstAvailable,
                                    members({second}), GroupFallback::Reject));
  Router router = Router::with_groups({}, to_group("g"), std::move(groups));
  EXPECT_EQ(selected_name(route(router, to_host("a.b:1"))), "second");
}

// ---------------------------------------------------------------------------
// Schedulers

TEST(SchedulerTest, FirstAvailable) {
  auto a = make_upstream("a", S::Suspect), b = make_upstream("b");
  Router router = router_with_group(UpstreamGroup(
      UpstreamGroupId("g"), SchedulerKind::FirstAvailable, members({a, b}), GroupFallback::Reject));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(selected_name(route(router, to_host("x.y:1"))), "a");
  set_state(a, S::Unhealthy);
  EXPECT_EQ(selected_name(route(router, to_host("x.y:1"))), "b");
}

TEST(SchedulerTest, OutOfRangeCodeIsFirstAvailable) {
  auto a = make_upstream("a"), b = make_upstream("b");
  UpstreamGroup group(UpstreamGroupId("g"), std::uint8_t{9}, members({a, b}), std::uint8_t{0});
  EXPECT_EQ(group.scheduler_kind(), SchedulerKind::FirstAvailable);
  Router router = router_with_group(std::move(group));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(selected_name(route(router, to_host("x.y:1"))), "a");
}

TEST(SchedulerTest, RoundRobinRotatesAndFollowsTheEligibleSet) {
  auto m1 = make_upstream("m1"), m2 = make_upstream("m2"), m3 = make_upstream("m3");
  Router router = router_with_group(UpstreamGroup(UpstreamGroupId("g"), SchedulerKind::RoundRobin,
                                                  members({m1, m2, m3}), GroupFallback::Reject));
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(selected_name(route(router, to_host("x.y:1"))));
  EXPECT_EQ(seen, (std::vector<std::string>{"m1", "m2", "m3", "m1"}));
  // Cursor is 4. With m2 unhealthy the candidates are [m1, m3]: 4 % 2 = 0.
  set_state(m2, S::Unhealthy);
  seen.clear();
  for (int i = 0; i < 3; ++i) seen.push_back(selected_name(route(router, to_host("x.y:1"))));
  EXPECT_EQ(seen, (std::vector<std::string>{"m1", "m3", "m1"}));
}

TEST(SchedulerTest, RoundRobinPreviewDoesNotAdvance) {
  auto m1 = make_upstream("m1"), m2 = make_upstream("m2");
  Router router = router_with_group(UpstreamGroup(UpstreamGroupId("g"), SchedulerKind::RoundRobin,
                                                  members({m1, m2}), GroupFallback::Reject));
  auto data = to_host("x.y:1");
  EXPECT_EQ(router.explain(data.request(), 0).selected_upstream, "m1");
  EXPECT_EQ(router.explain(data.request(), 0).selected_upstream, "m1");
  EXPECT_EQ(selected_name(route(router, data)), "m1");
  EXPECT_EQ(router.explain(data.request(), 0).selected_upstream, "m2");
  EXPECT_EQ(selected_name(route(router, data)), "m2");
}

TEST(SchedulerTest, RoundRobinIsFairUnderEightThreads) {
  std::vector<UpstreamPtr> list = {make_upstream("a"), make_upstream("b"), make_upstream("c")};
  UpstreamGroup group(UpstreamGroupId("g"), SchedulerKind::RoundRobin, members(list),
                      GroupFallback::Reject);
  auto& scheduler = dynamic_cast<RoundRobinScheduler&>(group.scheduler());
  constexpr int kThreads = 8, kPerThread = 30000;
  std::vector<std::map<std::string, int>> counts(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto data = to_host("x.y:1");
        for (int i = 0; i < kPerThread; ++i) {
          auto chosen = scheduler.select(group, group.members(), data.request());
          ASSERT_TRUE(chosen);
          ++counts[t][chosen->id().str()];
        }
      });
    }
  }
  std::map<std::string, int> total;
  for (auto& c : counts) {
    for (auto& [k, v] : c) total[k] += v;
  }
  const double mean = kThreads * kPerThread / 3.0;
  ASSERT_EQ(total.size(), 3u);
  for (auto& [name, n] : total) {
    EXPECT_GT(n, mean * 0.8) << name;
    EXPECT_LT(n, mean * 1.2) << name;
  }
  // Exactly one advance per successful compare-and-swap, never more than one
  // per selection.
  EXPECT_LE(scheduler.cursor(), static_cast<std::uint64_t>(kThreads * kPerThread));
  EXPECT_GT(scheduler.cursor(), 0u);
}

class FixedIndex final : public RandomIndex {
 public:
  explicit FixedIndex(std::size_t value) : value_(value) {}
  std::size_t index(std::size_t n) const override { return value_ % n; }

 private:
  std::size_t value_;
};

TEST(SchedulerTest, RandomStartsAtTheDrawAndSkipsIneligible) {
  std::vector<UpstreamPtr> list = {make_upstream("a"), make_upstream("b", S::Unhealthy),
                                   make_upstream("c")};
  UpstreamGroup group(UpstreamGroupId("g"), SchedulerKind::Random, members(list),
                      GroupFallback::Reject);
  auto data = to_host("x.y:1");
  const std::pair<std::size_t, const char*> table[] = {{0, "a"}, {1, "c"}, {2, "c"}};
  for (auto [draw, expected] : table) {
    RandomScheduler scheduler(std::make_shared<FixedIndex>(draw));
    EXPECT_EQ(scheduler.select(group, group.members(), data.request())->id().str(), expected);
    EXPECT_EQ(scheduler.preview(group, group.members(), data.request())->id().str(), expected);
  }
}

TEST(SchedulerTest, RandomIsUniform) {
  std::vector<UpstreamPtr> one = {make_upstream("only")};
  std::vector<UpstreamPtr> three = {make_upstream("a"), make_upstream("b"), make_upstream("c")};
  UpstreamGroup group(UpstreamGroupId("g"), SchedulerKind::Random, members(three),
                      GroupFallback::Reject);
  RandomScheduler scheduler;
  auto data = to_host("x.y:1");
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(scheduler.select(group, one, data.request())->id().str(), "only");
  }
  std::map<std::string, int> counts;
  constexpr int kDraws = 30000;
  for (int i = 0; i < kDraws; ++i)
    ++counts[scheduler.select(group, three, data.request())->id().str()];
  ASSERT_EQ(counts.size(), 3u);
  for (auto& [name, n] : counts) {  // 10 % is about twelve standard deviations
    EXPECT_GT(n, kDraws / 3 * 0.9) << name;
    EXPECT_LT(n, kDraws / 3 * 1.1) << name;
  }
  EXPECT_EQ(scheduler.select(group, {}, data.request()), nullptr);
}

TEST(SchedulerTest, LeastConnections) {
  struct Load {
    int active, pending;
  };
  struct Case {
    std::vector<Load> loads;
    std::vector<S> states;
    const char* expected;
  };
  const Case cases[] = {
      {{{2, 0}, {1, 1}, {0, 1}}, {S::Healthy, S::Healthy, S::Healthy}, "m2"},
      {{{1, 0}, {0, 1}}, {S::Healthy, S::Healthy}, "m0"},
      {{{0, 0}, {5, 0}, {1, 0}}, {S::Unhealthy, S::Healthy, S::Suspect}, "m2"},
  };
  for (const auto& c : cases) {
    std::vector<UpstreamPtr> list;
    std::vector<PendingLease> pending;
    std::vector<EstablishedLease> active;
    for (std::size_t i = 0; i < c.loads.size(); ++i) {
      auto u = make_upstream("m" + std::to_string(i), c.states[i]);
      for (int k = 0; k < c.loads[i].active; ++k) active.push_back(PendingLease(u).established());
      for (int k = 0; k < c.loads[i].pending; ++k) pending.emplace_back(u);
      list.push_back(u);
    }
    Router router =
        router_with_group(UpstreamGroup(UpstreamGroupId("g"), SchedulerKind::LeastConnections,
                                        members(list), GroupFallback::Reject));
    auto data = to_host("x.y:1");
    EXPECT_EQ(router.explain(data.request(), 0).selected_upstream, c.expected);
    EXPECT_EQ(selected_name(route(router, data)), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Fallbacks

TEST(FallbackTest, NoEligibleMember) {
  for (auto kind : {SchedulerKind::FirstAvailable, SchedulerKind::RoundRobin, SchedulerKind::Random,
                    SchedulerKind::LeastConnections}) {
    SCOPED_TRACE(to_string(kind));
    auto make_members = [] {
      return std::vector<UpstreamPtr>{make_upstream("u0", S::Unhealthy),
                                      make_upstream("u1", S::Disabled),
                                      make_upstream("u2", S::Unhealthy)};
    };
    {
      Router router = router_with_group(UpstreamGroup(
          UpstreamGroupId("g"), kind, members(make_members()), GroupFallback::Reject));
      auto r = route(router, to_host("x.y:1"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), RouteError::Kind::NoEligibleUpstream);
      EXPECT_EQ(r.error().group()->str(), "g");
    }
    {
      Router router = router_with_group(UpstreamGroup(
          UpstreamGroupId("g"), kind, members(make_members()), GroupFallback::Direct));
      auto r = route(router, to_host("x.y:1"));
      ASSERT_TRUE(r);
      ASSERT_TRUE(r->is_direct());
      EXPECT_EQ(r->reason(), SelectionReason::DirectFallback);
      EXPECT_EQ(r->decision().action.as_group()->group.str(),
                "g");  // the decision still names the group
    }
    {
      // Use-unhealthy: the first enabled member whatever its health, but
      // never a Disabled one.
      auto list = make_members();
      list[0]->set_enabled(false);
      Router router = router_with_group(
          UpstreamGroup(UpstreamGroupId("g"), kind, members(list), GroupFallback::UseUnhealthy));
      auto r = route(router, to_host("x.y:1"));
      ASSERT_TRUE(r);
      ASSERT_TRUE(r->as_upstream());
      EXPECT_EQ(r->as_upstream()->upstream.str(), "u2");
      EXPECT_EQ(r->reason(), SelectionReason::UnhealthyFallback);
      EXPECT_EQ(list[1]->pending(), 0u);
      EXPECT_EQ(list[2]->pending(), 1u);
      // The explanation does not apply the fallback.
      auto e = router.explain(to_host("x.y:1").request(), 0);
      EXPECT_FALSE(e.selected_upstream);
      EXPECT_FALSE(e.chain);
    }
    {
      // Only Disabled members left: nothing to fall back to.
      auto list = make_members();
      list[0]->set_enabled(false);
      list[2]->set_enabled(false);
      Router router = router_with_group(
          UpstreamGroup(UpstreamGroupId("g"), kind, members(list), GroupFallback::UseUnhealthy));
      auto r = route(router, to_host("x.y:1"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), RouteError::Kind::NoEligibleUpstream);
    }
    {
      auto list = make_members();
      for (auto& u : list) u->set_enabled(false);
      Router router = router_with_group(
          UpstreamGroup(UpstreamGroupId("g"), kind, members(list), GroupFallback::UseUnhealthy));
      auto r = route(router, to_host("x.y:1"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), RouteError::Kind::NoEligibleUpstream);
    }
    {
      // An empty group behaves like one without an enabled member.
      Router router = router_with_group(
          UpstreamGroup(UpstreamGroupId("g"), kind, members({}), GroupFallback::UseUnhealthy));
      EXPECT_FALSE(route(router, to_host("x.y:1")));
    }
  }
}

TEST(FallbackTest, NotConsultedWhileAMemberIsEligible) {
  auto a = make_upstream("a", S::Unhealthy), b = make_upstream("b", S::Recovering);
  Router router = router_with_group(UpstreamGroup(
      UpstreamGroupId("g"), SchedulerKind::FirstAvailable, members({a, b}), GroupFallback::Direct));
  auto r = route(router, to_host("x.y:1"));
  EXPECT_EQ(selected_name(r), "b");
  EXPECT_EQ(r->reason(), SelectionReason::Normal);
}

// ---------------------------------------------------------------------------
// Leases

TEST(LeaseTest, PendingAndActiveCounts) {
  auto u = make_upstream("u");
  Router router = router_with_group(UpstreamGroup(
      UpstreamGroupId("g"), SchedulerKind::FirstAvailable, members({u}), GroupFallback::Reject));
  auto data = to_host("x.y:1");
  {
    auto r = route(router, data);
    ASSERT_TRUE(r);
    EXPECT_EQ(u->pending(), 1u);
    EXPECT_EQ(router.explain(data.request(), 0).eligible_upstreams[0].in_flight, 1u);
  }
  EXPECT_EQ(u->pending(), 0u);  // dropped unsettled

  auto r = route(router, data);
  auto r2 = route(router, data);
  EXPECT_EQ(u->pending(), 2u);
  {
    EstablishedLease session = std::move(r->as_upstream()->lease).established();
    EXPECT_EQ(u->pending(), 1u);
    EXPECT_EQ(u->active(), 1u);
    EXPECT_EQ(session.upstream().get(), u.get());
    EstablishedLease moved = std::move(session);
    EXPECT_EQ(u->active(), 1u);
  }
  EXPECT_EQ(u->active(), 0u);
  EXPECT_EQ(u->pending(), 1u);
  r2 = route(router, data);  // assigning over a live lease gives the old one back
  EXPECT_EQ(u->pending(), 1u);
  r = std::unexpected(RouteError::unknown_group(UpstreamGroupId("x")));
  r2 = std::unexpected(RouteError::unknown_group(UpstreamGroupId("x")));
  EXPECT_EQ(u->pending(), 0u);
  EXPECT_EQ(u->active(), 0u);
}

TEST(LeaseTest, ExplainHasNoSideEffects) {
  auto u = make_upstream("u");
  Router router =
      router_with_group(UpstreamGroup(UpstreamGroupId("g"), SchedulerKind::RoundRobin,
                                      members({u, make_upstream("v")}), GroupFallback::Reject));
  auto data = to_host("x.y:1");
  for (int i = 0; i < 5; ++i) {
    auto e = router.explain(data.request(), 1);
    EXPECT_EQ(e.selected_upstream, "u");
    EXPECT_EQ(e.eligible_upstreams[0].in_flight, 0u);
  }
  EXPECT_EQ(u->pending(), 0u);
  EXPECT_EQ(dynamic_cast<RoundRobinScheduler&>(router.group("g")->scheduler()).cursor(), 0u);
}

// ---------------------------------------------------------------------------
// Explanations

TEST(ExplainJsonTest, DirectRule) {
  std::vector<CompiledRule> rules;
  rules.push_back(rule("lan",
                       MatchExpr::destination_cidr(IpNetwork::parse("192.168.0.0/16").value()),
                       RouteActionSpec::direct()));
  Router router = Router::with_groups(std::move(rules), to_group("g"), {});
  auto data = to_host("192.168.1.20:8080");
  data.listener = "socks-in";
  EXPECT_EQ(
      router.explain(data.request(), 7).to_json(),
      R"j({"target":"192.168.1.20:8080","listener":"socks-in","protocol":"socks5","transport":"tcp",)j"
      R"j("matched_rule":"lan","action":"direct","upstream_group":null,"scheduler":null,)j"
      R"j("eligible_upstreams":[],"selected_upstream":null,"chain":null,"generation":7})j");
}

TEST(ExplainJsonTest, GroupSelection) {
  uri::ProxyHopSpec first = testing::socks5_hop("127.0.0.1", 1080);
  first.tls = true;
  first.credentials = uri::CredentialSpec{"user", "secret"};
  first.rule = "r1";
  uri::ProxyHopSpec second;
  second.protocols = {uri::ProtocolSpec::Http};
  second.host = "::1";
  second.port = 3128;
  auto alpha = UpstreamRuntime::create(
      core::UpstreamId("alpha"),
      std::make_shared<const uri::ProxyChainSpec>(uri::ProxyChainSpec{{first, second}}));
  alpha->health().reset(S::Healthy);
  auto beta = make_upstream("beta", S::Unhealthy);
  auto gamma = make_upstream("gamma");
  EstablishedLease session = PendingLease(alpha).established();
  PendingLease in_flight(beta);

  std::vector<CompiledRule> rules;
  rules.push_back(rule("via-pool", MatchExpr::host_suffix("example.com"), to_group("pool")));
  std::vector<std::pair<UpstreamGroupId, UpstreamGroup>> groups;
  groups.emplace_back(UpstreamGroupId("pool"),
                      UpstreamGroup(UpstreamGroupId("pool"), SchedulerKind::RoundRobin,
                                    members({alpha, beta, gamma}), GroupFallback::Reject));
  Router router =
      Router::with_groups(std::move(rules), RouteActionSpec::direct(), std::move(groups));

  auto data = to_host("api.example.com:443");
  data.protocol = core::ProtocolId::Http;
  EXPECT_EQ(
      router.explain(data.request(), 42).to_json(),
      R"j({"target":"api.example.com:443","listener":"main","protocol":"http","transport":"tcp",)j"
      R"j("matched_rule":"via-pool","action":"upstream group pool","upstream_group":"pool","scheduler":"round-robin",)j"
      R"j("eligible_upstreams":[{"id":"alpha","health":"Healthy","eligible":true,"active":1,"in_flight":0},)j"
      R"j({"id":"beta","health":"Unhealthy","eligible":false,"active":0,"in_flight":1},)j"
      R"j({"id":"gamma","health":"Unknown","eligible":true,"active":0,"in_flight":0}],)j"
      R"j("selected_upstream":"alpha","chain":"socks5+tls://****:****@127.0.0.1:1080?rule=r1__http://[::1]:3128",)j"
      R"j("generation":42})j");
}

TEST(ExplainJsonTest, Rejection) {
  std::vector<CompiledRule> rules;
  rules.push_back(rule("deny-udp", MatchExpr::transport(RouteTransport::Udp),
                       RouteActionSpec::reject(core::RejectReason::AccessDenied)));
  Router router = Router::with_groups(std::move(rules), RouteActionSpec::direct(), {});
  auto data = to_host("[2001:db8::5]:53");
  data.transport = RouteTransport::Udp;
  EXPECT_EQ(
      router.explain(data.request(), 0).to_json(),
      R"j({"target":"[2001:db8::5]:53","listener":"main","protocol":"socks5","transport":"udp",)j"
      R"j("matched_rule":"deny-udp","action":"reject(access denied)","upstream_group":null,"scheduler":null,)j"
      R"j("eligible_upstreams":[],"selected_upstream":null,"chain":null,"generation":0})j");
}

TEST(ExplainJsonTest, UnknownGroupAndInvalidUtf8) {
  Router router = Router::with_groups({}, to_group("gone"), {});
  auto data = to_host("caf\xc3\xa9.example:1");
  data.listener = "bad\xff";
  std::string json;
  ASSERT_NO_THROW(json = router.explain(data.request(), 18446744073709551615ull).to_json());
  EXPECT_EQ(json,
            "{\"target\":\"caf\xc3\xa9.example:1\",\"listener\":\"bad\xef\xbf\xbd\",\"protocol\":"
            "\"socks5\","
            "\"transport\":\"tcp\",\"matched_rule\":\"default\",\"action\":\"upstream group gone\","
            "\"upstream_group\":\"gone\",\"scheduler\":null,\"eligible_upstreams\":[],"
            "\"selected_upstream\":null,\"chain\":null,\"generation\":18446744073709551615}");
}

}  // namespace
}  // namespace wayvane::routing
