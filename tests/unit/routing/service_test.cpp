#include "wayvane/routing/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures.h"

namespace wayvane::routing {
namespace {

using testing::make_upstream;
using testing::members;
using testing::to_host;

// Router k: rule "rule-k" sends everything to group "group-k", whose only
// member is "up-k". A result that mixes two generations would either name a
// group its router does not hold (UnknownGroup) or pair names of different k.
std::shared_ptr<const Router> generation_router(int k, std::vector<UpstreamPtr>* upstreams) {
  auto upstream = make_upstream(fmt::format("up-{}", k));
  if (upstreams) upstreams->push_back(upstream);
  std::vector<CompiledRule> rules;
  rules.push_back(
      CompiledRule{RuleId(fmt::format("rule-{}", k)), MatchExpr::always(),
                   RouteActionSpec::upstream_group(UpstreamGroupId(fmt::format("group-{}", k)))});
  std::vector<std::pair<UpstreamGroupId, UpstreamGroup>> groups;
  UpstreamGroupId id(fmt::format("group-{}", k));
  groups.emplace_back(
      id, UpstreamGroup(id, SchedulerKind::RoundRobin, members({upstream}), GroupFallback::Reject));
  return std::make_shared<const Router>(
      Router::with_groups(std::move(rules), RouteActionSpec::direct(), std::move(groups)));
}

int generation_of(std::string_view name) {
  return std::stoi(std::string(name.substr(name.rfind('-') + 1)));
}

TEST(SharedRoutingServiceTest, EveryDecisionComesFromOneWholeSnapshot) {
  constexpr int kSwaps = 1000;
  constexpr int kReaders = 8;
  std::vector<UpstreamPtr> upstreams;
  upstreams.reserve(kSwaps + 1);
  auto service = SharedRoutingService::new_arc(generation_router(0, &upstreams));
  std::vector<std::shared_ptr<const Router>> routers;
  for (int k = 1; k <= kSwaps; ++k) routers.push_back(generation_router(k, &upstreams));

  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> routed{0};
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&] {
        auto data = to_host("example.com:443");
        int last = 0;
        started.fetch_add(1);
        // At least a few rounds after the last swap, so every reader sees the
        // final router too.
        for (int extra = 0; extra < 100;) {
          if (done.load(std::memory_order_acquire)) ++extra;
          auto result = service->route(data.request());
          if (!result || !result->as_upstream()) {
            failures.fetch_add(1);
            continue;
          }
          const auto& up = *result->as_upstream();
          const int k = generation_of(up.upstream.str());
          if (generation_of(up.group.str()) != k || generation_of(up.decision.rule.str()) != k ||
              k < last) {
            failures.fetch_add(1);
          }
          last = k;
          routed.fetch_add(1, std::memory_order_relaxed);
        }
        EXPECT_EQ(last, kSwaps);
      });
    }
    std::jthread writer([&] {
      // Swap only while every reader is routing.
      while (started.load() < kReaders) std::this_thread::yield();
      for (auto& router : routers) service->swap_arc(std::move(router));
      done.store(true, std::memory_order_release);
    });
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(routed.load(), 0u);
  // Only the last router is still held; every lease was given back.
  routers.clear();
  for (const auto& u : upstreams) {
    EXPECT_EQ(u->pending(), 0u) << u->id().str();
    EXPECT_EQ(u->active(), 0u) << u->id().str();
  }
  EXPECT_EQ(upstreams[0].use_count(), 1);  // freed with router 0
  EXPECT_GT(upstreams[kSwaps].use_count(), 1);
}

TEST(SharedRoutingServiceTest, RoutedSessionKeepsItsLeaseOverASwap) {
  std::vector<UpstreamPtr> upstreams;
  auto service = SharedRoutingService::new_arc(generation_router(0, &upstreams));
  auto data = to_host("example.com:443");
  auto before = service->route(data.request());
  ASSERT_TRUE(before && before->as_upstream());
  service->swap_arc(generation_router(1, &upstreams));
  auto after = service->route(data.request());
  ASSERT_TRUE(after && after->as_upstream());
  EXPECT_EQ(before->as_upstream()->upstream.str(), "up-0");
  EXPECT_EQ(after->as_upstream()->upstream.str(), "up-1");
  EXPECT_EQ(upstreams[0]->pending(), 1u);  // router 0 is gone; the lease still counts
  before = std::unexpected(RouteError::unknown_group(UpstreamGroupId("x")));
  EXPECT_EQ(upstreams[0]->pending(), 0u);
  EXPECT_EQ(upstreams[0].use_count(), 1);

  // A decision kept across a swap is selected against the new router.
  auto decision = service->decide(data.request());
  service->swap_arc(generation_router(2, &upstreams));
  auto stale = service->select(decision, data.request());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), RouteError::Kind::UnknownGroup);
}

}  // namespace
}  // namespace wayvane::routing
